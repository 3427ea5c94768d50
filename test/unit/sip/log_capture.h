// Collects glog records for the lifetime of the object, so tests can assert on log texts.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
              const char* message, size_t message_len) override {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back({severity, std::string(message, message_len)});
    }

    // Number of records of at least `severity` whose text contains `needle`.
    int count(const std::string& needle, google::LogSeverity severity = google::GLOG_INFO) const {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& r : records_)
            if (r.severity >= severity && r.text.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    struct Record {
        google::LogSeverity severity;
        std::string text;
    };
    mutable std::mutex mu_;
    std::vector<Record> records_;
};
