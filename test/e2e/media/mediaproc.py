"""The gateway with platform-sim, media-sim and device-sim behind it, for the media tests and the demo:
started on loopback with short timing flags, and the live-view operations of the access service."""
import json
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "front"))
sys.path.insert(0, os.path.join(HERE, "..", "mediasim"))
from frontproc import DeviceSim, Gateway, PlatformSim, http, sim_config, wait_for  # noqa: E402,F401
from mediasim import MediaSim  # noqa: E402,F401

MEDIA_ID = "34020000002020000001"

# Timing flags of the gateway: heartbeats are expected often, checks run every second.
GATEWAY_FLAGS = ["--ip=127.0.0.1", "--service_check_interval_s=1", "--service_heartbeat_healthy_ms=2500",
                 "--session_heartbeat_healthy_ms=3000", "--check_stream_timeout_ms=4000",
                 "--service_timeout_ms=8000"]


def media_config(media, devices=()):
    """The platform's configuration naming media-sim as the media server, and the given device rows."""
    cfg = sim_config()
    cfg["sms"] = {"id": MEDIA_ID, "domain": "3402000000", "private_ip": "127.0.0.1",
                  "port": str(media.rpc_port), "sip_port": str(media.sip_port),
                  "http_port": "8080", "rtmp_port": "1935", "rtsp_port": "554"}
    cfg["devices"] = [dict(d, protocol="gbs", host="127.0.0.1", port=5060, gb_auth_type="digest") for d in devices]
    return cfg


def channel_op(gw, op, device, channel, **extra):
    """The access service's channel operation over HTTP; the JSON answer."""
    body = dict({"op": op, "device_id": device, "channel": {"id": channel}}, **extra)
    st, _, text = http(gw.port, "/kq/channel", body, timeout=30)
    assert st == 200, (st, text)
    return json.loads(text)


def ctx(answer):
    c = answer.get("context", {})
    return c.get("errcode", 0), c.get("errmsg", "")


class RtpFeeder:
    """Sends RTP to the receive port media-sim offered, over UDP or as the connecting side of TCP
    (RFC 4571), standing in for the device's stream where device-sim does not send one."""

    def __init__(self, media, stream_name, tcp=False, packets=40):
        self.media, self.stream_name, self.tcp, self.packets = media, stream_name, tcp, packets
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def _port(self):
        for s in self.media.streams():
            if s.get("stream") == self.stream_name and s.get("state") in ("answered", "acked") and s.get("rtp_port"):
                return s["rtp_port"]
        return None

    def run(self):
        deadline = time.time() + 15
        port = None
        while time.time() < deadline and port is None:
            port = self._port()
            if port is None:
                time.sleep(0.05)
        if port is None:
            return
        packet = lambda seq: struct.pack("!BBHII", 0x80, 96, seq & 0xFFFF, seq * 3600, 0x0BEBC201) + b"\x00" * 160
        if self.tcp:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                for seq in range(self.packets):
                    p = packet(seq)
                    s.sendall(struct.pack("!H", len(p)) + p)
                    self.sent += 1
                    time.sleep(0.01)
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for seq in range(self.packets):
                    s.sendto(packet(seq), ("127.0.0.1", port))
                    self.sent += 1
                    time.sleep(0.01)

    def join(self):
        self.thread.join(20)
