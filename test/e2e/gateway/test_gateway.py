"""The whole road, gateway + platform-sim + device-sim on loopback: answers and keepalives from one device
that name another device (its SN or its DeviceID) change nothing of that other device; a GB 35114 device
over TCP is queried and answers on its connection.

    test_gateway.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]
"""
import argparse
import copy
import json
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
sys.path.insert(0, os.path.join(HERE, "..", "devsim"))
sys.path.insert(0, os.path.join(HERE, "..", "entry"))
from simproc import SAMPLE_CONFIG, PlatformSim, http_call, wait_for  # noqa: E402
from sippeer import Sim  # noqa: E402

AMBRELO = PLATFORM_SIM = DEVICE_SIM = KEYS = None
PLATFORM = "34020000002000000001"
A = "34020000001320000701"  # the device that is named
B = "34020000001320000702"  # the device that names it
ON, OFF = (11, "通道上线"), (12, "通道离线")


def free_udp_port():
    # Picked where the gateway binds its SIP listener: on every address.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


CHANNELS = 2  # per simulated device


def channel_id(device_id, k):
    """device-sim's channel k (from 0): type 131, serial = the device's serial * channels per device + k."""
    return device_id[:10] + "131" + "%07d" % (int(device_id[13:]) * CHANNELS + k)


class ForeignAnswerTest(unittest.TestCase):
    def setUp(self):
        import test_entry  # the gateway process helper of the entry tests
        test_entry.AMBRELO = AMBRELO
        cfg = copy.deepcopy(SAMPLE_CONFIG)
        self.sip_port = free_udp_port()
        cfg["gb"].update({"sip_udp_port": str(self.sip_port), "sip_tcp_port": "0"})
        cfg["devices"] = []
        self.sim = PlatformSim(PLATFORM_SIM, cfg)
        self.addCleanup(self.sim.close)
        self.gw = test_entry.Gateway(self.sim.addr, "--sip_t1_ms=100", "--device_heartbeat_timeout_s=3",
                                     "--device_heartbeat_check_interval_s=1", "--sip_response_timeout_ms=8000")
        self.addCleanup(self.gw.close)
        self.gw.wait_started()
        # Two devices in one simulator, so each can name the other; registered by hand.
        self.dev = Sim(DEVICE_SIM, ["--server", "127.0.0.1:%d" % self.sip_port, "--server_id", PLATFORM,
                                    "--first_id", A, "--count", "2", "--autostart=false", "--channels", str(CHANNELS),
                                    "--catalog_part", "2", "--t1_ms", "100", "--txn_timeout_ms", "3000",
                                    "--keepalive_ms", "1000"])
        self.addCleanup(self.dev.close)

    # --- what the gateway and the platform see ---

    def listed(self):
        status, text = http_call(self.gw.port, "POST", "/gbs/dev/gb_device", {"op": "OP_QUERY"})
        self.assertEqual(status, 200, text)
        return {d["id"]: d for d in json.loads(text).get("devices", [])}

    def channel_events(self, channel):
        return [(e["event"].get("status", {}).get("errcode", 0), e["event"].get("status", {}).get("message", ""))
                for e in self.sim.recorded().get("events", []) if e["event"].get("channel_id") == channel]

    def device_events(self, device):
        return [(e["event"].get("status", {}).get("errcode", 0), e["event"].get("status", {}).get("message", ""))
                for e in self.sim.recorded().get("events", [])
                if e["event"].get("device_id") == device and not e["event"].get("channel_id")]

    def reports_of(self, device):
        return [op for op in self.sim.recorded().get("gb_device_ops", []) if op.get("info", {}).get("id") == device]

    def asked(self, sel, cmd):
        return [e for e in self.dev.events(sel) if e.get("cmd") == cmd]

    def register(self, sel):
        self.dev.cmd("register " + sel)
        st = self.dev.wait(lambda s: s.get("state") == "registered", sel=sel)
        self.assertEqual(st.get("state"), "registered", st)

    def register_with_channels(self, sel, device):
        self.register(sel)
        for c in (channel_id(device, 0), channel_id(device, 1)):
            wait_for(lambda: ON in self.channel_events(c), 15, "channel %s announced on" % c)

    # --- cases ---

    def test_answer_carrying_another_devices_sn_completes_nothing(self):
        self.register_with_channels("#0", A)
        a_channels = [channel_id(A, 0), channel_id(A, 1)]
        # A's next Catalog query stays open (A answers it under an SN nobody was asked yet); B answers its
        # own query with the SN of A's open one, the last one the simulator was asked by another device.
        self.dev.cmd("behave #0 Catalog foreignsn")
        self.dev.cmd("behave #1 Catalog foreignsn")
        asked_a = len(self.asked("#0", "Catalog"))
        # The gateway asks for the catalog 1 s after a registration and for the device info 1 s later:
        # registered together, A's Catalog query is the last one asked of A when B answers.
        self.register("#0")
        self.register("#1")
        wait_for(lambda: len(self.asked("#0", "Catalog")) > asked_a, 10, "A's second Catalog query")
        wait_for(lambda: self.asked("#1", "Catalog"), 10, "B's Catalog query")
        time.sleep(1.5)  # B's answer (two items, SumNum 2) is in by now
        # Taken as A's answer it would have completed A's query and deleted A's two channels.
        for c in a_channels:
            self.assertNotIn(OFF, self.channel_events(c), c)
        # Nor were B's channels stored: the answer matched no query of B's.
        self.assertEqual(self.channel_events(channel_id(B, 0)), [])
        self.assertEqual(self.listed()[A]["status"], "ON")
        # The same answer with B's own SN is taken, so the silence above was the gateway's doing.
        self.dev.cmd("behave #1 Catalog ok")
        self.register("#1")
        wait_for(lambda: ON in self.channel_events(channel_id(B, 0)), 15, "B's channels on")

    def test_keepalive_and_device_info_naming_another_device_change_nothing_of_it(self):
        self.register_with_channels("#0", A)
        self.register_with_channels("#1", B)
        wait_for(lambda: self.reports_of(A) and self.reports_of(B), 15, "both discovery reports")
        self.dev.cmd("pause #0")
        wait_for(lambda: (3, "设备离线") in self.device_events(A), 15, "A going offline")
        wait_for(lambda: self.listed()[A]["status"] == "OFF", 5, "A listed OFF")
        reports_a = len(self.reports_of(A))
        online_a = self.device_events(A).count((2, "国标设备心跳"))

        # B's keepalives name A: answered (B is alive) but A stays offline.
        self.dev.cmd("behave #1 Keepalive foreignid")
        ok = self.dev.status("#1")["ka_ok"]
        for _ in range(3):
            self.dev.cmd("keepalive #1")
        st = self.dev.wait(lambda s: s["ka_ok"] >= ok + 3, sel="#1")
        self.assertGreaterEqual(st["ka_ok"], ok + 3, st)
        # B's DeviceInfo answer names A too: no discovery report about A comes of it.
        self.dev.cmd("behave #1 DeviceInfo foreignid")
        asked_b = len(self.asked("#1", "DeviceInfo"))
        self.register("#1")
        wait_for(lambda: len(self.asked("#1", "DeviceInfo")) > asked_b, 10, "B's DeviceInfo query")
        time.sleep(1.5)  # past the heartbeat timeout's next check and B's answer
        self.assertEqual(self.listed()[A]["status"], "OFF")
        self.assertEqual(len(self.reports_of(A)), reports_a)
        self.assertEqual(self.device_events(A).count((2, "国标设备心跳")), online_a)
        # A's own keepalive is refused: it is offline and must register again.
        before = self.dev.status("#0")["ka_403"]
        self.dev.cmd("keepalive #0")
        st = self.dev.wait(lambda s: s["ka_403"] > before, sel="#0")
        self.assertGreater(st["ka_403"], before, st)


class TcpRoadTest(unittest.TestCase):
    """A GB 35114 two-way device over TCP: the gateway's queries and the device's signed answers travel on
    the connection the device registered on."""

    def test_two_way_device_over_tcp_is_queried_on_its_connection(self):
        import test_entry
        test_entry.AMBRELO = AMBRELO
        cfg = copy.deepcopy(SAMPLE_CONFIG)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("0.0.0.0", 0))  # the gateway listens on every address
            tcp_port = s.getsockname()[1]
        cfg["gb"].update({"sip_udp_port": str(free_udp_port()), "sip_tcp_port": str(tcp_port),
                          "auth": "bidirection"})
        cfg["devices"] = []
        cfg["cert"] = {"platform_key": os.path.join(KEYS, "platform_key.pem"),
                       "default_device_key": os.path.join(KEYS, "device_cert.pem")}
        sim = PlatformSim(PLATFORM_SIM, cfg)
        self.addCleanup(sim.close)
        gw = test_entry.Gateway(sim.addr, "--sip_t1_ms=100")
        self.addCleanup(gw.close)
        gw.wait_started()
        dev = Sim(DEVICE_SIM, ["--server", "127.0.0.1:%d" % tcp_port, "--server_id", PLATFORM, "--transport", "tcp",
                               "--first_id", A, "--auth", "bidirection", "--channels", "3", "--catalog_part", "2",
                               "--sm2_key", os.path.join(KEYS, "device_key.pem"),
                               "--platform_cert", os.path.join(KEYS, "platform_cert.pem"),
                               "--keepalive_ms", "600000", "--txn_timeout_ms", "3000"])
        self.addCleanup(dev.close)
        st = dev.wait(lambda s: s.get("state") == "registered", 15)
        self.assertEqual((st["state"], st["keyed"], st["sign2"]), ("registered", True, "ok"), st)

        # Catalog in 2 + 1 parts: three channels stored and announced on; DeviceInfo: the discovery report.
        channels = ["%s131%07d" % (A[:10], int(A[13:]) * 3 + k) for k in range(3)]
        events = lambda: [e["event"] for e in sim.recorded().get("events", [])]  # noqa: E731
        wait_for(lambda: all(any(e.get("channel_id") == c and e.get("status", {}).get("errcode") == 11
                                 for e in events()) for c in channels), 15, "three channels announced on")
        report = wait_for(lambda: [op["info"] for op in sim.recorded().get("gb_device_ops", [])
                                   if op["info"]["id"] == A], 15, "the discovery report")[-1]
        self.assertEqual((report["status"], report["manufacturer"]), ("ON", "DevSim"), report)
        self.assertEqual(report["protocol"], "tcp", report)
        # The queries came signed with the key the device received (Note checked by the device).
        st = dev.status()
        self.assertGreaterEqual(st["note_ok"], 2, st)
        self.assertEqual(st["note_bad"], 0, st)
        # Signed keepalive taken, tampered one refused, on the same connection (after the first one, which
        # follows the registration by itself).
        ok = dev.wait(lambda s: s["ka_ok"] >= 1)["ka_ok"]
        dev.cmd("keepalive #0")
        st = dev.wait(lambda s: s["ka_ok"] > ok)
        self.assertEqual(st["ka_ok"], ok + 1, st)
        dev.cmd("keepalive #0 tamper")
        st = dev.wait(lambda s: s["ka_fail"] >= 1)
        self.assertEqual((st["ka_ok"], st["ka_fail"]), (ok + 1, 1), st)


def main():
    global AMBRELO, PLATFORM_SIM, DEVICE_SIM, KEYS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--device-sim", required=True)
    ap.add_argument("--keys", required=True)
    args, rest = ap.parse_known_args()
    AMBRELO, PLATFORM_SIM, DEVICE_SIM = (os.path.abspath(args.ambrelo), os.path.abspath(args.platform_sim),
                                         os.path.abspath(args.device_sim))
    KEYS = os.path.abspath(args.keys)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
