#!/usr/bin/env python3
"""Live-view load through the gateway: platform-sim, media-sim (the media server) and device-sim (N
devices, one channel each, sending RTP) on loopback, live views started and stopped through the access
service over HTTP. Prints figures only; never passes or fails.

Phase 1 (latency): --latency_rate starts/s for --latency_s seconds on distinct channels, each stopped
again; set-up latency from the HTTP request to the answer with the play URLs (p50/p99).
Phase 2 (hold): one live view per device started at --rate/s, held --hold_s seconds with heartbeats,
then stopped: answers, the gateway's RSS per session, and what is left afterwards: the gateway's
session count from its heartbeat line, media-sim's live dialogs, device-sim's live calls, and, from
the gateway's shutdown line, its sessions, SIP legs and open media completions.

Every device sends real RTP (a synthetic PS stream, --rtp_fps frames of --rtp_frame_bytes) once its
answer is ACKed; media-sim lists a stream only once its packets have arrived.

  media_load.py --ambrelo B --platform_sim B --device_sim B --media_sim B --devices 5000 --rate 500 --hold_s 120
"""
import argparse
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "media"))
from mediaproc import GATEWAY_FLAGS, DeviceSim, MediaSim, PlatformSim, media_config, wait_for  # noqa
from frontproc import Proc, free_port  # noqa


class QuietGateway(Proc):
    """The gateway logging warnings and errors only: it is ready once its RPC port takes connections."""

    def __init__(self, binary, config_addr, *extra):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="amb-gw-")
        argv = [binary, "--config_addr=" + config_addr, "--port=%d" % self.port, "--logtostderr=1",
                "--sip_t1_ms=100", "--talk_port=0", "--config=" + os.path.join(self.workdir, "config")]
        super().__init__(argv + list(extra), cwd=self.workdir)

        def listening():
            if self.p.poll() is not None:
                raise AssertionError("the gateway exited:\n" + self.stderr()[-4000:])
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, 60, "the gateway to listen")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100.0))]


class Client(threading.local):
    """One keep-alive HTTP connection per thread."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def post(self, path, body):
        data = json.dumps(body).encode()
        for attempt in range(2):
            try:
                self.conn.request("POST", path, data, {"Content-Type": "application/json"})
                r = self.conn.getresponse()
                return r.status, json.loads(r.read() or b"{}")
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.conn.port, timeout=60)
                if attempt:
                    raise


def run_at_rate(jobs, rate, workers, fn):
    """Calls fn(job) for every job, the i-th due at i/rate s after the start (open loop; the latency counts
    from when a call was due). Returns [(job, seconds, answer)]."""
    results = []
    lock = threading.Lock()
    it = iter(enumerate(jobs))
    t0 = time.monotonic() + 0.2

    def worker():
        while True:
            with lock:
                nxt = next(it, None)
            if nxt is None:
                return
            i, job = nxt
            due = t0 + i / float(rate)
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            answer = fn(job)
            took = time.monotonic() - due
            with lock:
                results.append((job, took, answer))

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform_sim", "--device_sim", "--media_sim"):
        ap.add_argument(flag, required=True)
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=500)
    ap.add_argument("--hold_s", type=float, default=30)
    ap.add_argument("--latency_rate", type=float, default=200)
    ap.add_argument("--latency_s", type=float, default=10)
    ap.add_argument("--workers", type=int, default=128)
    ap.add_argument("--rtp_fps", type=int, default=2)
    ap.add_argument("--rtp_frame_bytes", type=int, default=1200)
    args = ap.parse_args()

    media = MediaSim(args.media_sim, ["--heartbeat_ms=5000", "--history=64", "--max_streams=100000"])
    cfg = media_config(media)
    sim = PlatformSim(args.platform_sim, cfg)
    flags = [f for f in GATEWAY_FLAGS if not f.startswith("--session_heartbeat") and not f.startswith("--service_heartbeat")]
    flags += ["--session_heartbeat_healthy_ms=20000", "--service_heartbeat_healthy_ms=20000",
              "--check_stream_timeout_ms=10000", "--v=0", "--minloglevel=1"]
    procs = [media, sim]
    try:
        gw = QuietGateway(args.ambrelo, sim.addr, *flags)
        procs.append(gw)
        dev = DeviceSim(args.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=%d" % args.devices,
                        "--channels=1", "--keepalive_ms=60000", "--reg_rate=2000", "--log_depth=4",
                        "--rtp_fps=%d" % args.rtp_fps, "--rtp_frame_bytes=%d" % args.rtp_frame_bytes)
        procs.append(dev)
        # A device whose registration fails (the loaded machine) is left out of the views.
        wait_for(lambda: (lambda st: st["registered"] + st["failed"] >= args.devices)(dev.cmd("stats")[0]), 300,
                 "registrations")
        registered = dev.cmd("stats")[0]
        print("registered: %s" % registered)

        # The gateway lists channels per device: the devices first, then each one's channel.
        def post(path, body):
            conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            r = json.loads(conn.getresponse().read() or b"{}")
            conn.close()
            return r

        devices = wait_for(lambda: (lambda d: d if len(d) >= registered["registered"] else None)(
            [d["id"] for d in post("/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}}).get("device", [])]),
            120, "every device listed online")
        client = Client(gw.port)

        def channel_of(device):
            st, r = client.post("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": device}})
            got = r.get("channel", []) if st == 200 else []
            return (device, got[0]["id"]) if got else None

        chans = []
        for attempt in range(60):
            known = {d for d, _ in chans}
            res, _ = run_at_rate([d for d in devices if d not in known], 1000, args.workers, channel_of)
            chans += [a for _, _, a in res if a]
            if len(chans) >= len(devices):
                break
            print("  %d of %d channels known" % (len(chans), len(devices)))
            time.sleep(5)
        if len(chans) < len(devices):
            raise AssertionError("only %d of %d channels known" % (len(chans), len(devices)))
        chans.sort()
        wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > 0, 30, "media-sim heartbeats")
        time.sleep(5)  # the catalog queries of the listing are answered by now

        def op(name):
            def call(job):
                device, channel = job
                st, answer = client.post("/kq/channel", {"op": name, "device_id": device, "channel": {"id": channel}})
                return answer.get("context", {}).get("errcode", -1) if st == 200 else -st
            return call

        print("machine: %d cores, shared with other builds and tests (load average %s)" %
              (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
        # Phase 1: latency at a steady rate.
        n = min(len(chans), int(args.latency_rate * args.latency_s))
        res, span = run_at_rate(chans[:n], args.latency_rate, args.workers, op("OP_START"))
        ok = [t for _, t, a in res if a == 0]
        print("latency phase: %d starts at %.0f/s in %.1f s: %d answered, %d ok, %d failed; set-up p50 %.1f ms, "
              "p99 %.1f ms" % (n, args.latency_rate, span, len(res), len(ok), n - len(ok), pct(ok, 50) * 1000,
                               pct(ok, 99) * 1000))
        res, _ = run_at_rate(chans[:n], args.latency_rate * 2, args.workers, op("OP_STOP"))
        print("  stops: %d answered, %d ok" % (len(res), sum(1 for r in res if r[2] == 0)))

        # Phase 2: hold.
        time.sleep(2)
        base = rss_kb(gw.p.pid)
        res, span = run_at_rate(chans, args.rate, args.workers, op("OP_START"))
        ok = [t for _, t, a in res if a == 0]
        codes = {}
        for _, _, a in res:
            codes[a] = codes.get(a, 0) + 1
        held = rss_kb(gw.p.pid)
        print("hold phase: %d starts at %.0f/s: %d answered in %.1f s (%.0f set-ups/s), codes %s; p50 %.1f ms, p99 %.1f ms" %
              (len(chans), args.rate, len(res), span, len(ok) / span if span else 0, codes,
               pct(ok, 50) * 1000, pct(ok, 99) * 1000))
        print("  gateway RSS %d KiB before, %d KiB with %d sessions: %.1f KiB per session" %
              (base, held, len(ok), (held - base) / max(1, len(ok))))
        time.sleep(args.hold_s)
        after = rss_kb(gw.p.pid)
        print("  after %.0f s held: RSS %d KiB (%.1f KiB per session); media-sim heartbeats ok %s" %
              (args.hold_s, after, (after - base) / max(1, len(ok)), media.state().get("heartbeats", {}).get("ok")))
        res, span = run_at_rate(chans, args.rate, args.workers, op("OP_STOP"))
        print("  stops: %d answered in %.1f s, %d ok" % (len(res), span, sum(1 for r in res if r[2] == 0)))

        # Leftovers: the gateway prints its session count on every heartbeat; the far ends hold a dialog
        # until the gateway ends it.
        time.sleep(7)
        sizes = re.findall(r"size:(\d+)", gw.stdout())
        live = [s for s in media.streams() if s.get("state") not in ("closed", "failed")]
        calls = dev.cmd("stats")[0].get("calls")
        print("  gateway RSS %d KiB after the stops" % rss_kb(gw.p.pid))
        print("leftovers: gateway sessions %s (last heartbeat line), media-sim live dialogs %d, device-sim live calls %s" %
              (sizes[-1] if sizes else "?", len(live), calls))
        rc = gw.stop(60)
        shut = re.findall(r"media at shutdown: .*", gw.stdout())
        print("gateway exit %s; %s" % (rc, shut[-1] if shut else "no shutdown line"))
    finally:
        for p in reversed(procs):
            p.close()


if __name__ == "__main__":
    main()
