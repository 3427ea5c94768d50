"""What senders on the SIP port can make the gateway write into its log files, on loopback with
platform-sim and device-sim; the gateway writes its logs into a directory as in production.

    test_gbs_logs.py --ambrelo PATH --platform-sim PATH --device-sim PATH --keys DIR [unittest args]

A device id, an Authorization username or a keepalive's DeviceID that carries CR or LF (or what log
viewers also take for a line break: NEL, U+2028, a byte that is no UTF-8) and the text of a log line
never starts a line of the log; a REGISTER or MESSAGE whose device id carries a control character, NUL
(%00) included and so the C1 controls, U+2028 and U+2029 of its UTF-8 (raw or %-escaped), is refused
400; a flood of REGISTERs without credentials and of INVITEs from unregistered ids adds little to the
log and is summed up in a summary line, while a registered device's lines are all written.
"""
import glob
import os
import re
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
import test_gbs_register as reg  # noqa: E402
import test_gbs_sip as sip  # noqa: E402
from simproc import PlatformSim, Proc, free_port, wait_for  # noqa: E402

PLATFORM_ID = reg.PLATFORM_ID
# A line as glog writes an ERROR of its own.
FAKE = "E1214 06:00:00.000000 99999 forged.cc:1] FORGED"
FAKE_IN_URI = FAKE.replace(" ", "%20").replace(":", "%3A").replace("]", "%5D")
SUMMARY = re.compile(r"log lines of senders that are not registered devices: (\d+) left out in the last \d+ s "
                     r"\(([^)]*)\)")


class LogGateway(Proc):
    """The gateway with its log files in a directory of their own (no copy on stderr)."""

    def __init__(self, config_addr, *extra):
        self.port = free_port()
        self.log_dir = tempfile.mkdtemp(prefix="amb-logs-")
        argv = [reg.AMBRELO, "--config_addr=" + config_addr, "--port=%d" % self.port, "--log_dir=" + self.log_dir,
                "--sip_t1_ms=100", "--talk_port=0"]
        argv.extend(extra)
        super().__init__(argv, cwd=self.log_dir)
        wait_for(lambda: reg.STARTED in self.text() or self.p.poll() is not None, 30, "the gateway to start")
        if reg.STARTED not in self.text():
            raise AssertionError("gateway did not start:\n" + self.stderr()[-4000:])

    def files(self):
        return [p for p in glob.glob(os.path.join(self.log_dir, "*")) if os.path.isfile(p) and not os.path.islink(p)]

    def raw(self):
        """The INFO file as bytes, which has every line (glog copies each of a higher severity into it too)."""
        out = []
        for p in sorted(self.files()):
            if ".INFO." in os.path.basename(p):
                with open(p, "rb") as f:
                    out.append(f.read())
        return b"".join(out)

    def text(self):
        return self.raw().decode("utf-8", "replace")

    def size(self):
        return sum(os.path.getsize(p) for p in self.files())


def keepalive(device_id, named):
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>7</SN>\r\n'
            '<DeviceID>%s</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n' % named).encode("utf-8")


class LogTest(reg.GatewayTest):
    def start_logging(self, *flags):
        cfg = reg.sim_config()
        self.sim = PlatformSim(reg.PLATFORM_SIM, cfg)
        self.cleanup.append(self.sim.close)
        self.gw = LogGateway(self.sim.addr, *flags)
        self.cleanup.append(self.gw.close)
        self.udp = int(cfg["gb"]["sip_udp_port"])
        self.tcp = int(cfg["gb"]["sip_tcp_port"])

    def peer(self):
        p = sip.Peer(self.udp)
        self.cleanup.append(p.close)
        return p

    def test_outside_text_never_starts_a_log_line(self):
        # Every line of the strangers' requests is written: the bound on them is not what this is about.
        self.start_logging("--log_outside_lines_per_s=1000")
        device = "34020000001320002001"
        registered = self.peer()
        self.assertEqual(registered.register_digest(device), 200)
        stranger = self.peer()
        cases = [
            # (what, peer, method, From user, extra headers, body, status, the escaped text in the log)
            ("percent-encoded CR LF in a REGISTER's From user", stranger, "REGISTER",
             "34020000001320000061%0D%0A" + FAKE_IN_URI, [], b"", 400, "34020000001320000061\\r\\n" + FAKE),
            ("raw CR in the Authorization username", stranger, "REGISTER", "34020000001320002002",
             ['Authorization: Digest username="34020000001320002002\r%s", realm="%s", nonce="n", uri="sip:x", '
              'response="00000000000000000000000000000000"' % (FAKE, PLATFORM_ID)], b"", 401, "\\r" + FAKE),
            ("LF in a registered device's keepalive DeviceID", registered, "MESSAGE", device, [],
             keepalive(device, device + "&#10;" + FAKE), 200, "\\n" + FAKE),
            ("percent-encoded LF in a MESSAGE's From user", stranger, "MESSAGE", device + "%0A" + FAKE.split()[0], [],
             keepalive(device, device), 400, device + "\\n" + FAKE.split()[0]),
            ("a tab in a REGISTER's From user", stranger, "REGISTER", "3402000000132000%09x", [], b"", 400,
             "3402000000132000\\tx"),
            ("NUL in a REGISTER's From user", stranger, "REGISTER", "34020000001320000087%00junk", [], b"", 400,
             "34020000001320000087\\x00junk"),
            ("NUL after a registered device's id in a MESSAGE's From user", stranger, "MESSAGE", device + "%00x",
             [], keepalive(device, device), 400, device + "\\x00x"),
            # Line breaks to some readers: a raw NEL byte (0x85) to a Latin-1 one; CSI (0x9b) starts a
            # control sequence on an 8-bit terminal. In UTF-8 neither is a character: the log escapes
            # the byte, the id goes on to its challenge.
            ("raw 0x85 in a REGISTER's From user", stranger, "REGISTER", "34020000001320000062\udc85" + FAKE_IN_URI,
             [], b"", 401, "34020000001320000062\\x85" + FAKE),
            ("raw 0x9b in a REGISTER's From user", stranger, "REGISTER", "34020000001320000063\udc9b[2J", [], b"",
             401, "34020000001320000063\\x9b[2J"),
            # UTF-8 that reads as a control character, raw or escaped: refused like the ASCII ones.
            ("U+2028 in a REGISTER's From user", stranger, "REGISTER", "34020000001320000064\u2028" + FAKE_IN_URI,
             [], b"", 400, "34020000001320000064\\u2028" + FAKE),
            ("raw U+0085 in a REGISTER's From user", stranger, "REGISTER", "34020000001320000065\u0085" + FAKE_IN_URI,
             [], b"", 400, "34020000001320000065\\u0085" + FAKE),
            ("percent-encoded U+0085 in a REGISTER's From user", stranger, "REGISTER",
             "34020000001320000066%C2%85" + FAKE_IN_URI, [], b"", 400, "34020000001320000066\\u0085" + FAKE),
            ("percent-encoded U+2028 in a REGISTER's From user", stranger, "REGISTER",
             "34020000001320000067%E2%80%A8" + FAKE_IN_URI, [], b"", 400, "34020000001320000067\\u2028" + FAKE),
            ("percent-encoded U+2029 in a REGISTER's From user", stranger, "REGISTER",
             "34020000001320000068%e2%80%a9" + FAKE_IN_URI, [], b"", 400, "34020000001320000068\\u2029" + FAKE),
            ("percent-encoded U+0085 after a registered device's id in a MESSAGE's From user", stranger, "MESSAGE",
             device + "%C2%85x", [], keepalive(device, device), 400, device + "\\u0085x"),
            ("percent-encoded U+2028 after a registered device's id in a MESSAGE's From user", stranger, "MESSAGE",
             device + "%E2%80%A8x", [], keepalive(device, device), 400, device + "\\u2028x"),
            ("percent-encoded U+2029 after a registered device's id in a MESSAGE's From user", stranger, "MESSAGE",
             device + "%E2%80%A9x", [], keepalive(device, device), 400, device + "\\u2029x"),
            ("next line in a registered device's keepalive DeviceID", registered, "MESSAGE", device, [],
             keepalive(device, device + "&#133;" + FAKE), 200, "\\u0085" + FAKE),
            ("U+2028 in a registered device's keepalive DeviceID", registered, "MESSAGE", device, [],
             keepalive(device, device + "&#8232;" + FAKE), 200, "\\u2028" + FAKE),
        ]
        for what, peer, method, user, headers, body, status, logged in cases:
            with self.subTest(what):
                self.assertEqual(peer.status(peer.send(method, user, headers, body)), status)
                wait_for(lambda: logged in self.gw.text(), 10, "the escaped text in the log: " + logged)
        text = self.gw.text()
        forged = [line for line in re.split(r"[\r\n]", text) if line.startswith(FAKE.split()[0])]
        self.assertEqual(forged, [])
        # Nor does any line start with it where a reader breaks lines at NEL, U+2028 and U+2029 too
        # (Python's splitlines, many viewers), reading the bytes as UTF-8 or as Latin-1.
        raw = self.gw.raw()
        for encoding in ("utf-8", "latin-1"):
            lines = raw.decode(encoding, "surrogateescape").splitlines()
            self.assertEqual([line for line in lines if line.startswith(FAKE)], [], encoding)
        # The device refused for its id was not registered, and the registered one still is.
        self.assertFalse([d for d in reg.Gateway.devices(self.gw)
                          if d.startswith("34020000001320000061") or d.startswith("34020000001320000087")])
        self.assertEqual(registered.status(registered.send("MESSAGE", device, body=keepalive(device, device))), 200)

    def test_flood_of_unknown_senders_is_bounded_and_summed_up(self):
        self.start_logging("--log_outside_summary_s=1")
        dev = self.devsim("udp", "--first_id=34020000001320002101", "--keepalive_ms=200")
        dev.wait_state("#0", "registered")
        wait_for(lambda: dev.status("#0")["ka_ok"] >= 2, 10, "the device's keepalives answered")
        time.sleep(0.5)
        before_size = self.gw.size()
        before_text = len(self.gw.text())
        ka_before = dev.status("#0")["ka_ok"]

        inviter = sip.Inviter(self.udp)
        self.cleanup.append(inviter.close)
        registrar = self.peer()
        count, batch, pause = 3000, 30, 0.02
        for _ in range(count // batch):
            for _ in range(batch):
                inviter.invite()
                registrar.send("REGISTER", sip.unregistered_id())
            time.sleep(pause)
        wait_for(lambda: len(inviter.answered()) == count, 30, "a final answer to every INVITE")
        flood_end = time.monotonic()
        dev.cmd("pause #0")  # no keepalive after the flood, whose line would not compete with it

        def left_out():
            summed = {}
            for m in SUMMARY.finditer(self.gw.text()[before_text:]):
                for part in m.group(2).split(", "):
                    kind, n = part.rsplit(" ", 1)
                    summed[kind] = summed.get(kind, 0) + int(n)
            return summed

        # Every REGISTER got its challenge and every INVITE its refusal; a line each was written for at
        # most 20 a second, the rest is in the summaries.
        wait_for(lambda: time.monotonic() > flood_end + 2.5 and
                 left_out().get("request nobody takes", 0) >= count // 2 and
                 left_out().get("register refused or challenged", 0) >= count // 2, 30,
                 "summary lines covering the flood")
        summed = left_out()
        self.assertGreaterEqual(summed.get("register answer", 0), count // 2, summed)
        grown = self.gw.size() - before_size
        # Unbounded, each pair of requests wrote about 1.1 KB (3.3 MB here); bounded, a few hundred lines.
        self.assertLess(grown, 600 * 1024, summed)
        self.assertEqual(set(summed), {"request nobody takes", "register refused or challenged", "register answer"})
        # The registered device's lines are all there: one answer line per keepalive answered (its line
        # may reach the file a moment after the device saw the answer).
        ka = dev.status("#0")["ka_ok"] - ka_before
        self.assertGreaterEqual(ka, 5)
        wait_for(lambda: self.gw.text()[before_text:].count("[status: 200]") >= ka, 5,
                 "an answer line for each of the %d keepalives answered" % ka)


def main():
    unittest.main(argv=[sys.argv[0]] + reg.take_paths(), verbosity=2)


if __name__ == "__main__":
    main()
