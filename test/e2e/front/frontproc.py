"""The gateway with platform-sim and device-sim behind it, and clients of its RPC port: HTTP and binary
RPC (through rpc-call, our own channel). Shared by the front-end tests and the demo-like checks."""
import http.client as httpclient
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform_sim"))
from simproc import SAMPLE_CONFIG, ControlledProc, PlatformSim, Proc, device_requests, free_port, wait_for  # noqa: E402,F401

PLATFORM_ID = "34020000002000000001"
STARTED = "gbs service started, listen on"
FIRST_DEVICE = "34020000001320000001"


def free_udp_port():
    # Picked where the gateway binds its SIP listener: on every address.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def http(port, path, body=None, method="POST", timeout=20, raw_path=False):
    """(status, headers as a lower-cased dict, body text) of one request to 127.0.0.1:port."""
    conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
        if isinstance(data, str):
            data = data.encode()
        conn.putrequest(method, path, skip_accept_encoding=True)
        if data is not None:
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        r = conn.getresponse()
        headers = {k.lower(): v for k, v in r.getheaders()}
        return r.status, headers, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class RpcCall:
    """One rpc-call process: binary RPC calls through our channel, JSON in and out."""

    def __init__(self, binary, port, timeout_ms=20000):
        self.p = subprocess.Popen([binary, "127.0.0.1:%d" % port, str(timeout_ms)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def call(self, service, method, request):
        return json.loads(self.call_line(service, method, request))

    def call_line(self, service, method, request):
        """rpc-call's line as printed: {"ok":true,"response":<the answer printed compactly>}."""
        self.p.stdin.write("%s %s %s\n" % (service, method, json.dumps(request)))
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError("rpc-call ended")
        return line.rstrip("\n")

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Gateway(Proc):
    def __init__(self, binary, config_addr, *extra):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="amb-gw-")
        argv = [binary, "--config_addr=" + config_addr, "--port=%d" % self.port, "--logtostderr=1",
                "--sip_t1_ms=100", "--talk_port=0", "--config=" + os.path.join(self.workdir, "config")]
        argv.extend(extra)
        super().__init__(argv, cwd=self.workdir)
        wait_for(lambda: STARTED in self.stderr() or self.p.poll() is not None, 60, "the gateway to start")
        if STARTED not in self.stderr():
            raise AssertionError("gateway did not start:\n" + self.stderr()[-4000:])


class DeviceSim(ControlledProc):
    """device-sim with its control port."""

    def __init__(self, binary, sip_port, *extra):
        argv = [binary, "--server=127.0.0.1:%d" % sip_port, "--server_id=" + PLATFORM_ID, "--t1_ms=100",
                "--txn_timeout_ms=3000", "--keepalive_first_ms=200", "--keepalive_ms=5000"]
        argv.extend(extra)
        super().__init__(argv, "device-sim")

    def requests(self, sel, method=None, since=0):
        """The requests the device received from the gateway (see device_requests)."""
        return device_requests(self, sel, method, since)

    def messages(self, sel, cmd=None):
        """The MESSAGEs the device received from the gateway, optionally of one CmdType."""
        return [m for m in self.requests(sel, "MESSAGE") if cmd is None or m.get("cmd") == cmd]


def sim_config():
    cfg = json.loads(json.dumps(SAMPLE_CONFIG))
    cfg["gb"].update({"sip_udp_port": str(free_udp_port()), "sip_tcp_port": "0"})
    cfg["devices"] = []
    return cfg
