/*
 * Implements the element writers and the range-checked number readers behind every MANSCDP body.
 * Writers append one child per call and always write numbers in decimal; readers find the first
 * child of the given name and assign only after the whole text has parsed, so a failed read never
 * leaves a partial value.
 */
#include "manscdp/xml_field.h"

#include <limits>

namespace manscdp {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns the digit's value in base 10 or 16, or -1 for a non-digit or a letter beyond the base,
// so 'a' fails in decimal.
int digit_value(char c, int base) {
    int v;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    } else {
        return -1;
    }
    return v < base ? v : -1;
}

// Digits (decimal, or hexadecimal after "0x") with optional blanks around them; the magnitude must not
// exceed `max`. Trailing junk, an empty text or an overflow fail.
bool parse_magnitude(const char* p, uint64_t max, uint64_t& out) {
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // At least one digit is required, so an empty text, bare blanks or a bare "0x" fail.
    if (digit_value(*p, base) < 0) return false;
    uint64_t value = 0;
    for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
        // Checked before multiplying so value*base+d stays within max: with max 4294967295 and
        // value 429496729, d=5 gives exactly the max, while d=6 fails because (4294967295-6)/10 is
        // 429496728.
        if (value > (max - d) / base) return false;
        value = value * base + d;
    }
    while (is_blank(*p)) ++p;
    if (*p != '\0') return false;
    out = value;
    return true;
}

}  // namespace

bool parse_number(const char* text, uint64_t max, uint64_t& out) {
    while (is_blank(*text)) ++text;
    if (*text == '+') ++text;
    return parse_magnitude(text, max, out);
}

bool parse_signed(const char* text, int64_t min, int64_t max, int64_t& out) {
    while (is_blank(*text)) ++text;
    bool negative = false;
    // Only one sign is taken, and no blank may follow it: "- 5" and "+-5" both fail.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint64_t magnitude;
    // A negative number may reach one past max in magnitude: for int32_t the limit is 2147483648
    // when negative and 2147483647 otherwise.
    uint64_t limit = negative ? uint64_t(0) - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
    if (!parse_magnitude(text, limit, magnitude)) return false;
    out = negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

void add_text(pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).text().set(value.c_str());
}

void add_text_if_set(pugi::xml_node parent, const char* name, const std::string& value) {
    if (!value.empty()) add_text(parent, name, value);
}

void add_number(pugi::xml_node parent, const char* name, uint64_t value) {
    parent.append_child(name).text().set(std::to_string(value).c_str());
}

void add_signed(pugi::xml_node parent, const char* name, int64_t value) {
    parent.append_child(name).text().set(std::to_string(value).c_str());
}

bool read_text(pugi::xml_node parent, const char* name, std::string& value) {
    pugi::xml_text text = parent.child(name).text();
    // An element that exists but has empty text counts as missing, so <Name></Name> keeps the
    // previous value.
    if (text.empty() || *text.get() == '\0') return false;
    value = text.get();
    return true;
}

namespace {

template <typename T>
bool read_unsigned(pugi::xml_node parent, const char* name, T& value) {
    pugi::xml_text text = parent.child(name).text();
    uint64_t parsed;
    // T's own maximum bounds the parse, so the narrowing cast below keeps the value: "4294967296"
    // fails for a uint32_t member.
    if (text.empty() || !parse_number(text.get(), std::numeric_limits<T>::max(), parsed)) return false;
    value = static_cast<T>(parsed);
    return true;
}

}  // namespace

bool read_number(pugi::xml_node parent, const char* name, uint32_t& value) {
    return read_unsigned(parent, name, value);
}

bool read_number(pugi::xml_node parent, const char* name, uint64_t& value) {
    return read_unsigned(parent, name, value);
}

bool read_number(pugi::xml_node parent, const char* name, int32_t& value) {
    pugi::xml_text text = parent.child(name).text();
    int64_t parsed;
    if (text.empty() || !parse_signed(text.get(), std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), parsed)) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace manscdp
