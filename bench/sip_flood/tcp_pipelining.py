#!/usr/bin/env python3
"""What TCP connections that pipeline requests cost the gateway: platform-sim and the gateway (T1 at its
default of 500 ms) on loopback, two device-sim devices registered (one over UDP, one over TCP) and
keeping alive every --keepalive_ms, then each scenario asked for, against a gateway of its own:

  unread: --unread_connections connections from --unread_sources addresses (127.0.0.50 on, in turn),
          each writing --unread_registers REGISTERs without credentials back to back and never reading
          a byte, until the gateway has closed them all (or --flood_timeout_s);
  slow:   --slow_connections connections from 127.0.0.120 on, each writing --slow_registers REGISTERs
          the same way and reading its answers at --slow_read_bytes_per_s, for --slow_s seconds, with
          segments of --slow_mss bytes (as over Ethernet) and a receive buffer of --slow_receive_buffer
          bytes: a receiver opens its window only once a sixteenth of its buffer or a segment is free,
          which for the kernel's own buffer and loopback's 64 KiB segments at 1 KiB/s comes once in
          more than the gateway's --sip_tcp_message_timeout_ms, and it looks like one that reads nothing;
  read:   --read_connections connections from 127.0.0.70 on, each writing --read_registers REGISTERs
          the same way and reading its answers as fast as they come, until every answer came;
  registered: --registered_connections connections from --registered_sources addresses (127.0.0.90 on,
          in turn), each registering a device id of its own with Digest and the domain's password (one
          shared password, as many sites run), then writing --registered_keepalives keepalives of that
          device back to back and never reading a byte, until the gateway has closed them all (or
          --flood_timeout_s).

For each: how many requests the connections could write (what the gateway took and what the kernel's
buffers on both sides hold) and how many the gateway closed; the answers read, by status, and whether
each connection's came in the order sent; the gateway's RSS and the kernel's TCP memory (all sockets,
from /proc/net/sockstat, and the gateway's own from `ss`: their receive and send queues) before, at
the peak and --settle_s after the connections ended; the devices' keepalives sent and answered
meanwhile. Prints figures only. A gateway that does not stop reading would take all and grow without
bound: a scenario is cut (connections closed, so noted) once the gateway's RSS passes --stop_at_rss_mib.

  tcp_pipelining.py --ambrelo B --platform_sim B --device_sim B [--scenarios unread,read ...]

--gateway_wrapper runs the gateway under a program (e.g. "heaptrack -o /tmp/gw"); the figures are then
the gateway's own process's, and it is stopped with SIGTERM so that the wrapper sees its end.
"""
import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "gbs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
import test_gbs_tcp as tcp  # noqa: E402
from simproc import children_of, wait_for  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1024 * 1024


def mib(n):
    return n / MIB


def kernel_tcp_bytes():
    """The kernel's memory for all TCP sockets (its `mem` pages, as bytes)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * PAGE
    return 0


SKMEM = re.compile(r"skmem:\(r(\d+),rb\d+,t(\d+),tb\d+,f\d+,w(\d+)")


def gateway_sockets(port):
    """The gateway's TCP sockets on `port`, from `ss -tm`: what they hold in the kernel (receive queues,
    send queues, in bytes of buffer memory, skb truesize; orphans the gateway closed while its peer kept
    its window shut count too), and the peers ("ip:port") of those still established."""
    try:
        out = subprocess.run(["ss", "-tmnH", "state", "connected", "( sport = :%d )" % port],
                             capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return (0, 0), set()
    r = w = 0
    peers = set()
    lines = out.splitlines()
    for i, line in enumerate(lines):
        m = SKMEM.search(line)
        if m:
            r += int(m.group(1))
            w += int(m.group(3))
            continue
        fields = line.split()
        if fields and fields[0] == "ESTAB" and len(fields) >= 5:
            peers.add(fields[4])
    return (r, w), peers


def keepalives(devices):
    return {kind: (s["ka_sent"], s["ka_ok"], s["ka_timeout"])
            for kind, s in ((k, d.status("#0")) for k, d in devices.items())}


def keepalive_text(before, after):
    return ", ".join("%s sent %d, answered %d, timed out %d" % ((kind,) + tuple(a - b for a, b in zip(after[kind],
                                                                                                       before[kind])))
                     for kind in sorted(before))


class Meter:
    """The gateway's RSS and the kernel's TCP memory: before, peak, after. `sample` is cheap enough to call
    often (the gateway's sockets, which need a process, are looked at every second); `peers` are the
    peers of its established connections as last seen."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.rss = [tcp.rss_kib(pid) * 1024] * 2
        self.kernel = [kernel_tcp_bytes()] * 2
        queues, self.peers = gateway_sockets(port)
        self.queues = [queues] * 2
        self.last = self.last_queues = 0.0

    def sample(self):
        now = time.monotonic()
        if now - self.last >= 0.1:
            self.last = now
            self.rss[1] = max(self.rss[1], tcp.rss_kib(self.pid) * 1024)
            self.kernel[1] = max(self.kernel[1], kernel_tcp_bytes())
        if now - self.last_queues >= 1.0:
            self.last_queues = now
            q, self.peers = gateway_sockets(self.port)
            if sum(q) > sum(self.queues[1]):
                self.queues[1] = q
        return self.rss[1]

    def end(self):
        self.rss.append(tcp.rss_kib(self.pid) * 1024)
        self.kernel.append(kernel_tcp_bytes())
        self.queues.append(gateway_sockets(self.port)[0])

    @staticmethod
    def triple(values):
        out = "before %.1f MiB, peak %.1f MiB (%+.1f)" % (mib(values[0]), mib(values[1]), mib(values[1] - values[0]))
        if len(values) > 2:
            out += ", after %.1f MiB (%+.1f)" % (mib(values[2]), mib(values[2] - values[0]))
        return out

    def text(self, settle_s=None):
        after = " (%d s after the connections ended)" % settle_s if settle_s is not None else ""
        queues = ["%.1f + %.1f MiB" % (mib(r), mib(w)) for r, w in self.queues]
        return ("  gateway RSS: %s%s\n  kernel TCP memory, all sockets: %s\n"
                "  the gateway's TCP sockets in the kernel, receive + send queues: %s"
                % (self.triple(self.rss), after, self.triple(self.kernel),
                   ", ".join("%s %s" % kv for kv in zip(("before", "peak", "after"), queues))))


def register(n, prefix, local, gateway_port):
    """The n-th REGISTER of a pipelining connection: no credentials, from an id no device registered."""
    call_id = "%s-%d" % (prefix, n)
    from_id = "3402000000139%07d" % (n % 10 ** 7)
    return ("REGISTER sip:%s@127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bK%s\r\n"
            "From: <sip:%s@3402000000>;tag=t%d\r\nTo: <sip:%s@3402000000>\r\nCall-ID: %s\r\nCSeq: 1 REGISTER\r\n"
            "Contact: <sip:%s@%s:%d>\r\nMax-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"
            % (reg.PLATFORM_ID, gateway_port, local[0], local[1], call_id, from_id, n, from_id, call_id, from_id,
               local[0], local[1])).encode()


ANSWER_HEAD_END = re.compile(rb"\r\n\r\n")
CALL_ID = re.compile(rb"\r\nCall-ID:\s*([^\r\n]*)", re.I)


class Pipe:
    """One non-blocking TCP connection from `source` that writes `count` REGISTERs back to back (made a
    batch at a time, so that a thousand connections need no gigabyte here) and reads its answers at up to
    `read_rate` bytes a second (None: as fast as they come; 0: never), in segments of `mss` bytes at most
    (0: the path's) into a receive buffer of `receive_buffer` bytes (0: the kernel's)."""

    BATCH = 256

    def __init__(self, gateway_port, source, count, read_rate, mss=0, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if mss:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", gateway_port))
        self.sock.settimeout(30)
        self.opening()
        self.sock.setblocking(False)
        self.local = self.sock.getsockname()
        self.prefix = "pipe-%s-%d" % (source, self.local[1])
        self.port, self.count, self.read_rate = gateway_port, count, read_rate
        self.made = 0          # requests made into `pending` so far
        self.pending = b""     # made, not written yet
        self.lengths = []      # the lengths of the requests in `pending`, in order
        self.written = 0       # requests written whole
        self.allowance, self.since = 0.0, time.monotonic()
        self.got = b""
        self.statuses, self.call_ids = [], []
        self.closed = False    # by the gateway: a write failed, or its end of the stream came
        self.opened_at, self.closed_after = time.monotonic(), None

    def opening(self):
        """What the connection does before it writes its requests (on a blocking socket)."""

    def request(self, n):
        return register(n, self.prefix, self.local, self.port)

    def expected_call_ids(self, count):
        return ["%s-%d" % (self.prefix, n) for n in range(count)]

    def events(self):
        if self.closed:
            return 0
        ev = select.POLLRDHUP
        if self.pending or self.made < self.count:
            ev |= select.POLLOUT
        if self.read_rate is None:
            ev |= select.POLLIN
        elif self.read_rate > 0:
            now = time.monotonic()
            self.allowance = min(self.allowance + (now - self.since) * self.read_rate, self.read_rate)
            self.since = now
            if self.allowance >= min(512, self.read_rate):
                ev |= select.POLLIN
        return ev

    def on_events(self, ev):
        if ev & select.POLLOUT:
            self.write()
        if ev & select.POLLIN:
            self.read()
        elif ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            # Not read (or not now): its end is all this side learns.
            self.close_seen()

    def close_seen(self):
        self.closed = True
        self.closed_after = time.monotonic() - self.opened_at

    def write(self):
        if not self.pending and self.made < self.count:
            batch = [self.request(n) for n in range(self.made, min(self.made + self.BATCH, self.count))]
            self.made += len(batch)
            self.pending = b"".join(batch)
            self.lengths = [len(b) for b in batch]
        try:
            n = self.sock.send(self.pending)
        except BlockingIOError:
            return
        except OSError:
            self.close_seen()
            return
        self.pending = self.pending[n:]
        while self.lengths and n >= self.lengths[0]:
            n -= self.lengths.pop(0)
            self.written += 1
        if self.lengths:
            self.lengths[0] -= n

    def read(self):
        want = 65536 if self.read_rate is None else max(int(self.allowance), 1)
        try:
            chunk = self.sock.recv(min(want, 65536))
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.close_seen()
            return
        if self.read_rate is not None:
            self.allowance -= len(chunk)
        self.got += chunk
        start = 0
        for m in ANSWER_HEAD_END.finditer(self.got):  # a 401 has no body
            answer = self.got[start:m.start()]
            start = m.end()
            self.statuses.append(int(answer[8:11]))
            c = CALL_ID.search(answer)
            self.call_ids.append(c.group(1).decode() if c else "")
        self.got = self.got[start:]

    def close(self):
        self.sock.close()


class RegisteredPipe(Pipe):
    """A Pipe that registers `device_id` with Digest first, then writes that device's keepalives and never
    reads; `registered`: the status of its REGISTER's final answer. Its send buffer is kept at 64 KiB, so
    that a thousand of them do not hold gigabytes of keepalives in this side's kernel."""

    SEND_BUFFER = 65536

    def __init__(self, gateway_port, source, count, device_id):
        self.device_id = device_id
        super().__init__(gateway_port, source, count, 0)

    def opening(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.SEND_BUFFER)
        self.registered = tcp.register_over(self.sock, self.device_id)

    def request(self, n):
        return tcp.keepalive(self.device_id, self.local, n).encode()


class Driver(threading.Thread):
    """Drives `pipes` from one thread with poll(2) until told to stop."""

    def __init__(self, pipes):
        super().__init__(daemon=True)
        self.pipes = pipes
        self.halt = False
        self.start()

    def run(self):
        by_fd = {p.sock.fileno(): p for p in self.pipes}
        while not self.halt:
            poller = select.poll()
            for fd, p in by_fd.items():
                ev = p.events()
                if ev:
                    poller.register(fd, ev)
            for fd, ev in poller.poll(20):
                by_fd[fd].on_events(ev)

    def stop(self):
        self.halt = True
        self.join(10)


def sources(first, spread, n):
    return ["127.0.0.%d" % (first + i % spread) for i in range(n)]


def connect_all(port, addrs, count, read_rate, mss=0, receive_buffer=0):
    return [Pipe(port, source, count, read_rate, mss, receive_buffer) for source in addrs]


def statuses_text(pipes):
    statuses = {}
    for p in pipes:
        for s in p.statuses:
            statuses[s] = statuses.get(s, 0) + 1
    return ", ".join("%d: %d" % kv for kv in sorted(statuses.items())) or "none"


def in_order(pipes):
    return all(p.call_ids == p.expected_call_ids(len(p.call_ids)) for p in pipes)


def sample_until(meter, a, done, deadline):
    """Samples the gateway until done() or `deadline`; True when it was cut past --stop_at_rss_mib first."""
    while not done() and time.monotonic() < deadline:
        if meter.sample() > a.stop_at_rss_mib * MIB:
            return True
        time.sleep(0.02)
    return False


def settle(meter, a):
    end = time.monotonic()
    while time.monotonic() < end + a.settle_s:
        meter.sample()
        time.sleep(0.05)
    meter.end()


def until_closed(meter, pipes, a, start, what):
    """Drives `pipes`, which never read, until the gateway has closed them all (or --flood_timeout_s from
    `start`), then lets the gateway settle; what they could write and when they were closed, as text."""
    driver = Driver(pipes)
    # A connection the gateway closed while its answers filled this side's window never shows its end
    # here: the gateway's side tells.

    def gone():
        return sum(p.closed or "%s:%d" % p.local not in meter.peers for p in pipes)

    meter.last_queues = 0.0
    meter.sample()  # the peers, the new connections among them
    cut = sample_until(meter, a, lambda: gone() == len(pipes), start + a.flood_timeout_s)
    waited_s = time.monotonic() - start
    driver.stop()
    closed = gone()
    written = sorted(p.written for p in pipes)
    for p in pipes:
        p.close()
    settle(meter, a)
    return ("%s each could write %d to %d (%d in all); after %.1f s closed by the gateway %d%s"
            % (what, written[0], written[-1], sum(written), waited_s, closed,
               " (cut at %d MiB of gateway RSS)" % a.stop_at_rss_mib if cut else ""))


def unread_flood(gw, devices, port, a):
    meter = Meter(gw.pid, port)
    ka_before = keepalives(devices)
    start = time.monotonic()
    pipes = connect_all(port, sources(50, a.unread_sources, a.unread_connections), a.unread_registers, 0)
    connected_s = time.monotonic() - start
    written = until_closed(meter, pipes, a, start, "REGISTERs")
    print("%d connections from %d addresses x %d REGISTERs, never read (connected in %.1f s): %s"
          % (a.unread_connections, min(a.unread_sources, a.unread_connections), a.unread_registers, connected_s,
             written))
    print(meter.text(a.settle_s))
    print("  keepalives of the registered devices over the flood and the %d s after: %s"
          % (a.settle_s, keepalive_text(ka_before, keepalives(devices))))


def registered_flood(gw, devices, port, a):
    rss_unregistered = tcp.rss_kib(gw.pid) * 1024
    start = time.monotonic()
    addrs = sources(90, a.registered_sources, a.registered_connections)
    pipes = [RegisteredPipe(port, source, a.registered_keepalives, "3402000000132%07d" % (1000000 + i))
             for i, source in enumerate(addrs)]
    registered_s = time.monotonic() - start
    statuses = {}
    for p in pipes:
        statuses[p.registered] = statuses.get(p.registered, 0) + 1
    # The queries that follow each registration go out 1 and 2 s after it, unread like the rest.
    time.sleep(a.registered_pause_s)
    meter = Meter(gw.pid, port)
    ka_before = keepalives(devices)
    written = until_closed(meter, pipes, a, time.monotonic(), "keepalives")
    print("%d connections from %d addresses, each registering a device with the domain's password (in %.1f s; "
          "final answers %s; gateway RSS %.1f MiB before, %.1f MiB %d s after), then %d keepalives, never read: %s"
          % (a.registered_connections, min(a.registered_sources, a.registered_connections), registered_s,
             ", ".join("%d: %d" % kv for kv in sorted(statuses.items())), mib(rss_unregistered), mib(meter.rss[0]),
             a.registered_pause_s, a.registered_keepalives, written))
    print(meter.text(a.settle_s))
    print("  keepalives of the registered devices over the flood and the %d s after: %s"
          % (a.settle_s, keepalive_text(ka_before, keepalives(devices))))


def slow_flood(gw, devices, port, a):
    meter = Meter(gw.pid, port)
    ka_before = keepalives(devices)
    pipes = connect_all(port, sources(120, a.slow_connections, a.slow_connections), a.slow_registers,
                        a.slow_read_bytes_per_s, a.slow_mss, a.slow_receive_buffer)
    driver = Driver(pipes)
    cut = sample_until(meter, a, lambda: all(p.closed for p in pipes), time.monotonic() + a.slow_s)
    driver.stop()
    closed = sum(p.closed for p in pipes)
    after = sorted(p.closed_after for p in pipes if p.closed)
    written = sorted(p.written for p in pipes)
    answers = sum(len(p.call_ids) for p in pipes)
    ordered = in_order(pipes)
    for p in pipes:
        p.close()
    settle(meter, a)
    print("%d connections x %d REGISTERs, answers read at %d bytes/s each (segments of %s, receive buffer %s), "
          "for %d s: REGISTERs each could write %d to %d; %d answers read (%s), %s; closed by the gateway %d%s"
          % (a.slow_connections, a.slow_registers, a.slow_read_bytes_per_s,
             "%d bytes" % a.slow_mss if a.slow_mss else "loopback's size",
             "%d bytes" % a.slow_receive_buffer if a.slow_receive_buffer else "the kernel's",
             a.slow_s, written[0], written[-1],
             answers, statuses_text(pipes), "each connection's in the order sent" if ordered else "OUT OF ORDER",
             closed, (" %.1f to %.1f s after they opened" % (after[0], after[-1]) if after else "") +
             (" (cut at %d MiB of gateway RSS)" % a.stop_at_rss_mib if cut else "")))
    print(meter.text(a.settle_s))
    print("  keepalives of the registered devices meanwhile and the %d s after: %s"
          % (a.settle_s, keepalive_text(ka_before, keepalives(devices))))


def read_flood(gw, devices, port, a):
    meter = Meter(gw.pid, port)
    ka_before = keepalives(devices)
    start = time.monotonic()
    pipes = connect_all(port, sources(70, a.read_connections, a.read_connections), a.read_registers, None)
    driver = Driver(pipes)
    cut = sample_until(meter, a, lambda: all(len(p.call_ids) == a.read_registers or p.closed for p in pipes),
                       start + a.read_timeout_s)
    took = time.monotonic() - start
    driver.stop()
    closed = sum(p.closed for p in pipes)
    answers = sum(len(p.call_ids) for p in pipes)
    ordered = in_order(pipes)
    for p in pipes:
        p.close()
    meter.end()
    print("%d connections x %d REGISTERs, answers read: %d answers in %.1f s (%.0f/s), %s; %s; closed by the "
          "gateway %d%s" % (a.read_connections, a.read_registers, answers, took, answers / took if took else 0,
                            statuses_text(pipes), "each connection's in the order sent" if ordered else "OUT OF ORDER",
                            closed, " (cut at %d MiB of gateway RSS)" % a.stop_at_rss_mib if cut else ""))
    print(meter.text())
    print("  keepalives of the registered devices meanwhile: %s" % keepalive_text(ka_before, keepalives(devices)))


class Wrapped:
    """The gateway started under a wrapper program: `pid` is the gateway's own (the wrapper's, or one of its
    descendants); it is stopped with SIGTERM, then the wrapper is waited for."""

    def __init__(self, gw, binary):
        self.gw = gw
        self.pid = wait_for(lambda: self.find(gw.pid, os.path.realpath(binary)), 30, "the wrapped gateway")

    @staticmethod
    def find(pid, binary):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == binary:
                return pid
        except OSError:
            pass
        for kid in children_of(pid):
            found = Wrapped.find(kid, binary)
            if found:
                return found
        return None

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            self.gw.p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pass
        self.gw.close()


def run_scenario(name, flood, a):
    cfg = reg.sim_config()
    sim = reg.PlatformSim(reg.PLATFORM_SIM, cfg)
    gw = None
    devices = {}
    try:
        log_dir = tempfile.mkdtemp(prefix="tcp-pipelining-logs-")
        flags = ["--sip_t1_ms=500", "--logtostderr=0", "--alsologtostderr=1", "--log_dir=" + log_dir]
        if a.gateway_wrapper:
            script = os.path.join(log_dir, "gateway.sh")
            with open(script, "w") as f:
                f.write('#!/bin/sh\nexec %s %s "$@"\n' % (a.gateway_wrapper, a.ambrelo))
            os.chmod(script, 0o755)
            reg.AMBRELO = script
        gw = reg.Gateway(sim.addr, *(flags + a.gateway_flags.split()))
        if a.gateway_wrapper:
            gw = Wrapped(gw, a.ambrelo)
        ports = {"udp": int(cfg["gb"]["sip_udp_port"]), "tcp": int(cfg["gb"]["sip_tcp_port"])}
        for kind, first_id in (("udp", "34020000001320000001"), ("tcp", "34020000001320000002")):
            devices[kind] = reg.DeviceSim(ports[kind], "--transport=" + kind, "--first_id=" + first_id,
                                          "--keepalive_ms=%d" % a.keepalive_ms)
        for kind, dev in devices.items():
            dev.wait_state("#0", "registered")
            wait_for(lambda: dev.status("#0")["ka_ok"] >= 1, 10, "the %s device's first keepalive answered" % kind)
        time.sleep(2)
        print("[%s] load average before: %s" % (name, " ".join(open("/proc/loadavg").read().split(" ")[:3])))
        flood(gw, devices, ports["tcp"], a)
        print("[%s] load average after: %s" % (name, " ".join(open("/proc/loadavg").read().split(" ")[:3])))
        sys.stdout.flush()
    finally:
        for p in list(devices.values()) + [gw, sim]:
            if p:
                p.close()


SCENARIOS = {"unread": unread_flood, "slow": slow_flood, "read": read_flood, "registered": registered_flood}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform_sim", required=True)
    ap.add_argument("--device_sim", required=True)
    ap.add_argument("--scenarios", default="unread,slow,read,registered", help="which to play, in order, comma-separated")
    ap.add_argument("--unread_connections", type=int, default=64)
    ap.add_argument("--unread_sources", type=int, default=8, help="source addresses the unread connections share")
    ap.add_argument("--unread_registers", type=int, default=20000)
    ap.add_argument("--slow_connections", type=int, default=50)
    ap.add_argument("--slow_registers", type=int, default=12000)
    ap.add_argument("--slow_read_bytes_per_s", type=int, default=1024)
    ap.add_argument("--slow_s", type=int, default=25,
                    help="how long the slow readers are kept (the idle time-out, 30 s, ends them after)")
    ap.add_argument("--slow_mss", type=int, default=1460, help="the slow readers' largest segment (0: loopback's)")
    ap.add_argument("--slow_receive_buffer", type=int, default=4096,
                    help="the slow readers' receive buffer (0: the kernel's)")
    ap.add_argument("--read_connections", type=int, default=2)
    ap.add_argument("--read_registers", type=int, default=50000)
    ap.add_argument("--registered_connections", type=int, default=1000)
    ap.add_argument("--registered_sources", type=int, default=8,
                    help="source addresses the registered connections share")
    ap.add_argument("--registered_keepalives", type=int, default=4000)
    ap.add_argument("--registered_pause_s", type=int, default=3,
                    help="seconds between the last registration and the keepalives")
    ap.add_argument("--keepalive_ms", type=int, default=1000)
    ap.add_argument("--flood_timeout_s", type=int, default=120,
                    help="longest the gateway is waited for to close the connections that read nothing")
    ap.add_argument("--read_timeout_s", type=int, default=300, help="longest the reading connections are waited for")
    ap.add_argument("--settle_s", type=int, default=20, help="seconds after the connections end until 'after'")
    ap.add_argument("--stop_at_rss_mib", type=int, default=4096, help="a scenario is cut past this gateway RSS")
    ap.add_argument("--gateway_flags", default="", help="more flags for the gateway, blank-separated")
    ap.add_argument("--gateway_wrapper", default="", help="a command the gateway is run under, e.g. heaptrack")
    a = ap.parse_args()
    print("command: " + " ".join(sys.argv))
    a.ambrelo = os.path.abspath(a.ambrelo)
    reg.AMBRELO, reg.PLATFORM_SIM, reg.DEVICE_SIM = a.ambrelo, os.path.abspath(a.platform_sim), \
        os.path.abspath(a.device_sim)
    reg.KEYS = os.path.join(HERE, "..", "..", "tools", "platform-sim", "testdata")
    for name in a.scenarios.split(","):
        if name not in SCENARIOS:
            ap.error("no scenario " + name)
    for name in a.scenarios.split(","):
        run_scenario(name, SCENARIOS[name], a)


if __name__ == "__main__":
    main()
