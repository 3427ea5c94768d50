// Outside text on its way into a protocol line (a SIP header or request URI, an SDP line). What a
// device or a caller sent is data there, never syntax: it must not end the line, start another one or
// change how the line reads.
//
// Header-only and stateless; safe from any thread.
#ifndef AMB_COMMON_WIRE_TEXT_H
#define AMB_COMMON_WIRE_TEXT_H

#include <string>

#include "common/text_controls.h"

namespace wire_text {

// The C0 controls (CR and LF among them) and DEL: what a protocol line cannot carry. (It breaks only
// at bytes; the UTF-8 controls of common/text_controls.h are a reader's concern, not the line's.)
inline bool is_control(char c) { return text_controls::is_ascii_control(c); }

// True when strip_controls would drop something.
inline bool has_control(const std::string& text) {
    for (char c : text)
        if (is_control(c)) return true;
    return false;
}

// The text without its control characters; everything else, UTF-8 included, is kept as it is. Free
// text from outside (a channel's name, a maker) goes into a header or an SDP line only this way.
inline std::string strip_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!is_control(c)) out += c;
    return out;
}

// True when `id` can stand as an id in SIP as it is: in a request URI's user part, a Subject, a
// Stream-ID, a MANSCDP DeviceID. It holds no control character, no blank and none of the characters
// that carry SIP syntax there: < > @ ; : , ? % \ and quotes. Anything else passes (the store and the
// device list take any text as an id; GB ids are 20 digits); so does the empty text, which each caller
// refuses with a message of its own where it must.
inline bool is_sip_id(const std::string& id) {
    for (char c : id) {
        if (is_control(c)) return false;
        switch (c) {
            case ' ':
            case '<':
            case '>':
            case '@':
            case ';':
            case ':':
            case ',':
            case '?':
            case '%':
            case '\\':
            case '"':
            case '\'':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace wire_text

#endif
