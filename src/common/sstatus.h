#pragma once

#include <string>
#include <utility>

// Result of an operation: code 0 means success. The code and message travel
// unchanged into RPC responses (see common/jz_response.h).
// A value type; not synchronised.
class SStatus {
public:
    SStatus() : code_(0), msg_("ok") {}
    SStatus(int code, std::string message) : code_(code), msg_(std::move(message)) {}
    SStatus(const SStatus&) = default;
    SStatus& operator=(const SStatus&) = default;

    // The source is left with an empty message; its code must not be relied on.
    SStatus(SStatus&& other) noexcept : code_(0) { swap(other); }
    SStatus& operator=(SStatus&& other) noexcept {
        swap(other);
        return *this;
    }

    bool ok() const { return code_ == 0; }
    int code() const { return code_; }
    std::string message() const { return msg_; }

private:
    void swap(SStatus& other) noexcept {
        std::swap(code_, other.code_);
        msg_.swap(other.msg_);
    }

    int code_;
    std::string msg_;
};
