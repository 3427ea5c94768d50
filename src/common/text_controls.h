// Control characters in outside text: what ends a line, starts another or restyles it for one reader
// or another. In ASCII the C0 controls (CR, LF, TAB and NUL among them) and DEL; in UTF-8 the C1
// controls U+0080-U+009F (next line among them; CSI starts a control sequence on 8-bit terminals) and
// U+2028, U+2029, which viewers and terminals take for line breaks. The log escapes them in a value
// (kq_log/log_text.h); a device id that holds one is refused.
//
// Header-only and stateless; safe from any thread.
#ifndef AMB_COMMON_TEXT_CONTROLS_H
#define AMB_COMMON_TEXT_CONTROLS_H

#include <cstddef>
#include <string_view>

namespace text_controls {

// A C0 control or DEL.
inline bool is_ascii_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The length of the well-formed UTF-8 sequence at `p` (`n` > 0 bytes left, p[0] has its high bit
// set), or 0 when none starts there: a continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short.
inline size_t utf8_length(const unsigned char* p, size_t n) {
    const unsigned c = p[0];
    auto continues = [](unsigned char b) { return (b & 0xc0) == 0x80; };
    if (c < 0xc2) return 0;
    if (c < 0xe0) return n >= 2 && continues(p[1]) ? 2 : 0;
    if (c < 0xf0) {
        if (n < 3 || !continues(p[2])) return 0;
        const unsigned lo = c == 0xe0 ? 0xa0 : 0x80;
        const unsigned hi = c == 0xed ? 0x9f : 0xbf;
        return p[1] >= lo && p[1] <= hi ? 3 : 0;
    }
    if (c < 0xf5) {
        if (n < 4 || !continues(p[2]) || !continues(p[3])) return 0;
        const unsigned lo = c == 0xf0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xf4 ? 0x8f : 0xbf;
        return p[1] >= lo && p[1] <= hi ? 4 : 0;
    }
    return 0;
}

// True when the well-formed sequence p[0..len) (len from utf8_length) is a C1 control, U+2028 or
// U+2029.
inline bool is_utf8_control(const unsigned char* p, size_t len) {
    return (len == 2 && p[0] == 0xc2 && p[1] < 0xa0) ||
           (len == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9));
}

// True when `text` holds a control character, an ASCII one or a UTF-8 one. A byte of no well-formed
// UTF-8 sequence is no character, so no control either (the log escapes it as a byte).
inline bool has_control(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            if (is_ascii_control(static_cast<char>(p[i]))) return true;
            ++i;
            continue;
        }
        const size_t len = utf8_length(p + i, n - i);
        if (len == 0) {
            ++i;
            continue;
        }
        if (is_utf8_control(p + i, len)) return true;
        i += len;
    }
    return false;
}

}  // namespace text_controls

#endif
