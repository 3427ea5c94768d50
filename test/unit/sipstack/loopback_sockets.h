// Plain sockets on loopback that the stack tests use as peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sipstack {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) connected to 127.0.0.1:port; with `receive_buffer`, its
// receive buffer that size (set before the connection, so that the window is small from the start).
inline int connect_to(uint16_t port, int type, int receive_buffer = 0) {
    int s = socket(AF_INET, type, 0);
    if (receive_buffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return s;
}

// A UDP socket bound to `ip` (a loopback address: any of 127.0.0.0/8) and `port` (0: a free one); *at
// gets its address. -1 on failure.
inline int loopback_udp(sockaddr_in* at, const char* ip = "127.0.0.1", uint16_t port = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &at->sin_addr) != 1) {
        if (s >= 0) close(s);
        return -1;
    }
    socklen_t len = sizeof(*at);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(at), sizeof(*at)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(at), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// A UDP socket on loopback standing for a peer of the stack (by default on 127.0.0.1, a free port): its
// reads give up after 300 ms.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char* ip = "127.0.0.1", uint16_t port = 0)
        : fd_(loopback_udp(&at_, ip, port)) {
        timeval tv{0, 300 * 1000};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~LoopbackPeer() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return ntohs(at_.sin_port); }
    // The next datagram, or "" when none came within 300 ms (with `wait` false: none was there).
    std::string receive(bool wait = true) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), wait ? 0 : MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Whether all of `text` left for 127.0.0.1:port.
    bool send_to(uint16_t port, const std::string& text) {
        sockaddr_in to = at_;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(text.size());
    }

private:
    sockaddr_in at_{};
    int fd_;
};

}  // namespace sipstack
