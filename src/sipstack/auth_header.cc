/*
 * Reads and writes Authorization and WWW-Authenticate values as text. parse_auth_header fills an
 * AuthHeader with its scheme and its parameters in the order they came, values kept as written.
 * find and set look names up case-insensitively, and to_string prints the header back in that
 * order. The two GB 35114 writers are plain calls to set.
 */
#include "sipstack/auth_header.h"

#include <cctype>

namespace sipstack {

namespace {

// Each byte is cast to unsigned char first, because std::tolower is undefined for the negative
// values a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const std::string* AuthHeader::find(std::string_view name) const {
    for (const auto& p : params) {
        // With duplicate names the first one wins, both here and in set.
        if (iequals(p.first, name)) return &p.second;
    }
    return nullptr;
}

void AuthHeader::set(const std::string& name, const std::string& value) {
    for (auto& p : params) {
        if (iequals(p.first, name)) {
            p.second = value;
            return;
        }
    }
    params.emplace_back(name, value);
}

std::string AuthHeader::to_string() const {
    std::string out = scheme;
    for (size_t i = 0; i < params.size(); ++i) {
        // Params {realm, "\"x\""} and {nonce, 1} under Digest print as Digest realm="x", nonce=1;
        // with no params only the scheme is printed.
        out += i == 0 ? " " : ", ";
        out += params[i].first;
        out += '=';
        out += params[i].second;
    }
    return out;
}

bool parse_auth_header(std::string_view text, AuthHeader* out) {
    out->scheme.clear();
    out->params.clear();
    size_t i = 0, n = text.size();
    while (i < n && is_blank(text[i])) ++i;
    size_t s = i;
    while (i < n && !is_blank(text[i]) && text[i] != ',' && text[i] != '=') ++i;
    // A value such as realm=x, with no scheme before it, stops at '=' and is refused rather than
    // read as a scheme.
    if (i == s || (i < n && text[i] == '=')) return false;
    out->scheme.assign(text.substr(s, i - s));
    for (;;) {
        while (i < n && (is_blank(text[i]) || text[i] == ',')) ++i;
        if (i >= n) return true;
        size_t ns = i;
        while (i < n && !is_blank(text[i]) && text[i] != '=' && text[i] != ',') ++i;
        std::string name(text.substr(ns, i - ns));
        while (i < n && is_blank(text[i])) ++i;
        // The name is empty when '=' comes straight after a separator, as in "Digest =x".
        if (i >= n || text[i] != '=' || name.empty()) return false;
        ++i;
        while (i < n && is_blank(text[i])) ++i;
        size_t vs = i;
        if (i < n && text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                // A backslash skips the next byte, so \" does not end the value; the quotes and
                // backslashes stay in the stored value.
                if (text[i] == '\\' && i + 1 < n) ++i;
                ++i;
            }
            if (i >= n) return false;  // unterminated quote
            ++i;
        } else {
            while (i < n && text[i] != ',' && !is_blank(text[i])) ++i;
        }
        out->params.emplace_back(std::move(name), std::string(text.substr(vs, i - vs)));
    }
}

std::string unquote(std::string_view value) {
    // The quotes are stripped only when both ends have one; escapes inside are left as they are.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void www_authenticate_set_random1(AuthHeader* header, const std::string& quoted_value) {
    header->set("random1", quoted_value);
}

void authorization_set_keyversion(AuthHeader* header, const std::string& quoted_value) {
    header->set("keyversion", quoted_value);
}

}  // namespace sipstack
