// Text pieces of the SDP factory: enum names, line lookup, token splitting, number checks, SSRC builder.
// Internal to src/sdp; declared here so the unit tests can reach them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdp/gb_sdp.h"

namespace QEB {
namespace detail {

// 2 "Playback", 3 "Download", 4 "Talk", anything else "Play".
const char* session_type_to_string(int32_t type);
// Exact, case-sensitive; 0 for any other name.
int32_t session_type_from_string(const std::string& name);

// 2 "TCP/RTP/AVP", anything else "RTP/AVP".
const char* proto_to_string(int32_t proto);
// "TCP/RTP/AVP", "RTP/AVP/TCP" -> 2; "RTP/AVP", "UDP/RTP/AVP", "RTP/AVP/UDP" -> 1; else 0 (case-sensitive).
int32_t proto_from_string(const std::string& text);

// 2 "active", anything else "passive".
const char* tcp_type_to_string(int32_t type);

// Finds "<key>=" in `sdp` from `start` and copies its value (up to the next "\r\n", else the next "\n", else
// the end) into `target`. Returns where the value ended, the start of the next search. When the key is not
// found `target` is untouched and 0 is returned, so the next key is searched from the top again; a value
// that ran to the end of the text returns std::string::npos, so the next key is not found.
size_t read_sdp_line(const std::string& sdp, char key, std::string& target, size_t start);

// Cuts `text` at every `delim`; empty pieces between adjacent delimiters are kept; "" gives no pieces.
std::vector<std::string> split_text(const std::string& text, char delim);

// Strict decimal conversions: digits only (no sign, no blanks), within the type's range. False otherwise.
bool parse_u64(const std::string& text, uint64_t& out);
bool parse_port(const std::string& text, uint16_t& out);
// A y= value: 1 to 10 decimal digits whose value fits in 32 bits.
bool is_ssrc_text(const std::string& text);

// "0" for Play or Talk, else "1"; then `five` when it is exactly five digits, else "00000"; then `four`
// when it is exactly four digits, else the next value of a process-wide counter cycling 1000..9998.
std::string make_ssrc(int32_t session_type, const std::string& five, const std::string& four);
// make_ssrc from characters 4-8 of a 20-character origin_username and the last four characters of a
// 20-character uri_id; stores the result into options.ssrc and returns it.
std::string make_ssrc_from_options(GBSdpOptions_t& options);

}  // namespace detail
}  // namespace QEB
