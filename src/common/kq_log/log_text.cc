#include "common/kq_log/log_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace kq_log {

namespace {

// The escape of one byte that escaped_in_log names, into `buf` (4 bytes); its length.
size_t escape_of(char c, char* buf) {
    buf[0] = '\\';
    switch (c) {
        case '\n': buf[1] = 'n'; return 2;
        case '\r': buf[1] = 'r'; return 2;
        case '\t': buf[1] = 't'; return 2;
        case '\\': buf[1] = '\\'; return 2;
        default: break;
    }
    static const char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    buf[1] = 'x';
    buf[2] = kHex[u >> 4];
    buf[3] = kHex[u & 0xf];
    return 4;
}

// Fills a fixed buffer and stops for good at the first piece that does not fit whole: what is
// written is always a prefix of the full text, and never ends inside an escape.
class Writer {
public:
    Writer(char* out, size_t size) : out_(out), room_(size - 1) {}

    bool full() const { return full_; }

    void raw(const char* s, size_t n) {
        if (full_) return;
        if (n > room_ - len_) {
            n = room_ - len_;
            full_ = true;
        }
        std::memcpy(out_ + len_, s, n);
        len_ += n;
    }

    void escaped(const char* s, size_t n) {
        for (size_t i = 0; i < n && !full_; ++i) {
            if (!escaped_in_log(s[i])) {
                raw(s + i, 1);
                continue;
            }
            char e[4];
            const size_t k = escape_of(s[i], e);
            if (k > room_ - len_) {
                full_ = true;
                return;
            }
            std::memcpy(out_ + len_, e, k);
            len_ += k;
        }
    }

    size_t finish() {
        out_[len_] = '\0';
        return len_;
    }

private:
    char* const out_;
    const size_t room_;  // characters, the NUL aside
    size_t len_ = 0;
    bool full_ = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// One conversion of the caller's format (`conversion`, its '*' values given apart) applied to one value.
template <typename T>
int print_one(char* buf, size_t size, const char* conversion, int stars, const int* star, T value) {
    switch (stars) {
        case 0: return std::snprintf(buf, size, conversion, value);
        case 1: return std::snprintf(buf, size, conversion, star[0], value);
        default: return std::snprintf(buf, size, conversion, star[0], star[1], value);
    }
}
#pragma GCC diagnostic pop

// What one conversion prints, escaped.
template <typename T>
void put_value(Writer& w, const char* conversion, int stars, const int* star, T value) {
    char small[256];
    const int n = print_one(small, sizeof(small), conversion, stars, star, value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        w.escaped(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    print_one(&big[0], big.size(), conversion, stars, star, value);
    w.escaped(big.data(), static_cast<size_t>(n));
}

enum class Length { kDefault, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The format walked conversion by conversion: its own text copied, each value printed by snprintf
// with the same conversion and then escaped. The format attribute of the callers has checked the
// types, so each value is fetched as its conversion says.
size_t format_walking(char* out, size_t size, const char* fmt, va_list ap, int saved_errno) {
    Writer w(out, size);
    const char* p = fmt;
    while (*p != '\0' && !w.full()) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            if (next == nullptr) next = p + std::strlen(p);
            w.raw(p, static_cast<size_t>(next - p));
            p = next;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            w.raw("%", 1);
            ++p;
            continue;
        }
        int star[2] = {0, 0};
        int stars = 0;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
        if (*p == '*') {
            star[stars++] = va_arg(ap, int);
            ++p;
        } else {
            while (is_digit(*p)) ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                star[stars++] = va_arg(ap, int);
                ++p;
            } else {
                while (is_digit(*p)) ++p;
            }
        }
        Length len = Length::kDefault;
        switch (*p) {
            case 'h':
                ++p;
                len = Length::kShort;
                if (*p == 'h') {
                    ++p;
                    len = Length::kChar;
                }
                break;
            case 'l':
                ++p;
                len = Length::kLong;
                if (*p == 'l') {
                    ++p;
                    len = Length::kLongLong;
                }
                break;
            case 'q': ++p; len = Length::kLongLong; break;
            case 'L': ++p; len = Length::kLongDouble; break;
            case 'j': ++p; len = Length::kIntMax; break;
            case 'z': ++p; len = Length::kSize; break;
            case 't': ++p; len = Length::kPtrDiff; break;
            default: break;
        }
        const char conv = *p;
        char conversion[32];
        const size_t conv_len = static_cast<size_t>(p + 1 - start);
        if (conv == '\0' || conv_len >= sizeof(conversion)) {
            // Not a conversion this walk knows: the rest as written (vsnprintf's output is undefined).
            w.raw(start, std::strlen(start));
            break;
        }
        ++p;
        std::memcpy(conversion, start, conv_len);
        conversion[conv_len] = '\0';
        switch (conv) {
            case 'd':
            case 'i':
                switch (len) {
                    case Length::kLong: put_value(w, conversion, stars, star, va_arg(ap, long)); break;
                    case Length::kLongLong: put_value(w, conversion, stars, star, va_arg(ap, long long)); break;
                    case Length::kIntMax: put_value(w, conversion, stars, star, va_arg(ap, intmax_t)); break;
                    case Length::kSize:
                        put_value(w, conversion, stars, star, va_arg(ap, std::make_signed_t<size_t>));
                        break;
                    case Length::kPtrDiff: put_value(w, conversion, stars, star, va_arg(ap, ptrdiff_t)); break;
                    default: put_value(w, conversion, stars, star, va_arg(ap, int)); break;
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                switch (len) {
                    case Length::kLong: put_value(w, conversion, stars, star, va_arg(ap, unsigned long)); break;
                    case Length::kLongLong:
                        put_value(w, conversion, stars, star, va_arg(ap, unsigned long long));
                        break;
                    case Length::kIntMax: put_value(w, conversion, stars, star, va_arg(ap, uintmax_t)); break;
                    case Length::kSize: put_value(w, conversion, stars, star, va_arg(ap, size_t)); break;
                    case Length::kPtrDiff:
                        put_value(w, conversion, stars, star, va_arg(ap, std::make_unsigned_t<ptrdiff_t>));
                        break;
                    default: put_value(w, conversion, stars, star, va_arg(ap, unsigned)); break;
                }
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (len == Length::kLongDouble) {
                    put_value(w, conversion, stars, star, va_arg(ap, long double));
                } else {
                    put_value(w, conversion, stars, star, va_arg(ap, double));
                }
                break;
            case 'c':
                if (len == Length::kLong) {
                    put_value(w, conversion, stars, star, va_arg(ap, wint_t));
                } else {
                    put_value(w, conversion, stars, star, va_arg(ap, int));
                }
                break;
            case 's':
                if (len == Length::kLong) {
                    put_value(w, conversion, stars, star, va_arg(ap, const wchar_t*));
                } else {
                    put_value(w, conversion, stars, star, va_arg(ap, const char*));
                }
                break;
            case 'p': put_value(w, conversion, stars, star, va_arg(ap, void*)); break;
            case 'n': (void)va_arg(ap, void*); break;  // never written through
            case 'm':
                // glibc's strerror(errno), of the errno the caller logged with.
                errno = saved_errno;
                put_value(w, conversion, stars, star, 0);
                break;
            default:
                w.raw(start, std::strlen(start));
                return w.finish();
        }
    }
    return w.finish();
}

}  // namespace

bool needs_escape(std::string_view text) {
    // Eight bytes at a time: is any below 0x20, or equal to DEL or to the backslash? (A byte of a
    // UTF-8 sequence has its high bit set and is none of them.)
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        const uint64_t del = x ^ (kOnes * 0x7f);
        const uint64_t backslash = x ^ (kOnes * '\\');
        if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del) | ((backslash - kOnes) & ~backslash)) & kHigh)
            return true;
    }
    for (; n > 0; ++p, --n)
        if (escaped_in_log(*p)) return true;
    return false;
}

void append_escaped(std::string& out, std::string_view text) {
    if (!needs_escape(text)) {
        out.append(text);
        return;
    }
    size_t done = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!escaped_in_log(text[i])) continue;
        out.append(text.data() + done, i - done);
        char e[4];
        out.append(e, escape_of(text[i], e));
        done = i + 1;
    }
    out.append(text.data() + done, text.size() - done);
}

size_t format_escaped(char* out, size_t size, const char* fmt, va_list ap) {
    if (size == 0) return 0;
    const int saved_errno = errno;
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(out, size, fmt, ap);
    size_t len = 0;
    if (n < 0) {
        out[0] = '\0';
    } else {
        len = std::min(static_cast<size_t>(n), size - 1);
    }
    // Almost always nothing to escape: the text stands as vsnprintf wrote it.
    if (n >= 0 && !needs_escape(std::string_view(out, len))) {
        va_end(again);
        return len;
    }
    len = format_walking(out, size, fmt, again, saved_errno);
    va_end(again);
    return len;
}

}  // namespace kq_log
