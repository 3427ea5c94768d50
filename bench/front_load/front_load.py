#!/usr/bin/env python3
"""Load on the gateway's listing APIs over HTTP: platform-sim, media-sim, the gateway and device-sim on
loopback; prints figures only, never passes or fails.

Phase 1: --devices simulated devices with --channels channels each register; then http_load drives
  the GBS device list (a page of --limit devices, pages in turn) and the channel list of one device
  (devices in turn), each closed loop (peak) and open loop at --rate (latency counted from when each
  request was due).
Phase 2: one more device with --big_channels channels and --live live views started through the
  access service (the device sends RTP to media-sim); the channel list of that device, --big_lists
  times in a row: time to answer, and how many channels carried media_info.

  front_load.py --ambrelo B --platform_sim B --device_sim B --media_sim B --http_load B \\
      --devices 10000 --channels 4 --rate 20000
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "media"))
from mediaproc import GATEWAY_FLAGS, DeviceSim, Gateway, MediaSim, PlatformSim, media_config, wait_for  # noqa

# The big device's id: another type code than the many devices, so that neither its id nor its channel
# ids (device serial * channel count + k) meet theirs.
BIG_DEVICE = "34020000001330005000"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def post(port, path, body, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"{}")
    finally:
        conn.close()


def count(port, path, body, key):
    st, answer = post(port, path, body)
    return answer.get(key, 0) if st == 200 else 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def load(args, gw, label, lines, extra):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for path, body in lines:
            f.write("%s\t%s\n" % (path, json.dumps(body, separators=(",", ":"))))
        name = f.name
    cmd = [args.http_load, "--port=%d" % gw.port, "--requests=" + name, "--label=" + label,
           "--seconds=%g" % args.seconds, "--threads=%d" % args.client_threads] + extra
    cpu0 = cpu_s(gw.p.pid)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=120).stdout.strip()
    cpu = cpu_s(gw.p.pid) - cpu0
    os.unlink(name)
    answers = int(out.rsplit(";", 1)[1].split()[0]) if ";" in out else 0
    print("%s; gateway CPU %.1f s, %.0f us per answer" % (out, cpu, cpu * 1e6 / max(1, answers)), flush=True)


def main():
    ap = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform_sim", "--device_sim", "--media_sim", "--http_load"):
        ap.add_argument(flag, required=True)
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--channels", type=int, default=4)
    ap.add_argument("--limit", type=int, default=100)
    ap.add_argument("--rate", type=float, default=20000)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--client_threads", type=int, default=2)
    ap.add_argument("--big_channels", type=int, default=1000)
    ap.add_argument("--live", type=int, default=100)
    ap.add_argument("--big_lists", type=int, default=20)
    ap.add_argument("--reg_rate", type=float, default=500, help="registrations/s of the many devices")
    ap.add_argument("--skip_many", action="store_true", help="phase 2 only")
    args = ap.parse_args()

    print("command: " + " ".join(sys.argv), flush=True)
    print("machine: %d cores, shared with other sessions' builds and tests (load average %s)" %
          (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
    procs = []
    try:
        media = MediaSim(args.media_sim, ["--heartbeat_ms=2000", "--history=64", "--max_streams=100000"])
        procs.append(media)
        cfg = media_config(media)
        sim = PlatformSim(args.platform_sim, cfg)
        procs.append(sim)
        flags = [f for f in GATEWAY_FLAGS
                 if not f.startswith("--session_heartbeat") and not f.startswith("--service_heartbeat")]
        flags += ["--session_heartbeat_healthy_ms=30000", "--service_heartbeat_healthy_ms=30000",
                  "--check_stream_timeout_ms=10000", "--v=0"]
        gw = Gateway(args.ambrelo, sim.addr, *flags)
        procs.append(gw)
        port = gw.port
        if not args.skip_many:
            t0 = time.monotonic()
            many = DeviceSim(args.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=%d" % args.devices,
                             "--channels=%d" % args.channels, "--keepalive_ms=60000",
                             "--reg_rate=%g" % args.reg_rate, "--t1_ms=500", "--txn_timeout_ms=32000",
                             "--keepalive_first_ms=5000", "--log_depth=0", "--rtp_fps=0")
            procs.append(many)
            wait_for(lambda: sum(many.cmd("stats")[0].get(k, 0) for k in ("registered", "failed")) >= args.devices,
                     300, "registrations")
            registered = many.cmd("stats")[0].get("registered", 0)
            if registered < args.devices:
                print("only %d of %d devices registered" % (registered, args.devices), flush=True)
            want = registered * args.channels
            wait_for(lambda: count(port, "/gbs/channel", {"op": "OP_QUERY", "param": {"limit": "1"}}, "total_count")
                     >= want, 300, "every channel in the store")
            online = count(port, "/gbs/device", {"op": "OP_QUERY", "param": {"limit": "1", "online": "true"}},
                           "total_count")
            print("%d devices online, %d channels in the store after %.0f s; gateway RSS %d MiB" %
                  (online, want, time.monotonic() - t0, rss_kb(gw.p.pid) // 1024), flush=True)
            time.sleep(3)  # the catalog answers settle

            pages = max(1, args.devices // args.limit)
            device_list = [("/gbs/device", {"op": "OP_QUERY", "param": {"start": str(k * args.limit),
                                                                          "limit": str(args.limit)}})
                           for k in range(pages)]
            ids = ["3402000000132%07d" % (i + 1) for i in range(args.devices)]
            channel_list = [("/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": d}}) for d in ids]
            conns = "--connections=%d" % args.connections
            for label, lines in (("GBS device list, limit %d" % args.limit, device_list),
                                 ("GBS channel list of one device", channel_list)):
                load(args, gw, label, lines, [conns, "--depth=1"])
                load(args, gw, label, lines, [conns, "--depth=8"])
                load(args, gw, label, lines, [conns, "--rate=%g" % args.rate])
            access = [("/kq/device", {"op": "OP_QUERY"})]
            load(args, gw, "access device query (answers ok, lists nothing)", access,
                 [conns, "--rate=%g" % args.rate, "--expect=\"errcode\":0"])
            print("gateway RSS %d MiB after the listing runs" % (rss_kb(gw.p.pid) // 1024), flush=True)

        # Phase 2: one device with many channels, some of them live.
        wait_for(lambda: media.state().get("heartbeats", {}).get("ok", 0) > 0, 30, "media-sim heartbeats")
        big = DeviceSim(args.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=1", "--first_id=" + BIG_DEVICE,
                        "--channels=%d" % args.big_channels, "--catalog_part=20", "--log_depth=0",
                        "--keepalive_ms=60000", "--rtp_fps=2", "--rtp_frame_bytes=500")
        procs.append(big)

        def big_channels():
            st, answer = post(port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": BIG_DEVICE}})
            rows = answer.get("channel", []) if st == 200 else []
            return sorted(c["id"] for c in rows) if len(rows) >= args.big_channels else None

        chans = wait_for(big_channels, 120, "the big device's catalog")
        started = 0
        for channel in chans[:args.live]:
            st, answer = post(port, "/kq/channel", {"op": "OP_START", "device_id": BIG_DEVICE, "channel": {"id": channel}})
            if st == 200 and answer.get("context", {}).get("errcode") == 0:
                started += 1
        print("big device: %d channels, %d of %d live views started" % (len(chans), started, args.live), flush=True)
        time.sleep(2)
        took, with_media = [], []
        for _ in range(args.big_lists):
            t0 = time.monotonic()
            st, answer = post(port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": BIG_DEVICE}})
            took.append((time.monotonic() - t0) * 1000)
            with_media.append(sum(1 for c in answer.get("channel", []) if "media_info" in c))
            time.sleep(0.2)
        took.sort()
        print("channel list of %d channels with %d live: %d lists, answered in p50 %.1f ms, max %.1f ms; "
              "channels with media_info per list: %s" %
              (len(chans), started, len(took), took[len(took) // 2], took[-1], sorted(set(with_media))), flush=True)
        for channel in chans[:args.live]:
            post(port, "/kq/channel", {"op": "OP_STOP", "device_id": BIG_DEVICE, "channel": {"id": channel}})
        print("gateway RSS %d MiB at the end" % (rss_kb(gw.p.pid) // 1024), flush=True)
    finally:
        for p in reversed(procs):
            p.close()


if __name__ == "__main__":
    main()
