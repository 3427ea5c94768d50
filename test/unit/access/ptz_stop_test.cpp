// The timed PTZ stop: on the timer thread, replaced by a newer move of the same channel, bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/PtzStopScheduler.h"
#include "gbs/TimerManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// What reached the "device": moves and stops in order, with when they were sent and on which thread.
class Device {
public:
    struct Sent {
        std::string what;
        Clock::time_point at;
        std::thread::id thread;
    };
    void send(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back({what, Clock::now(), std::this_thread::get_id()});
        cv_.notify_all();
    }
    // Waits up to `ms` for n entries; returns a copy of what was sent.
    std::vector<Sent> wait_for(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sent_.size() >= n; });
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

class PtzStop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(timers_.start().ok()); }
    // The timer thread goes first, as in the gateway's shutdown: a stop it is sending finishes before the
    // scheduler is destroyed.
    void TearDown() override {
        timers_.stop();
        scheduler_.reset();
    }

    PtzStopScheduler& make(size_t max_pending, size_t max_per_device = 1000) {
        scheduler_ = std::make_unique<PtzStopScheduler>(
            &timers_, max_pending, max_per_device, [this](const std::string& dev, const std::string& ch) {
                device_.send("stop " + dev + "/" + ch);
                if (slow_stop_ms_ > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(slow_stop_ms_));
                    device_.send("stop sent");
                }
            });
        return *scheduler_;
    }
    // A move that reaches the device.
    std::function<SStatus()> move(const std::string& what) {
        return [this, what] {
            device_.send(what);
            return SStatus();
        };
    }
    // A move for a device that is not registered: nothing goes out.
    std::function<SStatus()> nowhere() {
        return [] { return SStatus(8, "device offline"); };
    }

    TimerManager timers_;
    Device device_;
    int slow_stop_ms_ = 0;
    std::unique_ptr<PtzStopScheduler> scheduler_;
};

TEST_F(PtzStop, StopFollowsTheMoveAfterItsDurationOnTheTimerThread) {
    auto& s = make(8);
    const auto start = Clock::now();
    ASSERT_TRUE(s.schedule("d", "c", 150, move("up d/c")).ok());
    const auto sent = device_.wait_for(2, 5000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].what, "up d/c");
    EXPECT_EQ(sent[0].thread, std::this_thread::get_id());  // the move goes out with the request
    EXPECT_EQ(sent[1].what, "stop d/c");
    EXPECT_NE(sent[1].thread, std::this_thread::get_id());
    EXPECT_GE(sent[1].at - start, std::chrono::milliseconds(150));
    EXPECT_EQ(s.pending(), 0u);
}

TEST_F(PtzStop, NewerMoveOfTheChannelReplacesThePendingStop) {
    auto& s = make(8);
    ASSERT_TRUE(s.schedule("d", "c", 200, move("up")).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = Clock::now();
    ASSERT_TRUE(s.schedule("d", "c", 600, move("left")).ok());
    // The first stop was due 150 ms after the second move: it must not come then, only the second's.
    auto sent = device_.wait_for(3, 2000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].what, "up");
    EXPECT_EQ(sent[1].what, "left");
    EXPECT_EQ(sent[2].what, "stop d/c");
    EXPECT_GE(sent[2].at - second, std::chrono::milliseconds(600));
    // And no second stop afterwards.
    sent = device_.wait_for(4, 400);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(PtzStop, OtherChannelsKeepTheirOwnStops) {
    auto& s = make(8);
    ASSERT_TRUE(s.schedule("d", "c1", 100, move("up c1")).ok());
    ASSERT_TRUE(s.schedule("d", "c2", 100, move("up c2")).ok());
    const auto sent = device_.wait_for(4, 3000);
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> stops = {sent[2].what, sent[3].what};
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"stop d/c1", "stop d/c2"}));
}

TEST_F(PtzStop, TableOfPendingStopsIsBounded) {
    auto& s = make(2);
    ASSERT_TRUE(s.schedule("d", "c1", 10000, move("m1")).ok());
    ASSERT_TRUE(s.schedule("d", "c2", 10000, move("m2")).ok());
    const SStatus refused = s.schedule("d", "c3", 10000, move("m3"));
    EXPECT_EQ(refused.code(), 2);
    EXPECT_EQ(refused.message(), "too many ptz moves pending");
    // A channel already in the table may still move; the refused move was never sent.
    EXPECT_TRUE(s.schedule("d", "c1", 10000, move("m1 again")).ok());
    const auto sent = device_.wait_for(4, 100);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].what, "m1 again");
    EXPECT_EQ(s.pending(), 2u);
}

TEST_F(PtzStop, MovesThatWentNowhereHoldNoPlace) {
    auto& s = make(4);
    // A caller flooding moves for devices that are not registered, with long durations: each is
    // answered with why it went nowhere, none holds a stop.
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        const SStatus st = s.schedule("unregistered" + n, "c" + n, 3600000, nowhere());
        ASSERT_EQ(st.code(), 8) << i;
        ASSERT_EQ(st.message(), "device offline") << i;
    }
    EXPECT_EQ(s.pending(), 0u);
    // A real move still finds room, goes out and is stopped.
    ASSERT_TRUE(s.schedule("d", "c", 100, move("up d/c")).ok());
    auto sent = device_.wait_for(2, 3000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].what, "stop d/c");
    EXPECT_EQ(s.pending(), 0u);

    // A move that went nowhere leaves the stop of an earlier move of its channel as it was.
    const auto first = Clock::now();
    ASSERT_TRUE(s.schedule("d", "c", 300, move("left d/c")).ok());
    ASSERT_EQ(s.schedule("d", "c", 3600000, nowhere()).code(), 8);
    EXPECT_EQ(s.pending(), 1u);
    sent = device_.wait_for(4, 3000);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].what, "stop d/c");
    EXPECT_GE(sent[3].at - first, std::chrono::milliseconds(300));
    EXPECT_EQ(s.pending(), 0u);
}

TEST_F(PtzStop, EachDeviceFillsOnlyItsOwnShare) {
    auto& s = make(5, 2);
    struct Step {
        const char* device;
        const char* channel;
        int64_t delay_ms;
        bool accepted;
    };
    const Step steps[] = {
        {"a", "c1", 10000, true},   // a's first
        {"a", "c2", 10000, true},   // a's second
        {"a", "c3", 10000, false},  // a's share is full
        {"a", "c1", 10000, true},   // a channel already holding a stop may move again
        {"b", "c1", 10000, true},   // b has its own share
        {"b", "c2", 150, true},     // stopped soon, below
        {"b", "c3", 10000, false},  // b's share is full too
        {"c", "c1", 10000, true},   // the fifth in all
        {"d", "c1", 10000, false},  // the whole table is full
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.device) + "/" + step.channel);
        const SStatus st = s.schedule(step.device, step.channel, step.delay_ms, move("move"));
        EXPECT_EQ(st.ok(), step.accepted);
        if (!step.accepted) {
            EXPECT_EQ(st.code(), 2);
            EXPECT_EQ(st.message(), "too many ptz moves pending");
        }
    }
    EXPECT_EQ(s.pending_of("a"), 2u);
    EXPECT_EQ(s.pending_of("b"), 2u);
    EXPECT_EQ(s.pending_of("d"), 0u);
    // Once b/c2 is stopped its place is free again, for b.
    const auto sent = device_.wait_for(7, 3000);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[6].what, "stop b/c2");
    EXPECT_EQ(s.pending_of("b"), 1u);
    EXPECT_TRUE(s.schedule("b", "c3", 10000, move("move")).ok());
    EXPECT_EQ(s.pending_of("b"), 2u);
    EXPECT_EQ(s.pending(), 5u);
}

TEST_F(PtzStop, GoingAwayWhileAStopIsBeingSentWaitsForIt) {
    slow_stop_ms_ = 200;
    make(8);
    ASSERT_TRUE(scheduler_->schedule("d", "c", 10, move("up")).ok());
    ASSERT_EQ(device_.wait_for(2, 3000).size(), 2u);  // the stop is being sent on the timer thread
    scheduler_.reset();
    // The destructor waited for the stop in progress instead of freeing what it holds under it.
    const auto sent = device_.wait_for(3, 0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].what, "stop sent");
}

TEST_F(PtzStop, NoStopIsSentOnceTheSchedulerIsGone) {
    make(8);
    ASSERT_TRUE(scheduler_->schedule("d", "c", 100, move("up")).ok());
    scheduler_.reset();
    const auto sent = device_.wait_for(2, 400);  // well past the stop's time
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, "up");
}

TEST_F(PtzStop, ShutdownSendsThePendingStopsAtOnceAndRefusesNewMoves) {
    auto& s = make(8);
    ASSERT_TRUE(s.schedule("d", "c1", 300, move("up c1")).ok());
    ASSERT_TRUE(s.schedule("d", "c2", 300, move("up c2")).ok());
    EXPECT_EQ(s.shutdown(), 2u);
    auto sent = device_.wait_for(4, 0);
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> stops = {sent[2].what, sent[3].what};
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"stop d/c1", "stop d/c2"}));
    EXPECT_EQ(sent[2].thread, std::this_thread::get_id());
    EXPECT_EQ(s.pending(), 0u);

    const SStatus refused = s.schedule("d", "c3", 100, move("up c3"));
    EXPECT_EQ(refused.code(), 2);
    EXPECT_EQ(refused.message(), "ptz stopped");
    EXPECT_EQ(s.shutdown(), 0u);
    // Neither the refused move nor a second stop from the timers that were due meanwhile.
    sent = device_.wait_for(5, 600);
    EXPECT_EQ(sent.size(), 4u);
}

}  // namespace
