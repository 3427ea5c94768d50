"""A small SIP peer (Python stdlib) that plays the platform's side against device-sim, plus a client
for device-sim's control interface. Every wait is bounded."""

import hashlib
import os
import queue
import random
import re
import socket
import string
import subprocess
import tempfile
import threading
import time

COMPACT = {'v': 'via', 'f': 'from', 't': 'to', 'i': 'call-id', 'm': 'contact', 'l': 'content-length',
           'c': 'content-type', 'o': 'event'}
SM2_ID = '1234567812345678'


def token(n=12):
    return ''.join(random.choice(string.ascii_letters + string.digits) for _ in range(n))


class SipMsg:
    def __init__(self, raw):
        self.raw = raw
        head, _, body = raw.partition(b'\r\n\r\n')
        lines = head.decode('utf-8', 'replace').split('\r\n')
        self.start = lines[0]
        self.headers = []
        for line in lines[1:]:
            if line[:1] in (' ', '\t') and self.headers:
                n, v = self.headers[-1]
                self.headers[-1] = (n, v + ' ' + line.strip())
                continue
            name, _, value = line.partition(':')
            name = name.strip().lower()
            self.headers.append((COMPACT.get(name, name), value.strip()))
        self.body = body
        parts = self.start.split(' ', 2)
        self.is_request = not parts[0].startswith('SIP/')
        self.method = parts[0] if self.is_request else None
        self.status = None if self.is_request else int(parts[1])

    def hdr(self, name, default=None):
        name = name.lower()
        for n, v in self.headers:
            if n == name:
                return v
        return default

    def hdrs(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    def cseq_method(self):
        return self.hdr('cseq', '').split()[-1]

    def xml(self, tag):
        m = re.search(r'<%s>(.*?)</%s>' % (tag, tag), self.body.decode('utf-8', 'replace'), re.S)
        return m.group(1) if m else None

    def xml_all(self, tag):
        return re.findall(r'<%s>(.*?)</%s>' % (tag, tag), self.body.decode('utf-8', 'replace'), re.S)

    def __repr__(self):
        return self.start


def auth_params(value):
    scheme, _, rest = value.strip().partition(' ')
    params = {}
    for m in re.finditer(r'([A-Za-z0-9_-]+)\s*=\s*("([^"]*)"|[^,]*)', rest):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2).strip()
    return scheme, params


class Peer:
    """The platform side on 127.0.0.1: UDP socket or TCP listener; a reader thread queues every message."""

    def __init__(self, transport='udp', sip_id='34020000002000000001'):
        self.transport = transport
        self.sip_id = sip_id
        self.q = []
        self.cv = threading.Condition()
        self.conns = {}  # peer address -> socket (TCP)
        self.closed = False
        if transport == 'udp':
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(('127.0.0.1', 0))
            self.sock.settimeout(0.2)
            threading.Thread(target=self._udp_loop, daemon=True).start()
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(('127.0.0.1', 0))
            self.sock.listen(64)
            self.sock.settimeout(0.2)
            threading.Thread(target=self._accept_loop, daemon=True).start()
        self.port = self.sock.getsockname()[1]

    def connect(self, addr):
        """An outgoing TCP connection to addr, read like an accepted one (a TCP peer only)."""
        c = socket.create_connection(addr, timeout=5)
        self.conns[addr] = c
        threading.Thread(target=self._tcp_loop, args=(c, addr), daemon=True).start()

    def close(self):
        self.closed = True
        self.sock.close()
        for c in list(self.conns.values()):
            c.close()

    def _push(self, raw, addr):
        try:
            m = SipMsg(raw)
        except Exception:  # noqa: BLE001 - a broken message is a test failure found later
            m = None
        with self.cv:
            self.q.append((m, addr))
            self.cv.notify_all()

    def _udp_loop(self):
        while not self.closed:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self._push(data, addr)

    def _accept_loop(self):
        while not self.closed:
            try:
                c, addr = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns[addr] = c
            threading.Thread(target=self._tcp_loop, args=(c, addr), daemon=True).start()

    def _tcp_loop(self, c, addr):
        buf = b''
        c.settimeout(0.2)
        while not self.closed:
            try:
                data = c.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            buf += data
            while True:
                buf = buf.lstrip(b'\r\n')
                end = buf.find(b'\r\n\r\n')
                if end < 0:
                    break
                m = re.search(rb'\r\n(?:content-length|l)\s*:\s*(\d+)', buf[:end + 2], re.I)
                clen = int(m.group(1)) if m else 0
                if len(buf) < end + 4 + clen:
                    break
                self._push(buf[:end + 4 + clen], addr)
                buf = buf[end + 4 + clen:]

    def recv(self, pred=lambda m: True, timeout=5.0):
        """The first queued message matching pred (removed from the queue), or None after timeout."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i, (m, addr) in enumerate(self.q):
                    if m is not None and pred(m):
                        del self.q[i]
                        return m, addr
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cv.wait(left)

    def recv_request(self, method, timeout=5.0, cmd=None):
        def pred(m):
            if not m.is_request or m.method != method:
                return False
            return cmd is None or m.xml('CmdType') == cmd
        return self.recv(pred, timeout)

    def recv_response(self, call_id, timeout=5.0):
        return self.recv(lambda m: not m.is_request and m.hdr('call-id') == call_id, timeout)

    def send(self, text, addr):
        data = text.encode() if isinstance(text, str) else text
        if self.transport == 'udp':
            self.sock.sendto(data, addr)
        else:
            self.conns[addr].sendall(data)

    def respond(self, req, addr, status, reason='OK', headers=(), body=b'', to_tag=True):
        lines = ['SIP/2.0 %d %s' % (status, reason)]
        for v in req.hdrs('via'):
            lines.append('Via: ' + v)
        lines.append('From: ' + req.hdr('from'))
        to = req.hdr('to')
        if to_tag and ';tag=' not in to:
            to += ';tag=' + token(8)
        lines.append('To: ' + to)
        lines.append('Call-ID: ' + req.hdr('call-id'))
        lines.append('CSeq: ' + req.hdr('cseq'))
        lines.extend(headers)
        lines.append('Content-Length: %d' % len(body))
        self.send(('\r\n'.join(lines) + '\r\n\r\n').encode() + body, addr)

    def request(self, method, device_id, addr, body=b'', headers=(), content_type='Application/MANSCDP+xml',
                call_id=None, from_tag=None, to_tag=None, cseq=1):
        """Sends a request to a device; returns (call_id, the text sent)."""
        call_id = call_id or token(16)
        tr = 'UDP' if self.transport == 'udp' else 'TCP'
        frm = '<sip:%s@3402000000>;tag=%s' % (self.sip_id, from_tag or token(8))
        to = '<sip:%s@3402000000>' % device_id + (';tag=' + to_tag if to_tag else '')
        lines = ['%s sip:%s@%s:%d SIP/2.0' % (method, device_id, addr[0], addr[1]),
                 'Via: SIP/2.0/%s 127.0.0.1:%d;rport;branch=z9hG4bK%s' % (tr, self.port, token(12)),
                 'From: ' + frm, 'To: ' + to, 'Call-ID: ' + call_id, 'CSeq: %d %s' % (cseq, method),
                 'Max-Forwards: 70', 'Contact: <sip:%s@127.0.0.1:%d>' % (self.sip_id, self.port)]
        lines.extend(headers)
        if body:
            lines.append('Content-Type: ' + content_type)
        lines.append('Content-Length: %d' % len(body))
        text = ('\r\n'.join(lines) + '\r\n\r\n').encode() + body
        self.send(text, addr)
        return call_id, text


def query_body(cmd, sn, device_id, extra=''):
    return ('<?xml version="1.0" encoding="GB2312"?>\r\n<Query>\r\n<CmdType>%s</CmdType>\r\n<SN>%d</SN>\r\n'
            '<DeviceID>%s</DeviceID>\r\n%s</Query>\r\n' % (cmd, sn, device_id, extra)).encode()


def digest_ok(auth_value, password, method='REGISTER'):
    scheme, p = auth_params(auth_value)
    if scheme != 'Digest':
        return False
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
    ha1 = md5('%s:%s:%s' % (p.get('username', ''), p.get('realm', ''), password))
    ha2 = md5('%s:%s' % (method, p.get('uri', '')))
    if p.get('qop'):
        want = md5(':'.join([ha1, p['nonce'], p['nc'], p['cnonce'], p['qop'], ha2]))
    else:
        want = md5('%s:%s:%s' % (ha1, p.get('nonce', ''), ha2))
    return p.get('response') == want


def note_nonce(method, frm, to, call_id, date, key, body):
    data = method.encode() + frm.encode() + to.encode() + call_id.encode() + date.encode() + key.encode() + body
    import base64
    return base64.b64encode(hashlib.new('sm3', data).digest()).decode()


class OpenSsl:
    """SM2 through the openssl command line: a peer nobody here wrote."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='devsim-ssl-')

    def _file(self, name, data):
        p = os.path.join(self.dir, name)
        with open(p, 'wb') as f:
            f.write(data)
        return p

    def verify(self, data, sig, cert):
        r = subprocess.run(['openssl', 'pkeyutl', '-verify', '-certin', '-inkey', cert, '-rawin', '-digest', 'sm3',
                            '-pkeyopt', 'distid:' + SM2_ID, '-in', self._file('d', data),
                            '-sigfile', self._file('s', sig)], capture_output=True, timeout=20)
        return r.returncode == 0

    def sign(self, data, key):
        r = subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', key, '-rawin', '-digest', 'sm3',
                            '-pkeyopt', 'distid:' + SM2_ID, '-in', self._file('d', data)],
                           capture_output=True, timeout=20, check=True)
        return r.stdout

    def encrypt(self, plain, cert):
        r = subprocess.run(['openssl', 'pkeyutl', '-encrypt', '-certin', '-inkey', cert,
                            '-in', self._file('p', plain)], capture_output=True, timeout=20, check=True)
        return r.stdout


class Sim:
    """A device-sim process and its control connection."""

    def __init__(self, binary, args, timeout=10.0):
        self.proc = subprocess.Popen([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + timeout
        lines = []
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith('CONTROL '):
                self.port = int(line.split()[1])
                break
        if self.port is None:
            self.proc.kill()
            raise RuntimeError('device-sim did not start: %s %s' % (lines, self.proc.stderr.read()))
        self.ctl = socket.create_connection(('127.0.0.1', self.port), timeout=10)
        self.buf = b''

    def cmd(self, line):
        self.ctl.sendall(line.encode() + b'\n')
        out = []
        while True:
            while b'\n' not in self.buf:
                data = self.ctl.recv(65536)
                if not data:
                    raise RuntimeError('control connection closed')
                self.buf += data
            l, _, self.buf = self.buf.partition(b'\n')
            l = l.decode()
            if l == 'OK':
                return out
            if l.startswith('ERR'):
                raise RuntimeError('%s: %s' % (line, l))
            out.append(l)

    def status(self, sel='#0'):
        import json
        return json.loads(self.cmd('status ' + sel)[0])

    def stats(self):
        import json
        return json.loads(self.cmd('stats')[0])

    def events(self, sel='#0'):
        import json
        return [json.loads(l)['ev'] for l in self.cmd('events ' + sel)]

    def wait(self, pred, timeout=10.0, sel='#0'):
        """Polls the status of sel until pred(status) holds; returns the last status."""
        deadline = time.monotonic() + timeout
        st = self.status(sel)
        while not pred(st) and time.monotonic() < deadline:
            time.sleep(0.05)
            st = self.status(sel)
        return st

    def close(self):
        try:
            self.cmd('quit')
        except Exception:  # noqa: BLE001 - already gone
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.ctl.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
