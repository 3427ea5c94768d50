"""The test front end in headless Chromium, against the real gateway, platform-sim, media-sim and three
simulated devices: the device list, a device's channels, a record query, a PTZ move and a live view with
its nine play URLs, through the page's own buttons.

    test_browser.py --ambrelo PATH --platform-sim PATH --device-sim PATH --media-sim PATH --html-root DIR
                    [--screenshot PNG]
"""
import argparse
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "media"))
from browser import Chromium  # noqa: E402
from frontproc import FIRST_DEVICE, DeviceSim, Gateway, PlatformSim, http, wait_for  # noqa: E402
from mediaproc import GATEWAY_FLAGS, MediaSim, RtpFeeder, media_config  # noqa: E402

ARGS = None
DEVICES = [FIRST_DEVICE, "34020000001320000002", "34020000001320000003"]


class FrontEndInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanup = []
        try:
            cls.media = MediaSim(ARGS.media_sim, ["--heartbeat_ms=500", "--t1_ms=100"])
            cls.cleanup.append(cls.media.close)
            cfg = media_config(cls.media)
            cls.sim = PlatformSim(ARGS.platform_sim, cfg)
            cls.cleanup.append(cls.sim.close)
            cls.gw = Gateway(ARGS.ambrelo, cls.sim.addr, "--html_dir=" + ARGS.html_root, *GATEWAY_FLAGS)
            cls.cleanup.append(cls.gw.close)
            cls.dev = DeviceSim(ARGS.device_sim, int(cfg["gb"]["sip_udp_port"]), "--count=3", "--channels=4",
                                "--records=3")
            cls.cleanup.append(cls.dev.close)

            def online():
                st, _, text = http(cls.gw.port, "/gbs/device", {"op": "OP_QUERY", "param": {"online": "true"}})
                return st == 200 and len(json.loads(text).get("device", [])) == 3

            def catalog_in():
                st, _, text = http(cls.gw.port, "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": FIRST_DEVICE}})
                return st == 200 and len(json.loads(text).get("channel", [])) == 4

            wait_for(online, 30, "three devices online")
            wait_for(catalog_in, 30, "the first device's catalog")
            wait_for(lambda: cls.media.state().get("heartbeats", {}).get("ok", 0) >= 1, 20, "a media heartbeat")
            cls.browser = Chromium()
            cls.cleanup.append(cls.browser.close)
            cls.browser.navigate("http://127.0.0.1:%d/web/index.html" % cls.gw.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.cleanup):
            c()
        cls.cleanup = []

    def test_1_device_list_shows_the_simulated_devices_online(self):
        b = self.browser
        b.wait("document.querySelectorAll('#devices tbody tr').length === 3")
        rows = b.evaluate("""[...document.querySelectorAll('#devices tbody tr')].map(tr =>
            [...tr.querySelectorAll('td')].slice(0, 5).map(td => td.textContent))""")
        self.assertEqual(sorted(r[0] for r in rows), DEVICES)
        for row in rows:
            self.assertEqual(row[4], "ON", row)
            self.assertTrue(row[2].startswith("127.0.0.1:"), row)
        self.assertEqual(b.evaluate("document.getElementById('devices-summary').textContent"), "3 of 3 devices")

    def test_2_channels_records_and_ptz_through_the_buttons(self):
        b = self.browser
        b.wait("document.querySelectorAll('#devices tbody tr').length === 3")
        b.evaluate("document.querySelector('#devices tr[data-device-id=\"%s\"] button').click()" % FIRST_DEVICE)
        b.wait("document.querySelectorAll('#channels tbody tr').length === 4")
        channel = b.evaluate("document.querySelector('#channels tbody tr').dataset.channelId")
        statuses = b.evaluate("[...document.querySelectorAll('#channels tbody tr td:nth-child(3)')]"
                              ".map(td => td.textContent)")
        self.assertEqual(statuses, ["ON"] * 4)

        b.evaluate("document.getElementById('records-%s').click()" % channel)
        b.evaluate("document.getElementById('records-query').click()")
        b.wait("document.getElementById('records-status').textContent === '0 ok'")
        records = b.evaluate("[...document.querySelectorAll('#records tbody tr')].map(tr => "
                             "[...tr.querySelectorAll('td')].map(td => td.textContent))")
        self.assertEqual([r[:3] for r in records], [["record1", "2024-01-01 00:00:00", "3600"],
                                                    ["record2", "2024-01-01 01:00:00", "3600"],
                                                    ["record3", "2024-01-01 02:00:00", "3600"]])

        b.evaluate("document.getElementById('ptz-%s').click()" % channel)
        b.evaluate("document.getElementById('ptz-duration').value = '0'")
        b.evaluate("document.getElementById('ptz-cmd-PTZ_UP').click()")
        b.wait("document.getElementById('ptz-status').textContent === 'PTZ_UP: 0 ok'")
        wait_for(lambda: len([m for m in self.dev.messages(FIRST_DEVICE, "DeviceControl")
                              if m["device_id"] == channel]) == 2, 5, "the move and its stop")

    def test_3_live_view_shows_the_nine_play_urls_and_stops(self):
        b = self.browser
        b.evaluate("document.querySelector('#devices tr[data-device-id=\"%s\"] button').click()" % FIRST_DEVICE)
        b.wait("document.querySelectorAll('#channels tbody tr').length === 4")
        channel = b.evaluate("document.querySelectorAll('#channels tbody tr')[1].dataset.channelId")
        feeder = RtpFeeder(self.media, FIRST_DEVICE + "_" + channel)
        b.evaluate("document.getElementById('start-%s').click()" % channel)
        b.wait("document.getElementById('live-status').textContent === '0 ok'", 30)
        feeder.join()
        urls = b.evaluate("[...document.querySelectorAll('#play-urls li')].map(li => li.textContent)")
        self.assertEqual(len(urls), 9, urls)
        name = FIRST_DEVICE + "_" + channel
        self.assertIn("http_flv_url: http://127.0.0.1:8080/rtp/%s.live.flv" % name, urls)
        self.assertIn("rtsp_url: rtsp://127.0.0.1:554/rtp/%s" % name, urls)
        if ARGS.screenshot:
            b.screenshot(ARGS.screenshot)
        b.evaluate("document.getElementById('stop-%s').click()" % channel)
        b.wait("document.getElementById('live-status').textContent === 'stopped: 0 ok'", 20)
        self.assertEqual(b.evaluate("document.querySelectorAll('#play-urls li').length"), 0)

    def test_4_page_calls_only_its_own_origin(self):
        origins = self.browser.evaluate("[...new Set(performance.getEntriesByType('resource')"
                                        ".map(e => new URL(e.name).origin))]")
        self.assertEqual(origins, ["http://127.0.0.1:%d" % self.gw.port])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--media-sim", "--html-root"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
