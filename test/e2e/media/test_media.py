"""Media sessions end to end: the real gateway between platform-sim, media-sim (the media server) and
device-sim, a live view started and stopped through the access service over HTTP.

    test_media.py --ambrelo PATH --platform-sim PATH --device-sim PATH --media-sim PATH

Live view with its two calls and nine play URLs, a second viewer joining, stop with BYE to both sides;
playback with its headers and stream name; a busy device, a BYE from the media server, RTP that never
comes; heartbeats and their close list; a silent media server; TCP active and passive devices; stops in
every phase of the set-up; a media server answering after its view was stopped; a forged BYE in a live
device call; a start whose caller gave up stopped.
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mediaproc import (GATEWAY_FLAGS, MEDIA_ID, DeviceSim, Gateway, MediaSim, PlatformSim,  # noqa: E402
                       RtpFeeder, channel_op, ctx, http, media_config, wait_for)

ARGS = None
ENV = {}
KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "platform-sim", "testdata")
D_UDP = "34020000001320000001"
D_PASSIVE = "34020000001320000002"
D_ACTIVE = "34020000001320000003"
D_RACE = "34020000001320000004"


def setUpModule():
    try:
        start_all()
    except BaseException:
        tearDownModule()
        raise


def start_all():
    media = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
    ENV["media"] = media
    cfg = media_config(media, [{"gb_id": D_PASSIVE, "stream_transport_mode": "tcp_passive"},
                               {"gb_id": D_ACTIVE, "stream_transport_mode": "tcp_active"}])
    sim = PlatformSim(ARGS.platform_sim, cfg)
    ENV["sim"] = sim
    gw = Gateway(ARGS.ambrelo, sim.addr, *GATEWAY_FLAGS)
    ENV["gw"] = gw
    ENV["sip_udp"] = int(cfg["gb"]["sip_udp_port"])
    ENV["dev"] = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=4", "--channels=2",
                           "--log_depth=1000")
    wait_for(lambda: len(online_devices()) == 4, 30, "the devices online")
    for device in (D_UDP, D_PASSIVE, D_ACTIVE, D_RACE):
        ENV[device] = wait_for(lambda: channels_of(device), 30, "the channels of " + device)
    # The gateway registers with media-sim at its first check; heartbeats follow.
    wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > 0, 20, "media-sim heartbeats")


def tearDownModule():
    rc, running = None, None
    if "gw" in ENV and D_UDP in ENV:
        # A live view still running when the gateway shuts down is ended on both sides.
        answer = start(D_UDP, ENV[D_UDP][0])
        running = [x for x in media_streams("stream:%s:%s" % (D_UDP, ENV[D_UDP][0])) if x["state"] == "acked"]
        if ctx(answer)[0] != 0 or not running:
            raise AssertionError("no live view to shut down with: %s" % (answer,))
    if "gw" in ENV:
        rc = ENV["gw"].stop()  # sanitizer reports and leaks show in the exit status
        err = ENV["gw"].stderr()
        ENV["gw"].close()
    if running:
        wait_for(lambda: ENV["media"].stream(running[0]["call_id"])["state"] == "closed", 10,
                 "the BYE of a live view at shutdown")
    if "dev" in ENV:
        ENV["dev"].close()
    for name in ("sim", "media"):
        if name in ENV:
            ENV[name].close()
    if rc not in (None, 0):
        raise AssertionError("the gateway exited with %s:\n%s" % (rc, err[-6000:]))


def online_devices():
    st, _, text = http(ENV["gw"].port, "/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}})
    return [d["id"] for d in json.loads(text).get("device", [])] if st == 200 else []


def channels_of(device, gw=None, count=2):
    st, _, text = http((gw or ENV["gw"]).port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": device}})
    ids = sorted(c["id"] for c in json.loads(text).get("channel", [])) if st == 200 else []
    return ids if len(ids) == count else None


def media_streams(key):
    return [s for s in ENV["media"].streams() if s.get("key") == key]


def device_events(device, method):
    """The requests of that method the device received from the gateway."""
    return ENV["dev"].requests(device, method)


def start(device, channel, **times):
    """A channel start over HTTP; device-sim sends the RTP once the gateway has ACKed its answer."""
    return channel_op(ENV["gw"], "OP_START", device, channel, **times)


def start_in_background(device, channel):
    """A channel start on a thread of its own; join the thread, then read the answer as result["a"]."""
    result = {}
    t = threading.Thread(target=lambda: result.update(a=start(device, channel)))
    t.start()
    return t, result


def live_calls(device):
    """Calls device-sim still holds for the device (answered and not yet ended by a BYE)."""
    return ENV["dev"].cmd("status " + device)[0]["calls"]


class LiveView(unittest.TestCase):
    def test_live_view_join_and_stop(self):
        gw, media = ENV["gw"], ENV["media"]
        channel = ENV[D_UDP][0]
        name = D_UDP + "_" + channel
        key = "stream:%s:%s" % (D_UDP, channel)
        earlier = {x["call_id"] for x in media_streams(key)}
        invites = len(device_events(D_UDP, "INVITE"))
        byes = len(device_events(D_UDP, "BYE"))
        answer = start(D_UDP, channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        info = answer["info"]
        self.assertEqual((info["app"], info["stream"]), ("rtp", name))
        self.assertEqual(info["rtsp_url"], "rtsp://127.0.0.1:554/rtp/" + name)
        self.assertEqual(info["rtmp_url"], "rtmp://127.0.0.1:1935/rtp/" + name)
        self.assertEqual(info["http_flv_url"], "http://127.0.0.1:8080/rtp/%s.live.flv" % name)
        self.assertEqual(info["ws_fmp4_url"], "ws://127.0.0.1:8080/rtp/%s.live.mp4" % name)
        self.assertEqual(info["hls_url"], "http://127.0.0.1:8080/rtp/%s/hls.m3u8" % name)
        self.assertEqual(len([k for k in info if k.endswith("_url") and info[k]]), 9)

        [stream] = [x for x in media_streams(key) if x["call_id"] not in earlier]
        headers = [h["name"] for h in stream["invite_headers"]]
        ext = [h for h in headers if h in ("Stream-ID", "Sender-Name", "Manufacture", "Transport", "TransportMode")]
        self.assertEqual(ext, ["Manufacture", "Sender-Name", "Stream-ID"])
        self.assertNotIn("Content-Type", headers)
        subject = [h["value"] for h in stream["invite_headers"] if h["name"] == "Subject"][0]
        self.assertTrue(subject.startswith(channel + ":0") and subject.endswith(",34020000002000000001:0"), subject)
        self.assertIn("m=video", stream["ack_sdp"])
        self.assertEqual(stream["state"], "acked")
        # The stream media-sim reported is the device's own RTP: device-sim's SSRC is the offered one.
        self.assertGreater(stream["packets"], 0)
        [dinvite] = [e for e in device_events(D_UDP, "INVITE")][invites:]
        self.assertEqual(dinvite["ssrc"], stream["ssrc"])
        self.assertEqual(len(device_events(D_UDP, "INVITE")), invites + 1)
        self.assertEqual(stream["transport"], "udp")

        # A second viewer joins without any INVITE.
        again = channel_op(gw, "OP_START", D_UDP, channel)
        self.assertEqual(ctx(again), (0, "ok"))
        self.assertEqual(len(media_streams(key)), len(earlier) + 1)
        self.assertEqual(len(device_events(D_UDP, "INVITE")), invites + 1)
        self.assertEqual(ctx(channel_op(gw, "OP_STATUS", D_UDP, channel)), (0, "ok"))

        # Stop: BYE to both, the session gone.
        self.assertEqual(ctx(channel_op(gw, "OP_STOP", D_UDP, channel)), (0, "ok"))
        wait_for(lambda: media.stream(stream["call_id"])["state"] == "closed", 10, "media-sim's stream ended")
        self.assertEqual(media.stream(stream["call_id"])["ended_by"], "bye")
        wait_for(lambda: len(device_events(D_UDP, "BYE")) > byes, 10, "the device's BYE")
        self.assertEqual(ctx(channel_op(gw, "OP_STATUS", D_UDP, channel)), (4, "stream is not exist"))
        [bye] = [e for e in device_events(D_UDP, "BYE") if e.get("call_id") == dinvite["call_id"]]
        self.assertGreater(bye["rtp_sent"], 0)
        self.assertEqual(live_calls(D_UDP), 0)

    def test_playback_headers_and_stream_name(self):
        channel = ENV[D_UDP][1]
        times = {"start_time": "2024-05-01 08:00:00", "end_time": "2024-05-01 09:00:00"}
        media = ENV["media"]
        answer = start(D_UDP, channel, **times)
        self.assertEqual(ctx(answer), (0, "ok"))
        [stream] = [x for x in media.streams() if x.get("key", "").startswith("playback:%s:%s" % (D_UDP, channel))]
        hv = {h["name"]: h["value"] for h in stream["invite_headers"]}
        self.assertEqual(hv["Playback-Start"], "2024-05-01T08:00:00")
        self.assertEqual(hv["Playback-End"], "2024-05-01T09:00:00")
        ssrc = stream["ssrc"]
        self.assertTrue(ssrc.startswith("1"), ssrc)
        self.assertEqual(stream["stream"], "%s_%s_%s" % (D_UDP, channel, ssrc))
        self.assertEqual(answer["info"]["stream"], stream["stream"])
        self.assertGreater(stream["packets"], 0)
        stop = channel_op(ENV["gw"], "OP_STOP", D_UDP, channel, stream=stream["stream"])
        self.assertEqual(ctx(stop), (0, "ok"))
        wait_for(lambda: media.stream(stream["call_id"])["state"] == "closed", 10, "the playback ended")
        wait_for(lambda: live_calls(D_UDP) == 0, 10, "the device's playback call ended")


class DeviceText(unittest.TestCase):
    def catalog(self, device):
        st, _, text = http(ENV["gw"].port, "/gbs/device",
                           {"op": "OP_UPDATE", "param": {"device_id": device, "device_cmd_type": "Catalog"}})
        self.assertEqual((st, json.loads(text)["context"]["err_code"]), (200, 0), text)

    def stored(self, device, channel):
        st, _, text = http(ENV["gw"].port, "/gbs/channel",
                           {"op": "OP_QUERY", "param": {"device_id": device, "channel_id": channel}})
        return json.loads(text)["channel"][0]

    def test_line_breaks_in_the_catalog_add_no_header_to_the_invite(self):
        # The device writes them as character references, which its XML decodes to CR LF.
        device, channel = D_UDP, ENV[D_UDP][1]
        texts = {"Name": "cam&#13;&#10;X-Injected: 1", "Manufacturer": "maker&#13;&#10;X-Injected: 2"}
        for field, xml in texts.items():
            ENV["dev"].cmd("catalogxml %s %s %s %s" % (device, channel, field, xml))
        self.addCleanup(self.catalog, device)
        for field in texts:
            self.addCleanup(ENV["dev"].cmd, "catalogxml %s %s %s" % (device, channel, field))
        self.catalog(device)
        row = self.stored(device, channel)
        self.assertEqual((row["name"], row["manufacturer"]), ("cam\r\nX-Injected: 1", "maker\r\nX-Injected: 2"))

        key = "stream:%s:%s" % (device, channel)
        earlier = {x["call_id"] for x in media_streams(key)}
        invites = len(device_events(device, "INVITE"))
        answer = start(device, channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        self.addCleanup(channel_op, ENV["gw"], "OP_STOP", device, channel)
        [stream] = [x for x in media_streams(key) if x["call_id"] not in earlier]
        names = [h["name"].lower() for h in stream["invite_headers"]]
        self.assertNotIn("x-injected", names, stream["invite"])
        values = {h["name"]: h["value"] for h in stream["invite_headers"]}
        self.assertEqual((values["Sender-Name"], values["Manufacture"]), ("camX-Injected: 1", "makerX-Injected: 2"))
        # The view works: the device was invited and its stream reached the media server.
        self.assertEqual(len(device_events(device, "INVITE")), invites + 1)
        self.assertEqual(stream["state"], "acked")
        self.assertGreater(stream["packets"], 0)


class Failures(unittest.TestCase):
    def test_busy_device_byes_the_media_server(self):
        channel = ENV[D_RACE][0]
        ENV["dev"].cmd("behave %s INVITE error:486" % D_RACE)
        try:
            answer = channel_op(ENV["gw"], "OP_START", D_RACE, channel)
        finally:
            ENV["dev"].cmd("behave %s INVITE ok" % D_RACE)
        self.assertEqual(ctx(answer), (100, "媒体请求响应错误"))
        [s] = media_streams("stream:%s:%s" % (D_RACE, channel))[-1:]
        wait_for(lambda: ENV["media"].stream(s["call_id"])["state"] == "closed", 10, "media BYE")
        self.assertEqual(ENV["media"].stream(s["call_id"])["ended_by"], "bye")
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STATUS", D_RACE, channel)), (4, "stream is not exist"))

    def test_media_server_bye_ends_the_device_call(self):
        channel = ENV[D_RACE][1]
        answer = start(D_RACE, channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        byes = len(device_events(D_RACE, "BYE"))
        ENV["media"].bye(stream=D_RACE + "_" + channel)
        wait_for(lambda: len(device_events(D_RACE, "BYE")) > byes, 10, "the device's BYE")
        wait_for(lambda: ctx(channel_op(ENV["gw"], "OP_STATUS", D_RACE, channel))[0] == 4, 10, "the session gone")
        self.assertEqual(live_calls(D_RACE), 0)

    def test_device_bye_mid_stream_ends_the_media_call(self):
        channel = ENV[D_RACE][1]
        answer = start(D_RACE, channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        [s] = [x for x in media_streams("stream:%s:%s" % (D_RACE, channel)) if x["state"] == "acked"]
        ENV["dev"].cmd("bye %s" % D_RACE)
        wait_for(lambda: ENV["media"].stream(s["call_id"])["state"] == "closed", 10, "the media server's BYE")
        self.assertEqual(ENV["media"].stream(s["call_id"])["ended_by"], "bye")
        wait_for(lambda: ctx(channel_op(ENV["gw"], "OP_STATUS", D_RACE, channel))[0] == 4, 10, "the session gone")

    def test_rtp_never_arrives(self):
        channel = ENV[D_RACE][0]
        t0 = time.time()
        ENV["dev"].cmd("behave %s INVITE nomedia" % D_RACE)
        try:
            answer = start(D_RACE, channel)
        finally:
            ENV["dev"].cmd("behave %s INVITE ok" % D_RACE)
        self.assertEqual(ctx(answer), (100, "媒体流接收超时"))
        self.assertGreater(time.time() - t0, 3.0)  # it waited for the stream
        s = media_streams("stream:%s:%s" % (D_RACE, channel))[-1]
        wait_for(lambda: ENV["media"].stream(s["call_id"])["state"] == "closed", 10, "the failed start's BYE")

    def test_heartbeat_close_list(self):
        gw = ENV["gw"]
        body = {"info": {"sys": {"sid": MEDIA_ID, "pid": 1},
                         "media": [{"device_id": D_UDP, "channel_id": "34020000001310099999"},
                                   {"device_id": D_UDP, "channel_id": ENV[D_UDP][0], "audio": True}]}}
        st, _, text = http(gw.port, "/jz.media.GbsMediaNotifyService/Heartbeat", body)
        self.assertEqual(st, 200, text)
        res = json.loads(text)
        self.assertEqual([m.get("close") for m in res["res"]["media"]], [True, True])
        st, _, text = http(gw.port, "/jz.media.GbsMediaNotifyService/Heartbeat", {"info": {"sys": {"pid": 1}}})
        self.assertEqual(json.loads(text)["context"], {"err_code": 2, "err_msg": "no sid"})
        # media-sim's own heartbeats about a running stream are not answered with close. Earlier tests'
        # streams on the channel may have been closed that way (a heartbeat between the gateway's stop
        # and its BYE): only closes after this start count, once none of those streams is left.
        channel = ENV[D_UDP][0]
        wait_for(lambda: all(s["state"] in ("closed", "failed") for s in media_streams("stream:%s:%s" % (D_UDP, channel))),
                 10, "earlier streams on the channel to end")
        closes = lambda: [c for c in ENV["media"].state().get("closed", []) if c.get("channel_id") == channel]
        before = len(closes())
        answer = start(D_UDP, channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        time.sleep(1.5)
        self.assertEqual(closes()[before:], [])
        self.assertEqual(ctx(channel_op(gw, "OP_STOP", D_UDP, channel)), (0, "ok"))

    def test_heartbeat_bounds_its_streams_and_its_lines(self):
        # A heartbeat past --heartbeat_max_streams (20,000; this one as large as a 13.5 MB report) is
        # refused with a clear error and writes none of its streams' lines; one under the bound writes
        # the lines of its first 100 streams and counts the rest in one line.
        gw = ENV["gw"]

        def heartbeat(device, n):
            media = [{"device_id": device, "channel_id": "3402000000131%07d" % i, "ssrc": "0200001234"}
                     for i in range(n)]
            st, _, text = http(gw.port, "/jz.media.GbsMediaNotifyService/Heartbeat",
                               {"info": {"sys": {"sid": MEDIA_ID, "pid": 1}, "media": media}}, timeout=120)
            self.assertEqual(st, 200, text[:300])
            return json.loads(text)

        big, small = "34020000001329990001", "34020000001329990002"
        at = len(gw.stderr())
        answer = heartbeat(big, 200000)
        self.assertEqual(answer["context"], {"err_code": 2,
                                             "err_msg": "too many streams in one heartbeat: 200000, at most 20000"})
        self.assertNotIn("media", answer.get("res", {}))
        answer = heartbeat(small, 150)
        self.assertEqual(answer.get("context", {}).get("err_code", 0), 0)
        self.assertEqual(len(answer["res"]["media"]), 150)
        summary = "media heartbeat, 50 more streams not logged one by one, 50 of them answered with close"
        wait_for(lambda: summary in gw.stderr()[at:], 20, "the heartbeat's summary line")
        lines = gw.stderr()[at:].splitlines()
        self.assertEqual([x for x in lines if big in x], [])
        self.assertEqual(len([x for x in lines if "heartbeat refused, 200000 streams, at most 20000" in x]), 1)
        per_stream = [x for x in lines if small in x and "media heartbeat, " in x]
        self.assertEqual(len(per_stream), 200)  # key and "session not exist" for each of the first 100
        self.assertIn(small + ":34020000001310000099", per_stream[-1])
        self.assertEqual(len([x for x in lines if summary in x]), 1)

    def test_silent_media_server_is_unselectable_until_it_reports(self):
        media = ENV["media"]
        channel = ENV[D_RACE][1]
        media.faults(heartbeat_pause=True)
        try:
            wait_for(lambda: ctx(channel_op(ENV["gw"], "OP_START", D_RACE, channel))[0] == 100, 15,
                     "the media server to count as gone")
            self.assertEqual(ctx(channel_op(ENV["gw"], "OP_START", D_RACE, channel)), (100, "未发现可用的媒体服务"))
        finally:
            media.faults()
        # The gateway registers again with the silent server; its next heartbeat makes it usable.
        wait_for(lambda: media.state().get("platform_requests"), 10, "PlatformOperation")
        answer = wait_for(lambda: (lambda a: a if ctx(a)[0] == 0 else None)(start(D_RACE, channel)), 20,
                          "a start on the media server again")
        self.assertEqual(ctx(answer), (0, "ok"))
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STOP", D_RACE, channel)), (0, "ok"))


class LateAnswer(unittest.TestCase):
    def test_200_after_the_view_was_stopped_is_acknowledged_then_ended(self):
        # The media server answers only after the live view was stopped (its INVITE unanswered until
        # then, so nothing could be cancelled): the gateway acknowledges the 200 and hangs up with BYE,
        # and the media server stops resending its 200.
        gw, media = ENV["gw"], ENV["media"]
        channel = ENV[D_RACE][1]
        key = "stream:%s:%s" % (D_RACE, channel)
        before = {s["call_id"] for s in media_streams(key)}
        invited = len(device_events(D_RACE, "INVITE"))
        log_from = len(gw.stderr())
        media.faults(invite="late", answer_after_ms=1500, invite_times=1)
        t, result = start_in_background(D_RACE, channel)
        [s] = wait_for(lambda: [x for x in media_streams(key) if x["call_id"] not in before], 10, "the media INVITE")
        stop = channel_op(gw, "OP_STOP", D_RACE, channel)
        t.join(30)
        self.assertIn(ctx(stop)[0], (0, 100))
        self.assertEqual(ctx(result["a"]), (100, "媒体流已终止"))
        s = media.wait_stream(s["call_id"], lambda x: x["state"] == "closed", 10, "the late call ended")
        self.assertEqual((s["answer_status"], s["ended_by"]), (200, "bye"))
        after_invite = [m for m in s["requests"] if m != "INVITE"]  # the INVITE's own retransmissions
        self.assertEqual(after_invite[:1], ["ACK"], s["requests"])
        self.assertIn("BYE", after_invite)
        sent = s["answers_sent"]
        time.sleep(1.0)
        self.assertEqual(media.stream(s["call_id"])["answers_sent"], sent, "the 200 is still being resent")
        self.assertEqual([line for line in gw.stderr()[log_from:].splitlines() if "ACK 构建失败" in line], [])
        self.assertEqual(len(device_events(D_RACE, "INVITE")), invited)


class Forgery(unittest.TestCase):
    def test_forged_bye_in_the_device_call_changes_nothing(self):
        # A BYE in the device's dialog (its Call-ID and both tags) from another port of its address:
        # refused, and the live view goes on with both calls.
        channel = ENV[D_UDP][1]
        key = "stream:%s:%s" % (D_UDP, channel)
        invites = len(device_events(D_UDP, "INVITE"))
        byes = len(device_events(D_UDP, "BYE"))
        self.assertEqual(ctx(start(D_UDP, channel)), (0, "ok"))
        [s] = [x for x in media_streams(key) if x["state"] == "acked"]
        [dinvite] = device_events(D_UDP, "INVITE")[invites:]
        [call] = [e["ev"] for e in ENV["dev"].cmd("events " + D_UDP)
                  if e.get("ev", {}).get("event") == "call" and e["ev"]["call_id"] == dinvite["call_id"]]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
            forger.bind(("127.0.0.1", 0))
            forger.settimeout(5)
            port = forger.getsockname()[1]
            bye = ("BYE sip:%s@127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;rport;branch=z9hG4bKforged1\r\n"
                   "From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: 900 BYE\r\nMax-Forwards: 70\r\n"
                   "Content-Length: 0\r\n\r\n" % (channel, ENV["sip_udp"], port, call["local"], call["remote"],
                                                     call["call_id"]))
            forger.sendto(bye.encode(), ("127.0.0.1", ENV["sip_udp"]))
            answer = forger.recv(65535).decode("utf-8", "replace")
        self.assertTrue(answer.startswith("SIP/2.0 403 "), answer)
        time.sleep(1.0)  # what a taken BYE would have set off (the media server's BYE) has happened by now
        self.assertEqual(ENV["media"].stream(s["call_id"])["state"], "acked")
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STATUS", D_UDP, channel)), (0, "ok"))
        self.assertEqual(len(device_events(D_UDP, "BYE")), byes)
        self.assertGreaterEqual(live_calls(D_UDP), 1)
        # The device's RTP still reaches the media server.
        packets = ENV["media"].stream(s["call_id"])["packets"]
        wait_for(lambda: ENV["media"].stream(s["call_id"])["packets"] > packets, 10, "RTP still arriving")

        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STOP", D_UDP, channel)), (0, "ok"))
        wait_for(lambda: ENV["media"].stream(s["call_id"])["state"] == "closed", 10, "the media server's BYE")
        wait_for(lambda: len(device_events(D_UDP, "BYE")) > byes, 10, "the device's BYE")


class Transports(unittest.TestCase):
    def test_tcp_active_and_passive_devices(self):
        # A device that connects (active) meets a listening media server, and the other way round; its
        # RTP arrives over TCP with RFC 4571 framing either way.
        for device, headers, transport in ((D_ACTIVE, ["Transport", "TransportMode"], "tcp-passive"),
                                           (D_PASSIVE, ["Transport"], "tcp-active")):
            with self.subTest(device=device):
                channel = ENV[device][0]
                key = "stream:%s:%s" % (device, channel)
                answer = start(device, channel)
                self.assertEqual(ctx(answer), (0, "ok"))
                [s] = [x for x in media_streams(key) if x["state"] == "acked"]
                names = [h["name"] for h in s["invite_headers"]]
                self.assertEqual([n for n in names if n.startswith("Transport")], headers)
                self.assertEqual(s["transport"], transport)
                self.assertIn("TCP/RTP/AVP", s["ack_sdp"])
                self.assertGreater(s["packets"], 0)
                self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STOP", device, channel)), (0, "ok"))
                wait_for(lambda: ENV["media"].stream(s["call_id"])["state"] == "closed", 10, "the stream ended")
                wait_for(lambda: live_calls(device) == 0, 10, "the device's call ended")


class Gb35114(unittest.TestCase):
    """A gateway whose devices register with GB 35114 (one-way): a keyed device's INVITE is signed, the
    media server's is not. Its own gateway and media server, since the authentication is the gateway's."""

    DEVICE = "34020000001320000601"

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        try:
            cls.media = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
            cls.procs.append(cls.media)
            cfg = media_config(cls.media)
            cfg["gb"]["auth"] = "unidirection"
            cfg["cert"] = {"platform_key": os.path.join(KEYS, "platform_key.pem"),
                           "default_device_key": os.path.join(KEYS, "device_cert.pem")}
            cls.sim = PlatformSim(ARGS.platform_sim, cfg)
            cls.procs.append(cls.sim)
            cls.gw = Gateway(ARGS.ambrelo, cls.sim.addr, *GATEWAY_FLAGS)
            cls.procs.append(cls.gw)
            cls.dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=1", "--channels=1",
                                "--first_id=" + cls.DEVICE, "--auth=unidirection",
                                "--sm2_key=" + os.path.join(KEYS, "device_key.pem"))
            cls.procs.append(cls.dev)
            wait_for(lambda: cls.dev.cmd("status #0")[0]["keyed"], 30, "the device keyed")
            cls.channel = wait_for(lambda: (lambda c: c[0] if c else None)(channels_of(cls.DEVICE, cls.gw, 1)), 30,
                                   "the device's channel")
            wait_for(lambda: cls.media.state().get("heartbeats", {}).get("ok", 0) > 0, 20, "media-sim heartbeats")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.close()

    def test_keyed_device_invite_is_signed(self):
        answer = channel_op(self.gw, "OP_START", self.DEVICE, self.channel)
        self.assertEqual(ctx(answer), (0, "ok"))
        [invite] = self.dev.requests(self.DEVICE, "INVITE")
        self.assertEqual(invite["note"], "ok")
        [s] = self.media.streams()
        names = [h["name"] for h in s["invite_headers"]]
        self.assertNotIn("Note", names)
        self.assertGreater(s["packets"], 0)
        self.assertEqual(ctx(channel_op(self.gw, "OP_STOP", self.DEVICE, self.channel)), (0, "ok"))
        wait_for(lambda: self.media.stream(s["call_id"])["state"] == "closed", 10, "the media server's BYE")


class Shutdown(unittest.TestCase):
    """Live views still waiting on a media server that does not answer their INVITEs when the gateway is
    asked to quit: the callers get their error at once, the media server's calls are cancelled, and the
    gateway exits without waiting for the SIP time-outs. Its own processes, since it stops the gateway."""

    def test_pending_starts_at_shutdown(self):
        procs = []
        try:
            media = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
            procs.append(media)
            cfg = media_config(media)
            sim = PlatformSim(ARGS.platform_sim, cfg)
            procs.append(sim)
            # The SIP time-out (64 T1) and the check that drops sessions no heartbeat reports would end
            # these starts on their own: both are far beyond the shutdown here.
            gw = Gateway(ARGS.ambrelo, sim.addr, *GATEWAY_FLAGS, "--sip_t1_ms=500",
                         "--session_heartbeat_healthy_ms=60000")
            procs.append(gw)
            first = "34020000001320000701"
            dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=3", "--channels=2",
                            "--first_id=" + first)
            procs.append(dev)
            devices = ["3402000000132000070%d" % i for i in (1, 2, 3)]
            views = []
            for d in devices:
                views += [(d, c) for c in wait_for(lambda: channels_of(d, gw), 30, "the channels of " + d)]
            wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > 0, 20, "media-sim heartbeats")

            # Three INVITEs get a 100 Trying and nothing more (they can be cancelled), two get nothing
            # at all (a CANCEL may not be sent before a provisional answer).
            answers = {}

            def start_view(view):
                try:
                    answers[view] = ctx(channel_op(gw, "OP_START", *view))
                except Exception as e:  # noqa: BLE001 - a dropped connection is what this test looks for
                    answers[view] = e

            threads = []
            for fault, group in (("trying", views[:3]), ("silent", views[3:5])):
                media.faults(invite=fault, invite_times=len(group))
                for view in group:
                    threads.append(threading.Thread(target=start_view, args=(view,)))
                    threads[-1].start()
                    wait_for(lambda: any(s["channel_id"] == view[1] for s in media.streams()), 10,
                             "the media INVITE of " + view[1])
            time.sleep(0.5)  # the 100 Trying answers are in
            self.assertEqual(answers, {}, "a start was answered before the shutdown")

            t0 = time.monotonic()
            gw.p.send_signal(signal.SIGTERM)
            for t in threads:
                t.join(30)
            answered_in = time.monotonic() - t0
            rc = gw.wait(60)
            exited_in = time.monotonic() - t0
            err = gw.stderr()
            report = err.find("Sanitizer")
            self.assertEqual(report, -1, err[report - 100:report + 3000])
            self.assertEqual(rc, 0, err[-6000:])
            for view in views[:5]:
                self.assertEqual(answers.get(view), (100, "网关正在关闭，媒体请求已取消"), view)
            # Answered at once and gone within a few seconds, not after the SIP time-outs (32 s) nor
            # after the 10 s the shutdown gives calls still in progress.
            self.assertLess(answered_in, 5, "the callers waited")
            self.assertLess(exited_in, 9, "the gateway took its time to exit")
            cancelled = lambda: [s for s in media.streams() if s.get("ended_by") == "cancel"]
            wait_for(lambda: len(cancelled()) == 3, 10, "the CANCELs at media-sim")
            self.assertEqual(sorted(s["channel_id"] for s in cancelled()), sorted(c for _, c in views[:3]))
            streams = {s["channel_id"]: s for s in media.streams()}
            for view in views[3:5]:
                self.assertEqual(streams[view[1]]["state"], "invited")
            self.assertEqual(len(streams), 5)
        finally:
            for p in reversed(procs):
                p.close()


class CallerGone(unittest.TestCase):
    def test_a_start_whose_caller_gave_up_is_stopped_once_set_up(self):
        media = ENV["media"]
        channel = ENV[D_RACE][1]
        name, key = D_RACE + "_" + channel, "stream:%s:%s" % (D_RACE, channel)
        wait_for(lambda: ctx(channel_op(ENV["gw"], "OP_STATUS", D_RACE, channel))[0] == 4, 10, "no session yet")
        before = {s["call_id"] for s in media_streams(key)}
        # The device sends no RTP: the start waits in its stream check until the test feeds the stream.
        ENV["dev"].cmd("behave %s INVITE nomedia" % D_RACE)
        self.addCleanup(ENV["dev"].cmd, "behave %s INVITE ok" % D_RACE)
        body = json.dumps({"op": "OP_START", "device_id": D_RACE, "channel": {"id": channel}}).encode()
        caller = socket.create_connection(("127.0.0.1", ENV["gw"].port), timeout=5)
        caller.sendall(b"POST /kq/channel HTTP/1.1\r\nHost: gateway\r\nContent-Type: application/json\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
        new = lambda: [s for s in media_streams(key) if s["call_id"] not in before]
        wait_for(lambda: [s for s in new() if s["state"] == "acked"], 10, "both calls set up")
        [stream] = new()
        # The caller gives up before the stream is there; then the stream comes and the start succeeds.
        caller.close()
        time.sleep(0.3)
        RtpFeeder(media, name).join()
        wait_for(lambda: media.stream(stream["call_id"])["state"] == "closed", 10,
                 "the BYE of a stream nobody asked for any more")
        self.assertEqual(media.stream(stream["call_id"])["ended_by"], "bye")
        wait_for(lambda: live_calls(D_RACE) == 0, 10, "the device's call ended")
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STATUS", D_RACE, channel)), (4, "stream is not exist"))


class Races(unittest.TestCase):
    def test_stops_during_every_phase_of_the_set_up(self):
        gw, media = ENV["gw"], ENV["media"]
        channel = ENV[D_RACE][0]
        key = "stream:%s:%s" % (D_RACE, channel)
        before = {s["call_id"] for s in media_streams(key)}
        invited = {e["call_id"] for e in device_events(D_RACE, "INVITE")}
        for delay in (0.0, 0.005, 0.02, 0.05, 0.1, 0.3, 1.0):
            with self.subTest(delay=delay):
                t, result = start_in_background(D_RACE, channel)
                time.sleep(delay)
                stop = channel_op(gw, "OP_STOP", D_RACE, channel)
                t.join(30)
                self.assertIn("a", result, "the start was answered")
                # A stop that overtakes the end of the set-up answers 100 "媒体流已终止", as specified.
                self.assertIn(ctx(stop)[0], (0, 4, 100))
                self.assertIn(ctx(result["a"])[0], (0, 100))
        # No session left, and every call media-sim was invited to has ended.
        wait_for(lambda: ctx(channel_op(gw, "OP_STATUS", D_RACE, channel))[0] == 4, 10, "no session left")
        wait_for(lambda: all(s["state"] in ("closed", "failed") for s in media_streams(key)
                             if s["call_id"] not in before), 15, "every media call ended")
        # Every device call of these starts was ended too (the device answers at once, so with BYE).
        wait_for(lambda: live_calls(D_RACE) == 0, 10, "every device call ended")
        new = {e["call_id"] for e in device_events(D_RACE, "INVITE")} - invited
        ended = {e["call_id"] for e in device_events(D_RACE, "BYE")}
        self.assertEqual(new - ended, set())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--media-sim"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
