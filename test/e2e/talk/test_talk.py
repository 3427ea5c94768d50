"""Voice talk end to end: platform-sim, the gateway, device-sim and a websocket client on loopback.

    test_talk.py --ambrelo PATH --platform-sim PATH --device-sim PATH [unittest args]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
sys.path.insert(0, os.path.join(HERE, "..", "devsim"))
sys.path.insert(0, os.path.join(HERE, "..", "entry"))
from simproc import SAMPLE_CONFIG, PlatformSim, free_port, http_call, wait_for  # noqa: E402
from sippeer import Sim  # noqa: E402
from talkclient import RtpReader, Ws, raw_upgrade, refused_status  # noqa: E402
from websockets.exceptions import ConnectionClosed, InvalidStatusCode  # noqa: E402  (on the path by now)

AMBRELO = None
PLATFORM_SIM = None
DEVICE_SIM = None

PLATFORM = "34020000002000000001"
DEV0 = "34020000001320000001"
DEV1 = "34020000001320000002"
CH0 = "34020000001310000001"
IDLE_S = 3     # a talk without audio ends after this
WS_IDLE_S = 2  # a silent websocket ends its talk after this, in the class that shortens it
SILENCE = b"\xd5" * 160
# Start-up failures of a port taken meanwhile: the SIP listener's and the talk listener's.
PORT_TAKEN = ("could not initialize transport layer", "监听失败")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def clip(n, seed=0):
    """A known A-law clip: no byte is the silence value, so it cannot be mistaken for the priming."""
    return bytes(((i * 7 + seed) % 200) + 1 if ((i * 7 + seed) % 200) + 1 != 0xD5 else 0x11 for i in range(n))


class RawCall:
    """A talk call in the name of `caller`, made from a socket of our own on `host`; `register` makes
    that socket the caller's registered source first."""

    def __init__(self, sip_port, caller, host="127.0.0.1"):
        self.sip_port, self.caller, self.host = sip_port, caller, host
        self.sdp = ("v=0\r\no=%s 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio 9 TCP/RTP/AVP 8\r\na=recvonly\r\na=rtpmap:8 PCMA/8000\r\na=setup:active\r\n"
                    "a=connection:new\r\ny=0100000009\r\nf=v/////a/1/8/1\r\n" % caller)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.from_ = "<sip:%s@3402000000>;tag=forged" % caller
        self.calls = 0
        self.via_port, self.rport = self.port, True
        self.wait = 5  # seconds an answer is waited for

    def close(self):
        self.sock.close()

    def register(self, password="12345678"):
        """Final status of a Digest registration of the caller from this socket, as a device makes it."""
        authorization = ""
        for cseq in (1, 2):
            via = "SIP/2.0/UDP %s:%d;rport;branch=z9hG4bKreg%d-%d" % (self.host, self.port, self.port, cseq)
            uri = "sip:%s@3402000000" % PLATFORM
            self._transmit("REGISTER %s SIP/2.0\r\nVia: %s\r\nFrom: <sip:%s@3402000000>;tag=reg\r\n"
                           "To: <sip:%s@3402000000>\r\nCall-ID: reg%d@%s\r\nCSeq: %d REGISTER\r\n"
                           "Contact: <sip:%s@%s:%d>\r\nMax-Forwards: 70\r\nExpires: 3600\r\n%s"
                           "Content-Length: 0\r\n\r\n"
                           % (uri, via, self.caller, self.caller, self.port, self.host, cseq, self.caller,
                              self.host, self.port, authorization))
            status, answer = self._final(cseq, "REGISTER")
            if status != 401:
                return status
            challenge = dict(re.findall(r'(\w+)="([^"]*)"', re.search(r"^WWW-Authenticate: *(.*?)\r$", answer,
                                                                        re.M | re.I).group(1)))
            md5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731
            response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (self.caller, challenge["realm"], password)),
                                         challenge["nonce"], md5("REGISTER:" + uri)))
            authorization = ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                             'response="%s", algorithm=MD5\r\n'
                             % (self.caller, challenge["realm"], challenge["nonce"], uri, response))
        return status

    def invite(self, talk_id, via_port=None, rport=True, answered_at=None):
        """Final status of the INVITE to the talk (acknowledged); 0 when none came. Its Via names
        `via_port` (this socket's unless given), with or without rport; the answer is read where that
        Via has it sent: at `answered_at`'s socket when given."""
        self.calls += 1
        self.call_id, self.cseq = "forged%d-%d@%s" % (self.port, self.calls, self.host), 0
        self.uri = "sip:%s@127.0.0.1:%d" % (talk_id, self.sip_port)
        self.to = "<sip:%s@3402000000>" % talk_id
        self.via_port, self.rport = via_port or self.port, rport
        return self._send("INVITE", self.uri, answered_at or self)

    def request(self, method):
        """Final status of `method` sent inside the call the INVITE made; 0 when none came."""
        return self._send(method, self.remote_uri, self)

    def _transmit(self, text):
        self.sock.sendto(text.encode(), ("127.0.0.1", self.sip_port))

    def _final(self, cseq, method):
        """(status, text) of the final answer to our request of that CSeq; (0, "") when none came.
        Requests of the gateway (queries, a Broadcast) are left unanswered."""
        deadline = time.monotonic() + self.wait
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                answer = self.sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                break
            if not answer.startswith("SIP/2.0 "):
                continue
            status = int(answer.split(" ", 2)[1])
            if status >= 200 and re.search(r"^CSeq: *%d %s" % (cseq, method), answer, re.M | re.I):
                return status, answer
        return 0, ""

    def _send(self, method, uri, answered_at):
        self.cseq += 1
        via = "SIP/2.0/UDP %s:%d%s;branch=z9hG4bKforged%d-%d-%d" % (
            self.host, self.via_port, ";rport" if self.rport else "", self.port, self.calls, self.cseq)
        body = self.sdp if method == "INVITE" else ""
        text = ("%s %s SIP/2.0\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d %s\r\n"
                "Contact: <sip:%s@%s:%d>\r\nMax-Forwards: 70\r\n"
                % (method, uri, via, self.from_, self.to, self.call_id, self.cseq, method, self.caller, self.host,
                   self.port))
        if body:
            text += "Content-Type: APPLICATION/SDP\r\n"
        self._transmit(text + "Content-Length: %d\r\n\r\n%s" % (len(body), body))
        status, answer = answered_at._final(self.cseq, method)
        if not status:
            return 0
        if self.cseq == 1:  # the call's own INVITE: its dialog
            self.to = re.search(r"^To: *(.*?)\r$", answer, re.M | re.I).group(1)
            contact = re.search(r"^(?:Contact|m): *<?([^>;\r]*)", answer, re.M | re.I)
            self.remote_uri = contact.group(1) if contact else self.uri
        if method == "INVITE":
            # A 2xx is acknowledged end to end with its own CSeq, anything else on the INVITE's branch.
            ack_via = via if status >= 300 else via.rsplit("-", 1)[0] + "-ack%d" % self.cseq
            self._transmit("ACK %s SIP/2.0\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\n"
                           "CSeq: %d ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                           % (uri if status >= 300 else self.remote_uri, ack_via, self.from_, self.to,
                              self.call_id, self.cseq))
        return status


def forged_invite(sip_port, talk_id, caller, host="127.0.0.1", via_port=None, rport=True, wait=5):
    """Final status of a talk INVITE in the name of `caller`, sent from a socket of our own on `host`
    (its Via naming `via_port` when given, with or without rport); 0 when no answer came to it within
    `wait` seconds."""
    call = RawCall(sip_port, caller, host)
    call.wait = wait
    try:
        return call.invite(talk_id, via_port, rport)
    finally:
        call.close()


class GatewayCase(unittest.TestCase):
    """platform-sim and the gateway (SIP on UDP, talk websocket on a free port), both devices digest."""

    gateway_flags = ()

    def binary(self):
        return AMBRELO

    def setUp(self):
        import test_entry
        test_entry.AMBRELO = self.binary()
        # The SIP and talk ports are picked free and then bound by the gateway: another process on
        # the machine may take one in between. Such a start-up failure is retried on fresh ports.
        for attempt in range(3):
            config = json.loads(json.dumps(SAMPLE_CONFIG))
            self.sip_port = free_udp_port()
            config["gb"].update({"sip_udp_port": str(self.sip_port), "sip_tcp_port": "0"})
            config["devices"][1]["gb_auth_type"] = "digest"
            self.sim = PlatformSim(PLATFORM_SIM, config)
            self.addCleanup(self.sim.close)
            self.talk_port = free_port()
            self.gw = test_entry.Gateway(self.sim.addr, "--talk_port=%d" % self.talk_port,
                                         "--talk_idle_timeout_s=%d" % IDLE_S, "--talk_ws_idle_timeout_s=600",
                                         "--sip_response_timeout_ms=3000",
                                         "--zlm_threads=2", *self.gateway_flags)
            self.addCleanup(self.gw.close)
            try:
                self.gw.wait_started()
                # Whatever state a test leaves its talks in, the gateway shuts down cleanly from it.
                self.addCleanup(self.assert_clean_exit)
                return
            except AssertionError:
                log = self.gw.stderr()
                if attempt == 2 or not any(m in log for m in PORT_TAKEN):
                    raise

    def assert_clean_exit(self):
        rc = self.gw.stop()
        log = self.log()
        self.assertNotIn("Sanitizer", log, log[-6000:])
        self.assertEqual(rc, 0, log[-3000:])

    def devices(self, count=1, extra=()):
        sim = Sim(DEVICE_SIM, ["--server", "127.0.0.1:%d" % self.sip_port, "--server_id", PLATFORM, "--t1_ms", "100",
                               "--keepalive_first_ms", "200", "--txn_timeout_ms", "3000", "--channels", "1",
                               "--count", str(count), *extra])
        self.addCleanup(sim.close)
        for i in range(count):
            sim.wait(lambda s: s.get("state") == "registered", sel="#%d" % i)
        return sim

    def ws(self, url):
        w = Ws(url)
        self.addCleanup(w.close)
        return w

    def broadcast(self, device=DEV0, channel=CH0):
        status, text = http_call(self.gw.port, "POST", "/kq/broadcast",
                                 {"device_id": device, "channel_id": channel, "op": "OP_START"})
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def talk(self, device=DEV0):
        """(talk id, websocket URL as the gateway hands it out, its secret included) of a new talk."""
        answer = self.broadcast(device)
        self.assertEqual(answer.get("context", {}).get("errcode", 0), 0, answer)
        url = answer["info"]["ws_url"]
        return urllib.parse.urlsplit(url).path.rsplit("/", 1)[1], url

    @staticmethod
    def talks(dev, sel="#0", audio=False):
        return json.loads(dev.cmd("talks %s%s" % (sel, " audio" if audio else ""))[0])

    def wait_talk(self, dev, pred, what, sel="#0", timeout=10, audio=False):
        def check():
            t = self.talks(dev, sel, audio)
            return t[-1] if t and pred(t[-1]) else None
        return wait_for(check, timeout, what)

    def stream_until_received(self, ws, dev, sel="#0"):
        """Sends silence until the device's RTP connection carries packets (the sender took its peer)."""
        def flowing():
            ws.send(SILENCE)
            t = self.talks(dev, sel)
            return t and t[-1]["packets"] > 0
        wait_for(flowing, 10, "RTP to reach the device")

    def log(self):
        return self.gw.stderr()


class TalkFlowTest(GatewayCase):
    def test_talk_end_to_end_audio_reaches_the_device_and_closing_the_websocket_byes(self):
        dev = self.devices()
        answer = self.broadcast()
        self.assertEqual(answer.get("context", {}).get("errcode", 0), 0, answer)
        info = answer["info"]
        self.assertEqual((info["codec"], info["channels"], info["sample_rate"], info["sample_bits"]),
                         ("PCMA", 1, 8000, 8))
        self.assertRegex(info["ws_url"],
                         r"^ws://127\.0\.0\.1:%d/talk/44030000001360\d{6}\?secret=[0-9A-Za-z]{32}$" % self.talk_port)
        talk_id, url = self.talk()
        ws = self.ws(url)
        # The connection makes the gateway send the Broadcast; the device INVITEs, gets 200 and connects.
        t = self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk INVITE answered")
        self.assertEqual(talk_id, t["talk_id"])
        self.stream_until_received(ws, dev)
        sent = clip(8000)
        for i in range(0, len(sent), 800):
            ws.send(sent[i:i + 800])
        t = self.wait_talk(dev, lambda t: t["audio_bytes"] >= len(sent), "the clip at the device", audio=True)
        got = bytes.fromhex(t["audio_hex"])
        self.assertEqual(got[-len(sent):], sent, "the device plays exactly the bytes the client sent")
        self.assertTrue(all(b == 0xD5 for b in got[:-len(sent)]), "only silence before the clip")
        self.assertEqual(t["pt"], 8)
        self.assertEqual(t["rtp_ssrc"], int(t["ssrc"]), "SSRC from the device's offer")
        self.assertEqual((t["pt_mismatch"], t["ssrc_mismatch"], t["seq_errors"], t["ts_errors"]), (0, 0, 0, 0), t)
        ws.close()
        t = self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the gateway's BYE after the websocket closed")
        self.assertIn("v=0", self.log())
        self.assertIn("a=setup:passive", self.log())
        self.assertNotIn("local_port:", self.log(), "only the test talk id's source starts the test sender")

    def test_device_bye_ends_the_talk_and_closes_the_websocket_with_its_reason(self):
        dev = self.devices()
        _, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(ws, dev)
        before = len(dev.events())
        dev.cmd("talkbye #0")
        self.wait_talk(dev, lambda t: t["bye_status"] == 200, "the BYE answered")
        # The client is told, rather than left streaming into nothing.
        self.assertEqual(ws.closed_with(5), (1000, "device hung up"))
        # The talk was already gone: the gateway sends no BYE of its own for the websocket's end.
        time.sleep(0.5)
        self.assertFalse([e for e in dev.events()[before:] if e.get("method") == "BYE"])

    def test_unusable_offers_and_a_missing_source(self):
        dev = self.devices()
        # 415 for offers the gateway cannot serve.
        for offer in ("passive", "udp", "nosetup"):
            with self.subTest(offer=offer):
                dev.cmd("talkoffer #0 " + offer)
                _, url = self.talk()
                ws = self.ws(url)
                t = self.wait_talk(dev, lambda t: t["status"] not in (0,) and t["offer"] == offer, "the answer")
                self.assertEqual(t["status"], 415, t)
                ws.close()
        # 488: the talk exists but nobody is connected, so there is no audio to send.
        dev.cmd("talkoffer #0 active")
        talk_id, _ = self.talk()
        dev.cmd("talkinvite #0 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["talk_id"] == talk_id and t["status"] != 0, "the answer")
        self.assertEqual(t["status"], 488, t)
        self.assertIn("流ID不存在", self.log())

    def test_invite_from_another_device_is_refused(self):
        dev = self.devices(2)
        dev.cmd("talkoffer #0 ignore")
        talk_id, url = self.talk(DEV0)
        ws = self.ws(url)
        wait_for(lambda: [e for e in dev.events("#0") if e.get("cmd") == "Broadcast"], 10, "the Broadcast")
        # The other device knows the id and tries it first.
        dev.cmd("talkinvite #1 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["status"] != 0, "the other device's answer", sel="#1")
        self.assertEqual(t["status"], 403, t)
        # Someone names the talk's device as the caller, from an address that is not the device's.
        self.assertEqual(forged_invite(self.sip_port, talk_id, DEV0, host="127.0.0.2"), 403)
        # The talk's own device still gets it.
        dev.cmd("talkinvite #0 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["status"] != 0, "the device's answer")
        self.assertEqual(t["status"], 200, t)
        self.stream_until_received(ws, dev)

    def test_rtp_connection_from_another_address_gets_no_audio(self):
        dev = self.devices()
        # The device registered from 127.0.0.1; its RTP connection comes from 127.0.0.2.
        dev.cmd("talkfrom #0 127.0.0.2")
        _, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        t = self.wait_talk(dev, lambda t: t["ended"] == "peer_closed", "the RTP connection closed")
        for _ in range(10):
            ws.send(SILENCE)
        time.sleep(0.3)
        t = self.talks(dev)[-1]
        self.assertEqual(t["packets"], 0, t)
        self.assertIn("refused a connection from 127.0.0.2", self.log())

    def test_second_connection_is_refused_and_the_first_keeps_its_talk(self):
        dev = self.devices()
        _, url = self.talk()
        first = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(first, dev)
        # Even with the talk's own URL, secret included, nobody takes over a live talk.
        self.assertEqual(refused_status(url), 404)
        self.assertIn("websocket is exist[", self.log())
        self.assertFalse(first.closed_by_server(0.5), "the first connection stays")
        sent = clip(1600, seed=3)
        first.send(sent)
        t = self.wait_talk(dev, lambda t: bytes.fromhex(t["audio_hex"]).endswith(sent), "the first client's audio",
                           audio=True)
        self.assertEqual((t["seq_errors"], t["ts_errors"], t["ended"]), (0, 0, ""), t)
        broadcasts = [e for e in dev.events() if e.get("cmd") == "Broadcast"]
        self.assertEqual(len(broadcasts), 1, "the refused connection asked the device nothing")
        first.close()
        self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE after the connection closed")

    def test_a_talk_without_audio_is_reaped_with_bye(self):
        dev = self.devices()
        # The websocket stays and stops sending: the talk's own idle time ends it, BYE to the device.
        _, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(ws, dev)
        t = self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE of the idle talk", timeout=IDLE_S + 10)
        self.assertEqual(t["bye_status"], 0)
        self.assertEqual(ws.closed_with(5), (1000, "talk idle"))

    def test_audio_keeps_a_talk_alive_past_the_idle_time(self):
        dev = self.devices()
        _, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        end = time.monotonic() + 2 * IDLE_S + 2
        while time.monotonic() < end:
            ws.send(SILENCE)
            time.sleep(0.04)
        t = self.talks(dev)[-1]
        self.assertEqual(t["ended"], "", "a talk whose audio flows is not cut")
        self.assertTrue(ws.is_open())

    def test_offline_device_and_unknown_talk_ids(self):
        answer = self.broadcast(device="34020000001329999999")
        self.assertEqual(answer["context"]["errcode"], 8, answer)
        self.assertEqual(answer["context"]["errmsg"], "device offline")
        self.assertEqual(refused_status("ws://127.0.0.1:%d/talk/44030000001360999999" % self.talk_port), 404)
        self.assertEqual(refused_status("ws://127.0.0.1:%d/" % self.talk_port), 404)


class TalkAccessTest(GatewayCase):
    """Only the holder of the talk's URL, secret included, gets into the talk, and only once."""

    def broadcasts(self, dev):
        return [e for e in dev.events() if e.get("cmd") == "Broadcast"]

    def test_only_the_talks_secret_opens_it_and_a_refused_client_reaches_no_device(self):
        dev = self.devices()
        _, url = self.talk()
        _, other_url = self.talk()
        base, _, query = url.partition("?")
        secret = urllib.parse.parse_qs(query)["secret"][0]
        other_secret = urllib.parse.parse_qs(other_url.partition("?")[2])["secret"][0]
        wrong = [base, base + "?secret=", base + "?secret=" + other_secret, base + "?secret=" + secret[:-1],
                 base + "?secret=" + secret + "0", base + "?key=" + secret,
                 base + "?secret=" + ("A" if secret[0] != "A" else "B") + secret[1:]]

        def all_refused():
            for u in wrong:
                with self.subTest(url=u.replace(secret, "<secret>")):
                    self.assertEqual(refused_status(u), 404)
        all_refused()
        time.sleep(0.5)
        self.assertEqual(self.broadcasts(dev), [], "no Broadcast for a refused connection")
        self.assertNotIn(secret, self.log(), "the secret reaches no log line")
        # The holder of the URL gets in, and its device is asked once.
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(ws, dev)
        # On the live talk, every wrong URL is still refused, and so is the right one a second time.
        all_refused()
        self.assertEqual(refused_status(url), 404)
        time.sleep(0.5)
        self.assertEqual(len(self.broadcasts(dev)), 1, self.broadcasts(dev))
        self.assertFalse(ws.closed_by_server(0.2), "the talk's client keeps its connection")
        self.assertNotIn(secret, self.log())
        self.assertNotIn(other_secret, self.log())

    def test_other_websocket_versions_get_426_and_leave_the_talk_untouched(self):
        dev = self.devices()
        _, url = self.talk()
        for version in ("8", "12", "14"):
            with self.subTest(version=version):
                status, headers = raw_upgrade(url, version)
                self.assertEqual(status, 426)
                self.assertEqual(headers.get("sec-websocket-version"), "13")
        time.sleep(0.5)
        self.assertEqual(self.broadcasts(dev), [])
        # The talk is still there for a version-13 client.
        status, _ = raw_upgrade(url, "13")
        self.assertEqual(status, 101)


class TalkEndTest(GatewayCase):
    """A talk that the device refuses or cannot be asked for ends, and its client is told why."""

    def test_a_broadcast_the_device_refuses_or_leaves_unanswered_closes_the_websocket(self):
        dev = self.devices()
        cases = (("error:403", "broadcast refused"),       # failure answer to the MESSAGE
                 ("noresponse", "broadcast unanswered"),   # 200, then no Response within the SIP time-out
                 ("silent", "broadcast unanswered"))       # no answer at all
        for mode, reason in cases:
            with self.subTest(mode=mode):
                dev.cmd("behave #0 Broadcast " + mode)
                talk_id, url = self.talk()
                ws = self.ws(url)
                self.assertEqual(ws.closed_with(10), (1000, reason))
                self.assertFalse([t for t in self.talks(dev) if t["talk_id"] == talk_id], "no call was made")
                self.assertEqual(refused_status(url), 404, "the talk is gone")
        # A device that left between the talk request and the connection took its talk with it: the
        # client finds no talk (once the gateway has seen the device go), and the device is asked nothing.
        dev.cmd("behave #0 Broadcast ok")
        talk_id, url = self.talk()
        dev.cmd("unregister #0")
        dev.wait(lambda s: s.get("state") == "unregistered")
        wait_for(lambda: refused_status(url) == 404, 5, "the talk gone with its device")
        self.assertFalse([e for e in dev.events() if e.get("cmd") == "Broadcast" and e.get("source") == talk_id])

    def test_a_device_that_takes_the_broadcast_and_never_calls_ends_the_talk(self):
        dev = self.devices()
        dev.cmd("talkoffer #0 ignore")  # answers the Broadcast, sends no INVITE
        talk_id, url = self.talk()
        ws = self.ws(url)
        wait_for(lambda: [e for e in dev.events() if e.get("cmd") == "Broadcast" and e.get("source") == talk_id],
                 10, "the Broadcast")
        opened = time.monotonic()

        def closed():
            # The client streams all along: audio into a talk that no device plays keeps nothing alive.
            try:
                ws.send(SILENCE)
            except ConnectionClosed:
                return True
            return not ws.is_open()
        wait_for(closed, IDLE_S + 10, "the end of the talk nobody called")
        self.assertGreater(time.monotonic() - opened, IDLE_S - 1, "the device had the idle time to call")
        self.assertEqual(ws.closed_with(5), (1000, "device did not call"))
        self.assertFalse([t for t in self.talks(dev) if t["talk_id"] == talk_id], "no call was made")


class WebSocketIdleTest(GatewayCase):
    gateway_flags = ("--talk_ws_idle_timeout_s=%d" % WS_IDLE_S, "--talk_idle_timeout_s=600")

    def test_a_silent_websocket_ends_its_talk_and_is_closed_with_the_reason(self):
        dev = self.devices()
        talk_id, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(ws, dev)
        self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE of the silent websocket's talk",
                       timeout=WS_IDLE_S + 10)
        self.assertEqual(ws.closed_with(5), (1000, "talk idle"))


class ShutdownTest(GatewayCase):
    def test_shutdown_ends_live_talk_connections_in_the_media_release_step(self):
        dev = self.devices()
        talk_id, url = self.talk()
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered")
        self.stream_until_received(ws, dev)
        for _ in range(10):
            ws.send(SILENCE)
        self.assertEqual(self.gw.stop(), 0, self.log()[-3000:])
        code, reason = ws.closed_with(5)
        self.assertNotEqual(code, 1006, "a close frame tells the client")
        self.assertTrue(reason, "with a reason")
        log = self.log()
        ended = log.find("talk websocket [%s] ended" % talk_id)
        self.assertGreater(ended, log.find("release KqMediaManager"), log[-3000:])
        self.assertLess(ended, log.find("release GbsServer"), "the connection ended before later modules went")
        self.assertNotIn("ERROR: AddressSanitizer", log)
        # A normal shutdown: its release line is news, not an error.
        release = [line for line in log.splitlines() if "KqTalkManager::release" in line]
        self.assertEqual([line[:1] for line in release], ["I"], release)


class TestTalkIdTest(GatewayCase):
    def test_test_id_audio_goes_to_one_client_at_a_time_any_number_of_times(self):
        url = "ws://127.0.0.1:%d/anything/talk/test/" % self.talk_port
        for client in range(2):
            with self.subTest(client=client):
                # The previous client's end frees the id as soon as the gateway has seen it.
                ws = self.connect_when_free(url)
                ports = wait_for(lambda: (lambda found: found if len(found) > client else None)(
                    re.findall(r"local_port:(\d+)", self.log())), 10, "the test sender")
                self.assertIn("startSendRtpPassive, pt 8 ps 0 audio 1", self.log())
                reader = RtpReader("127.0.0.1", int(ports[client]))
                self.addCleanup(reader.close)
                time.sleep(0.2)
                sent = clip(960, seed=5 + client)
                ws.send(sent)
                packets = reader.read(len(sent))
                self.assertEqual(b"".join(p[4] for p in packets), sent)
                self.assertEqual({(p[0], p[3]) for p in packets}, {(8, 1234567890)})
                for a, b in zip(packets, packets[1:]):
                    self.assertEqual(b[1], (a[1] + 1) & 0xFFFF)
                    self.assertEqual(b[2], a[2] + len(a[4]))
                # While it has its client, nobody else gets in.
                self.assertEqual(refused_status("ws://127.0.0.1:%d/talk/test" % self.talk_port), 404)
                ws.close()

    def connect_when_free(self, url, timeout=5):
        """A connection to url, retried while the server refuses it (bounded)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.ws(url)
            except InvalidStatusCode:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


class TestTalkIdOffTest(GatewayCase):
    gateway_flags = ("--talk_test_id=",)

    def test_empty_flag_switches_the_test_id_off(self):
        self.assertEqual(refused_status("ws://127.0.0.1:%d/talk/test" % self.talk_port), 404)


class ConfigIniTest(GatewayCase):
    """The media library's settings come from config.ini in the executable's directory."""

    def binary(self):
        # A hard link is the same program run from another directory, one with its own config.ini.
        d = tempfile.mkdtemp(prefix="amb-talk-bin-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "ambrelo")
        os.link(AMBRELO, path)
        with open(os.path.join(d, "config.ini"), "w") as f:
            f.write("; talk connections of this gateway send small messages only\n"
                    "[websocket]\nmax_message_bytes = 1000\n")
        return path

    def test_message_limit_from_config_ini_closes_a_larger_message(self):
        ws = self.ws("ws://127.0.0.1:%d/talk/test" % self.talk_port)
        ws.send(b"\xd5" * 1000)
        self.assertFalse(ws.closed_by_server(0.5), "a message within the limit is taken")
        ws.send(b"\xd5" * 1001)
        self.assertTrue(ws.closed_by_server(5), "one byte over the limit of config.ini closes the connection")


class StartupTest(unittest.TestCase):
    def test_talk_port_in_use_ends_start_up_with_5(self):
        import test_entry
        test_entry.AMBRELO = AMBRELO
        config = json.loads(json.dumps(SAMPLE_CONFIG))
        config["gb"].update({"sip_udp_port": str(free_udp_port()), "sip_tcp_port": "0"})
        sim = PlatformSim(PLATFORM_SIM, config)
        self.addCleanup(sim.close)
        busy = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        busy.bind(("::", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        gw = test_entry.Gateway(sim.addr, "--talk_port=%d" % busy.getsockname()[1])
        self.addCleanup(gw.close)
        self.assertEqual(gw.wait(20), 5)
        self.assertIn("init media manager fail, init meidia fail", gw.stderr())
        self.assertIn("release KqMediaManager", gw.stderr())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--device-sim", required=True)
    args, rest = ap.parse_known_args()
    AMBRELO, PLATFORM_SIM, DEVICE_SIM = args.ambrelo, args.platform_sim, args.device_sim
    unittest.main(argv=[sys.argv[0]] + rest)
