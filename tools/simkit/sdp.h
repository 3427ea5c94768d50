// The SDP of a GB28181 media call as the simulators write and read it: one video (or audio) stream,
// its address and port, RTP over UDP or TCP with the TCP role (a=setup), the direction, the SSRC (y=)
// and the media format (f=). The media server offers (recvonly); the device answers (sendonly).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace simkit {

enum class Setup { kNone, kActive, kPassive };
enum class Direction { kNone, kRecvOnly, kSendOnly };

struct MediaSdp {
    std::string user;         // o= user name (the writer's SIP id)
    std::string session = "Play";  // s=: Play, Playback, Download, Talk
    std::string uri;          // u= (playback and download: "<channel>:0")
    std::string address;      // c= address
    int64_t t_start = 0, t_stop = 0;
    std::string media = "video";
    uint16_t port = 0;
    bool tcp = false;         // TCP/RTP/AVP (or RTP/AVP/TCP)
    Setup setup = Setup::kNone;
    Direction direction = Direction::kNone;
    std::string ssrc;         // y=
    std::string format;       // f=
};

// Reads an SDP body. False with *err when it has no c= address, no m= line, an m= port that is not a
// number from 0 to 65535, or a transport other than RTP/AVP, TCP/RTP/AVP and RTP/AVP/TCP.
bool parse_media_sdp(std::string_view text, MediaSdp* out, std::string* err);

// Writes s, every line ending in CRLF: v o s [u] c t m, the direction, rtpmap lines (PS, MPEG4 and
// H264 for recvonly, PS alone otherwise), a=setup and a=connection:new over TCP, y=, and f= when set.
std::string write_media_sdp(const MediaSdp& s);

// The TCP role that answers `offered`: active answers passive and passive answers active; an offer
// that names none is taken as passive (the offerer listens).
Setup answer_setup(Setup offered);

std::string setup_name(Setup s);  // "", "active", "passive"

}  // namespace simkit
