// The header lines of one received SIP message, exactly as they arrived.
//
// osip2's parser keeps only the fields it knows (it drops unknown Authorization parameters, for
// example) and its printer rewrites the header text, so anything that must see the sender's own text
// (the GB 35114 Authorization parameters, a digest computed over header text) reads it here.
// A RawHeaders is a plain value: safe to read from several threads, not to modify concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sipstack {

struct RawHeader {
    std::string name;   // as received, without the colon and surrounding blanks
    std::string value;  // as received, continuation lines joined with one blank, ends trimmed
};

class RawHeaders {
public:
    RawHeaders() = default;

    // Splits the header section of the message text `text` (start line first). Stops at the first
    // empty line or at the end of text. Lines without a colon are skipped. Never fails.
    static RawHeaders parse(std::string_view text);

    const std::vector<RawHeader>& all() const { return headers_; }
    bool empty() const { return headers_.empty(); }

    // The value of the index-th header named `name` (case-insensitive; the compact forms of RFC 3261
    // such as "l" for Content-Length and "o" for Event match their long names both ways), or nullptr.
    const std::string* find(std::string_view name, size_t index = 0) const;

    // The same as find, with "" when absent.
    std::string get(std::string_view name, size_t index = 0) const;

    void add(std::string name, std::string value) { headers_.push_back({std::move(name), std::move(value)}); }

private:
    std::vector<RawHeader> headers_;
};

// Case-insensitive header-name match that also equates RFC 3261 compact forms with long names.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace sipstack
