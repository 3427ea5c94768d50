#pragma once

// Values in log records. What a device, a media server or a caller sent is data in a log line, never
// its structure: a CR or LF in it must not end the record and start one that looks like the gateway's
// own, an ESC must not repaint the operator's terminal. The house routes (kq_log.h) write every value
// through here; the text the code itself writes (a format string, a string literal, the record's
// prefix and colours) is kept as written, so a record the code breaks into lines on purpose still
// reads as it did.
//
// A value's CR, LF and TAB become \r \n \t, its other C0 controls and DEL \xHH (two lower-case hex
// digits, ESC is \x1b), and its backslash \\. Of its UTF-8, the control characters of
// common/text_controls.h (the C1 controls U+0080-U+009F, next line and CSI among them, and U+2028,
// U+2029: what viewers and terminals take for a line break or a control) become \uXXXX (four
// lower-case hex digits: \u0085, \u2028); a byte of no well-formed UTF-8 sequence (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, a sequence cut short) becomes \xHH.
// So the escaped text reads back to exactly what was sent. Everything else, Chinese text included, is
// kept as it is.
//
// Stateless; safe from any thread. Nothing allocates unless a value holds something to escape.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text_controls.h"

namespace kq_log {

// True for the ASCII bytes a value cannot carry into a log record as they are. (Whether one with its
// high bit set can depends on the bytes around it.)
inline bool escaped_in_log(char c) { return text_controls::is_ascii_control(c) || c == '\\'; }

// True when `text` holds a byte that append_escaped would rewrite.
bool needs_escape(std::string_view text);

// Appends `text` escaped to `out`.
void append_escaped(std::string& out, std::string_view text);

// vsnprintf for log records: writes the formatted text into `out` (`size` bytes, NUL included, so at
// most size - 1 characters) and returns its length. The format's own characters are kept as written;
// what each conversion prints (the values) is escaped. A text that does not fit is cut, never inside
// an escape or a UTF-8 sequence. %n writes nothing. Without a value to escape this is one vsnprintf
// and one scan.
size_t format_escaped(char* out, size_t size, const char* fmt, va_list ap);

}  // namespace kq_log
