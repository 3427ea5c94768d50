/*
 * Text helpers for the HTTP side: percent-decoding, splitting a path into its non-empty segments
 * and joining them again, and parsing the restful mapping text. The mapping parser splits each
 * path with path_segments, so mapping paths and request paths are normalised the same way.
 */
#include "rpc/detail/http_util.h"

#include "common/jz_encode.h"

namespace rpc::detail {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank view becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string percent_decode(std::string_view in, bool plus_as_space) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // An escape needs two characters after the '%'. Without them, or when either is not a hex
        // digit, the '%' is copied as is. Example: "%2B" gives '+', and that '+' is not then
        // turned into a space.
        if (c == '%' && i + 2 < in.size()) {
            const int hi = hex_digit(in[i + 1]);
            const int lo = hex_digit(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segs;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) segs.push_back(path.substr(pos, end - pos));
        // Stepping past each '/' drops empty segments, so "/a//b/" yields {"a", "b"}; the views
        // point into `path`, which must outlive them.
        pos = end + 1;
    }
    return segs;
}

// A `from` at or past the end yields an empty string.
std::string join_segments(const std::vector<std::string_view>& segs, size_t from) {
    std::string out;
    for (size_t i = from; i < segs.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append(segs[i]);
    }
    return out;
}

bool parse_restful_mappings(std::string_view text, std::vector<RestfulMapping>* out, std::string* error) {
    // On a false return, `out` keeps the mappings parsed before the bad item.
    out->clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = trim(text.substr(pos, end - pos));
        pos = end + 1;
        // An empty item ends parsing only at the end of the text, so "" and "/a => M," succeed
        // while "/a => M,,/b => N" fails.
        if (item.empty()) {
            if (end == text.size()) break;  // trailing comma or empty text
            *error = "empty item in restful mappings";
            return false;
        }
        const size_t arrow = item.find("=>");
        if (arrow == std::string_view::npos) {
            *error = "no \"=>\" in mapping \"" + std::string(item) + "\"";
            return false;
        }
        const std::string_view path = trim(item.substr(0, arrow));
        const std::string_view method = trim(item.substr(arrow + 2));
        if (path.empty() || path.front() != '/' || method.empty()) {
            *error = "bad mapping \"" + std::string(item) + "\"";
            return false;
        }
        RestfulMapping m;
        m.method = std::string(method);
        std::vector<std::string_view> segs = path_segments(path);
        if (!segs.empty() && segs.back() == "*" && path.back() == '*') {
            m.wildcard = true;
            segs.pop_back();
        }
        for (std::string_view s : segs) {
            if (s.find('*') != std::string_view::npos) {
                *error = "'*' only allowed as the last segment in \"" + std::string(path) + "\"";
                return false;
            }
            m.segments.emplace_back(s);
        }
        out->push_back(std::move(m));
    }
    return true;
}

}  // namespace rpc::detail
