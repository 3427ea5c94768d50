"""The gateway's device manager end to end: platform-sim, the gateway and device-sim on loopback.

    test_devmgr.py --ambrelo PATH --platform-sim PATH --device-sim PATH [unittest args]
"""
import argparse
import json
import os
import re
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
sys.path.insert(0, os.path.join(HERE, "..", "devsim"))
sys.path.insert(0, os.path.join(HERE, "..", "entry"))
from simproc import SAMPLE_CONFIG, PlatformSim, wait_for  # noqa: E402
from sippeer import Sim  # noqa: E402

AMBRELO = None
PLATFORM_SIM = None
DEVICE_SIM = None

PLATFORM = "34020000002000000001"
DEV0 = "34020000001320000001"
STARTED = "gbs service started, listen on"


# The SIP traffic line ends with the calls and subscriptions the gateway's SIP ports hold.
DIALOGS_LINE = re.compile(r"sip in the last \d+ m?s: .*; dialogs: (\d+) calls, (\d+) subscriptions")


def gateway_flags(*flags):
    """Marks a test whose gateway runs with these flags besides the usual ones."""
    def mark(test):
        test.gateway_flags = flags
        return test
    return mark


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class DevMgrTest(unittest.TestCase):
    def setUp(self):
        import test_entry  # the gateway process helper of the entry tests
        test_entry.AMBRELO = AMBRELO
        config = json.loads(json.dumps(SAMPLE_CONFIG))
        self.sip_port = free_udp_port()
        config["gb"].update({"sip_udp_port": str(self.sip_port), "sip_tcp_port": "0"})
        self.sim = PlatformSim(PLATFORM_SIM, config)
        self.addCleanup(self.sim.close)
        extra = getattr(getattr(self, self._testMethodName), "gateway_flags", ())
        self.gw = test_entry.Gateway(self.sim.addr, "--device_heartbeat_timeout_s=3",
                                     "--device_heartbeat_check_interval_s=1", "--sip_response_timeout_ms=5000",
                                     *extra)
        self.addCleanup(self.gw.close)
        self.gw.wait_started()

    def devices(self, *extra):
        args = ["--server", "127.0.0.1:%d" % self.sip_port, "--server_id", PLATFORM, "--t1_ms", "100",
                "--keepalive_first_ms", "200", "--txn_timeout_ms", "3000"] + list(extra)
        sim = Sim(DEVICE_SIM, args)
        self.addCleanup(sim.close)
        return sim

    def channel_events(self, channel):
        """(errcode, message) of every access event about that channel, in arrival order."""
        out = []
        for r in self.sim.recorded().get("events", []):
            ev = r.get("event", {})
            if ev.get("channel_id") == channel:
                st = ev.get("status", {})
                out.append((st.get("errcode", 0), st.get("message", "")))
        return out

    def channels_on(self, device):
        """Ids of the device's channels announced on, in id order."""
        on = set()
        for r in self.sim.recorded().get("events", []):
            ev = r.get("event", {})
            if ev.get("device_id") == device and ev.get("channel_id") and ev.get("status", {}).get("errcode") == 11:
                on.add(ev["channel_id"])
        return sorted(on)

    def device_events(self, device):
        out = []
        for r in self.sim.recorded().get("events", []):
            ev = r.get("event", {})
            if ev.get("type") in ("EVENT_DEVICE", 1) and ev.get("device_id") == device:
                st = ev.get("status", {})
                out.append((st.get("errcode", 0), st.get("message", "")))
        return out

    def queries(self, dev, cmd):
        return [e for e in dev.events() if e.get("cmd") == cmd]

    def gateway_log(self):
        return self.gw.stderr()

    # --- catalog ---

    def test_catalog_in_two_plus_one_parts_deletes_a_stored_channel(self):
        dev = self.devices("--channels", "4", "--catalog_part", "2", "--keepalive_ms", "1000")
        dev.wait(lambda s: s.get("state") == "registered")
        # The first catalog (2 + 2 items) stores four channels, each announced on.
        ch = wait_for(lambda: len(self.channels_on(DEV0)) == 4 and self.channels_on(DEV0), 15, "four channels on")
        # Three channels now: the next registration's catalog comes in 2 + 1 parts, and the fourth stored
        # channel, which it does not name, is deleted and announced.
        dev.cmd("channels #0 3")
        before = len(self.queries(dev, "Catalog"))
        dev.cmd("register #0")
        wait_for(lambda: len(self.queries(dev, "Catalog")) > before, 10, "the second Catalog query")
        wait_for(lambda: self.channel_events(ch[3]).count((12, "通道离线")) >= 1, 10, "the fourth channel announced off")
        for c in ch[:3]:
            self.assertNotIn((12, "通道离线"), self.channel_events(c), c)
        log = self.gateway_log()
        self.assertIn("message_catalog[", log)

    # --- keepalive lapse ---

    def test_keepalive_lapse_goes_offline_and_a_later_keepalive_is_refused(self):
        dev = self.devices("--channels", "2", "--keepalive_ms", "1000")
        dev.wait(lambda s: s.get("state") == "registered")
        ch = wait_for(lambda: len(self.channels_on(DEV0)) == 2 and self.channels_on(DEV0), 15, "two channels on")
        wait_for(lambda: (2, "国标设备心跳") in self.device_events(DEV0), 10, "a heartbeat event")
        dev.cmd("pause #0")
        wait_for(lambda: (3, "设备离线") in self.device_events(DEV0), 15, "the device going offline")
        for c in ch:
            wait_for(lambda: (12, "通道离线") in self.channel_events(c), 10, "channel %s off" % c)
        self.assertIn("设备离线:" + DEV0, self.gateway_log())
        before = dev.status().get("ka_403", 0)
        dev.cmd("keepalive #0")
        st = dev.wait(lambda s: s.get("ka_403", 0) > before)
        self.assertGreater(st.get("ka_403", 0), before, st)

    # --- subscriptions and catalog notifications ---

    def test_subscription_on_first_keepalive_and_notifications_applied(self):
        dev = self.devices("--channels", "2", "--keepalive_ms", "1000")
        dev.wait(lambda s: s.get("state") == "registered")

        def subscribes():
            return [e for e in dev.events() if e.get("method") == "SUBSCRIBE"]

        subs = wait_for(subscribes, 10, "a SUBSCRIBE after the first keepalive")
        self.assertRegex(subs[0].get("event", ""), r"^Catalog;id=\d+$")
        self.assertFalse(subs[0].get("refresh"), subs[0])
        # It followed the first keepalive.
        methods = [(e.get("method"), e.get("cmd")) for e in dev.events()]
        self.assertLess(methods.index(("MESSAGE", "Keepalive")), methods.index(("SUBSCRIBE", "Catalog")))
        self.assertEqual(int(subs[0].get("expires", 0)), 600, subs[0])
        ch1 = wait_for(lambda: len(self.channels_on(DEV0)) == 2 and self.channels_on(DEV0), 15, "two channels on")[0]

        steps = [("OFF", (12, "通道离线")), ("ON", (11, "通道上线")), ("UPDATE", (0, "")), ("DEL", (12, "通道离线"))]
        for event, expected in steps:
            count = self.channel_events(ch1).count(expected)
            dev.cmd("notify #0 %s %s" % (event, ch1))
            wait_for(lambda: self.channel_events(ch1).count(expected) > count, 10, "%s announced" % event)
        self.assertIn("notify_catalog[DEL]", self.gateway_log())
        # ADD of a new channel.
        dev.cmd("notify #0 ADD new")
        wait_for(lambda: "notify_catalog[ADD]" in self.gateway_log(), 10, "the ADD applied")

    # --- subscriptions whose refreshes fail ---

    def subscription_dialogs(self):
        """The subscriptions the gateway's SIP stacks held, line by line of the traffic report."""
        return [int(m.group(2)) for m in DIALOGS_LINE.finditer(self.gateway_log())]

    def held_through_failed_refreshes(self, refresh_mode, cycles):
        """A device granting 2 s subscriptions, whose refreshes go as `refresh_mode` says, keeps alive for
        `cycles` subscribe-refresh cycles: the subscriptions the gateway's stacks held meanwhile."""
        dev = self.devices("--keepalive_ms", "300", "--subscribe_expires", "2")
        dev.cmd("behave #0 refresh " + refresh_mode)
        dev.wait(lambda s: s.get("state") == "registered")
        # Each cycle: an initial SUBSCRIBE (granted 2 s), then a refresh at the next keepalive, which fails.
        dev.wait(lambda s: s.get("subscribes", 0) >= 2 * cycles, 60)
        lines = len(self.subscription_dialogs())
        wait_for(lambda: len(self.subscription_dialogs()) >= lines + 2, 10, "two more traffic lines")
        return self.subscription_dialogs()

    @gateway_flags("--sip_report_interval_ms=500")
    def test_refreshes_refused_481_leave_one_subscription_in_the_stack(self):
        held = self.held_through_failed_refreshes("error:481", 12)
        self.assertGreaterEqual(len(held), 6, "traffic lines through the cycles")
        # Held for half of each cycle (from the initial SUBSCRIBE to the refused refresh): some lines
        # fall there, and none says more than that one.
        self.assertIn(1, held)
        self.assertLessEqual(max(held), 1, held)

    @gateway_flags("--sip_report_interval_ms=500", "--sip_t1_ms=20")
    def test_refreshes_never_answered_leave_one_subscription_in_the_stack(self):
        # Each unanswered refresh times out after 64 * 20 ms.
        held = self.held_through_failed_refreshes("silent", 5)
        self.assertIn(1, held)
        self.assertLessEqual(max(held), 1, held)


def main():
    global AMBRELO, PLATFORM_SIM, DEVICE_SIM
    parser = argparse.ArgumentParser()
    parser.add_argument("--ambrelo", required=True)
    parser.add_argument("--platform-sim", required=True)
    parser.add_argument("--device-sim", required=True)
    args, rest = parser.parse_known_args()
    AMBRELO, PLATFORM_SIM, DEVICE_SIM = args.ambrelo, args.platform_sim, args.device_sim
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
