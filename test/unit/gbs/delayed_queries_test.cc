// Queries a registration asks for later: each is sent once, not before its delay, and a burst shares
// its timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gbs/DelayedQueries.h"
#include "gbs/TimerManager.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sent {
    std::string device_id;
    std::string command;
    Clock::time_point at;
};

class Recorder {
public:
    void add(const std::string& id, const std::string& command) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{id, command, Clock::now()});
    }
    std::vector<Sent> wait_for(size_t n, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (sent_.size() >= n || Clock::now() >= deadline) return sent_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

TEST(DelayedQueries, EachQueryIsSentOnceAfterItsDelayAndABurstSharesItsTimers) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    Recorder recorder;
    DelayedQueries queries(&timers, [&](const std::string& id, const std::string& command) { recorder.add(id, command); },
                           20, 8);

    constexpr int kDevices = 100;
    const auto added = Clock::now();
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = "3402000000132" + std::to_string(1000000 + i);
        queries.add(id, "Catalog", 60);
        queries.add(id, "DeviceInfo", 120);
    }
    // 200 queries in two or three slots of each delay (the burst may straddle a slot's edge), not 200
    // timers.
    EXPECT_LE(timers.size(), 6u);
    EXPECT_EQ(queries.pending(), 2u * kDevices);

    const std::vector<Sent> sent = recorder.wait_for(2 * kDevices, std::chrono::seconds(10));
    ASSERT_EQ(sent.size(), 2u * kDevices);
    std::map<std::string, int> per_query;
    for (const Sent& s : sent) {
        ++per_query[s.device_id + " " + s.command];
        const auto delay = s.command == "Catalog" ? std::chrono::milliseconds(60) : std::chrono::milliseconds(120);
        EXPECT_GE(s.at - added, delay) << s.device_id << " " << s.command;
    }
    EXPECT_EQ(per_query.size(), 2u * kDevices);
    for (const auto& entry : per_query) EXPECT_EQ(entry.second, 1) << entry.first;
    EXPECT_EQ(queries.pending(), 0u);

    // A slot that has fired takes queries again, with a timer of its own.
    queries.add("34020000001320000001", "Catalog", 0);
    EXPECT_EQ(recorder.wait_for(2 * kDevices + 1, std::chrono::seconds(10)).size(), 2u * kDevices + 1);
    timers.stop();
}

TEST(DelayedQueries, QueriesLeftWhenTheTimersStopAreNotSent) {
    std::atomic<int> sent{0};
    {
        TimerManager timers;
        ASSERT_TRUE(timers.start().ok());
        DelayedQueries queries(&timers, [&](const std::string&, const std::string&) { ++sent; });
        queries.add("34020000001320000001", "Catalog", 60000);
        EXPECT_EQ(queries.pending(), 1u);
        timers.stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), 0);
}

}  // namespace
