#!/usr/bin/env python3
"""SUBSCRIBEs a keepalive burst brings about: one registered device (device-sim) whose SUBSCRIBEs go
unanswered (`--subscribe silent`, as devices without catalog subscription do) or are refused
(`--subscribe error:489`) sends KEEPALIVES keepalives evenly over SECONDS seconds. Prints the SUBSCRIBE
transactions the device received and their datagrams (retransmissions included), at the end of the
burst and once every transaction has ended (64*T1 later). Prints figures only; never passes or fails.

  subscribe_burst.py [--build build/release] [--keepalives 100] [--seconds 5] [--subscribe silent]
"""
import argparse
import time

from gateway_world import DEFAULT_BUILD, close_all, load_average, start_platform
from simproc import device_requests, wait_for


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--keepalives", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--subscribe", default="silent", help="device-sim behaviour: silent, error:489, ok")
    ap.add_argument("--t1_ms", type=int, default=500, help="the gateway's T1; its SUBSCRIBEs end 64*T1 on")
    args = ap.parse_args()
    reg, cfg, sim = start_platform(args.build)
    gw = dev = None
    try:
        gw = reg.Gateway(sim.addr, "--sip_t1_ms=%d" % args.t1_ms)
        dev = reg.DeviceSim(int(cfg["gb"]["sip_udp_port"]), "--transport=udp", "--autostart=false",
                            "--keepalive_first_ms=3600000", "--keepalive_ms=3600000", "--t1_ms=500",
                            "--txn_timeout_ms=32000", "--log_depth=1000000")
        dev.cmd("behave #0 SUBSCRIBE " + args.subscribe)
        dev.cmd("register #0")
        wait_for(lambda: dev.cmd("status #0")[0]["state"] == "registered", 10, "the registration")
        start = dev.cmd("status #0")[0]
        print("load average before: %s" % load_average())
        t0 = time.monotonic()
        for i in range(args.keepalives):
            time.sleep(max(0.0, t0 + i * args.seconds / args.keepalives - time.monotonic()))
            dev.cmd("keepalive #0")
        took = time.monotonic() - t0
        time.sleep(max(0.0, t0 + args.seconds - time.monotonic()))

        def figures(when):
            st = dev.cmd("status #0")[0]
            # Each SUBSCRIBE carries an SN of its own; a retransmission that outlived the device's cache of
            # answered requests is logged again, with the same SN.
            transactions = {ev["sn"] for ev in device_requests(dev, "#0", "SUBSCRIBE", start["events"])}
            print("%s: %d keepalives answered, %d SUBSCRIBE transactions, %d SUBSCRIBE datagrams"
                  % (when, st["ka_ok"] - start["ka_ok"], len(transactions),
                     st["subscribe_datagrams"] - start["subscribe_datagrams"]))

        print("%d keepalives sent in %.1f s, SUBSCRIBE answered %s, T1 %d ms"
              % (args.keepalives, took, args.subscribe, args.t1_ms))
        figures("at the end of the burst")
        time.sleep(64 * args.t1_ms / 1000.0 + 1)
        figures("once every transaction has ended")
        print("load average after: %s" % load_average())
    finally:
        close_all(dev, gw, sim)


if __name__ == "__main__":
    main()
