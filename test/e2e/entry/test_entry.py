"""Process-level tests of the gateway's start-up and shutdown, against platform-sim on loopback.

    test_entry.py --ambrelo PATH --platform-sim PATH [unittest args]
"""
import argparse
import json
import os
import random
import re
import select
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform_sim"))
from simproc import (SAMPLE_CONFIG, ControlledProc, PlatformSim, Proc, alive, children_of, device_requests,  # noqa: E402
                     free_port, http_call, wait_for)

AMBRELO = None
PLATFORM_SIM = None
DEVICE_SIM = None

STARTED = "gbs service started, listen on"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Gateway(Proc):
    def __init__(self, config_addr, *extra, cwd=None, port=None, log_to_stderr=True, open_files=None, env=None):
        self.port = port or free_port()
        self.workdir = cwd or tempfile.mkdtemp(prefix="amb-gw-")
        argv = [AMBRELO, "--config_addr=" + config_addr, "--port=%d" % self.port,
                "--config_timeout_ms=1000", "--config_connect_timeout_ms=200",
                "--talk_port=0"]  # tests run side by side: the talk websocket takes any free port
        if log_to_stderr:
            argv.append("--logtostderr=1")
        argv.extend(extra)
        if open_files is not None:  # prlimit runs the gateway in its own process, under that limit
            argv = ["prlimit", "--nofile=%d" % open_files, "--"] + argv
        super().__init__(argv, cwd=self.workdir, env=env)

    def wait_started(self, timeout=20):
        wait_for(lambda: STARTED in self.stderr() or self.p.poll() is not None, timeout, "the gateway to start")
        if STARTED not in self.stderr():
            raise AssertionError("gateway exited with %s before starting:\n%s" % (self.p.returncode, self.stderr()[-4000:]))


PLATFORM_ID = SAMPLE_CONFIG["gb"]["id"]


def log_file(log_dir, severity):
    """The text of the gateway's glog file of one severity in log_dir ("" when there is none)."""
    texts = []
    for name in sorted(os.listdir(log_dir)):
        path = os.path.join(log_dir, name)
        if ".log.%s." % severity in name and os.path.isfile(path) and not os.path.islink(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    return "".join(texts)


def notify_message(from_id, local, gateway_port, sn):
    """A MESSAGE with an alarm notification in from_id's name, sent from `local` (host, port)."""
    body = ("<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Alarm</CmdType>\r\n<SN>%d</SN>\r\n"
            "<DeviceID>%s</DeviceID>\r\n</Notify>\r\n" % (sn, from_id)).encode()
    call_id = "quit%016x" % random.getrandbits(64)
    lines = ["MESSAGE sip:%s@127.0.0.1:%d SIP/2.0" % (PLATFORM_ID, gateway_port),
             "Via: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK%s" % (local[0], local[1], call_id),
             "From: <sip:%s@3402000000>;tag=f%s" % (from_id, call_id[-8:]),
             "To: <sip:%s@3402000000>" % PLATFORM_ID, "Call-ID: " + call_id, "CSeq: 1 MESSAGE",
             "Max-Forwards: 70", "Content-Type: Application/MANSCDP+xml", "Content-Length: %d" % len(body)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class MessageFlood:
    """MESSAGEs on one UDP socket, in the names of `ids` and of ids nobody registered, as fast as bursts
    of `burst` every 10 ms allow, until stopped or `limit` were sent; a second thread counts the answers."""

    def __init__(self, gateway_port, ids, burst=100, limit=400000):
        self.port, self.ids, self.burst, self.limit = gateway_port, ids, burst, limit
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.sent = self.answered = 0
        self.stopped = False
        self.threads = [threading.Thread(target=self._send, daemon=True),
                        threading.Thread(target=self._read, daemon=True)]
        for t in self.threads:
            t.start()

    def _send(self):
        local = self.sock.getsockname()
        while not self.stopped and self.sent < self.limit:
            for _ in range(self.burst):
                self.sent += 1
                from_id = self.ids[self.sent % len(self.ids)] if self.sent % 2 else "3402000000132%07d" % random.randrange(10 ** 7)
                try:
                    self.sock.sendto(notify_message(from_id, local, self.port, self.sent), ("127.0.0.1", self.port))
                except OSError:
                    pass
            time.sleep(0.01)

    def _read(self):
        while not self.stopped:
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if data.startswith(b"SIP/2.0 "):
                self.answered += 1

    def stop(self):
        self.stopped = True
        for t in self.threads:
            t.join(5)
        self.sock.close()


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def sim(self, config=None, faults=None, gb=None):
        """platform-sim with the sample records; the gateway's SIP port is a free UDP port (TCP off)."""
        config = json.loads(json.dumps(config if config is not None else SAMPLE_CONFIG))
        config["gb"].update({"sip_udp_port": str(free_udp_port()), "sip_tcp_port": "0"})
        config["gb"].update(gb or {})
        if faults:
            config["faults"] = faults
        s = PlatformSim(PLATFORM_SIM, config)
        self.cleanup.append(s.close)
        return s

    def gateway(self, config_addr, *extra, **kw):
        g = Gateway(config_addr, *extra, **kw)
        self.cleanup.append(g.close)
        return g

    def assert_released(self, text):
        """The release sequence ran, in order, after everything else."""
        steps = ["release RepeatedTimerManager", "release DBImpl", "release Config", "modules released"]
        at = [text.find(s) for s in steps]
        self.assertTrue(all(i >= 0 for i in at), "release sequence missing:\n" + text[-3000:])
        self.assertEqual(at, sorted(at), "release steps out of order")

    # --- failures of the configuration step ---

    def test_start_up_failures_of_the_configuration_client(self):
        closed = "127.0.0.1:%d" % free_port()
        gb = "kestrolan.kq.KqConfigService.GBConfigOperation at {addr}: "
        sms = "kestrolan.kq.KqConfigService.SMSConfigOperation at {addr}: "
        dev = "kestrolan.kq.DeviceService.DeviceOperation at {addr}: "
        cases = [
            # (name, sim faults or None for no service, config_addr override, exit code, stderr texts in
            # order: the failure names the method, the configuration address and the cause)
            ("no configuration service", None, closed, 255,
             ["init config fail, GBConfigOperation Failed! (" + gb + "RPC error 111: ", "Connection refused)\n"]),
            ("unparsable config_addr", None, "not an address", 5, ["init config fail, init config channel fail\n"]),
            ("device list error", [{"method": "DeviceOperation", "err_code": 4, "err_msg": "no devices table"}], None,
             255, ["init gbs dev fail, DeviceOperation Failed! msg: no devices table (" + dev + "err_code 4)\n"]),
            ("SIP port out of range", {"sip_udp_port": "70000"}, None, 255, ["init sip fail, SIP端口配置错误"]),
            ("GB error code", [{"method": "GBConfigOperation", "err_code": 3, "err_msg": "no gb config"}], None, 255,
             ["init config fail, GBConfigOperation Failed! msg: no gb config (" + gb + "err_code 3)\n"]),
            ("SMS error code", [{"method": "kestrolan.kq.KqConfigService.SMSConfigOperation", "err_code": 9,
                                 "err_msg": "无SMS配置"}], None, 255,
             ["init config fail, SMSConfigOperation Failed! msg: 无SMS配置 (" + sms + "err_code 9)\n"]),
            ("answer later than the timeout", [{"method": "GBConfigOperation", "delay_ms": 2500}], None, 255,
             ["init config fail, GBConfigOperation Failed! (" + gb + "RPC error 1008: ", "timed out"]),
            ("connection dropped", [{"method": "GBConfigOperation", "drop_connection": True}], None, 255,
             ["init config fail, GBConfigOperation Failed! (" + gb + "RPC error "]),
            ("RPC-level failure", [{"method": "SMSConfigOperation", "rpc_error": 2001}], None, 255,
             ["init config fail, SMSConfigOperation Failed! (" + sms + "RPC error 2001: "]),
        ]
        for name, faults, addr, code, texts in cases:
            with self.subTest(name):
                if addr is None:
                    if isinstance(faults, dict):
                        sim = self.sim(gb=faults)
                    else:
                        sim = self.sim(faults=faults)
                    addr = sim.addr
                g = self.gateway(addr)
                rc = g.wait(30)
                err = g.stderr()
                self.assertEqual(rc, code, err[-3000:])
                at = 0
                for text in texts:
                    text = text.format(addr=addr)
                    found = err.find(text, at)
                    self.assertGreaterEqual(found, 0, "%r not in:\n%s" % (text, err[-3000:]))
                    at = found + len(text)
                self.assertNotIn(STARTED, err)
                self.assert_released(err)
                if code == 5:
                    self.assertIn("init config channel fail, addr: not an address", err)

    def test_port_in_use(self):
        sim = self.sim()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen(1)
            g = self.gateway(sim.addr, port=busy.getsockname()[1])
            rc = g.wait(30)
        err = g.stderr()
        self.assertEqual(rc, 255, err[-3000:])
        self.assertRegex(err, r"star service fail, ret: -?\d+")
        self.assertNotIn(STARTED, err)
        self.assert_released(err)

    def test_start_up_failures_name_what_failed_on_stderr_and_in_the_log(self):
        """Each start-up step that fails names what failed (the record's field and value; the port, its
        protocol and the errno), on standard error and in the log files, as an operator runs it: glog
        writing to its files under --log_dir."""
        def held(kind):
            family, proto = (socket.AF_INET6, socket.SOCK_STREAM) if kind == "talk" else \
                (socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
            s = socket.socket(family, proto)
            if kind == "talk":  # the talk listener binds every IPv6 and IPv4 address
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::" if kind == "talk" else "0.0.0.0", 0))
            if proto == socket.SOCK_STREAM:
                s.listen(1)
            self.cleanup.append(s.close)
            return s.getsockname()[1]

        in_use = "errno 98 Address already in use"
        no_port = "init sip fail, 未监听SIP端口 (GB record: sip_udp_port=\"%s\", sip_tcp_port=\"%s\"; " \
                  "neither is a port in 1..65534)"
        cases = [
            # (name, what is held: udp/tcp/talk/rpc, GB fields or "none" for no GB record, exit code, text)
            ("SIP UDP port in use", "udp", {}, 255,
             "init sip fail, could not initialize transport layer (SIP UDP port {port} on 0.0.0.0: %s)" % in_use),
            ("SIP TCP port in use", "tcp", {}, 255,
             "init sip fail, could not initialize transport layer (SIP TCP port {port} on 0.0.0.0: %s)" % in_use),
            ("talk port in use", "talk", {}, 5,
             "init media manager fail, init meidia fail (talk websocket port {port}, TCP: listen on port {port}: %s)"
             % in_use),
            ("RPC port in use", "rpc", {}, 255, "star service fail, ret: 98 (RPC port {port}, TCP: %s)" % in_use),
            ("GB port abc", None, {"sip_udp_port": "abc", "sip_tcp_port": "0"}, 255, no_port % ("abc", "0")),
            ("GB ports empty", None, {"sip_udp_port": "", "sip_tcp_port": ""}, 255, no_port % ("", "")),
            ("GB ports 0", None, {"sip_udp_port": "0", "sip_tcp_port": "0"}, 255, no_port % ("0", "0")),
            ("no GB record", None, "none", 255, "init sip fail, 未监听SIP端口 (the configuration service sent no GB record)"),
        ]
        for name, held_kind, gb, code, text in cases:
            with self.subTest(name):
                port = held(held_kind) if held_kind else None
                if gb == "none":
                    config = json.loads(json.dumps(SAMPLE_CONFIG))
                    del config["gb"]
                    sim = PlatformSim(PLATFORM_SIM, config)
                    self.cleanup.append(sim.close)
                else:
                    gb = dict(gb)
                    if held_kind == "udp":
                        gb["sip_udp_port"] = str(port)
                    if held_kind == "tcp":
                        gb["sip_tcp_port"] = str(port)
                    sim = self.sim(gb=gb)
                extra = ["--talk_port=%d" % port] if held_kind == "talk" else []
                log_dir = tempfile.mkdtemp(prefix="amb-log-")
                g = self.gateway(sim.addr, "--log_dir=" + log_dir, *extra, log_to_stderr=False,
                                 port=port if held_kind == "rpc" else None)
                rc = g.wait(30)
                err = g.stderr()
                self.assertEqual(rc, code, err[-3000:])
                text = text.format(port=port)
                self.assertIn(text, err)
                self.assertNotIn(STARTED, err)
                logged = log_file(log_dir, "ERROR")
                self.assertIn(text, logged, "not in the ERROR log file of " + log_dir)
                self.assertIn(text, log_file(log_dir, "INFO"))

    def test_warning_at_start_without_ip(self):
        """Without --ip media servers are told an address without a host; the log says so at start."""
        for name, flags, warned in [("without --ip", [], True), ("with --ip", ["--ip=127.0.0.1"], False)]:
            with self.subTest(name):
                sim = self.sim()
                log_dir = tempfile.mkdtemp(prefix="amb-log-")
                g = self.gateway(sim.addr, "--log_dir=" + log_dir, *flags, log_to_stderr=False)
                wait_for(lambda: STARTED in log_file(log_dir, "INFO") or g.p.poll() is not None, 20,
                         "the gateway to start")
                warning = "--ip is empty: media servers are told the gateway's RPC address is \":%d\"" % g.port
                self.assertEqual(warning in log_file(log_dir, "WARNING"), warned, log_file(log_dir, "WARNING"))
                if warned:
                    self.assertIn("未发现可用的媒体服务", log_file(log_dir, "WARNING"))
                self.assertEqual(g.stop(20), 0)

    # --- a full run ---

    def test_full_start_then_sigterm(self):
        sim = self.sim()
        # A log-clean script that stays up, so the gateway has a child to take down with it.
        cwd = tempfile.mkdtemp(prefix="amb-gw-")
        os.makedirs(os.path.join(cwd, "bin"))
        script = os.path.join(cwd, "bin", "log_clean.sh")
        with open(script, "w") as f:
            f.write("while true; do sleep 0.2; done\n")
        os.chmod(script, 0o755)
        g = self.gateway(sim.addr, "--no_such_flag_anywhere=1", "--idle_timeout_sec=5", "--log_dir=" + cwd, cwd=cwd)
        g.wait_started()
        err = g.stderr()
        self.assertIn("\x1b[32m%s %d ...\x1b[0m" % (STARTED, g.port), err)
        self.assertRegex(err, r"Ambrelo\[\d+\.\d+\.\d+ \d{4}-\d\d-\d\d\] Launch")
        self.assertRegex(err, r"GIT_VERSION:\S+")
        # It fetched both records from the platform.
        methods = [c["method"] for c in sim.recorded().get("calls", [])]
        self.assertEqual(methods[:3], ["kestrolan.kq.KqConfigService.GBConfigOperation",
                                       "kestrolan.kq.KqConfigService.SMSConfigOperation",
                                       "kestrolan.kq.DeviceService.DeviceOperation"])
        # The platform's "gbs" devices reached the store and are served under the discovery mapping and
        # under the service's default URL.
        for path in ["/gbs/dev/gb_device", "/kestrolan.kq.DiscoveryService/GBDeviceOperation"]:
            status, text = http_call(g.port, "POST", path, {"op": "OP_QUERY"})
            self.assertEqual(status, 200, text)
            ids = sorted(d["id"] for d in json.loads(text).get("devices", []))
            self.assertEqual(ids, ["34020000001320000001", "34020000001320000002"], path)
        # The access module's heartbeat reaches the platform.
        wait_for(lambda: sim.recorded().get("heartbeats"), 15, "a heartbeat at platform-sim")
        # It serves on the port it announced.
        socket.create_connection(("127.0.0.1", g.port), timeout=5).close()
        kids = children_of(g.pid)
        self.assertTrue(kids, "no log-clean child was started")
        rc = g.stop(20)
        err = g.stderr()
        self.assertEqual(rc, 0, err[-3000:])
        self.assert_released(err)
        self.assertLess(err.find(STARTED), err.find("release RepeatedTimerManager"))
        for k in kids:
            wait_for(lambda: not alive(k), 5, "child %d of the gateway to go" % k)

    def test_connection_caps_are_shares_of_the_open_file_limit(self):
        """The RPC port takes at most a quarter of the open-file limit, the SIP TCP port at most half;
        the start-up line says what each cap came to, and the RPC port closes connections past its."""
        cases = [
            # (name, open-file limit, flags, RPC cap, SIP TCP cap, the WARNING that the limit shrank a cap)
            ("defaults over their shares", 400, [], 100, 200,
             "the open-file limit (400) holds the connection caps to rpc 100 (--rpc_max_connections=16384), "
             "sip tcp 200 (--sip_tcp_max_connections=8192)"),
            ("a common limit", 1024, [], 256, 512,
             "the open-file limit (1024) holds the connection caps to rpc 256 (--rpc_max_connections=16384), "
             "sip tcp 512 (--sip_tcp_max_connections=8192)"),
            ("flags under their shares", 400, ["--rpc_max_connections=60", "--sip_tcp_max_connections=70"], 60, 70,
             None),
            ("flags without a cap of their own", 400, ["--rpc_max_connections=0", "--sip_tcp_max_connections=0"],
             100, 200, None),
        ]
        extra = 5
        for name, open_files, flags, rpc_cap, sip_cap, warning in cases:
            with self.subTest(name):
                g = self.gateway(self.sim().addr, *flags, open_files=open_files)
                g.wait_started()
                line = "connection caps: rpc %d, sip tcp %d (open-file limit %d; 0: none)" % (rpc_cap, sip_cap,
                                                                                            open_files)
                self.assertIn(line, g.stderr())
                warned = [w for w in g.stderr().splitlines() if w.startswith("W") and "holds the connection caps" in w]
                if warning is None:
                    self.assertEqual(warned, [])
                else:
                    self.assertEqual(len(warned), 1, g.stderr()[-3000:])
                    self.assertIn(warning, warned[0])
                conns = []
                self.cleanup.append(lambda: [c.close() for c in conns])
                for _ in range(rpc_cap + extra):
                    conns.append(socket.create_connection(("127.0.0.1", g.port), timeout=5))

                def closed():
                    poll = select.poll()
                    for c in conns:
                        poll.register(c, select.POLLIN)
                    by_fd = {c.fileno(): c for c in conns}
                    n = 0
                    for fd, _ in poll.poll(200):
                        try:
                            n += by_fd[fd].recv(1) == b""
                        except ConnectionResetError:
                            n += 1
                    return n
                # The excess is closed at once, and only the excess: those kept stay open.
                wait_for(lambda: closed() >= extra, 15, "connections past the cap to be closed")
                time.sleep(0.5)
                self.assertEqual(closed(), extra)
                for c in conns:
                    c.close()
                self.assertEqual(g.stop(20), 0, g.stderr()[-3000:])

    def test_quit_signal_during_start_up_still_releases(self):
        # The configuration answer takes 1.5 s; SIGTERM arrives meanwhile.
        sim = self.sim(faults=[{"method": "GBConfigOperation", "delay_ms": 1500}])
        g = self.gateway(sim.addr, "--config_timeout_ms=5000")
        wait_for(lambda: any(c["method"].endswith("GBConfigOperation") for c in sim.recorded().get("calls", [])),
                 20, "the configuration query")
        g.p.send_signal(signal.SIGTERM)
        rc = g.wait(30)
        err = g.stderr()
        self.assertEqual(rc, 0, err[-3000:])
        self.assertNotIn(STARTED, err)
        self.assert_released(err)

    def test_config_directory_is_created(self):
        sim = self.sim()
        for flag, made in [("--config=a/b", "a/b"), ("--config=a/c/", "a/c"), ("--config=", ".")]:
            with self.subTest(flag):
                cwd = tempfile.mkdtemp(prefix="amb-cfg-")
                g = self.gateway(sim.addr, flag, cwd=cwd)
                g.wait_started()
                self.assertTrue(os.path.isdir(os.path.join(cwd, made)))
                self.assertEqual(g.stop(20), 0)
        # The default is "config" below the working directory.
        cwd = tempfile.mkdtemp(prefix="amb-cfg-")
        g = self.gateway(sim.addr, cwd=cwd)
        g.wait_started()
        self.assertTrue(os.path.isdir(os.path.join(cwd, "config")))
        self.assertEqual(g.stop(20), 0)

    def test_config_directory_that_cannot_be_created(self):
        sim = self.sim()
        cwd = tempfile.mkdtemp(prefix="amb-cfg-")
        with open(os.path.join(cwd, "file"), "w") as f:
            f.write("x")
        g = self.gateway(sim.addr, "--config=file/sub", cwd=cwd)
        rc = g.wait(30)
        err = g.stderr()
        self.assertEqual(rc, 255)
        self.assertIn("create config data fail, path: file/sub/\n", err)
        self.assertEqual(sim.recorded().get("calls", []), [], "a module started after the failure")
        self.assert_released(err)

    def test_shutdown_under_device_traffic(self):
        if DEVICE_SIM is None:
            self.skipTest("device-sim not built")
        # Devices keep registering and sending keepalives (each one runs background tasks, store writes,
        # channel notifications and platform calls) while the gateway is asked to quit: it must release
        # everything without a crash or a sanitizer report, whatever was in flight.
        for round_ in range(2):
            with self.subTest(round=round_):
                sip_port = free_udp_port()
                sim = self.sim(gb={"sip_udp_port": str(sip_port)})
                g = self.gateway(sim.addr, "--sip_t1_ms=100")
                g.wait_started()
                devs = Proc([DEVICE_SIM, "--server=127.0.0.1:%d" % sip_port, "--count=60", "--keepalive_ms=100",
                             "--keepalive_first_ms=20", "--first_id=34020000001321000001", "--t1_ms=100",
                             "--log_depth=0", "--control_port=-1"])
                self.cleanup.append(devs.close)

                def online():
                    status, text = http_call(g.port, "POST", "/gbs/dev/gb_device", {"op": "OP_QUERY"})
                    return status == 200 and sum(d.get("status") == "ON" for d in json.loads(text).get("devices", [])) >= 30

                wait_for(online, 30, "devices to register")
                time.sleep(1.2 + 0.4 * round_)  # catalog and info queries of the new devices are under way
                rc = g.stop(30)
                err = g.stderr()
                self.assertEqual(rc, 0, err[-4000:])
                self.assertNotIn("AddressSanitizer", err)
                self.assertNotIn("runtime error:", err)
                self.assert_released(err)
                devs.close()

    def test_quit_while_sip_messages_are_handled(self):
        if DEVICE_SIM is None:
            self.skipTest("device-sim not built")
        # Registered devices keep alive while MESSAGEs in their names (from another address) and in
        # unregistered names flood the SIP port, each handled on a background task; the gateway is asked
        # to quit in the middle of it. Its leak checker is told to count no thread's thread-local
        # storage as reachable: whatever a thread still alive at exit keeps there (a task worker's SIP
        # lock records, say) is reported, so the shutdown must have ended every thread that handled SIP,
        # and promptly, though the flood goes on.
        env = dict(os.environ)
        for name, option in [("ASAN_OPTIONS", "detect_leaks=1"), ("LSAN_OPTIONS", "use_tls=0")]:
            env[name] = ":".join(o for o in [env.get(name, ""), option] if o)
        sip_port = free_udp_port()
        sim = self.sim(gb={"sip_udp_port": str(sip_port)})
        g = self.gateway(sim.addr, "--sip_t1_ms=100", env=env)
        g.wait_started()
        first = 34020000001321000801
        ids = [str(first + i) for i in range(10)]
        devs = Proc([DEVICE_SIM, "--server=127.0.0.1:%d" % sip_port, "--count=%d" % len(ids), "--keepalive_ms=100",
                     "--keepalive_first_ms=20", "--first_id=%d" % first, "--t1_ms=100", "--log_depth=0",
                     "--control_port=-1"])
        self.cleanup.append(devs.close)

        def online():
            status, text = http_call(g.port, "POST", "/gbs/dev/gb_device", {"op": "OP_QUERY"})
            return status == 200 and sum(d.get("status") == "ON" for d in json.loads(text).get("devices", [])) >= 5

        wait_for(online, 30, "devices to register")
        flood = MessageFlood(sip_port, ids)
        self.cleanup.append(flood.stop)
        wait_for(lambda: flood.answered >= 2000, 30, "the gateway answering the flood")
        sent_at_quit = flood.sent
        started = time.monotonic()
        rc = g.stop(60)
        took = time.monotonic() - started
        sent_to_the_end = flood.sent
        flood.stop()
        err = g.stderr()
        report = err.find("Sanitizer")
        self.assertEqual(report, -1, err[max(0, report - 100):report + 3000])
        self.assertEqual(rc, 0, err[-4000:])
        self.assertNotIn("runtime error:", err)
        self.assert_released(err)
        self.assertGreater(sent_to_the_end, sent_at_quit, "the flood had ended before the gateway did")
        self.assertLess(took, 20, "the gateway took %.1f s to quit under the flood" % took)

    def test_shutdown_with_a_channel_lists_catalog_query_unanswered(self):
        if DEVICE_SIM is None:
            self.skipTest("device-sim not built")
        # A channel list asks the device for its catalog without waiting; the device leaves the query
        # unanswered (a 200 without Response, or no SIP answer at all) and the gateway is stopped
        # meanwhile: whatever the query held is freed, so the leak checker of the sanitizer build has
        # nothing to report.
        device = "34020000001321000701"
        for mode in ("noresponse", "silent"):
            with self.subTest(mode):
                sip_port = free_udp_port()
                sim = self.sim(gb={"sip_udp_port": str(sip_port)})
                g = self.gateway(sim.addr, "--sip_t1_ms=100")
                g.wait_started()
                dev = ControlledProc([DEVICE_SIM, "--server=127.0.0.1:%d" % sip_port, "--count=1", "--channels=2",
                                      "--first_id=" + device, "--t1_ms=100"], "device-sim")
                self.cleanup.append(dev.close)

                def catalogs():
                    return [m for m in device_requests(dev, device, "MESSAGE") if m.get("cmd") == "Catalog"]

                def channels():
                    status, text = http_call(g.port, "POST", "/gbs/channel",
                                             {"op": "OP_QUERY", "param": {"device_id": device}})
                    return status == 200 and len(json.loads(text).get("channel", [])) == 2

                # The registration's own catalog query has been answered: the channels are stored.
                wait_for(channels, 30, "the device's channels")
                dev.cmd("behave %s Catalog %s" % (device, mode))
                before = len(catalogs())
                status, text = http_call(g.port, "POST", "/gbs/channel", {"op": "OP_QUERY", "param": {"device_id": device}})
                self.assertEqual(status, 200, text)
                wait_for(lambda: len(catalogs()) > before, 10, "the channel list's catalog query at the device")
                rc = g.stop(30)
                err = g.stderr()
                report = err.find("Sanitizer")
                self.assertEqual(report, -1, err[report - 100:report + 3000])
                self.assertEqual(rc, 0, err[-4000:])
                self.assert_released(err)
                dev.close()

    def test_daemon_start_up_failure_reaches_the_log(self):
        log_dir = tempfile.mkdtemp(prefix="amb-log-")
        closed = "127.0.0.1:%d" % free_port()
        g = self.gateway(closed, "--daemon", "--log_dir=" + log_dir, log_to_stderr=False)
        self.assertEqual(g.wait(20), 0)  # the parent side of daemon() returns at once

        def logged():
            for name in os.listdir(log_dir):
                path = os.path.join(log_dir, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if "init config fail, GBConfigOperation Failed!" in text and "modules released" in text:
                        return text
            return None

        wait_for(logged, 20, "the daemon's failure in " + log_dir)


def main():
    global AMBRELO, PLATFORM_SIM, DEVICE_SIM
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelo", required=True)
    ap.add_argument("--platform-sim", required=True)
    ap.add_argument("--device-sim")
    args, rest = ap.parse_known_args()
    DEVICE_SIM = os.path.abspath(args.device_sim) if args.device_sim else None
    AMBRELO, PLATFORM_SIM = os.path.abspath(args.ambrelo), os.path.abspath(args.platform_sim)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
