/*
 * Turns SSRC text into its number and cuts audio frames into RTP packets, each preceded by its
 * two-byte length. The packetizer carries the next sequence number and timestamp across calls:
 * packetize advances both for every packet it writes, and skip advances them for a packet that was
 * built but not sent, so calls must come in the order the packets reach the stream. A talkspurt
 * clock compares the time since the spurt began with the samples sent in it, and so counts pauses
 * in the audio into the timestamp.
 */
#include "mediakit/rtp.h"

#include <algorithm>

namespace mediakit {

// The ten-digit cap keeps v within 64 bits. Ten digits can still go past 32 bits ("4294967296"
// does), and the range check below refuses that. On any failure *out is left untouched.
bool parseSsrc(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xffffffffull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Out-of-range arguments are adjusted, not refused: the payload type keeps its low 7 bits, a zero
// bytes_per_sample becomes 1 and a zero clock_rate becomes 8000, so the divisions by them below
// never divide by zero.
RtpPacketizer::RtpPacketizer(uint8_t payload_type, uint32_t ssrc, uint16_t first_seq, uint32_t first_timestamp,
                             size_t max_payload, size_t bytes_per_sample, uint32_t clock_rate)
    : payload_type_(payload_type & 0x7f),
      ssrc_(ssrc),
      seq_(first_seq),
      timestamp_(first_timestamp),
      max_payload_(std::clamp<size_t>(max_payload, 1, kRtpMaxPacketSize - kRtpHeaderSize)),
      bytes_per_sample_(bytes_per_sample == 0 ? 1 : bytes_per_sample),
      clock_rate_(clock_rate == 0 ? 8000 : clock_rate) {}

// The skipped packet takes one sequence number. The timestamp and the talkspurt count advance by
// its samples: 160 bytes at 1 byte per sample moves both by 160.
void RtpPacketizer::skip(size_t bytes) {
    ++seq_;
    const size_t samples = bytes / bytes_per_sample_;
    timestamp_ += static_cast<uint32_t>(samples);
    spurt_samples_ += samples;
}

size_t RtpPacketizer::packetize(const uint8_t* data, size_t size, std::string* out, Clock::time_point now) {
    if (size == 0) return 0;
    bool marker = first_;
    if (first_) {
        spurt_start_ = now;
        spurt_samples_ = 0;
    } else {
        // Samples the clock ran since the talkspurt started, against the samples sent in it: more than
        // a packet's worth beyond them is a pause in the audio, which the timestamp keeps.
        const auto elapsed_us =
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now - spurt_start_).count());
        // Worked case: at 8000 Hz, 60 ms into the spurt gives 480 clock samples. With 160 samples
        // sent and max_payload 160 (160 samples a packet), 480 > 160 + 160, so the timestamp jumps
        // by 480 - 160 = 320 and a new spurt starts now with the marker set.
        const uint64_t clock_samples = static_cast<uint64_t>(elapsed_us) * clock_rate_ / 1000000u;
        const uint64_t packet_samples = max_payload_ / bytes_per_sample_;
        if (clock_samples > spurt_samples_ + packet_samples) {
            timestamp_ += static_cast<uint32_t>(clock_samples - spurt_samples_);
            spurt_start_ = now;
            spurt_samples_ = 0;
            marker = true;
        }
    }
    first_ = false;
    size_t packets = 0;
    // A frame larger than max_payload_ is split. At max_payload 160, 400 bytes become packets of
    // 160, 160 and 80 bytes, and only the first of them can carry the marker.
    for (size_t off = 0; off < size; off += max_payload_) {
        const size_t n = std::min(max_payload_, size - off);
        const size_t packet_size = kRtpHeaderSize + n;
        // The two length bytes come first, then the 12-byte header, all big-endian. packet_size
        // always fits in two bytes because the constructor clamped max_payload_ to 65535 minus the
        // header.
        uint8_t h[2 + kRtpHeaderSize];
        h[0] = static_cast<uint8_t>(packet_size >> 8);
        h[1] = static_cast<uint8_t>(packet_size);
        h[2] = 0x80;  // version 2, no padding, no extension, no CSRC
        h[3] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type_);
        h[4] = static_cast<uint8_t>(seq_ >> 8);
        h[5] = static_cast<uint8_t>(seq_);
        h[6] = static_cast<uint8_t>(timestamp_ >> 24);
        h[7] = static_cast<uint8_t>(timestamp_ >> 16);
        h[8] = static_cast<uint8_t>(timestamp_ >> 8);
        h[9] = static_cast<uint8_t>(timestamp_);
        h[10] = static_cast<uint8_t>(ssrc_ >> 24);
        h[11] = static_cast<uint8_t>(ssrc_ >> 16);
        h[12] = static_cast<uint8_t>(ssrc_ >> 8);
        h[13] = static_cast<uint8_t>(ssrc_);
        out->append(reinterpret_cast<const char*>(h), sizeof(h));
        out->append(reinterpret_cast<const char*>(data + off), n);
        marker = false;
        ++seq_;
        const size_t samples = n / bytes_per_sample_;
        timestamp_ += static_cast<uint32_t>(samples);
        spurt_samples_ += samples;
        ++packets;
    }
    return packets;
}

}  // namespace mediakit
