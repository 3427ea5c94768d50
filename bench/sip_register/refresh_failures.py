#!/usr/bin/env python3
"""Subscriptions whose refreshes fail: DEVICES devices (one device-sim) grant their catalog subscription
EXPIRES seconds and answer every refresh as REFRESH says (`error:481`, `silent`, or `ok` for the control),
keeping alive every KEEPALIVE_MS, for SECONDS. Prints the SUBSCRIBEs the devices took, the subscriptions
the gateway's SIP stacks hold (its traffic line) and the gateway's RSS once the devices are registered
and at the end. Prints figures only; never passes or fails.

  refresh_failures.py [--build build/release] [--devices 300] [--seconds 60] [--refresh error:481]
"""
import argparse
import re
import time

from gateway_world import DEFAULT_BUILD, close_all, load_average, rss_kb, start_platform
from simproc import wait_for

HELD = re.compile(r"dialogs: (\d+) calls, (\d+) subscriptions")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--devices", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--refresh", default="error:481", help="device-sim behaviour of refreshes: error:481, silent, ok")
    ap.add_argument("--expires", type=int, default=4, help="seconds a device grants its subscription")
    ap.add_argument("--keepalive_ms", type=int, default=1000)
    args = ap.parse_args()
    reg, cfg, sim = start_platform(args.build)
    gw = dev = None
    try:
        gw = reg.Gateway(sim.addr, "--sip_report_interval_ms=1000")
        dev = reg.DeviceSim(int(cfg["gb"]["sip_udp_port"]), "--transport=udp", "--count=%d" % args.devices,
                            "--keepalive_ms=%d" % args.keepalive_ms, "--keepalive_first_ms=%d" % args.keepalive_ms,
                            "--subscribe_expires=%d" % args.expires, "--log_depth=0")
        dev.cmd("behave all refresh " + args.refresh)
        wait_for(lambda: dev.cmd("stats")[0]["registered"] == args.devices, 60, "the registrations")
        print("load average before: %s" % load_average())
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
        print("load average after: %s" % load_average())
    finally:
        close_all(dev, gw, sim)


if __name__ == "__main__":
    main()
