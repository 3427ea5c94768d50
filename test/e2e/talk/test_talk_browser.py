"""The talk page in headless Chromium with its fake microphone: the page asks for a talk, opens the
websocket and sends the microphone as A-law; the simulated device receives non-silent audio over RTP.
A restart keeps its new talk when the earlier socket's close comes late.

    test_talk_browser.py --ambrelo PATH --platform-sim PATH --device-sim PATH --html-root DIR
"""
import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "front"))
sys.path.insert(0, HERE)
import test_talk  # noqa: E402
from browser import Chromium  # noqa: E402
from simproc import wait_for  # noqa: E402

ARGS = None
FAKE_MICROPHONE = ("--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                   "--autoplay-policy=no-user-gesture-required")
# A-law codes of the smallest magnitudes (either sign): what silence and near-silence encode to.
QUIET = {0xD5, 0x55, 0xD4, 0x54, 0xD7, 0x57, 0xD6, 0x56}
# Installed in the page before a talk starts: the close events of the page's first websocket are held
# until the test lets them go, as a slow network delivers the end of a socket that a restart closed.
HOLD_FIRST_CLOSE = """(() => {
  const Real = WebSocket;
  window.sockets = [];
  window.heldCloses = [];
  window.WebSocket = class extends Real {
    constructor(url) {
      super(url);
      window.sockets.push(this);
    }
    get onclose() { return this.closeHandler; }
    set onclose(fn) {
      this.closeHandler = fn;
      this.addEventListener("close", (event) => {
        if (this === window.sockets[0]) window.heldCloses.push(() => fn.call(this, event));
        else fn.call(this, event);
      });
    }
  };
  return true;
})()"""


class TalkPageInBrowser(test_talk.GatewayCase):
    @property
    def gateway_flags(self):
        return ("--html_dir=" + ARGS.html_root,)

    def test_microphone_reaches_the_device_as_non_silent_alaw(self):
        dev = self.devices()
        browser = self.page()
        browser.evaluate("document.getElementById('talk-start').click()")
        browser.wait("document.getElementById('talk-status').textContent === 'talking'", 20)
        t = self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the page's talk answered", timeout=20)

        def loud():
            t = self.talks(dev, audio=True)[-1]
            audio = bytes.fromhex(t["audio_hex"])
            return t if sum(1 for b in audio if b not in QUIET) > 2000 else None
        t = wait_for(loud, 20, "non-silent A-law at the device")
        self.assertEqual((t["pt"], t["seq_errors"], t["ts_errors"]), (8, 0, 0), t)
        self.assertGreater(int(browser.evaluate("document.getElementById('talk-bytes').textContent")), 2000)
        shown = browser.evaluate("document.getElementById('talk-url').textContent")
        self.assertRegex(shown, r"/talk/\d{20}\?secret=…$", "the page shows the URL without its secret")
        browser.evaluate("document.getElementById('talk-stop').click()")
        self.wait_talk(dev, lambda t: t["ended"] == "bye_in", "the BYE after the page stopped")

    def page(self):
        browser = Chromium(extra_flags=FAKE_MICROPHONE)
        self.addCleanup(browser.close)
        browser.navigate("http://127.0.0.1:%d/web/talk.html?device=%s&channel=%s"
                         % (self.gw.port, test_talk.DEV0, test_talk.CH0))
        return browser

    def test_a_restart_keeps_its_talk_when_the_earlier_socket_closes_late(self):
        dev = self.devices()
        browser = self.page()
        browser.evaluate(HOLD_FIRST_CLOSE)
        browser.evaluate("document.getElementById('talk-start').click()")
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"], "the first talk answered", timeout=20)
        # Start again: the page closes its first socket and opens a second for a new talk.
        browser.evaluate("document.getElementById('talk-start').click()")
        browser.wait("sockets.length === 2 && sockets[1].readyState === WebSocket.OPEN && "
                     "sockets[0].readyState === WebSocket.CLOSED && heldCloses.length > 0 && "
                     "document.getElementById('talk-status').textContent === 'talking'", 20)
        self.wait_talk(dev, lambda t: t["status"] == 200 and t["connected"] and len(self.talks(dev)) == 2,
                       "the second talk answered", timeout=20)
        # Now the first socket's close reaches the page.
        self.assertGreater(browser.evaluate("heldCloses.splice(0).map((f) => f()).length"), 0)
        self.assertEqual(browser.evaluate("sockets[1].readyState"), 1, "the restarted talk's socket stays open")
        self.assertEqual(browser.evaluate("document.getElementById('talk-status').textContent"), "talking")

        def loud():
            t = self.talks(dev, audio=True)[-1]
            audio = bytes.fromhex(t["audio_hex"])
            return t if t["ended"] == "" and sum(1 for b in audio if b not in QUIET) > 2000 else None
        wait_for(loud, 20, "the restarted talk's microphone at the device")
        self.assertEqual(self.talks(dev)[0]["ended"], "bye_in", "the first talk ended with the restart")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for flag in ("--ambrelo", "--platform-sim", "--device-sim", "--html-root"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    test_talk.AMBRELO, test_talk.PLATFORM_SIM, test_talk.DEVICE_SIM = ARGS.ambrelo, ARGS.platform_sim, ARGS.device_sim
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
