// Authorization / WWW-Authenticate header values as text, parameters kept verbatim.
//
// osip2 keeps only the Digest fields it knows and drops every other parameter (GB 35114 random1,
// keyversion, sign1, ...), so these headers are read from the raw text (RawHeaders) and written as
// text (osip_message_set_header / osip_message_set_www_authenticate with the printed value).
// Plain values; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sipstack {

struct AuthHeader {
    std::string scheme;  // "Digest", "Capability", "Unidirection", "Bidirection", ...
    // In order of appearance; values exactly as written (quotes kept, e.g. "\"abc\"").
    std::vector<std::pair<std::string, std::string>> params;

    // The value of the first parameter named `name` (case-insensitive), or nullptr.
    const std::string* find(std::string_view name) const;
    // Sets (replacing the first of that name) or appends a parameter. The value is written as given.
    void set(const std::string& name, const std::string& value);
    // "Scheme a=1, b=\"2\"" (no blank before the first parameter is lost when there is none).
    std::string to_string() const;
};

// Parses "Scheme p1=v1, p2=\"v,2\" ..." (quote-aware, blanks around '=' and ',' tolerated). False when
// there is no scheme or a parameter is malformed (then *out holds what was read so far).
bool parse_auth_header(std::string_view text, AuthHeader* out);

// Removes one pair of surrounding double quotes, if present.
std::string unquote(std::string_view value);

// The two GB 35114 writers: random1 on a WWW-Authenticate value, keyversion on an Authorization
// value. `quoted_value` is written as given (the caller quotes it).
void www_authenticate_set_random1(AuthHeader* header, const std::string& quoted_value);
void authorization_set_keyversion(AuthHeader* header, const std::string& quoted_value);

}  // namespace sipstack
