#pragma once

#include <string>

#include "rpc/http_message.h"

// Writing HTTP answers. Pure functions, safe from any thread.
namespace rpc::detail {

// Header that carries the error code of a failed call, so that clients of the binary protocol's
// family report the same code over HTTP.
inline constexpr const char* kErrorCodeHeader = "x-bd-error-code";

// How the answer is framed, from the request it answers.
struct HttpFraming {
    bool keep_alive = true;
    bool http10 = false;
    bool head = false;  // HEAD: the length is sent, the body is not
};

// One complete answer. Headers the server manages (Content-Length, Transfer-Encoding, Connection,
// Content-Type) and names or values holding a line break are left out of `headers`.
std::string build_http_response(int status, const std::string& content_type, const HttpHeaderList& headers,
                                const std::string& body, const HttpFraming& framing);

// A failed call: `status`, the text as a text/plain body and `code` in kErrorCodeHeader.
std::string build_http_error(int status, int code, const std::string& text, const HttpFraming& framing);

// True for the content types whose bodies are binary protobuf.
bool is_proto_content_type(const std::string* content_type);

}  // namespace rpc::detail
