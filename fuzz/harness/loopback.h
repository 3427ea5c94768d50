// Blocking loopback sockets for the fuzz targets that reach a component through its real network
// entry point. Every call is bounded in time, so a peer that stops answering costs a wait, not a hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_net {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connected socket, or -1 (errno says why). A connect that a signal interrupts (libFuzzer's timer
// alarm, say) is made again on a new socket.
inline int connect_to(uint16_t port) {
    const sockaddr_in a = loopback(port);
    int s = -1;
    for (;;) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) break;
        const int err = errno;
        close(s);
        errno = err;
        if (err != EINTR) return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// A listening socket on an ephemeral loopback port (stored in *port), or -1.
inline int listen_on(uint16_t* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// The next connection within timeout_ms, or -1.
inline int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// False when the peer is gone.
inline bool write_all(int s, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends what one read within timeout_ms brings to *out; false when nothing came or the peer closed.
inline bool read_some(int s, int timeout_ms, std::string* out) {
    char buf[16384];
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
}

// Appends what arrives to *out until the peer closes or nothing came for idle_ms; true when it closed.
inline bool read_until_quiet(int s, int idle_ms, std::string* out) {
    char buf[16384];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, idle_ms) <= 0) return false;
        const ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace fuzz_net
