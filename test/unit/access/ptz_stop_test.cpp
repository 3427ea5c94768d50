// The timed PTZ stop: on the timer thread, replaced by a newer move of the same channel, bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    void TearDown() override { timers_.stop(); }

    PtzStopScheduler scheduler(size_t max_pending) {
        return PtzStopScheduler(&timers_, max_pending, [this](const std::string& dev, const std::string& ch) {
            device_.send("stop " + dev + "/" + ch);
        });
    }
    std::function<void()> move(const std::string& what) {
        return [this, what] { device_.send(what); };
    }

    TimerManager timers_;
    Device device_;
};

TEST_F(PtzStop, StopFollowsTheMoveAfterItsDurationOnTheTimerThread) {
    auto s = scheduler(8);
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
    auto s = scheduler(8);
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
    auto s = scheduler(8);
    ASSERT_TRUE(s.schedule("d", "c1", 100, move("up c1")).ok());
    ASSERT_TRUE(s.schedule("d", "c2", 100, move("up c2")).ok());
    const auto sent = device_.wait_for(4, 3000);
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> stops = {sent[2].what, sent[3].what};
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"stop d/c1", "stop d/c2"}));
}

TEST_F(PtzStop, TableOfPendingStopsIsBounded) {
    auto s = scheduler(2);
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

}  // namespace
