/*
 * Tests KqLogClean, which starts the log cleaning script as a child process from flag values and
 * kills it when destroyed. The fixture changes into a temp dir holding a stub script, so relative
 * flag paths resolve there and the stub's arguments land in args.txt for recorded_args to read.
 * ended_by_kill then reaps the child with waitpid to check which signal ended it. Disabled cases
 * check that nothing is started and that exactly one log record explains why, and build_argv is
 * checked on its own for how it joins paths.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/log_clean.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Works in a temp dir holding bin/log_clean.sh, a stub that records its
// arguments and then waits to be killed.
class LogCleanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // getcwd returns null on failure, so this comparison with 0 holds only when the old
        // directory was saved for TearDown.
        ASSERT_EQ(0, getcwd(old_cwd_, sizeof(old_cwd_)) == nullptr);
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        mkdir("bin", 0755);
        mkdir("logs", 0755);
        write_script("bin/log_clean.sh", 0755);
        FLAGS_log_dir = "logs";
    }
    void TearDown() override { ASSERT_EQ(0, chdir(old_cwd_)); }

    void write_script(const std::string& path, mode_t mode) {
        // Writing to args.tmp and then renaming it means args.txt appears only once it is
        // complete, so recorded_args never reads half a file; exec sleep keeps the same pid alive
        // until it is killed.
        std::ofstream(path) << "printf '%s\\n' \"$0\" \"$@\" > \"" << dir_.path() << "/args.tmp\"\n"
                            << "mv \"" << dir_.path() << "/args.tmp\" \"" << dir_.path() << "/args.txt\"\n"
                            << "exec sleep 30\n";
        // The mode decides the case: 0755 is runnable, while 0644 gives the not-executable case.
        chmod(path.c_str(), mode);
    }

    // The recorded arguments, waiting at most 5 s for the stub to write them.
    std::vector<std::string> recorded_args() {
        std::string file = dir_.path() + "/args.txt";
        // 500 polls of 10 ms make the 5 s limit; if the file never appears, the vector is empty
        // and the caller's comparison fails.
        for (int i = 0; i < 500 && access(file.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits at most 5 s for the child to end; true when it died of SIGKILL
    // (or had already been reaped by the destructor after dying).
    static bool ended_by_kill(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            if (r < 0) return errno == ECHILD;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On timeout the stub is killed, so no sleeper outlives the test.
        kill(pid, SIGKILL);
        return false;
    }

    // Declared first, so it is destroyed last, restoring every flag the test changed after the
    // other members are gone.
    gflags::FlagSaver saver_;
    TempDir dir_;
    char old_cwd_[4096];
};

}  // namespace

TEST_F(LogCleanTest, RelativePathsBecomeAbsoluteAndTheChildIsKilledAtTheEnd) {
    LogCapture capture;
    pid_t pid;
    {
        // The inner scope ends the KqLogClean before ended_by_kill runs, so the destructor's kill
        // is what the wait observes.
        KqLogClean clean;
        pid = clean.pid();
        ASSERT_GT(pid, 0);
        // The stub's $0 is the absolute script path, and the default flag values give 3 and 3 for
        // the last two arguments.
        std::vector<std::string> want = {dir_.path() + "/bin/log_clean.sh", dir_.path() + "/logs", "3", "3"};
        EXPECT_EQ(want, recorded_args());
        EXPECT_EQ(1u, capture.matching("log cleaning is enable, pid: " + std::to_string(pid)).size());
        // Signal 0 only checks that the process exists.
        EXPECT_EQ(0, kill(pid, 0));  // still running
    }
    EXPECT_TRUE(ended_by_kill(pid));
    auto stop = capture.matching("stop log clean process, pid: " + std::to_string(pid));
    ASSERT_EQ(1u, stop.size());
    EXPECT_NE(std::string::npos, stop[0].find("] ~KqLogClean() => "));
}

TEST_F(LogCleanTest, AbsoluteScriptAndCountsArePassedUnchanged) {
    FLAGS_log_clean_sh = dir_.path() + "/bin/log_clean.sh";
    FLAGS_log_dir = "/var/log/somewhere";
    FLAGS_log_clean_days = 7;
    FLAGS_log_clean_count = 12;
    KqLogClean clean;
    ASSERT_GT(clean.pid(), 0);
    std::vector<std::string> want = {FLAGS_log_clean_sh, "/var/log/somewhere", "7", "12"};
    EXPECT_EQ(want, recorded_args());
}

TEST_F(LogCleanTest, DisabledCasesStartNothing) {
    struct Case {
        const char* name;
        bool enabled;
        const char* log_dir;
        const char* script;
        const char* log_line;
    } cases[] = {
        {"flag off", false, "logs", "bin/log_clean.sh", "log cleaning is not enabled"},
        {"no log_dir", true, "", "bin/log_clean.sh", "log cleaning is not enabled"},
        {"no script", true, "logs", "", "log cleaning is not enabled"},
        {"missing script", true, "logs", "bin/none.sh", "log clean script is not executable"},
        {"not executable", true, "logs", "bin/plain.sh", "log clean script is not executable"},
    };
    write_script("bin/plain.sh", 0644);
    for (const auto& c : cases) {
        FLAGS_log_clean = c.enabled;
        FLAGS_log_dir = c.log_dir;
        FLAGS_log_clean_sh = c.script;
        LogCapture capture;
        {
            KqLogClean clean;
            EXPECT_EQ(0, clean.pid()) << c.name;
        }
        auto records = capture.records();
        ASSERT_EQ(1u, records.size()) << c.name;  // nothing logged by the destructor either
        EXPECT_NE(std::string::npos, records[0].text.find(std::string("KqLogClean() => ") + c.log_line)) << c.name;
        // Only the "not enabled" cases log at INFO; a script that cannot be run logs at ERROR.
        EXPECT_EQ(std::string(c.log_line).find("not enabled") != std::string::npos ? google::GLOG_INFO
                                                                                    : google::GLOG_ERROR,
                  records[0].severity)
            << c.name;
    }
    // No case ran the stub, since running it would have written args.txt.
    EXPECT_NE(0, access((dir_.path() + "/args.txt").c_str(), F_OK));
}

TEST(LogCleanArgv, BuiltFromTheWorkingDirectory) {
    gflags::FlagSaver saver;
    FLAGS_log_dir = "logs";
    FLAGS_log_clean_sh = "bin/log_clean.sh";
    std::vector<std::string> want = {"/bin/bash", "/opt/app/bin/log_clean.sh", "/opt/app/logs", "3", "3"};
    EXPECT_EQ(want, KqLogClean::build_argv("/opt/app"));
    // A trailing slash on the directory does not double the separator, and "/" joins to
    // "/bin/log_clean.sh".
    EXPECT_EQ(want, KqLogClean::build_argv("/opt/app/"));
    std::vector<std::string> root = {"/bin/bash", "/bin/log_clean.sh", "/logs", "3", "3"};
    EXPECT_EQ(root, KqLogClean::build_argv("/"));
}
