#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

// Incremental HTTP/1.x request reader for one connection: Content-Length and chunked bodies, several
// requests back to back in one buffer (pipelining). Not thread-safe; one per connection.
namespace rpc::detail {

class HttpReader {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    enum class Status {
        kNeedMore,  // every byte given was used; call again with more
        kRequest,   // *out holds a complete request; bytes after it were not used
        kBad,       // malformed or over a limit; the stream cannot be read any further
    };

    // Reads from the start of `in`. *used tells how many bytes were consumed, whatever the status.
    Status read(std::string_view in, size_t* used, Request* out, std::string* error);

    // True once per request whose header is complete and asks for "Expect: 100-continue" while its
    // body has not arrived yet.
    bool take_continue();

    // Nothing buffered inside the reader (no request partly read).
    bool idle() const { return !parser_.has_value(); }
    // Bytes of a request were given and its head (request line and headers) is not complete yet.
    bool in_head() const { return parser_.has_value() && !parser_->is_header_done(); }

private:
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool continue_checked_ = false;
};

}  // namespace rpc::detail
