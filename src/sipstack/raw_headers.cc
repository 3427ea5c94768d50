/*
 * Splits a received message's header section into name/value pairs kept in arrival order. Headers
 * are looked up by name, ignoring case and treating the RFC 3261 single-letter compact names as
 * their long forms. parse fills the list through add. find walks the list counting matches, so a
 * repeated header can be reached by index, and get wraps find with a copy.
 */
#include "sipstack/raw_headers.h"

#include <cctype>

namespace sipstack {

namespace {

// The trailing CR is trimmed too, so lines ending in CRLF and lines ending in a bare LF give the
// same text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The unsigned char cast keeps bytes above 127 out of tolower's undefined negative range.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// RFC 3261 section 7.3.3 compact forms, plus those of the common extensions.
std::string_view expand_compact(std::string_view name) {
    // Only one-letter names can be compact; longer names, and letters not listed, come back
    // unchanged.
    if (name.size() != 1) return name;
    switch (std::tolower(static_cast<unsigned char>(name[0]))) {
        case 'i': return "Call-ID";
        case 'm': return "Contact";
        case 'e': return "Content-Encoding";
        case 'l': return "Content-Length";
        case 'c': return "Content-Type";
        case 'f': return "From";
        case 's': return "Subject";
        case 'k': return "Supported";
        case 't': return "To";
        case 'v': return "Via";
        case 'o': return "Event";
        case 'u': return "Allow-Events";
        case 'r': return "Refer-To";
        case 'x': return "Session-Expires";
    }
    return name;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    return iequals(expand_compact(a), expand_compact(b));
}

RawHeaders RawHeaders::parse(std::string_view text) {
    RawHeaders out;
    // Room for a usual message without regrowing, and under glibc's 1 KB large-request size: a
    // large request sorts all recently freed chunks first.
    out.headers_.reserve(12);
    // Skip the start line.
    size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return out;
    ++pos;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the header section
        // A line starting with a blank continues the previous header: "Via: a" followed by "\tb"
        // gives the value "a b". Before any header, such a line falls through and is handled as an
        // ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && !out.headers_.empty()) {
            std::string_view more = trim(line);
            if (!more.empty()) {
                std::string& v = out.headers_.back().value;
                if (!v.empty()) v += ' ';
                v.append(more.data(), more.size());
            }
            continue;
        }
        size_t colon = line.find(':');
        // Lines without a colon, and lines with an empty name, are skipped rather than ending the
        // parse.
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon));
        if (name.empty()) continue;
        out.add(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return out;
}

const std::string* RawHeaders::find(std::string_view name, size_t index) const {
    for (const RawHeader& h : headers_) {
        if (header_name_equals(h.name, name)) {
            // index counts only the matching headers: with two Via lines, index 1 returns the
            // second.
            if (index == 0) return &h.value;
            --index;
        }
    }
    return nullptr;
}

std::string RawHeaders::get(std::string_view name, size_t index) const {
    const std::string* v = find(name, index);
    return v ? *v : std::string();
}

}  // namespace sipstack
