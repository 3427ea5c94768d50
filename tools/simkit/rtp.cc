/*
 * Builds and reads the media bytes of the simulator: RTP headers, the two-byte length framing of
 * RFC 4571 for RTP over a stream, and small MPEG program-stream frames carrying synthetic H.264
 * data. ps_frame writes a pack header, on key frames a system header and stream map, then one
 * video PES; parse_ps reads that layout back and checks the stream map's CRC. RtpPacketizer cuts
 * one frame into MTU-sized RTP packets sharing a timestamp, and Rfc4571Reader splits buffered
 * stream bytes back into packets, keeping an incomplete frame for the next call.
 */
#include "rtp.h"

#include <algorithm>
#include <cstring>

namespace simkit {
namespace {

// Big-endian reads with no bounds check; callers test the size first.
uint8_t u8(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint16_t be16(std::string_view s, size_t i) { return static_cast<uint16_t>(u8(s, i) << 8 | u8(s, i + 1)); }

void put16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string* out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
}
void bytes(std::string* out, std::initializer_list<int> v) {
    for (int b : v) out->push_back(static_cast<char>(b));
}

// The CRC of the stream map: polynomial 0x04C11DB7, not reflected, starting from all ones.
uint32_t crc32_mpeg(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The 33-bit SCR is split across five bytes around fixed marker bits, with a zero SCR extension;
// the last byte's low three bits give a stuffing length of zero, which is why parse_ps finds the
// next packet at byte 14.
void pack_header(std::string* out, uint64_t scr) {
    const uint32_t mux_rate = 6106;  // in units of 50 bytes/s, about 2.4 Mbit/s
    bytes(out, {0x00, 0x00, 0x01, 0xBA});
    bytes(out, {static_cast<int>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
                static_cast<int>((scr >> 20) & 0xFF),
                static_cast<int>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)),
                static_cast<int>((scr >> 5) & 0xFF), static_cast<int>(((scr << 3) & 0xF8) | 0x04), 0x01,
                static_cast<int>((mux_rate >> 14) & 0xFF), static_cast<int>((mux_rate >> 6) & 0xFF),
                static_cast<int>(((mux_rate << 2) & 0xFC) | 0x03), 0xF8});
}

void system_header(std::string* out) {
    const uint32_t rate_bound = 6106;
    // The length 0x0009 counts the nine bytes that follow: three of rate bound, three of flags,
    // three for the one stream entry.
    bytes(out, {0x00, 0x00, 0x01, 0xBB, 0x00, 0x09});
    bytes(out, {static_cast<int>(0x80 | ((rate_bound >> 15) & 0x7F)), static_cast<int>((rate_bound >> 7) & 0xFF),
                static_cast<int>(((rate_bound << 1) & 0xFE) | 0x01)});
    // no audio; both locks, one video stream; no rate restriction
    bytes(out, {0x00, 0xE1, 0xFF});
    // stream 0xE0, buffer bound scale 1 (units of 1024 bytes), 1024 units
    bytes(out, {0xE0, 0xE0 | ((1024 >> 8) & 0x1F), 1024 & 0xFF});
}

void stream_map(std::string* out) {
    std::string m;
    // The length 0x000E covers the 14 bytes after it: six of map header, the four-byte stream
    // entry and the four-byte CRC.
    bytes(&m, {0x00, 0x00, 0x01, 0xBC, 0x00, 0x0E, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x04});
    bytes(&m, {0x1B, 0xE0, 0x00, 0x00});  // H.264 as stream 0xE0, no descriptors
    // The CRC covers everything from the start code through the entry and is appended big-endian,
    // which is what parse_ps recomputes.
    put32(&m, crc32_mpeg(m));
    out->append(m);
}

// Undoes the PTS layout written by ps_frame: 3, 15 and 15 bits, each followed by a marker bit that
// is dropped.
uint64_t read_pts(std::string_view s, size_t i) {
    return (static_cast<uint64_t>((u8(s, i) >> 1) & 0x07) << 30) | (static_cast<uint64_t>(u8(s, i + 1)) << 22) |
           (static_cast<uint64_t>(u8(s, i + 2) >> 1) << 15) | (static_cast<uint64_t>(u8(s, i + 3)) << 7) |
           (u8(s, i + 4) >> 1);
}

}  // namespace

bool parse_rtp(const void* data, size_t n, RtpHeader* out) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Version must be 2 (top bits 10). The header grows by four bytes per CSRC: a first byte of
    // 0x92 means two CSRCs and an extension, so 20 bytes, then the extension's own four bytes and
    // its words.
    if (n < 12 || (p[0] & 0xC0) != 0x80) return false;
    size_t len = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
    if (n < len) return false;
    if (p[0] & 0x10) {  // extension: 4-byte header, then its length in 32-bit words
        if (n < len + 4) return false;
        len += 4 + 4 * static_cast<size_t>(p[len + 2] << 8 | p[len + 3]);
        if (n < len) return false;
    }
    out->payload_type = p[1] & 0x7F;
    out->marker = (p[1] & 0x80) != 0;
    out->seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    out->timestamp = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                     static_cast<uint32_t>(p[6]) << 8 | p[7];
    out->ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                static_cast<uint32_t>(p[10]) << 8 | p[11];
    // header_len lets callers find the payload after any CSRCs and extension.
    out->header_len = len;
    return true;
}

// Always a bare 12-byte header with no padding, extension or CSRCs; payload_type is cut to seven
// bits.
std::string build_rtp(const RtpHeader& h, std::string_view payload) {
    std::string out;
    out.reserve(12 + payload.size());
    out.push_back(static_cast<char>(0x80));
    out.push_back(static_cast<char>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
    put16(&out, h.seq);
    put32(&out, h.timestamp);
    put32(&out, h.ssrc);
    out.append(payload);
    return out;
}

std::string frame_rfc4571(std::string_view packet) {
    // The prefix is 16 bits, so a larger packet cannot be framed and yields an empty string.
    if (packet.size() > 0xFFFF) return {};
    std::string out;
    out.reserve(2 + packet.size());
    put16(&out, static_cast<uint16_t>(packet.size()));
    out.append(packet);
    return out;
}

// Scans complete frames from pos_, returning one per call; frames already returned stay in buf_
// until a call finds no complete frame and drops them.
bool Rfc4571Reader::next(std::string* packet) {
    for (;;) {
        std::string_view b(buf_);
        if (b.size() - pos_ < 2) break;
        const size_t len = be16(b, pos_);
        if (b.size() - pos_ - 2 < len) break;
        const size_t at = pos_ + 2;
        pos_ += 2 + len;
        // Zero-length frames are skipped rather than returned as empty packets.
        if (len == 0) continue;
        packet->assign(buf_, at, len);
        return true;
    }
    // With buf_ holding 00 03 a b c 00 05 x, the first call returns abc and leaves pos_ at 5; the
    // next finds only 3 of 7 bytes, erases the first 5 and keeps 00 05 x for more data.
    buf_.erase(0, pos_);  // keep only the partial frame
    pos_ = 0;
    return false;
}

std::string ps_frame(uint64_t pts, bool key, size_t size, uint32_t seed) {
    // PTS is a 33-bit field; higher bits are dropped.
    pts &= (uint64_t{1} << 33) - 1;
    std::string es;
    // A key frame starts with three start-code-prefixed units, a non-key frame with one; the fill
    // below pads either up to size.
    if (key) {
        bytes(&es, {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1F, 0xE9, 0x02, 0xC1, 0x2C, 0x80});
        bytes(&es, {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80});
        bytes(&es, {0x00, 0x00, 0x00, 0x01, 0x65});
    } else {
        bytes(&es, {0x00, 0x00, 0x00, 0x01, 0x41});
    }
    // The cap keeps the PES length, 8 header bytes plus the data, within 16 bits (60008 at most);
    // a prefix longer than size is kept whole, so a size of 0 still gives the prefix.
    size = std::min<size_t>(size, 60000);
    // never a zero byte, so no start code can appear inside the slice
    for (size_t i = 0; es.size() < size; ++i) es.push_back(static_cast<char>(((seed * 31 + i * 7) & 0xFF) | 0x10));

    std::string out;
    pack_header(&out, pts);
    if (key) {
        system_header(&out);
        stream_map(&out);
    }
    bytes(&out, {0x00, 0x00, 0x01, 0xE0});
    put16(&out, static_cast<uint16_t>(3 + 5 + es.size()));
    // The top bit of the second flag byte is what parse_ps reads as PTS present, and 5 is the
    // header-data length it skips before the data.
    bytes(&out, {0x80, 0x80, 0x05});
    bytes(&out, {static_cast<int>(0x21 | ((pts >> 29) & 0x0E)), static_cast<int>((pts >> 22) & 0xFF),
                 static_cast<int>(((pts >> 14) & 0xFE) | 0x01), static_cast<int>((pts >> 7) & 0xFF),
                 static_cast<int>(((pts << 1) & 0xFE) | 0x01)});
    out.append(es);
    return out;
}

bool parse_ps(std::string_view s, PsInfo* out) {
    *out = PsInfo{};
    // The 0xC4 mask checks the '01' prefix and the first marker bit that pack_header sets with
    // 0x44.
    if (s.size() < 14 || be16(s, 0) != 0 || u8(s, 2) != 1 || u8(s, 3) != 0xBA || (u8(s, 4) & 0xC4) != 0x44)
        return false;
    out->pack = true;
    out->scr = (static_cast<uint64_t>((u8(s, 4) >> 3) & 0x07) << 30) | (static_cast<uint64_t>(u8(s, 4) & 0x03) << 28) |
               (static_cast<uint64_t>(u8(s, 5)) << 20) | (static_cast<uint64_t>(u8(s, 6) >> 3) << 15) |
               (static_cast<uint64_t>(u8(s, 6) & 0x03) << 13) | (static_cast<uint64_t>(u8(s, 7)) << 5) |
               (u8(s, 8) >> 3);
    // The stuffing length in byte 13 moves the first packet past the 14-byte pack header.
    size_t i = 14 + (u8(s, 13) & 0x07);
    while (i < s.size()) {
        // Each packet is a start code, an id and a 16-bit length; a truncated packet or bytes that
        // are not a start code fail the whole parse.
        if (s.size() - i < 6 || be16(s, i) != 0 || u8(s, i + 2) != 1) return false;
        const uint8_t id = u8(s, i + 3);
        const size_t len = be16(s, i + 4);
        if (s.size() - i - 6 < len) return false;
        if (id == 0xBB) {
            out->system_header = true;
        } else if (id == 0xBC) {
            // The last four bytes of the map are the CRC over all that precedes them, start code
            // included.
            if (len < 4 || crc32_mpeg(s.substr(i, 6 + len - 4)) != (static_cast<uint32_t>(be16(s, i + 2 + len)) << 16 |
                                                                      be16(s, i + 4 + len)))
                return false;
            out->stream_map = true;
        } else if (id == 0xE0) {
            // The length must cover the three flag bytes and the header data, so es_bytes cannot
            // underflow.
            if (len < 3 || len < 3u + u8(s, i + 8)) return false;
            const size_t hdr = u8(s, i + 8);
            if ((u8(s, i + 7) & 0x80) && hdr >= 5) {
                out->pts = read_pts(s, i + 9);
                out->video_pes = true;
            }
            // Counted for every video PES, also ones without a PTS; a later PES with a PTS
            // overwrites pts.
            out->es_bytes += len - 3 - hdr;
        }
        i += 6 + len;
    }
    return true;
}

// A 3000-byte frame with an mtu_ of 1400 gives packets of 1400, 1400 and 200 bytes, with the
// marker only on the last since 2800 + 1400 reaches 3000; an empty frame gives no packets, and
// seq_ advances once per packet.
std::vector<std::string> RtpPacketizer::packetize(std::string_view frame, uint32_t timestamp) {
    std::vector<std::string> out;
    for (size_t at = 0; at < frame.size(); at += mtu_) {
        RtpHeader h;
        h.payload_type = pt_;
        h.seq = seq_++;
        h.timestamp = timestamp;
        h.ssrc = ssrc_;
        h.marker = at + mtu_ >= frame.size();
        out.push_back(build_rtp(h, frame.substr(at, mtu_)));
    }
    return out;
}

}  // namespace simkit
