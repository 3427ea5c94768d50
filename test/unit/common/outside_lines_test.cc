// The bound on log lines that senders other than registered devices can cause.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/kq_log/outside_lines.h"
#include "log_capture.h"

using kq_log::OutsideLineBound;

namespace {

class OutsideLines : public ::testing::Test {
protected:
    int32_t per_second_ = 3;
    int32_t summary_s_ = 10;
    OutsideLineBound bound_{&per_second_, &summary_s_};
    const int64_t t0_ = 1000000;  // a second's start on the bound's clock
};

}  // namespace

TEST_F(OutsideLines, BelowTheBoundEveryLineAboveItCountedByKind) {
    const int a = bound_.kind("register answer");
    const int b = bound_.kind("request nobody takes");
    EXPECT_EQ(a, bound_.kind("register answer"));
    EXPECT_EQ("request nobody takes", bound_.kind_name(b));
    struct Step {
        int64_t at_ms;
        int kind;
        bool written;
    } steps[] = {
        {0, a, true},     {10, b, true},    {20, a, true},  // the three of the first second
        {30, a, false},   {500, b, false},  {999, b, false},
        {1000, b, true},  {1001, a, true},  {1500, a, true}, {1600, a, false},  // a new second writes again
        {5000, a, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(s.written, bound_.admit(s.kind, t0_ + s.at_ms)) << s.at_ms;
    EXPECT_EQ(2u, bound_.left_out(a));
    EXPECT_EQ(2u, bound_.left_out(b));
}

TEST_F(OutsideLines, OneSummaryAPeriodWithTheCountOfEachKind) {
    LogCapture capture;
    const int a = bound_.kind("register refused or challenged");
    const int b = bound_.kind("request nobody takes");
    const int c = bound_.kind("message answer");
    for (int i = 0; i < 3; ++i) bound_.admit(c, t0_);  // the bound's three: nothing left out yet
    for (int i = 0; i < 5; ++i) bound_.admit(a, t0_ + 100);
    for (int i = 0; i < 2; ++i) bound_.admit(b, t0_ + 200);
    // The first line left out started the period: no summary before it ends.
    EXPECT_EQ("", bound_.report(t0_ + 9000));
    for (int i = 0; i < 4; ++i) bound_.admit(a, t0_ + 9500);  // a new second: three more written
    EXPECT_EQ("log lines of senders that are not registered devices: 8 left out in the last 10 s "
              "(register refused or challenged 6, request nobody takes 2)",
              bound_.report(t0_ + 10100));
    ASSERT_EQ(1u, capture.matching("left out in the last").size());
    // Nothing new left out: no line at the next period, however often asked.
    EXPECT_EQ("", bound_.report(t0_ + 20200));
    EXPECT_EQ("", bound_.report(t0_ + 30300));
    EXPECT_EQ(1u, capture.matching("left out in the last").size());
    // A line left out once a period is due brings its summary along.
    for (int i = 0; i < 4; ++i) bound_.admit(b, t0_ + 40400);
    EXPECT_EQ(2u, capture.matching("left out in the last").size());
    EXPECT_NE(std::string::npos, capture.matching("left out in the last")[1].find(": 1 left out in the last 10 s "
                                                                                   "(request nobody takes 1)"));
}

TEST_F(OutsideLines, LimitsAreReadOnEveryLine) {
    const int a = bound_.kind("a");
    per_second_ = -1;  // no bound
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(bound_.admit(a, t0_));
    per_second_ = 0;  // every line counted
    EXPECT_FALSE(bound_.admit(a, t0_ + 1000));
    EXPECT_EQ(1u, bound_.left_out(a));
}

TEST_F(OutsideLines, ManyThreadsWriteAboutTheBoundAndCountTheRest) {
    per_second_ = 50;
    const int a = bound_.kind("a");
    constexpr int kThreads = 8, kEach = 20000;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (bound_.admit(a, t0_ + 2000 + i / 10000)) ++written;
        });
    for (auto& t : threads) t.join();
    // One second only: a thread that raced the second's start may write one more.
    EXPECT_GE(written.load(), 50);
    EXPECT_LE(written.load(), 50 + kThreads);
    EXPECT_EQ(uint64_t(kThreads * kEach), written.load() + bound_.left_out(a));
}

TEST(OutsideLineKinds, ATrustedSenderThreadWritesEveryLine) {
    const int32_t saved = FLAGS_log_outside_lines_per_s;
    FLAGS_log_outside_lines_per_s = 0;
    static const kq_log::OutsideLine kLine("test line");
    EXPECT_FALSE(kLine.admit());
    {
        kq_log::TrustedSender registered;
        EXPECT_TRUE(kq_log::TrustedSender::active());
        EXPECT_TRUE(kLine.admit());
        {
            kq_log::TrustedSender maybe(false);  // "maybe" inside a registered device's work stays trusted
            EXPECT_TRUE(kLine.admit());
        }
        EXPECT_TRUE(kLine.admit());
        // Another thread is not the device's work.
        bool other = true;
        std::thread([&] { other = kLine.admit(); }).join();
        EXPECT_FALSE(other);
    }
    {
        kq_log::TrustedSender unknown(false);
        EXPECT_FALSE(kLine.admit());
    }
    EXPECT_FALSE(kq_log::TrustedSender::active());
    FLAGS_log_outside_lines_per_s = saved;
}
