/*
 * Text helpers behind the SDP reader and writers: enum and name conversions both ways, a line
 * finder that passes its search position from one key to the next, a token splitter, strict
 * decimal checks on std::from_chars, and the SSRC builder. The SSRC sequence counter is the only
 * shared state, and it is advanced lock-free.
 */
#include "sdp/gb_sdp_text.h"

#include <atomic>
#include <charconv>

namespace QEB {
namespace detail {

namespace {

// True only for exactly `length` ASCII digits; this is the test for the five- and four-digit SSRC
// parts.
bool all_digits(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

template <typename T>
bool parse_decimal(const std::string& text, T& out) {
    // A leading '+', blank or other non-digit also fails here. The whole text must be consumed and
    // must fit T: "65536" for a port gives result_out_of_range, so this returns false and leaves
    // `out` unchanged.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;  // from_chars would take a '-'
    T value{};
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value, 10);
    if (result.ec != std::errc() || result.ptr != end) return false;
    out = value;
    return true;
}

// Cycles 1000, 1001, ... 9998, then 1000 again.
std::atomic<int> g_ssrc_counter{1000};

int next_ssrc_sequence() {
    int current = g_ssrc_counter.load(std::memory_order_relaxed);
    int next;
    // When the exchange fails, `current` is reloaded with the counter's new value and `next` is
    // computed again, so racing callers do not get the same number within one cycle. The caller
    // gets the value from before the step: at 9998 it returns 9998 and the counter restarts at
    // 1000.
    do {
        next = current >= 9998 ? 1000 : current + 1;
    } while (!g_ssrc_counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return current;
}

}  // namespace

const char* session_type_to_string(int32_t type) {
    switch (type) {
        case GB_SDP_SessionType_Playback:
            return "Playback";
        case GB_SDP_SessionType_Download:
            return "Download";
        case GB_SDP_SessionType_Talk:
            return "Talk";
        default:
            return "Play";
    }
}

int32_t session_type_from_string(const std::string& name) {
    if (name == "Play") return GB_SDP_SessionType_Play;
    if (name == "Playback") return GB_SDP_SessionType_Playback;
    if (name == "Download") return GB_SDP_SessionType_Download;
    if (name == "Talk") return GB_SDP_SessionType_Talk;
    return 0;
}

const char* proto_to_string(int32_t proto) { return proto == GB_SDP_Proto_TCP ? "TCP/RTP/AVP" : "RTP/AVP"; }

int32_t proto_from_string(const std::string& text) {
    if (text == "TCP/RTP/AVP" || text == "RTP/AVP/TCP") return GB_SDP_Proto_TCP;
    if (text == "RTP/AVP" || text == "UDP/RTP/AVP" || text == "RTP/AVP/UDP") return GB_SDP_Proto_UDP;
    return 0;
}

const char* tcp_type_to_string(int32_t type) { return type == GB_SDP_TcpType_Active ? "active" : "passive"; }

size_t read_sdp_line(const std::string& sdp, char key, std::string& target, size_t start) {
    const char pair[2] = {key, '='};
    // The pair matches wherever it occurs, not only at the start of a line. A start at or past the
    // end, npos included, counts as not found and returns 0.
    size_t at = start >= sdp.size() ? std::string::npos : sdp.find(pair, start, 2);
    if (at == std::string::npos) return 0;
    size_t value = at + 2;
    size_t end = sdp.find("\r\n", value);
    if (end == std::string::npos) end = sdp.find('\n', value);
    if (end == std::string::npos) {
        target.assign(sdp, value, std::string::npos);
        return std::string::npos;
    }
    target.assign(sdp, value, end - value);
    return end;
}

std::vector<std::string> split_text(const std::string& text, char delim) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t from = 0;
    while (true) {
        size_t at = text.find(delim, from);
        // A trailing delimiter gives a final empty piece: "a b " split at ' ' gives "a", "b", "".
        if (at == std::string::npos) {
            pieces.emplace_back(text, from, std::string::npos);
            return pieces;
        }
        pieces.emplace_back(text, from, at - from);
        from = at + 1;
    }
}

bool parse_u64(const std::string& text, uint64_t& out) { return parse_decimal(text, out); }

bool parse_port(const std::string& text, uint16_t& out) { return parse_decimal(text, out); }

bool is_ssrc_text(const std::string& text) {
    // The length is checked first, so a long run of digits is rejected before parsing.
    // "4294967296" passes the length test but overflows uint32_t and fails.
    if (text.size() > 10) return false;
    uint32_t value;
    return parse_decimal(text, value);
}

std::string make_ssrc(int32_t session_type, const std::string& five, const std::string& four) {
    std::string ssrc =
        (session_type == GB_SDP_SessionType_Play || session_type == GB_SDP_SessionType_Talk) ? "0" : "1";
    ssrc += all_digits(five, 5) ? five : "00000";
    ssrc += all_digits(four, 4) ? four : std::to_string(next_ssrc_sequence());
    return ssrc;
}

std::string make_ssrc_from_options(GBSdpOptions_t& options) {
    // Example: origin_username "12345678901234567890" gives five "45678", and a 20-character
    // uri_id ending in "7890" gives four "7890", so a Play session yields "0456787890". A uri_id
    // of any other length leaves `four` empty, and make_ssrc then uses the counter.
    std::string five = options.origin_username.size() == 20 ? options.origin_username.substr(3, 5) : "00000";
    std::string four = options.uri_id.size() == 20 ? options.uri_id.substr(16) : std::string();
    options.ssrc = make_ssrc(options.session_type, five, four);
    return options.ssrc;
}

}  // namespace detail
}  // namespace QEB
