/*
 * Looks up query parameters and headers of HTTP messages, and sets response headers. Header names
 * match ignoring ASCII case, by a linear scan of the header list; a set keeps the list's order and
 * the spelling a name was first given.
 */
#include "rpc/http_message.h"

#include <strings.h>

#include "rpc/detail/http_util.h"

namespace rpc {

namespace {

// Returns the value of the first entry whose name equals `name` ignoring ASCII case, or null when
// none does.
const std::string* find_header(const HttpHeaderList& list, const std::string& name) {
    for (const auto& [k, v] : list) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    }
    return nullptr;
}

}  // namespace

bool HttpRequest::query_value(const std::string& name, std::string* value) const {
    if (query_.empty()) return false;
    size_t pos = 0;
    // Using <= lets a trailing '&' yield a final empty item; a key without '=', like "b" in
    // "a=1&b", matches with an empty value.
    while (pos <= query_.size()) {
        size_t end = query_.find('&', pos);
        if (end == std::string::npos) end = query_.size();
        const std::string_view item(query_.data() + pos, end - pos);
        const size_t eq = item.find('=');
        if (detail::percent_decode(item.substr(0, eq), true) == name) {
            *value = eq == std::string_view::npos ? std::string() : detail::percent_decode(item.substr(eq + 1), true);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

const std::string* HttpRequest::header(const std::string& name) const { return find_header(headers_, name); }

void HttpResponse::set_header(const std::string& name, std::string value) {
    // Replaces the value of the first match and keeps that entry's name spelling; with no match
    // the header is appended.
    for (auto& [k, v] : headers_) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            v = std::move(value);
            return;
        }
    }
    headers_.emplace_back(name, std::move(value));
}

const std::string* HttpResponse::header(const std::string& name) const { return find_header(headers_, name); }

}  // namespace rpc
