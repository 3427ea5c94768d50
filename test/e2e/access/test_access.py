"""PTZ stops end to end: the real gateway between platform-sim and device-sim on loopback.

    test_access.py --ambrelo PATH --platform-sim PATH --device-sim PATH [unittest args]

PTZ: moves for devices that are not registered hold no stop, however long and however many; a move's
duration is cut to --ptz_max_duration_ms; the channels of one device hold at most
--ptz_max_pending_per_device stops, and never another device's place.
"""
import argparse
import http.client as httpclient
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "front"))
from frontproc import DeviceSim, Gateway, PlatformSim, http, sim_config, wait_for  # noqa: E402

ARGS = None
D0 = "34020000001320000001"
D1 = "34020000001320000002"
D2 = "34020000001320000003"
STOP_PTZ = "A50F0100000000B5"
OK = {"errcode": 0, "errmsg": "ok"}
FULL = {"errcode": 2, "errmsg": "too many ptz moves pending"}
LONGEST_MS = 3000


def online(gw):
    st, _, text = http(gw.port, "/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}})
    return [d["id"] for d in json.loads(text).get("device", [])] if st == 200 else []


class Ptz(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.closers = []
        try:
            cfg = sim_config()
            cls.sim = PlatformSim(ARGS.platform_sim, cfg)
            cls.closers.append(cls.sim.close)
            cls.gw = Gateway(ARGS.ambrelo, cls.sim.addr, "--ptz_max_duration_ms=%d" % LONGEST_MS,
                             "--ptz_max_pending_per_device=2")
            cls.closers.append(cls.gw.close)
            cls.dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=2", "--channels=1")
            cls.closers.append(cls.dev.close)
            wait_for(lambda: len(online(cls.gw)) == 2, 30, "both devices online")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closers):
            close()

    def ptz(self, device, channel, duration, command="PTZ_UP"):
        st, _, text = http(self.gw.port, "/kq/channel/ptz", {
            "device_id": device, "control": {"channel_id": channel, "command": command, "duration": duration}})
        self.assertEqual(st, 200, text)
        return json.loads(text)["context"]

    def codes(self, device, channel):
        """The PTZ commands the device received for that channel, in order."""
        return [m["ptz"] for m in self.dev.messages(device, "DeviceControl") if m["device_id"] == channel]

    def moved_and_stopped(self, device, channel, timeout):
        sent = wait_for(lambda: len(self.codes(device, channel)) >= 2 and self.codes(device, channel), timeout,
                        "the move of %s and its stop" % channel)
        self.assertEqual(len(sent), 2, sent)
        self.assertNotEqual(sent[0], STOP_PTZ)
        self.assertEqual(sent[1], STOP_PTZ)

    def test_moves_for_unregistered_devices_hold_no_stop(self):
        # Ten thousand moves of 46 days each for devices that are not registered, over kept-alive
        # connections: every one is answered as any move is, and none keeps a place in the stop table.
        total, workers = 10000, 8
        bad = []
        answered = []

        def flood(first):
            conn = None
            try:
                conn = httpclient.HTTPConnection("127.0.0.1", self.gw.port, timeout=30)
                for i in range(first, total, workers):
                    body = json.dumps({"device_id": "340200000013299%05d" % i, "control": {
                        "channel_id": "34020000001310000001", "command": "PTZ_UP", "duration": 4000000000}})
                    conn.request("POST", "/kq/channel/ptz", body=body, headers={"Content-Type": "application/json"})
                    answer = conn.getresponse().read()
                    context = json.loads(answer)["context"]
                    if context != OK:
                        bad.append((i, context))
                        return
                    answered.append(i)
            except Exception as e:  # noqa: BLE001 - reported below
                bad.append((first, repr(e)))
            finally:
                if conn is not None:
                    conn.close()

        threads = [threading.Thread(target=flood, args=(k,)) for k in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertFalse(any(t.is_alive() for t in threads), "the flood did not end within 300 s")
        self.assertEqual(bad, [])
        self.assertEqual(len(answered), total)
        # A registered device's move still finds its place: answered, sent and stopped.
        channel = D0[:17] + "501"
        self.assertEqual(self.ptz(D0, channel, 600), OK)
        self.moved_and_stopped(D0, channel, 10)

    def test_a_longer_move_is_cut_to_the_longest(self):
        channel = D1[:17] + "502"
        t0 = time.monotonic()
        self.assertEqual(self.ptz(D1, channel, 4000000000, "PTZ_LEFT"), OK)
        self.moved_and_stopped(D1, channel, LONGEST_MS / 1000.0 + 15)
        self.assertGreaterEqual(time.monotonic() - t0, LONGEST_MS / 1000.0 - 0.05)

    def test_one_device_fills_only_its_own_share(self):
        a, b, c = (D0[:17] + n for n in ("511", "512", "513"))
        other = D1[:17] + "511"
        self.assertEqual(self.ptz(D0, a, 60000), OK)
        self.assertEqual(self.ptz(D0, b, 60000), OK)
        self.assertEqual(self.ptz(D0, c, 60000), FULL)
        self.assertEqual(self.ptz(D0, a, 60000, "PTZ_DOWN"), OK)  # a channel holding a stop moves again
        self.assertEqual(self.ptz(D1, other, 60000), OK)  # another device keeps its places
        for device, channel, moves in ((D0, a, 2), (D0, b, 1), (D1, other, 1)):
            sent = wait_for(lambda: STOP_PTZ in self.codes(device, channel) and self.codes(device, channel),
                            LONGEST_MS / 1000.0 + 15, "the stop of " + channel)
            self.assertEqual(sent, sent[:moves] + [STOP_PTZ], channel)
            self.assertNotIn(STOP_PTZ, sent[:moves], channel)
        self.assertEqual(self.codes(D0, c), [])  # the refused move never went out
        # Stopped, the device has its places back.
        self.assertEqual(self.ptz(D0, c, 500), OK)
        self.moved_and_stopped(D0, c, 10)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--ambrelo", required=True)
    parser.add_argument("--platform-sim", required=True)
    parser.add_argument("--device-sim", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
