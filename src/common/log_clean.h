#pragma once

#include <sys/types.h>

#include <gflags/gflags_declare.h>

#include <string>
#include <vector>

DECLARE_bool(log_clean);
DECLARE_int32(log_clean_days);
DECLARE_int32(log_clean_count);
DECLARE_string(log_clean_sh);

// Runs the external log clean-up script (/bin/bash <script> <log_dir> <days>
// <count>) as a child process for the object's lifetime; the destructor kills
// it. Paths relative to the working directory are made absolute. Never fails
// towards its caller: a disabled or unusable script is logged once and no
// child runs. Create and destroy it on one thread.
class KqLogClean {
public:
    KqLogClean();
    ~KqLogClean();
    KqLogClean(const KqLogClean&) = delete;
    KqLogClean& operator=(const KqLogClean&) = delete;

    // The child's process id; 0 when none was started.
    pid_t pid() const { return pid_; }

    // The child's argument list for the current flags and working directory
    // `cwd` (exposed for tests).
    static std::vector<std::string> build_argv(const std::string& cwd);

private:
    pid_t pid_ = 0;
};
