/*
 * Exercises the KQ logging front ends built on glog: cglog and the CGLOG macros, the KqLogWrapper
 * stream and KQLOG macros, the VLOG twin, API request and response logging, and the direct
 * INFO-file path. Most tests catch records with a LogCapture, and looped cases create a fresh one
 * so each counts only its own records. FLAGS_v is saved and restored around each fixture test
 * because level filtering reads it. The DirectInfoRecords fixture swaps glog's INFO logger for an
 * in-memory file, enables direct writing to it, and checks those lines against the ones glog
 * formats itself.
 */
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/kq_log.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "pb_json_test.pb.h"

namespace {

// Shared fixture: capture_ collects the test body's records, and the verbosity flag is restored
// afterwards so one test's FLAGS_v cannot hide another test's records.
class KqLogTest : public ::testing::Test {
protected:
    void SetUp() override { saved_v_ = FLAGS_v; }
    void TearDown() override { FLAGS_v = saved_v_; }
    int saved_v_ = 0;
    LogCapture capture_;
};

}  // namespace

// Levels 0, 1 and 2 map to INFO, WARNING and ERROR with ANSI green, yellow and red; out-of-range
// levels such as 7 or -1 fall back to INFO in green.
TEST_F(KqLogTest, CglogLevelsColoursAndPrefix) {
    struct Case {
        int level;
        google::LogSeverity severity;
        const char* colour;
    } cases[] = {
        {0, google::GLOG_INFO, "32m"},  {1, google::GLOG_WARNING, "33m"}, {2, google::GLOG_ERROR, "31m"},
        {7, google::GLOG_INFO, "32m"},  {-1, google::GLOG_INFO, "32m"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        KqHollines::cglog("/src/a.cc", 12, "Fn", (KqHollines::LogLevel)c.level, "v=%d %s", 7, "x");
        auto records = capture.records();
        ASSERT_EQ(1u, records.size()) << c.level;
        EXPECT_EQ(c.severity, records[0].severity) << c.level;
        // cglog's layout has no space between "]" and the function name, unlike KqLogWrapper's.
        EXPECT_EQ(std::string("\033[") + c.colour + "KQLOG[ /src/a.cc:12 ]Fn() => v=7 x\033[0m", records[0].text)
            << c.level;
    }
}

TEST_F(KqLogTest, CglogCutsAt16382Characters) {
    std::string longer(20000, 'a');
    CGLOG_INFO("%s", longer.c_str());
    auto records = capture_.records();
    ASSERT_EQ(1u, records.size());
    const std::string& text = records[0].text;
    // The 6 skips "() => ", so start..end spans only the formatted message between the prefix and
    // the colour reset.
    size_t start = text.find("() => ") + 6;
    size_t end = text.rfind("\033[0m");
    EXPECT_EQ(16382u, end - start);

    // Exactly at the limit nothing is lost.
    LogCapture exact;
    // A message of exactly 16382 characters must come through whole, reset code included, so the
    // cut starts only beyond that length.
    std::string fits(16382, 'b');
    CGLOG_WARN("%s", fits.c_str());
    auto r2 = exact.records();
    ASSERT_EQ(1u, r2.size());
    EXPECT_NE(std::string::npos, r2[0].text.find(fits + "\033[0m"));
}

TEST_F(KqLogTest, MacrosCaptureCallerPosition) {
    // Set one line above the macro, so it equals the line the macro records.
    int line = __LINE__ + 1;
    CGLOG_ERROR("boom");
    auto records = capture_.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos, records[0].text.find(std::string(__FILE__) + ":" + std::to_string(line) + " ]"));
    EXPECT_NE(std::string::npos, records[0].text.find("]TestBody() => boom"));
}

// With FLAGS_v at 3, every level in the table is printed, so only severity and colour are
// compared. Levels 7 to 9 become WARNING and 10 becomes ERROR. Unknown level 20 is INFO in cyan.
TEST_F(KqLogTest, WrapperLevelTable) {
    FLAGS_v = 3;
    struct Case {
        int level;
        google::LogSeverity severity;
        const char* colour;
    } cases[] = {
        {0, google::GLOG_INFO, "36m"},    {3, google::GLOG_INFO, "36m"},    {4, google::GLOG_INFO, "37m"},
        {5, google::GLOG_INFO, "36m"},    {6, google::GLOG_INFO, "32m"},    {7, google::GLOG_WARNING, "34m"},
        {8, google::GLOG_WARNING, "33m"}, {9, google::GLOG_WARNING, "36m"}, {10, google::GLOG_ERROR, "31m"},
        {20, google::GLOG_INFO, "36m"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // The temporary is destroyed at the end of the statement, which is when the streamed text
        // is emitted as one record.
        KqLogWrapper("/src/b.cc", 3, "Go", (KqLogWrapper::Level_e)c.level) << "n=" << 5 << ' ' << 1.5;
        auto records = capture.records();
        ASSERT_EQ(1u, records.size()) << c.level;
        EXPECT_EQ(c.severity, records[0].severity) << c.level;
        EXPECT_EQ(std::string("\033[") + c.colour + "KQLOG[ /src/b.cc:3 ] Go() => n=5 1.5\033[0m", records[0].text)
            << c.level;
    }
}

// Level 4 and the unknown level 99 need verbosity 3. Level 5 needs only 2, so the needed verbosity
// is not monotonic in the level.
TEST_F(KqLogTest, WrapperVerboseLevelsFollowTheVerbosityFlag) {
    // level -> the glog verbosity it needs
    struct Case {
        int level;
        int needs;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 2}, {99, 3}};
    for (const auto& c : cases) {
        // Each level is tried at every verbosity from 0 to 3; a record is expected exactly when v
        // reaches the needed value.
        for (int v = 0; v <= 3; ++v) {
            FLAGS_v = v;
            LogCapture capture;
            KQLOG(c.level) << "x";
            EXPECT_EQ(v >= c.needs ? 1u : 0u, capture.records().size()) << "level " << c.level << " v " << v;
        }
    }
}

// Level 9 is printed as VLOG(1) in cyan. The kV2 record is logged while FLAGS_v is 0, so it is
// suppressed and only two records remain.
TEST_F(KqLogTest, VlogTwin) {
    FLAGS_v = 3;
    KqHollines::cglog_vlog("f.cc", 1, "F", KqHollines::kV3, "%d", 3);
    KqHollines::cglog_vlog("f.cc", 2, "F", (KqHollines::VLogLevel)9, "%d", 9);
    FLAGS_v = 0;
    KqHollines::cglog_vlog("f.cc", 3, "F", KqHollines::kV2, "hidden");
    auto records = capture_.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("\033[34mVLOG(3)[ f.cc:1 ]F() => 3\033[0m", records[0].text);
    EXPECT_EQ("\033[36mVLOG(1)[ f.cc:2 ]F() => 9\033[0m", records[1].text);
}

// The four per-thread buffers must not alias one another within a thread, and another thread must
// get its own main buffer.
TEST_F(KqLogTest, ThreadBuffersAreDistinct) {
    EXPECT_NE(GetThreadBuffer(), GetThreadVlogBuffer());
    EXPECT_NE(GetThreadBuffer(), GetThreadFormatBuffer());
    EXPECT_NE(GetThreadSipTraceBuffer(), GetThreadFormatBuffer());
    char* other = nullptr;
    // The lambda stores a pointer into the other thread's buffer; only its address is compared,
    // never the contents.
    std::thread([&] { other = GetThreadBuffer(); }).join();
    EXPECT_NE(GetThreadBuffer(), other);
}

// Each name passed becomes its own record, in the order given.
TEST_F(KqLogTest, LoadedLibrariesOneRecordEach) {
    log_loaded_libraries({"liba.so", "libb.so"});
    auto lines = capture_.matching("Loaded library: ");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Loaded library: liba.so", lines[0]);
    EXPECT_EQ("Loaded library: libb.so", lines[1]);

    LogCapture deps;
    log_runtime_dependencies();
    // The runtime dependency listing must at least name glog's library.
    EXPECT_FALSE(deps.matching("libglog").empty());
}

// Below verbosity 2 nothing is logged, and a null message logs nothing even at 2. The JSON dump
// includes default-valued fields (i32 as 0, nums as []) and masks the password field.
TEST_F(KqLogTest, ApiLogOnlyFromVerbosity2WithDefaultsAndMaskedSecrets) {
    ambtest::AllTypes req;
    req.set_str("hello");
    req.set_password("hunter2");

    FLAGS_v = 1;
    api_log("/src/c.cc", 9, "Call", "Call[REQ]", &req);
    EXPECT_TRUE(capture_.records().empty());

    FLAGS_v = 2;
    api_log("/src/c.cc", 9, "Call", "Call[REQ]", &req);
    api_log("/src/c.cc", 9, "Call", "Call[REQ]", nullptr);
    auto records = capture_.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(google::GLOG_INFO, records[0].severity);
    const std::string& text = records[0].text;
    // The header is cyan and ends with a newline before its reset. The JSON body follows, green
    // and two-space indented.
    const std::string head = "\033[36mAPILOG[ /src/c.cc:9 ]Call() => Call[REQ]\n\033[0m\033[32m{\n  \"i32\": 0,";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_NE(std::string::npos, text.find("\n  \"str\": \"hello\",\n"));
    EXPECT_NE(std::string::npos, text.find("\n  \"nums\": [],\n"));
    EXPECT_NE(std::string::npos, text.find("\"password\": \"******\""));
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ("}\033[0m", text.substr(text.size() - 5));
}

// The guard logs the request when it is constructed and the response when it is destroyed. clear()
// suppresses only the response. The macro uses the enclosing function's name, here TestBody, as
// both function and label.
TEST_F(KqLogTest, ApiLogGuardLogsRequestThenResponseUnlessCleared) {
    FLAGS_v = 2;
    ambtest::AllTypes req, res;
    req.set_str("request");
    {
        // res is changed after the guard exists, yet the response record shows the new value, so
        // the response is read at destruction, not at construction.
        API_LOG_GUARD(&req, &res);
        res.set_str("response");
    }
    auto records = capture_.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_NE(std::string::npos, records[0].text.find("]TestBody() => TestBody\n"));
    EXPECT_NE(std::string::npos, records[0].text.find("\"request\""));
    EXPECT_NE(std::string::npos, records[1].text.find("\"response\""));

    LogCapture later;
    {
        ApiLogGuard guard("f", 1, "Method", "Method", &req, &res);
        guard.clear();
    }
    auto r2 = later.records();
    ASSERT_EQ(1u, r2.size());
    EXPECT_NE(std::string::npos, r2[0].text.find("\"request\""));
}

// Levels 11 to 13 and kFatal end the process after printing the record in red, so each call runs
// in a death-test child.
TEST(KqLogDeathTest, FatalLevelsEndTheProcess) {
    for (int level : {11, 12, 13})
        EXPECT_DEATH(KQLOG(level) << "last words " << level, "31mKQLOG\\[ .*\\] TestBody\\(\\) => last words");
    EXPECT_DEATH(KqHollines::cglog("f.cc", 1, "F", KqHollines::kFatal, "gone %d", 3), "31mKQLOG\\[ f.cc:1 \\]F\\(\\) => gone 3");
}

namespace {

// Stands in for glog's INFO log file: keeps every text written to it.
class FileRecords : public google::base::Logger {
public:
    // Guarded by mu_ because the threaded test writes to it from several threads at once.
    void Write(bool, time_t, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(mu_);
        texts_.emplace_back(message, length);
    }
    void Flush() override {}
    uint32_t LogSize() override { return 0; }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mu_);
        return texts_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> texts_;
};

// INFO records written straight to the INFO file must read as glog's own: the same prefix fields,
// the same thread id and text, one line each. Other severities, and every record while glog is told
// to copy records to stderr, still go through glog (a sink sees them).
class DirectInfoRecords : public ::testing::Test {
protected:
    // The TempDir is static so that, with glog initialised only once per process, its log
    // directory outlives every test.
    void SetUp() override {
        // glog writes to its files (here, to the stand-in for INFO's) only once initialised.
        static TempDir dir;
        if (!google::IsGoogleLoggingInitialized()) {
            FLAGS_log_dir = dir.path();
            google::InitGoogleLogging("kq_log_test");
        }
        // The original INFO logger is kept so TearDown can put it back.
        saved_ = google::base::GetLogger(google::GLOG_INFO);
        google::base::SetLogger(google::GLOG_INFO, &file_);
        FLAGS_logtostderr = false;
        FLAGS_alsologtostderr = false;
        // Both stderr copies are disabled because, as the test shows, any record logged while glog
        // copies to stderr takes glog's own path.
        FLAGS_stderrthreshold = google::GLOG_FATAL;
    }
    void TearDown() override {
        // Direct writing is switched off before the original logger returns, so no record reaches
        // file_ after this fixture is gone.
        kq_log::write_info_records_to(nullptr);
        google::base::SetLogger(google::GLOG_INFO, saved_);
        FLAGS_alsologtostderr = false;
    }
    // "I20261214 00:03:21.844990 13158 kq_log.cc:55] text": the prefix up to the file, and the text.
    static void split(const std::string& record, std::string* fields, std::string* text) {
        // Capture 1 is the thread id after the padded spaces; capture 2 is the text up to the
        // single trailing newline.
        static const std::regex kGlogLine(R"(^I\d{8} \d\d:\d\d:\d\d\.\d{6} +(\d+) kq_log\.cc:\d+\] ([^\n]*)\n$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(record, m, kGlogLine)) << record;
        *fields = m[1];
        *text = m[2];
    }
    google::base::Logger* saved_ = nullptr;
    FileRecords file_;
};

}  // namespace

// log_both runs once through glog and once through the direct path, so texts 0 and 1 are glog's
// and texts 2 and 3 are direct. Each pair must agree on thread id and text.
TEST_F(DirectInfoRecords, ReadAsGlogsOwnAndSkipOnlyGlog) {
    const auto log_both = [] {
        CGLOG_INFO("device [%s] registered", "34020000001320000001");
        KQLOG_INFO << "keepalive of " << 42;
    };
    LogCapture through_glog;
    log_both();
    kq_log::write_info_records_to(&file_);
    log_both();
    const auto texts = file_.texts();
    ASSERT_EQ(4u, texts.size());
    for (size_t i = 0; i < 2; ++i) {
        std::string glog_tid, glog_text, direct_tid, direct_text;
        split(texts[i], &glog_tid, &glog_text);
        split(texts[i + 2], &direct_tid, &direct_text);
        EXPECT_EQ(glog_tid, direct_tid);
        EXPECT_EQ(glog_text, direct_text);
    }
    EXPECT_NE(std::string::npos, texts[2].find("() => device [34020000001320000001] registered\033[0m\n"));
    // Only the first two went through glog.
    EXPECT_EQ(2u, through_glog.matching("registered").size() + through_glog.matching("keepalive of").size());

    // A warning, or any record while glog copies to stderr, takes glog's way.
    LogCapture later;
    CGLOG_WARN("slow");
    // While alsologtostderr is set, even an INFO record goes through glog.
    FLAGS_alsologtostderr = true;
    CGLOG_INFO("copied");
    EXPECT_EQ(1u, later.matching("slow").size());
    EXPECT_EQ(1u, later.matching("copied").size());
}

// With writes arriving concurrently, each record must be a whole line and each thread's numbers
// must increase by one.
TEST_F(DirectInfoRecords, EachThreadsRecordsWholeAndInOrder) {
    kq_log::write_info_records_to(&file_);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) CGLOG_INFO("t%d n%d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int> next(kThreads, 0);
    for (const std::string& record : file_.texts()) {
        std::string tid, text;
        split(record, &tid, &text);
        int t = -1, n = -1;
        // The 6 skips "() => " to reach the "t%d n%d" payload.
        ASSERT_EQ(2, std::sscanf(text.c_str() + text.find("() => ") + 6, "t%d n%d", &t, &n)) << record;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[t]++, n);
    }
    // Every thread's 500 records arrived; none were lost or duplicated.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]);
}
