"""Helpers shared by the process-level tests: start binaries on loopback, bounded waits, clean stops."""
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    """A port nobody listens on right now (bound once, then released). Picked on the wildcard address,
    where the gateway binds its listeners: a port free only on 127.0.0.1 may still be taken there."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))


class PrivateAddress:
    """The private address a device behind NAT names in its Via and Contact (device-sim --advertise): a UDP
    socket on 127.0.0.5 that nobody should send to. It keeps the first line of whatever arrives."""

    def __init__(self, host="127.0.0.5"):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.2)
        self.address = "%s:%d" % self.sock.getsockname()
        self._lines, self._stop = [], False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self._lines.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))

    def arrivals(self):
        """First lines of what arrived so far."""
        return list(self._lines)

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


def children_of(pid):
    """Pids whose parent is pid (from /proc)."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                kids.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return kids


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


class Proc:
    """A child process whose stdout and stderr go to files, so nothing blocks on a full pipe."""

    def __init__(self, argv, cwd=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="amb-e2e-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.p = subprocess.Popen(argv, stdout=self._out, stderr=self._err, cwd=cwd, env=env)
        self.pid = self.p.pid

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(timeout=10)
            raise AssertionError("process %s did not exit within %ss\nstderr:\n%s" % (self.p.args[0], timeout, self.stderr()[-4000:]))

    def stop(self, timeout=15):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)
        self._out.close()
        self._err.close()



class ControlledProc(Proc):
    """A simulator that prints "CONTROL <port>" and answers line commands there with JSON lines, then
    "OK" (or "ERR ...")."""

    def __init__(self, argv, what):
        super().__init__(argv)
        wait_for(lambda: "CONTROL " in self.stdout() or self.p.poll() is not None, 20, what + " control port")
        if self.p.poll() is not None:
            raise AssertionError(what + " exited:\n" + self.stderr()[-3000:])
        self.control = int(self.stdout().split("CONTROL ", 1)[1].split()[0])

    def cmd(self, line):
        """The JSON lines of the reply; raises on ERR."""
        with socket.create_connection(("127.0.0.1", self.control), timeout=10) as s:
            s.sendall((line + "\n").encode())
            buf = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
                lines = buf.decode("utf-8", "replace").splitlines()
                if lines and (lines[-1] == "OK" or lines[-1].startswith("ERR")):
                    break
        lines = buf.decode("utf-8", "replace").splitlines()
        if not lines or lines[-1] != "OK":
            raise AssertionError("%s -> %s" % (line, lines[-1:] if lines else "no reply"))
        return [json.loads(x) for x in lines[:-1] if x.startswith("{")]

def device_requests(sim, sel, method=None, since=0):
    """The requests device-sim's device `sel` received from the gateway, from its event `since` on,
    optionally of one method, each as its event records it. The event list also records what became of
    the device's own requests (REGISTER, keepalives, answers to queries, NOTIFY, BYE: each with the
    "status" of its answer; the talk INVITEs it places, with "talk") and other happenings ("event"),
    which the gateway did not send: a keepalive falling into a test's window is not something sent."""
    out = []
    for e in sim.cmd("events %s %d" % (sel, since)):
        ev = e.get("ev", {})
        if "method" in ev and "status" not in ev and "talk" not in ev and method in (None, ev["method"]):
            out.append(ev)
    return out


def http_call(port, method, path, body=None, timeout=5):
    """(status, text) of one HTTP request to 127.0.0.1:port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if data is not None else {}
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class PlatformSim:
    """platform-sim started on a loopback port (ephemeral unless given: a platform coming back where it
    was) with a JSON configuration."""

    def __init__(self, binary, config, port=0):
        self.dir = tempfile.mkdtemp(prefix="amb-psim-")
        cfg = os.path.join(self.dir, "sim.json")
        with open(cfg, "w") as f:
            json.dump(config, f)
        port_file = os.path.join(self.dir, "port")
        self.proc = Proc([binary, "--config=" + cfg, "--port=%d" % port, "--port_file=" + port_file])
        def port_or_exit():
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return f.read().strip()
            return self.proc.p.poll() is not None

        text = wait_for(port_or_exit, 20, "platform-sim to listen")
        if text is True:
            self.proc.close()
            raise AssertionError("platform-sim did not start:\n" + self.proc.stderr()[-3000:])
        self.port = int(text)
        self.addr = "127.0.0.1:%d" % self.port

    def call(self, path, body=None):
        status, text = http_call(self.port, "POST", path, body if body is not None else {})
        if status != 200:
            raise AssertionError("%s -> %d %s" % (path, status, text))
        return json.loads(text) if text else {}

    def recorded(self):
        status, text = http_call(self.port, "GET", "/sim/recorded")
        assert status == 200, (status, text)
        return json.loads(text) if text else {}

    def set_faults(self, faults):
        self.call("/sim/faults", {"faults": faults})

    def close(self):
        rc = self.proc.stop()
        self.proc.close()
        return rc


SAMPLE_CONFIG = {
    "gb": {"id": "34020000002000000001", "domain": "3402000000", "private_ip": "127.0.0.1",
           "sip_udp_port": "5060", "sip_tcp_port": "5060", "password": "12345678", "expires": "3600"},
    "sms": {"id": "34020000002020000001", "private_ip": "127.0.0.1", "port": "10001", "http_port": "8080"},
    "devices": [
        {"gb_id": "34020000001320000001", "protocol": "gbs", "host": "127.0.0.1", "port": 5070,
         "stream_transport_mode": "tcp_passive", "gb_auth_type": "digest"},
        {"gb_id": "34020000001320000002", "protocol": "gbs", "host": "127.0.0.1", "port": 5071,
         "gb_auth_type": "unidirection"},
        {"gb_id": "34020000001320000099", "protocol": "onvif", "host": "127.0.0.1", "port": 80},
    ],
}
