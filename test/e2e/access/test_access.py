"""PTZ stops and the reports to the platform, end to end: the real gateway between platform-sim and
device-sim on loopback.

    test_access.py --ambrelo PATH --platform-sim PATH --device-sim PATH [unittest args]

PTZ: moves for devices that are not registered are answered 8 "device offline" and hold no stop, however
long and however many; a move's duration is cut to --ptz_max_duration_ms; the channels of one device hold
at most --ptz_max_pending_per_device stops, and never another device's place. Reports: while the platform is
stopped, what happens to devices and channels waits in the gateway, and reaches the platform once when
it is back (the first held report alone, then the rest); a platform that refuses some reports as busy while many arrive still gets
every one once, none dropped, and is not taken for down; a slow platform (two calls at a time) gets
every report once with few refusals, and the devices keep registering and alive; a platform that takes
one call at a time gets each device's reports in the order they happened (a channel's change before its
on) and the gateway's heartbeats throughout, and the gateway's exit names what it could not deliver.
"""
import argparse
import http.client as httpclient
import json
import os
import re
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "front"))
from frontproc import DeviceSim, Gateway, PlatformSim, http, sim_config, wait_for  # noqa: E402
from simproc import http_call  # noqa: E402

ARGS = None
D0 = "34020000001320000001"
D1 = "34020000001320000002"
D2 = "34020000001320000003"
STOP_PTZ = "A50F0100000000B5"
OK = {"errcode": 0, "errmsg": "ok"}
OFFLINE = {"errcode": 8, "errmsg": "device offline"}
FULL = {"errcode": 2, "errmsg": "too many ptz moves pending"}
LONGEST_MS = 3000
KEEPALIVE = "国标设备心跳"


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
        # connections: every one is answered that its device is offline, and none keeps a place in the
        # stop table.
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
                    if context != OFFLINE:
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


def arrivals(recorded):
    """What the platform took, in order: events as (device, channel, errcode, message), device reports as
    ("report", id); heartbeats and keepalive events left out. Rebuilt from the call log, which interleaves
    the two services."""
    events = iter(recorded.get("events", []))
    reports = iter(recorded.get("gb_device_ops", []))
    out = []
    for call in recorded.get("calls", []):
        if call["method"].endswith("AccessNotifyService.Event"):
            ev = next(events)["event"]
            st = ev.get("status", {})
            if st.get("message") == KEEPALIVE:
                continue
            out.append((ev.get("device_id", ""), ev.get("channel_id", ""), st.get("errcode", 0), st.get("message", "")))
        elif call["method"].endswith("DiscoveryService.GBDeviceOperation"):
            out.append(("report", next(reports)["info"]["id"]))
    return out


class ReportsWhileThePlatformIsDown(unittest.TestCase):
    def test_what_happened_meanwhile_arrives_once_and_in_order(self):
        cfg = sim_config()
        sim = PlatformSim(ARGS.platform_sim, cfg)
        self.addCleanup(sim.close)
        gw = Gateway(ARGS.ambrelo, sim.addr, "--device_heartbeat_timeout_s=3", "--device_heartbeat_check_interval_s=1")
        self.addCleanup(gw.close)
        dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=3", "--channels=2",
                        "--catalog_part=2", "--keepalive_ms=1000")
        self.addCleanup(dev.close)
        devices = (D0, D1, D2)

        def channels_on(got, device):
            return sorted({a[1] for a in got if a[0] == device and a[2] == 11})

        def settled():
            got = arrivals(sim.recorded())
            return all(("report", d) in got and len(channels_on(got, d)) == 2 for d in devices) and got

        # Channels are learnt from what the platform was told: listing them through the gateway would
        # have it query the device's catalog again, and report the answer.
        first = wait_for(settled, 30, "the devices' channels and reports at the platform")
        chans = {d: channels_on(first, d) for d in devices}

        def handled(change, channel):
            """The gateway logged that change of the channel."""
            return any("notify_catalog[%s]" % change in line and channel in line for line in gw.stderr().splitlines())

        # The platform goes away; the next keepalive's event finds it gone.
        port = sim.port
        sim.close()
        wait_for(lambda: "sending to the platform failed" in gw.stderr(), 15, "the failure noticed")
        steps = []

        # Device 0 unregisters: it and its channels go offline (the two come by different paths, so in
        # either order).
        dev.cmd("unregister #0")
        wait_for(lambda: D0 not in online(gw), 10, "device 0 offline")
        steps.append(("any order", [(D0, c, 12, "通道离线") for c in chans[D0]] + [(D0, "", 3, "设备离线")]))
        time.sleep(1)

        # Device 1 reports a channel off, on again, and a new channel.
        ch = chans[D1][0]
        added = D1[:10] + "1310000099"
        for change, channel in (("OFF", ch), ("ON", ch), ("ADD", added)):
            dev.cmd("notify #1 %s %s" % (change, channel))
            wait_for(lambda: handled(change, channel), 10, "%s of %s handled" % (change, channel))
        steps.append(("in order", [(D1, ch, 12, "通道离线"), (D1, ch, 11, "通道上线"), (D1, added, 0, "")]))
        time.sleep(1)

        # Device 0 registers again: its catalog (each channel's change, then on) and its device report
        # follow, one and two seconds later.
        infos = len(dev.messages(D0, "DeviceInfo"))
        dev.cmd("register #0")
        wait_for(lambda: len(dev.messages(D0, "DeviceInfo")) > infos, 15, "the DeviceInfo query")
        catalog = []
        for c in chans[D0]:
            catalog += [(D0, c, None, None), (D0, c, 11, "通道上线")]
        steps.append(("in order", [(D0, "", 2, "国标设备注册处理")] + catalog + [("report", D0)]))
        time.sleep(1.5)

        # Device 2 falls silent: offline at its heartbeat time-out, with its channels.
        dev.cmd("pause #2")
        wait_for(lambda: D2 not in online(gw), 15, "device 2 offline")
        steps.append(("any order", [(D2, c, 12, "通道离线") for c in chans[D2]] + [(D2, "", 3, "设备离线")]))
        time.sleep(1)

        # The platform is back where it was: everything comes, once.
        sim = PlatformSim(ARGS.platform_sim, cfg, port=port)
        self.addCleanup(sim.close)
        expected = sum(len(s[1]) for s in steps)
        wait_for(lambda: len(arrivals(sim.recorded())) >= expected, 30, "what waited at the platform")
        time.sleep(2)  # nothing more follows
        got = arrivals(sim.recorded())
        self.assertEqual(len(got), expected, json.dumps(got, ensure_ascii=False))

        # The first held goes alone; once the platform took it the rest go out together, and what
        # concerns one device in the order it happened: a device's registration before the rest of its
        # reports, a channel's changes in their order.
        self.assertIn(got[0], steps[0][1])

        def matches(g, w):
            # None: a catalog item's change, new to the query or updated (no status).
            return g[:2] == w[:2] and g[2] == 0 if None in w else g == w

        def must_precede(a, b):
            registration = a[0] != "report" and a[1] == "" and a[2] == 2
            return registration or (a[0] != "report" and a[:2] == b[:2])

        left = list(got)
        for order, want in steps:
            at = []
            for w in want:
                hit = next((g for g in left if matches(g, w)), None)
                self.assertIsNotNone(hit, "%s missing from %s" % (w, json.dumps(got, ensure_ascii=False)))
                left.remove(hit)
                at.append(got.index(hit))
            if order != "in order":
                continue
            for i, j in ((i, j) for i in range(len(want)) for j in range(i + 1, len(want))):
                if must_precede(want[i], want[j]):
                    self.assertLess(at[i], at[j], "%s taken after %s: %s" % (
                        want[i], want[j], json.dumps(got, ensure_ascii=False)))
        self.assertEqual(left, [])
        log = gw.stderr()
        self.assertEqual(log.count("sending to the platform failed"), 1, log[-3000:])
        self.assertEqual(log.count("sending to the platform resumed"), 1, log[-3000:])
        resumed = log[log.index("sending to the platform resumed"):].split("\n", 1)[0]
        self.assertIn("%d reports held, 0 of them dropped" % expected, resumed)


class ReportsRefusedAsBusy(unittest.TestCase):
    DEVICES = 100
    CHANNELS = 4

    def test_every_report_reaches_the_platform_once_and_none_is_dropped(self):
        cfg = sim_config()
        sim = PlatformSim(ARGS.platform_sim, cfg)
        self.addCleanup(sim.close)
        # Room for what a pause holds, not for what waiting on the next heartbeat would.
        gw = Gateway(ARGS.ambrelo, sim.addr, "--access_report_queue_max=600")
        self.addCleanup(gw.close)
        # The platform's RPC server refuses a run of reports unread, as it does when it falls behind.
        sim.set_faults([{"method": "Event", "busy": True, "times": 20},
                        {"method": "GBDeviceOperation", "busy": True, "times": 5}])
        dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=%d" % self.DEVICES,
                        "--channels=%d" % self.CHANNELS)
        self.addCleanup(dev.close)
        devices = ["3402000000132%07d" % (i + 1) for i in range(self.DEVICES)]
        # Each device: its registration, a change and an "on" for each channel, its device report.
        expected = self.DEVICES * (2 + 2 * self.CHANNELS)

        def complete():
            got = arrivals(sim.recorded())
            return len(got) >= expected and got

        wait_for(complete, 60, "every device's reports at the platform")
        time.sleep(2)  # nothing more follows
        got = arrivals(sim.recorded())
        self.assertEqual(len(got), expected)
        self.assertEqual(len(set(got)), expected, "a report arrived twice")
        for d in devices:
            mine = [a for a in got if a[0] == d]
            self.assertIn((d, "", 2, "国标设备注册处理"), mine)
            self.assertEqual(len([a for a in mine if a[2] == 11]), self.CHANNELS, mine)
        self.assertEqual(sorted(a[1] for a in got if a[0] == "report"), devices)

        status, text = http_call(sim.port, "GET", "/sim/counts")
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text).get("busy_refused"), 25)
        # Retried after a pause, not taken for an outage, and nothing dropped.
        lines = [x for x in gw.stderr().splitlines() if "platform" in x and "KqAccessNotifyQueue" in x]
        self.assertTrue(any("the platform refused a report as busy" in x for x in lines), lines[:5])
        self.assertFalse(any("sending to the platform failed" in x for x in lines), lines[:5])
        self.assertFalse(any("platform report queue full" in x for x in lines), lines[:5])


def slow_platform_storm(test, max_in_flight, delay_ms, devices, channels):
    """platform-sim serving at most `max_in_flight` calls at a time, `delay_ms` each, and refusing the
    rest unread; a gateway; `devices` devices of `channels` channels each, registering at once and
    keeping alive every second. All end with the test."""
    cfg = sim_config()
    sim = PlatformSim(ARGS.platform_sim, cfg)
    test.addCleanup(sim.close)
    gw = Gateway(ARGS.ambrelo, sim.addr)
    test.addCleanup(gw.close)
    sim.set_faults([{"method": "*", "max_in_flight": max_in_flight, "delay_ms": delay_ms}])
    dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=%d" % devices,
                    "--channels=%d" % channels, "--keepalive_ms=1000")
    test.addCleanup(dev.close)
    return sim, gw, dev


class ReportsToASlowPlatform(unittest.TestCase):
    DEVICES = 100
    CHANNELS = 4

    def test_devices_stay_registered_and_every_report_arrives_once_with_few_refusals(self):
        # A platform that serves two calls at a time, 10 ms each (200 a second), and refuses the rest
        # unread as an RPC server at its concurrency limit does; the devices' reports come faster.
        sim, gw, dev = slow_platform_storm(self, 2, 10, self.DEVICES, self.CHANNELS)
        expected = self.DEVICES * (2 + 2 * self.CHANNELS)

        def complete():
            got = arrivals(sim.recorded())
            return len(got) >= expected and got

        wait_for(complete, 120, "every device's reports at the slow platform")
        time.sleep(2)  # nothing more follows
        got = arrivals(sim.recorded())
        self.assertEqual(len(got), expected)
        self.assertEqual(len(set(got)), expected, "a report arrived twice")

        # The devices did not notice: all registered, every keepalive answered.
        st = dev.cmd("stats")[0]
        self.assertEqual((st["registered"], st["failed"]), (self.DEVICES, 0), st)
        self.assertGreater(st["ka_ok"], 0, st)
        self.assertEqual((st["ka_timeout"], st["ka_fail"], st["ka_403"]), (0, 0, 0), st)

        # The number in flight adapted to the two places: fewer refusals than two for each report, where
        # sending the whole window again after each pause has hundreds refused for each report taken.
        status, text = http_call(sim.port, "GET", "/sim/counts")
        self.assertEqual(status, 200, text)
        refused = json.loads(text).get("busy_refused", 0)
        self.assertLess(refused, 2 * expected)
        lines = [x for x in gw.stderr().splitlines() if "KqAccessNotifyQueue" in x]
        self.assertFalse(any("sending to the platform failed" in x for x in lines), lines[:5])
        self.assertFalse(any("platform report queue full" in x for x in lines), lines[:5])


class ReportsToAPlatformThatTakesOneCallAtATime(unittest.TestCase):
    DEVICES = 100
    CHANNELS = 4
    STORM_S = 15

    def test_each_channel_is_added_before_it_is_on_heartbeats_go_through_and_the_exit_names_what_was_lost(self):
        # One call at a time, 20 ms each (50 a second), the rest refused unread: the devices' 1,000
        # reports take longer than the storm lasts.
        began_ms = time.time() * 1000
        sim, gw, _ = slow_platform_storm(self, 1, 20, self.DEVICES, self.CHANNELS)
        time.sleep(self.STORM_S)
        ended_ms = time.time() * 1000
        self.assertEqual(gw.stop(), 0)
        got = arrivals(sim.recorded())
        self.assertGreater(len(got), 100, "the platform took too little to tell")
        self.assertLess(len(got), self.DEVICES * (2 + 2 * self.CHANNELS), "everything arrived: nothing to lose")
        self.assertEqual(len(set(got)), len(got), "a report arrived twice")

        # Each device's reports in the order they happened: its registration first, each channel's
        # change before its on.
        registered, changed, out_of_order = set(), set(), []
        for a in got:
            device, channel, errcode = a[1] if a[0] == "report" else a[0], a[1], a[2]
            if a[0] != "report" and channel == "" and errcode == 2:
                registered.add(device)
            elif device not in registered or (a[0] != "report" and errcode == 11 and (device, channel) not in changed):
                out_of_order.append(a)
            elif a[0] != "report" and errcode == 0:
                changed.add((device, channel))
        self.assertEqual(out_of_order, [], "%d of %d reports came before what happened earlier" %
                         (len(out_of_order), len(got)))
        counts = json.loads(http_call(sim.port, "GET", "/sim/counts")[1])
        self.assertEqual(counts.get("channels_on_before_add", 0), 0)
        self.assertGreater(counts.get("busy_refused", 0), 0, "the platform never refused: nothing was tested")

        # A heartbeat taken at least every 10 s throughout, however full the platform's one place.
        beats = [int(t) for t in counts.get("heartbeats_at_ms", []) if began_ms <= int(t) <= ended_ms]
        gaps = [b - a for a, b in zip([began_ms] + beats, beats + [ended_ms])]
        self.assertLessEqual(max(gaps), 10000, "heartbeats taken at %s ms after the start" %
                             [int(b - began_ms) for b in beats])

        # The exit names what was not delivered, in one warning, the figures add up, and the sends the
        # closing channel ends begin no outage.
        log = gw.stderr()
        lost = [x for x in log.splitlines() if "not delivered to the platform at exit" in x]
        self.assertEqual(len(lost), 1, log[-3000:])
        self.assertTrue(lost[0].startswith("W"), lost[0])
        figures = [x for x in log.splitlines() if "platform reports since start" in x]
        self.assertEqual(len(figures), 1, log[-3000:])
        handed, taken, dropped, missing = (int(x) for x in re.search(
            r"(\d+) handed in, (\d+) taken, (\d+) dropped, (\d+) not delivered", figures[0]).groups())
        self.assertEqual(handed, taken + dropped + missing, figures[0])
        self.assertIn(" %d reports not delivered" % missing, lost[0])
        self.assertGreater(missing, 0)
        self.assertGreaterEqual(len(got), taken)
        self.assertNotIn("sending to the platform failed", log)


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
