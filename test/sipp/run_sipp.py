#!/usr/bin/env python3
"""Runs one SIPp scenario against sip_peer (a peer built on sipstack) and checks what the peer saw.

Every case is a row of CASES: the scenario, which side SIPp plays, the commands given to the peer and
the lines the peer must print, in order (other lines may come between). Every wait is bounded.
"""
import argparse
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

T1_MS = 50  # the peer's T1: Timer F fires after 64*T1 = 3.2 s

DEV = "34020000001320000001"
PLAT = "34020000002000000001"

# Steps: ("cmd", text) sends a command (with {vars}); ("see", regex) waits for a matching line and keeps
# its named groups as vars; ("sleep", seconds); ("count", regex, n) checks the total at the end.
CASES = {
    "register": dict(role="uac", scenario="register.xml", steps=[
        ("see", r"^EV EXOSIP_MESSAGE_NEW tid=\d+ .* method=REGISTER"),
        ("see", r'^AUTH Digest username="%s"' % DEV),
        ("count", r"^EV EXOSIP_MESSAGE_NEW", 2)]),
    "message": dict(role="uac", scenario="message.xml", steps=[
        ("see", r"^EV EXOSIP_MESSAGE_NEW tid=\d+ .* method=MESSAGE"),
        ("count", r"^EV ", 1)]),
    # UDP only: over TCP nothing is retransmitted and the third copy is a new request.
    "retransmission": dict(role="uac", scenario="retransmission.xml", peer_args=["--answer-delay-ms", "300"], steps=[
        ("see", r"^EV EXOSIP_MESSAGE_NEW .* method=MESSAGE"),
        ("count", r"^EV EXOSIP_MESSAGE_NEW", 1)]),
    "invite_in": dict(role="uac", scenario="invite_in_{transport}.xml", steps=[
        ("see", r"^EV EXOSIP_CALL_INVITE tid=(?P<tid>\d+) cid=(?P<cid>[1-9]\d*) did=(?P<did>[1-9]\d*)"),
        ("see", r"^ANSWERED rc=0"),
        ("see", r"^EV EXOSIP_CALL_ACK tid={tid} cid={cid} did={did}"),
        ("see", r"^EV EXOSIP_CALL_MESSAGE_NEW tid=\d+ cid={cid} did={did} .* method=BYE"),
        ("see", r"^EV EXOSIP_CALL_CLOSED tid=\d+ cid={cid} did={did}"),
        ("count", r"^EV EXOSIP_CALL_ACK", 1)]),
    "message_200": dict(role="uas", scenario="uas_message.xml", status="200 OK", steps=[
        ("cmd", "message sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<tid>[1-9]\d*) id=(?P=tid)$"),
        ("see", r"^EV EXOSIP_MESSAGE_ANSWERED tid={tid} .* status=200 method=MESSAGE")]),
    "message_403": dict(role="uas", scenario="uas_message.xml", status="403 Forbidden",
                        steps=[
        ("cmd", "message sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<tid>[1-9]\d*) id=(?P=tid)$"),
        ("see", r"^EV EXOSIP_MESSAGE_REQUESTFAILURE tid={tid} .* status=403")]),
    "message_503": dict(role="uas", scenario="uas_message.xml",
                        status="503 Service Unavailable", steps=[
        ("cmd", "message sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<tid>[1-9]\d*) id=(?P=tid)$"),
        ("see", r"^EV EXOSIP_MESSAGE_SERVERFAILURE tid={tid} .* status=503")]),
    "message_603": dict(role="uas", scenario="uas_message.xml", status="603 Decline",
                        steps=[
        ("cmd", "message sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<tid>[1-9]\d*) id=(?P=tid)$"),
        ("see", r"^EV EXOSIP_MESSAGE_GLOBALFAILURE tid={tid} .* status=603")]),
    "message_unanswered": dict(role="uas", scenario="uas_message_unanswered.xml", sipp_may_fail=True, steps=[
        ("cmd", "message sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<tid>[1-9]\d*) id=(?P=tid)$"),
        ("see", r"^EV EXOSIP_MESSAGE_REQUESTFAILURE tid={tid} .* status=-1 method=MESSAGE")]),
    "invite_486": dict(role="uas", scenario="uas_invite_486.xml", steps=[
        ("cmd", "invite sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<cid>[1-9]\d*) id=(?P=cid)$"),
        ("see", r"^EV EXOSIP_CALL_PROCEEDING tid=(?P<tid>\d+) cid={cid} .* status=100"),
        ("see", r"^EV EXOSIP_CALL_REQUESTFAILURE tid={tid} cid={cid} .* status=486")]),
    "invite_200": dict(role="uas", scenario="uas_invite_200.xml", steps=[
        ("cmd", "invite sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<cid>[1-9]\d*) id=(?P=cid)$"),
        ("see", r"^EV EXOSIP_CALL_RINGING tid=(?P<tid>\d+) cid={cid} did=(?P<did>[1-9]\d*) .* status=180"),
        ("see", r"^EV EXOSIP_CALL_ANSWERED tid={tid} cid={cid} did={did} .* status=200"),
        ("cmd", "ack {did}"),
        ("see", r"^ACKED rc=0$"),
        ("sleep", 0.5),  # SIPp repeats its 200 and wants the stored ACK again
        ("cmd", "terminate {cid} {did}"),
        ("see", r"^TERMINATED rc=0$"),
        ("see", r"^EV EXOSIP_CALL_MESSAGE_ANSWERED tid=\d+ cid={cid} did={did} .* status=200 method=BYE"),
        ("count", r"^EV EXOSIP_CALL_ANSWERED", 1)]),
    "invite_cancel": dict(role="uas", scenario="uas_invite_cancel.xml", steps=[
        ("cmd", "invite sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port}" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<cid>[1-9]\d*) id=(?P=cid)$"),
        ("see", r"^EV EXOSIP_CALL_RINGING tid=(?P<tid>\d+) cid={cid} .* status=180"),
        ("cmd", "terminate {cid} 0"),
        ("see", r"^TERMINATED rc=0$"),
        ("see", r"^EV EXOSIP_CALL_REQUESTFAILURE tid={tid} cid={cid} .* status=487")]),
    "subscribe": dict(role="uas", scenario="uas_subscribe.xml", steps=[
        ("cmd", "subscribe sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port} Catalog 600" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<sid>[1-9]\d*) id=(?P=sid)$"),
        ("see", r"^EV EXOSIP_SUBSCRIPTION_ANSWERED tid=\d+ cid=0 did=(?P<did>[1-9]\d*) sid={sid} status=200"),
        ("see", r"^EV EXOSIP_SUBSCRIPTION_NOTIFY tid=\d+ cid=0 did={did} sid={sid} .* method=NOTIFY")]),
    "notify_first": dict(role="uas", scenario="uas_notify_first.xml", steps=[
        ("cmd", "subscribe sip:%s@127.0.0.1:{sipp_port} sip:%s@127.0.0.1:{peer_port} Catalog 600" % (DEV, PLAT)),
        ("see", r"^SENT built=(?P<sid>[1-9]\d*) id=(?P=sid)$"),
        ("see", r"^EV EXOSIP_SUBSCRIPTION_NOTIFY tid=\d+ cid=0 did=(?P<did>[1-9]\d*) sid={sid} .* method=NOTIFY"),
        ("see", r"^EV EXOSIP_SUBSCRIPTION_ANSWERED tid=\d+ cid=0 did={did} sid={sid} status=200")]),
}


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Peer:
    def __init__(self, path, transport, extra):
        self.proc = subprocess.Popen([path, "--transport", transport, "--t1", str(T1_MS)] + extra,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buf = b""
        self.lines = []

    def readline(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.decode(errors="replace")
        self.lines.append(text)
        print("peer:", text)
        return text

    def see(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            line = self.readline(deadline)
            if line is None:
                return None
            m = re.search(pattern, line)
            if m:
                return m

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while self.readline(deadline) is not None:
            pass

    def send(self, text):
        print("cmd:", text)
        self.proc.stdin.write((text + "\n").encode())

    def close(self):
        """The peer's exit status (non-zero when the sanitizers found something)."""
        try:
            self.send("quit")
            return self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            return -1


def wait_listening(port, transport, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if transport == "tcp":
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                pass
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return True
            finally:
                s.close()
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sipp", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--transport", required=True, choices=["udp", "tcp"])
    a = ap.parse_args()
    case = CASES[a.case]
    peer = Peer(a.peer, a.transport, case.get("peer_args", []))
    m = peer.see(r"^PORT (\d+)$", 5)
    if not m:
        print("FAIL: the peer did not start")
        return 1
    env = {"peer_port": m.group(1), "transport": a.transport}
    sipp_port = free_port(socket.SOCK_STREAM if a.transport == "tcp" else socket.SOCK_DGRAM)
    env["sipp_port"] = str(sipp_port)
    scenario = os.path.join(a.scenarios, case["scenario"].format(**env))
    if "status" in case:
        # SIPp cannot take a status code from a variable: write the scenario with it.
        tmp = tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False)
        with open(scenario) as f:
            tmp.write(f.read().replace("@STATUS@", case["status"]))
        tmp.close()
        scenario = tmp.name
    cmd = [a.sipp, "-sf", scenario, "-i", "127.0.0.1", "-p", str(sipp_port), "-m", "1", "-nr", "-nostdin",
           "-t", "t1" if a.transport == "tcp" else "u1", "-timeout", "20s", "-timeout_error",
           "-trace_err", "-error_file", "/dev/stderr"]
    if case["role"] == "uac":
        cmd.append("127.0.0.1:" + env["peer_port"])
    sipp = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, cwd="/tmp")
    ok = True
    try:
        if case["role"] == "uas" and not wait_listening(sipp_port, a.transport):
            print("FAIL: SIPp did not listen")
            return 1
        for step in case["steps"]:
            kind = step[0]
            if kind == "cmd":
                peer.send(step[1].format(**env))
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind == "see":
                pattern = step[1].format(**env)
                m = peer.see(pattern)
                if not m:
                    print("FAIL: never saw", pattern)
                    ok = False
                    break
                env.update(m.groupdict())
        try:
            rc = sipp.wait(timeout=25)
        except subprocess.TimeoutExpired:
            sipp.kill()
            rc = -1
        if rc != 0 and not case.get("sipp_may_fail"):
            print("FAIL: SIPp ended with", rc)
            ok = False
        peer.drain(0.3)
        for step in case["steps"]:
            if step[0] == "count":
                n = sum(1 for line in peer.lines if re.search(step[1], line))
                if n != step[2]:
                    print("FAIL: %d lines match %s, want %d" % (n, step[1], step[2]))
                    ok = False
    finally:
        if sipp.poll() is None:
            sipp.kill()
            sipp.wait()
        peer_rc = peer.close()
        if peer_rc != 0:
            print("FAIL: the peer exited with", peer_rc)
            ok = False
        if "status" in case:
            os.unlink(scenario)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
