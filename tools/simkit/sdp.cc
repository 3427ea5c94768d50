/*
 * Reads and writes the SDP body of one media call. parse_media_sdp walks the text line by line,
 * accepting LF or CRLF endings, and fills a local MediaSdp that is copied to *out only on success,
 * so a failed parse leaves *out untouched. write_media_sdp emits a fixed line order from the same
 * struct. answer_setup and setup_name map the TCP role.
 */
#include "sdp.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace simkit {
namespace {

// Splits on any run of whitespace, so repeated spaces never produce empty words.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// True only when the whole string is a number: "12a" and "" both fail.
template <typename T>
bool number(const std::string& s, T* out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string setup_name(Setup s) {
    switch (s) {
        case Setup::kActive: return "active";
        case Setup::kPassive: return "passive";
        default: return "";
    }
}

// kNone is answered with kActive, as if the offer had been passive.
Setup answer_setup(Setup offered) { return offered == Setup::kActive ? Setup::kPassive : Setup::kActive; }

bool parse_media_sdp(std::string_view text, MediaSdp* out, std::string* err) {
    MediaSdp s;
    // A body without s= leaves session empty rather than "Play"; write_media_sdp later falls back
    // to "Play".
    s.session.clear();
    bool have_c = false, have_m = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // A last line without LF ends at text.size(), and at then passes the end, which stops the
        // loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines and lines not shaped like "x=..." are skipped.
        if (line.size() < 2 || line[1] != '=') continue;
        const std::string_view v = line.substr(2);
        switch (line[0]) {
            case 'o': {
                auto w = words(v);
                if (!w.empty()) s.user = w[0];
                if (w.size() >= 6 && s.address.empty()) s.address = w[5];  // until a c= line says otherwise
                break;
            }
            case 's': s.session = std::string(v); break;
            case 'u': s.uri = std::string(v); break;
            case 'c': {
                auto w = words(v);
                if (w.size() >= 3) {
                    s.address = w[2];
                    have_c = true;
                }
                break;
            }
            case 't': {
                auto w = words(v);
                // A t= line with fewer than two words is ignored, not rejected.
                if (w.size() >= 2 && (!number(w[0], &s.t_start) || !number(w[1], &s.t_stop))) {
                    *err = "bad t= line";
                    return false;
                }
                break;
            }
            case 'm': {
                // Later m= lines are skipped without being checked, even malformed ones.
                if (have_m) break;  // the first stream is the one we use
                auto w = words(v);
                unsigned port = 0;
                // Parsing into unsigned rejects "-1", and the 65535 check runs before the cast to
                // uint16_t.
                if (w.size() < 3 || !number(w[1], &port) || port > 65535) {
                    *err = "bad m= line";
                    return false;
                }
                s.media = w[0];
                s.port = static_cast<uint16_t>(port);
                if (w[2] == "TCP/RTP/AVP" || w[2] == "RTP/AVP/TCP") {
                    s.tcp = true;
                } else if (w[2] != "RTP/AVP") {
                    *err = "transport " + w[2] + " not supported";
                    return false;
                }
                have_m = true;
                break;
            }
            case 'a':
                // Values are compared whole, so any other attribute, such as "setup:actpass", is
                // ignored.
                if (v == "recvonly") s.direction = Direction::kRecvOnly;
                else if (v == "sendonly") s.direction = Direction::kSendOnly;
                else if (v == "setup:active") s.setup = Setup::kActive;
                else if (v == "setup:passive") s.setup = Setup::kPassive;
                break;
            case 'y': s.ssrc = std::string(v); break;
            case 'f': s.format = std::string(v); break;
            default: break;
        }
    }
    if (!have_m) {
        *err = "no m= line";
        return false;
    }
    // An address taken from o= alone satisfies this check.
    if (!have_c && s.address.empty()) {
        *err = "no connection address";
        return false;
    }
    *out = std::move(s);
    return true;
}

std::string write_media_sdp(const MediaSdp& s) {
    std::ostringstream o;
    const bool recv = s.direction == Direction::kRecvOnly;
    const bool audio = s.media == "audio";
    o << "v=0\r\n";
    o << "o=" << s.user << " 0 0 IN IP4 " << s.address << "\r\n";
    o << "s=" << (s.session.empty() ? "Play" : s.session) << "\r\n";
    if (!s.uri.empty()) o << "u=" << s.uri << "\r\n";
    o << "c=IN IP4 " << s.address << "\r\n";
    o << "t=" << s.t_start << " " << s.t_stop << "\r\n";
    o << "m=" << s.media << " " << s.port << (s.tcp ? " TCP/RTP/AVP" : " RTP/AVP");
    if (audio) o << " 8\r\n";
    else o << (recv ? " 96 97 98\r\n" : " 96\r\n");
    if (s.direction != Direction::kNone) o << (recv ? "a=recvonly\r\n" : "a=sendonly\r\n");
    if (audio) {
        o << "a=rtpmap:8 PCMA/8000\r\n";
    } else {
        o << "a=rtpmap:96 PS/90000\r\n";
        if (recv) o << "a=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\n";
    }
    // With no role set, the TCP role is written as passive.
    if (s.tcp) o << "a=setup:" << setup_name(s.setup == Setup::kNone ? Setup::kPassive : s.setup)
                 << "\r\na=connection:new\r\n";
    // y= is written even when ssrc is empty.
    o << "y=" << s.ssrc << "\r\n";
    if (!s.format.empty()) o << "f=" << s.format << "\r\n";
    return o.str();
}

}  // namespace simkit
