/*
 * Runs the log clean-up script as a child process for as long as a KqLogClean lives. The
 * constructor checks the flags and the script, builds the whole argument vector with build_argv
 * before fork, and leaves the child only execv and raw writes to stderr. The destructor kills the
 * child with SIGKILL.
 */
#include "common/log_clean.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/kq_log.h"

DEFINE_bool(log_clean, true, "start log clean process");
DEFINE_int32(log_clean_days, 3, "how long ago to clean up");
DEFINE_int32(log_clean_count, 3, "how much to clean up");
DEFINE_string(log_clean_sh, "bin/log_clean.sh", "name of clean log script");

// Relative paths are joined to cwd. With cwd "/opt/gw", log_dir "logs" and the default script and
// counts this gives {"/bin/bash", "/opt/gw/bin/log_clean.sh", "/opt/gw/logs", "3", "3"}; absolute
// paths are kept as they are.
std::vector<std::string> KqLogClean::build_argv(const std::string& cwd) {
    std::string dir = cwd;
    // The separator is added only when missing, so "/opt/gw" and "/opt/gw/" give the same paths;
    // an empty cwd becomes "/".
    if (dir.empty() || dir.back() != '/') dir += '/';
    auto absolute = [&](const std::string& p) { return !p.empty() && p[0] == '/' ? p : dir + p; };
    return {"/bin/bash", absolute(FLAGS_log_clean_sh), absolute(FLAGS_log_dir), std::to_string(FLAGS_log_clean_days),
            std::to_string(FLAGS_log_clean_count)};
}

KqLogClean::KqLogClean() {
    if (!FLAGS_log_clean || FLAGS_log_dir.empty() || FLAGS_log_clean_sh.empty()) {
        KQLOG_INFO << "log cleaning is not enabled";
        return;
    }
    if (access(FLAGS_log_clean_sh.c_str(), X_OK) != 0) {
        KQLOG_ERROR << "log clean script is not executable";
        return;
    }

    // Everything the child needs is prepared here: after fork, in a process
    // with other threads, the child may only make async-signal-safe calls.
    char cwd[4096];
    // An empty cwd makes build_argv resolve relative paths from "/".
    if (!getcwd(cwd, sizeof(cwd))) cwd[0] = '\0';
    std::vector<std::string> args = build_argv(cwd);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until execv;
    // both are locals of this constructor.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Static storage, so the child can write it without building anything.
    static const char kFail[] = "create log cleanning process fail: ";

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        KQLOG_ERROR << "start log cleaning process fail, errno: " << err << ", " << strerror(err);
        return;
    }
    if (pid == 0) {
        execv("/bin/bash", argv.data());
        const char* why = strerrordesc_np(errno);
        ssize_t ignored = write(STDERR_FILENO, kFail, sizeof(kFail) - 1);
        if (why) ignored = write(STDERR_FILENO, why, strlen(why));
        ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        _exit(1);  // never run the parent's atexit handlers or flush its buffers twice
    }
    // Only the parent gets here. pid_ stays 0 on every early return, which makes the destructor do
    // nothing.
    pid_ = pid;
    KQLOG_INFO << "log cleaning is enable, pid: " << pid_;
}

KqLogClean::~KqLogClean() {
    if (pid_ <= 0) return;
    // SIGKILL cannot be caught or ignored; WNOHANG keeps the destructor from blocking while the
    // child exits.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, WNOHANG);
    KQLOG_INFO << "stop log clean process, pid: " << pid_;
}
