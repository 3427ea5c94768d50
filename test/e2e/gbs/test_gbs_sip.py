"""The gateway's SIP port against requests nobody should be able to make it hold or act on, on loopback
with platform-sim and device-sim.

    test_gbs_sip.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]

An INVITE from an unregistered id is refused at once (and no 101 comes before), a flood of them leaves
a registered device's keepalives answered and drops nothing, one never acknowledged leaves nothing
behind (no answer repeated, RSS bounded), and a malformed or empty MESSAGE in a
registered device's name from another address is refused alike over UDP and TCP. Over UDP a request in
a registered device's name counts only from the port it registered from, whatever its Via names. Answers
go to the address a request came from, never to one its Via names in maddr.
"""
import hashlib
import os
import random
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
from simproc import SAMPLE_CONFIG, wait_for  # noqa: E402

PLATFORM_ID = reg.PLATFORM_ID
PASSWORD = SAMPLE_CONFIG["gb"]["password"]
REPORT = re.compile(r"sip in the last 10 s: received (\d+), answered (\d+), dropped (\d+)")


def first_line(data):
    return data.split(b"\r\n", 1)[0].decode("utf-8", "replace")


def header(data, name):
    m = re.search(rb"\r\n" + name.encode() + rb"\s*:\s*([^\r\n]*)", data, re.I)
    return m.group(1).decode() if m else ""


def request(method, from_id, local, gateway_port, transport, call_id, body=b"", to_id=PLATFORM_ID, branch=None):
    lines = ["%s sip:%s@127.0.0.1:%d SIP/2.0" % (method, to_id, gateway_port),
             "Via: SIP/2.0/%s %s:%d;rport;branch=z9hG4bK%s" % (transport, local[0], local[1], branch or call_id),
             "From: <sip:%s@3402000000>;tag=f%s" % (from_id, call_id[-8:]),
             "To: <sip:%s@3402000000>" % to_id, "Call-ID: " + call_id, "CSeq: 1 " + method,
             "Contact: <sip:%s@%s:%d>" % (from_id, local[0], local[1]), "Max-Forwards: 70"]
    if body:
        lines.append("Content-Type: " + ("application/sdp" if method == "INVITE" else "Application/MANSCDP+xml"))
    lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def ack_for(invite, answer):
    """The ACK of a non-2xx final answer: the INVITE's request line, Via and From, the answer's To."""
    lines = [first_line(invite).replace("INVITE", "ACK", 1), "Via: " + header(invite, "Via"),
             "From: " + header(invite, "From"), "To: " + header(answer, "To"),
             "Call-ID: " + header(invite, "Call-ID"), "CSeq: 1 ACK", "Max-Forwards: 70", "Content-Length: 0"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# How far a flood that leaves nothing behind may raise the gateway's RSS here (sanitizer build, busy
# machine): buffers, caches and the allocator's own slack. The benchmark has the figures that count.
RSS_GROWTH_BOUND_KIB = 64 * 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def unregistered_id():
    return "3402000000132%07d" % random.randrange(10 ** 7)


def same_port_on(addresses):
    """UDP sockets bound to one port on each of `addresses` (a few draws: a port free on the first may be
    taken on another)."""
    for _ in range(20):
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in addresses]
        try:
            socks[0].bind((addresses[0], 0))
            for s, address in zip(socks[1:], addresses[1:]):
                s.bind((address, socks[0].getsockname()[1]))
            return socks
        except OSError:
            for s in socks:
                s.close()
    raise AssertionError("no port free on all of %s" % (addresses,))


class Peer:
    """A SIP peer on one UDP socket, writing its requests by hand."""

    def __init__(self, gateway_port):
        self.port = gateway_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(3)
        self.local = self.sock.getsockname()

    def close(self):
        self.sock.close()

    def send(self, method, from_user, headers=(), body=b"", cseq=1, via=None):
        """The Call-ID of a new request; its top Via's sent-by and parameters are `via`, or this socket's
        address with rport."""
        call_id = "peer%016x" % random.getrandbits(64)
        via = via or "%s:%d;rport" % self.local
        lines = ["%s sip:%s@127.0.0.1:%d SIP/2.0" % (method, PLATFORM_ID, self.port),
                 "Via: SIP/2.0/UDP %s;branch=z9hG4bK%s" % (via, call_id),
                 "From: <sip:%s@3402000000>;tag=f%s" % (from_user, call_id[-8:]),
                 "To: <sip:%s@3402000000>" % PLATFORM_ID, "Call-ID: " + call_id, "CSeq: %d %s" % (cseq, method),
                 "Contact: <sip:%s@%s:%d>" % (from_user, self.local[0], self.local[1]), "Max-Forwards: 70",
                 "Expires: 3600"]
        lines.extend(headers)
        if body:
            lines.append("Content-Type: Application/MANSCDP+xml")
        lines.append("Content-Length: %d" % len(body))
        # A byte that is no UTF-8 is written into the text as its surrogate escape ("\udc85" for 0x85).
        self.sock.sendto(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + body,
                         ("127.0.0.1", self.port))
        return call_id

    def answer(self, call_id):
        """The final answer to the request of that Call-ID."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            data = self.sock.recv(65535)
            if header(data, "Call-ID") == call_id and int(first_line(data).split()[1]) >= 200:
                return data
        raise AssertionError("no answer to " + call_id)

    def status(self, call_id):
        return int(first_line(self.answer(call_id)).split()[1])

    def register_digest(self, device_id):
        """Registers with Digest as a device does; the final status."""
        challenge = self.answer(self.send("REGISTER", device_id))
        nonce = re.search(r'nonce="([^"]+)"', header(challenge, "WWW-Authenticate")).group(1)
        uri = "sip:%s@3402000000" % PLATFORM_ID

        def md5(text):
            return hashlib.md5(text.encode()).hexdigest()

        response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (device_id, PLATFORM_ID, PASSWORD)), nonce,
                                     md5("REGISTER:" + uri)))
        auth = 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"' % (
            device_id, PLATFORM_ID, nonce, uri, response)
        return self.status(self.send("REGISTER", device_id, [auth], cseq=2))


class AnswerReader:
    """A UDP socket on loopback whose answers a thread of its own hands to on_answer(status, data)."""

    def __init__(self, rcvbuf):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.local = self.sock.getsockname()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.closed:
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if data.startswith(b"SIP/2.0 "):
                self.on_answer(int(data[8:11]), data)

    def on_answer(self, status, data):
        raise NotImplementedError

    def close(self):
        self.closed = True
        self.reader.join(2)
        self.sock.close()


class Inviter(AnswerReader):
    """INVITEs from unregistered ids on one UDP socket; every answer is read, and a final one acknowledged
    as a caller does (unless `ack` is false, as a flood's sender would not)."""

    def __init__(self, gateway_port, ack=True):
        self.port = gateway_port
        self.ack = ack
        self.repeats = 0  # final answers that came again
        self.sent = {}      # call id -> (time sent, text)
        self.finals = {}    # call id -> (status, seconds after the send)
        self.provisional = {}  # call id -> statuses
        self.lock = threading.Lock()
        super().__init__(4 << 20)

    def on_answer(self, status, data):
        call_id = header(data, "Call-ID")
        with self.lock:
            sent = self.sent.get(call_id)
            if sent is None:
                return
            if status < 200:
                self.provisional.setdefault(call_id, []).append(status)
                return
            if call_id in self.finals:
                self.repeats += 1
            self.finals.setdefault(call_id, (status, time.monotonic() - sent[0]))
        if self.ack:
            self.sock.sendto(ack_for(sent[1], data), ("127.0.0.1", self.port))

    def invite(self, to_id=PLATFORM_ID):
        call_id = "flood%016x" % random.getrandbits(64)
        text = request("INVITE", unregistered_id(), self.local, self.port, "UDP", call_id, to_id=to_id)
        with self.lock:
            self.sent[call_id] = (time.monotonic(), text)
        self.sock.sendto(text, ("127.0.0.1", self.port))
        return call_id

    def answered(self):
        with self.lock:
            return dict(self.finals)


class SipPortTest(reg.GatewayTest):
    def reports(self):
        return [tuple(int(x) for x in m.groups()) for m in REPORT.finditer(self.gw.stderr())]

    def test_invite_from_an_unregistered_id_is_refused_at_once(self):
        self.start(reg.sim_config())
        inviter = Inviter(self.udp)
        self.cleanup.append(inviter.close)
        for to_id in (PLATFORM_ID, "34020000001320099999"):
            with self.subTest(to=to_id):
                call_id = inviter.invite(to_id)
                wait_for(lambda: call_id in inviter.answered(), 2, "a final answer to the INVITE")
                self.assertEqual(inviter.answered()[call_id][0], 403)
                # The stack's 100 Trying and nothing else before it.
                self.assertEqual(inviter.provisional.get(call_id, [100]), [100])

    def test_invite_flood_leaves_a_registered_device_answered(self):
        # A port that lets few requests wait: INVITEs left unanswered would fill it within the flood.
        self.start(reg.sim_config(), "--sip_max_awaiting=512")
        dev = self.devsim("udp", "--first_id=34020000001320001001", "--keepalive_ms=200")
        dev.wait_state("#0", "registered")
        wait_for(lambda: dev.status("#0")["ka_ok"] >= 2, 10, "the device's keepalives answered")
        reports_before = len(self.reports())
        before = dev.status("#0")
        inviter = Inviter(self.udp)
        self.cleanup.append(inviter.close)
        count, batch, pause = 3000, 30, 0.02  # about 1,500 a second for two seconds
        for _ in range(count // batch):
            for _ in range(batch):
                inviter.invite()
            time.sleep(pause)
        flood_end = time.monotonic()
        # Keepalives every 200 ms, all the while the flood lasted and since.
        wait_for(lambda: dev.status("#0")["ka_ok"] >= before["ka_ok"] + 10, 10, "keepalives answered")
        after = dev.status("#0")
        self.assertEqual(after["ka_timeout"], before["ka_timeout"], after)
        self.assertEqual(after["ka_fail"], before["ka_fail"], after)
        wait_for(lambda: len(inviter.answered()) == count, 20, "a final answer to every INVITE")
        self.assertEqual({s for s, _ in inviter.answered().values()}, {403})
        # The stack's count of what it dropped, over lines that cover the flood up to after its end.
        wait_for(lambda: len(self.reports()) > reports_before and time.monotonic() > flood_end + 10.5, 25,
                 "the traffic line after the flood")
        lines = self.reports()[reports_before:]
        self.assertGreaterEqual(sum(r for r, _, _ in lines), count, lines)
        self.assertEqual(sum(d for _, _, d in lines), 0, lines)

    def test_unacknowledged_invite_flood_holds_nothing(self):
        # Refused INVITEs that nobody acknowledges cost their answer and nothing more: no transaction kept
        # (and its answer repeated) until Timer H. T1 at its default, so such a transaction would stay 32 s;
        # the sanitizer's quarantine of freed memory kept small, so that RSS shows what the gateway holds.
        asan = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
        try:
            self.start(reg.sim_config(), "--sip_t1_ms=500")
        finally:
            if asan is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = asan
        dev = self.devsim("udp", "--first_id=34020000001320001201", "--keepalive_ms=200")
        dev.wait_state("#0", "registered")
        wait_for(lambda: dev.status("#0")["ka_ok"] >= 2, 10, "the device's keepalives answered")
        before = dev.status("#0")
        rss = [rss_kib(self.gw.pid)]
        inviter = Inviter(self.udp, ack=False)
        self.cleanup.append(inviter.close)
        count, batch, pause = 6000, 30, 0.01  # up to 3,000 a second
        for i in range(count // batch):
            for _ in range(batch):
                inviter.invite()
            time.sleep(pause)
            if i % 10 == 0:
                rss.append(rss_kib(self.gw.pid))
        wait_for(lambda: len(inviter.answered()) == count, 30, "a final answer to every INVITE")
        self.assertEqual({s for s, _ in inviter.answered().values()}, {403})
        wait_for(lambda: dev.status("#0")["ka_ok"] >= before["ka_ok"] + 10, 10, "keepalives answered")
        for _ in range(20):  # 2 s: answers a kept transaction would repeat come within it
            rss.append(rss_kib(self.gw.pid))
            time.sleep(0.1)
        after = dev.status("#0")
        self.assertEqual(after["ka_timeout"], before["ka_timeout"], after)
        self.assertEqual(after["ka_fail"], before["ka_fail"], after)
        self.assertEqual(inviter.repeats, 0, "answers repeated to INVITEs nobody acknowledged")
        # Kept, each transaction would add tens of KB: 6,000 of them, well over the bound.
        self.assertLess(max(rss) - rss[0], RSS_GROWTH_BOUND_KIB, rss)

    def test_bad_message_from_another_address_is_refused_over_either_transport(self):
        self.start(reg.sim_config())
        device = "34020000001320001101"
        dev = self.devsim("udp", "--first_id=" + device)
        dev.wait_state("#0", "registered")
        for body in (b"", b"<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType>"):
            for transport in ("UDP", "TCP"):
                with self.subTest(body=body[:20], transport=transport):
                    call_id = "bad%016x" % random.getrandbits(64)
                    if transport == "UDP":
                        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        s.bind(("127.0.0.1", 0))
                        s.settimeout(3)
                        s.sendto(request("MESSAGE", device, s.getsockname(), self.udp, transport, call_id, body),
                                 ("127.0.0.1", self.udp))
                    else:
                        s = socket.create_connection(("127.0.0.1", self.tcp), timeout=3)
                        s.sendall(request("MESSAGE", device, s.getsockname(), self.tcp, transport, call_id, body))
                    try:
                        answer = s.recv(65535)
                    finally:
                        s.close()
                    self.assertEqual(first_line(answer), "SIP/2.0 403 Forbidden")
        # The device itself is still served.
        ok = dev.status("#0")["ka_ok"]
        dev.cmd("keepalive #0")
        wait_for(lambda: dev.status("#0")["ka_ok"] > ok, 10, "the device's own keepalive answered")

    def test_requests_in_a_devices_name_count_only_from_the_port_it_registered_from(self):
        # The device is a socket of ours, registered with Digest; its neighbour is another socket of the
        # same host. A keepalive and a catalog NOTIFY in the device's name count only when they come from
        # the device's socket, whatever port their Via names, with rport or without; each answer goes
        # where that Via says (the port it came from under rport, else the Via's).
        self.start(reg.sim_config())
        device_id = "34020000001320001301"
        device, neighbour = Peer(self.udp), Peer(self.udp)
        self.cleanup += [device.close, neighbour.close]
        self.assertEqual(device.register_digest(device_id), 200)
        bodies = {
            "MESSAGE": ("<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>1</SN><DeviceID>%s"
                        "</DeviceID><Status>OK</Status></Notify>" % device_id).encode(),
            "NOTIFY": ("<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>2</SN><DeviceID>%s</DeviceID>"
                       "<SumNum>0</SumNum><DeviceList Num=\"0\"></DeviceList></Notify>" % device_id).encode(),
        }
        name = {id(device): "the device", id(neighbour): "its neighbour"}
        for method, body in bodies.items():
            for sender in (device, neighbour):
                for named in (device, neighbour):
                    for rport in (";rport", ""):
                        via = name[id(named)] + "'s port" + rport
                        with self.subTest(method=method, sender=name[id(sender)], via=via):
                            call_id = sender.send(method, device_id, body=body, via="127.0.0.1:%d%s" % (
                                named.local[1], rport))
                            answered_at = sender if rport else named
                            self.assertEqual(answered_at.status(call_id), 200 if sender is device else 403)

    def test_answers_go_to_the_source_never_to_a_maddr(self):
        # A REGISTER (challenged) and an INVITE from an unregistered id (refused at once) whose top Via
        # names another loopback address, in maddr or as its host: answered at the socket they came from,
        # and nothing reaches the address named (listened on at the same port).
        self.start(reg.sim_config())
        named_ip = "127.0.0.5"
        for method, status in (("REGISTER", 401), ("INVITE", 403)):
            for sent_by, params in (("127.0.0.1", ";maddr=" + named_ip),
                                    ("127.0.0.1", ";rport;maddr=" + named_ip),
                                    (named_ip, ";maddr=" + named_ip)):
                with self.subTest(method=method, via=sent_by + params):
                    source, named = same_port_on(("127.0.0.1", named_ip))
                    self.cleanup += [source.close, named.close]
                    port = source.getsockname()[1]
                    call_id = "maddr%016x" % random.getrandbits(64)
                    text = request(method, unregistered_id(), (sent_by, port), self.udp, "UDP", call_id)
                    text = re.sub(rb"(\r\nVia: [^\r]*?);rport(;branch=[^\r]*)",
                                  lambda m: m.group(1) + params.encode() + m.group(2), text)
                    self.assertIn(params.encode() + b";branch=", text)
                    if method == "REGISTER":
                        text = text.replace(b"\r\nContent-Length:", b"\r\nExpires: 3600\r\nContent-Length:")
                    source.sendto(text, ("127.0.0.1", self.udp))
                    source.settimeout(5)
                    answer = b""
                    try:
                        while not answer.startswith(("SIP/2.0 %d " % status).encode()):
                            answer = source.recv(65535)
                    except socket.timeout:
                        self.fail("no %d at the socket the %s came from" % (status, method))
                    self.assertEqual(header(answer, "Call-ID"), call_id)
                    named.settimeout(0.5)
                    with self.assertRaises(socket.timeout, msg="an answer went to the maddr's address"):
                        named.recv(65535)


def main():
    unittest.main(argv=[sys.argv[0]] + reg.take_paths(), verbosity=2)


if __name__ == "__main__":
    main()
