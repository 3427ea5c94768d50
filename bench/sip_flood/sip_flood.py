#!/usr/bin/env python3
"""What a sender that is no registered device can make the gateway hold: platform-sim and the gateway
(T1 at its default of 500 ms, so a kept server transaction would stay 32 s) on loopback, one device-sim
device registered and keeping alive every --keepalive_ms, then from one UDP socket

  (a) --invites INVITEs from unregistered ids at --invite_rate a second, never acknowledged;
  (b) --registers REGISTERs without credentials at --register_rate a second (each answered 401 with a
      Digest challenge, never answered).

For each flood: the rate reached, the final answers by status (and how many came again for a request
already answered), the gateway's RSS before, at its peak and --settle_s after the flood's end, what the
flood added to the gateway's log files, and the device's keepalives sent and answered over the flood and
the settling time. Prints figures only.

  sip_flood.py --ambrelo B --platform_sim B --device_sim B [--invites 100000 --invite_rate 4000 ...]
"""
import argparse
import glob
import os
import random
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "gbs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
import test_gbs_sip as sip  # noqa: E402
from simproc import wait_for  # noqa: E402

PLATFORM_ID = reg.PLATFORM_ID
CALL_ID = re.compile(rb"\r\nCall-ID:\s*([^\r\n]*)", re.I)


def request(method, n, local, gateway_port):
    """The n-th request of a flood, from an id no device registered."""
    call_id = "flood-%s-%d-%08x" % (method.lower(), n, random.getrandbits(32))
    from_id = "3402000000138%07d" % (n % 10 ** 7)  # no device registers these
    lines = ["%s sip:%s@127.0.0.1:%d SIP/2.0" % (method, PLATFORM_ID, gateway_port),
             "Via: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK%s" % (local[0], local[1], call_id),
             "From: <sip:%s@3402000000>;tag=t%d" % (from_id, n),
             "To: <sip:%s@3402000000>" % (from_id if method == "REGISTER" else PLATFORM_ID),
             "Call-ID: " + call_id, "CSeq: 1 " + method,
             "Contact: <sip:%s@%s:%d>" % (from_id, local[0], local[1]), "Max-Forwards: 70"]
    if method == "REGISTER":
        lines.append("Expires: 3600")
    lines.append("Content-Length: 0")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Flood(sip.AnswerReader):
    """One UDP socket: sends `count` requests of `method` at `rate` a second, reads every answer."""

    def __init__(self, gateway_port, method, count, rate):
        self.port, self.method, self.count, self.rate = gateway_port, method, count, rate
        self.finals = set()  # call ids answered
        self.statuses = {}   # status -> count of first final answers
        self.again = 0       # final answers to a request already answered
        self.provisional = 0
        super().__init__(32 << 20)

    def on_answer(self, status, data):
        if status < 200:
            self.provisional += 1
            return
        m = CALL_ID.search(data)
        call_id = m.group(1) if m else b""
        if call_id in self.finals:
            self.again += 1
            return
        self.finals.add(call_id)
        self.statuses[status] = self.statuses.get(status, 0) + 1

    def run(self, on_tick=None):
        """Sends the flood paced in 5 ms steps; returns the seconds it took."""
        texts = [request(self.method, n, self.local, self.port) for n in range(self.count)]
        start = time.monotonic()
        sent = 0
        while sent < self.count:
            due = min(self.count, int((time.monotonic() - start) * self.rate) + 1)
            while sent < due:
                self.sock.sendto(texts[sent], ("127.0.0.1", self.port))
                sent += 1
            if on_tick:
                on_tick()
            time.sleep(0.005)
        return time.monotonic() - start


def keepalives(dev):
    s = dev.status("#0")
    return s["ka_sent"], s["ka_ok"]


def log_bytes(log_dir):
    """The size of the gateway's log files (glog's links to the newest ones left out)."""
    paths = glob.glob(os.path.join(log_dir, "*"))
    return sum(os.path.getsize(p) for p in paths if os.path.isfile(p) and not os.path.islink(p))


def run_flood(gw, dev, port, log_dir, method, count, rate, settle_s):
    rss_before = sip.rss_kib(gw.pid)
    log_before = log_bytes(log_dir)
    ka_before = keepalives(dev)
    peak = [rss_before]
    last_sample = [0.0]

    def sample():
        now = time.monotonic()
        if now - last_sample[0] >= 0.1:
            peak[0] = max(peak[0], sip.rss_kib(gw.pid))
            last_sample[0] = now

    flood = Flood(port, method, count, rate)
    took = flood.run(sample)
    end = time.monotonic()
    while time.monotonic() < end + settle_s:
        sample()
        time.sleep(0.05)
    rss_after = sip.rss_kib(gw.pid)
    log_added = log_bytes(log_dir) - log_before
    ka_after = keepalives(dev)
    flood.close()
    statuses = ", ".join("%d: %d" % kv for kv in sorted(flood.statuses.items()))
    print("%s flood: %d sent in %.1f s (%.0f/s from one socket); final answers %s; finals again %d; "
          "provisional %d" % (method, count, took, count / took, statuses or "none", flood.again,
                              flood.provisional))
    print("  gateway RSS: before %.1f MiB, peak %.1f MiB (+%.1f), %d s after the flood %.1f MiB (+%.1f)"
          % (rss_before / 1024, peak[0] / 1024, (peak[0] - rss_before) / 1024, settle_s, rss_after / 1024,
             (rss_after - rss_before) / 1024))
    print("  gateway log files: +%.1f KiB over the flood and the %d s after" % (log_added / 1024, settle_s))
    print("  keepalives of the registered device over the flood and the %d s after: sent %d, answered %d"
          % (settle_s, ka_after[0] - ka_before[0], ka_after[1] - ka_before[1]))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform_sim", required=True)
    ap.add_argument("--device_sim", required=True)
    ap.add_argument("--invites", type=int, default=100000)
    ap.add_argument("--invite_rate", type=int, default=4000)
    ap.add_argument("--registers", type=int, default=200000)
    ap.add_argument("--register_rate", type=int, default=10000)
    ap.add_argument("--keepalive_ms", type=int, default=1000)
    ap.add_argument("--settle_s", type=int, default=40, help="seconds after each flood until its RSS 'after'")
    ap.add_argument("--gateway_flags", default="", help="more flags for the gateway, blank-separated")
    a = ap.parse_args()
    # The gateway runs in a folder of its own.
    reg.AMBRELO, reg.PLATFORM_SIM, reg.DEVICE_SIM = (os.path.abspath(p) for p in (a.ambrelo, a.platform_sim,
                                                                                 a.device_sim))
    reg.KEYS = os.path.join(HERE, "..", "..", "tools", "platform-sim", "testdata")

    cfg = reg.sim_config()
    sim = reg.PlatformSim(reg.PLATFORM_SIM, cfg)
    gw = dev = None
    try:
        # T1 as in production (the helper's default is a test's short one); log files as in production,
        # besides what the helper reads on standard error.
        log_dir = tempfile.mkdtemp(prefix="sip-flood-logs-")
        gw = reg.Gateway(sim.addr, "--sip_t1_ms=500", "--logtostderr=0", "--alsologtostderr=1",
                         "--log_dir=" + log_dir, *a.gateway_flags.split())
        port = int(cfg["gb"]["sip_udp_port"])
        dev = reg.DeviceSim(port, "--transport=udp", "--first_id=34020000001320000001",
                            "--keepalive_ms=%d" % a.keepalive_ms)
        dev.wait_state("#0", "registered")
        wait_for(lambda: dev.status("#0")["ka_ok"] >= 1, 10, "the device's first keepalive answered")
        time.sleep(2)
        print("load average before: %s" % open("/proc/loadavg").read().split(" ")[:3])
        if a.invites:
            run_flood(gw, dev, port, log_dir, "INVITE", a.invites, a.invite_rate, a.settle_s)
        if a.registers:
            run_flood(gw, dev, port, log_dir, "REGISTER", a.registers, a.register_rate, a.settle_s)
        print("load average after: %s" % open("/proc/loadavg").read().split(" ")[:3])
    finally:
        for p in (dev, gw, sim):
            if p:
                p.close()


if __name__ == "__main__":
    main()
