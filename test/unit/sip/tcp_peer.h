// A device stand-in that opens one TCP connection to a SIP context and reads whole messages from it
// (headers, then Content-Length bytes). Every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

class TcpPeer {
public:
    explicit TcpPeer(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        // After connect, getsockname gives the port the kernel picked for this end, which
        // local_port reports.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        local_port_ = ntohs(a.sin_port);
    }
    ~TcpPeer() { close(fd_); }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool connected() const { return connected_; }
    uint16_t local_port() const { return local_port_; }

    void send(const std::string& text) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        ::send(fd_, crlf.data(), crlf.size(), MSG_NOSIGNAL);
    }

    // The next whole message; "" when none came within timeout_ms.
    std::string receive(int timeout_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The message runs to the blank line plus 4 bytes for CRLFCRLF plus the body:
                // headers ending at offset 100 with Content-Length: 5 make 109 bytes.
                size_t total = end + 4 + content_length(buf_.substr(0, end));
                if (buf_.size() >= total) {
                    std::string msg = buf_.substr(0, total);
                    buf_.erase(0, total);
                    return msg;
                }
            }
            // The time left is worked out again on each pass, so several partial reads together
            // still end at the one deadline.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "";
            char tmp[8192];
            ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
            // A closed connection (n == 0) or an error gives "" like a timeout, and any partial
            // message stays in buf_.
            if (n <= 0) return "";
            buf_.append(tmp, n);
        }
    }

private:
    static size_t content_length(const std::string& headers) {
        // The search matches case exactly and also tries the compact form "l:". The leading CRLF
        // keeps it from matching inside another header's value, and a message with neither header
        // counts as having no body.
        for (const char* name : {"\r\nContent-Length:", "\r\nl:"}) {
            size_t at = headers.find(name);
            if (at != std::string::npos)
                return std::strtoul(headers.c_str() + at + std::strlen(name), nullptr, 10);
        }
        return 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    uint16_t local_port_ = 0;
    std::string buf_;
};
