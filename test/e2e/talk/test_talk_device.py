"""Voice talk as devices do it: the INVITE in the channel's name and only from the device's registered
source, one call per talk, the RTP connection lost and made again, devices with several addresses,
offers without PCMA, pauses in the client's audio, a device going offline and shutdown with a live talk.
platform-sim, the gateway, device-sim and a websocket client on loopback.

    test_talk_device.py --ambrelo PATH --platform-sim PATH --device-sim PATH [unittest args]
"""
import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_talk  # noqa: E402
from test_talk import CH0, DEV0, IDLE_S, SILENCE, GatewayCase, RawCall, clip, forged_invite  # noqa: E402
from simproc import PrivateAddress, wait_for  # noqa: E402
from websockets.exceptions import ConnectionClosed  # noqa: E402  (on the path once test_talk is imported)

CH1 = "34020000001310000002"  # neither the talk's device nor its channel
HEARTBEAT_S = 3  # a device without keepalives is offline after this, in the class that shortens it


class TalkDeviceCase(GatewayCase):
    def answered(self, dev, url, sel="#0"):
        """The websocket of a talk whose INVITE was answered 200 and whose RTP carries audio."""
        ws = self.ws(url)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the talk answered", sel=sel)
        self.stream_until_received(ws, dev, sel=sel)
        return ws

    def stream_until_more(self, ws, dev, packets, sel="#0", index=-1):
        """Sends silence until the device has more than `packets` RTP packets of that talk."""
        def more():
            ws.send(SILENCE)
            return self.talks(dev, sel)[index]["packets"] > packets
        wait_for(more, 10, "more RTP at the device")

    def end_while_talking(self, ws, dev, timeout, what):
        """The device's last talk once it has ended, while the client goes on sending all along (so the
        talk is never idle)."""
        def ended():
            try:
                ws.send(SILENCE)
            except ConnectionClosed:
                pass  # the talk's end closed it; callers check the close frame
            t = self.talks(dev)[-1]
            return t if t["ended"] else None
        return wait_for(ended, timeout, what)

    def assert_plays(self, ws, dev, seed, sel="#0", index=-1):
        """A clip sent now is what the device's talk call receives last."""
        sent = clip(1600, seed=seed)
        ws.send(sent)
        wait_for(lambda: bytes.fromhex(self.talks(dev, sel, audio=True)[index]["audio_hex"]).endswith(sent), 10,
                 "the clip at the device")


class TalkInviteTest(TalkDeviceCase):
    def test_invite_in_the_name_of_the_broadcasts_channel_gets_the_audio(self):
        dev = self.devices()
        dev.cmd("talkcaller #0 channel")
        _, url = self.talk()
        ws = self.answered(dev, url)
        t = self.talks(dev)[-1]
        self.assertEqual(t["caller"], CH0, "From is the Broadcast's target")
        self.assert_plays(ws, dev, seed=1)

    def test_only_the_devices_registered_source_may_call(self):
        dev = self.devices()
        dev.cmd("talkoffer #0 ignore")
        talk_id, url = self.talk()
        ws = self.ws(url)
        wait_for(lambda: [e for e in dev.events() if e.get("cmd") == "Broadcast" and e.get("source") == talk_id],
                 10, "the Broadcast")
        device_port = dev.status()["port"]
        cases = (
            # (caller, source host, the port its Via names) of INVITEs from sockets of their own: the
            # device's host but not the port it registered from (another device behind the same NAT),
            # there naming the device's port; another host, another id.
            (DEV0, "127.0.0.1", None),
            (DEV0, "127.0.0.1", device_port),
            (CH0, "127.0.0.1", None),
            (CH0, "127.0.0.2", None),
            (CH1, "127.0.0.1", None),
        )
        for caller, host, via_port in cases:
            with self.subTest(caller=caller, host=host, via_port=via_port):
                self.assertEqual(forged_invite(self.sip_port, talk_id, caller, host, via_port), 403)
        # The device's port in a Via without rport: refused all the same (the answer goes where that Via
        # says, to the device), and the device's talk stays free. Waited for briefly: the talk has had
        # no audio yet, and ends when it has none for a while.
        self.assertEqual(forged_invite(self.sip_port, talk_id, DEV0, via_port=device_port, rport=False, wait=1), 0)
        self.assertEqual(self.log().count("### startSendRtp调用"), 0, "no RTP sender for a refused call")
        # The refusals changed nothing: the device's own INVITE takes the talk and plays its audio.
        dev.cmd("talkinvite #0 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["talk_id"] == talk_id and t["status"] != 0, "the device's answer")
        self.assertEqual(t["status"], 200, t)
        self.stream_until_received(ws, dev)
        self.assert_plays(ws, dev, seed=5)

    def test_a_call_counts_as_the_devices_only_from_the_port_it_registered_from(self):
        # The device is a socket of ours, registered from where it calls, and its neighbour another socket
        # of the same host. Whatever port the INVITE's Via names, with rport or without, only the
        # device's own socket calls in its name; the answer goes where that Via says.
        device, neighbour = RawCall(self.sip_port, DEV0), RawCall(self.sip_port, DEV0)
        self.addCleanup(device.close)
        self.addCleanup(neighbour.close)
        self.assertEqual(device.register(), 200)
        name = {id(device): "the device", id(neighbour): "its neighbour"}
        for sender in (device, neighbour):
            for named in (device, neighbour):
                for rport in (True, False):
                    with self.subTest(sender=name[id(sender)], via=name[id(named)] + "'s port", rport=rport):
                        talk_id, url = self.talk()
                        ws = self.ws(url)
                        status = sender.invite(talk_id, named.port, rport, answered_at=sender if rport else named)
                        self.assertEqual(status, 200 if sender is device else 403)
                        ws.close()

    def test_requests_inside_the_call_are_answered_and_a_bye_ends_the_talk(self):
        # The device is a socket of ours here, registered from where it calls.
        call = RawCall(self.sip_port, DEV0)
        self.addCleanup(call.close)
        self.assertEqual(call.register(), 200)
        talk_id, url = self.talk()
        ws = self.ws(url)
        self.assertEqual(call.invite(talk_id), 200)
        # A talk's session never changes, and nothing but BYE has a meaning inside its call.
        self.assertEqual([(m, call.request(m)) for m in ("INVITE", "INFO", "OPTIONS")],
                         [("INVITE", 488), ("INFO", 501), ("OPTIONS", 501)])
        self.assertTrue(ws.is_open(), "the talk goes on")
        self.assertEqual(call.request("BYE"), 200)
        self.assertEqual(ws.closed_with(5), (1000, "device hung up"))

    def test_a_second_invite_is_busy_and_the_first_call_keeps_its_audio(self):
        dev = self.devices()
        talk_id, url = self.talk()
        ws = self.answered(dev, url)
        dev.cmd("talkinvite #0 " + talk_id)
        second = self.wait_talk(dev, lambda t: t["status"] != 0, "the second INVITE's answer")
        self.assertEqual(second["status"], 486, second)
        first = self.talks(dev)[-2]
        self.assertEqual((first["talk_id"], first["status"], first["ended"]), (talk_id, 200, ""), first)
        self.assert_plays(ws, dev, seed=2, index=-2)
        self.assertEqual(self.log().count("### startSendRtp调用"), 1, "one RTP sender for the talk")
        # The talk's end still BYEs the first call.
        ws.close()
        wait_for(lambda: self.talks(dev)[-2]["ended"] == "bye_in", 10, "the BYE of the first call")

    def test_a_refused_invite_leaves_the_talk_to_the_next_one(self):
        dev = self.devices()
        # No PCMA in the offer: 488 (RFC 3264), and no sender is started.
        dev.cmd("talkoffer #0 pcmu")
        talk_id, url = self.talk()
        ws = self.ws(url)
        t = self.wait_talk(dev, lambda t: t["status"] != 0, "the answer to the PCMU offer")
        self.assertEqual((t["offer"], t["status"]), ("pcmu", 488), t)
        self.assertNotIn("### startSendRtp调用", self.log())
        # The device offers PCMA next: the talk takes it.
        dev.cmd("talkoffer #0 active")
        dev.cmd("talkinvite #0 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["status"] != 0, "the answer to the PCMA offer")
        self.assertEqual(t["status"], 200, t)
        self.stream_until_received(ws, dev)
        ws.close()

        # An INVITE that finds no audio to send (the client is not connected yet) is refused 488; the
        # client's connection then asks the device again, and that INVITE is answered.
        talk_id, url = self.talk()
        dev.cmd("talkinvite #0 " + talk_id)
        t = self.wait_talk(dev, lambda t: t["talk_id"] == talk_id and t["status"] != 0, "the answer")
        self.assertEqual(t["status"], 488, t)
        before = len([e for e in dev.events() if e.get("cmd") == "Broadcast"])
        ws = self.answered(dev, url)
        self.assertEqual(len([e for e in dev.events() if e.get("cmd") == "Broadcast"]), before + 1)
        self.assert_plays(ws, dev, seed=3)


class TalkRtpTest(TalkDeviceCase):
    def test_the_device_reconnects_its_rtp_and_the_audio_resumes(self):
        dev = self.devices()
        _, url = self.talk()
        ws = self.answered(dev, url)
        for n in (2, 3):
            packets = self.talks(dev)[-1]["packets"]
            dev.cmd("talkrtp #0 reconnect")
            self.stream_until_more(ws, dev, packets)
            t = self.talks(dev)[-1]
            self.assertEqual((t["connections"], t["ended"]), (n, ""), t)
            self.assert_plays(ws, dev, seed=n)
        # Across a connection that was lost and made again, the gateway's end still BYEs the call.
        ws.close()
        self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE after the websocket closed")

    def test_no_rtp_connection_within_the_idle_time_ends_the_talk_with_bye(self):
        dev = self.devices()
        _, url = self.talk()
        ws = self.answered(dev, url)
        dev.cmd("talkrtp #0 drop")
        dropped = time.monotonic()
        t = self.end_while_talking(ws, dev, IDLE_S + 10, "the BYE of the talk without an RTP connection")
        self.assertEqual(t["ended"], "bye_in", t)
        self.assertGreater(time.monotonic() - dropped, IDLE_S - 0.5, "the device had the idle time to come back")
        self.assertIn("without an RTP connection for more than", self.log())
        # The client hears why its talk ended.
        self.assertEqual(ws.closed_with(5), (1000, "rtp connection lost"))

    def test_a_device_with_another_address_gets_audio_there_when_its_offer_names_it(self):
        dev = self.devices()
        # The device registered from 127.0.0.1; its RTP connection comes from 127.0.0.2.
        dev.cmd("talkfrom #0 127.0.0.2")
        for addr, served in (("127.0.0.2", True), ("device.invalid", False), ("127.0.0.3", False)):
            with self.subTest(offer_address=addr):
                dev.cmd("talkaddr #0 " + addr)
                talk_id, url = self.talk()
                ws = self.ws(url)
                self.wait_talk(dev, lambda t: t["talk_id"] == talk_id and t["status"] == 200 and t["connected"],
                               "the talk answered")
                if served:
                    self.stream_until_received(ws, dev)
                    self.assert_plays(ws, dev, seed=4)
                else:
                    self.wait_talk(dev, lambda t: t["ended"] == "peer_closed", "the RTP connection closed")
                    for _ in range(10):
                        ws.send(SILENCE)
                    time.sleep(0.3)
                    self.assertEqual(self.talks(dev)[-1]["packets"], 0)
                ws.close()

    def test_a_pause_in_the_clients_audio_shows_in_the_timestamps(self):
        dev = self.devices()
        _, url = self.talk()
        ws = self.answered(dev, url)
        pause = 1.0
        # One second of audio at once, ahead of the clock, then nothing until it would have ended and
        # `pause` more has passed: the silence the timestamps must show is at least `pause`.
        burst = clip(8000, seed=7)
        start = time.monotonic()
        for i in range(0, len(burst), 800):
            ws.send(burst[i:i + 800])
        before = wait_for(lambda: (lambda t: t if bytes.fromhex(t["audio_hex"]).endswith(burst) else None)(
            self.talks(dev, audio=True)[-1]), 10, "the burst at the device")
        # From when it is seen at the device, which is no earlier than the gateway had it.
        time.sleep(1.0 + pause)
        resumed = time.monotonic()
        after_pause = clip(800, seed=8)
        ws.send(after_pause)
        t = wait_for(lambda: (lambda t: t if bytes.fromhex(t["audio_hex"]).endswith(after_pause) else None)(
            self.talks(dev, audio=True)[-1]), 10, "the audio after the pause")
        self.assertEqual((t["seq_errors"], t["ts_errors"]), (0, 0), "contiguous audio: timestamps by sample count")
        self.assertEqual(t["markers"], before["markers"] + 1, "the marker on the first packet after the pause")
        silence = t["jumps"][-1] / 8000.0
        self.assertGreater(silence, 0.75 * pause, t)
        self.assertLess(silence, resumed - start - 1.0 + 0.5, t)


class TalkOfflineTest(TalkDeviceCase):
    """A device that goes offline during a talk, while its client goes on talking."""

    gateway_flags = ("--device_heartbeat_timeout_s=%d" % HEARTBEAT_S, "--device_heartbeat_check_interval_s=1")

    def test_a_device_gone_offline_ends_its_talk_with_bye_and_the_close_frame(self):
        # (how the device goes, device-sim's command): it unregisters, or its keepalives stop and the
        # heartbeat lapses.
        for how, command in (("unregistered", "unregister"), ("heartbeat lapsed", "pause")):
            with self.subTest(how=how):
                dev = self.devices(extra=("--keepalive_ms", "300"))
                talk_id, url = self.talk()
                ws = self.answered(dev, url)
                dev.cmd(command + " #0")
                t = self.end_while_talking(ws, dev, HEARTBEAT_S + 10, "the talk's end at the device")
                self.assertEqual(t["ended"], "bye_in", t)
                self.assertEqual(ws.closed_with(5), (1000, "device offline"))
                self.assertIn("talk [%s] ended: device [%s] offline" % (talk_id, DEV0), self.log())
                # Its RTP stops with it.
                packets = self.talks(dev)[-1]["packets"]
                time.sleep(0.5)
                self.assertEqual(self.talks(dev)[-1]["packets"], packets)


class TalkBehindNatTest(TalkDeviceCase):
    """A device behind NAT: it calls from its own socket and names a private address in its Via and
    Contact, where nothing may arrive."""

    def test_the_talks_bye_reaches_the_device_where_it_registered_from(self):
        # (case, what the device does during the talk): nothing, or it registers again from a new port
        # (its NAT mapping changed).
        for case, commands in (("stays", ()), ("moves to a new port", ("rebind #0", "register #0"))):
            with self.subTest(case=case):
                private = PrivateAddress()
                self.addCleanup(private.close)
                dev = self.devices(extra=("--advertise", private.address))
                _, url = self.talk()
                ws = self.answered(dev, url)
                port = dev.status()["port"]
                for command in commands:
                    dev.cmd(command)
                if commands:
                    st = dev.wait(lambda s: s.get("state") == "registered")
                    self.assertEqual((st.get("state"), st.get("port") != port), ("registered", True), st)
                    self.stream_until_more(ws, dev, self.talks(dev)[-1]["packets"])
                ws.close()
                t = self.wait_talk(dev, lambda t: t["ended"], "the talk's end at the device")
                self.assertEqual(t["ended"], "bye_in", t)
                self.assertEqual(private.arrivals(), [])


class TalkShutdownTest(TalkDeviceCase):
    def test_shutdown_byes_the_device_of_a_live_talk_in_the_media_release_step(self):
        dev = self.devices()
        talk_id, url = self.talk()
        self.answered(dev, url)
        self.assertEqual(self.gw.stop(), 0, self.log()[-3000:])
        self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE at shutdown")
        log = self.log()
        ended = log.find("talk [%s] ended by shutdown" % talk_id)
        self.assertGreater(ended, log.find("release KqMediaManager"), log[-3000:])
        self.assertLess(ended, log.find("release GbsServer"), "the BYE left before the SIP side went")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--device-sim", required=True)
    args, rest = ap.parse_known_args()
    test_talk.AMBRELO, test_talk.PLATFORM_SIM, test_talk.DEVICE_SIM = args.ambrelo, args.platform_sim, args.device_sim
    unittest.main(argv=[sys.argv[0]] + rest)
