#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers of the HTTP side: URI decoding, path normalisation and the restful mapping syntax.
// Pure functions, safe from any thread.
namespace rpc::detail {

// Decodes %XX escapes (an invalid escape stays as written); `plus_as_space` for query components.
std::string percent_decode(std::string_view in, bool plus_as_space);

// Splits a path into its non-empty segments: "/a//b/" -> {"a", "b"}.
std::vector<std::string_view> path_segments(std::string_view path);

// Joins segments with single '/' and no leading or trailing one: {"a", "b"} -> "a/b".
std::string join_segments(const std::vector<std::string_view>& segs, size_t from);

// One "PATH => Method" item of a restful mapping text.
struct RestfulMapping {
    std::vector<std::string> segments;  // of PATH, without the trailing "*"
    bool wildcard = false;              // PATH ended in "*"
    std::string method;
};

// Parses "PATH => Method, PATH => Method" (blanks and a trailing comma tolerated). A path must start
// with '/', may end in "/*" and holds no other '*'. False with `error` set on bad syntax.
bool parse_restful_mappings(std::string_view text, std::vector<RestfulMapping>* out, std::string* error);

}  // namespace rpc::detail
