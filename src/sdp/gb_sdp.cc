#include "sdp/gb_sdp.h"

#include <vector>

#include "common/wire_text.h"
#include "sdp/gb_sdp_text.h"

namespace QEB {

namespace {

using namespace detail;

// What sets one writer apart from the others; every other line is common to all six.
struct Shape {
    const char* uri_suffix;  // u= after the uri id; nullptr: the writer has no u= line
    const char* payloads;    // after the transport on the m= line
    const char* direction;
    std::vector<const char*> rtpmaps;
    bool setup;         // a=setup and a=connection:new
    bool stream_attrs;  // a=downloadspeed (Download only) and the a=stream* lines
    bool audio_format;  // the fixed f= line of the audio writers
};

std::string write_sdp(const GBSdpOptions_t& o, const Shape& shape) {
    std::string out;
    out.reserve(512);
    // The fields may come from a peer's offer: a control character in one must not end its line and
    // start another, so each line is written without them.
    auto line = [&out](const std::string& text) {
        for (char c : text)
            if (!wire_text::is_control(c)) out += c;
        out += "\r\n";
    };

    line("v=" + o.version);
    line("o=" + o.origin_username + " " + o.origin_sess_id + " " + o.origin_sess_version + " " +
         o.origin_nettype + " " + o.origin_addrtype + " " + o.origin_address);
    line(std::string("s=") + session_type_to_string(o.session_type));
    if (shape.uri_suffix &&
        (o.session_type == GB_SDP_SessionType_Playback || o.session_type == GB_SDP_SessionType_Download)) {
        line("u=" + o.uri_id + shape.uri_suffix);
    }
    line("c=" + o.conn_nettype + " " + o.conn_addrtype + " " + o.conn_address);
    line("t=" + std::to_string(o.time_start) + " " + std::to_string(o.time_stop));
    line("m=" + o.media + " " + std::to_string(o.media_port) + " " + proto_to_string(o.proto) +
         shape.payloads);
    line(shape.direction);
    for (const char* rtpmap : shape.rtpmaps) line(rtpmap);
    if (shape.setup) {
        line(std::string("a=setup:") + tcp_type_to_string(o.tcp_type));
        line("a=connection:new");
    }
    if (shape.stream_attrs) {
        if (o.session_type == GB_SDP_SessionType_Download) line("a=downloadspeed:" + o.downloadspeed);
        if (!o.stream_attr.empty()) line("a=stream:" + o.stream_attr);
        if (!o.stream_mode.empty()) line("a=streamMode:" + o.stream_mode);
        if (!o.stream_profile.empty()) line("a=streamprofile:" + o.stream_profile);
        if (!o.stream_number.empty()) line("a=streamnumber:" + o.stream_number);
    }
    line("y=" + o.ssrc);
    if (shape.audio_format) line("f=v/////a/1/8/1");
    if (!o.media_format.empty()) line("f=" + o.media_format);
    return out;
}

const char* const kPs = "a=rtpmap:96 PS/90000";
const char* const kMpeg4 = "a=rtpmap:97 MPEG4/90000";
const char* const kH264 = "a=rtpmap:98 H264/90000";
const char* const kPcma = "a=rtpmap:8 PCMA/8000";

const Shape kTcpSend{":0 ", " 96", "a=sendonly", {kPs}, true, false, false};
const Shape kTcpRecv{":0 ", " 96 97 98", "a=recvonly", {kPs, kMpeg4, kH264}, true, false, false};
const Shape kUdpSend{":0 ", " 96", "a=sendonly", {kPs}, false, false, false};
const Shape kUdpRecv{":8 ", " 96 97 98", "a=recvonly", {kPs, kMpeg4, kH264}, false, true, false};
const Shape kTcpAudioSend{nullptr, " 8", "a=sendonly", {kPcma}, true, false, true};
const Shape kUdpAudioSend{nullptr, " 8", "a=sendonly", {kPcma}, false, false, true};

}  // namespace

std::string GBSdpTcpSend::genSdp(const GBSdpOptions_t& options) { return write_sdp(options, kTcpSend); }
std::string GBSdpTcpRecv::genSdp(const GBSdpOptions_t& options) { return write_sdp(options, kTcpRecv); }
std::string GBSdpUdpSend::genSdp(const GBSdpOptions_t& options) { return write_sdp(options, kUdpSend); }
std::string GBSdpUdpRecv::genSdp(const GBSdpOptions_t& options) { return write_sdp(options, kUdpRecv); }
std::string GBSdpTcpAudioSend::genSdp(const GBSdpOptions_t& options) {
    return write_sdp(options, kTcpAudioSend);
}
std::string GBSdpUdpAudioSend::genSdp(const GBSdpOptions_t& options) {
    return write_sdp(options, kUdpAudioSend);
}

std::string GBSdpFactory::genSdp(const GBSdpOptions_t& options) {
    const bool tcp = options.proto == GB_SDP_Proto_TCP;
    if (options.media == "audio") {
        if (tcp) return GBSdpTcpAudioSend().genSdp(options);
        return GBSdpUdpAudioSend().genSdp(options);
    }
    if (options.direction == GB_SDP_Direction_SendOnly) {
        if (tcp) return GBSdpTcpSend().genSdp(options);
        return GBSdpUdpSend().genSdp(options);
    }
    if (tcp) return GBSdpTcpRecv().genSdp(options);
    return GBSdpUdpRecv().genSdp(options);
}

GBSdpOptions_t GBSdpFactory::parseSdp(const std::string& sdp) {
    GBSdpOptions_t o;
    // Each key is searched from where the previous line ended, in this fixed order. A line that is absent
    // leaves its fields at their defaults.
    size_t pos = 0;
    std::string value;
    auto read = [&](char key) {
        value.clear();
        pos = read_sdp_line(sdp, key, value, pos);
        // "Not found" comes back as 0; a hit always ends at least two characters in.
        return pos != 0;
    };
    auto tokens = [&value]() { return split_text(value, ' '); };
    auto set = [](const std::vector<std::string>& t, size_t i, std::string& field) {
        if (i < t.size()) field = t[i];
    };

    if (read('v')) o.version = value;
    if (read('o')) {
        auto t = tokens();
        set(t, 0, o.origin_username);
        set(t, 1, o.origin_sess_id);
        set(t, 2, o.origin_sess_version);
        set(t, 3, o.origin_nettype);
        set(t, 4, o.origin_addrtype);
        set(t, 5, o.origin_address);
    }
    if (read('s')) o.session_type = session_type_from_string(value);
    if (read('c')) {
        auto t = tokens();
        set(t, 0, o.conn_nettype);
        set(t, 1, o.conn_addrtype);
        set(t, 2, o.conn_address);
    }
    if (read('t')) {
        auto t = tokens();
        if (t.size() > 0) parse_u64(t[0], o.time_start);
        if (t.size() > 1) parse_u64(t[1], o.time_stop);
    }
    if (read('m')) {
        auto t = tokens();
        set(t, 0, o.media);
        if (t.size() > 1) parse_port(t[1], o.media_port);
        if (t.size() > 2) o.proto = proto_from_string(t[2]);
        if (t.size() > 3) o.media_formats.assign(t.begin() + 3, t.end());
    }
    if (read('y') && is_ssrc_text(value)) o.ssrc = value;
    if (read('f')) o.media_format = value;

    if (sdp.find("a=recvonly") != std::string::npos) {
        o.direction = GB_SDP_Direction_RecvOnly;
    } else if (sdp.find("a=sendonly") != std::string::npos) {
        o.direction = GB_SDP_Direction_SendOnly;
    } else {
        o.direction = 0;
    }
    if (sdp.find("a=setup:active") != std::string::npos) {
        o.tcp_type = GB_SDP_TcpType_Active;
    } else if (sdp.find("a=setup:passive") != std::string::npos) {
        o.tcp_type = GB_SDP_TcpType_Passive;
    } else {
        o.tcp_type = 0;
    }
    return o;
}

}  // namespace QEB
