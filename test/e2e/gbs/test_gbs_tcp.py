"""The gateway's SIP TCP port against connections that are left open, on loopback with platform-sim and
device-sim.

    test_gbs_tcp.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]

Silent connections are closed after the idle time and trickling ones after the message time, and so
are connections that keep sending requests the gateway refuses (REGISTERs without credentials,
keepalives of no registered device), while a device registered over TCP keeps its connection past the
idle time between its keepalives; past the cap a new connection is closed at once. What was closed is
counted in a periodic line, not one per connection.
"""
import os
import re
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
from simproc import wait_for  # noqa: E402

CLOSED_LINE = re.compile(r"sip tcp \d+ in the last 10 s: (?:refused (\d+) connections over the caps "
                         r"\((\d+) in all, (\d+) from one address\), )?(?:could not accept \d+ times[^,]*, )?"
                         r"closed (\d+) for a message slower than "
                         r"\d+ ms and (\d+) idle")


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


def main():
    unittest.main(argv=[sys.argv[0]] + reg.take_paths(), verbosity=2)


if __name__ == "__main__":
    main()
