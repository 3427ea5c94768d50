"""The RPC front with a media server: the real gateway between platform-sim, media-sim and device-sim.

    test_front_media.py --ambrelo PATH --platform-sim PATH --device-sim PATH --media-sim PATH --rpc-call PATH

A live view seen by the GBS channel list (media_info of the running stream only), the same start over
binary RPC, push start and stop against the media server (also when it refuses, with the retries
spaced on the timer thread), a live start while the media server has gone silent, and a push still
retrying when the gateway stops.
"""
import argparse
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "media"))
from frontproc import FIRST_DEVICE, RpcCall  # noqa: E402
from mediaproc import (GATEWAY_FLAGS, DeviceSim, Gateway, MediaSim, PlatformSim, RtpFeeder, channel_op, ctx,  # noqa: E402
                       http, media_config, wait_for)

ARGS = None
ENV = {}
DEV = FIRST_DEVICE
ACCESS = "kq.access.AccessService"


def setUpModule():
    try:
        media = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
        ENV["media"] = media
        cfg = media_config(media)
        ENV["sim"] = PlatformSim(ARGS.platform_sim, cfg)
        ENV["gw"] = Gateway(ARGS.ambrelo, ENV["sim"].addr, *GATEWAY_FLAGS)
        ENV["dev"] = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=1", "--channels=3")
        ENV["rpc"] = RpcCall(ARGS.rpc_call, ENV["gw"].port)
        ENV["channels"] = wait_for(channels, 30, "the device's channels")
        wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) >= 1, 20, "a heartbeat the gateway took")
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for name in ("rpc", "dev", "gw", "sim", "media"):
        if name in ENV:
            ENV[name].close()


def channels():
    st, _, text = http(ENV["gw"].port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": DEV}})
    ids = sorted(c["id"] for c in json.loads(text).get("channel", [])) if st == 200 else []
    return ids if len(ids) == 3 else None


def post(path, body):
    st, headers, text = http(ENV["gw"].port, path, body, timeout=40)
    assert st == 200 and headers.get("content-type") == "application/json", (st, text)
    return json.loads(text)


def live(channel):
    feeder = RtpFeeder(ENV["media"], DEV + "_" + channel)
    answer = channel_op(ENV["gw"], "OP_START", DEV, channel)
    feeder.join()
    return answer


def push_calls():
    return [c for c in ENV["media"].state().get("calls", []) if "Push" in c]


class FrontWithMedia(unittest.TestCase):
    def test_channel_list_carries_media_info_of_the_live_channel_only(self):
        channel = ENV["channels"][0]
        self.assertEqual(ctx(live(channel)), (0, "ok"))
        self.addCleanup(channel_op, ENV["gw"], "OP_STOP", DEV, channel)
        listed = post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": DEV}})
        by_id = {c["id"]: c for c in listed["channel"]}
        self.assertEqual(sorted(by_id), ENV["channels"])
        info = by_id[channel]["media_info"]
        name = DEV + "_" + channel
        self.assertEqual(info["flv"], "http://127.0.0.1:8080/rtp/%s.live.flv" % name)
        self.assertEqual(info["rtmp"], "rtmp://127.0.0.1:1935/rtp/" + name)
        self.assertEqual(info["hls"], "http://127.0.0.1:8080/rtp/%s/hls.m3u8" % name)
        self.assertEqual(len(info["stream_ssrc"]), 10)
        self.assertEqual(info["media"]["stream"], name)
        for other in ENV["channels"][1:]:
            self.assertNotIn("media_info", by_id[other])
        # The single-channel lookup answers the row without stream information.
        one = post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": DEV, "channel_id": channel}})
        self.assertEqual([c["id"] for c in one["channel"]], [channel])

    def test_live_start_over_binary_rpc_joins_with_the_same_urls(self):
        channel = ENV["channels"][1]
        over_http = live(channel)
        self.addCleanup(channel_op, ENV["gw"], "OP_STOP", DEV, channel)
        self.assertEqual(ctx(over_http), (0, "ok"))
        answer = ENV["rpc"].call(ACCESS, "ChannelOperation", {"op": "OP_START", "device_id": DEV,
                                                              "channel": {"id": channel}})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["response"]["context"], {"errcode": 0, "errmsg": "ok"})
        self.assertEqual(answer["response"]["info"], over_http["info"])
        urls = [k for k, v in over_http["info"].items() if k.endswith("_url") and v]
        self.assertEqual(len(urls), 9)

    def test_push_start_and_stop_against_the_media_server(self):
        channel = ENV["channels"][2]
        self.assertEqual(ctx(live(channel)), (0, "ok"))
        self.addCleanup(channel_op, ENV["gw"], "OP_STOP", DEV, channel)
        info = {"device_id": DEV, "camera_id": channel, "host": "127.0.0.1", "port": 31000, "ssrc": "0100000123",
                "mode": "STREAM_TRANSPORT_TCP_PASSIVE"}
        before = len(push_calls())
        answer = post("/kq/push_stream", {"op": "OP_START", "info": info})
        self.assertEqual(answer["context"], {"errcode": 0, "errmsg": "ok"})
        self.assertEqual(answer["info"], info)  # media-sim echoes the receiver
        self.assertEqual(len(push_calls()), before + 1)

        # The media server refuses: sixteen tries, spaced, then its error; the gateway keeps serving.
        ENV["media"].faults(push_errcode=7)
        self.addCleanup(ENV["media"].faults)
        before = len(push_calls())
        t0 = time.monotonic()
        answer = post("/kq/push_stream", {"op": "OP_START", "info": info})
        took = time.monotonic() - t0
        self.assertNotEqual(answer["context"]["errcode"], 0, answer)
        self.assertEqual(answer["info"], info)
        self.assertEqual(len(push_calls()), before + 16)
        self.assertGreaterEqual(took, 15 * 0.5 * 0.9)
        ENV["media"].faults()

        stop = post("/kq/push_stream", {"op": "OP_STOP", "info": info})
        self.assertEqual(stop["context"], {"errcode": 0, "errmsg": "ok"})

    def test_z_live_start_while_the_media_server_is_silent(self):
        # No heartbeat for longer than the server stays healthy: it cannot be chosen, and the call is
        # answered at once with an error instead of waiting for it.
        channel = ENV["channels"][0]
        ENV["media"].faults(heartbeat_pause=True)
        self.addCleanup(ENV["media"].faults)
        time.sleep(3.5)
        t0 = time.monotonic()
        answer = channel_op(ENV["gw"], "OP_START", DEV, channel)
        self.assertLess(time.monotonic() - t0, 3)
        self.assertEqual(ctx(answer), (100, "未发现可用的媒体服务"))
        push = post("/kq/push_stream", {"op": "OP_START", "info": {"device_id": DEV, "camera_id": channel}})
        self.assertEqual(push["context"], {"errcode": 100, "errmsg": "未发现可用的媒体服务"})

    def test_zz_push_still_retrying_when_the_gateway_stops_is_answered(self):
        # Last: it stops the module's gateway.
        media, gw = ENV["media"], ENV["gw"]
        seen = media.state().get("heartbeats", {}).get("ok", 0)
        wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > seen, 10, "a fresh heartbeat")
        channel = ENV["channels"][1]
        self.assertEqual(ctx(live(channel)), (0, "ok"))
        media.faults(push_errcode=7)
        self.addCleanup(media.faults)
        info = {"device_id": DEV, "camera_id": channel, "host": "127.0.0.1", "port": 31002, "ssrc": "0100000124",
                "mode": "STREAM_TRANSPORT_UDP"}
        before = len(push_calls())
        answers = {}

        def push():
            answers["push"] = http(gw.port, "/kq/push_stream", {"op": "OP_START", "info": info}, timeout=30)

        caller = threading.Thread(target=push)
        caller.start()
        wait_for(lambda: len(push_calls()) >= before + 2, 10, "the push being retried")
        t0 = time.monotonic()
        self.assertEqual(gw.stop(timeout=30), 0, gw.stderr()[-3000:])
        caller.join(30)
        # Answered with the media server's refusal at once, not after the rest of eight seconds of retries.
        self.assertLess(time.monotonic() - t0, 5)
        status, _, text = answers["push"]
        self.assertEqual(status, 200, text)
        answer = json.loads(text)
        self.assertNotEqual(answer["context"]["errcode"], 0, answer)
        self.assertEqual(answer["info"], info)
        self.assertLess(len(push_calls()), before + 16)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--media-sim", "--rpc-call"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
