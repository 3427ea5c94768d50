"""The voice-talk part of scripts/demo: asks the access service for a talk with a device, sends a known
A-law clip over the talk websocket and shows that the simulated device received exactly those bytes
over RTP/TCP.

    demo_talk.py GATEWAY_PORT DEVICE_ID CHANNEL_ID DEVICE_SIM_CONTROL_PORT
"""
import asyncio
import json
import math
import re
import socket
import sys
import time
import urllib.request

try:
    import websockets
except ImportError:  # Debian's python3-websockets under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets


def alaw(sample):
    """One 16-bit sample to its G.711 A-law byte."""
    ends = [0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF]
    pcm = sample >> 3
    mask = 0xD5
    if pcm < 0:
        mask, pcm = 0x55, -pcm - 1
    seg = next((i for i, e in enumerate(ends) if pcm <= e), 8)
    if seg == 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((pcm >> 1 if seg < 2 else pcm >> seg) & 0x0F)) ^ mask


def shown(url):
    """The talk URL as printed here: its secret is the caller's alone."""
    return re.sub(r"([?&]secret=)[^&]*", r"\1...", url)


def control(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(line.encode() + b"\n")
        buf = b""
        while not (buf.endswith(b"OK\n") or b"ERR" in buf):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
    return [l for l in buf.decode().splitlines() if l not in ("OK",)]


def last_talk(ctl, audio=False):
    talks = json.loads(control(ctl, "talks #0" + (" audio" if audio else ""))[0])
    return talks[-1] if talks else None


async def main(gw_port, device, channel, ctl):
    req = urllib.request.Request("http://127.0.0.1:%d/kq/broadcast" % gw_port, method="POST",
                                 data=json.dumps({"op": "OP_START", "device_id": device, "channel_id": channel}).encode(),
                                 headers={"Content-Type": "application/json"})
    answer = json.loads(urllib.request.urlopen(req, timeout=5).read())
    url = answer["info"]["ws_url"]
    answer["info"]["ws_url"] = shown(url)
    print("   broadcast -> %s" % json.dumps(answer, ensure_ascii=False))
    # The talk id follows a counter: the URL's secret is what admits a client.
    try:
        async with websockets.connect(url.partition("?")[0], open_timeout=5):
            refused = "accepted (WRONG)"
    except websockets.exceptions.InvalidStatusCode as e:
        refused = "refused with %d" % e.status_code
    print("   the same talk without its secret: %s" % refused)
    # 0.5 s of a 440 Hz tone, encoded here: the clip the device must play.
    clip = bytes(alaw(int(12000 * math.sin(2 * math.pi * 440 * i / 8000))) for i in range(4000))
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        print("   websocket connected: %s" % shown(url))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            t = last_talk(ctl)
            if t and t["packets"] > 0:
                break
            await ws.send(b"\xd5" * 160)  # silence until the device's RTP connection is up
            await asyncio.sleep(0.02)
        t = last_talk(ctl)
        print("   device-sim: INVITE %s -> %s, offer %s (SSRC %s), RTP over TCP from port %s" % (
            t["talk_id"], t["status"], t["offer"], t["ssrc"], t["port"]))
        for i in range(0, len(clip), 160):
            await ws.send(clip[i:i + 160])
            await asyncio.sleep(0.02)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            t = last_talk(ctl, audio=True)
            if t["audio_bytes"] >= len(clip) and bytes.fromhex(t["audio_hex"]).endswith(clip):
                break
            await asyncio.sleep(0.1)
        got = bytes.fromhex(t["audio_hex"])
        same = got.endswith(clip)
        print("   device-sim received %d packets, %d audio bytes; payload type %d, SSRC %d (offer %s); "
              "sequence gaps %d, timestamp errors %d" % (t["packets"], len(got), t["pt"], t["rtp_ssrc"], t["ssrc"],
                                                         t["seq_errors"], t["ts_errors"]))
        print("   the %d-byte clip %s the last bytes the device received" % (len(clip), "equals" if same else "DIFFERS FROM"))
    await asyncio.sleep(0.5)
    t = last_talk(ctl)
    print("   websocket closed -> the gateway ended the call: %s" % (t["ended"] or "(not yet)"))
    return 0 if same and refused.startswith("refused") else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]))))
