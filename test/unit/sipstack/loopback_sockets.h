// Plain sockets on loopback that the stack tests use as peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace sipstack {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) connected to 127.0.0.1:port.
inline int connect_to(uint16_t port, int type) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return s;
}

// A UDP socket bound to a free loopback port; *at gets its address. -1 on failure.
inline int loopback_udp(sockaddr_in* at) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*at);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(at), sizeof(*at)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(at), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

}  // namespace sipstack
