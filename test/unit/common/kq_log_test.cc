#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/kq_log.h"
#include "log_capture.h"
#include "pb_json_test.pb.h"

namespace {

class KqLogTest : public ::testing::Test {
protected:
    void SetUp() override { saved_v_ = FLAGS_v; }
    void TearDown() override { FLAGS_v = saved_v_; }
    int saved_v_ = 0;
    LogCapture capture_;
};

}  // namespace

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
    size_t start = text.find("() => ") + 6;
    size_t end = text.rfind("\033[0m");
    EXPECT_EQ(16382u, end - start);

    // Exactly at the limit nothing is lost.
    LogCapture exact;
    std::string fits(16382, 'b');
    CGLOG_WARN("%s", fits.c_str());
    auto r2 = exact.records();
    ASSERT_EQ(1u, r2.size());
    EXPECT_NE(std::string::npos, r2[0].text.find(fits + "\033[0m"));
}

TEST_F(KqLogTest, MacrosCaptureCallerPosition) {
    int line = __LINE__ + 1;
    CGLOG_ERROR("boom");
    auto records = capture_.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos, records[0].text.find(std::string(__FILE__) + ":" + std::to_string(line) + " ]"));
    EXPECT_NE(std::string::npos, records[0].text.find("]TestBody() => boom"));
}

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
        KqLogWrapper("/src/b.cc", 3, "Go", (KqLogWrapper::Level_e)c.level) << "n=" << 5 << ' ' << 1.5;
        auto records = capture.records();
        ASSERT_EQ(1u, records.size()) << c.level;
        EXPECT_EQ(c.severity, records[0].severity) << c.level;
        EXPECT_EQ(std::string("\033[") + c.colour + "KQLOG[ /src/b.cc:3 ] Go() => n=5 1.5\033[0m", records[0].text)
            << c.level;
    }
}

TEST_F(KqLogTest, WrapperVerboseLevelsFollowTheVerbosityFlag) {
    // level -> the glog verbosity it needs
    struct Case {
        int level;
        int needs;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 2}, {99, 3}};
    for (const auto& c : cases) {
        for (int v = 0; v <= 3; ++v) {
            FLAGS_v = v;
            LogCapture capture;
            KQLOG(c.level) << "x";
            EXPECT_EQ(v >= c.needs ? 1u : 0u, capture.records().size()) << "level " << c.level << " v " << v;
        }
    }
}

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

TEST_F(KqLogTest, ThreadBuffersAreDistinct) {
    EXPECT_NE(GetThreadBuffer(), GetThreadVlogBuffer());
    EXPECT_NE(GetThreadBuffer(), GetThreadFormatBuffer());
    EXPECT_NE(GetThreadSipTraceBuffer(), GetThreadFormatBuffer());
    char* other = nullptr;
    std::thread([&] { other = GetThreadBuffer(); }).join();
    EXPECT_NE(GetThreadBuffer(), other);
}

TEST_F(KqLogTest, LoadedLibrariesOneRecordEach) {
    log_loaded_libraries({"liba.so", "libb.so"});
    auto lines = capture_.matching("Loaded library: ");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Loaded library: liba.so", lines[0]);
    EXPECT_EQ("Loaded library: libb.so", lines[1]);

    LogCapture deps;
    log_runtime_dependencies();
    EXPECT_FALSE(deps.matching("libglog").empty());
}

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
    const std::string head = "\033[36mAPILOG[ /src/c.cc:9 ]Call() => Call[REQ]\n\033[0m\033[32m{\n  \"i32\": 0,";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_NE(std::string::npos, text.find("\n  \"str\": \"hello\",\n"));
    EXPECT_NE(std::string::npos, text.find("\n  \"nums\": [],\n"));
    EXPECT_NE(std::string::npos, text.find("\"password\": \"******\""));
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ("}\033[0m", text.substr(text.size() - 5));
}

TEST_F(KqLogTest, ApiLogGuardLogsRequestThenResponseUnlessCleared) {
    FLAGS_v = 2;
    ambtest::AllTypes req, res;
    req.set_str("request");
    {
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

TEST(KqLogDeathTest, FatalLevelsEndTheProcess) {
    for (int level : {11, 12, 13})
        EXPECT_DEATH(KQLOG(level) << "last words " << level, "31mKQLOG\\[ .*\\] TestBody\\(\\) => last words");
    EXPECT_DEATH(KqHollines::cglog("f.cc", 1, "F", KqHollines::kFatal, "gone %d", 3), "31mKQLOG\\[ f.cc:1 \\]F\\(\\) => gone 3");
}
