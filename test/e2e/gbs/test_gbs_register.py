"""Process-level tests of device registration: the gateway against platform-sim and device-sim on loopback.

    test_gbs_register.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]

Digest over UDP and TCP (challenge, accept, wrong password, another device's credentials, stale nonce,
unregister), a device that registers again over TCP after UDP (its subscription follows it), one that
registers again from another port (listed there), one SUBSCRIBE in progress however many keepalives a
device that leaves it unanswered sends, GB 35114 one-way and two-way with real SM2 and signed
keepalives, and what platform-sim's access-notification and discovery services see.
"""
import argparse
import copy
import json
import os
import re
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform_sim"))
from simproc import SAMPLE_CONFIG, ControlledProc, PlatformSim, Proc, free_port, http_call, wait_for  # noqa: E402

AMBRELO = PLATFORM_SIM = DEVICE_SIM = KEYS = None
PLATFORM_ID = "34020000002000000001"
STARTED = "gbs service started, listen on"


def free_udp_port():
    # Picked where the gateway binds its SIP listener: on every address.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Gateway(Proc):
    def __init__(self, config_addr, *extra):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="amb-gw-")
        argv = [AMBRELO, "--config_addr=" + config_addr, "--port=%d" % self.port, "--logtostderr=1",
                "--sip_t1_ms=100", "--talk_port=0"]
        argv.extend(extra)
        super().__init__(argv, cwd=self.workdir)
        wait_for(lambda: STARTED in self.stderr() or self.p.poll() is not None, 30, "the gateway to start")
        if STARTED not in self.stderr():
            raise AssertionError("gateway did not start:\n" + self.stderr()[-4000:])

    def devices(self):
        """The discovery service's list, by id."""
        status, text = http_call(self.port, "POST", "/gbs/dev/gb_device", {"op": "OP_QUERY"})
        assert status == 200, (status, text)
        return {d["id"]: d for d in json.loads(text).get("devices", [])}


class DeviceSim(ControlledProc):
    """device-sim with its control port."""

    def __init__(self, sip_port, *extra):
        argv = [DEVICE_SIM, "--server=127.0.0.1:%d" % sip_port, "--server_id=" + PLATFORM_ID,
                "--t1_ms=100", "--txn_timeout_ms=3000", "--keepalive_ms=600000"]
        argv.extend(extra)
        super().__init__(argv, "device-sim")

    def status(self, sel):
        return self.cmd("status " + sel)[0]

    def wait_state(self, sel, state, timeout=10):
        wait_for(lambda: self.status(sel)["state"] == state, timeout, "device %s %s" % (sel, state))

    def register_statuses(self, sel):
        """Status codes of the REGISTER answers the device saw, in order."""
        out = []
        for e in self.cmd("events " + sel):
            ev = e.get("ev", {})
            if ev.get("method") == "REGISTER" and "status" in ev:
                out.append(ev["status"])
        return out


def sim_config(auth="digest", devices=()):
    cfg = copy.deepcopy(SAMPLE_CONFIG)
    cfg["gb"]["sip_udp_port"] = str(free_udp_port())
    cfg["gb"]["sip_tcp_port"] = str(free_port())
    cfg["gb"]["auth"] = auth
    cfg["devices"] = list(devices)
    cfg["cert"] = {"platform_key": os.path.join(KEYS, "platform_key.pem"),
                   "default_device_key": os.path.join(KEYS, "device_cert.pem")}
    return cfg


class GatewayTest(unittest.TestCase):
    """platform-sim and the gateway started per test, device-sim processes on demand, all stopped after."""

    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def start(self, cfg, *gateway_flags):
        self.sim = PlatformSim(PLATFORM_SIM, cfg)
        self.cleanup.append(self.sim.close)
        self.gw = Gateway(self.sim.addr, *gateway_flags)
        self.cleanup.append(self.gw.close)
        self.udp = int(cfg["gb"]["sip_udp_port"])
        self.tcp = int(cfg["gb"]["sip_tcp_port"])

    def devsim(self, transport, *extra):
        port = self.udp if transport == "udp" else self.tcp
        d = DeviceSim(port, "--transport=" + transport, *extra)
        self.cleanup.append(d.close)
        return d


class RegisterTest(GatewayTest):
    def events_of(self, device_id):
        return [e["event"] for e in self.sim.recorded().get("events", []) if e["event"].get("device_id") == device_id]

    # --- Digest ---

    def digest_flows(self, transport):
        first = "34020000001320000101" if transport == "udp" else "34020000001320000201"
        d = self.devsim(transport, "--count=4", "--first_id=" + first, "--autostart=false")
        ids = [str(int(first) + i) for i in range(4)]

        # Challenge then accept.
        d.cmd("register #0")
        d.wait_state("#0", "registered")
        self.assertEqual(d.register_statuses("#0"), [401, 200])
        wait_for(lambda: self.gw.devices().get(ids[0], {}).get("status") == "ON", 10, "device listed ON")

        # Wrong password: challenged, refused with a fresh challenge (so a device can try again), never
        # listed; the device gives up after two challenges in a row.
        d.cmd("password #1 not-the-password")
        d.cmd("register #1")
        d.wait_state("#1", "failed")
        self.assertEqual(d.register_statuses("#1"), [401, 401, 401])

        # Credentials computed as another device: a fresh challenge each time, never registered.
        d.cmd("behave #2 REGISTER foreignid")
        d.cmd("register #2")
        d.wait_state("#2", "failed")
        # Every answer is a new challenge; the device gives up after two in a row.
        self.assertEqual(d.register_statuses("#2"), [401, 401, 401])

        time.sleep(0.5)
        listed = self.gw.devices()
        self.assertNotIn(ids[1], listed)
        self.assertNotIn(ids[2], listed)

        # Unregister: 200, then the gateway counts the device offline.
        d.cmd("unregister #0")
        wait_for(lambda: self.gw.devices().get(ids[0], {}).get("status") == "OFF", 10, "device listed OFF")
        self.assertEqual(d.register_statuses("#0")[-1], 200)

        # The platform heard of the registration and of the offline device.
        wait_for(lambda: any(e.get("status", {}).get("errcode") == 3 for e in self.events_of(ids[0])), 10,
                 "offline event")
        self.assertTrue(any(e.get("type") in (1, "EVENT_DEVICE") and e.get("status", {}).get("errcode") == 2
                            for e in self.events_of(ids[0])))

    def test_digest_over_udp(self):
        self.start(sim_config())
        self.digest_flows("udp")

    def test_digest_over_tcp(self):
        self.start(sim_config())
        self.digest_flows("tcp")

    def test_stale_nonce_is_challenged_again(self):
        self.start(sim_config(), "--register_challenge_expire_s=1")
        d = self.devsim("udp", "--first_id=34020000001320000301", "--autostart=false")
        d.cmd("register #0")
        d.wait_state("#0", "registered")
        time.sleep(1.5)
        # Replays the old nonce at once: the gateway no longer knows it and challenges again.
        d.cmd("behave #0 REGISTER stalenonce")
        d.cmd("register #0")
        wait_for(lambda: len(d.register_statuses("#0")) >= 4, 10, "second registration")
        self.assertEqual(d.register_statuses("#0"), [401, 200, 401, 200])
        d.wait_state("#0", "registered")

    def test_follow_up_queries_take_turns_and_all_go_out(self):
        # One query out at a time: each device's answer to its query must give the turn back, or the
        # later devices never hear theirs.
        self.start(sim_config(), "--sip_queries_in_flight=1")
        first = "34020000001320000701"
        ids = [str(int(first) + i) for i in range(6)]
        d = self.devsim("udp", "--count=6", "--first_id=" + first)
        for i in range(6):
            d.wait_state("#%d" % i, "registered")

        def reported():
            return {op["info"]["id"] for op in self.sim.recorded().get("gb_device_ops", [])}

        wait_for(lambda: set(ids) <= reported(), 20, "a discovery report (after DeviceInfo) for every device")

    def test_a_device_that_moves_to_tcp_takes_its_subscription_along(self):
        # Registered over UDP and subscribed after its first keepalive, the device registers over TCP:
        # the UDP subscription ends in its own dialog, the first keepalive over TCP subscribes over TCP,
        # and the unregistration over TCP ends that one, with no error in the gateway's log.
        self.start(sim_config())
        first = "34020000001320000801"
        udp = self.devsim("udp", "--first_id=" + first, "--autostart=false")
        udp.cmd("register #0")
        udp.wait_state("#0", "registered")
        wait_for(lambda: udp.status("#0")["subscriptions"] == 1, 10, "subscribed over UDP")

        def subscribes(d):
            return [(e["ev"]["expires"], e["ev"]["refresh"]) for e in d.cmd("events #0")
                    if e.get("ev", {}).get("method") == "SUBSCRIBE"]

        tcp = self.devsim("tcp", "--first_id=" + first, "--autostart=false")
        tcp.cmd("register #0")
        tcp.wait_state("#0", "registered")
        wait_for(lambda: udp.status("#0")["subscriptions"] == 0, 10, "the UDP subscription ended")
        wait_for(lambda: tcp.status("#0")["subscriptions"] == 1, 10, "subscribed over TCP")
        self.assertEqual(subscribes(udp), [(600, False), (0, True)])

        tcp.cmd("unregister #0")
        wait_for(lambda: self.gw.devices().get(first, {}).get("status") == "OFF", 10, "device listed OFF")
        wait_for(lambda: tcp.status("#0")["subscriptions"] == 0, 10, "the TCP subscription ended")
        self.assertEqual(subscribes(tcp), [(600, False), (0, True)])
        self.assertEqual(subscribes(udp), [(600, False), (0, True)])
        # glog's ERROR lines: "E", the date (with or without the year), the time; about subscriptions in
        # their text, not in the source paths they name (a checkout's folder may be called anything).
        errors = [line for line in self.gw.stderr().splitlines()
                  if re.match(r"E\d{4,8} \d\d:\d\d:\d\d", line)
                  and "ubscri" in re.sub(r"\S+\.(?:cc|cpp|h):\d+", "", line)]
        self.assertEqual(errors, [])

    def test_a_device_that_registers_again_from_another_port_is_listed_there(self):
        # Its NAT mapping changed: the same device registers from a new port. The discovery service lists
        # it where it registered from last, where the gateway now sends its queries.
        self.start(sim_config())
        first = "34020000001320001001"

        def listed():
            d = self.gw.devices().get(first, {})
            return d.get("ip"), d.get("port"), d.get("status")

        def registered():
            d = self.devsim("udp", "--first_id=" + first, "--autostart=false")
            d.cmd("register #0")
            d.wait_state("#0", "registered")
            return d, d.status("#0")["port"]

        old, old_port = registered()
        wait_for(lambda: listed() == ("127.0.0.1", old_port, "ON"), 10, "the device listed at its first port")
        old.close()
        new, new_port = registered()
        self.assertNotEqual(new_port, old_port)
        wait_for(lambda: any(e.get("ev", {}).get("cmd") == "Catalog" for e in new.cmd("events #0")), 10,
                 "the Catalog query at the new port")
        self.assertEqual(listed(), ("127.0.0.1", new_port, "ON"))

    def test_one_subscribe_in_progress_however_many_keepalives(self):
        # A device that leaves SUBSCRIBEs unanswered (as devices without catalog subscription do) and
        # sends 100 keepalives in 5 s has one SUBSCRIBE in progress, not one per keepalive; a keepalive
        # after its time-out (64*T1) sends the next. One that refuses them (489) is subscribed again by
        # a keepalive after each refusal.
        self.start(sim_config(), "--sip_t1_ms=200")  # a SUBSCRIBE times out after 12.8 s
        first = "34020000001320000901"
        d = self.devsim("udp", "--count=2", "--first_id=" + first, "--autostart=false",
                        "--keepalive_first_ms=600000")
        d.cmd("behave #0 SUBSCRIBE silent")
        d.cmd("behave #1 SUBSCRIBE error:489")
        for sel in ("#0", "#1"):
            d.cmd("register " + sel)
            d.wait_state(sel, "registered")

        t0 = time.monotonic()
        for i in range(100):
            time.sleep(max(0.0, t0 + i * 0.05 - time.monotonic()))
            d.cmd("keepalive #0")
        wait_for(lambda: d.status("#0")["ka_ok"] == 100, 10, "100 keepalives answered")
        self.assertLess(time.monotonic() - t0, 12, "the burst outlasted the SUBSCRIBE's time-out")
        st = d.status("#0")
        self.assertEqual(st["subscribes"], 1)
        # Its own retransmissions (at 0.2, 0.6, 1.4, 3.0, 6.2 and 10.2 s) and nothing else.
        self.assertLessEqual(st["subscribe_datagrams"], 7)

        def keepalive_until_subscribed(sel, subscribes, timeout):
            deadline = time.monotonic() + timeout
            while d.status(sel)["subscribes"] < subscribes and time.monotonic() < deadline:
                d.cmd("keepalive " + sel)
                time.sleep(0.25)
            return d.status(sel)["subscribes"]

        # Timed out 12.8 s after it was sent: a keepalive after that subscribes again, once.
        self.assertEqual(keepalive_until_subscribed("#0", 2, t0 + 25 - time.monotonic()), 2)
        self.assertGreater(time.monotonic() - t0, 12.5)
        answered = d.status("#0")["ka_ok"]
        for _ in range(5):
            d.cmd("keepalive #0")
        wait_for(lambda: d.status("#0")["ka_ok"] == answered + 5, 10, "5 more keepalives answered")
        time.sleep(0.3)
        self.assertEqual(d.status("#0")["subscribes"], 2)

        # Refused at once: each refusal ends its SUBSCRIBE, and a later keepalive sends the next.
        for n in (1, 2, 3):
            self.assertEqual(keepalive_until_subscribed("#1", n, 10), n)

    # --- GB 35114, access events and the discovery report ---

    def gb35114(self, auth, first):
        self.start(sim_config(auth=auth))
        d = self.devsim("udp", "--first_id=" + first, "--auth=" + auth,
                        "--sm2_key=" + os.path.join(KEYS, "device_key.pem"),
                        "--platform_cert=" + os.path.join(KEYS, "platform_cert.pem"))
        d.wait_state("#0", "registered", 15)
        st = d.status("#0")
        self.assertTrue(st["keyed"])
        if auth == "bidirection":
            self.assertTrue(st["sign2"])
        wait_for(lambda: self.gw.devices().get(first, {}).get("status") == "ON", 10, "device listed ON")

        # A signed keepalive is taken (200), a tampered one refused (401). The device's own first
        # keepalive (half a second after registering) is answered before counting starts.
        wait_for(lambda: d.status("#0")["ka_ok"] >= 1, 10, "the first keepalive answered")
        before = d.status("#0")
        d.cmd("keepalive #0")
        wait_for(lambda: d.status("#0")["ka_ok"] > before["ka_ok"], 10, "keepalive 200")
        d.cmd("keepalive #0 tamper")
        wait_for(lambda: d.status("#0")["ka_fail"] > before["ka_fail"], 10, "tampered keepalive refused")
        self.assertEqual(d.status("#0")["ka_ok"], before["ka_ok"] + 1)
        self.assertIn("GB35114控制信令认证失败", self.gw.stderr())
        # The key never reaches the log.
        self.assertNotIn("VKEK:[", self.gw.stderr())

        # platform-sim saw the device event, the discovery report after DeviceInfo, and heartbeats.
        try:
            wait_for(lambda: any(op["info"]["id"] == first for op in self.sim.recorded().get("gb_device_ops", [])),
                     15, "discovery report")
        except AssertionError:
            print("gateway log:\n" + self.gw.stderr()[-6000:], file=sys.stderr)
            print("device events: %s" % d.cmd("events #0"), file=sys.stderr)
            raise
        wait_for(lambda: len(self.sim.recorded().get("heartbeats", [])) >= 1, 10, "a heartbeat")
        self.assertTrue(self.events_of(first))
        calls = [c["method"] for c in self.sim.recorded()["calls"]]
        self.assertIn("kestrolan.kq.KqCertService.Verify", calls)
        self.assertIn("kestrolan.kq.KqCertService.Encrypt", calls)
        return calls

    def test_gb35114_one_way(self):
        calls = self.gb35114("unidirection", "34020000001320000401")
        self.assertNotIn("kestrolan.kq.KqCertService.Sign", calls)

    def test_gb35114_two_way(self):
        calls = self.gb35114("bidirection", "34020000001320000501")
        self.assertIn("kestrolan.kq.KqCertService.Sign", calls)
        # Heartbeats every 5 s, counting the running time from the first one.
        def two_beats():
            beats = self.sim.recorded().get("heartbeats", [])
            return beats[:2] if len(beats) >= 2 else None

        beats = wait_for(two_beats, 15, "two heartbeats")
        self.assertEqual(beats[0]["sys"].get("running_time", 0), 0)
        self.assertIn(beats[1]["sys"].get("running_time", 0), (4, 5, 6))
        self.assertEqual(beats[0].get("access", {}).get("device_count", 0), 0)

    def test_gb35114_encrypt_failure_stores_no_key(self):
        self.start(sim_config(auth="unidirection"))
        self.sim.set_faults([{"method": "Encrypt", "err_code": 5, "err_msg": "cert store down", "times": 1}])
        first = "34020000001320000601"
        d = self.devsim("udp", "--first_id=" + first, "--auth=unidirection", "--autostart=false",
                        "--sm2_key=" + os.path.join(KEYS, "device_key.pem"))
        d.cmd("register #0")
        d.wait_state("#0", "failed")
        self.assertEqual(d.register_statuses("#0")[-1], 500)
        self.assertNotIn(first, self.gw.devices())
        # The next attempt succeeds, and its keepalives are checked against the key it received.
        d.cmd("register #0")
        d.wait_state("#0", "registered", 15)
        before = d.status("#0")["ka_ok"]
        d.cmd("keepalive #0")
        wait_for(lambda: d.status("#0")["ka_ok"] > before, 10, "keepalive 200")


def take_paths():
    """Reads the binaries' and keys' paths off the command line; the arguments left for unittest."""
    global AMBRELO, PLATFORM_SIM, DEVICE_SIM, KEYS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--device-sim", required=True)
    ap.add_argument("--keys", required=True)
    args, rest = ap.parse_known_args()
    AMBRELO, PLATFORM_SIM = os.path.abspath(args.ambrelo), os.path.abspath(args.platform_sim)
    DEVICE_SIM, KEYS = os.path.abspath(args.device_sim), os.path.abspath(args.keys)
    return rest


def main():
    unittest.main(argv=[sys.argv[0]] + take_paths())


if __name__ == "__main__":
    main()
