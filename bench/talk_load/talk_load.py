"""Concurrent voice talks through the gateway: platform-sim, the gateway and device-sim (one talk per
simulated device) on loopback, websocket clients in worker processes sending stamped A-law frames at
8000 bytes/s each. Prints what the devices received (packets, sequence gaps, timestamp errors), the
latency from websocket frame to RTP packet at the device, and the gateway's CPU and RSS per talk.

  talk_load.py --ambrelo PATH --platform_sim PATH --device_sim PATH [--talks 500] [--hold_s 60]
"""
import argparse
import asyncio
import json
import multiprocessing as mp
import os
import socket
import struct
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "platform_sim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "devsim"))
from simproc import SAMPLE_CONFIG, PlatformSim, Proc, free_port, wait_for  # noqa: E402
from sippeer import Sim  # noqa: E402

try:
    import websockets
except ImportError:  # Debian's python3-websockets under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

FIRST = 34020000001320000001


def proc_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def worker(urls, frame_bytes, frame_ms, ready, go, stop, out):
    """One process: connects its websockets, then sends a stamped frame every frame_ms on each until stop."""
    async def run():
        conns = [await websockets.connect(u, max_size=None, ping_interval=None, open_timeout=30) for u in urls]
        ready.release()
        while not go.is_set():
            await asyncio.sleep(0.01)
        sent = 0
        late = 0
        filler = b"\x55" * (frame_bytes - 12)

        async def talk(ws, offset):
            nonlocal sent, late
            interval = frame_ms / 1000.0
            due = time.monotonic() + offset
            while not stop.is_set():
                now = time.monotonic()
                if due > now:
                    await asyncio.sleep(due - now)
                elif now - due > interval:
                    late += 1
                await ws.send(b"AMBT" + struct.pack("!Q", time.monotonic_ns() // 1000) + filler)
                sent += 1
                due += interval

        await asyncio.gather(*(talk(ws, (i * frame_ms / 1000.0) / max(1, len(conns)))
                               for i, ws in enumerate(conns)))
        out.put((sent, late))
        for ws in conns:
            await ws.close()
    asyncio.run(run())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform_sim", required=True)
    ap.add_argument("--device_sim", required=True)
    ap.add_argument("--talks", type=int, default=500)
    ap.add_argument("--hold_s", type=float, default=60)
    ap.add_argument("--frame_ms", type=int, default=20, help="one frame per talk every frame_ms (8 bytes per ms)")
    ap.add_argument("--workers", type=int, default=4, help="websocket client processes")
    ap.add_argument("--zlm_threads", type=int, default=0)
    ap.add_argument("--zlm_affinity", default="true")
    a = ap.parse_args()
    frame_bytes = 8 * a.frame_ms

    def start():
        """platform-sim and the gateway on free ports; a port taken between its pick and the gateway's
        bind (the machine is shared) fails the start, which is then tried again on fresh ports."""
        for attempt in range(3):
            config = json.loads(json.dumps(SAMPLE_CONFIG))
            # Picked where the gateway binds its SIP listener: every address.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", 0))
                sip_port = s.getsockname()[1]
            config["gb"].update({"sip_udp_port": str(sip_port), "sip_tcp_port": "0"})
            # Every simulated device in the platform's device list, with Digest.
            config["devices"] = [{"gb_id": str(FIRST + i), "protocol": "gbs", "host": "127.0.0.1", "port": 5070,
                                  "gb_auth_type": "digest"} for i in range(a.talks)]
            sim = PlatformSim(a.platform_sim, config)
            talk_port = free_port()
            gw_port = free_port()
            workdir = tempfile.mkdtemp(prefix="amb-talkload-")
            # Warnings and errors only: the talk path's info lines would cost more than the talks.
            gw = Proc([a.ambrelo, "--config_addr=" + sim.addr, "--port=%d" % gw_port, "--talk_port=%d" % talk_port,
                       "--zlm_threads=%d" % a.zlm_threads, "--zlm_affinity=" + a.zlm_affinity, "--logtostderr=1",
                       "--minloglevel=1", "--log_clean=false", "--config_timeout_ms=2000"], cwd=workdir)

            def listening():
                try:
                    socket.create_connection(("127.0.0.1", gw_port), timeout=1).close()
                    return True
                except OSError:
                    return gw.p.poll() is not None
            wait_for(listening, 30, "the gateway to start")
            if gw.p.poll() is None:
                return sim, gw, sip_port, gw_port
            err = gw.stderr()
            gw.close()
            sim.close()
            if attempt == 2 or not ("could not initialize transport layer" in err or "监听失败" in err):
                raise SystemExit("gateway exited: " + err[-2000:])
            print("  (a port was taken before the gateway bound it; starting again on others)")

    sim, gw, sip_port, gw_port = start()
    procs = []
    dev = None
    try:
        dev = Sim(a.device_sim, ["--server", "127.0.0.1:%d" % sip_port, "--count", str(a.talks), "--channels", "1",
                                 "--keepalive_ms", "30000", "--keepalive_first_ms", "500", "--reg_rate", "500",
                                 "--log_depth", "8"])
        wait_for(lambda: dev.stats()["registered"] == a.talks, 120, "every device registered")
        rss_idle = rss_kb(gw.pid)

        def ask(i):
            device = str(FIRST + i)
            channel = device[:10] + "131" + device[13:]
            req = urllib.request.Request("http://127.0.0.1:%d/kq/broadcast" % gw_port, method="POST",
                                         data=json.dumps({"device_id": device, "channel_id": channel}).encode(),
                                         headers={"Content-Type": "application/json"})
            url = json.loads(urllib.request.urlopen(req, timeout=10).read())["info"]["ws_url"]
            return url.replace("ws://%s:" % url.split("//")[1].split(":")[0], "ws://127.0.0.1:")

        with ThreadPoolExecutor(16) as pool:
            urls = list(pool.map(ask, range(a.talks)))
        t_connect = time.monotonic()
        ready = mp.Semaphore(0)
        go, stop = mp.Event(), mp.Event()
        out = mp.Queue()
        for k in range(a.workers):
            p = mp.Process(target=worker, args=(urls[k::a.workers], frame_bytes, a.frame_ms, ready, go, stop, out))
            p.start()
            procs.append(p)
        for _ in range(a.workers):
            ready.acquire(timeout=120)
        go.set()
        wait_for(lambda: dev.cmd and json.loads(dev.cmd("talkstats")[0])["answered"] == a.talks, 120,
                 "every talk INVITE answered")
        setup_s = time.monotonic() - t_connect
        time.sleep(2)  # every RTP connection taken and flowing
        before = json.loads(dev.cmd("talkstats")[0])
        cpu0, t0 = proc_cpu_s(gw.pid), time.monotonic()
        time.sleep(a.hold_s)
        cpu1, t1 = proc_cpu_s(gw.pid), time.monotonic()
        rss_hold = rss_kb(gw.pid)
        stop.set()
        sent = late = 0
        for _ in procs:
            s, l = out.get(timeout=60)
            sent += s
            late += l
        time.sleep(1)
        st = json.loads(dev.cmd("talkstats")[0])
        held = t1 - t0
        print("talk_load: %d talks, %d-byte frames every %d ms (%d B/s each), hold %.0f s, %d client processes, "
              "zlm_threads %d, zlm_affinity %s; machine shared with other sessions (load average %s)"
              % (a.talks, frame_bytes, a.frame_ms, frame_bytes * 1000 // a.frame_ms, held, a.workers, a.zlm_threads, a.zlm_affinity,
                 " ".join(open("/proc/loadavg").read().split()[:3])))
        print("  set-up: every talk answered %.1f s after the clients started connecting" % setup_s)
        print("  client: %d frames sent, %d of them more than one interval late" % (sent, late))
        print("  devices: %d talks answered, %d RTP packets, %d audio bytes; during the hold %d packets (%.0f/s)"
              % (st["answered"], st["packets"], st["audio_bytes"], st["packets"] - before["packets"],
                 (st["packets"] - before["packets"]) / held))
        print("  order: %d sequence gaps or reorderings, %d timestamp errors, %d SSRC and %d payload-type mismatches"
              % (st["seq_errors"], st["ts_errors"], st["ssrc_mismatch"], st["pt_mismatch"]))
        print("  latency websocket frame -> RTP packet at the device: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d samples)"
              % (st["lat_p50_us"] / 1000, st["lat_p99_us"] / 1000, st["lat_max_us"] / 1000, st["lat_n"]))
        cpu = (cpu1 - cpu0) / held
        print("  gateway CPU during the hold: %.1f%% of one core, %.3f%% per talk" % (cpu * 100, cpu * 100 / a.talks))
        print("  gateway RSS: %d MB with the devices registered, %d MB during the talks, %.1f KB per talk"
              % (rss_idle // 1024, rss_hold // 1024, (rss_hold - rss_idle) / a.talks))
    finally:
        for p in procs:
            if p.is_alive():
                p.terminate()
        if dev:
            dev.close()
        gw.stop(30) if gw.p.poll() is None else None
        sim.close()


if __name__ == "__main__":
    main()
