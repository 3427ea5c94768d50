/*
 * Registers itself as a glog sink for its whole lifetime, so every record logged between
 * construction and destruction passes through send. send appends the severity and message text
 * under a mutex. records returns a copy taken under that lock, and matching filters that copy by
 * substring, so callers never hold the lock while they inspect records.
 */
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

// Collects the glog records written while it lives.
class LogCapture : public google::LogSink {
public:
    struct Record {
        google::LogSeverity severity;
        std::string text;
    };

    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t message_len) override {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back({severity, std::string(message, message_len)});
    }

    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_;
    }

    // The texts that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.text.find(needle) != std::string::npos) out.push_back(r.text);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Record> records_;
};
