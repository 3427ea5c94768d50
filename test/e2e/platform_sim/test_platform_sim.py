"""platform-sim as the gateway and the tests see it: its services over HTTP/JSON, real SM2 checked with
the openssl command line, scripted faults and the recordings.

    test_platform_sim.py --platform-sim PATH --testdata DIR [unittest args]
"""
import argparse
import base64
import http.client as httpclient
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simproc import SAMPLE_CONFIG, PlatformSim, http_call  # noqa: E402

PLATFORM_SIM = None
TESTDATA = None
DEVICE = "34020000001320000001"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def openssl(*args, data=None):
    r = subprocess.run(["openssl"] + list(args), input=data, capture_output=True, timeout=30)
    return r.returncode, r.stdout


class PlatformSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cfg = dict(SAMPLE_CONFIG)
        cfg["cert"] = {"platform_key": os.path.join(TESTDATA, "platform_key.pem"),
                       "device_keys": {DEVICE: os.path.join(TESTDATA, "device_cert.pem")}}
        cls.sim = PlatformSim(PLATFORM_SIM, cfg)

    @classmethod
    def tearDownClass(cls):
        assert cls.sim.close() == 0

    def setUp(self):
        self.sim.set_faults([])
        self.sim.call("/sim/reset")

    def call(self, service, method, body):
        status, text = http_call(self.sim.port, "POST", "/%s/%s" % (service, method), body)
        return status, (json.loads(text) if status == 200 and text else text)

    def test_configuration_records(self):
        status, gb = self.call("kestrolan.kq.KqConfigService", "GBConfigOperation", {"op": "OP_QUERY"})
        self.assertEqual(status, 200, gb)
        self.assertEqual(gb["gb"]["id"], SAMPLE_CONFIG["gb"]["id"])
        self.assertEqual(gb["gb"]["sip_udp_port"], "5060")
        status, sms = self.call("KqConfigService", "SMSConfigOperation", {"op": 4})
        self.assertEqual(status, 200, sms)
        self.assertEqual(sms["sms"]["port"], "10001")
        status, bad = self.call("KqConfigService", "GBConfigOperation", {"op": "OP_ADD"})
        self.assertEqual(status, 200)
        self.assertEqual(bad["context"]["err_code"], 400)

    def test_device_list_filters(self):
        cases = [
            ({"protocol": "gbs"}, ["34020000001320000001", "34020000001320000002"]),
            ({"protocol": "gbs", "gb_id": "34020000001320000002"}, ["34020000001320000002"]),
            ({"protocol": "gbs", "gb_id": "34020000001320000099"}, []),
            ({"protocol": "onvif"}, ["34020000001320000099"]),
            ({}, ["34020000001320000001", "34020000001320000002", "34020000001320000099"]),
        ]
        for where, ids in cases:
            with self.subTest(where=where):
                status, r = self.call("kestrolan.kq.DeviceService", "DeviceOperation", {"op": "OP_QUERY", "device": where})
                self.assertEqual(status, 200, r)
                self.assertEqual([d["gb_id"] for d in r.get("devices", [])], ids)
        status, r = self.call("DeviceService", "DeviceOperation", {"op": "OP_QUERY", "device": {"protocol": "gbs"}})
        first = r["devices"][0]
        self.assertEqual((first["stream_transport_mode"], first["gb_auth_type"], first["port"]),
                         ("tcp_passive", "digest", 5070))

    def test_verify_checks_a_device_signature_made_by_openssl(self):
        with tempfile.TemporaryDirectory() as d:
            data = b"random2random1" + DEVICE.encode()
            dp, sp = os.path.join(d, "data"), os.path.join(d, "sig")
            write(dp, data)
            rc, _ = openssl("pkeyutl", "-sign", "-inkey", os.path.join(TESTDATA, "device_key.pem"), "-rawin",
                            "-digest", "sm3", "-pkeyopt", "distid:1234567812345678", "-in", dp, "-out", sp)
            self.assertEqual(rc, 0)
            with open(sp, "rb") as f:
                sig = base64.b64encode(f.read()).decode()
        cases = [
            ("good", {"gb_id": DEVICE, "data": data.decode(), "signature_base64": sig}, 0, True),
            ("data as Base64", {"gb_id": DEVICE, "data_base64": base64.b64encode(data).decode(),
                                "signature_base64": sig}, 0, True),
            ("other data", {"gb_id": DEVICE, "data": data.decode() + "x", "signature_base64": sig}, 0, False),
            ("unknown device", {"gb_id": "34020000001320000777", "data": data.decode(), "signature_base64": sig},
             404, False),
            ("not Base64", {"gb_id": DEVICE, "data": data.decode(), "signature_base64": "%%%"}, 400, False),
        ]
        for name, req, code, valid in cases:
            with self.subTest(name):
                status, r = self.call("kestrolan.kq.KqCertService", "Verify", req)
                self.assertEqual(status, 200, r)
                self.assertEqual(r.get("context", {}).get("err_code", 0), code, r)
                self.assertEqual(r.get("valid", False), valid, r)

    def test_encrypt_for_the_device_decrypts_with_its_key(self):
        key = b"0123456789abcdef"
        status, r = self.call("KqCertService", "Encrypt",
                              {"gb_id": DEVICE, "plaintext_base64": base64.b64encode(key).decode()})
        self.assertEqual(status, 200, r)
        self.assertEqual(r.get("context", {}).get("err_code", 0), 0, r)
        with tempfile.TemporaryDirectory() as d:
            cp = os.path.join(d, "c")
            write(cp, base64.b64decode(r["ciphertext_base64"]))
            rc, plain = openssl("pkeyutl", "-decrypt", "-inkey", os.path.join(TESTDATA, "device_key.pem"), "-in", cp)
        self.assertEqual((rc, plain), (0, key))

    def test_sign_verifies_with_the_platform_certificate(self):
        data = b"random1random2" + DEVICE.encode() + b"cryptkey"
        status, r = self.call("KqCertService", "Sign", {"data": data.decode()})
        self.assertEqual(status, 200, r)
        with tempfile.TemporaryDirectory() as d:
            dp, sp = os.path.join(d, "data"), os.path.join(d, "sig")
            write(dp, data)
            write(sp, base64.b64decode(r["signature_base64"]))
            rc, _ = openssl("pkeyutl", "-verify", "-certin", "-inkey", os.path.join(TESTDATA, "platform_cert.pem"),
                            "-rawin", "-digest", "sm3", "-pkeyopt", "distid:1234567812345678", "-in", dp,
                            "-sigfile", sp)
        self.assertEqual(rc, 0)

    def test_notifications_are_recorded_in_order(self):
        self.assertEqual(self.call("kq.access.AccessNotifyService", "Heartbeat",
                                   {"access": {"device_count": 3}, "sys": {"sid": "gbs-1", "running_time": 10}})[0], 200)
        self.assertEqual(self.call("AccessNotifyService", "Event",
                                   {"event": {"type": 1, "device_id": DEVICE}})[0], 200)
        self.assertEqual(self.call("kestrolan.kq.DiscoveryService", "GBDeviceOperation",
                                   {"op": "OP_ADD", "info": {"id": DEVICE, "ip": "127.0.0.1", "port": 5070}})[0], 200)
        rec = self.sim.recorded()
        self.assertEqual(rec["heartbeats"][0]["access"]["device_count"], 3)
        self.assertEqual(rec["heartbeats"][0]["sys"]["sid"], "gbs-1")
        self.assertEqual(rec["events"][0]["event"]["device_id"], DEVICE)
        self.assertEqual(rec["gb_device_ops"][0]["info"]["port"], 5070)
        self.assertEqual([c["method"] for c in rec["calls"]],
                         ["kq.access.AccessNotifyService.Heartbeat", "kq.access.AccessNotifyService.Event",
                          "kestrolan.kq.DiscoveryService.GBDeviceOperation"])
        self.sim.call("/sim/reset")
        self.assertEqual(self.sim.recorded().get("calls", []), [])

    def test_counts_tell_repeats_apart_and_leave_busy_refusals_out(self):
        def event(device, message):
            return self.call("AccessNotifyService", "Event",
                             {"event": {"type": 1, "device_id": device, "status": {"errcode": 2, "message": message}}})[0]

        self.sim.set_faults([{"method": "Event", "busy": True, "times": 2}])
        self.assertEqual([event(DEVICE, "on") == 200 for _ in range(4)], [False, False, True, True])
        self.assertEqual(event("34020000001320000002", "on"), 200)
        self.assertEqual(event(DEVICE, "off"), 200)
        self.assertEqual(self.call("AccessNotifyService", "Heartbeat", {"sys": {"sid": "gbs-1"}})[0], 200)
        self.assertEqual(self.call("DiscoveryService", "GBDeviceOperation", {"op": "OP_ADD", "info": {"id": DEVICE}})[0],
                         200)
        status, text = http_call(self.sim.port, "GET", "/sim/counts")
        self.assertEqual(status, 200, text)
        counts = json.loads(text)
        last = {k: int(t.pop("last_at_ms")) for k, t in
                [("on", counts["events"]["on"]), ("off", counts["events"]["off"]), ("heartbeat", counts["heartbeats"]),
                 ("op", counts["gb_device_ops"])]}
        self.assertEqual(counts["events"], {"on": {"recorded": 3, "distinct": 2}, "off": {"recorded": 1, "distinct": 1}})
        self.assertEqual(counts["heartbeats"], {"recorded": 1, "distinct": 1})
        self.assertEqual(counts["gb_device_ops"], {"recorded": 1, "distinct": 1})
        # When the last of each came, in the order sent.
        self.assertTrue(last["on"] <= last["off"] <= last["heartbeat"] <= last["op"], last)
        self.assertEqual((counts["calls"], counts["busy_refused"]), (6, 2))

    def test_counts_tell_channels_on_before_their_change_and_when_heartbeats_came(self):
        d2 = "34020000001320000002"

        def channel(device, channel_id, on):
            event = {"type": 2, "device_id": device, "channel_id": channel_id}
            if on:
                event["status"] = {"errcode": 11, "message": "通道上线"}
            self.assertEqual(self.call("AccessNotifyService", "Event", {"event": event})[0], 200)

        before_ms = int(time.time() * 1000)
        self.assertEqual(self.call("AccessNotifyService", "Heartbeat", {"sys": {"sid": "gbs-1"}})[0], 200)
        channel(DEVICE, "c1", False)
        channel(DEVICE, "c1", True)
        channel(DEVICE, "c2", True)  # on before its change
        channel(DEVICE, "c2", False)
        channel(d2, "c2", False)  # another device's channel of that id, in order
        channel(d2, "c2", True)
        channel(DEVICE, "c3", False)  # never on
        channel(DEVICE, "c4", True)  # never changed
        channel(DEVICE, "c1", True)
        time.sleep(0.05)
        self.assertEqual(self.call("AccessNotifyService", "Heartbeat", {"sys": {"sid": "gbs-1"}})[0], 200)
        after_ms = int(time.time() * 1000)
        status, text = http_call(self.sim.port, "GET", "/sim/counts")
        self.assertEqual(status, 200, text)
        counts = json.loads(text)
        self.assertEqual((counts["channels_added_and_on"], counts["channels_on_before_add"]), (3, 1))
        beats = [int(t) for t in counts["heartbeats_at_ms"]]
        self.assertEqual(len(beats), 2)
        self.assertTrue(before_ms <= beats[0] <= beats[1] - 50 and beats[1] <= after_ms, (before_ms, beats, after_ms))

    def test_scripted_faults(self):
        # An error code twice, then normal answers.
        self.sim.set_faults([{"method": "GBConfigOperation", "err_code": 7, "err_msg": "boom", "times": 2}])
        codes = [self.call("KqConfigService", "GBConfigOperation", {"op": "OP_QUERY"})[1]["context"].get("err_code", 0)
                 for _ in range(3)]
        self.assertEqual(codes, [7, 7, 0])
        # An RPC-level failure answers HTTP 500 with its text.
        self.sim.set_faults([{"method": "kestrolan.kq.KqCertService.Sign", "rpc_error": 2001,
                              "rpc_error_text": "cert store down"}])
        status, text = self.call("KqCertService", "Sign", {"data": "x"})
        self.assertEqual(status, 500)
        self.assertIn("cert store down", text)
        # A delay holds the answer back.
        self.sim.set_faults([{"method": "SMSConfigOperation", "delay_ms": 700}])
        t0 = time.monotonic()
        self.assertEqual(self.call("KqConfigService", "SMSConfigOperation", {"op": "OP_QUERY"})[0], 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.69)
        # A dropped connection: the caller sees the connection close without an answer.
        self.sim.set_faults([{"method": "DeviceOperation", "drop_connection": True}])
        with socket.create_connection(("127.0.0.1", self.sim.port), timeout=5) as s:
            body = b'{"op":"OP_QUERY"}'
            s.sendall(b"POST /DeviceService/DeviceOperation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            self.assertEqual(s.recv(4096), b"", "an answer came through a dropped connection")
        # A busy refusal: error 2004, and nothing recorded but its count.
        self.sim.set_faults([{"method": "Event", "busy": True, "times": 1}])
        status, text = self.call("AccessNotifyService", "Event", {"event": {"type": 1, "device_id": DEVICE}})
        self.assertNotEqual(status, 200)
        self.assertIn("behind reading", text)
        self.assertEqual(self.sim.recorded().get("events", []), [])
        # Other methods are untouched by a fault of another method, and the sim still serves.
        self.assertEqual(self.call("KqConfigService", "GBConfigOperation", {"op": "OP_QUERY"})[0], 200)

    def test_a_slow_platform_serves_a_few_calls_at_a_time_and_refuses_the_rest_unread(self):
        # Two places shared by every method, each call held long enough for all the others to arrive
        # while both are taken.
        self.sim.set_faults([{"method": "*", "max_in_flight": 2, "delay_ms": 2000}])
        calls = [("AccessNotifyService", "Event", {"event": {"type": 1, "device_id": DEVICE}})] * 6 + \
                [("DiscoveryService", "GBDeviceOperation", {"op": "OP_ADD", "info": {"id": DEVICE}})] * 4
        conns = [httpclient.HTTPConnection("127.0.0.1", self.sim.port, timeout=30) for _ in calls]
        for c in conns:
            c.connect()
        results = [None] * len(calls)
        start = threading.Barrier(len(calls))

        def one(i):
            service, method, body = calls[i]
            start.wait()
            conns[i].request("POST", "/%s/%s" % (service, method), body=json.dumps(body).encode(),
                             headers={"Content-Type": "application/json"})
            r = conns[i].getresponse()
            results[i] = (r.status, r.read().decode("utf-8", "replace"), time.monotonic())
            conns[i].close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(calls))]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        served = [r for r in results if r[0] == 200]
        refused = [r for r in results if r[0] != 200]
        self.assertEqual(len(served), 2, results)
        for status, text, at in refused:
            self.assertIn("at its limit of 2 concurrent calls", text)
            self.assertLess(at, min(r[2] for r in served), "a refusal waited for a place")
        for _, _, at in served:
            self.assertGreaterEqual(at - t0, 1.9)
        counts = json.loads(http_call(self.sim.port, "GET", "/sim/counts")[1])
        self.assertEqual((counts["calls"], counts["busy_refused"]), (2, 8))
        # The places are given back: the next call is served.
        t1 = time.monotonic()
        self.assertEqual(self.call("AccessNotifyService", "Heartbeat", {"sys": {"sid": "gbs-1"}})[0], 200)
        self.assertGreaterEqual(time.monotonic() - t1, 1.9)


def main():
    global PLATFORM_SIM, TESTDATA
    ap = argparse.ArgumentParser()
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--testdata", required=True)
    args, rest = ap.parse_known_args()
    PLATFORM_SIM, TESTDATA = os.path.abspath(args.platform_sim), os.path.abspath(args.testdata)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
