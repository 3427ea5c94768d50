#pragma once

// hollin: keeps glog's log directory from growing without bound.
//
// While a LogClean object lives, a watcher thread files every glog log file
// of the directory (those present at construction and those created later)
// into one queue per severity, oldest on top by the time stamp in the name,
// and deletes the oldest file of a severity as soon as that severity holds
// more than --log_keep_count files. Only names of glog's log-file form are
// ever touched. The library takes glog and gflags from the program that loads
// it, so there is one flag registry and one glog in the process.
//
// Create one object after the flags are parsed; destroy it on the same thread.

#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>

#include <gflags/gflags_declare.h>

DECLARE_int32(log_keep_count);

class LogClean {
public:
    // Taken from one glog file name: program.host.user.log.SEVERITY.YYYYMMDD-HHMMSS.pid
    struct LogFileInfo {
        std::string host;
        std::string severity;
        std::string time;
        std::string path;

        // Reversed, so that a priority queue's top is the oldest file.
        bool operator<(const LogFileInfo& other) const { return time > other.time; }
    };

    LogClean();
    ~LogClean();
    LogClean(const LogClean&) = delete;
    LogClean& operator=(const LogClean&) = delete;

    // Files every regular file already in the log directory.
    void _load_logs();
    // The watcher thread's loop, until the destructor sets stop.
    void _listen_events();
    // Reads and handles one batch of inotify records.
    void _handle_events();
    // Files one file by name (ignored unless glog's log-file form).
    void _add_log(const char* file_name);
    void _add_log(const LogFileInfo& info);
    // Pushes and, past the keep count, deletes the queue's oldest file.
    void _add_log(std::priority_queue<LogFileInfo>& queue, const LogFileInfo& info);

    // True while the watcher thread runs.
    bool watching() const { return thread_ != nullptr; }

    // Splits a glog log-file name; false unless it has glog's form.
    static bool parse_name(const std::string& name, LogFileInfo* info);

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::shared_ptr<std::thread> thread_;
    std::map<std::string, std::priority_queue<LogFileInfo>> queues_;
    std::string dir_;
    alignas(8) char buffer_[4096];
};

// "YYYYMMDD-HHMMSS" as local time; 0 when it does not read six fields.
time_t to_time(const std::string& stamp);
