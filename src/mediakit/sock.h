#pragma once

#include <cstdint>
#include <string>

// Small value types shared by the library's network pieces.
namespace toolkit {

// Why a connection or an operation ended; code 0 means no error.
struct SockException {
    enum Code : int { kSuccess = 0, kEof = 1, kTimeout = 2, kRefused = 3, kShutdown = 4, kOther = 5 };
    SockException() = default;
    SockException(int c, std::string w) : code(c), what(std::move(w)) {}
    explicit operator bool() const { return code != kSuccess; }
    int code = kSuccess;
    std::string what;
};

// The two ends of a connection.
struct SockInfo {
    std::string local_ip;
    uint16_t local_port = 0;
    std::string peer_ip;
    uint16_t peer_port = 0;
};

}  // namespace toolkit
