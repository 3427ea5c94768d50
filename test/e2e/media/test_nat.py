"""A UDP device behind NAT: it sends from its own socket on 127.0.0.1 and names a private address in its
Via and Contact (device-sim --advertise), where a socket of the test counts what arrives. Every request of
the gateway's goes to where the device registered from, inside a dialog too: the live view's ACK (the
device streams once ACKed, so the start is answered 0) and the stop's BYE, the catalog subscription's
refreshes (the device grants short ones); and a device that registers again from a new port during a
call gets the call's BYE there. Nothing reaches the private address.

    test_nat.py --ambrelo PATH --platform-sim PATH --device-sim PATH --media-sim PATH
"""
import argparse
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mediaproc import (GATEWAY_FLAGS, DeviceSim, Gateway, MediaSim, PlatformSim, channel_op, ctx,  # noqa: E402
                       http, media_config, wait_for)
from simproc import PrivateAddress  # noqa: E402

ARGS = None
ENV = {}
DEVICE = "34020000001320000001"


def setUpModule():
    try:
        media = ENV["media"] = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
        cfg = media_config(media)
        ENV["sim"] = PlatformSim(ARGS.platform_sim, cfg)
        ENV["gw"] = Gateway(ARGS.ambrelo, ENV["sim"].addr, *GATEWAY_FLAGS)
        ENV["private"] = PrivateAddress()
        # Keepalives every second, subscriptions granted for 152 s: refreshed (at under 150 s left) at
        # about every other keepalive.
        ENV["dev"] = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--channels=1",
                               "--log_depth=1000", "--keepalive_ms=1000", "--subscribe_expires=152",
                               "--advertise=" + ENV["private"].address)
        ENV["channel"] = wait_for(lambda: channels(), 30, "the device's channel")
        wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > 0, 20, "media-sim heartbeats")
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    rc, err = None, ""
    if "gw" in ENV:
        rc = ENV["gw"].stop()
        err = ENV["gw"].stderr()
        ENV["gw"].close()
    for name in ("dev", "sim", "media", "private"):
        if name in ENV:
            ENV[name].close()
    if rc not in (None, 0):
        raise AssertionError("the gateway exited with %s:\n%s" % (rc, err[-6000:]))


def channels():
    st, _, text = http(ENV["gw"].port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": DEVICE}})
    ids = [c["id"] for c in json.loads(text).get("channel", [])] if st == 200 else []
    return ids[0] if ids else None


def requests(method):
    return ENV["dev"].requests("#0", method)


def status():
    return ENV["dev"].cmd("status #0")[0]


class BehindNat(unittest.TestCase):
    def tearDown(self):
        self.assertEqual(ENV["private"].arrivals(), [], "requests sent to the private address the device names")

    def live_view(self):
        """Starts the live view (answered 0 only once the device's RTP arrived: it streams once ACKed)."""
        acks = len(requests("ACK"))
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_START", DEVICE, ENV["channel"])), (0, "ok"))
        self.assertEqual(len(requests("ACK")), acks + 1)
        self.assertEqual(status()["calls"], 1)

    def stop_with_bye_at_device(self):
        byes = len(requests("BYE"))
        self.assertEqual(ctx(channel_op(ENV["gw"], "OP_STOP", DEVICE, ENV["channel"])), (0, "ok"))
        wait_for(lambda: len(requests("BYE")) > byes, 10, "the stop's BYE at the device")
        self.assertEqual(status()["calls"], 0, "the device's stream ended")

    def test_live_view_starts_plays_and_stops_with_the_bye_at_the_device(self):
        self.live_view()
        [stream] = [s for s in ENV["media"].streams() if s.get("state") == "acked"]
        self.assertGreater(stream["packets"], 0, "the device's RTP")
        self.stop_with_bye_at_device()

    def test_catalog_subscription_refreshes_arrive_and_are_answered(self):
        def subscribes(refresh):
            return len([s for s in requests("SUBSCRIBE") if bool(s.get("refresh")) == refresh])
        wait_for(lambda: status()["subscriptions"] == 1, 10, "the catalog subscription")
        refreshes, initial = subscribes(True), subscribes(False)
        wait_for(lambda: subscribes(True) >= refreshes + 3, 20, "three refreshes of the catalog subscription")
        # Each was answered: none failed, so the subscription never started over.
        self.assertEqual(subscribes(False), initial, "subscribed afresh after a failed refresh")
        self.assertEqual(status()["subscriptions"], 1)

    def test_a_device_registering_again_from_a_new_port_gets_the_calls_bye_there(self):
        self.live_view()
        old_port = status()["port"]

        def registered():
            return [e for e in ENV["dev"].cmd("events #0")
                    if e.get("ev", {}).get("method") == "REGISTER" and e["ev"].get("status") == 200]
        registrations = len(registered())
        ENV["dev"].cmd("rebind #0")
        ENV["dev"].cmd("register #0")
        wait_for(lambda: len(registered()) > registrations, 10, "the registration from the new port")
        self.assertNotEqual(status()["port"], old_port)
        self.stop_with_bye_at_device()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--media-sim"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
