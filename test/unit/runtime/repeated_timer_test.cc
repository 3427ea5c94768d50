#include "runtime/repeated_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/bthread_task.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records the start and end of every run, and whether two runs ever overlapped.
class Probe : public RepeatedTimerBase {
public:
    explicit Probe(milliseconds work = milliseconds(0)) : work_(work) {}
    // A registered object must outlive the scan: a test's probe goes before the fixture's TearDown,
    // and a callback started meanwhile would run on a half-destroyed object.
    ~Probe() override { runtime::RepeatedTimerScan::stop(); }

    void timer_callback() override {
        if (active_.fetch_add(1) != 0) overlapped_ = true;
        const auto start = Clock::now();
        std::this_thread::sleep_for(work_);
        {
            std::lock_guard<std::mutex> lk(mu_);
            runs_.push_back({start, Clock::now()});
        }
        active_.fetch_sub(1);
    }

    struct Run {
        Clock::time_point start, end;
    };
    std::vector<Run> runs() {
        std::lock_guard<std::mutex> lk(mu_);
        return runs_;
    }
    size_t count() { return runs().size(); }
    bool overlapped() const { return overlapped_.load(); }
    int active() const { return active_.load(); }

private:
    milliseconds work_;
    std::mutex mu_;
    std::vector<Run> runs_;
    std::atomic<int> active_{0};
    std::atomic<bool> overlapped_{false};
};

bool wait_until(const std::function<bool()>& cond, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Every test leaves the scan stopped and the list empty.
class RepeatedTimer : public ::testing::Test {
protected:
    void TearDown() override { runtime::RepeatedTimerScan::stop(); }
};

TEST_F(RepeatedTimer, FirstRunAtFirstScanThenIntervalFromEndOfRun) {
    Probe p(milliseconds(50));
    p.register_this(300);
    const auto t0 = Clock::now();
    ASSERT_TRUE(runtime::RepeatedTimerScan::start());
    ASSERT_TRUE(wait_until([&] { return p.count() >= 3; }, milliseconds(5000)));
    runtime::RepeatedTimerScan::stop();
    const auto runs = p.runs();
    // Due at once (a fresh entry's last run is the clock's epoch), so at the first scan.
    EXPECT_LT(runs[0].start - t0, milliseconds(400));
    for (size_t i = 1; i < runs.size(); ++i) {
        const auto gap = runs[i].start - runs[i - 1].end;
        EXPECT_GE(gap, milliseconds(300)) << "run " << i << " started before the interval passed";
        EXPECT_LT(gap, milliseconds(300 + 400)) << "run " << i << " late by more than a few scans";
    }
}

// A callback slower than its interval is not started again until it returns; other objects' callbacks
// keep their own pace meanwhile.
TEST_F(RepeatedTimer, SlowCallbackNeverOverlapsItselfNorDelaysOthers) {
    Probe slow(milliseconds(700));
    Probe fast;
    slow.register_this(0);
    fast.register_this(0);
    ASSERT_TRUE(runtime::RepeatedTimerScan::start(20));
    ASSERT_TRUE(wait_until([&] { return slow.count() >= 2; }, milliseconds(5000)));
    const size_t fast_runs = fast.count();
    runtime::RepeatedTimerScan::stop();
    EXPECT_FALSE(slow.overlapped());
    EXPECT_GE(fast_runs, 20u) << "the slow callback held up the other object";
}

// Interval 0: a run at every scan in which the entry is not running.
TEST_F(RepeatedTimer, ZeroIntervalRunsAtEveryScan) {
    Probe p;
    p.register_this(0);
    ASSERT_TRUE(runtime::RepeatedTimerScan::start(20));
    std::this_thread::sleep_for(milliseconds(500));
    runtime::RepeatedTimerScan::stop();
    EXPECT_GE(p.count(), 10u);
    EXPECT_LE(p.count(), 26u);
}

// After stop: no callback starts, even for due entries, and a callback that was running has returned,
// so the object can be destroyed at once.
TEST_F(RepeatedTimer, StopWaitsForRunningCallbackAndNothingRunsAfter) {
    auto p = std::make_unique<Probe>(milliseconds(300));
    p->register_this(0);
    ASSERT_TRUE(runtime::RepeatedTimerScan::start(10));
    ASSERT_TRUE(wait_until([&] { return p->active() == 1; }, milliseconds(5000)));
    runtime::RepeatedTimerScan::stop();
    EXPECT_EQ(p->active(), 0) << "stop returned while a callback was still running";
    EXPECT_EQ(runtime::RepeatedTimerScan::registered(), 0u);
    const size_t n = p->count();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(p->count(), n);
    p.reset();  // ASan reports a use after free here if a callback were still to run
    std::this_thread::sleep_for(milliseconds(100));
}

TEST_F(RepeatedTimer, StartTwiceAndStopWithoutStart) {
    runtime::RepeatedTimerScan::stop();  // not started: nothing to do
    ASSERT_TRUE(runtime::RepeatedTimerScan::start());
    EXPECT_FALSE(runtime::RepeatedTimerScan::start());
    runtime::RepeatedTimerScan::stop();
    runtime::RepeatedTimerScan::stop();
    // Restartable, and a registration made after a stop is scanned.
    Probe p;
    p.register_this(0);
    ASSERT_TRUE(runtime::RepeatedTimerScan::start(10));
    EXPECT_TRUE(wait_until([&] { return p.count() >= 1; }, milliseconds(2000)));
}

TEST(BthreadTask, RunsOnAnotherThreadWithItsOwnCopy) {
    std::atomic<int> seen{0};
    std::atomic<bool> other_thread{false};
    const auto caller = std::this_thread::get_id();
    {
        int value = 41;
        std::function<void()> fn = [&seen, &other_thread, caller, value] {
            other_thread = std::this_thread::get_id() != caller;
            seen = value + 1;
        };
        BthreadTask::start(fn);
        fn = nullptr;  // the task holds its own copy
    }
    ASSERT_TRUE(wait_until([&] { return seen.load() != 0; }, milliseconds(5000)));
    EXPECT_EQ(seen.load(), 42);
    EXPECT_TRUE(other_thread.load());
}

}  // namespace
