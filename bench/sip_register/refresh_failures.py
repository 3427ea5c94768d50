#!/usr/bin/env python3
"""Subscriptions whose refreshes fail: DEVICES devices (one device-sim) grant their catalog subscription
EXPIRES seconds and answer every refresh as REFRESH says (`error:481`, `silent`, or `ok` for the control),
keeping alive every KEEPALIVE_MS, for SECONDS. Prints the SUBSCRIBEs the devices took, the subscriptions
the gateway's SIP stacks hold (its traffic line) and the gateway's RSS once the devices are registered
and at the end. Prints figures only; never passes or fails.

  refresh_failures.py [--build build/release] [--devices 300] [--seconds 60] [--refresh error:481]
"""
import argparse
import os
import re
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "test", "e2e", "platform_sim"))
sys.path.insert(0, os.path.join(TOP, "test", "e2e", "gbs"))
import test_gbs_register as reg  # noqa: E402
from simproc import PlatformSim, wait_for  # noqa: E402

HELD = re.compile(r"dialogs: (\d+) calls, (\d+) subscriptions")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build", "release"))
    ap.add_argument("--devices", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--refresh", default="error:481", help="device-sim behaviour of refreshes: error:481, silent, ok")
    ap.add_argument("--expires", type=int, default=4, help="seconds a device grants its subscription")
    ap.add_argument("--keepalive_ms", type=int, default=1000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    reg.AMBRELO = os.path.join(build, "src", "main", "ambrelo")
    reg.DEVICE_SIM = os.path.join(build, "tools", "device-sim", "device-sim")
    reg.KEYS = os.path.join(TOP, "tools", "platform-sim", "testdata")

    cfg = reg.sim_config()
    sim = PlatformSim(os.path.join(build, "tools", "platform-sim", "platform-sim"), cfg)
    gw = dev = None
    try:
        gw = reg.Gateway(sim.addr, "--sip_report_interval_ms=1000")
        dev = reg.DeviceSim(int(cfg["gb"]["sip_udp_port"]), "--transport=udp", "--count=%d" % args.devices,
                            "--keepalive_ms=%d" % args.keepalive_ms, "--keepalive_first_ms=%d" % args.keepalive_ms,
                            "--subscribe_expires=%d" % args.expires, "--log_depth=0")
        dev.cmd("behave all refresh " + args.refresh)
        wait_for(lambda: dev.cmd("stats")[0]["registered"] == args.devices, 60, "the registrations")
        print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        rss_start = rss_kb(gw.p.pid)
        lines_before = len(HELD.findall(gw.stderr()))
        t0 = time.monotonic()
        time.sleep(args.seconds)
        took = time.monotonic() - t0
        rss_end = rss_kb(gw.p.pid)
        subscribes = sum(s["subscribes"] for s in dev.cmd("status all"))
        held = [int(subs) for _, subs in HELD.findall(gw.stderr())[lines_before:]]
        print("%d devices, subscriptions granted %d s, refreshes answered %s, a keepalive every %d ms, %.0f s"
              % (args.devices, args.expires, args.refresh, args.keepalive_ms, took))
        print("SUBSCRIBEs the devices took: %d" % subscribes)
        if held:
            print("subscriptions the gateway's SIP stacks held, line by line (every 1 s): %d to %d, %d at the end"
                  % (min(held), max(held), held[-1]))
        else:
            print("no traffic line with dialogs")
        print("gateway RSS: %d kB once registered, %d kB at the end (%+d kB)"
              % (rss_start, rss_end, rss_end - rss_start))
        print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        for p in (dev, gw):
            if p:
                p.close()
        sim.close()


if __name__ == "__main__":
    main()
