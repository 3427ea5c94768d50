"""A blocking wrapper over the websockets package (a real websocket client nobody here wrote), plus
the RFC 4571 RTP reader the talk tests share. Every wait is bounded."""
import asyncio
import base64
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

try:
    import websockets
except ImportError:  # Debian's python3-websockets, when the interpreter is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets


class Ws:
    """One websocket connection driven from a private event loop thread."""

    def __init__(self, url, timeout=5):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        try:
            async def connect():
                return await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=timeout,
                                                close_timeout=2)
            self.ws = self._run(connect(), timeout + 1)
        except BaseException:
            self._stop()
            raise

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def send(self, data):
        self._run(self.ws.send(data))

    def ping(self):
        waiter = self._run(self.ws.ping())
        self._run(asyncio.wait_for(waiter, 5))

    def closed_by_server(self, timeout):
        """True when the server ends the connection within timeout seconds."""
        async def wait():
            try:
                await asyncio.wait_for(self.ws.wait_closed(), timeout)
                return True
            except asyncio.TimeoutError:
                return False
        return self._run(wait(), timeout + 2)

    def closed_with(self, timeout):
        """(code, reason) of how the server ended the connection within timeout seconds, None when it
        did not; code 1006 means it went without a close frame."""
        if not self.closed_by_server(timeout):
            return None
        return self.ws.close_code, self.ws.close_reason

    def is_open(self):
        return self.ws.open

    def close(self):
        if self.loop.is_closed():
            return
        try:
            self._run(self.ws.close(), 5)
        except Exception:  # noqa: BLE001 - already gone
            pass
        self._stop()

    def _stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        if not self.thread.is_alive():
            self.loop.close()


def refused_status(url):
    """The HTTP status with which the server refuses the upgrade, or None when it accepts."""
    try:
        ws = Ws(url)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    ws.close()
    return None


def raw_upgrade(url, version="13", timeout=5):
    """(status, headers) of the server's answer to a hand-written upgrade request for url with the
    given Sec-WebSocket-Version; headers by lower-case name."""
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection((u.hostname, u.port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: %s\r\n\r\n"
                   % (target, u.netloc, key, version)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    lines = head.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ", 2)[1]), headers


class RtpReader:
    """A peer of an RTP-over-TCP sender: connects at once, then reads RFC 4571-framed packets."""

    def __init__(self, host, port, timeout=10):
        self.s = socket.create_connection((host, port), timeout=timeout)
        self.s.settimeout(timeout)
        self.buf = b""

    def read(self, want_bytes, timeout=10):
        """Packets as (pt, seq, ts, ssrc, payload) until want_bytes of payload came or the time is up."""
        out = []
        got = 0
        deadline = time.monotonic() + timeout
        while got < want_bytes and time.monotonic() < deadline:
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            self.buf += data
            while len(self.buf) >= 2:
                n = struct.unpack("!H", self.buf[:2])[0]
                if len(self.buf) < 2 + n:
                    break
                pkt, self.buf = self.buf[2:2 + n], self.buf[2 + n:]
                seq, ts, ssrc = struct.unpack("!HII", pkt[2:12])
                out.append((pkt[1] & 0x7f, seq, ts, ssrc, pkt[12:]))
                got += n - 12
        return out

    def close(self):
        self.s.close()
