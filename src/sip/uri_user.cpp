#include "sip/uri_user.h"

#include "common/jz_encode.h"

namespace uri_user {

namespace {

// The URI of a header value: between '<' and '>' when there is a '<' outside the display name's
// quotes; else the value from its first non-blank up to its parameters.
std::string_view uri_of(std::string_view value) {
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            const std::string_view uri = value.substr(i + 1);
            return uri.substr(0, uri.find('>'));
        }
    }
    const size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const std::string_view uri = value.substr(start);
    // Without angle brackets the header's parameters start at the first ';' (as the parser reads it).
    return uri.substr(0, uri.find(';'));
}

}  // namespace

std::string_view raw_user(std::string_view header_value) {
    std::string_view uri = uri_of(header_value);
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    uri.remove_prefix(colon + 1);
    const size_t at = uri.find('@');
    if (at == std::string_view::npos) return {};
    const std::string_view userinfo = uri.substr(0, at);
    return userinfo.substr(0, userinfo.find(':'));  // without a password
}

std::string decoded(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const int hi = raw[i] == '%' && i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(raw[i + 2]) : -1;
        if (lo < 0) {
            out += raw[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace uri_user
