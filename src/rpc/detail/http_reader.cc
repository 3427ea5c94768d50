/*
 * Feeds bytes to a Beast request parser kept across calls, so a request split over several reads
 * resumes where it stopped. A fresh parser is made for each request and dropped once that request
 * completes or fails.
 */
#include "rpc/detail/http_reader.h"

#include <strings.h>

#include "rpc/detail/frame.h"

namespace rpc::detail {

namespace http = boost::beast::http;

HttpReader::Status HttpReader::read(std::string_view in, size_t* used, Request* out, std::string* error) {
    *used = 0;
    while (*used < in.size()) {
        if (!parser_) {
            parser_.emplace();
            // Eager parsing lets one put go on into the body instead of stopping after the header;
            // bodies are capped at the binary frame limit.
            parser_->eager(true);
            parser_->header_limit(64 * 1024);
            parser_->body_limit(kMaxFrameBodySize);
            // A new request may again ask for 100-continue, so take_continue answers once per
            // parser.
            continue_checked_ = false;
        }
        boost::system::error_code ec;
        const size_t n = parser_->put(boost::asio::buffer(in.data() + *used, in.size() - *used), ec);
        *used += n;
        if (ec == http::error::need_more) return Status::kNeedMore;
        if (ec) {
            *error = ec.message();
            parser_.reset();
            return Status::kBad;
        }
        if (parser_->is_done()) {
            *out = parser_->release();
            parser_.reset();
            return Status::kRequest;
        }
        // No bytes used and no other outcome: stop instead of looping forever.
        if (n == 0) break;
    }
    return Status::kNeedMore;
}

bool HttpReader::take_continue() {
    // Once the body is fully parsed, the client needs no 100 Continue any more.
    if (!parser_ || continue_checked_ || !parser_->is_header_done() || parser_->is_done()) return false;
    continue_checked_ = true;
    const auto& fields = parser_->get();
    const auto it = fields.find(http::field::expect);
    if (it == fields.end()) return false;
    const boost::beast::string_view v = it->value();
    return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
}

}  // namespace rpc::detail
