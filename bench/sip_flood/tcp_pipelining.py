#!/usr/bin/env python3
"""What TCP connections that pipeline requests cost the gateway: platform-sim and the gateway (T1 at its
default of 500 ms) on loopback, two device-sim devices registered (one over UDP, one over TCP) and
keeping alive every --keepalive_ms, then

  (a) --unread_connections connections, from 127.0.0.50 on, each writing --unread_registers REGISTERs
      without credentials back to back (as one sendall) and never reading a byte;
  (b) --read_connections connections, from 127.0.0.70 on, each writing --read_registers REGISTERs the
      same way while reading their answers.

For (a): how many REGISTERs each connection could write before its writes blocked (what the gateway
took and what the kernel's buffers hold) and whether the gateway closed it, the gateway's RSS before, at
its peak and --settle_s after the connections ended, and the devices' keepalives sent and answered
meanwhile. For (b): the answers each connection got
(by status, and whether in the order sent), how long that took, and the RSS peak. Prints figures only.
A gateway that does not stop reading would take all of (a) and grow without bound: the flood is cut
(connections closed, so noted) once its RSS passes --stop_at_rss_mib.

  tcp_pipelining.py --ambrelo B --platform_sim B --device_sim B [--unread_connections 8 ...]
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "gbs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
import test_gbs_tcp as tcp  # noqa: E402
from simproc import wait_for  # noqa: E402


def keepalives(devices):
    return {kind: (s["ka_sent"], s["ka_ok"]) for kind, s in ((k, d.status("#0")) for k, d in devices.items())}


def keepalive_text(before, after):
    return ", ".join("%s sent %d, answered %d" % (kind, after[kind][0] - before[kind][0],
                                                  after[kind][1] - before[kind][1]) for kind in sorted(before))


class RssSampler:
    def __init__(self, pid):
        self.pid = pid
        self.before = tcp.rss_kib(pid)
        self.peak = self.before
        self.last = 0.0

    def sample(self):
        now = time.monotonic()
        if now - self.last >= 0.1:
            self.peak = max(self.peak, tcp.rss_kib(self.pid))
            self.last = now
        return self.peak

    def text(self, after=None):
        out = "before %.1f MiB, peak %.1f MiB (+%.1f)" % (self.before / 1024, self.peak / 1024,
                                                          (self.peak - self.before) / 1024)
        if after is not None:
            out += ", after %.1f MiB (+%.1f)" % (after / 1024, (after - self.before) / 1024)
        return out


def unread_flood(gw, devices, port, a):
    rss = RssSampler(gw.pid)
    ka_before = keepalives(devices)
    start = time.monotonic()
    pipes = [tcp.Pipeliner(port, "127.0.0.%d" % (50 + i), a.unread_registers, read=False)
             for i in range(a.unread_connections)]
    # Until the gateway has closed them all (it never reads them to the end), or --flood_timeout_s.
    cut = False
    while not all(p.closed_by_gateway() for p in pipes) and time.monotonic() < start + a.flood_timeout_s:
        if rss.sample() / 1024 > a.stop_at_rss_mib:
            cut = True
            break
        time.sleep(0.02)
    waited_s = time.monotonic() - start
    # Whether the gateway closed them, before this side closes what is left.
    closed = sum(p.closed_by_gateway() for p in pipes)
    still_writing = sum(p.writing() for p in pipes)
    taken = [p.sent * a.unread_registers // len(p.data) for p in pipes]
    for p in pipes:
        p.close()
    end = time.monotonic()
    while time.monotonic() < end + a.settle_s:
        rss.sample()
        time.sleep(0.05)
    after = tcp.rss_kib(gw.pid)
    print("%d connections x %d REGISTERs, never read: REGISTERs the connections could write %s; after %.1f s "
          "closed by the gateway %d, still writing %d%s"
          % (a.unread_connections, a.unread_registers, ", ".join(str(t) for t in taken), waited_s, closed,
             still_writing, " (cut at %d MiB of gateway RSS)" % a.stop_at_rss_mib if cut else ""))
    print("  gateway RSS: %s (%d s after the connections ended)" % (rss.text(after), a.settle_s))
    print("  keepalives of the registered devices over the flood and the %d s after: %s"
          % (a.settle_s, keepalive_text(ka_before, keepalives(devices))))
    sys.stdout.flush()


def read_flood(gw, devices, port, a):
    rss = RssSampler(gw.pid)
    ka_before = keepalives(devices)
    start = time.monotonic()
    pipes = [tcp.Pipeliner(port, "127.0.0.%d" % (70 + i), a.read_registers, read=True)
             for i in range(a.read_connections)]
    while (any(len(p.call_ids) < a.read_registers for p in pipes) and time.monotonic() < start + a.read_timeout_s
           and rss.sample() / 1024 <= a.stop_at_rss_mib):
        time.sleep(0.02)
    took = time.monotonic() - start
    closed = sum(p.closed_by_gateway() for p in pipes)
    for p in pipes:
        p.close()
    answers = sum(len(p.call_ids) for p in pipes)
    in_order = all(p.call_ids == p.expected_call_ids(len(p.call_ids)) for p in pipes)
    statuses = {}
    for p in pipes:
        for s in p.statuses:
            statuses[s] = statuses.get(s, 0) + 1
    print("%d connections x %d REGISTERs, answers read: %d answers in %.1f s (%.0f/s), %s; %s; closed by the "
          "gateway %d" % (a.read_connections, a.read_registers, answers, took, answers / took if took else 0,
                          ", ".join("%d: %d" % kv for kv in sorted(statuses.items())) or "none",
                          "each connection's in the order sent" if in_order else "OUT OF ORDER", closed))
    print("  gateway RSS: %s" % rss.text())
    print("  keepalives of the registered devices meanwhile: %s" % keepalive_text(ka_before, keepalives(devices)))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform_sim", required=True)
    ap.add_argument("--device_sim", required=True)
    ap.add_argument("--unread_connections", type=int, default=8)
    ap.add_argument("--unread_registers", type=int, default=50000)
    ap.add_argument("--read_connections", type=int, default=2)
    ap.add_argument("--read_registers", type=int, default=50000)
    ap.add_argument("--keepalive_ms", type=int, default=1000)
    ap.add_argument("--flood_timeout_s", type=int, default=120,
                    help="longest the gateway is waited for to close the connections that read nothing")
    ap.add_argument("--read_timeout_s", type=int, default=300, help="longest the reading connections are waited for")
    ap.add_argument("--settle_s", type=int, default=20, help="seconds after the unread connections end until 'after'")
    ap.add_argument("--stop_at_rss_mib", type=int, default=4096, help="the flood is cut past this gateway RSS")
    ap.add_argument("--gateway_flags", default="", help="more flags for the gateway, blank-separated")
    a = ap.parse_args()
    print("command: " + " ".join(sys.argv))
    reg.AMBRELO, reg.PLATFORM_SIM, reg.DEVICE_SIM = (os.path.abspath(p) for p in (a.ambrelo, a.platform_sim,
                                                                                 a.device_sim))
    reg.KEYS = os.path.join(HERE, "..", "..", "tools", "platform-sim", "testdata")
    cfg = reg.sim_config()
    sim = reg.PlatformSim(reg.PLATFORM_SIM, cfg)
    gw = None
    devices = {}
    try:
        log_dir = tempfile.mkdtemp(prefix="tcp-pipelining-logs-")
        gw = reg.Gateway(sim.addr, "--sip_t1_ms=500", "--logtostderr=0", "--alsologtostderr=1",
                         "--log_dir=" + log_dir, *a.gateway_flags.split())
        ports = {"udp": int(cfg["gb"]["sip_udp_port"]), "tcp": int(cfg["gb"]["sip_tcp_port"])}
        for kind, first_id in (("udp", "34020000001320000001"), ("tcp", "34020000001320000002")):
            devices[kind] = reg.DeviceSim(ports[kind], "--transport=" + kind, "--first_id=" + first_id,
                                          "--keepalive_ms=%d" % a.keepalive_ms)
        for kind, dev in devices.items():
            dev.wait_state("#0", "registered")
            wait_for(lambda: dev.status("#0")["ka_ok"] >= 1, 10, "the %s device's first keepalive answered" % kind)
        time.sleep(2)
        print("load average before: %s" % open("/proc/loadavg").read().split(" ")[:3])
        if a.unread_connections:
            unread_flood(gw, devices, ports["tcp"], a)
        if a.read_connections:
            read_flood(gw, devices, ports["tcp"], a)
        print("load average after: %s" % open("/proc/loadavg").read().split(" ")[:3])
    finally:
        for p in list(devices.values()) + [gw, sim]:
            if p:
                p.close()


if __name__ == "__main__":
    main()
