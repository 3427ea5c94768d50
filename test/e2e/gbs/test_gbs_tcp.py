"""The gateway's SIP TCP port against connections that are left open, on loopback with platform-sim and
device-sim.

    test_gbs_tcp.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]

Silent connections are closed after the idle time and trickling ones after the message time, and so
are connections that keep sending requests the gateway refuses (REGISTERs without credentials,
keepalives of no registered device), while a device registered over TCP keeps its connection past the
idle time between its keepalives; past the cap a new connection is closed at once. What was closed is
counted in a periodic line, not one per connection. Many connections that pipeline REGISTERs and never
read their answers cost a bounded amount, together past what all connections may hold, and are closed,
while registered devices are served; so do many devices registered with the domain's password that
pipeline keepalives and never read; one that pipelines and reads gets every answer, in order.
"""
import contextlib
import hashlib
import os
import re
import select
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
from simproc import SAMPLE_CONFIG, wait_for  # noqa: E402
from test_gbs_sip import rss_kib  # noqa: E402

CLOSED_LINE = re.compile(r"sip tcp \d+ in the last 10 s: (?:refused (\d+) connections over the caps "
                         r"\((\d+) in all, (\d+) from one address\), )?(?:could not accept \d+ times[^,]*, )?"
                         r"closed (\d+) for a message slower than "
                         r"\d+ ms and (\d+) idle")
UNREAD_LINE = re.compile(r"sip tcp \d+ in the last 10 s: .* idle, (\d+) whose peer read nothing for \d+ ms")
PRESSED_LINE = re.compile(r"sip tcp \d+ in the last 10 s: .*, paused (\d+) times while all held over "
                          r"([\d.]+) MiB")


def closes_counted(log):
    """What the periodic lines in `log` count: connections closed, for whatever reason, and of them those
    whose peer read nothing."""
    unread = sum(int(n) for n in UNREAD_LINE.findall(log))
    return sum(int(slow) + int(idle) for *_, slow, idle in CLOSED_LINE.findall(log)) + unread, unread


def closed_by_peer(sock, timeout):
    """Whether the gateway closes `sock` within `timeout` seconds (anything it sends is read past)."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class Trickler(threading.Thread):
    """Sends a REGISTER one byte at a time, `gap` seconds apart, until the gateway closes the connection."""

    def __init__(self, port, gap):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.gap = gap
        self.closed_after = None
        self.stop = False
        self.start()

    def run(self):
        local = self.sock.getsockname()
        text = ("REGISTER sip:%s@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bKtrickle\r\n"
                % (reg.PLATFORM_ID, local[0], local[1])).encode()
        t0 = time.monotonic()
        for i in range(len(text)):
            if self.stop:
                return
            try:
                self.sock.send(text[i:i + 1])
            except OSError:
                self.closed_after = time.monotonic() - t0
                return
            # A closed connection shows on the next send or as the end of the stream.
            self.sock.settimeout(self.gap)
            try:
                if self.sock.recv(4096) == b"":
                    self.closed_after = time.monotonic() - t0
                    return
            except socket.timeout:
                pass
            except OSError:
                self.closed_after = time.monotonic() - t0
                return

    def close(self):
        self.stop = True
        self.join(5)
        self.sock.close()


def register_without_credentials(device_id, local, n):
    return ("REGISTER sip:%s@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bKreg%d\r\n"
            "From: <sip:%s@3402000000>;tag=r%d\r\nTo: <sip:%s@3402000000>\r\nCall-ID: reg-%s-%d\r\n"
            "CSeq: %d REGISTER\r\nContact: <sip:%s@%s:%d>\r\nMax-Forwards: 70\r\nExpires: 3600\r\n"
            "Content-Length: 0\r\n\r\n"
            % (reg.PLATFORM_ID, local[0], local[1], n, device_id, n, device_id, device_id, local[1], n + 1,
               device_id, local[0], local[1]))


def keepalive(device_id, local, n):
    body = ('<?xml version="1.0" encoding="GB2312"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n'
            "<SN>%d</SN>\r\n<DeviceID>%s</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n" % (n + 1, device_id))
    return ("MESSAGE sip:%s@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bKka%d\r\n"
            "From: <sip:%s@3402000000>;tag=k%d\r\nTo: <sip:%s@3402000000>\r\nCall-ID: ka-%s-%d\r\n"
            "CSeq: %d MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nMax-Forwards: 70\r\n"
            "Content-Length: %d\r\n\r\n%s"
            % (reg.PLATFORM_ID, local[0], local[1], n, device_id, n, reg.PLATFORM_ID, device_id, local[1], n + 1,
               len(body), body))


def register_with_digest(device_id, local, n, nonce):
    """register_without_credentials with Digest credentials for `nonce`: the domain's password, as every
    device of a site that shares one answers (the realm is the platform's id)."""
    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    uri = "sip:%s@3402000000" % reg.PLATFORM_ID
    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (device_id, reg.PLATFORM_ID, SAMPLE_CONFIG["gb"]["password"])),
                                 nonce, md5("REGISTER:" + uri)))
    auth = 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n' % (
        device_id, reg.PLATFORM_ID, nonce, uri, response)
    return register_without_credentials(device_id, local, n).replace("Content-Length:", auth + "Content-Length:", 1)


def answer_head(sock):
    """The head of the next answer on blocking `sock` (a REGISTER's answers have no body)."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("the gateway closed the connection")
        got += chunk
    return got[:got.index(b"\r\n\r\n") + 2]


def register_over(sock, device_id):
    """Registers device_id with Digest on blocking connection `sock`, as a device does; the final status."""
    local = sock.getsockname()
    sock.sendall(register_without_credentials(device_id, local, 0).encode())
    challenge = answer_head(sock)
    nonce = re.search(rb'nonce="([^"]+)"', challenge)
    if not nonce:
        return int(challenge[8:11])
    sock.sendall(register_with_digest(device_id, local, 1, nonce.group(1).decode()).encode())
    return int(answer_head(sock)[8:11])


class Refused(threading.Thread):
    """From `source`, sends `request(local, n)` every `gap` seconds on one connection, reading the answers,
    until the gateway closes the connection."""

    def __init__(self, port, gap, request, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.connected_at = time.monotonic()
        self.gap = gap
        self.request = request
        self.answers = b""
        self.closed_after = None
        self.stop = False
        self.start()

    def statuses(self):
        return [int(code) for code in re.findall(rb"SIP/2\.0 (\d{3}) ", self.answers)]

    def run(self):
        local = self.sock.getsockname()
        n = 0
        while not self.stop:
            try:
                self.sock.sendall(self.request(local, n).encode())
            except OSError:
                self.closed_after = time.monotonic() - self.connected_at
                return
            n += 1
            due = time.monotonic() + self.gap
            while time.monotonic() < due:
                self.sock.settimeout(max(due - time.monotonic(), 0.01))
                try:
                    data = self.sock.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if data == b"":
                    self.closed_after = time.monotonic() - self.connected_at
                    return
                self.answers += data

    def close(self):
        self.stop = True
        self.join(5)
        self.sock.close()
def register(n, prefix, local, gateway_port):
    """The n-th REGISTER of a pipelining connection: no credentials, from an id no device registered."""
    call_id = "%s-%d" % (prefix, n)
    from_id = "3402000000139%07d" % (n % 10 ** 7)
    lines = ["REGISTER sip:%s@127.0.0.1:%d SIP/2.0" % (reg.PLATFORM_ID, gateway_port),
             "Via: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bK%s" % (local[0], local[1], call_id),
             "From: <sip:%s@3402000000>;tag=t%d" % (from_id, n), "To: <sip:%s@3402000000>" % from_id,
             "Call-ID: " + call_id, "CSeq: 1 REGISTER", "Contact: <sip:%s@%s:%d>" % (from_id, local[0], local[1]),
             "Max-Forwards: 70", "Expires: 3600", "Content-Length: 0"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


ANSWER_HEAD_END = re.compile(rb"\r\n\r\n")
CALL_ID = re.compile(rb"\r\nCall-ID:\s*([^\r\n]*)", re.I)


class Pipeliner:
    """One TCP connection from `source` that writes `count` REGISTERs back to back, as one sendall would;
    with `read`, a thread of its own reads the answers (their statuses and Call-IDs, in order);
    `receive_buffer`: its socket's (0: the kernel's)."""

    def __init__(self, gateway_port, source, count, read, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", gateway_port))
        self.sock.settimeout(60)
        local = self.sock.getsockname()
        self.prefix = "pipe-%s-%d" % (source, local[1])
        self.data = self.requests(count, local, gateway_port)
        self.sent = 0
        self.write_failed = False
        self.statuses, self.call_ids = [], []
        self.threads = [threading.Thread(target=self._write, daemon=True)]
        if read:
            self.threads.append(threading.Thread(target=self._read, daemon=True))
        for t in self.threads:
            t.start()

    def requests(self, count, local, gateway_port):
        return b"".join(register(n, self.prefix, local, gateway_port) for n in range(count))

    def expected_call_ids(self, count):
        return ["%s-%d" % (self.prefix, n) for n in range(count)]

    def writing(self):
        return self.threads[0].is_alive()

    def closed_by_gateway(self):
        """Whether the gateway closed the connection (a write failed, or the socket shows its end),
        without reading any of what it holds."""
        if self.write_failed:
            return True
        p = select.poll()
        p.register(self.sock, select.POLLRDHUP)
        return any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, ev in p.poll(0))

    def _write(self):
        view = memoryview(self.data)
        while self.sent < len(self.data):
            try:
                self.sent += self.sock.send(view[self.sent:self.sent + (1 << 20)])
            except socket.timeout:
                return
            except OSError:
                self.write_failed = True
                return

    def _read(self):
        got = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            got += chunk
            start = 0
            for m in ANSWER_HEAD_END.finditer(got):  # a 401 has no body
                answer = got[start:m.start()]
                start = m.end()
                self.statuses.append(int(answer[8:11]))
                c = CALL_ID.search(answer)
                self.call_ids.append(c.group(1).decode() if c else "")
            got = got[start:]

    def close(self):
        self.sock.close()
        for t in self.threads:
            t.join(5)


class RegisteredPipeliner(Pipeliner):
    """A connection that registers `device_id` with Digest first, then, once `go` is set, writes `count`
    keepalives of that device back to back and never reads; `registered`: the status of its REGISTER's
    final answer. Its receive buffer is small, so that its kernel takes few of the answers it leaves
    unread."""

    def __init__(self, gateway_port, source, count, device_id, go):
        self.device_id, self.go = device_id, go
        super().__init__(gateway_port, source, count, read=False, receive_buffer=4096)

    def requests(self, count, local, gateway_port):
        self.registered = register_over(self.sock, self.device_id)
        return b"".join(keepalive(self.device_id, local, n).encode() for n in range(count))

    def _write(self):
        if self.go.wait(120):
            super()._write()


@contextlib.contextmanager
def small_quarantine():
    """The sanitizer's quarantine of freed memory kept small, so that the RSS of a gateway started within
    shows what it holds."""
    asan = os.environ.get("ASAN_OPTIONS")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
    try:
        yield
    finally:
        if asan is None:
            del os.environ["ASAN_OPTIONS"]
        else:
            os.environ["ASAN_OPTIONS"] = asan


# How far connections that pipeline and never read may raise the gateway's RSS here (sanitizer build,
# busy machine): their bounded unanswered requests and unwritten answers, the challenges issued, buffers
# and the allocator's slack. The benchmark has the figure that counts.
PIPELINE_RSS_BOUND_KIB = 192 * 1024
PIPELINERS = 96


class TcpConnectionsTest(reg.GatewayTest):
    def closed_lines(self):
        return [tuple(int(x or 0) for x in m.groups()) for m in CLOSED_LINE.finditer(self.gw.stderr())]

    def test_idle_trickling_and_refused_connections_close_while_a_registered_device_keeps_its_own(self):
        self.start(reg.sim_config(), "--sip_tcp_idle_timeout_ms=1500", "--sip_tcp_message_timeout_ms=1000")
        # Keepalives less often than the idle time: only the registration holds the device's connection.
        # Its subscriptions are refused, so no dialog keeps the connection in use instead.
        registered = "34020000001320003001"
        dev = self.devsim("tcp", "--first_id=" + registered, "--keepalive_ms=4000", "--autostart=false")
        dev.cmd("behave #0 SUBSCRIBE error:403")
        dev.cmd("register #0")
        dev.wait_state("#0", "registered")
        wait_for(lambda: dev.status("#0")["ka_ok"] >= 1, 10, "the device's first keepalive answered")
        before = dev.status("#0")

        silent = [socket.create_connection(("127.0.0.1", self.tcp), timeout=5) for _ in range(20)]
        self.cleanup.append(lambda: [s.close() for s in silent])
        tricklers = [Trickler(self.tcp, 0.3) for _ in range(5)]
        self.cleanup.append(lambda: [t.close() for t in tricklers])
        # Whole requests, refused, several times within each idle time: refusals keep nothing open.
        kinds = [
            ("a REGISTER without credentials", 401,
             lambda local, n: register_without_credentials("34020000001320003101", local, n), "127.0.0.1"),
            ("a keepalive of no registered device", 403,
             lambda local, n: keepalive("34020000001320003102", local, n), "127.0.0.1"),
            ("a keepalive in the registered device's name from another address", 403,
             lambda local, n: keepalive(registered, local, n), "127.0.0.2"),
        ]
        refused = [(what, status, Refused(self.tcp, 0.4, request, source))
                   for what, status, request, source in kinds for _ in range(2)]
        self.cleanup.append(lambda: [r.close() for _, _, r in refused])
        t0 = time.monotonic()
        for s in silent:
            self.assertTrue(closed_by_peer(s, 15), "a silent connection left open")
        for t in tricklers:
            t.join(15)
            self.assertIsNotNone(t.closed_after, "a trickling REGISTER left open")
            self.assertLess(t.closed_after, 10)
        for what, status, r in refused:
            r.join(15)
            self.assertIsNotNone(r.closed_after, "%s, refused again and again, kept its connection" % what)
            # Closed by the idle time-out, counted from the accept (the sweep may go late, never early).
            self.assertGreaterEqual(r.closed_after, 1.0, what)
            self.assertLess(r.closed_after, 12, what)
            self.assertGreaterEqual(len(r.statuses()), 2, what)
            self.assertEqual(set(r.statuses()), {status}, what)
        # The device over three keepalive periods, well past the idle time: its connection stays open,
        # every keepalive answered.
        wait_for(lambda: time.monotonic() - t0 > 12 and dev.status("#0")["ka_ok"] >= before["ka_ok"] + 3, 30,
                 "three more keepalives")
        after = dev.status("#0")
        self.assertEqual(after["ka_timeout"], before["ka_timeout"], after)
        self.assertEqual(after["ka_fail"], before["ka_fail"], after)
        self.assertEqual([e for e in dev.cmd("events #0") if e.get("ev", {}).get("event") == "tcp-closed"], [])
        # Counted in the periodic line (the first one comes within 10 s of the closing).
        wait_for(lambda: sum(line[4] for line in self.closed_lines()) >= 20 + len(refused), 25,
                 "the line counting idle closes")
        lines = self.closed_lines()
        self.assertGreaterEqual(sum(line[3] for line in lines), 5, lines)
        self.assertLessEqual(len(lines), 4, "a line per connection")

    def test_past_the_caps_a_new_connection_is_closed_at_once(self):
        for flag, cap in (("--sip_tcp_max_connections_per_ip", 6), ("--sip_tcp_max_connections", 4)):
            with self.subTest(flag=flag):
                self.setUp()
                try:
                    self.start(reg.sim_config(), "%s=%d" % (flag, cap), "--sip_tcp_idle_timeout_ms=60000")
                    held = [socket.create_connection(("127.0.0.1", self.tcp), timeout=5) for _ in range(cap)]
                    self.cleanup.append(lambda: [s.close() for s in held])
                    extra = [socket.create_connection(("127.0.0.1", self.tcp), timeout=5) for _ in range(3)]
                    self.cleanup.append(lambda: [s.close() for s in extra])
                    for s in extra:
                        self.assertTrue(closed_by_peer(s, 3), "a connection past the cap left open")
                    # Those within the cap are served: a request on one is answered.
                    s = held[0]
                    local = s.getsockname()
                    s.sendall(("OPTIONS sip:%s@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;rport;branch=z9hG4bKcap\r\n"
                               "From: <sip:34020000001320003999@3402000000>;tag=c\r\nTo: <sip:%s@3402000000>\r\n"
                               "Call-ID: cap-%d\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                               % (reg.PLATFORM_ID, local[0], local[1], reg.PLATFORM_ID, cap)).encode())
                    s.settimeout(5)
                    self.assertTrue(s.recv(4096).startswith(b"SIP/2.0 "))
                    wait_for(lambda: sum(line[0] for line in self.closed_lines()) >= 3, 25, "the line counting refusals")
                finally:
                    self.tearDown()
                    self.cleanup = []


def rss_while_writing(gw, pipes, timeout):
    """The gateway's RSS in KiB, from now on every 0.1 s while any of `pipes` writes (for up to `timeout` s),
    then for 3 s more while what was taken is worked off."""
    rss = [rss_kib(gw.pid)]
    deadline = time.monotonic() + timeout
    while any(p.writing() for p in pipes) and time.monotonic() < deadline:
        rss.append(rss_kib(gw.pid))
        time.sleep(0.1)
    for _ in range(30):
        rss.append(rss_kib(gw.pid))
        time.sleep(0.1)
    return rss


class DevicesKeepingAlive:
    """A TCP and a UDP device that keep alive beside a flood, and the check that the flood cost them nothing."""

    def keeping_alive(self, first_id):
        """A TCP and a UDP device that keep alive every 0.5 s, registered; their counts so far."""
        devices = {kind: self.devsim(kind, "--first_id=%s%d" % (first_id, n), "--keepalive_ms=500",
                                     "--txn_timeout_ms=15000")
                   for n, kind in ((1, "tcp"), (2, "udp"))}
        for dev in devices.values():
            dev.wait_state("#0", "registered")
            wait_for(lambda: dev.status("#0")["ka_ok"] >= 2, 10, "the device's keepalives answered")
        return devices, {kind: dev.status("#0") for kind, dev in devices.items()}

    def assert_kept_alive(self, devices, before):
        """Every keepalive of `devices` since `before` answered, and more of them coming; the TCP device's
        connection never closed."""
        for kind, dev in devices.items():
            wait_for(lambda: dev.status("#0")["ka_ok"] >= before[kind]["ka_ok"] + 4, 10, kind + " keepalives")
            after = dev.status("#0")
            self.assertEqual((after["ka_timeout"], after["ka_fail"]),
                             (before[kind]["ka_timeout"], before[kind]["ka_fail"]), (kind, after))
        self.assertEqual([e for e in devices["tcp"].cmd("events #0") if e.get("ev", {}).get("event") == "tcp-closed"],
                         [])


class TcpPipeliningTest(DevicesKeepingAlive, reg.GatewayTest):
    def test_pipelined_registers_never_read_cost_a_bounded_amount_while_devices_are_served(self):
        # What all connections may hold together is small here, so that they pass it; the challenges kept
        # are few, so that the RSS shows what the connections cost.
        with small_quarantine():
            self.start(reg.sim_config(), "--sip_tcp_message_timeout_ms=2000", "--sip_tcp_idle_timeout_ms=60000",
                       "--register_challenge_max=1024", "--sip_tcp_max_buffered_bytes=%d" % (2 << 20))
        # The REGISTERs taken before the bound holds wait for the gateway ahead of the devices' keepalives:
        # seconds under the sanitizer.
        devices, before = self.keeping_alive("3402000000132000320")
        rss = [rss_kib(self.gw.pid)]
        # Many connections of 3,000 REGISTERs each (some 1.1 MB), from a few addresses.
        pipes = [Pipeliner(self.tcp, "127.0.0.%d" % (50 + i % 8), 3000, read=False) for i in range(PIPELINERS)]
        self.cleanup.append(lambda: [p.close() for p in pipes])
        rss += rss_while_writing(self.gw, pipes, 90)
        self.assertLess(max(rss) - rss[0], PIPELINE_RSS_BOUND_KIB, rss[::10])
        # Closed once nothing of what waits for them has been read for the message time: on a loaded machine
        # the last some 30 s after the flood began.
        wait_for(lambda: all(p.closed_by_gateway() for p in pipes), 90, "the connections that read nothing closed")
        # The devices were served throughout, and still are.
        self.assert_kept_alive(devices, before)
        # Every close the test saw is counted in the periodic lines, with the pauses of connections while
        # all held past the bound: as connections whose peer read nothing or, on a loaded machine, many of
        # them as closed for a message slower than the message time (the gateway itself came late to the
        # rest of a message it had begun to read).
        wait_for(lambda: closes_counted(self.gw.stderr())[0] >= len(pipes), 30, "the lines counting every close")
        self.assertGreater(closes_counted(self.gw.stderr())[1], 0, "no close of a peer that read nothing")
        self.assertEqual({held for _, held in PRESSED_LINE.findall(self.gw.stderr())}, {"2.0"})

    def test_a_pipelining_connection_that_reads_gets_every_answer_in_order(self):
        self.start(reg.sim_config())
        count = 5000
        pipe = Pipeliner(self.tcp, "127.0.0.60", count, read=True)
        self.cleanup.append(pipe.close)
        wait_for(lambda: len(pipe.call_ids) >= count, 120, "an answer to every REGISTER")
        self.assertEqual(pipe.call_ids, pipe.expected_call_ids(count))
        self.assertEqual(set(pipe.statuses), {401})
        self.assertFalse(pipe.closed_by_gateway())


# Registered devices' connections that pipeline keepalives and never read. Read as usual, each is read up
# to its own bounds again and again; paced, all of them together give fewer requests than if each had given
# as many as may wait for their answers on one connection (--sip_tcp_max_unanswered_per_connection, 128).
REGISTERED_PIPELINERS = 300
REGISTERED_KEEPALIVES = 1500
UNANSWERED_PER_CONNECTION = 128
# The SIP traffic line's count of what came in on the TCP port ("... (udp 5060: r/a/d; tcp 5060: r/a/d)").
TCP_TRAFFIC = re.compile(r"sip in the last [^:]+: received [^(]*\([^)]*\btcp \d+: (\d+)/\d+/\d+")


class RegisteredPipeliningTest(DevicesKeepingAlive, reg.GatewayTest):
    def tcp_requests_taken(self):
        """The requests the gateway took off its SIP TCP port, as its periodic lines count them."""
        return [int(n) for n in TCP_TRAFFIC.findall(self.gw.stderr())]

    def test_registered_devices_that_pipeline_keepalives_never_read_are_paced_while_devices_keep_alive(self):
        # What all connections may hold together is small here, so that they pass it, and so are the
        # requests the port takes at once, so that what it takes shows in the devices' keepalives.
        with small_quarantine():
            self.start(reg.sim_config(), "--sip_tcp_message_timeout_ms=8000", "--sip_tcp_idle_timeout_ms=60000",
                       "--sip_max_awaiting=1024", "--sip_tcp_max_buffered_bytes=%d" % (2 << 20))
        devices, before = self.keeping_alive("3402000000132000330")
        # Each registers with the domain's password; once all are, they write their keepalives (some 0.8 MB
        # each) at once, from a few addresses, and read nothing.
        go = threading.Event()
        pipes = []
        self.cleanup.append(lambda: [p.close() for p in pipes])
        self.cleanup.append(go.set)
        for i in range(REGISTERED_PIPELINERS):
            pipes.append(RegisteredPipeliner(self.tcp, "127.0.0.%d" % (80 + i % 8), REGISTERED_KEEPALIVES,
                                             "3402000000132%07d" % (4000 + i), go))
        self.assertEqual({p.registered for p in pipes}, {200})
        go.set()
        rss = rss_while_writing(self.gw, pipes, 60)
        self.assertLess(max(rss) - rss[0], PIPELINE_RSS_BOUND_KIB, rss[::10])
        # Registered or not, a connection whose peer reads nothing of what waits for it is closed.
        wait_for(lambda: all(p.closed_by_gateway() for p in pipes), 60, "the connections that read nothing closed")
        # Past the bound each was read a request at a time, and only while its answers were read: far fewer
        # taken than read as usual, up to its own bounds, again and again.
        lines = len(self.tcp_requests_taken())
        wait_for(lambda: len(self.tcp_requests_taken()) > lines, 25, "a periodic line after the connections closed")
        self.assertLess(sum(self.tcp_requests_taken()), REGISTERED_PIPELINERS * UNANSWERED_PER_CONNECTION)
        self.assert_kept_alive(devices, before)


def main():
    unittest.main(argv=[sys.argv[0]] + reg.take_paths(), verbosity=2)


if __name__ == "__main__":
    main()
