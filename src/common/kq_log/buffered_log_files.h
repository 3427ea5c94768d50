#pragma once

// Buffered log files: glog's records reach its files through a writer thread.
//
// glog writes every record to its log files while it holds its one process-wide lock, so each
// logging thread waits there for a stdio copy that becomes a write(2) whenever the stdio buffer
// fills, and for a flush after every warning or error. With a BufferedLogger in front of each
// severity's file, what happens under that lock is one copy into memory; a writer thread hands the
// collected text to glog's own file objects (same names, rotation and headers, so the log sweeper
// sees the files it always saw), many records per write.
//
// Records reach the files within the writer's interval; a warning or error wakes it at once. A fatal
// record, and glog's flush before it aborts, are written synchronously, as are explicit flushes
// (google::FlushLogFiles, exit). Text waiting for the disk is bounded: past the bound records are
// dropped and counted, and the count is written to that file once there is room again.
//
// Thread-safe: any thread may log, flush or read the counters at any time.

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace kq_log {

class BufferedLogger : public google::base::Logger {
public:
    // `target` receives the collected text and is not owned (glog keeps its file objects for the life
    // of the process). At most `max_pending_bytes` wait for the writer. `on_due` (may be empty) runs
    // once a batch is due (a forced record, or a quarter of the bound waiting), once until drained.
    BufferedLogger(google::base::Logger* target, size_t max_pending_bytes, std::function<void()> on_due = {});

    // Called by glog under its lock: copies the record. A fatal record (or glog's empty forced write
    // before it aborts) also writes everything pending before returning.
    void Write(bool force_flush, time_t timestamp, const char* message, size_t length) override;
    // Writes everything pending now and flushes the file.
    void Flush() override;
    uint32_t LogSize() override;

    // Hands what is pending to the target in one write; false when nothing was written.
    bool drain();

    uint64_t dropped() const;
    size_t pending_bytes() const;

private:
    google::base::Logger* const target_;
    const size_t max_pending_;
    const size_t due_bytes_;
    const std::function<void()> on_due_;

    mutable std::mutex mutex_;  // pending_ and its companions; held for a copy only
    std::string pending_;
    time_t first_timestamp_ = 0;
    bool due_ = false;
    uint64_t dropped_ = 0;

    std::mutex target_mutex_;  // one writer into the target at a time
    std::string batch_;        // the text being written, swapped with pending_
    uint64_t dropped_reported_ = 0;
};

// Puts a BufferedLogger in front of each severity's log file and starts the writer thread, which
// wakes every `interval_ms` (or at once for a warning, an error or a full batch). Later calls do
// nothing. Call once the flags are parsed. Pending text is also written at exit.
void install_buffered_log_files(int interval_ms = 100, size_t max_pending_bytes = size_t(16) << 20);
// Writes what every installed logger holds, now.
void flush_buffered_log_files();
// Records dropped so far over all severities (0 when not installed).
uint64_t buffered_log_files_dropped();

}  // namespace kq_log
