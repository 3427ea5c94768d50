#!/usr/bin/env python3
"""GB/T 28181 load: device-sim processes against a registrar (the gateway, or SIPp as a stand-in).

Prints registrations/s, keepalives/s, answer latency p50/p99 (as the devices measure them) and RSS per
device of the registrar process when its pid is given. Prints figures only; never passes or fails.

  gb_load.py --device_sim PATH --server 127.0.0.1:5060 --devices 10000 --duration_s 60
  gb_load.py --device_sim PATH --sipp --devices 10000        # SIPp stand-in: measures device-sim alone
"""

import argparse
import json
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_kb(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class SimProc:
    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith('CONTROL '):
                self.port = int(line.split()[1])
                break
        if self.port is None:
            raise SystemExit('device-sim did not start: ' + self.proc.stderr.read())
        self.sock = socket.create_connection(('127.0.0.1', self.port), timeout=30)
        self.buf = b''

    def stats(self):
        self.sock.sendall(b'stats\n')
        lines = []
        while True:
            while b'\n' not in self.buf:
                self.buf += self.sock.recv(65536)
            line, _, self.buf = self.buf.partition(b'\n')
            if line == b'OK':
                return json.loads(lines[0])
            lines.append(line)

    def stop(self):
        try:
            self.sock.sendall(b'quit\n')
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--device_sim', required=True)
    ap.add_argument('--server', default='127.0.0.1:5060')
    ap.add_argument('--server_id', default='34020000002000000001')
    ap.add_argument('--sipp', action='store_true', help='start a SIPp stand-in registrar and use it')
    ap.add_argument('--devices', type=int, default=1000)
    ap.add_argument('--per_process', type=int, default=15000, help='devices per device-sim (descriptor limit)')
    ap.add_argument('--channels', type=int, default=4)
    ap.add_argument('--keepalive_s', type=float, default=30)
    ap.add_argument('--reg_rate', type=float, default=0, help='registrations/s per process; 0 = all at once')
    ap.add_argument('--transport', default='udp')
    ap.add_argument('--duration_s', type=float, default=30)
    ap.add_argument('--registrar_pid', type=int, default=0, help='pid of the registrar, for RSS per device')
    ap.add_argument('--sim_args', default='', help='more device-sim flags, e.g. "--auth unidirection --sm2_key K"')
    ap.add_argument('--local_ips', default='',
                    help='comma-separated addresses, one per device-sim in turn (each address has its own '
                         '28k ephemeral ports; more devices than that need several, e.g. 127.0.0.2,127.0.0.3)')
    a = ap.parse_args()

    print('command:', ' '.join(shlex.quote(x) for x in sys.argv), flush=True)
    sipp = None
    if a.sipp:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
        s.close()
        sipp = subprocess.Popen(['sipp', '-sf', os.path.join(HERE, 'sipp_registrar_load.xml'), '-i', '127.0.0.1',
                                 '-p', str(port), '-nostdin', '-max_socket', '60000'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tempfile.mkdtemp())
        a.server = '127.0.0.1:%d' % port
        a.registrar_pid = sipp.pid
        time.sleep(0.5)

    sims = []
    left, first = a.devices, 1
    t0 = time.monotonic()
    while left > 0:
        n = min(left, a.per_process)
        first_id = '3402000000132%07d' % first
        cmd = [a.device_sim, '--server', a.server, '--server_id', a.server_id, '--count', str(n),
               '--first_id', first_id, '--channels', str(a.channels), '--transport', a.transport,
               '--keepalive_ms', str(int(a.keepalive_s * 1000)), '--keepalive_first_ms', '1000',
               '--log_depth', '0', '--reg_rate', str(a.reg_rate)] + shlex.split(a.sim_args)
        ips = [x for x in a.local_ips.split(',') if x]
        if ips:
            cmd += ['--local_ip', ips[len(sims) % len(ips)]]
        sims.append(SimProc(cmd))
        left -= n
        first += n

    prev_ka, prev_t, full_at = 0, t0, None
    print('%6s %9s %8s %8s %9s %8s %8s %8s %8s' % ('t_s', 'registered', 'failed', 'reg/s', 'ka/s', 'ka_p50',
                                                   'ka_p99', 'reg_p50', 'reg_p99'), flush=True)
    try:
        while time.monotonic() - t0 < a.duration_s:
            time.sleep(1)
            st = [s.stats() for s in sims]
            now = time.monotonic()
            reg = sum(x['registered'] for x in st)
            ka = sum(x['ka_ok'] for x in st)
            if full_at is None and reg >= a.devices:
                full_at = now - t0
            print('%6.1f %9d %8d %8.0f %9.0f %8d %8d %8d %8d' % (
                now - t0, reg, sum(x['failed'] for x in st), reg / (now - t0), (ka - prev_ka) / (now - prev_t),
                max(x['ka_p50_ms'] for x in st), max(x['ka_p99_ms'] for x in st),
                max(x['reg_p50_ms'] for x in st), max(x['reg_p99_ms'] for x in st)), flush=True)
            prev_ka, prev_t = ka, now
        st = [s.stats() for s in sims]
        reg = sum(x['registered'] for x in st)
        span = max(x['reg_span_ms'] for x in st) / 1000.0
        print('summary: devices %d registered %d failed %d' % (a.devices, reg, sum(x['failed'] for x in st)))
        if full_at is not None:
            print('summary: all registered within %.1f s (%.0f registrations/s; first-to-last %.2f s)' %
                  (full_at, a.devices / full_at, span))
        print('summary: keepalives answered %d, 403 %d, timed out %d' % (
            sum(x['ka_ok'] for x in st), sum(x['ka_403'] for x in st), sum(x['ka_timeout'] for x in st)))
        print('summary: queries answered %s' % json.dumps({k: sum(x['queries'].get(k, 0) for x in st)
                                                          for k in ('Catalog', 'DeviceInfo')}))
        sim_rss = sum(rss_kb(s.proc.pid) for s in sims)
        print('summary: device-sim RSS %.1f MiB (%.1f KiB/device)' % (sim_rss / 1024.0, sim_rss / max(a.devices, 1)))
        if a.registrar_pid:
            r = rss_kb(a.registrar_pid)
            print('summary: registrar RSS %.1f MiB (%.1f KiB/device)' % (r / 1024.0, r / max(a.devices, 1)))
    finally:
        for s in sims:
            s.stop()
        if sipp:
            sipp.kill()
            sipp.wait()


if __name__ == '__main__':
    main()
