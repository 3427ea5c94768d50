/*
 * Builds complete HTTP/1.1 answers as one string. The string holds the status line with its
 * standard reason phrase, an optional Content-Type, the caller's headers without managed names or
 * line breaks, a Content-Length taken from the body, and a Connection header when the framing
 * needs one. is_proto_content_type decides whether a request's body is binary protobuf rather than
 * JSON.
 */
#include "rpc/detail/http_answer.h"

#include <strings.h>

#include <ostream>
#include <boost/beast/http/status.hpp>

namespace rpc::detail {

namespace {

namespace http = boost::beast::http;

bool is_managed_header(const std::string& name) {
    return strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
           strcasecmp(name.c_str(), "Connection") == 0 || strcasecmp(name.c_str(), "Content-Type") == 0;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string build_http_response(int status, const std::string& content_type, const HttpHeaderList& headers,
                                const std::string& body, const HttpFraming& framing) {
    std::string out;
    out.reserve(128 + body.size());
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    // The reason phrase comes from Beast's status table, e.g. 404 gives "Not Found".
    const boost::beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    // A content type holding a line break is dropped whole, leaving the answer without
    // Content-Type.
    if (!content_type.empty() && !has_line_break(content_type)) {
        out.append("Content-Type: ").append(content_type).append("\r\n");
    }
    for (const auto& [name, value] : headers) {
        // A line break would let a value smuggle headers of its own.
        if (is_managed_header(name) || has_line_break(name) || has_line_break(value) || name.empty()) continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    // The body's length is sent even for HEAD, whose body is left out below, so the client learns
    // the size.
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    // HTTP/1.1 keeps the connection by default, so only close must be said; HTTP/1.0 closes by
    // default, so keep-alive must be stated.
    if (!framing.keep_alive) {
        out.append("Connection: close\r\n");
    } else if (framing.http10) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (!framing.head) out.append(body);
    return out;
}

std::string build_http_error(int status, int code, const std::string& text, const HttpFraming& framing) {
    // Example: code 1008 with text "timeout" gives a text/plain body "timeout" and the header
    // x-bd-error-code: 1008.
    return build_http_response(status, "text/plain", {{kErrorCodeHeader, std::to_string(code)}}, text, framing);
}

bool is_proto_content_type(const std::string* content_type) {
    if (content_type == nullptr) return false;
    // Parameters (";charset=...") and letter case do not matter.
    std::string type = content_type->substr(0, content_type->find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t start = type.find_first_not_of(" \t");
    // An empty or whitespace-only type is not protobuf.
    if (start == std::string::npos) return false;
    type.erase(0, start);
    return strcasecmp(type.c_str(), "application/proto") == 0 || strcasecmp(type.c_str(), "application/x-protobuf") == 0;
}

}  // namespace rpc::detail
