"""device-sim against a Python stdlib SIP peer playing the platform (and openssl for SM2).

Usage: test_devsim.py --sim PATH --keys DIR [unittest args]"""

import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sippeer import OpenSsl, Peer, Sim, auth_params, digest_ok, note_nonce, query_body, token  # noqa: E402

SIM = None
KEYS = None
PLATFORM = '34020000002000000001'
DEV0 = '34020000001320000001'
DEV1 = '34020000001320000002'
PASSWORD = '12345678'


class Base(unittest.TestCase):
    def start(self, transport='udp', extra=()):
        self.peer = Peer(transport, PLATFORM)
        self.addCleanup(self.peer.close)
        args = ['--server', '127.0.0.1:%d' % self.peer.port, '--server_id', PLATFORM, '--transport', transport,
                '--t1_ms', '100', '--keepalive_first_ms', '100', '--keepalive_ms', '60000',
                '--txn_timeout_ms', '3000'] + list(extra)
        self.sim = Sim(SIM, args)
        self.addCleanup(self.sim.close)

    def challenge(self, qop=False):
        """Answers the first REGISTER with a Digest challenge; returns (request, address, nonce)."""
        reg, addr = self.peer.recv_request('REGISTER')
        self.assertIsNotNone(reg, 'no REGISTER')
        self.assertIsNone(reg.hdr('authorization'))
        nonce = token(20)
        www = 'Digest realm="%s", nonce="%s"' % (PLATFORM, nonce) + (', qop="auth"' if qop else '')
        self.peer.respond(reg, addr, 401, 'Unauthorized', ['WWW-Authenticate: ' + www])
        return reg, addr, nonce

    def register(self, qop=False, expires_answer=3600):
        first, addr, nonce = self.challenge(qop)
        reg, addr2 = self.peer.recv_request('REGISTER')
        self.assertIsNotNone(reg, 'no REGISTER with Authorization')
        self.assertEqual(addr, addr2)
        self.assertEqual(reg.hdr('call-id'), first.hdr('call-id'))
        self.assertGreater(int(reg.hdr('cseq').split()[0]), int(first.hdr('cseq').split()[0]))
        auth = reg.hdr('authorization')
        self.assertIsNotNone(auth)
        _, p = auth_params(auth)
        self.assertEqual(p['nonce'], nonce)
        self.assertTrue(digest_ok(auth, PASSWORD), auth)
        self.assertFalse(digest_ok(auth, PASSWORD + 'x'))
        self.peer.respond(reg, addr, 200, 'OK', ['Expires: %d' % expires_answer])
        st = self.sim.wait(lambda s: s['state'] == 'registered')
        self.assertEqual(st['state'], 'registered')
        return reg, addr

    def query(self, addr, cmd, sn, device_id=DEV0, extra=''):
        call_id, _ = self.peer.request('MESSAGE', device_id, addr, query_body(cmd, sn, device_id, extra))
        resp, _ = self.peer.recv_response(call_id)
        return resp

    def responses(self, cmd, n, timeout=3.0, answer=200):
        """Collects n Response MESSAGEs of CmdType cmd, answering each."""
        got = []
        for _ in range(n):
            m, a = self.peer.recv_request('MESSAGE', timeout, cmd=cmd)
            if m is None:
                break
            if m.xml('CmdType') == cmd and '<Response>' in m.body.decode():
                got.append(m)
            self.peer.respond(m, a, answer)
        return got


class DigestRegistration(Base):
    def test_udp_register_keepalive_unregister(self):
        self.start()
        reg, addr = self.register()
        self.assertEqual(reg.hdr('expires'), '3600')
        self.assertIn('sip:%s@' % DEV0, reg.hdr('from'))
        self.assertIn('127.0.0.1:%d' % addr[1], reg.hdr('contact'))
        ka, ka_addr = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertIsNotNone(ka, 'no keepalive')
        self.assertEqual(ka_addr, addr, 'keepalive from another source port')
        self.assertEqual(ka.xml('DeviceID'), DEV0)
        self.assertEqual(ka.hdr('content-type'), 'Application/MANSCDP+xml')
        self.assertIsNone(ka.hdr('note'), 'a Digest device signs nothing')
        self.peer.respond(ka, addr, 200)
        st = self.sim.wait(lambda s: s['ka_ok'] == 1)
        self.assertEqual((st['ka_sent'], st['ka_ok']), (1, 1))

        self.sim.cmd('unregister #0')
        _, addr, _ = self.challenge()
        unreg, _ = self.peer.recv_request('REGISTER')
        self.assertEqual(unreg.hdr('expires'), '0')
        self.assertTrue(digest_ok(unreg.hdr('authorization'), PASSWORD))
        self.peer.respond(unreg, addr, 200)
        st = self.sim.wait(lambda s: s['state'] == 'unregistered')
        self.assertEqual((st['state'], st['unreg_ok']), ('unregistered', 1))

    def test_pause_and_resume_keepalives(self):
        self.start(extra=['--keepalive_ms', '300'])
        _, addr = self.register()
        ka, a = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.peer.respond(ka, a, 200)
        self.sim.cmd('pause #0')
        self.peer.q.clear()
        self.assertIsNone(self.peer.recv_request('MESSAGE', cmd='Keepalive', timeout=0.9)[0], 'paused but kept alive')
        self.sim.cmd('keepalive #0')  # an explicit keepalive still goes out (the lapse test's 403)
        ka, a = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.peer.respond(ka, a, 403, 'Forbidden')
        self.assertEqual(self.sim.wait(lambda s: s['ka_403'] == 1)['ka_403'], 1)
        self.sim.cmd('resume #0')
        ka, a = self.peer.recv_request('MESSAGE', cmd='Keepalive', timeout=2)
        self.assertIsNotNone(ka, 'no keepalive after resume')

    def test_behind_nat_it_names_the_advertised_address_and_rebind_moves_its_source(self):
        self.start(extra=['--advertise', '127.0.0.5:40000', '--subscribe_expires', '120'])
        reg, addr = self.register()
        self.assertEqual(addr[0], '127.0.0.1', 'sent from its own socket')
        self.assertIn('127.0.0.5:40000;', reg.hdr('via'))
        self.assertIn('@127.0.0.5:40000>', reg.hdr('contact'))
        # A SUBSCRIBE is granted no longer than the flag says, its Contact the advertised address too.
        call_id, _ = self.peer.request('SUBSCRIBE', DEV0, addr, query_body('Catalog', 42, DEV0),
                                       ['Event: Catalog;id=1003', 'Expires: 600'])
        ok, _ = self.peer.recv_response(call_id)
        self.assertEqual((ok.status, ok.hdr('expires')), (200, '120'))
        self.assertIn('@127.0.0.5:40000>', ok.hdr('contact'))

        self.sim.cmd('rebind #0')
        self.sim.cmd('register #0')
        again, moved = self.register()
        self.assertEqual(moved[0], '127.0.0.1')
        self.assertNotEqual(moved[1], addr[1], 'a new source port')
        self.assertEqual(self.sim.status()['port'], moved[1])
        self.assertIn('127.0.0.5:40000;', again.hdr('via'))

    def test_tcp_register_with_qop_and_catalog(self):
        self.start('tcp', ['--channels', '2', '--catalog_part', '2', '--catalog_self'])
        reg, addr = self.register(qop=True)
        self.assertTrue(reg.hdrs('via')[0].startswith('SIP/2.0/TCP'))
        _, p = auth_params(reg.hdr('authorization'))
        self.assertEqual((p['qop'], p['nc']), ('auth', '00000001'))
        first_ka, a = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertEqual(a, addr)
        self.peer.respond(first_ka, a, 200)
        self.assertEqual(self.query(addr, 'Catalog', 7).status, 200)
        parts = self.responses('Catalog', 2)
        self.assertEqual(len(parts), 2)
        self.assertEqual([len(m.xml_all('Item')) for m in parts], [2, 1])
        self.assertTrue(all(m.xml('SumNum') == '3' and m.xml('SN') == '7' for m in parts))
        self.assertEqual(parts[0].xml_all('DeviceID')[:2], [DEV0, DEV0], 'the self item comes first')
        # the platform drops the connection: the next request opens a new one
        self.peer.conns.pop(addr).close()
        self.sim.wait(lambda s: any(e.get('event') == 'tcp-closed' for e in self.sim.events()), timeout=3)
        self.sim.cmd('keepalive #0')
        ka, ka_addr = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertIsNotNone(ka, 'no keepalive after the connection was closed')
        self.assertNotEqual(ka_addr, addr)
        self.peer.respond(ka, ka_addr, 200)
        self.assertEqual(self.sim.wait(lambda s: s['ka_ok'] == 2)['ka_ok'], 2)

    def test_refused_registration_fails_after_bounded_tries(self):
        self.start(extra=['--password', 'wrong'])
        _, addr, _ = self.challenge()
        for _ in range(2):
            reg, a = self.peer.recv_request('REGISTER')
            self.assertFalse(digest_ok(reg.hdr('authorization'), PASSWORD))
            self.peer.respond(reg, a, 401, 'Unauthorized',
                              ['WWW-Authenticate: Digest realm="%s", nonce="%s"' % (PLATFORM, token(20))])
        st = self.sim.wait(lambda s: s['state'] == 'failed')
        self.assertEqual((st['state'], st['reg_fail'], st['reg_sent']), ('failed', 1, 3))
        extra, _ = self.peer.recv_request('REGISTER', timeout=0.5)
        self.assertIsNone(extra)

    def test_register_misbehaviour(self):
        self.start(extra=['--count', '2', '--autostart=false'])
        self.sim.cmd('register #0')
        reg, _ = self.register()
        old_nonce = auth_params(reg.hdr('authorization'))[1]['nonce']
        # stalenonce: the next registration replays the old nonce without asking for a challenge
        self.sim.cmd('behave #0 REGISTER stalenonce')
        self.sim.cmd('register #0')
        stale, addr = self.peer.recv_request('REGISTER')
        self.assertIsNotNone(stale.hdr('authorization'), 'stale replay must carry Authorization at once')
        self.assertEqual(auth_params(stale.hdr('authorization'))[1]['nonce'], old_nonce)
        self.assertTrue(digest_ok(stale.hdr('authorization'), PASSWORD))
        # foreignid: the Authorization names the other device
        self.sim.cmd('behave #1 REGISTER foreignid')
        self.sim.cmd('register #1')
        first, addr1 = self.peer.recv_request('REGISTER')
        self.assertIn(DEV1, first.hdr('from'))
        self.peer.respond(first, addr1, 401, 'Unauthorized',
                          ['WWW-Authenticate: Digest realm="%s", nonce="abc"' % PLATFORM])
        second, _ = self.peer.recv_request('REGISTER')
        _, p = auth_params(second.hdr('authorization'))
        self.assertEqual(p['username'], DEV0)
        self.assertIn(DEV1, second.hdr('from'))


class Queries(Base):
    def setUp(self):
        self.start(extra=['--count', '2', '--autostart=false', '--channels', '5', '--catalog_part', '2',
                          '--records', '3', '--record_part', '1'])
        self.sim.cmd('register #0')
        _, self.addr = self.register()

    def test_catalog_in_parts(self):
        self.assertEqual(self.query(self.addr, 'Catalog', 11).status, 200)
        parts = self.responses('Catalog', 3)
        self.assertEqual([len(m.xml_all('Item')) for m in parts], [2, 2, 1])
        ids = []
        for m in parts:
            root = parse_xml(m.body)
            self.assertEqual(root.tag, 'Response')
            self.assertEqual((root.findtext('SN'), root.findtext('SumNum'), root.findtext('DeviceID')), ('11', '5', DEV0))
            for item in root.find('DeviceList'):
                ids.append(item.findtext('DeviceID'))
                self.assertEqual(item.findtext('ParentID'), DEV0)
                self.assertEqual(item.findtext('Status'), 'ON')
        self.assertEqual(len(set(ids)), 5)
        self.assertTrue(all(len(i) == 20 and i[10:13] == '131' for i in ids))
        # a query for one channel is answered under that channel's id, with the whole catalog
        self.assertEqual(self.query(self.addr, 'Catalog', 15, ids[0]).status, 200)
        parts = self.responses('Catalog', 3)
        self.assertEqual([(m.xml('DeviceID'), m.xml('SN')) for m in parts], [(ids[0], '15')] * 3)
        st = self.sim.wait(lambda s: s['resp_ok'] == 6)
        self.assertEqual((st['resp_sent'], st['resp_ok'], st['queries']), (6, 6, {'Catalog': 2}))

    def test_device_info_and_status(self):
        self.assertEqual(self.query(self.addr, 'DeviceInfo', 12).status, 200)
        info = self.responses('DeviceInfo', 1)[0]
        self.assertEqual((info.xml('SN'), info.xml('Result'), info.xml('Channel'), info.xml('DeviceID')),
                         ('12', 'OK', '5', DEV0))
        self.assertEqual(self.query(self.addr, 'DeviceStatus', 13).status, 200)
        st = self.responses('DeviceStatus', 1)[0]
        self.assertEqual((st.xml('SN'), st.xml('Online'), st.xml('Result')), ('13', 'ONLINE', 'OK'))

    def test_record_info_in_parts(self):
        channel = DEV0[:10] + '1310000005'
        extra = '<StartTime>2024-05-01T00:00:00</StartTime>\r\n<EndTime>2024-05-01T03:00:00</EndTime>\r\n'
        self.assertEqual(self.query(self.addr, 'RecordInfo', 14, channel, extra).status, 200)
        parts = self.responses('RecordInfo', 3)
        self.assertEqual(len(parts), 3)
        starts = []
        for m in parts:
            self.assertEqual((m.xml('SN'), m.xml('SumNum'), m.xml('DeviceID')), ('14', '3', channel))
            self.assertEqual(len(m.xml_all('Item')), 1)
            starts.append(m.xml_all('StartTime')[0])
        self.assertEqual(sorted(starts), ['2024-05-01T00:00:00', '2024-05-01T01:00:00', '2024-05-01T02:00:00'])

    def test_misbehaviour_table(self):
        # device #1 has seen a query, so foreignsn has another device's SN to borrow
        self.sim.cmd('register #1')
        self.peer.q.clear()
        _, addr1 = self.register_other()
        self.assertEqual(self.query(addr1, 'DeviceStatus', 500, DEV1).status, 200)
        self.responses('DeviceStatus', 1)
        cases = [
            # mode, SIP answer to the query (None: none), Response MESSAGEs expected, check of each
            ('silent', None, 0, None),
            ('error:488', 488, 0, None),
            ('noresponse', 200, 0, None),
            ('dup', 200, 2, lambda m, sn: m.xml('SN') == str(sn)),
            ('foreignsn', 200, 1, lambda m, sn: m.xml('SN') == '500'),
            ('foreignid', 200, 1, lambda m, sn: m.xml('DeviceID') == DEV1),
            ('garbage', 200, 1, lambda m, sn: not well_formed(m.body)),
        ]
        sn = 20
        for mode, status, n, check in cases:
            with self.subTest(mode=mode):
                sn += 1
                self.sim.cmd('behave #0 DeviceInfo ' + mode)
                call_id, _ = self.peer.request('MESSAGE', DEV0, self.addr, query_body('DeviceInfo', sn, DEV0))
                resp, _ = self.peer.recv_response(call_id, timeout=0.6 if status is None else 3)
                self.assertEqual(resp.status if resp else None, status)
                got = []
                while True:
                    m, a = self.peer.recv(lambda m: m.is_request and m.method == 'MESSAGE' and
                                          b'Keepalive' not in m.body, timeout=0.6)
                    if m is None:
                        break
                    got.append(m)
                    self.peer.respond(m, a, 200)
                self.assertEqual(len(got), n)
                for m in got:
                    self.assertTrue(check(m, sn), m.body)
        self.sim.cmd('behave #0 DeviceInfo ok')

    def test_self_item_and_foreign_id(self):
        self.sim.cmd('channels #0 1')
        # a self item under the device's own id, then (foreignid) under the other device's
        for mode, owner in (('ok', DEV0), ('foreignid', DEV1)):
            with self.subTest(mode=mode):
                self.sim.cmd('behave #0 Notify ' + mode)
                self.sim.cmd('notify #0 UPDATE self')
                n, a = self.peer.recv_request('MESSAGE', cmd='Catalog')
                self.peer.respond(n, a, 200)
                self.assertEqual(n.xml_all('DeviceID'), [owner, owner])
                self.assertEqual(n.xml('Event'), 'UPDATE')
        with self.assertRaises(RuntimeError):
            self.sim.cmd('notify #0 DEL self')

    def register_other(self):
        return self.register()

    def test_ptz_and_duplicate_request(self):
        body = ('<?xml version="1.0"?>\r\n<Control>\r\n<CmdType>DeviceControl</CmdType>\r\n<SN>30</SN>\r\n'
                '<DeviceID>%s</DeviceID>\r\n<PTZCmd>A50F01080081003E</PTZCmd>\r\n<Info><ControlPriority>5'
                '</ControlPriority></Info>\r\n</Control>\r\n' % DEV0).encode()
        call_id, text = self.peer.request('MESSAGE', DEV0, self.addr, body)
        r1, _ = self.peer.recv_response(call_id)
        self.assertEqual(r1.status, 200)
        self.peer.send(text, self.addr)  # a retransmission is answered again, not handled twice
        r2, _ = self.peer.recv_response(call_id)
        self.assertEqual(r2.status, 200)
        self.assertEqual(r1.hdr('to'), r2.hdr('to'))
        evs = [e for e in self.sim.events() if e.get('cmd') == 'DeviceControl']
        self.assertEqual(len(evs), 1)
        self.assertEqual(evs[0]['ptz'], 'A50F01080081003E')

    def test_unanswered_keepalive_is_retransmitted_then_times_out(self):
        ka, _ = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertIsNotNone(ka)
        again, _ = self.peer.recv_request('MESSAGE', cmd='Keepalive', timeout=1)
        self.assertIsNotNone(again)
        self.assertEqual(again.hdrs('via')[0], ka.hdrs('via')[0])
        st = self.sim.wait(lambda s: s['ka_timeout'] == 1, timeout=6)
        self.assertEqual((st['ka_timeout'], st['ka_ok']), (1, 0))


def parse_xml(body):
    # ElementTree cannot read a GB2312 declaration; the text is decoded here instead.
    text = body.decode('gb18030')
    if text.startswith('<?xml'):
        text = text[text.index('?>') + 2:]
    return ET.fromstring(text)


def well_formed(body):
    try:
        parse_xml(body)
        return True
    except ET.ParseError:
        return False


class Subscriptions(Base):
    def subscribe(self, addr, sn, event, expires):
        """A catalog SUBSCRIBE of the platform's and the device's answer: (Call-ID, From tag, body, answer)."""
        body = query_body('Catalog', sn, DEV0)
        ftag = token(8)
        call_id, _ = self.peer.request('SUBSCRIBE', DEV0, addr, body, ['Event: ' + event, 'Expires: %d' % expires],
                                       from_tag=ftag)
        ok, _ = self.peer.recv_response(call_id)
        return call_id, ftag, body, ok

    def test_subscribe_then_notify_every_event(self):
        self.start(extra=['--channels', '2'])
        _, addr = self.register()
        call_id, ftag, body, ok = self.subscribe(addr, 40, 'Catalog;id=1001', 600)
        self.assertEqual((ok.status, ok.hdr('expires')), (200, '600'))
        self.assertIn(';tag=', ok.hdr('to'))
        self.assertIsNotNone(ok.hdr('contact'))
        st = self.sim.wait(lambda s: s['subscriptions'] == 1)
        self.assertEqual(st['subscriptions'], 1)

        self.sim.cmd('notify #0 ADD new')
        n, a = self.peer.recv_request('NOTIFY')
        self.assertIsNotNone(n)
        self.assertEqual(n.hdr('call-id'), call_id)
        self.assertIn('tag=' + ftag, n.hdr('to'))
        self.assertEqual(n.hdr('from').split('tag=')[1], ok.hdr('to').split('tag=')[1])
        self.assertEqual(n.hdr('event'), 'Catalog;id=1001')
        self.assertTrue(n.hdr('subscription-state').startswith('active;expires='))
        self.assertEqual((n.xml('CmdType'), n.xml('Event'), n.xml('SumNum')), ('Catalog', 'ADD', '1'))
        self.assertIsNotNone(n.xml('Name'))
        new_id = n.xml_all('DeviceID')[1]
        self.peer.respond(n, a, 200)
        cseqs = [int(n.hdr('cseq').split()[0])]
        for event, has_name in (('UPDATE', True), ('OFF', False), ('ON', False), ('DEL', False)):
            with self.subTest(event=event):
                self.sim.cmd('notify #0 %s %s' % (event, new_id))
                n, a = self.peer.recv_request('NOTIFY')
                self.assertEqual((n.xml('Event'), n.xml_all('DeviceID')[1]), (event, new_id))
                self.assertEqual(n.xml('Name') is not None, has_name)
                cseqs.append(int(n.hdr('cseq').split()[0]))
                self.peer.respond(n, a, 200)
        self.assertEqual(cseqs, sorted(set(cseqs)), 'NOTIFY CSeq must grow')
        st = self.sim.wait(lambda s: s['notify_ok'] == 5)
        self.assertEqual((st['notify_ok'], st['channels']), (5, 2))

        # Expires 0 ends the subscription; a change then goes out as a MESSAGE
        call2, _ = self.peer.request('SUBSCRIBE', DEV0, addr, body, ['Event: Catalog;id=1001', 'Expires: 0'],
                                     call_id=call_id, from_tag=ftag, to_tag=ok.hdr('to').split('tag=')[1], cseq=2)
        end, _ = self.peer.recv_response(call2)
        self.assertEqual((end.status, end.hdr('expires')), (200, '0'))
        self.sim.cmd('notify #0 OFF ' + DEV0[:10] + '1310000002')
        m, a = self.peer.recv_request('MESSAGE', cmd='Catalog')
        self.assertEqual(m.xml('Event'), 'OFF')

    def test_subscribe_refused_or_ignored(self):
        # A SUBSCRIBE sent twice (the second a retransmission) is one request and two datagrams: answered
        # 489 twice, or not at all; neither makes a subscription.
        self.start()
        _, addr = self.register()
        for mode, status in (('error:489', 489), ('silent', None)):
            with self.subTest(mode=mode):
                before = self.sim.status()
                self.sim.cmd('behave #0 SUBSCRIBE ' + mode)
                call_id, text = self.peer.request('SUBSCRIBE', DEV0, addr, query_body('Catalog', 41, DEV0),
                                                  ['Event: Catalog;id=1002', 'Expires: 600'])
                self.peer.send(text, addr)
                for _ in range(2):
                    r, _ = self.peer.recv_response(call_id, timeout=0.5 if status is None else 5.0)
                    self.assertEqual(r.status if r else None, status)
                st = self.sim.status()
                self.assertEqual(st['subscribes'] - before['subscribes'], 1)
                self.assertEqual(st['subscribe_datagrams'] - before['subscribe_datagrams'], 2)
                self.assertEqual(st['subscriptions'], 0)

    def test_granted_expiry_and_refreshes_scripted_apart(self):
        # A device grants at most --subscribe_expires; 'refresh' scripts the SUBSCRIBEs inside a live
        # subscription only, and a 481 drops the device's record of it.
        self.start(extra=['--subscribe_expires', '5'])
        _, addr = self.register()
        self.sim.cmd('behave #0 refresh error:481')
        call_id, ftag, body, ok = self.subscribe(addr, 42, 'Catalog;id=1003', 600)
        self.assertEqual((ok.status, ok.hdr('expires')), (200, '5'))
        self.assertEqual(self.sim.wait(lambda s: s['subscriptions'] == 1)['subscriptions'], 1)
        to_tag = ok.hdr('to').split('tag=')[1]
        refresh, _ = self.peer.request('SUBSCRIBE', DEV0, addr, body, ['Event: Catalog;id=1003', 'Expires: 600'],
                                       call_id=call_id, from_tag=ftag, to_tag=to_tag, cseq=2)
        refused, _ = self.peer.recv_response(refresh)
        self.assertEqual(refused.status, 481)
        self.assertEqual(self.sim.wait(lambda s: s['subscriptions'] == 0)['subscriptions'], 0)
        # A new subscription is no refresh: granted as before.
        _, _, _, ok = self.subscribe(addr, 43, 'Catalog;id=1004', 3)
        self.assertEqual((ok.status, ok.hdr('expires')), (200, '3'))


class Gb35114(Base):
    def setUp(self):
        self.ssl = OpenSsl()
        self.dev_cert = os.path.join(KEYS, 'device_cert.pem')
        self.plat_key = os.path.join(KEYS, 'platform_key.pem')

    def exchange(self, mode, sign2_data=None):
        """Runs the GB 35114 REGISTER exchange as the platform; returns (addr, vkek, random1, register)."""
        cap, addr = self.peer.recv_request('REGISTER')
        scheme, p = auth_params(cap.hdr('authorization'))
        self.assertEqual(scheme, 'Capability')
        self.assertEqual(p.get('algorithm'), 'A:SM2;H:SM3')
        self.assertIn('keyversion', p)
        random1 = base64.b64encode(os.urandom(12)).decode()
        www = '%s  random1="%s",algorithm="A:SM2;H:SM3;S:SM1/OFB/PKCS5,SM1/CBC/PKCS5,SM4/OFB/PKCS5;SM4/CBC/PKCS5;' \
              'SI:SM3-SM2"' % (mode, random1)
        self.peer.respond(cap, addr, 401, 'Unauthorized', ['WWW-Authenticate: ' + www])
        reg, _ = self.peer.recv_request('REGISTER')
        scheme, p = auth_params(reg.hdr('authorization'))
        self.assertEqual(scheme, mode)
        self.assertEqual((p['random1'], p['serverid']), (random1, PLATFORM))
        self.assertTrue(p['random2'])
        self.assertTrue(p['algorithm'])
        sig = base64.b64decode(p['sign1'])
        data = (p['random2'] + p['random1'] + p['serverid']).encode()
        self.assertTrue(self.ssl.verify(data, sig, self.dev_cert), 'sign1 does not verify')
        self.assertFalse(self.ssl.verify(data + b'x', sig, self.dev_cert))
        vkek = token(16)
        cryptkey = base64.b64encode(self.ssl.encrypt(vkek.encode(), self.dev_cert)).decode()
        if mode == 'Unidirection':
            si = 'Unidirection cryptkey="%s",algorithm="A:SM2;H:SM3"' % cryptkey
        else:
            data2 = sign2_data if sign2_data is not None else p['random1'] + p['random2'] + DEV0 + cryptkey
            sign2 = base64.b64encode(self.ssl.sign(data2.encode(), self.plat_key)).decode()
            si = ('Bidirection random1="%s",random2="%s",deviceid="%s",cryptkey="%s",sign2="%s",'
                  'algorithm="A:SM2;H:SM3;S:SM1/OFB/PKCS5;SI:SM3-SM2"' % (p['random1'], p['random2'], DEV0,
                                                                           cryptkey, sign2))
        self.peer.respond(reg, addr, 200, 'OK', ['SecurityInfo: ' + si, 'Expires: 3600'])
        return addr, vkek

    def check_note(self, m, vkek):
        _, p = auth_params(m.hdr('note'))
        want = note_nonce(m.method, m.hdr('from'), m.hdr('to'), m.hdr('call-id'), m.hdr('date'), vkek, m.body)
        return p.get('nonce') == want

    def test_unidirection_signed_messages(self):
        self.start(extra=['--auth', 'unidirection', '--sm2_key', os.path.join(KEYS, 'device_key.pem')])
        addr, vkek = self.exchange('Unidirection')
        st = self.sim.wait(lambda s: s['state'] == 'registered')
        self.assertEqual((st['state'], st['keyed']), ('registered', True))
        ka, _ = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertIsNotNone(ka.hdr('date'))
        self.assertTrue(ka.hdr('note').endswith(',algorithm=SM3'), ka.hdr('note'))
        self.assertTrue(self.check_note(ka, vkek), 'Note of a keepalive does not verify')
        self.assertFalse(self.check_note(ka, vkek[::-1]))
        self.peer.respond(ka, addr, 200)
        self.sim.cmd('keepalive #0 tamper')
        bad, _ = self.peer.recv_request('MESSAGE', cmd='Keepalive')
        self.assertFalse(self.check_note(bad, vkek), 'a tampered keepalive must not verify')
        self.peer.respond(bad, addr, 401)

        # the device checks the platform's Note with the same key
        for sn, key, want in ((50, vkek, 'ok'), (51, 'x' * 16, 'bad')):
            body = query_body('DeviceStatus', sn, DEV0)
            call_id = token(16)
            ftag = token(8)
            frm = '<sip:%s@3402000000>;tag=%s' % (PLATFORM, ftag)
            to = '<sip:%s@3402000000>' % DEV0
            date = '2024-05-01T12:30:45.123'
            note = 'Digest nonce="%s",algorithm=SM3' % note_nonce('MESSAGE', frm, to, call_id, date, key, body)
            self.peer.request('MESSAGE', DEV0, addr, body, ['Date: ' + date, 'Note: ' + note], call_id=call_id,
                              from_tag=ftag)
            r, _ = self.peer.recv_response(call_id)
            self.assertEqual(r.status, 200)
            evs = [e for e in self.sim.events() if e.get('sn') == sn]
            self.assertEqual(evs[0]['note'], want)

    def test_bidirection_checks_platform_signature(self):
        for good in (True, False):
            with self.subTest(good=good):
                self.start(extra=['--auth', 'bidirection', '--sm2_key', os.path.join(KEYS, 'device_key.pem'),
                                  '--platform_cert', os.path.join(KEYS, 'platform_cert.pem')])
                self.exchange('Bidirection', None if good else 'something else')
                st = self.sim.wait(lambda s: s['state'] in ('registered', 'failed'))
                if good:
                    self.assertEqual((st['state'], st['keyed'], st['sign2']), ('registered', True, 'ok'))
                else:
                    self.assertEqual((st['state'], st['keyed'], st['sign2']), ('failed', False, 'bad'))
                self.sim.close()
                self.peer.close()


class Media(Base):
    def test_invite_rtp_bye(self):
        self.start()
        _, addr = self.register()
        sdp = ('v=0\r\no=%s 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
               'm=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n' % PLATFORM)
        call_id, _ = self.peer.request('INVITE', DEV0, addr, sdp.encode(), ['Subject: %s:0,%s:0' % (DEV0, PLATFORM)],
                                       content_type='application/sdp')
        ok, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == call_id and m.status >= 200)
        self.assertEqual(ok.status, 200)
        body = ok.body.decode()
        self.assertIn('y=0100000001', body)
        port = int([l for l in body.split('\r\n') if l.startswith('m=video')][0].split()[1])
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for seq in range(5):
            rtp.sendto(struct.pack('!BBHII', 0x80, 96, seq, seq * 3600, 100000001) + b'\0' * 100, ('127.0.0.1', port))
        rtp.sendto(b'not rtp', ('127.0.0.1', port))
        rtp.close()
        st = self.sim.wait(lambda s: s['rtp_packets'] >= 5)
        self.assertEqual((st['rtp_packets'], st['calls']), (5, 1))
        bye_id, _ = self.peer.request('BYE', DEV0, addr, call_id=call_id, cseq=2)
        r, _ = self.peer.recv_response(bye_id)
        self.assertEqual(r.status, 200)
        self.assertEqual(self.sim.status()['calls'], 0)


    def test_invite_rtp_over_tcp_both_setups(self):
        self.start()
        _, addr = self.register()
        rtp = lambda seq: struct.pack('!BBHII', 0x80, 96, seq, seq * 3600, 7) + b'\0' * 50  # noqa: E731
        for offer_setup, answer_setup in (('passive', 'active'), ('active', 'passive')):
            with self.subTest(offer=offer_setup):
                before = self.sim.status()['rtp_packets']
                lst = None
                port = 9
                if offer_setup == 'passive':
                    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    lst.bind(('127.0.0.1', 0))
                    lst.listen(1)
                    lst.settimeout(5)
                    port = lst.getsockname()[1]
                sdp = ('v=0\r\no=%s 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
                       'm=video %d TCP/RTP/AVP 96\r\na=recvonly\r\na=setup:%s\r\na=connection:new\r\n'
                       'y=0100000002\r\n' % (PLATFORM, port, offer_setup))
                call_id, _ = self.peer.request('INVITE', DEV0, addr, sdp.encode(), content_type='application/sdp')
                ok, _ = self.peer.recv(lambda m: not m.is_request and m.hdr('call-id') == call_id and m.status >= 200)
                self.assertEqual(ok.status, 200)
                body = ok.body.decode()
                self.assertIn('a=setup:' + answer_setup, body)
                mline = [l for l in body.split('\r\n') if l.startswith('m=video')][0].split()
                self.assertEqual(mline[2], 'TCP/RTP/AVP')
                if lst:
                    conn, _ = lst.accept()
                    lst.close()
                else:
                    conn = socket.create_connection(('127.0.0.1', int(mline[1])), timeout=5)
                frames = b''.join(struct.pack('!H', len(rtp(i))) + rtp(i) for i in range(3))
                frames += struct.pack('!H', 20) + b'x' * 20  # not RTP: not counted
                conn.sendall(frames[:5])
                time.sleep(0.05)
                conn.sendall(frames[5:])
                st = self.sim.wait(lambda s: s['rtp_packets'] >= before + 3)
                self.assertEqual(st['rtp_packets'], before + 3)
                conn.close()
                bye_id, _ = self.peer.request('BYE', DEV0, addr, call_id=call_id, cseq=2)
                r, _ = self.peer.recv_response(bye_id)
                self.assertEqual(r.status, 200)
        self.assertEqual(self.sim.status()['calls'], 0)


class SippRegistrar(unittest.TestCase):
    """SIPp (a peer nobody here wrote) as the platform: Digest, keepalive, a catalog query answered in parts."""

    def test_digest_keepalive_catalog_against_sipp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
        s.close()
        logdir = tempfile.mkdtemp(prefix='devsim-sipp-')
        scenario = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sipp_registrar.xml')
        # calls: the REGISTER exchange, the keepalive (which sends the query), two Response parts
        sipp = subprocess.Popen(['sipp', '-sf', scenario, '-i', '127.0.0.1', '-p', str(port), '-m', '4',
                                 '-timeout', '20s', '-timeout_error', '-nostdin', '-trace_err',
                                 '-error_file', os.path.join(logdir, 'err.log')],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=logdir)
        self.addCleanup(lambda: sipp.poll() is None and sipp.kill())
        time.sleep(0.3)
        sim = Sim(SIM, ['--server', '127.0.0.1:%d' % port, '--server_id', PLATFORM, '--channels', '3',
                        '--catalog_part', '2', '--keepalive_first_ms', '200', '--keepalive_ms', '60000'])
        self.addCleanup(sim.close)
        try:
            rc = sipp.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sipp.kill()
            rc = 'timeout'
        err = ''
        if os.path.exists(os.path.join(logdir, 'err.log')):
            with open(os.path.join(logdir, 'err.log')) as f:
                err = f.read()
        self.assertEqual(rc, 0, err[-2000:])
        st = sim.wait(lambda s: s['resp_ok'] == 2)
        self.assertEqual((st['state'], st['reg_401'], st['ka_ok'], st['resp_ok'], st['queries']),
                         ('registered', 1, 1, 2, {'Catalog': 1}))
        sn = [e['sn'] for e in sim.events() if e.get('cmd') == 'Catalog']
        self.assertEqual(sn, [77])


class Scale(Base):
    def test_hundreds_of_devices_each_with_its_own_port(self):
        n = 300
        self.start(extra=['--count', str(n), '--keepalive_first_ms', '200'])
        sources = {}
        kas = {}
        deadline = time.monotonic() + 30
        while (len(sources) < n or len(kas) < n) and time.monotonic() < deadline:
            m, a = self.peer.recv(lambda m: m.is_request, timeout=1)
            if m is None:
                continue
            user = m.hdr('from').split('sip:')[1].split('@')[0]
            if m.method == 'REGISTER':
                if m.hdr('authorization') is None:
                    self.peer.respond(m, a, 401, 'Unauthorized',
                                      ['WWW-Authenticate: Digest realm="%s", nonce="%s"' % (PLATFORM, token(16))])
                else:
                    self.assertTrue(digest_ok(m.hdr('authorization'), PASSWORD))
                    sources[user] = a
                    self.peer.respond(m, a, 200, 'OK', ['Expires: 3600'])
            else:
                kas[user] = a
                self.peer.respond(m, a, 200)
        self.assertEqual(len(sources), n)
        self.assertEqual(len(set(sources.values())), n, 'devices share source ports')
        self.assertEqual(kas, sources)
        st = self.sim.stats()
        self.assertEqual((st['registered'], st['reg_ok'], st['failed']), (n, n, 0))


if __name__ == '__main__':
    args = sys.argv[1:]
    SIM = args[args.index('--sim') + 1]
    KEYS = args[args.index('--keys') + 1]
    rest = [a for i, a in enumerate(args) if a not in ('--sim', '--keys') and args[i - 1] not in ('--sim', '--keys')]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
