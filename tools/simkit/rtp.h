// RTP pieces the simulators share: the fixed header, RFC 4571 framing for RTP over TCP, and a
// synthetic MPEG-PS video stream cut into RTP packets. Plain functions and small value types; an
// Rfc4571Reader or RtpPacketizer belongs to one stream and is not safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simkit {

struct RtpHeader {
    uint8_t payload_type = 96;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t header_len = 12;  // parse_rtp: fixed header, CSRCs and extension
};

// Reads the header of one RTP packet. False unless it is version 2 and the header (with its CSRCs and
// extension) fits in n bytes.
bool parse_rtp(const void* data, size_t n, RtpHeader* out);
// A version 2 packet without CSRCs or extension: the header of h (its header_len is ignored), then payload.
std::string build_rtp(const RtpHeader& h, std::string_view payload);

// RFC 4571: every packet goes behind its length as two bytes, network order. Packets above 65535 bytes
// cannot be framed: "" then.
std::string frame_rfc4571(std::string_view packet);

// Splits a TCP byte stream back into packets. Holds at most one frame plus what one append brought.
class Rfc4571Reader {
public:
    void append(const char* data, size_t n) { buf_.append(data, n); }
    // True with *packet set while a whole frame is buffered. A zero length frame is skipped.
    bool next(std::string* packet);
    size_t buffered() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    size_t pos_ = 0;
};

// One synthetic MPEG-PS video frame at pts (90 kHz): pack header; on a key frame the system header and
// the stream map (one H.264 stream, id 0xE0); then one PES packet holding an H.264 access unit of about
// `size` bytes (parameter sets and an IDR slice on a key frame, one P slice otherwise). The slice bytes
// follow `seed`, so two frames differ.
std::string ps_frame(uint64_t pts, bool key, size_t size, uint32_t seed);

// What a parser of the simulators reads back from a PS frame.
struct PsInfo {
    bool pack = false;        // starts with a pack header
    bool system_header = false;
    bool stream_map = false;
    bool video_pes = false;   // a PES of stream 0xE0 with a PTS
    uint64_t pts = 0;
    uint64_t scr = 0;         // the pack header's clock reference base
    size_t es_bytes = 0;      // elementary stream bytes of the video PES
};
// False when the text is not a pack header followed by well-formed units up to its end.
bool parse_ps(std::string_view frame, PsInfo* out);

// Cuts frames into RTP packets of at most mtu payload bytes; the last packet of a frame carries the
// marker. Sequence numbers continue across frames and wrap at 65535.
class RtpPacketizer {
public:
    RtpPacketizer(uint32_t ssrc, uint8_t payload_type = 96, size_t mtu = 1400, uint16_t first_seq = 0)
        : ssrc_(ssrc), pt_(payload_type), mtu_(mtu ? mtu : 1), seq_(first_seq) {}
    std::vector<std::string> packetize(std::string_view frame, uint32_t timestamp);
    uint16_t next_seq() const { return seq_; }

private:
    uint32_t ssrc_;
    uint8_t pt_;
    size_t mtu_;
    uint16_t seq_;
};

}  // namespace simkit
