"""SIPp as a device (a peer nobody here wrote) against the gateway: Digest registration, then the
gateway's Catalog and DeviceInfo queries answered; the channel and the discovery report reach platform-sim.
And a device that unregisters and registers again: its subscription is ended and made afresh.

    test_sipp_device.py --ambrelo PATH --platform-sim PATH --sipp PATH --scenarios DIR [unittest args]
"""
import argparse
import copy
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
sys.path.insert(0, os.path.join(HERE, "..", "entry"))
from simproc import SAMPLE_CONFIG, PlatformSim, wait_for  # noqa: E402

AMBRELO = PLATFORM_SIM = SIPP = SCENARIOS = None
DEVICE = "34020000001320000901"  # the ids written in the scenarios
CHANNEL = "34020000001310000901"


def free_udp_port():
    # Picked where the gateway binds its SIP listener: on every address.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class SippDeviceTest(unittest.TestCase):
    def start_gateway(self):
        import test_entry
        test_entry.AMBRELO = AMBRELO
        cfg = copy.deepcopy(SAMPLE_CONFIG)
        sip_port = free_udp_port()
        cfg["gb"].update({"sip_udp_port": str(sip_port), "sip_tcp_port": "0"})
        cfg["devices"] = []
        sim = PlatformSim(PLATFORM_SIM, cfg)
        self.addCleanup(sim.close)
        gw = test_entry.Gateway(sim.addr, "--sip_t1_ms=100")
        self.addCleanup(gw.close)
        gw.wait_started()
        return sim, gw, sip_port

    def run_sipp(self, sip_port, scenario, ooc_scenario):
        """Runs one SIPp device to its end; returns the directory with its logs."""
        work = tempfile.mkdtemp(prefix="amb-sipp-")
        argv = [SIPP, "127.0.0.1:%d" % sip_port, "-sf", os.path.join(SCENARIOS, scenario),
                "-oocsf", os.path.join(SCENARIOS, ooc_scenario), "-i", "127.0.0.1",
                "-p", str(free_udp_port()), "-t", "u1", "-m", "1", "-nostdin", "-timeout", "30s",
                "-timeout_error", "-trace_err", "-trace_msg"]
        try:
            r = subprocess.run(argv, cwd=work, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired as e:
            raise AssertionError("SIPp did not finish within 60 s") from e
        self.assertEqual(r.returncode, 0, "SIPp failed:\n%s\n%s" % (r.stdout[-2000:], self.logs(work)))
        return work

    @staticmethod
    def logs(work):
        out = []
        for name in sorted(os.listdir(work)):
            with open(os.path.join(work, name), errors="replace") as f:
                out.append("== %s\n%s" % (name, f.read()[-4000:]))
        return "\n".join(out)

    @staticmethod
    def received_requests(work, method):
        """(Call-ID, Expires) of every request of `method` SIPp received, in order; a retransmission
        (same Call-ID and CSeq) counts once. SIPp leaves a request in the dialog of a call it has ended
        unanswered, so such a request is retransmitted."""
        found = []
        seen = set()
        for name in sorted(os.listdir(work)):
            if not name.endswith("_messages.log"):
                continue
            with open(os.path.join(work, name), errors="replace") as f:
                text = f.read()
            for block in re.split(r"\n-{10,}[^\n]*\n", text):
                lines = block.strip().splitlines()
                if not lines or "message received" not in lines[0]:
                    continue
                start = next((l for l in lines[1:] if l.strip()), "")
                if not start.startswith(method + " "):
                    continue
                headers = {}
                for line in lines[2:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers.setdefault(k.strip().lower(), v.strip())
                key = (headers.get("call-id"), headers.get("cseq"))
                if key not in seen:
                    seen.add(key)
                    found.append((headers.get("call-id"), headers.get("expires")))
        return found

    def test_digest_registration_and_catalog_answer(self):
        sim, gw, sip_port = self.start_gateway()
        self.run_sipp(sip_port, "device_register_catalog.xml", "device_answer_query.xml")
        # The catalog answer stored the channel and announced it on; the device info became a discovery report.
        wait_for(lambda: any(e["event"].get("channel_id") == CHANNEL and
                             e["event"].get("status", {}).get("errcode") == 11
                             for e in sim.recorded().get("events", [])), 10, "the channel announced on")
        reports = wait_for(lambda: [op["info"] for op in sim.recorded().get("gb_device_ops", [])
                                    if op.get("info", {}).get("id") == DEVICE], 10, "the discovery report")
        self.assertEqual(reports[-1].get("manufacturer"), "SIPp", reports[-1])
        self.assertEqual(reports[-1].get("model"), "scenario", reports[-1])
        listed = gw.stderr()
        self.assertIn("message_catalog[", listed)

    def test_unregister_register_keepalive_subscribes_afresh(self):
        _, _, sip_port = self.start_gateway()
        work = self.run_sipp(sip_port, "device_reregister.xml", "device_answer_subscribe.xml")
        subscribes = self.received_requests(work, "SUBSCRIBE")
        # The first subscription, its end in its own dialog at the unregistration, then a new one.
        self.assertEqual([e for _, e in subscribes], ["600", "0", "600"], "%s\n%s" % (subscribes, self.logs(work)))
        self.assertEqual(subscribes[0][0], subscribes[1][0])
        self.assertNotEqual(subscribes[0][0], subscribes[2][0])


def main():
    global AMBRELO, PLATFORM_SIM, SIPP, SCENARIOS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--sipp", required=True)
    ap.add_argument("--scenarios", required=True)
    args, rest = ap.parse_known_args()
    AMBRELO, PLATFORM_SIM = os.path.abspath(args.ambrelo), os.path.abspath(args.platform_sim)
    SIPP, SCENARIOS = args.sipp, os.path.abspath(args.scenarios)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
