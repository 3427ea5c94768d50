"""A media-sim process for process-level tests: started on ephemeral loopback ports, its RPC methods
called over HTTP/JSON, its /sim/ control path read and scripted. Every wait is bounded."""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'platform_sim'))
from simproc import Proc, http_call, wait_for  # noqa: E402


class MediaSim:
    def __init__(self, binary, args=()):
        self.dir = tempfile.mkdtemp(prefix='amb-msim-')
        port_file = os.path.join(self.dir, 'ports')
        self.proc = Proc([binary, '--rpc_port=0', '--sip_port=0', '--port_file=' + port_file] + list(args))

        def ports_or_exit():
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return f.read().split()
            return self.proc.p.poll() is not None

        got = wait_for(ports_or_exit, 20, 'media-sim to listen')
        if got is True:
            self.proc.close()
            raise AssertionError('media-sim did not start:\n' + self.proc.stderr()[-3000:])
        self.rpc_port, self.sip_port = int(got[0]), int(got[1])
        self.sip_addr = ('127.0.0.1', self.sip_port)

    def post(self, path, body=None, timeout=5, ok=True):
        status, text = http_call(self.rpc_port, 'POST', path, body if body is not None else {}, timeout=timeout)
        if ok and status != 200:
            raise AssertionError('%s -> %d %s' % (path, status, text))
        return (json.loads(text) if text and status == 200 else {}) if ok else (status, text)

    def media_list(self, stream, wait_ms=None, timeout=15):
        param = {'schema': 'rtmp', 'app': 'rtp', 'stream': stream}
        if wait_ms is not None:
            param['wait_ready_ms'] = str(wait_ms)
        return self.post('/jz.media.GbsMediaService/GetMediaList', {'param': param}, timeout=timeout)

    def state(self):
        status, text = http_call(self.rpc_port, 'GET', '/sim/state')
        assert status == 200, (status, text)
        return json.loads(text) if text else {}

    def streams(self):
        return self.state().get('streams', [])

    def stream(self, call_id):
        for s in self.streams():
            if s['call_id'] == call_id:
                return s
        return None

    def wait_stream(self, call_id, pred, timeout=10, what='stream state'):
        def check():
            s = self.stream(call_id)
            return s if s is not None and pred(s) else None
        return wait_for(check, timeout, what)

    def faults(self, **faults):
        self.post('/sim/faults', faults)

    def bye(self, call_id=None, stream=None):
        return self.post('/sim/bye', {'call_id': call_id or '', 'stream': stream or ''}, ok=False)

    def close(self):
        rc = self.proc.stop()
        self.proc.close()
        return rc
