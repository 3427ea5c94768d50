"""media-sim against a Python SIP peer playing the gateway; the RTP comes from Python sockets or from
device-sim.

Usage: test_mediasim.py --msim PATH --devsim PATH [unittest args]"""

import contextlib
import os
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'devsim'))
from mediasim import MediaSim  # noqa: E402
from sippeer import Peer, Sim, token  # noqa: E402

MSIM = None
DEVSIM = None
PLATFORM = '34020000002000000001'
MEDIA_ID = '34020000002020000001'
DEV = '34020000001320000001'
CHAN = '34020000001310000001'
LIVE = DEV + '_' + CHAN
LIVE_SSRC = '0200000001'


def rtp(seq, ssrc=200000001, size=100):
    return struct.pack('!BBHII', 0x80, 96, seq & 0xFFFF, seq * 3600, ssrc) + b'\x11' * size


def framed(packets):
    return b''.join(struct.pack('!H', len(p)) + p for p in packets)


def sdp_value(body, prefix):
    for line in body.decode().split('\r\n'):
        if line.startswith(prefix):
            return line[len(prefix):]
    return None


def media_line(body):
    """(port, transport) of the m= line."""
    m = sdp_value(body, 'm=video ').split()
    return int(m[0]), m[1]


def live_headers(transport=False, active=False, ssrc=LIVE_SSRC):
    h = ['Manufacture: DevSim', 'Sender-Name: cam 1', 'Stream-ID: stream:%s:%s' % (DEV, CHAN)]
    if transport:
        h.append('Transport: TCP')
    if active:
        h.append('TransportMode: active')
    h.append('Subject: %s:%s,%s:0' % (CHAN, ssrc, PLATFORM))
    return h


def device_sdp(port, tcp=False, setup=None, ssrc=LIVE_SSRC):
    s = ('v=0\r\no=%s 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
         'm=video %d %s 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n' % (DEV, port, 'TCP/RTP/AVP' if tcp else 'RTP/AVP'))
    if setup:
        s += 'a=setup:%s\r\na=connection:new\r\n' % setup
    return (s + 'y=%s\r\nf=\r\n' % ssrc).encode()


class Dialog:
    def __init__(self, call_id, from_tag, resp):
        self.call_id = call_id
        self.from_tag = from_tag
        self.resp = resp
        self.to_tag = resp.hdr('to').split('tag=')[1] if resp is not None and 'tag=' in resp.hdr('to') else None


class Base(unittest.TestCase):
    def start(self, transport='udp', args=()):
        self.ms = MediaSim(MSIM, ['--t1_ms=100'] + list(args))
        self.addCleanup(self.ms.close)
        self.peer = Peer(transport, PLATFORM)
        self.addCleanup(self.peer.close)
        if transport == 'tcp':
            self.peer.connect(self.ms.sip_addr)

    def final(self, call_id, timeout=5.0):
        m, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == call_id and m.status >= 200
                              and m.cseq_method() == 'INVITE', timeout)
        return m

    def invite(self, headers, timeout=5.0, call_id=None):
        ftag = token(8)
        call_id, text = self.peer.request('INVITE', MEDIA_ID, self.ms.sip_addr, b'', headers, from_tag=ftag,
                                          call_id=call_id)
        self.last_invite = text
        return Dialog(call_id, ftag, self.final(call_id, timeout))

    def ack(self, d, sdp=b''):
        self.peer.request('ACK', MEDIA_ID, self.ms.sip_addr, sdp, call_id=d.call_id, from_tag=d.from_tag,
                          to_tag=d.to_tag, content_type='application/sdp')

    def bye(self, d):
        self.peer.request('BYE', MEDIA_ID, self.ms.sip_addr, call_id=d.call_id, from_tag=d.from_tag, to_tag=d.to_tag,
                          cseq=2)
        r, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == d.call_id and m.cseq_method() == 'BYE')
        return r

    def their_bye(self, d, timeout=5.0, answer=200):
        """Waits for media-sim's BYE in dialog d and answers it."""
        m, addr = self.peer.recv(lambda m: m.is_request and m.method == 'BYE' and m.hdr('call-id') == d.call_id,
                                 timeout)
        if m is not None and answer:
            self.peer.respond(m, addr, answer, to_tag=False)
        return m

    def media_count(self, stream, wait_ms=None):
        return len(self.ms.media_list(stream, wait_ms).get('media', []))


class Signalling(Base):
    def test_live_invite_offer_ack_wait_for_media_and_bye(self):
        self.start()
        d = self.invite(live_headers())
        self.assertEqual(d.resp.status, 200)
        self.assertEqual(d.resp.hdr('content-type'), 'application/sdp')
        body = d.resp.body
        port, proto = media_line(body)
        self.assertEqual(proto, 'RTP/AVP')
        self.assertEqual(sdp_value(body, 'm=video %d RTP/AVP ' % port), '96 97 98')
        self.assertEqual(sdp_value(body, 'o='), '%s 0 0 IN IP4 127.0.0.1' % MEDIA_ID)
        self.assertEqual(sdp_value(body, 'c='), 'IN IP4 127.0.0.1')
        self.assertEqual(sdp_value(body, 's='), 'Play')
        self.assertEqual(sdp_value(body, 'y='), LIVE_SSRC)
        self.assertIn('a=recvonly\r\n', body.decode())
        self.assertIsNone(sdp_value(body, 'a=setup:'))
        self.assertIn(';tag=', d.resp.hdr('to'))
        self.assertIn('sip:%s@127.0.0.1:%d' % (MEDIA_ID, self.ms.sip_port), d.resp.hdr('contact'))

        s = self.ms.stream(d.call_id)
        self.assertEqual([h['name'] for h in s['invite_headers']],
                         ['Via', 'From', 'To', 'Call-ID', 'CSeq', 'Max-Forwards', 'Contact', 'Manufacture',
                          'Sender-Name', 'Stream-ID', 'Subject', 'Content-Length'])
        self.assertEqual(s['invite_headers'][8], {'name': 'Sender-Name', 'value': 'cam 1'})
        self.assertEqual((s['stream'], s['key'], s['device_id'], s['channel_id'], s['ssrc'], s['transport'],
                          s['rtp_port'], s['state']),
                         (LIVE, 'stream:%s:%s' % (DEV, CHAN), DEV, CHAN, LIVE_SSRC, 'udp', port, 'answered'))
        self.assertEqual(s['invite'].encode(), self.last_invite)
        self.assertEqual(s['offer'].encode(), body)

        self.assertEqual(self.media_count(LIVE), 0, 'no media yet: not listed')
        self.ack(d, device_sdp(40000))
        s = self.ms.wait_stream(d.call_id, lambda s: s['state'] == 'acked')
        self.assertEqual(s['ack_sdp'].encode(), device_sdp(40000))

        # A waiting GetMediaList is answered when the media comes, not when its wait ends.
        def send_later():
            time.sleep(0.3)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                for seq in range(3):
                    u.sendto(rtp(seq), ('127.0.0.1', port))
                u.sendto(b'\x40not rtp at all', ('127.0.0.1', port))
        t = threading.Thread(target=send_later)
        t0 = time.monotonic()
        t.start()
        got = self.ms.media_list(LIVE, 8000)
        waited = time.monotonic() - t0
        t.join()
        self.assertEqual(len(got.get('media', [])), 1, got)
        self.assertGreaterEqual(waited, 0.25)
        self.assertLess(waited, 6)
        m = got['media'][0]
        self.assertEqual((m['app'], m['stream'], m['schema']), ('rtp', LIVE, 'rtmp'))
        self.assertEqual(m['originSock']['local_port'], port)
        s = self.ms.wait_stream(d.call_id, lambda s: int(s.get('packets', 0)) >= 3)
        time.sleep(0.1)
        s = self.ms.stream(d.call_id)
        self.assertEqual((int(s['packets']), s['rtp_ssrc'], s['rtp_payload_type']), (3, 200000001, 96))
        self.assertEqual(self.media_count(LIVE + 'x'), 0)
        self.assertEqual(self.media_count('0BEBC201'), 1, 'the SSRC in hex (single-port mode)')

        r = self.bye(d)
        self.assertEqual(r.status, 200)
        s = self.ms.wait_stream(d.call_id, lambda s: s['state'] == 'closed')
        self.assertEqual(s['ended_by'], 'bye')
        self.assertEqual(self.media_count(LIVE), 0, 'an ended stream is not listed')
        t0 = time.monotonic()
        self.assertEqual(self.media_count(LIVE, 300), 0)
        self.assertGreaterEqual(time.monotonic() - t0, 0.25, 'the wait runs to its end')

    def test_playback_and_download_over_tcp_signalling(self):
        self.start('tcp')
        start, end = '2026-01-02T03:04:05', '2026-01-02T04:04:05'
        for kind, ssrc, session, name in (('playback', '1200000002', 'Playback', LIVE + '_1200000002'),
                                          ('download', '1200000003', 'Download', LIVE + '_1200000003_1')):
            with self.subTest(kind=kind):
                d = self.invite(['Manufacture: DevSim', 'Playback-End: ' + end, 'Playback-Start: ' + start,
                                 'Sender-Name: cam', 'Stream-ID: %s:%s:%s:%s' % (kind, DEV, CHAN, ssrc),
                                 'Subject: %s:%s,%s:0' % (CHAN, ssrc, PLATFORM)])
                self.assertEqual(d.resp.status, 200)
                self.assertIn('transport=tcp', d.resp.hdr('contact'))
                body = d.resp.body
                self.assertEqual(sdp_value(body, 's='), session)
                self.assertEqual(sdp_value(body, 'u='), CHAN + ':0')
                want_t = '%d %d' % (time.mktime(time.strptime(start, '%Y-%m-%dT%H:%M:%S')),
                                    time.mktime(time.strptime(end, '%Y-%m-%dT%H:%M:%S')))
                self.assertEqual(sdp_value(body, 't='), want_t)
                self.assertEqual(sdp_value(body, 'y='), ssrc)
                self.ack(d, device_sdp(40002, ssrc=ssrc))
                port, _ = media_line(body)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(rtp(1, int(ssrc)), ('127.0.0.1', port))
                self.assertEqual(self.media_count(name, 5000), 1)
                s = self.ms.stream(d.call_id)
                self.assertEqual((s['stream'], s.get('download', False)), (name, kind == 'download'))
                self.assertEqual(self.bye(d).status, 200)

    def test_retransmissions_cancel_and_unknown_dialogs(self):
        self.start()
        # Our 200 goes again until the ACK comes (T1 100 ms); a repeated INVITE gets the same answer.
        d = self.invite(live_headers())
        again = self.final(d.call_id, 2.0)
        self.assertIsNotNone(again, 'the 200 is retransmitted without an ACK')
        self.assertEqual(again.hdr('to'), d.resp.hdr('to'))
        self.peer.send(self.last_invite, self.ms.sip_addr)
        repeat = self.final(d.call_id, 2.0)
        self.assertEqual(repeat.hdr('to'), d.resp.hdr('to'))
        self.ack(d)
        time.sleep(0.3)
        while self.final(d.call_id, 0.05) is not None:  # drain what was already on the way
            pass
        self.assertIsNone(self.final(d.call_id, 0.6), 'no 200 after the ACK')
        self.assertEqual(len([s for s in self.ms.streams() if s['call_id'] == d.call_id]), 1)

        # CANCEL before any answer: 200 for the CANCEL, 487 for the INVITE.
        self.ms.faults(invite='silent', invite_times=1)
        d2 = self.invite(live_headers(), timeout=0.5)
        self.assertIsNone(d2.resp, 'the silent fault answers nothing')
        self.peer.request('CANCEL', MEDIA_ID, self.ms.sip_addr, call_id=d2.call_id, from_tag=d2.from_tag)
        c, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == d2.call_id
                              and m.cseq_method() == 'CANCEL')
        self.assertEqual(c.status, 200)
        self.assertEqual(self.final(d2.call_id).status, 487)
        # The 487 leaves before the stream hears of the CANCEL.
        s = self.ms.wait_stream(d2.call_id, lambda s: s['state'] == 'failed', 5, 'the cancelled stream')
        self.assertEqual((s['state'], s['ended_by'], s['answer_status']), ('failed', 'cancel', 487))

        # BYE and CANCEL of dialogs nobody knows; INFO inside a dialog is taken.
        ghost = Dialog('ghost-' + token(), token(8), None)
        ghost.to_tag = token(8)
        self.assertEqual(self.bye(ghost).status, 481)
        self.peer.request('INFO', MEDIA_ID, self.ms.sip_addr, b'x', call_id=d.call_id, from_tag=d.from_tag,
                          to_tag=d.to_tag, cseq=3, content_type='Application/MANSRTSP')
        info, _ = self.peer.recv(lambda m: not m.is_request and m.cseq_method() == 'INFO')
        self.assertEqual(info.status, 200)
        self.assertEqual(self.ms.stream(d.call_id)['state'], 'acked')


class Transports(Base):
    def test_rtp_over_udp_and_both_tcp_roles(self):
        self.start()
        cases = (
            # headers, offered transport, offered setup, how the sender reaches us
            (live_headers(), 'RTP/AVP', None, 'udp', 'udp'),
            (live_headers(transport=True, active=True), 'TCP/RTP/AVP', 'passive', 'tcp-passive', 'connect'),
            (live_headers(transport=True), 'TCP/RTP/AVP', 'active', 'tcp-active', 'listen'),
        )
        for headers, proto, setup, transport, how in cases:
            # The sender's sockets stay open across the BYE: it goes on sending after the 200.
            with self.subTest(transport=transport), contextlib.ExitStack() as held:
                d = self.invite(headers)
                self.assertEqual(d.resp.status, 200)
                port, got_proto = media_line(d.resp.body)
                self.assertEqual(got_proto, proto)
                self.assertEqual(sdp_value(d.resp.body, 'a=setup:'), setup)
                self.assertEqual(self.ms.stream(d.call_id)['transport'], transport)
                packets = [rtp(i, 7, 200 + i) for i in range(4)]
                if how == 'udp':
                    self.ack(d, device_sdp(40004))
                    u = held.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                    u.connect(('127.0.0.1', port))
                    send = u.send
                    for p in packets:
                        send(p)
                elif how == 'connect':
                    self.ack(d, device_sdp(9, tcp=True, setup='active'))
                    c = held.enter_context(socket.create_connection(('127.0.0.1', port), timeout=5))
                    send = c.sendall
                    wire = framed(packets)
                    send(wire[:3])  # a frame split across writes
                    time.sleep(0.05)
                    send(wire[3:])
                else:
                    lst = held.enter_context(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
                    lst.bind(('127.0.0.1', 0))
                    lst.listen(1)
                    lst.settimeout(5)
                    self.assertEqual(self.media_count(LIVE), 0)
                    self.ack(d, device_sdp(lst.getsockname()[1], tcp=True, setup='passive'))
                    c = held.enter_context(lst.accept()[0])
                    send = c.sendall
                    send(framed(packets))
                self.assertEqual(self.media_count(LIVE, 5000), 1)
                s = self.ms.wait_stream(d.call_id, lambda s: int(s.get('packets', 0)) >= 4)
                self.assertEqual((int(s['packets']), int(s['bytes'])), (4, sum(len(p) for p in packets)))

                # Once the BYE's 200 is here the stream is gone, with nothing to wait for: the media
                # list no longer has it and its record says how it ended.
                self.assertEqual(self.bye(d).status, 200)
                self.assertEqual(self.media_count(LIVE), 0)
                s = self.ms.stream(d.call_id)
                self.assertEqual((s['state'], s['ended_by'], s['requests'][-1]), ('closed', 'bye', 'BYE'))
                # Packets the sender still sends count for nothing and do not list it again.
                late = [rtp(i, 7, 200 + i) for i in range(4, 8)]
                try:
                    for p in late if how == 'udp' else [framed(late)]:
                        send(p)
                except OSError:
                    pass  # refused: the port or the connection is closed already
                self.assertEqual(self.media_count(LIVE, 300), 0)
                self.assertEqual(int(self.ms.stream(d.call_id)['packets']), 4)


class Faults(Base):
    def test_invite_faults(self):
        self.start()
        # error:486 once, then normal again
        self.ms.faults(invite='error:486', invite_times=1)
        d = self.invite(live_headers())
        self.assertEqual(d.resp.status, 486)
        s = self.ms.stream(d.call_id)
        self.assertEqual((s['state'], s['ended_by'], s['answer_status']), ('failed', 'rejected', 486))
        self.assertEqual(self.invite(live_headers()).resp.status, 200)

        # nosdp: 200 without a body
        self.ms.faults(invite='nosdp')
        d = self.invite(live_headers())
        self.assertEqual((d.resp.status, d.resp.body, d.resp.hdr('content-type')), (200, b'', None))
        self.ack(d)

        # bye: answered, then our BYE after the ACK
        self.ms.faults(invite='bye', bye_after_ms=200)
        d = self.invite(live_headers())
        self.assertEqual(d.resp.status, 200)
        self.assertIsNone(self.their_bye(d, 0.5), 'no BYE before the ACK')
        self.ack(d, device_sdp(40006))
        bye = self.their_bye(d)
        self.assertIsNotNone(bye, 'media-sim ends the dialog')
        self.assertTrue(bye.start.startswith('BYE sip:%s@127.0.0.1:%d' % (PLATFORM, self.peer.port)), bye.start)
        self.assertIn('tag=' + d.from_tag, bye.hdr('to'))
        self.assertIn('tag=' + d.to_tag, bye.hdr('from'))
        s = self.ms.wait_stream(d.call_id, lambda s: s.get('bye_status') == 200)
        self.assertEqual((s['state'], s['ended_by']), ('closed', 'bye-sent'))

        # late: nothing for answer_after_ms, then the 200 with the offer; the dialog lists what came in it
        self.ms.faults(invite='late', answer_after_ms=400, invite_times=1)
        t0 = time.monotonic()
        d = self.invite(live_headers())
        self.assertEqual(d.resp.status, 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.35)
        self.assertIn(b'm=video ', d.resp.body)
        self.ack(d, device_sdp(40010))
        self.bye(d)
        s = self.ms.wait_stream(d.call_id, lambda s: s['state'] == 'closed')
        self.assertEqual((s['requests'], s['ended_by']), (['INVITE', 'ACK', 'BYE'], 'bye'))
        self.assertGreaterEqual(s['answers_sent'], 1)
        # ... and one cancelled meanwhile gets its 487 and never the 200
        self.ms.faults(invite='late', answer_after_ms=400, invite_times=1)
        d = self.invite(live_headers(), timeout=0.2)
        self.assertIsNone(d.resp)
        self.peer.request('CANCEL', MEDIA_ID, self.ms.sip_addr, call_id=d.call_id, from_tag=d.from_tag)
        self.assertEqual(self.final(d.call_id).status, 487)
        self.assertIsNone(self.final(d.call_id, 0.8), 'a 200 after the 487')
        self.assertEqual(self.ms.stream(d.call_id)['ended_by'], 'cancel')

    def test_bye_on_request_and_ack_timeout(self):
        self.start(args=['--ack_timeout_ms=600'])
        d = self.invite(live_headers())
        self.ack(d, device_sdp(40008))
        status, _ = self.ms.bye(stream=LIVE + '_nope')
        self.assertEqual(status, 500)
        self.assertEqual(self.ms.bye(stream=LIVE)[0], 200)
        self.assertIsNotNone(self.their_bye(d))
        s = self.ms.wait_stream(d.call_id, lambda s: s.get('bye_status') == 200)
        self.assertEqual(s['ended_by'], 'bye-sent')
        status, _ = self.ms.bye(call_id=d.call_id)
        self.assertEqual(status, 500, 'an ended dialog takes no second BYE')

        # Never acknowledged: the 200 goes again and again, then our BYE ends the dialog.
        d = self.invite(live_headers())
        self.assertIsNotNone(self.their_bye(d, 5.0))
        s = self.ms.wait_stream(d.call_id, lambda s: s['state'] == 'closed')
        self.assertEqual(s['ended_by'], 'ack-timeout')

    def test_media_list_failure_and_duplicates(self):
        self.start()
        d = self.invite(live_headers())
        self.ack(d, device_sdp(40010))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(rtp(1), ('127.0.0.1', media_line(d.resp.body)[0]))
        self.assertEqual(self.media_count(LIVE, 5000), 1)
        self.ms.faults(get_media_list_error=2001, get_media_list_times=1)
        status, text = self.ms.post('/jz.media.GbsMediaService/GetMediaList',
                                    {'param': {'app': 'rtp', 'stream': LIVE}}, ok=False)
        self.assertEqual(status, 500, text)
        self.assertIn('scripted', text)
        self.assertEqual(self.media_count(LIVE), 1, 'only one call failed')
        self.ms.faults(get_media_list_twice=True)
        self.assertEqual(self.media_count(LIVE), 2)
        self.ms.faults()
        self.assertEqual(self.media_count(LIVE), 1)
        st = self.ms.state()
        self.assertEqual(st['calls'].count('GetMediaList'), 5)
        self.assertEqual(st['media_list_requests'][0]['param']['wait_ready_ms'], '5000')
        self.assertNotIn('wait_ready_ms', st['media_list_requests'][1]['param'])


class Rpc(Base):
    def test_configuration_platform_and_push(self):
        self.start(args=['--sip_id=34020000002020000009', '--http_port=18080', '--heartbeat_ms=100'])
        c = self.ms.post('/jz.media.GbsMediaService/ConfigOperation', {'op': 4})
        self.assertEqual(c['config'], {'wan_ip': '127.0.0.1', 'http_port': 18080, 'rtmp_port': 1935,
                                       'rtsp_port': 554})
        s = self.ms.post('/jz.media.GbsMediaService/SipConfigOperation', {'op': 'OP_QUERY'})
        self.assertEqual(s['sip'], {'id': '34020000002020000009', 'realm': '3402000000', 'ip': '127.0.0.1',
                                    'port': self.ms.sip_port})
        # Heartbeats go to the address PlatformOperation names; nobody listens there, so they fail.
        dead = socket.socket()
        dead.bind(('127.0.0.1', 0))
        addr = '127.0.0.1:%d' % dead.getsockname()[1]
        dead.close()
        p = self.ms.post('/jz.media.GbsMediaService/PlatformOperation',
                         {'op': 2, 'platform': {'sid': 'ms-7', 'config_addr': addr}})
        self.assertEqual(p['platform']['sid'], 'ms-7')
        st = self.ms.state()
        self.assertEqual((st['sid'], st['gateway']), ('ms-7', addr))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.ms.state().get('heartbeats', {}).get('failed', 0) < 2:
            time.sleep(0.05)
        hb = self.ms.state()['heartbeats']
        self.assertGreaterEqual(hb['failed'], 2)
        self.assertEqual(hb['last_request']['info']['sys']['sid'], 'ms-7')
        self.assertEqual(hb['last_request']['info']['sys']['pid'], self.ms.proc.pid)

        info = {'app': 'rtp', 'stream': LIVE, 'host': '10.1.1.1', 'port': 1935, 'ssrc': '1', 'mode': 2}
        r = self.ms.post('/kq.media.MediaService/MediaPushStreamOperation', {'op': 5, 'info': info})
        self.assertEqual(r['info']['host'], '10.1.1.1')
        self.assertEqual(r['info']['mode'], 'STREAM_TRANSPORT_TCP_PASSIVE')
        self.ms.faults(push_errcode=7)
        r = self.ms.post('/kq.media.MediaService/MediaPushStreamOperation', {'op': 5, 'info': info})
        self.assertEqual(r['context']['errcode'], 7)
        self.assertEqual(self.ms.state()['calls'],
                         ['ConfigOperation', 'SipConfigOperation', 'PlatformOperation', 'MediaPushStreamOperation',
                          'MediaPushStreamOperation'])
        self.ms.post('/sim/reset')
        self.assertNotIn('calls', self.ms.state())


class DeviceSim(Base):
    """device-sim's RTP reaching media-sim, with the Python peer playing the gateway between them."""

    def start_device(self, extra=()):
        self.dev = Sim(DEVSIM, ['--server', '127.0.0.1:%d' % self.peer.port, '--server_id', PLATFORM,
                                '--first_id', DEV, '--t1_ms', '100', '--keepalive_ms', '60000',
                                '--txn_timeout_ms', '3000', '--rtp_fps', '25', '--rtp_frame_bytes', '3000']
                       + list(extra))
        self.addCleanup(self.dev.close)
        reg, self.dev_addr = self.peer.recv_request('REGISTER')
        self.assertIsNotNone(reg, 'device-sim registers')
        self.peer.respond(reg, self.dev_addr, 200, 'OK', ['Expires: 3600'])
        self.dev.wait(lambda s: s['state'] == 'registered')

    def invite_device(self, offer, subject):
        ftag = token(8)
        call_id, _ = self.peer.request('INVITE', DEV, self.dev_addr, offer, ['Subject: ' + subject], from_tag=ftag,
                                       content_type='application/sdp')
        m, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == call_id and m.status >= 200
                              and m.cseq_method() == 'INVITE', 3.0)
        return Dialog(call_id, ftag, m)

    def ack_device(self, d):
        self.peer.request('ACK', DEV, self.dev_addr, call_id=d.call_id, from_tag=d.from_tag, to_tag=d.to_tag)

    def bye_device(self, d):
        self.peer.request('BYE', DEV, self.dev_addr, call_id=d.call_id, from_tag=d.from_tag, to_tag=d.to_tag, cseq=2)
        r, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == d.call_id and m.cseq_method() == 'BYE')
        return r

    def set_up(self, headers, subject):
        """Both legs as the gateway runs them: media INVITE, device INVITE with the offer, both ACKs."""
        media = self.invite(headers)
        self.assertEqual(media.resp.status, 200)
        dev = self.invite_device(media.resp.body, subject)
        self.assertEqual(dev.resp.status, 200)
        self.ack(media, dev.resp.body)
        self.ack_device(dev)
        return media, dev

    def test_device_stream_reaches_media_sim_in_every_mode(self):
        self.start()
        self.start_device()
        subject = '%s:%s,%s:0' % (CHAN, LIVE_SSRC, PLATFORM)
        cases = (('udp', live_headers(), 'RTP/AVP', None),
                 ('tcp-passive', live_headers(transport=True, active=True), 'TCP/RTP/AVP', 'active'),
                 ('tcp-active', live_headers(transport=True), 'TCP/RTP/AVP', 'passive'))
        for transport, headers, proto, device_setup in cases:
            with self.subTest(transport=transport):
                media, dev = self.set_up(headers, subject)
                answer = dev.resp.body
                self.assertEqual(media_line(answer)[1], proto)
                self.assertEqual(sdp_value(answer, 'a=setup:'), device_setup)
                self.assertEqual(sdp_value(answer, 'y='), LIVE_SSRC)
                self.assertEqual(sdp_value(answer, 'o='), '%s 0 0 IN IP4 127.0.0.1' % DEV)
                self.assertIn('a=sendonly\r\n', answer.decode())
                got = self.ms.media_list(LIVE, 5000)
                self.assertEqual(len(got.get('media', [])), 1, got)
                s = self.ms.wait_stream(media.call_id, lambda s: int(s.get('packets', 0)) >= 10)
                self.assertEqual((s['rtp_ssrc'], s['rtp_payload_type'], s['transport']),
                                 (int(LIVE_SSRC), 96, transport))
                self.assertEqual(s['ack_sdp'].encode(), answer)
                self.assertEqual(self.bye_device(dev).status, 200)
                self.assertEqual(self.bye(media).status, 200)
                sent = self.dev.wait(lambda st: st['calls'] == 0)['rtp_sent']
                self.assertGreaterEqual(sent, int(s['packets']))
                time.sleep(0.2)
                self.assertEqual(self.dev.status()['rtp_sent'], sent, 'no RTP after the BYE')

    def test_device_faults_and_bye_mid_stream(self):
        self.start()
        self.start_device()
        subject = '%s:%s,%s:0' % (CHAN, LIVE_SSRC, PLATFORM)
        # A busy device, then one that does not answer.
        for mode, status in (('error:486', 486), ('silent', None)):
            with self.subTest(mode=mode):
                self.dev.cmd('behave #0 INVITE ' + mode)
                media = self.invite(live_headers())
                dev = self.invite_device(media.resp.body, subject)
                self.assertEqual(dev.resp.status if dev.resp is not None else None, status)
                self.assertEqual(self.bye(media).status, 200)
        # Answered, but no media ever comes: never listed.
        self.dev.cmd('behave #0 INVITE nomedia')
        sent = self.dev.status()['rtp_sent']
        media, dev = self.set_up(live_headers(), subject)
        self.assertEqual(self.media_count(LIVE, 800), 0)
        self.assertEqual(self.dev.status()['rtp_sent'], sent)
        self.assertEqual(self.bye_device(dev).status, 200)
        self.assertEqual(self.bye(media).status, 200)
        self.dev.cmd('behave #0 INVITE ok')

        # The device ends the call while its stream runs: BYE in its dialog, and its RTP stops.
        media, dev = self.set_up(live_headers(), subject)
        self.assertEqual(self.media_count(LIVE, 5000), 1)
        self.dev.cmd('bye #0 ' + dev.call_id)
        bye, addr = self.peer.recv(lambda m: m.is_request and m.method == 'BYE' and m.hdr('call-id') == dev.call_id)
        self.assertIsNotNone(bye, 'device-sim sends BYE')
        self.assertIn('tag=' + dev.to_tag, bye.hdr('from'))
        self.assertIn('tag=' + dev.from_tag, bye.hdr('to'))
        self.assertTrue(bye.start.startswith('BYE sip:%s@127.0.0.1:%d' % (PLATFORM, self.peer.port)), bye.start)
        self.peer.respond(bye, addr, 200, to_tag=False)
        st = self.dev.wait(lambda st: st['calls'] == 0)
        self.assertEqual(st['byes_sent'], 1)
        ev = self.dev.wait(lambda st: any(e.get('method') == 'BYE' and e.get('status') == 200
                                         for e in self.dev.events()))
        self.assertEqual(ev['calls'], 0)
        sent = self.dev.status()['rtp_sent']
        # As the gateway would: the media leg ends too, and the stream is gone from the list.
        self.assertEqual(self.bye(media).status, 200)
        self.assertEqual(self.media_count(LIVE), 0)
        time.sleep(0.2)
        self.assertEqual(self.dev.status()['rtp_sent'], sent)
        with self.assertRaises(RuntimeError):
            self.dev.cmd('bye #0 ' + dev.call_id)


def main():
    global MSIM, DEVSIM
    args = sys.argv[1:]
    while args and args[0].startswith('--'):
        flag, value = args[0], args[1]
        args = args[2:]
        if flag == '--msim':
            MSIM = value
        elif flag == '--devsim':
            DEVSIM = value
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


if __name__ == '__main__':
    main()
