#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

// A blocking loopback client that writes exactly the bytes a test gives it, so tests control framing,
// chunking and pipelining. Every read is bounded by `timeout_ms`.
class RawClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `rcvbuf` > 0 shrinks the receive buffer before connecting, so that a client that does not read
    // pushes back on the server after a few KB instead of the system's default window.
    explicit RawClient(int port, int timeout_ms = 5000, int rcvbuf = 0) : timeout_ms_(timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<size_t>(n);
        }
    }

    // Sends `bytes` in pieces of `piece` bytes, `gap` apart; false once a send fails (the server closed).
    bool trickle(const std::string& bytes, size_t piece, std::chrono::milliseconds gap) {
        for (size_t off = 0; off < bytes.size(); off += piece) {
            if (off > 0) std::this_thread::sleep_for(gap);
            const std::string part = bytes.substr(off, piece);
            if (::send(fd_, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) return false;
        }
        return true;
    }

    // Ends both directions at once (a send blocked in another thread returns with an error).
    void shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

    // Reads exactly n bytes; fewer when the peer closed or the wait ran out.
    std::string read_bytes(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (pending_.size() < n && fill(deadline)) {
        }
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }

    // Reads one HTTP response (to a HEAD request: without body); false when it did not arrive
    // complete in time.
    bool read_response(Response* out, bool head_request = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.eager(true);
        parser.skip(head_request);
        for (;;) {
            if (!pending_.empty()) {
                boost::system::error_code ec;
                const size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
                pending_.erase(0, used);
                if (ec && ec != boost::beast::http::error::need_more) return false;
                if (parser.is_done()) {
                    *out = parser.release();
                    return true;
                }
                if (!ec && used > 0) continue;
            }
            if (!fill(deadline)) return false;
        }
    }

    // True when the server closed the connection before the wait ran out (unread bytes are skipped).
    bool wait_closed() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (fill(deadline)) pending_.clear();
        return closed_;
    }

private:
    // Appends what arrives before `deadline`; false on timeout, close or error.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    int timeout_ms_;
    bool closed_ = false;
    std::string pending_;
};

// Builds a request with a Content-Length body.
inline std::string http_request(const std::string& verb, const std::string& target, const std::string& body = "",
                                const std::string& extra_headers = "") {
    std::string r = verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!body.empty() || verb == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}
