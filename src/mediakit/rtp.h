#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// RTP packets of an audio stream (RFC 3550) framed for a TCP connection (RFC 4571: each packet is
// preceded by its length as two bytes in network order). Value types; one object per stream, used
// by one thread at a time.
namespace mediakit {

constexpr size_t kRtpHeaderSize = 12;
// Largest packet the two-byte RFC 4571 length can describe.
constexpr size_t kRtpMaxPacketSize = 65535;

// An SSRC as the SDP y= line carries it: decimal digits only, at most 10 of them, within 32 bits.
bool parseSsrc(const std::string& text, uint32_t* out);

class RtpPacketizer {
public:
    using Clock = std::chrono::steady_clock;

    // bytes_per_sample: bytes of one sample of every channel (1 for mono 8-bit G.711), by which the
    // timestamp advances. max_payload is clamped to 1 .. kRtpMaxPacketSize - kRtpHeaderSize.
    // clock_rate: samples per second of the timestamp (8000 for G.711).
    RtpPacketizer(uint8_t payload_type, uint32_t ssrc, uint16_t first_seq, uint32_t first_timestamp,
                  size_t max_payload, size_t bytes_per_sample = 1, uint32_t clock_rate = 8000);

    // Appends one frame, which arrived at `now`, as framed packets of at most max_payload bytes each.
    // Sequence numbers count up by one per packet (wrapping). Timestamps follow the sampling clock
    // (RFC 3550/3551): audio that keeps up with the clock advances them by its sample count exactly;
    // when the frame comes later than the audio before it would have ended by more than one full
    // packet's duration, the silence is counted in, and the frame starts a talkspurt. The marker bit
    // is set on the first packet of every talkspurt (the stream's first packet included). Returns the
    // number of packets (0 for an empty frame, which changes nothing).
    size_t packetize(const uint8_t* data, size_t size, std::string* out, Clock::time_point now);

    uint16_t nextSequence() const { return seq_; }
    uint32_t nextTimestamp() const { return timestamp_; }
    // Counts a packet that was built but not sent, so the peer sees the gap.
    void skip(size_t bytes);

private:
    uint8_t payload_type_;
    uint32_t ssrc_;
    uint16_t seq_;
    uint32_t timestamp_;
    size_t max_payload_;
    size_t bytes_per_sample_;
    uint32_t clock_rate_;
    bool first_ = true;
    // The current talkspurt: when it started and the samples sent in it since.
    Clock::time_point spurt_start_;
    uint64_t spurt_samples_ = 0;
};

}  // namespace mediakit
