// Tables for what the simulators share on the media side: RTP headers, RFC 4571 framing, the
// synthetic PS stream and its packetiser, the SDP they write and read.
#include <gtest/gtest.h>

#include "rtp.h"
#include "sdp.h"

namespace simkit {
namespace {

TEST(SimkitRtp, HeaderRoundTrip) {
    struct {
        uint8_t pt;
        bool marker;
        uint16_t seq;
        uint32_t ts, ssrc;
    } cases[] = {{96, false, 0, 0, 0}, {96, true, 65535, 0xFFFFFFFFu, 1}, {8, false, 1234, 3600, 200000001},
                 {127, true, 1, 90000, 0x80000000u}};
    for (auto& c : cases) {
        RtpHeader h;
        h.payload_type = c.pt;
        h.marker = c.marker;
        h.seq = c.seq;
        h.timestamp = c.ts;
        h.ssrc = c.ssrc;
        const std::string pkt = build_rtp(h, "payload");
        ASSERT_EQ(pkt.size(), 12u + 7);
        RtpHeader r;
        ASSERT_TRUE(parse_rtp(pkt.data(), pkt.size(), &r));
        EXPECT_EQ(r.payload_type, c.pt);
        EXPECT_EQ(r.marker, c.marker);
        EXPECT_EQ(r.seq, c.seq);
        EXPECT_EQ(r.timestamp, c.ts);
        EXPECT_EQ(r.ssrc, c.ssrc);
        EXPECT_EQ(r.header_len, 12u);
        EXPECT_EQ(pkt.substr(r.header_len), "payload");
    }
}

TEST(SimkitRtp, HeaderRejectsWhatIsNotRtp) {
    auto raw = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s.push_back(static_cast<char>(v));
        return s;
    };
    const std::string fixed = raw({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7});
    struct {
        const char* what;
        std::string data;
        bool ok;
        size_t header_len;
    } cases[] = {
        {"fixed header alone", fixed, true, 12},
        {"one byte short", fixed.substr(0, 11), false, 0},
        {"version 1", raw({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}), false, 0},
        {"two CSRCs announced, none there", raw({0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}), false, 0},
        {"one CSRC", raw({0x81, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4}), true, 16},
        {"extension of one word", raw({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9}), true,
         20},
        {"extension longer than the packet", raw({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xBE, 0xDE, 0, 2, 9, 9}),
         false, 0},
    };
    for (auto& c : cases) {
        RtpHeader h;
        EXPECT_EQ(parse_rtp(c.data.data(), c.data.size(), &h), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(h.header_len, c.header_len) << c.what;
        }
    }
}

// Each packet gets a 16-bit big-endian length prefix, as RFC 4571 defines, so 65535 is the largest
// payload that can be framed and 65536 must yield an empty string. The reader has to rebuild the
// same packets however the byte stream is cut.
TEST(SimkitRtp, Rfc4571FramesSurviveAnySplitOfTheStream) {
    const std::vector<std::string> packets = {"a", std::string(1400, 'b'), std::string(65535, 'c'), "dd"};
    std::string wire;
    for (const auto& p : packets) wire += frame_rfc4571(p);
    // The first packet "a" frames to 2 + 1 = 3 bytes, so inserting at offset 3 places a
    // zero-length frame right after it. Since `got` must equal `packets`, the reader has to drop
    // that frame rather than return an empty packet.
    wire.insert(2 + 1, std::string("\0\0", 2));  // an empty frame after the first packet is skipped
    EXPECT_EQ(frame_rfc4571(std::string(65536, 'x')), "");
    // Chunks of 1 and 2 bytes split the length prefix itself. The last size hands over the whole
    // wire in one call.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, wire.size()}) {
        Rfc4571Reader r;
        std::vector<std::string> got;
        std::string p;
        for (size_t at = 0; at < wire.size(); at += chunk) {
            // Whole packets are drained after every append, so a frame that completes mid-chunk is
            // taken at once and the rest stays buffered.
            r.append(wire.data() + at, std::min(chunk, wire.size() - at));
            while (r.next(&p)) got.push_back(p);
        }
        EXPECT_EQ(got, packets) << "chunks of " << chunk;
        // Once every frame has been taken, no stray bytes may be left in the reader.
        EXPECT_EQ(r.buffered(), 0u);
    }
    // A frame one byte short must not be returned, and all of its received bytes must stay
    // buffered for the next append.
    Rfc4571Reader partial;
    const std::string f = frame_rfc4571("hello");
    partial.append(f.data(), f.size() - 1);
    std::string p;
    EXPECT_FALSE(partial.next(&p));
    EXPECT_EQ(partial.buffered(), f.size() - 1);
}

// Key frames must carry a system header and a stream map, and other frames neither. The SCR must
// equal the PTS, including the largest 33-bit value. ES bytes are capped at 60000, so the 70000
// case reads back 60000.
TEST(SimkitPs, FramesParseBackWithTheirClockAndUnits) {
    struct {
        uint64_t pts;
        bool key;
        size_t size;
    } cases[] = {{0, true, 100}, {3600, false, 1000}, {(uint64_t{1} << 33) - 1, true, 5000}, {90000, false, 70000}};
    for (auto& c : cases) {
        const std::string f = ps_frame(c.pts, c.key, c.size, 7);
        PsInfo info;
        ASSERT_TRUE(parse_ps(f, &info)) << c.pts;
        EXPECT_TRUE(info.pack);
        EXPECT_EQ(info.system_header, c.key);
        EXPECT_EQ(info.stream_map, c.key);
        EXPECT_TRUE(info.video_pes);
        EXPECT_EQ(info.pts, c.pts);
        EXPECT_EQ(info.scr, c.pts);
        EXPECT_EQ(info.es_bytes, std::min<size_t>(c.size, 60000));
    }
    // Two frames that differ only in the last argument must produce different bytes.
    EXPECT_NE(ps_frame(0, false, 200, 1), ps_frame(0, false, 200, 2));

    // The stream map is found by its start code. The offset assumes the map length that ps_frame
    // writes, so it must change if that layout does. Flipping one CRC bit must make parse_ps
    // reject the frame.
    std::string bad_crc = ps_frame(0, true, 100, 1);
    const size_t map = bad_crc.find(std::string("\0\0\1\xBC", 4));
    ASSERT_NE(map, std::string::npos);
    bad_crc[map + 6 + 14 - 1] ^= 1;  // last CRC byte
    PsInfo info;
    EXPECT_FALSE(parse_ps(bad_crc, &info));
    const std::string f = ps_frame(0, false, 100, 1);
    EXPECT_FALSE(parse_ps(f.substr(0, f.size() - 1), &info)) << "a cut PES";
    // Dropping the first 4 bytes removes the pack start code, so the frame must be refused.
    EXPECT_FALSE(parse_ps(f.substr(4), &info)) << "no pack header";
}

// The packetizer is given SSRC, payload type, a 1000-byte payload limit and 65534 as the first
// sequence number. A frame of 2500 ES bytes plus headers needs at least three packets, so the
// sequence has to wrap inside the first frame.
TEST(SimkitPs, PacketizerCutsFramesAndCarriesSequenceAcrossThem) {
    RtpPacketizer p(0x0BEBC201, 96, 1000, 65534);
    const std::string f1 = ps_frame(0, true, 2500, 1), f2 = ps_frame(3600, false, 10, 2);
    auto a = p.packetize(f1, 0);
    auto b = p.packetize(f2, 3600);
    // This is ceiling division, so 2501 to 3000 bytes give 3 packets. Only the last packet of each
    // frame carries the marker, and every packet carries the timestamp passed to packetize.
    ASSERT_EQ(a.size(), (f1.size() + 999) / 1000);
    ASSERT_EQ(b.size(), 1u);
    std::string joined;
    std::vector<uint16_t> seqs;
    for (size_t i = 0; i < a.size(); ++i) {
        RtpHeader h;
        ASSERT_TRUE(parse_rtp(a[i].data(), a[i].size(), &h));
        EXPECT_EQ(h.marker, i + 1 == a.size());
        EXPECT_EQ(h.ssrc, 0x0BEBC201u);
        EXPECT_EQ(h.timestamp, 0u);
        EXPECT_LE(a[i].size() - h.header_len, 1000u);
        joined += a[i].substr(h.header_len);
        seqs.push_back(h.seq);
    }
    EXPECT_EQ(joined, f1);
    EXPECT_EQ(seqs.front(), 65534);
    // After 65534 and 65535 the third packet's sequence wraps to 0.
    EXPECT_EQ(seqs[2], 0) << "wraps after 65535";
    RtpHeader h;
    ASSERT_TRUE(parse_rtp(b[0].data(), b[0].size(), &h));
    EXPECT_TRUE(h.marker);
    // The second frame continues from where the first stopped. Casting to uint16_t wraps the
    // expected value the same way the packetizer does.
    EXPECT_EQ(h.seq, static_cast<uint16_t>(65534 + a.size()));
    EXPECT_EQ(h.timestamp, 3600u);
}

// Each written SDP must contain the exact fragment given and read back to the same fields. A UDP
// offer lists 96 97 98, while the TCP answer lists only 96.
TEST(SimkitSdp, WrittenOffersAndAnswersReadBack) {
    struct {
        const char* what;
        bool tcp;
        simkit::Setup setup;
        Direction dir;
        const char* session;
        const char* uri;
        int64_t t0, t1;
        const char* must_contain;
    } cases[] = {
        {"udp offer", false, Setup::kNone, Direction::kRecvOnly, "Play", "", 0, 0, "m=video 30000 RTP/AVP 96 97 98\r\n"},
        {"tcp passive offer", true, Setup::kPassive, Direction::kRecvOnly, "Play", "", 0, 0,
         "a=setup:passive\r\na=connection:new\r\n"},
        {"tcp active answer", true, Setup::kActive, Direction::kSendOnly, "Play", "", 0, 0,
         "m=video 30000 TCP/RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\na=setup:active\r\n"},
        {"playback offer", false, Setup::kNone, Direction::kRecvOnly, "Playback", "34020000001310000001:0",
         1700000000, 1700003600, "s=Playback\r\nu=34020000001310000001:0\r\nc=IN IP4 127.0.0.1\r\nt=1700000000 1700003600\r\n"},
    };
    for (auto& c : cases) {
        MediaSdp s;
        s.user = "34020000002020000001";
        s.address = "127.0.0.1";
        s.port = 30000;
        s.tcp = c.tcp;
        s.setup = c.setup;
        s.direction = c.dir;
        s.session = c.session;
        s.uri = c.uri;
        s.t_start = c.t0;
        s.t_stop = c.t1;
        s.ssrc = "1200000007";
        const std::string text = write_media_sdp(s);
        EXPECT_NE(text.find(c.must_contain), std::string::npos) << c.what << "\n" << text;
        // "y=1200000007\r\n" is 2 + 10 + 2 = 14 bytes, so the y= line must be the last line
        // written.
        EXPECT_EQ(text.substr(text.size() - 14), "y=1200000007\r\n") << c.what;
        MediaSdp r;
        std::string err;
        ASSERT_TRUE(parse_media_sdp(text, &r, &err)) << c.what << ": " << err;
        EXPECT_EQ(r.user, s.user);
        EXPECT_EQ(r.address, "127.0.0.1");
        EXPECT_EQ(r.port, 30000);
        EXPECT_EQ(r.tcp, c.tcp) << c.what;
        // Setup only has meaning over TCP. A UDP SDP reads back kNone whatever was set.
        EXPECT_EQ(r.setup, c.tcp ? c.setup : Setup::kNone) << c.what;
        EXPECT_EQ(r.direction, c.dir) << c.what;
        EXPECT_EQ(r.session, c.session);
        EXPECT_EQ(r.uri, c.uri);
        EXPECT_EQ(r.t_start, c.t0);
        EXPECT_EQ(r.t_stop, c.t1);
        EXPECT_EQ(r.ssrc, "1200000007");
    }
}

// The reader must accept LF line ends and the RTP/AVP/TCP spelling, take the o= address when no c=
// line exists, and keep the f= value verbatim.
TEST(SimkitSdp, ReadingOffersFromOthers) {
    // LF line ends, RTP/AVP/TCP, no c= line (the o= address stands in), f= kept.
    MediaSdp r;
    std::string err;
    ASSERT_TRUE(parse_media_sdp("v=0\no=x 0 0 IN IP4 10.0.0.9\ns=Play\nt=0 0\nm=video 9000 RTP/AVP/TCP 96\n"
                                "a=setup:active\ny=0000000001\nf=v/2/4///a///\n",
                                &r, &err))
        << err;
    EXPECT_EQ(r.address, "10.0.0.9");
    EXPECT_TRUE(r.tcp);
    EXPECT_EQ(r.setup, Setup::kActive);
    EXPECT_EQ(r.format, "v/2/4///a///");

    struct {
        const char* what;
        const char* text;
    } bad[] = {
        {"no m= line", "v=0\r\nc=IN IP4 1.2.3.4\r\n"},
        {"port out of range", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 70000 RTP/AVP 96\r\n"},
        {"port not a number", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video x RTP/AVP 96\r\n"},
        {"secure transport", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 5 RTP/SAVP 96\r\n"},
        {"no address at all", "v=0\r\nm=video 5 RTP/AVP 96\r\n"},
        {"t= not numbers", "v=0\r\nc=IN IP4 1.2.3.4\r\nt=a b\r\nm=video 5 RTP/AVP 96\r\n"},
        {"empty", ""},
    };
    // The same MediaSdp is reused across cases, and its contents after a failed parse are not
    // checked.
    for (auto& c : bad) EXPECT_FALSE(parse_media_sdp(c.text, &r, &err)) << c.what;

    // Active and passive swap in the answer.
    EXPECT_EQ(answer_setup(Setup::kActive), Setup::kPassive);
    EXPECT_EQ(answer_setup(Setup::kPassive), Setup::kActive);
    EXPECT_EQ(answer_setup(Setup::kNone), Setup::kActive) << "an offer that does not say listens";
}

}  // namespace
}  // namespace simkit
