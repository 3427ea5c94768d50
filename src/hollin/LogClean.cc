/*
 * Deletes old glog files from FLAGS_log_dir, keeping the newest --log_keep_count per severity. The
 * constructor sets an inotify watch for creations, files what the directory already holds, then
 * starts a thread that polls the watch and files each new name. Each name passes parse_name; an
 * accepted file joins its severity's priority queue, and a push that makes the queue longer than
 * the keep count unlinks and pops the queue's top, the smallest stamp. The constructor fills the
 * queues before the thread starts, and only that thread touches them afterwards.
 */
#include "hollin/LogClean.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

DEFINE_int32(log_keep_count, 3, "keep log count");

namespace {

// Empty pieces are dropped, and the text after the last dot is kept because the loop runs while
// start <= size: "a..b." gives {a, b}.
std::vector<std::string> split_dots(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        if (dot > start) parts.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool is_severity(const std::string& s) { return s == "INFO" || s == "WARNING" || s == "ERROR" || s == "FATAL"; }

// glog's YYYYMMDD-HHMMSS
bool is_stamp(const std::string& s) {
    // Fifteen characters, a dash at index 8 and digits everywhere else; the digits' ranges are not
    // checked.
    if (s.size() != 15 || s[8] != '-') return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

}  // namespace

bool LogClean::parse_name(const std::string& name, LogFileInfo* info) {
    // Exactly seven parts: a program or host name that itself holds a dot gives more, and such a
    // file is never filed or deleted.
    std::vector<std::string> parts = split_dots(name);
    // Only glog's own log files: anything else in the directory is never deleted.
    if (parts.size() != 7 || parts[3] != "log" || !is_severity(parts[4]) || !is_stamp(parts[5])) return false;
    // Only host, severity and stamp are kept; the caller sets path, and pid and user are dropped.
    info->host = parts[1];
    info->severity = parts[4];
    info->time = parts[5];
    return true;
}

LogClean::LogClean() {
    // On any early return no thread starts, watching() is false and nothing is deleted; a
    // descriptor already opened is closed by the destructor.
    if (FLAGS_log_dir.empty()) {
        LOG(WARNING) << "log_dir is empty, remove logs is invalid";
        return;
    }
    dir_ = FLAGS_log_dir;
    fd_ = inotify_init();
    if (fd_ == -1) {
        LOG(ERROR) << "inotify init fail";
        return;
    }
    if (inotify_add_watch(fd_, dir_.c_str(), IN_CREATE) == -1) {
        LOG(ERROR) << "cannot watch " << dir_ << ", error: " << strerror(errno);
        return;
    }
    // The scan runs before the thread exists, so the queues never have two writers.
    _load_logs();
    thread_ = std::make_shared<std::thread>(&LogClean::_listen_events, this);
}

LogClean::~LogClean() {
    // The thread sees stop_ within one 100 ms poll timeout, so the join waits about that long plus
    // any batch being handled.
    stop_ = true;
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void LogClean::_load_logs() {
    DIR* dir = opendir(dir_.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_REG) _add_log(entry->d_name);
    }
    closedir(dir);
}

void LogClean::_listen_events() {
    while (!stop_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        int n = poll(&pfd, 1, 100);
        // Any poll error but EINTR ends the thread for good; files created afterwards are no
        // longer filed.
        if (n == -1) {
            if (errno == EINTR) continue;
            LOG(ERROR) << "listen log directory fail.";
            return;
        }
        if (n > 0 && (pfd.revents & POLLIN)) _handle_events();
    }
}

void LogClean::_handle_events() {
    // One read returns whole records, possibly several; each is a fixed header followed by ev->len
    // name bytes, padding included, so the offset moves by both until a full header no longer
    // fits.
    ssize_t len = read(fd_, buffer_, sizeof(buffer_));
    if (len <= 0) return;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer_ + off);
        if ((ev->mask & IN_CREATE) && ev->len > 0) _add_log(ev->name);
        off += sizeof(struct inotify_event) + ev->len;
    }
}

void LogClean::_add_log(const char* file_name) {
    LogFileInfo info;
    if (!parse_name(file_name, &info)) return;
    info.path = dir_ + "/" + file_name;
    _add_log(info);
}

// operator[] makes an empty queue the first time a severity is seen.
void LogClean::_add_log(const LogFileInfo& info) { _add_log(queues_[info.severity], info); }

void LogClean::_add_log(std::priority_queue<LogFileInfo>& queue, const LogFileInfo& info) {
    queue.push(info);
    // A keep count of 0 or less disables deletion. With 3, the fourth push makes size 4 > 3 and
    // the smallest stamp is unlinked, which is the new file itself when its stamp is the oldest;
    // fixed-width stamps make string order match time order.
    if (FLAGS_log_keep_count > 0 && queue.size() > static_cast<size_t>(FLAGS_log_keep_count)) {
        const std::string& path = queue.top().path;
        if (unlink(path.c_str()) == 0)
            VLOG(3) << "remove old log: " << path;
        else
            LOG(WARNING) << "remove old log fail: " << path << ", error: " << strerror(errno);
        // Dropped either way: a file that cannot be deleted is not retried.
        queue.pop();
    }
}

time_t to_time(const std::string& stamp) {
    struct tm tm_v = {};
    if (sscanf(stamp.c_str(), "%4d%2d%2d-%2d%2d%2d", &tm_v.tm_year, &tm_v.tm_mon, &tm_v.tm_mday, &tm_v.tm_hour,
               &tm_v.tm_min, &tm_v.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0; tm_isdst = -1 lets mktime decide
    // daylight time in the local zone.
    tm_v.tm_year -= 1900;
    tm_v.tm_mon -= 1;
    tm_v.tm_isdst = -1;
    return mktime(&tm_v);
}
