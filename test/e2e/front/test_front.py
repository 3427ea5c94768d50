"""The RPC service front end to end: the real gateway between platform-sim and two simulated devices.

    test_front.py --ambrelo PATH --platform-sim PATH --device-sim PATH --rpc-call PATH --html-root DIR
                  --protoc PATH --proto-dir DIR

Every access and GBS operation over HTTP (status, content type, error code and text, the JSON shape with
defaults and empty arrays) and the same request over binary RPC through our channel; protobuf bodies over
HTTP (encoded and decoded by protoc); record queries waiting and asynchronous; PTZ stop timing; request
heads sent slowly; the web files through the real HTTP server.
"""
import argparse
import http.client as httpclient
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frontproc import (FIRST_DEVICE, DeviceSim, Gateway, PlatformSim, RpcCall, http, sim_config,  # noqa: E402
                       wait_for)

ARGS = None
D0 = FIRST_DEVICE
D1 = "34020000001320000002"
OFFLINE = "34020000001320000777"
ACCESS = "kq.access.AccessService"
GBS = "jz.GbsService"
STOP_PTZ = "A50F0100000000B5"
SIP_TIMEOUT_MS = 2000
HEAD_TIMEOUT_MS = 1500

ENV = {}


def setUpModule():
    try:
        start_all()
    except BaseException:
        tearDownModule()  # not run by unittest when this fails
        raise


def start_all():
    cfg = sim_config()
    sim = PlatformSim(ARGS.platform_sim, cfg)
    ENV["sim"] = sim
    gw = Gateway(ARGS.ambrelo, sim.addr, "--html_dir=" + ARGS.html_root,
                 "--sip_response_timeout_ms=%d" % SIP_TIMEOUT_MS, "--rpc_http_head_timeout_ms=%d" % HEAD_TIMEOUT_MS)
    ENV["gw"] = gw
    ENV["dev"] = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=2", "--channels=4",
                           "--records=3")
    ENV["rpc"] = RpcCall(ARGS.rpc_call, gw.port)
    wait_for(lambda: len(online_devices()) == 2, 30, "both devices online")
    for device in (D0, D1):
        ENV[device] = wait_for(lambda: channels_of(device), 30, "the channels of " + device)
    ENV["channels"] = ENV[D0]


def channels_of(device):
    """The ids of a device's four channels, sorted; None until the catalog is in."""
    st, _, text = http(ENV["gw"].port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": device}})
    ids = sorted(c["id"] for c in json.loads(text).get("channel", [])) if st == 200 else []
    return ids if len(ids) == 4 else None


def tearDownModule():
    for name in ("rpc",):
        if name in ENV:
            ENV[name].close()
    for name in ("dev", "gw"):
        if name in ENV:
            ENV[name].close()
    if "sim" in ENV:
        ENV["sim"].close()


def online_devices():
    st, _, text = http(ENV["gw"].port, "/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}})
    return [d["id"] for d in json.loads(text).get("device", [])] if st == 200 else []


def C0():
    return ENV["channels"][0]


def get(obj, path):
    """obj["a"]["b"]... for "a.b"; a missing key raises KeyError naming the path."""
    for key in path.split("."):
        if isinstance(obj, list):
            obj = obj[int(key)]
        else:
            if key not in obj:
                raise KeyError("%s (in %s)" % (path, json.dumps(obj)[:300]))
            obj = obj[key]
    return obj


class FrontTestCase(unittest.TestCase):
    port = property(lambda self: ENV["gw"].port)

    def post(self, path, body):
        """The JSON answer of an HTTP call, after checking status and content type."""
        status, headers, text = http(self.port, path, body)
        self.assertEqual(status, 200, "%s %s -> %s" % (path, body, text))
        self.assertEqual(headers.get("content-type"), "application/json", path)
        return json.loads(text)

    def binary(self, service, method, body):
        answer = ENV["rpc"].call(service, method, body)
        self.assertTrue(answer["ok"], "%s.%s %s -> %s" % (service, method, body, answer))
        return answer["response"]

    def check(self, answer, expect, what):
        for path, want in expect.items():
            got = get(answer, path)
            if callable(want):
                self.assertTrue(want(got), "%s: %s = %r" % (what, path, got))
            else:
                self.assertEqual(got, want, "%s: %s" % (what, path))


def in_order(answer):
    """The answer with its lists sorted: a device's record parts are handled in any order, and a channel
    missing from the device's catalog and added again goes to the end of its listing."""
    if isinstance(answer.get("record"), list):
        answer = dict(answer, record=sorted(answer["record"], key=lambda r: r["filename"]))
    if isinstance(answer.get("channel"), list):
        answer = dict(answer, channel=sorted(answer["channel"], key=lambda c: c["id"]))
    return answer


def access_ctx(code, msg):
    return {"context.errcode": code, "context.errmsg": msg}


def gbs_ctx(code, msg):
    return {"context.err_code": code, "context.err_msg": msg}


def length(n):
    return lambda v: isinstance(v, list) and len(v) == n


class AccessService(FrontTestCase):
    """Each case: (HTTP path, method, request, expected fields). Run over HTTP, then over binary RPC, whose
    answer must equal the HTTP one field for field."""

    def cases(self):
        c0 = C0()
        rec = {"op": "OP_QUERY", "device_id": D0, "channel_id": c0, "start_time": "2024-01-01 00:00:00",
               "end_time": "2024-01-01 03:00:00"}
        return [
            ("/kq/device", "DeviceOperation", {}, dict(access_ctx(1, "error op"), devices=[])),
            ("/kq/device", "DeviceOperation", {"op": "OP_ADD"}, access_ctx(0, "ok")),
            ("/kq/device", "DeviceOperation", {"op": "OP_REMOVE", "device": {"id": D0}}, access_ctx(0, "ok")),
            ("/kq/device", "DeviceOperation", {"op": "OP_QUERY"}, dict(access_ctx(0, "ok"), devices=[])),
            ("/kq/device", "DeviceOperation", {"op": "OP_START"}, access_ctx(1, "error op")),
            ("/kq/device/timesync", "TimeSync", {"device_id": D0}, access_ctx(0, "ok")),
            ("/kq/channel", "ChannelOperation", {}, dict(access_ctx(1, "error op"), channels=[])),
            ("/kq/channel", "ChannelOperation", {"op": "OP_UPDATE", "device_id": D0}, access_ctx(0, "ok")),
            ("/kq/channel", "ChannelOperation", {"op": 9}, access_ctx(1, "error op")),
            ("/kq/channel/ptz", "PtzControl", {}, access_ctx(2, "device_id is empty")),
            ("/kq/channel/ptz", "PtzControl", {"device_id": D0}, access_ctx(2, "channel_id is empty")),
            ("/kq/channel/ptz", "PtzControl", {"control": {"command": "PTZ_STOP"}},
             access_ctx(2, "device_id is empty")),
            ("/kq/channel/ptz", "PtzControl", {"device_id": D0, "control": {"channel_id": c0, "command": "PTZ_STOP"}},
             access_ctx(2, "not support")),
            ("/kq/channel/ptz", "PtzControl",
             {"device_id": D0, "control": {"channel_id": c0, "command": "PTZ_UP_LEFT"}}, access_ctx(2, "not support")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_START"}, access_ctx(2, "设备ID不能为空")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_START", "device_id": D0}, access_ctx(2, "通道ID不能为空")),
            ("/kq/channel", "ChannelOperation",
             {"op": "OP_START", "device_id": D0, "channel": {"id": c0}, "start_time": "2024-01-01 00:00:00"},
             access_ctx(2, "开始时间或结束时间格式错误")),
            ("/kq/channel", "ChannelOperation",
             {"op": "OP_START", "device_id": D0, "channel": {"id": c0}, "start_time": "2024-01-01 00:00:00",
              "end_time": "2024-01-01 00:00:00"}, access_ctx(2, "开始时间不能大于结束时间")),
            ("/kq/channel", "ChannelOperation",
             {"op": "OP_START", "device_id": OFFLINE, "channel": {"id": c0}},
             dict(access_ctx(8, "设备[%s]不在线,请稍后尝试" % OFFLINE), channels=[])),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STOP", "channel": {"id": c0}},
             access_ctx(2, "设备ID不能为空")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STOP", "device_id": D0}, access_ctx(2, "通道ID不能为空")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STOP", "device_id": D0, "channel": {"id": c0},
                                                 "stream": D0 + "_" + c0}, access_ctx(4, "stream is not exist")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STATUS"}, access_ctx(2, "device_id is empty")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STATUS", "device_id": D0},
             access_ctx(2, "channel id is empty")),
            ("/kq/channel", "ChannelOperation", {"op": "OP_STATUS", "device_id": D0, "channel": {"id": c0}},
             access_ctx(4, "stream is not exist")),
            ("/kq/push_stream", "AccessPushStreamOperation", {"op": "OP_START"}, access_ctx(2, "device_id is empty")),
            ("/kq/push_stream", "AccessPushStreamOperation", {"op": "OP_START", "info": {"device_id": D0}},
             access_ctx(2, "channel id is empty")),
            ("/kq/push_stream", "AccessPushStreamOperation", {"op": "OP_STOP", "info": {"device_id": D0}},
             access_ctx(2, "channel id is empty")),
            ("/kq/push_stream", "AccessPushStreamOperation",
             {"op": "OP_STOP", "info": {"device_id": D0, "camera_id": c0}}, access_ctx(2, "ssrc is empty")),
            ("/kq/push_stream", "AccessPushStreamOperation",
             {"op": "OP_STOP", "info": {"device_id": D0, "camera_id": c0, "ssrc": "0100000001"}},
             access_ctx(0, "ok")),
            ("/kq/pusher", "GetPusher", {}, {"pusher": []}),
            ("/kq/broadcast", "Broadcast", {"device_id": OFFLINE, "channel_id": c0},
             access_ctx(8, "device offline")),
            ("/kq/device/channels", "GetDeviceChannels", {"device_id": D0},
             dict(access_ctx(5, "not implement"), channels=[])),
            ("/kq/device/channels", "GetDeviceChannels", {}, access_ctx(5, "not implement")),
            ("/kq/push_stream", "AccessPushStreamOperation", {"op": "OP_ADD"}, access_ctx(2, "不支持的操作")),
            ("/kq/device_record", "RecordOperation", {"op": "OP_ADD"},
             dict(access_ctx(2, "不支持的操作"), record=[], progress=0, done=False)),
            ("/kq/device_record", "RecordOperation", {"op": "OP_QUERY"}, access_ctx(4, "device_id is empty")),
            ("/kq/device_record", "RecordOperation", {"op": "OP_QUERY", "device_id": D0},
             access_ctx(4, "channel_id is empty")),
            ("/kq/device_record", "RecordOperation", {"op": "OP_START", "device_id": D0, "channel_id": c0},
             access_ctx(4, "start_time is empty")),
            ("/kq/device_record", "RecordOperation", dict(rec, end_time=""), access_ctx(4, "end_time is empty")),
            ("/kq/device_record", "RecordOperation", dict(rec, start_time="2024-13-01 00:00:00"),
             access_ctx(2, "time format error")),
            ("/kq/device_record", "RecordOperation", dict(rec, op="OP_START", end_time="yesterday"),
             access_ctx(2, "time format error")),
            ("/kq/device_record", "RecordOperation", dict(rec, device_id=OFFLINE),
             dict(access_ctx(8, "device offline"), record=[])),
            ("/kq/device_record", "RecordOperation", {"op": "OP_STATUS", "request_id": "nope"},
             access_ctx(150, "录像查询ID无效")),
            ("/kq/device_record", "RecordOperation", {"op": "OP_STOP", "request_id": "nope"},
             access_ctx(150, "录像查询ID无效")),
            ("/kq/device_record", "RecordOperation", rec,
             dict(access_ctx(0, "ok"), record=lambda records: sorted(
                 (r["filename"], r["start_time"], r["duration_s"], r["play_path"], r["gbs_record_info"]["EndTime"])
                 for r in records) == [("record1", "2024-01-01 00:00:00", 3600, "", "2024-01-01T01:00:00"),
                                       ("record2", "2024-01-01 01:00:00", 3600, "", "2024-01-01T02:00:00"),
                                       ("record3", "2024-01-01 02:00:00", 3600, "", "2024-01-01T03:00:00")])),
        ]

    def test_every_case_over_http_and_binary(self):
        for path, method, body, expect in self.cases():
            with self.subTest(path=path, body=body):
                over_http = self.post(path, body)
                self.check(over_http, expect, "HTTP %s %s" % (path, body))
                over_binary = self.binary(ACCESS, method, body)
                self.assertEqual(in_order(over_binary), in_order(over_http), "binary %s %s" % (method, body))

    def test_device_update_sets_the_stream_mode_by_the_table(self):
        for text, mode in (("tcp_active", "STREAM_TCP_ACTIVE"), ("TCP_PASSIVE", "STREAM_UDP"),
                           ("tcp_passive", "STREAM_TCP_PASSIVE"), ("", "STREAM_UDP")):
            answer = self.post("/kq/device", {"op": "OP_UPDATE", "device": {"id": D1, "stream_mode": text}})
            self.check(answer, access_ctx(0, "ok"), text)
            listed = self.post("/gbs/device", {"op": "OP_QUERY"})
            self.assertEqual([d["stream_mode"] for d in listed["device"] if d["id"] == D1], [mode], text)

    def test_default_urls_are_off_and_unknown_paths_not_found(self):
        for path in ("/AccessService/DeviceOperation", "/kq.access.AccessService/TimeSync", "/kq/nothing"):
            status, _, _ = http(self.port, path, {})
            self.assertEqual(status, 404, path)


class MediaWithoutServer(FrontTestCase):
    """No media server has ever sent a heartbeat: every media call is answered with an error at once."""

    def test_live_start_fails_at_once_and_nothing_is_left_running(self):
        body = {"op": "OP_START", "device_id": D0, "channel": {"id": ENV["channels"][3]}}
        t0 = time.monotonic()
        answer = self.post("/kq/channel", body)
        self.assertLess(time.monotonic() - t0, 3)
        self.assertEqual(answer["context"]["errcode"], 100, answer)
        self.assertEqual(answer["channels"], [])
        status = self.post("/kq/channel", dict(body, op="OP_STATUS"))
        self.check(status, access_ctx(4, "stream is not exist"), "status after the failed start")

    def test_push_start_answers_the_failed_live_start_without_retrying(self):
        info = {"device_id": D0, "camera_id": ENV["channels"][3], "host": "127.0.0.1", "port": 30000,
                "ssrc": "0100000009", "mode": "STREAM_TRANSPORT_TCP_ACTIVE"}
        for device, code in ((D0, 100), (OFFLINE, 8)):
            request = {"op": "OP_START", "info": dict(info, device_id=device)}
            t0 = time.monotonic()
            answer = self.post("/kq/push_stream", request)
            # Sixteen tries 500 ms apart would take eight seconds.
            self.assertLess(time.monotonic() - t0, 3, device)
            self.assertEqual(answer["context"]["errcode"], code, answer)
            self.assertEqual(answer["info"], dict(info, device_id=device), device)
            self.assertEqual(self.binary(ACCESS, "AccessPushStreamOperation", request)["context"]["errcode"], code)

    def test_channel_list_has_no_media_info(self):
        answer = self.post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": D0}})
        self.assertEqual(len(answer["channel"]), 4)
        self.assertFalse(any("media_info" in c for c in answer["channel"]))


class GbsService(FrontTestCase):
    def cases(self):
        c0 = C0()
        return [
            ("/gbs/device", "DeviceOperation", {"op": "OP_ADD"},
             dict(gbs_ctx(1, "error op"), device=[], total_count=0)),
            ("/gbs/device", "DeviceOperation", {"op": "OP_REMOVE"}, gbs_ctx(2, "dev.id or device_id is empty")),
            ("/gbs/device", "DeviceOperation", {"op": "OP_REMOVE", "param": {"device_id": D0}},
             gbs_ctx(9, "device online, forbidden be deleted")),
            ("/gbs/device", "DeviceOperation", {"op": "OP_UPDATE"}, gbs_ctx(2, "dev.id or device_id is empty")),
            ("/gbs/device", "DeviceOperation", {"op": "OP_UPDATE", "param": {"device_id": D0}},
             gbs_ctx(2, "error param")),
            ("/gbs/device", "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "device_stream_mode": "STREAM_BOGUS"}},
             gbs_ctx(2, "stream mode error")),
            ("/gbs/device", "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "device_stream_mode": "STREAM_UDP"}}, gbs_ctx(0, "ok")),
            ("/gbs/device", "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "device_cmd_type": "Reboot"}},
             gbs_ctx(2, "Reboot is not support")),
            ("/gbs/device", "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": OFFLINE, "device_cmd_type": "DeviceInfo"}},
             gbs_ctx(8, "device offline")),
            ("/gbs/device", "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "device_cmd_type": "DeviceStatus"}}, gbs_ctx(0, "ok")),
            ("/gbs/device", "DeviceOperation", {"op": "OP_QUERY"},
             dict(gbs_ctx(0, "ok"), device=length(2), total_count=2)),
            ("/gbs/device", "DeviceOperation", {"op": "OP_QUERY", "param": {"limit": "1"}},
             dict(gbs_ctx(0, "ok"), device=length(1), total_count=2)),
            ("/gbs/device", "DeviceOperation", {"op": "OP_QUERY", "param": {"start": "1", "limit": "5"}},
             dict(gbs_ctx(0, "ok"), device=length(1), total_count=2)),
            ("/gbs/device", "DeviceOperation", {"op": "OP_QUERY", "param": {"online": "false"}},
             dict(gbs_ctx(0, "ok"), device=[], total_count=0)),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_REMOVE"},
             dict(gbs_ctx(1, "error op"), channel=[], total_count=0)),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_UPDATE"}, gbs_ctx(2, "device_id is empty")),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_UPDATE", "param": {"device_id": D0}},
             gbs_ctx(2, "channel_id is empty")),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_UPDATE", "param": {"device_id": D0, "channel_id": c0}},
             gbs_ctx(2, "param not supported")),
            ("/gbs/channel", "ChannelOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "channel_id": c0, "device_cmd_type": "DeviceStatus"}},
             gbs_ctx(0, "ok")),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_QUERY", "param": {"device_id": D0}},
             dict(gbs_ctx(0, "ok"), channel=length(4), total_count=4,
                  **{"channel.0.device_id": D0, "channel.0.status": "ON", "channel.0.device_online": True})),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_QUERY", "param": {"device_id": D0, "limit": "3"}},
             dict(gbs_ctx(0, "ok"), channel=length(3), total_count=4, same_rows=False)),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_QUERY", "param": {"device_id": D0, "channel_id": c0}},
             dict(gbs_ctx(0, "ok"), channel=length(1), **{"channel.0.id": c0, "channel.0.status": "ON"})),
            ("/gbs/channel", "ChannelOperation", {"op": "OP_QUERY", "param": {"device_id": OFFLINE}},
             dict(gbs_ctx(0, "ok"), channel=[], total_count=0)),
        ]

    def test_every_case_over_http_and_binary(self):
        for path, method, body, expect in self.cases():
            with self.subTest(path=path, body=body):
                over_http = self.post(path, body)
                expect = dict(expect)
                same_rows = expect.pop("same_rows", True)
                self.check(over_http, expect, "HTTP %s %s" % (path, body))
                self.assertNotIn("media_info", json.dumps(over_http))  # no live session anywhere
                over_binary = self.binary(GBS, method, body)
                if same_rows:
                    self.assertEqual(in_order(over_binary), in_order(over_http), "binary %s %s" % (method, body))
                else:  # a page of rows whose order may change between the two calls
                    self.check(over_binary, expect, "binary %s %s" % (method, body))

    def test_device_list_over_http_is_the_answer_printed_byte_for_byte(self):
        # The HTTP device list writes its body from the store's printed rows; the binary call's answer,
        # printed compactly with every field, is what the server would have printed from the message.
        for param in ({}, {"limit": "1"}, {"start": "1", "limit": "5"}, {"start": "1"}, {"limit": "-3"},
                      {"online": "true"}, {"online": "false"}, {"start": "9", "limit": "1"}):
            body = {"op": "OP_QUERY", "param": param}
            with self.subTest(param=param):
                prefix = '{"ok":true,"response":'
                # A keepalive between the two calls changes a row's time: such a pair is asked again.
                for _ in range(5):
                    line = ENV["rpc"].call_line(GBS, "DeviceOperation", body)
                    self.assertTrue(line.startswith(prefix) and line.endswith("}"), line)
                    status, _, text = http(self.port, "/gbs/device", body)
                    self.assertEqual(status, 200)
                    if text == line[len(prefix):-1]:
                        break
                self.assertEqual(text, line[len(prefix):-1])
                self.assertIn('"device":[', text)

    def test_default_urls_stay_on_and_other_methods_are_not_implemented(self):
        answer = self.post("/GbsService/DeviceOperation", {"op": "OP_QUERY"})
        self.assertEqual(answer["total_count"], 2)
        status, _, text = http(self.port, "/jz.GbsService/Version", {})
        self.assertEqual((status, text), (500, "Method Version() not implemented."))
        answer = ENV["rpc"].call(GBS, "PtzOperation", {})
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"], "Method PtzOperation() not implemented.")

    def test_channel_list_asks_the_device_for_its_catalog(self):
        before = len(ENV["dev"].messages(D1, "Catalog"))
        self.post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": D1}})
        wait_for(lambda: len(ENV["dev"].messages(D1, "Catalog")) > before, 10, "a Catalog query")

    def test_lists_while_the_devices_catalog_query_is_unanswered_send_no_other(self):
        ENV["dev"].cmd("behave %s Catalog noresponse" % D1)
        self.addCleanup(ENV["dev"].cmd, "behave %s Catalog ok" % D1)

        def catalogs():
            return len(ENV["dev"].messages(D1, "Catalog"))

        before = catalogs()
        t0 = time.monotonic()
        for _ in range(20):
            answer = self.post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": D1}})
            self.check(answer, dict(gbs_ctx(0, "ok"), channel=length(4), total_count=4), "list")
        self.assertLess(time.monotonic() - t0, SIP_TIMEOUT_MS / 1000.0)  # all while the first was in flight
        wait_for(lambda: catalogs() > before, 10, "a Catalog query")
        time.sleep(0.3)
        # One from the lists; a catalog query of the gateway's own (as after a registration) may add one.
        self.assertLessEqual(catalogs() - before, 2)
        # Once it has timed out, the next list asks again.
        time.sleep(SIP_TIMEOUT_MS / 1000.0)
        before = catalogs()
        self.post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": D1}})
        wait_for(lambda: catalogs() > before, 10, "the next Catalog query")


class RecordQueries(FrontTestCase):
    def request(self, **kw):
        body = {"op": "OP_QUERY", "device_id": D1, "channel_id": ENV[D1][0],
                "start_time": "2024-01-01 00:00:00", "end_time": "2024-01-01 03:00:00"}
        body.update(kw)
        return body

    def behave(self, mode):
        ENV["dev"].cmd("behave %s RecordInfo %s" % (D1, mode))
        self.addCleanup(ENV["dev"].cmd, "behave %s RecordInfo ok" % D1)

    def test_waiting_query_sends_device_times_and_maps_the_records(self):
        before = len(ENV["dev"].messages(D1, "RecordInfo"))
        answer = self.post("/kq/device_record", self.request())
        self.check(answer, access_ctx(0, "ok"), "query")
        self.assertEqual(sorted(r["filename"] for r in answer["record"]), ["record1", "record2", "record3"])
        sent = ENV["dev"].messages(D1, "RecordInfo")[before:]
        self.assertEqual([(m["start"], m["end"]) for m in sent], [("2024-01-01T00:00:00", "2024-01-01T03:00:00")])

    def test_duplicated_answers_complete_the_query_once(self):
        # Every Response twice: the query still ends once, with the device's records. Which and how many
        # (three or a few more) depends on the order the parts are handled in: the device manager counts
        # a repeated part towards the sum, and parts are handled concurrently.
        self.behave("dup")
        answer = self.post("/kq/device_record", self.request())
        self.check(answer, access_ctx(0, "ok"), "dup")
        self.assertTrue(3 <= len(answer["record"]) <= 6, answer["record"])
        self.assertLessEqual({r["filename"] for r in answer["record"]}, {"record1", "record2", "record3"})
        # The next query is not disturbed by the second copies arriving late.
        ENV["dev"].cmd("behave %s RecordInfo ok" % D1)
        again = self.post("/kq/device_record", self.request())
        self.assertEqual(sorted(r["filename"] for r in again["record"]), ["record1", "record2", "record3"])

    def test_device_that_never_answers_times_out_once(self):
        self.behave("noresponse")
        started = time.monotonic()
        answer = self.post("/kq/device_record", self.request())
        self.check(answer, dict(access_ctx(22, "sip request timeout"), record=[]), "silent")
        self.assertGreaterEqual(time.monotonic() - started, SIP_TIMEOUT_MS / 1000.0 * 0.9)

    def test_many_queries_at_once_each_answered_with_its_own_records(self):
        results = [None] * 12

        def one(i):
            day = "2024-01-%02d" % (i + 1)
            results[i] = self.post("/kq/device_record",
                                   self.request(start_time=day + " 00:00:00", end_time=day + " 03:00:00"))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for i, answer in enumerate(results):
            self.assertIsNotNone(answer, i)
            self.assertEqual(answer["context"]["errcode"], 0, answer)
            self.assertEqual([r["start_time"][:10] for r in answer["record"]], ["2024-01-%02d" % (i + 1)] * 3)

    def test_asynchronous_query_reports_progress_until_done(self):
        started = self.post("/kq/device_record", self.request(op="OP_START"))
        self.check(started, access_ctx(0, "ok"), "start")
        qid = started["request_id"]
        self.assertTrue(qid)

        def finished():
            s = self.post("/kq/device_record", {"op": "OP_STATUS", "request_id": qid})
            return s if s["done"] else None

        status = wait_for(finished, 10, "the record query to finish")
        self.check(status, dict(access_ctx(0, "ok"), count=3, total=3, progress=1, request_id=qid), "status")
        # Parts are handled as they come, not necessarily in order.
        self.assertEqual(sorted(r["filename"] for r in status["record"]), ["record1", "record2", "record3"])
        self.assertEqual({r["duration_s"] for r in status["record"]}, {3600})
        # Over binary RPC the same status.
        self.assertEqual(self.binary(ACCESS, "RecordOperation", {"op": "OP_STATUS", "request_id": qid}), status)
        self.check(self.post("/kq/device_record", {"op": "OP_STOP", "request_id": qid}), access_ctx(0, "ok"), "stop")
        self.check(self.post("/kq/device_record", {"op": "OP_STATUS", "request_id": qid}),
                   access_ctx(150, "录像查询ID无效"), "after stop")

    def test_asynchronous_start_for_an_offline_device(self):
        answer = self.post("/kq/device_record", self.request(op="OP_START", device_id=OFFLINE))
        self.check(answer, access_ctx(2, "下级国标已离线"), "offline")


class Ptz(FrontTestCase):
    def ptz(self, command, duration, channel):
        return self.post("/kq/channel/ptz", {"device_id": D0, "control": {"channel_id": channel, "command": command,
                                                                          "duration": duration}})

    def controls(self, channel, since):
        return [m for m in ENV["dev"].messages(D0, "DeviceControl")[since:] if m["device_id"] == channel]

    def test_short_move_is_stopped_after_the_minimum_duration(self):
        channel = ENV["channels"][1]
        since = len(ENV["dev"].messages(D0, "DeviceControl"))
        t0 = time.monotonic()
        self.check(self.ptz("PTZ_UP", 0, channel), access_ctx(0, "ok"), "up")
        answered = time.monotonic() - t0
        self.assertLess(answered, 0.4)  # not waiting for the stop
        stop = wait_for(lambda: [m for m in self.controls(channel, since) if m["ptz"] == STOP_PTZ], 5, "the stop")
        stopped = time.monotonic() - t0
        self.assertGreaterEqual(stopped, 0.45)
        moves = self.controls(channel, since)
        self.assertEqual(len(moves), 2, moves)
        self.assertNotEqual(moves[0]["ptz"], STOP_PTZ)
        self.assertEqual(len(stop), 1)

    def test_newer_move_cancels_the_older_stop(self):
        channel = ENV["channels"][2]
        since = len(ENV["dev"].messages(D0, "DeviceControl"))
        self.check(self.ptz("PTZ_UP", 700, channel), access_ctx(0, "ok"), "up")
        time.sleep(0.2)
        t1 = time.monotonic()
        self.check(self.ptz("PTZ_LEFT", 1500, channel), access_ctx(0, "ok"), "left")
        wait_for(lambda: [m for m in self.controls(channel, since) if m["ptz"] == STOP_PTZ], 6, "the stop")
        self.assertGreaterEqual(time.monotonic() - t1, 1.4)  # the first move's stop (due at 0.5 s) never came
        time.sleep(0.5)
        codes = [m["ptz"] for m in self.controls(channel, since)]
        self.assertEqual(len(codes), 3, codes)
        self.assertEqual(codes[2], STOP_PTZ)
        self.assertNotIn(STOP_PTZ, codes[:2])

    def test_a_move_that_reaches_no_device_says_so(self):
        # Over HTTP and binary RPC alike: a move for a device that is not registered, or for a channel
        # named as its own device that no device holds, is sent nowhere and answers 8.
        unknown = "34020000001319999901"
        cases = [("a device that is not registered", "34020000001329999901", ENV["channels"][0]),
                 ("an unknown channel as its own device", unknown, unknown)]
        since = len(ENV["dev"].messages(D0, "DeviceControl"))
        for name, device, channel in cases:
            body = {"device_id": device, "control": {"channel_id": channel, "command": "PTZ_UP", "duration": 600}}
            with self.subTest(name):
                self.check(self.post("/kq/channel/ptz", body), access_ctx(8, "device offline"), "HTTP " + name)
                self.check(self.binary(ACCESS, "PtzControl", body), access_ctx(8, "device offline"),
                           "binary " + name)
        time.sleep(1.0)  # past the stop a move would have had
        self.assertEqual(ENV["dev"].messages(D0, "DeviceControl")[since:], [])


class IdsFromCallers(FrontTestCase):
    """An id that a call would put into SIP (a request URI, the Subject, a MANSCDP DeviceID) is refused
    when it holds a control character or SIP syntax, with a message naming it, and nothing is sent."""

    def bad_ids(self):
        c0 = C0()
        return [c0 + "\r\nX-Injected: 1", c0 + "\n", c0 + "@127.0.0.1:9", c0 + ";transport=tcp", "<" + c0 + ">",
                c0 + ":0", c0 + " 1", '"' + c0 + '"', c0 + "%0D%0A", c0 + "?X-Injected=1"]

    def cases(self, bad):
        c0 = C0()
        rec = {"device_id": D0, "channel_id": bad, "start_time": "2024-01-01 00:00:00",
               "end_time": "2024-01-01 03:00:00"}
        return [
            ("/kq/channel", ACCESS, "ChannelOperation", {"op": "OP_START", "device_id": D0, "channel": {"id": bad}},
             access_ctx(2, "通道ID格式错误")),
            ("/kq/channel", ACCESS, "ChannelOperation", {"op": "OP_START", "device_id": bad, "channel": {"id": c0}},
             access_ctx(2, "设备ID格式错误")),
            ("/kq/channel", ACCESS, "ChannelOperation",
             {"op": "OP_START", "device_id": D0, "channel": {"id": bad}, "start_time": "2024-01-01 00:00:00",
              "end_time": "2024-01-01 01:00:00"}, access_ctx(2, "通道ID格式错误")),
            ("/kq/push_stream", ACCESS, "AccessPushStreamOperation",
             {"op": "OP_START", "info": {"device_id": D0, "camera_id": bad}}, access_ctx(2, "channel id format error")),
            ("/kq/channel/ptz", ACCESS, "PtzControl",
             {"device_id": D0, "control": {"channel_id": bad, "command": "PTZ_UP"}},
             access_ctx(2, "channel_id format error")),
            ("/kq/channel/ptz", ACCESS, "PtzControl",
             {"device_id": bad, "control": {"channel_id": c0, "command": "PTZ_UP"}},
             access_ctx(2, "device_id format error")),
            ("/kq/broadcast", ACCESS, "Broadcast", {"device_id": D0, "channel_id": bad},
             access_ctx(2, "channel_id format error")),
            ("/kq/device_record", ACCESS, "RecordOperation", dict(rec, op="OP_QUERY"),
             access_ctx(2, "channel_id format error")),
            ("/kq/device_record", ACCESS, "RecordOperation", dict(rec, op="OP_START"),
             access_ctx(2, "channel_id format error")),
            ("/kq/device_record", ACCESS, "RecordOperation", dict(rec, op="OP_QUERY", device_id=bad, channel_id=c0),
             access_ctx(2, "device_id format error")),
            ("/gbs/channel", GBS, "ChannelOperation",
             {"op": "OP_UPDATE", "param": {"device_id": D0, "channel_id": bad, "device_cmd_type": "DeviceStatus"}},
             gbs_ctx(2, "channel_id format error")),
            ("/gbs/channel", GBS, "ChannelOperation",
             {"op": "OP_UPDATE", "param": {"device_id": bad, "channel_id": c0, "device_cmd_type": "DeviceStatus"}},
             gbs_ctx(2, "device_id format error")),
            ("/gbs/device", GBS, "DeviceOperation",
             {"op": "OP_UPDATE", "param": {"device_id": bad, "device_cmd_type": "Catalog"}},
             gbs_ctx(2, "device_id format error")),
        ]

    def next_event(self):
        """The number the device's next event will get."""
        return max([e["n"] for e in ENV["dev"].cmd("events " + D0)] + [-1]) + 1

    def received(self, since, method):
        return ENV["dev"].requests(D0, method, since)

    def test_bad_ids_are_refused_and_nothing_is_sent(self):
        since = self.next_event()
        # What the device sends itself meanwhile is no request of the gateway's: a keepalive now.
        ENV["dev"].cmd("keepalive " + D0)
        for bad in self.bad_ids():
            for path, service, method, body, expect in self.cases(bad):
                with self.subTest(path=path, body=body):
                    self.check(self.post(path, body), expect, "HTTP %s %s" % (path, body))
                    self.check(self.binary(service, method, body), expect, "binary %s %s" % (method, body))
        # A PTZ stop would follow 500 ms after a move: wait past it before looking.
        time.sleep(1.0)
        wait_for(lambda: [e for e in ENV["dev"].cmd("events %s %d" % (D0, since))
                          if e["ev"].get("cmd") == "Keepalive" and "status" in e["ev"]], 5, "the keepalive's answer")
        plain = set(ENV[D0]) | {D0}
        self.assertEqual([m for m in self.received(since, "MESSAGE") if m.get("device_id") not in plain], [])
        self.assertEqual(self.received(since, "INVITE"), [])

    def test_ids_without_sip_syntax_still_reach_the_device(self):
        # Only what could change the SIP text is refused: an id of other printable characters is sent.
        since = self.next_event()
        for odd in ("cam-1_A.b", "cam#1/(2)"):
            body = {"op": "OP_UPDATE", "param": {"device_id": D0, "channel_id": odd, "device_cmd_type": "DeviceStatus"}}
            self.check(self.post("/gbs/channel", body), gbs_ctx(0, "ok"), odd)
        asked = [m["device_id"] for m in self.received(since, "MESSAGE") if m.get("cmd") == "DeviceStatus"]
        self.assertEqual(asked, ["cam-1_A.b", "cam#1/(2)"])


class Shutdown(unittest.TestCase):
    """Calls still waiting for a device when the gateway is asked to stop get an answer, not a closed
    connection; a camera still moving gets its stop; the gateway then exits cleanly."""

    def start(self, *flags):
        cfg = sim_config()
        sim = PlatformSim(ARGS.platform_sim, cfg)
        self.addCleanup(sim.close)
        gw = Gateway(ARGS.ambrelo, sim.addr, *flags)
        self.addCleanup(gw.close)
        dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=1", "--channels=2")
        self.addCleanup(dev.close)
        wait_for(lambda: http(gw.port, "/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}})[2].count(D0),
                 30, "the device online")
        return gw, dev

    def test_a_camera_still_moving_gets_its_stop(self):
        # Nothing else is waiting, so the shutdown brings no timer forward: the stop due in a minute goes
        # out only because the access module sends the pending stops when it is released.
        gw, dev = self.start()
        moving = "34020000001310000001"
        _, _, text = http(gw.port, "/kq/channel/ptz", {"device_id": D0, "control": {
            "channel_id": moving, "command": "PTZ_UP", "duration": 60000}})
        self.assertEqual(json.loads(text)["context"], {"errcode": 0, "errmsg": "ok"})
        wait_for(lambda: dev.messages(D0, "DeviceControl"), 5, "the move at the device")
        t0 = time.monotonic()
        self.assertEqual(gw.stop(timeout=30), 0, gw.stderr()[-3000:])
        self.assertLess(time.monotonic() - t0, 10)

        def codes():
            return [m["ptz"] for m in dev.messages(D0, "DeviceControl") if m["device_id"] == moving]

        sent = wait_for(lambda: len(codes()) >= 2 and codes(), 5, "the stop at the device")
        self.assertEqual(len(sent), 2, sent)
        self.assertNotEqual(sent[0], STOP_PTZ)
        self.assertEqual(sent[1], STOP_PTZ)

    def test_waiting_calls_are_answered_when_the_gateway_stops(self):
        gw, dev = self.start("--sip_response_timeout_ms=60000")
        rpc = RpcCall(ARGS.rpc_call, gw.port)
        self.addCleanup(rpc.close)
        dev.cmd("behave all RecordInfo noresponse")
        dev.cmd("behave all DeviceInfo noresponse")
        answers = {}

        def record_query():
            answers["http"] = http(gw.port, "/kq/device_record", {
                "op": "OP_QUERY", "device_id": D0, "channel_id": "34020000001310000004",
                "start_time": "2024-01-01 00:00:00", "end_time": "2024-01-01 01:00:00"}, timeout=30)

        def device_info():
            answers["binary"] = rpc.call(GBS, "DeviceOperation", {
                "op": "OP_UPDATE", "param": {"device_id": D0, "device_cmd_type": "DeviceInfo"}})

        threads = [threading.Thread(target=record_query), threading.Thread(target=device_info)]
        for t in threads:
            t.start()
        wait_for(lambda: len(dev.messages("all", "RecordInfo")) == 1 and len(dev.messages("all", "DeviceInfo")) >= 2,
                 10, "both queries at the device")
        t0 = time.monotonic()
        rc = gw.stop(timeout=30)
        for t in threads:
            t.join(30)
        self.assertEqual(rc, 0, gw.stderr()[-3000:])
        self.assertLess(time.monotonic() - t0, 10)  # not the minute of the SIP time-out
        status, _, text = answers["http"]
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["context"], {"errcode": 22, "errmsg": "sip request timeout"})
        self.assertTrue(answers["binary"]["ok"], answers["binary"])
        self.assertEqual(answers["binary"]["response"]["context"], {"err_code": 22, "err_msg": "sip request timeout"})


def protoc(proto, option, data):
    """protoc's --encode or --decode of `data` (text format in, binary out, or the other way round)."""
    return subprocess.run([ARGS.protoc, "--proto_path=" + ARGS.proto_dir, option, proto], input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=30).stdout


class ProtobufOverHttp(FrontTestCase):
    """A protobuf body over HTTP is answered in protobuf, under the request's content type, although the
    services ask for JSON answers."""

    CASES = [
        ("/kq/device", "kq_access.proto", "kq.access.DeviceOp", "op: OP_START",
         ['context {\n  errcode: 1\n  errmsg: "error op"\n}']),
        ("/gbs/device", "jz_gbs_device.proto", "jz.DeviceOp", 'op: OP_QUERY param { key: "online" value: "true" }',
         ['context {\n  err_msg: "ok"\n}', "\ntotal_count: 2\n", 'id: "%s"' % D0, 'id: "%s"' % D1]),
    ]

    def test_both_services_under_both_type_names(self):
        for path, proto, message, request, expect in self.CASES:
            body = protoc(proto, "--encode=%sRequest" % message, request.encode())
            for content_type in ("application/x-protobuf", "application/proto"):
                with self.subTest(path=path, content_type=content_type):
                    conn = httpclient.HTTPConnection("127.0.0.1", self.port, timeout=20)
                    try:
                        conn.request("POST", path, body, {"Content-Type": content_type})
                        r = conn.getresponse()
                        answer = r.read()
                        self.assertEqual(r.status, 200, answer)
                        self.assertEqual(r.getheader("Content-Type"), content_type)
                    finally:
                        conn.close()
                    text = protoc(proto, "--decode=%sResponse" % message, answer).decode()
                    for part in expect:
                        self.assertIn(part, text)


class SlowRequestHeads(FrontTestCase):
    """A request head that takes longer than the gateway's limit closes its connection; a normal client is
    served meanwhile and a slow head that ends in time is served too."""

    REQUEST = ("POST /kq/device HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: 2\r\n\r\n{}").encode()

    def send_in_pieces(self, piece, gap):
        """Sends REQUEST `piece` bytes at a time; (socket, whether every piece went, seconds taken)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        try:
            for at in range(0, len(self.REQUEST), piece):
                if at:
                    time.sleep(gap)
                s.sendall(self.REQUEST[at:at + piece])
        except OSError:
            return s, False, time.monotonic() - t0
        return s, True, time.monotonic() - t0

    def test_trickled_head_is_closed_while_others_are_served(self):
        self.assertGreater(len(self.REQUEST) * 0.1, 3 * HEAD_TIMEOUT_MS / 1000.0)
        result = {}
        trickler = threading.Thread(target=lambda: result.update(out=self.send_in_pieces(1, 0.1)))
        trickler.start()
        normal = httpclient.HTTPConnection("127.0.0.1", self.port, timeout=20)
        self.addCleanup(normal.close)
        served = []
        while trickler.is_alive() or not served:
            normal.request("POST", "/kq/device", "{}", {"Content-Type": "application/json"})
            r = normal.getresponse()
            self.assertEqual((r.status, json.loads(r.read())["context"]["errmsg"]), (200, "error op"))
            served.append(normal.sock.getsockname())
            time.sleep(0.05)
        trickler.join()
        s, all_sent, took = result["out"]
        self.assertFalse(all_sent, "the whole head went through")
        self.assertGreaterEqual(took, HEAD_TIMEOUT_MS / 1000.0)
        try:
            self.assertEqual(s.recv(100), b"")
        except ConnectionResetError:
            pass
        self.assertEqual(set(served), {served[0]}, "the normal client kept its connection")

    def test_slow_head_within_the_limit_is_served(self):
        s, all_sent, _ = self.send_in_pieces(len(self.REQUEST) // 3 + 1, 0.2)
        self.assertTrue(all_sent)
        r = httpclient.HTTPResponse(s)
        r.begin()
        self.assertEqual((r.status, json.loads(r.read())["context"]["errmsg"]), (200, "error op"))


class WebFiles(FrontTestCase):
    def test_pages_and_refusals_through_the_server(self):
        with open(os.path.join(ARGS.html_root, "html", "index.html"), "rb") as f:
            index = f.read().decode()
        status, headers, text = http(self.port, "/web/index.html", method="GET")
        self.assertEqual((status, headers.get("content-type"), text), (200, "text/html", index))
        status, headers, _ = http(self.port, "/web/", method="GET")
        self.assertEqual((status, headers.get("location")), (302, "/web/index.html"))
        for path in ("/web/../CMakeLists.txt", "/web/%2e%2e/CMakeLists.txt", "/web/%2E%2E%2FCMakeLists.txt",
                     "/web/..%2f..%2fetc%2fpasswd", "/web//etc/passwd", "/web/index.html%00.png",
                     "/web/.%2e/html/index.html", "/web/%2fetc%2fpasswd"):
            status, _, text = http(self.port, path, method="GET")
            self.assertEqual((status, text), (404, "Not Found"), path)
        status, _, _ = http(self.port, "/WebFileService/default_method", method="GET")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--rpc-call", "--html-root", "--protoc", "--proto-dir"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
