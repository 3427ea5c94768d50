#include "common/kq_log/buffered_log_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <vector>

namespace kq_log {

namespace {

// What a batch buffer keeps after a burst.
constexpr size_t kKeptBatchBytes = size_t(1) << 20;

}  // namespace

BufferedLogger::BufferedLogger(google::base::Logger* target, size_t max_pending_bytes,
                               std::function<void()> on_due)
    : target_(target),
      max_pending_(max_pending_bytes),
      due_bytes_(std::max<size_t>(1, max_pending_bytes / 4)),
      on_due_(std::move(on_due)) {}

void BufferedLogger::Write(bool force_flush, time_t timestamp, const char* message, size_t length) {
    // glog ends a fatal record with an empty forced write to every file before it aborts; the record
    // itself starts with its severity letter.
    const bool fatal = (length == 0 && force_flush) || (length > 0 && message[0] == 'F');
    bool became_due = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() + length > max_pending_) {
            ++dropped_;
        } else if (length > 0) {
            if (pending_.empty()) first_timestamp_ = timestamp;
            pending_.append(message, length);
        }
        if (!due_ && (force_flush || pending_.size() >= due_bytes_)) became_due = due_ = true;
    }
    if (fatal) {
        Flush();
    } else if (became_due && on_due_) {
        on_due_();
    }
}

bool BufferedLogger::drain() {
    std::lock_guard<std::mutex> writing(target_mutex_);
    time_t timestamp = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch_.swap(pending_);
        timestamp = first_timestamp_;
        due_ = false;
        dropped = dropped_;
    }
    if (dropped != dropped_reported_) {
        char line[128];
        const int n = std::snprintf(line, sizeof(line), "buffered log: %llu records dropped while the file fell behind\n",
                                    static_cast<unsigned long long>(dropped - dropped_reported_));
        if (n > 0) batch_.append(line, static_cast<size_t>(n));
        dropped_reported_ = dropped;
        if (timestamp == 0) timestamp = std::time(nullptr);
    }
    if (batch_.empty()) return false;
    // Forced, so that each batch leaves the stdio buffer as one write and is in the file within the
    // writer's interval.
    target_->Write(true, timestamp, batch_.data(), batch_.size());
    // A batch grown by a burst is not kept for ever.
    if (batch_.capacity() > kKeptBatchBytes) {
        std::string().swap(batch_);
    } else {
        batch_.clear();
    }
    return true;
}

void BufferedLogger::Flush() {
    drain();
    std::lock_guard<std::mutex> writing(target_mutex_);
    target_->Flush();
}

uint32_t BufferedLogger::LogSize() { return target_->LogSize(); }

uint64_t BufferedLogger::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

size_t BufferedLogger::pending_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

namespace {

// The installed loggers and their writer. Never destroyed: glog may log from any thread until the
// process ends, and the exit handler still writes through them.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false;
    std::vector<BufferedLogger*> loggers;
    int interval_ms = 100;

    void on_due() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            due = true;
        }
        wake.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return due; });
            due = false;
            lock.unlock();
            for (BufferedLogger* logger : loggers) logger->drain();
            lock.lock();
        }
    }
};

std::atomic<Writer*> g_writer{nullptr};
std::once_flag g_install_once;

}  // namespace

void install_buffered_log_files(int interval_ms, size_t max_pending_bytes) {
    std::call_once(g_install_once, [interval_ms, max_pending_bytes] {
        auto* writer = new Writer();
        writer->interval_ms = std::max(1, interval_ms);
        for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
            auto* logger = new BufferedLogger(google::base::GetLogger(severity), max_pending_bytes,
                                              [writer] { writer->on_due(); });
            writer->loggers.push_back(logger);
            // glog owns it from here and nothing replaces it, so it lives as long as the process.
            google::base::SetLogger(severity, logger);
        }
        g_writer.store(writer);
        std::thread([writer] {
            pthread_setname_np(pthread_self(), "log-writer");
            writer->run();
        }).detach();
        std::atexit(flush_buffered_log_files);
    });
}

void flush_buffered_log_files() {
    Writer* writer = g_writer.load();
    if (!writer) return;
    for (BufferedLogger* logger : writer->loggers) logger->Flush();
}

uint64_t buffered_log_files_dropped() {
    Writer* writer = g_writer.load();
    if (!writer) return 0;
    uint64_t total = 0;
    for (BufferedLogger* logger : writer->loggers) total += logger->dropped();
    return total;
}

}  // namespace kq_log
