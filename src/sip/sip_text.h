// Checked reading of numbers from outside input: never throws, never wraps silently.
#ifndef AMB_SIP_SIP_TEXT_H
#define AMB_SIP_SIP_TEXT_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace sip_text {

// A base-10 integer at the start of `text` (leading blanks and a sign allowed, text after the digits
// ignored). False when there are no digits or the value does not fit an int.
inline bool parse_int_prefix(const char* text, int* out) {
    if (text == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// The same, 0 when the text is not a number.
inline int int_or_zero(const char* text) {
    int v = 0;
    return parse_int_prefix(text, &v) ? v : 0;
}

// An unsigned decimal number at the start of `text` (leading blanks allowed, no sign, text after the
// digits ignored). False when there are no digits or the value exceeds `max`.
inline bool parse_unsigned_prefix(const char* text, uint64_t max, uint64_t* out) {
    if (text == nullptr) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

}  // namespace sip_text

#endif
