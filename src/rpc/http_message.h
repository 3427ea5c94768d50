#pragma once

#include <string>
#include <utility>
#include <vector>

// The HTTP side of a call: what the client sent and what the method answers. A method reads the request
// and fills the response through Controller::http_request() / Controller::http_response(). Neither class
// is safe for concurrent use; each belongs to one call.
namespace rpc {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpRequest {
public:
    // Verb as sent ("GET", "POST", ...).
    const std::string& method() const { return method_; }
    // Path of the URI, percent-decoded, without the query.
    const std::string& path() const { return path_; }
    // Raw text after '?' (empty when there is none).
    const std::string& query() const { return query_; }
    // Finds the query parameter `name`: true and its percent-decoded value when present.
    bool query_value(const std::string& name, std::string* value) const;
    // Header value by case-insensitive name, or nullptr when absent (the first one when repeated).
    const std::string* header(const std::string& name) const;
    const HttpHeaderList& headers() const { return headers_; }
    // What the trailing `*` of a restful mapping matched, normalised: no leading, trailing or doubled '/'.
    // Empty for default URLs and exact mappings.
    const std::string& unresolved_path() const { return unresolved_path_; }
    // The request body as received (de-chunked).
    const std::string& body() const { return body_; }

    void set_method(std::string v) { method_ = std::move(v); }
    void set_path(std::string v) { path_ = std::move(v); }
    void set_query(std::string v) { query_ = std::move(v); }
    void add_header(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
    void set_unresolved_path(std::string v) { unresolved_path_ = std::move(v); }
    std::string* mutable_body() { return &body_; }

private:
    std::string method_;
    std::string path_;
    std::string query_;
    HttpHeaderList headers_;
    std::string unresolved_path_;
    std::string body_;
};

class HttpResponse {
public:
    // Status of a successful call (200 unless set). A failed call is always answered 500 (404 when the
    // service or method is unknown), whatever is set here.
    int status_code() const { return status_code_; }
    void set_status_code(int code) { status_code_ = code; }

    // Content type of the answer. Left empty, a JSON answer is sent as "application/json" and a body
    // written by the method goes without a Content-Type header. Ignored when the server answers the
    // response message in protobuf (the request came as protobuf): that answer always carries the
    // request's content type.
    const std::string& content_type() const { return content_type_; }
    void set_content_type(std::string v) { content_type_ = std::move(v); }

    // Extra headers; setting a name again replaces its value (names compare case-insensitively).
    // Content-Length, Transfer-Encoding and Connection are managed by the server and ignored here.
    void set_header(const std::string& name, std::string value);
    const std::string* header(const std::string& name) const;
    const HttpHeaderList& headers() const { return headers_; }

    // Raw body. When the method writes one, it is sent as is instead of the JSON of the response message.
    const std::string& body() const { return body_; }
    std::string* mutable_body() { return &body_; }

private:
    int status_code_ = 200;
    std::string content_type_;
    HttpHeaderList headers_;
    std::string body_;
};

}  // namespace rpc
