// Queries a registration asks for later: each is sent once, not before its delay, a burst shares its
// timers, and no more are out at once than there are tickets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// Records what is sent; with `hold`, keeps each query's ticket until let_go returns it, as a query whose
// transaction is still open does.
class Recorder {
public:
    explicit Recorder(bool hold = false) : hold_(hold) {}

    void add(const std::string& id, const std::string& command, DelayedQueries::Ticket ticket) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{id, command, Clock::now()});
        if (hold_) held_.push_back(std::move(ticket));
    }
    DelayedQueries::Send sender() {
        return [this](const std::string& id, const std::string& command, DelayedQueries::Ticket ticket) {
            add(id, command, std::move(ticket));
        };
    }
    // Returns the n oldest tickets held.
    void let_go(size_t n) {
        std::deque<DelayedQueries::Ticket> going;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (; n > 0 && !held_.empty(); --n) {
                going.push_back(std::move(held_.front()));
                held_.pop_front();
            }
        }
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
    const bool hold_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::deque<DelayedQueries::Ticket> held_;
};

std::string device(int i) { return "3402000000132" + std::to_string(1000000 + i); }

// Gives back every ticket held, again as more queries go out, until `total` have gone out.
void let_out_until(Recorder& recorder, size_t total, size_t out) {
    while (out < total) {
        recorder.let_go(total);
        const size_t now_out = recorder.wait_for(out + 1, std::chrono::seconds(10)).size();
        ASSERT_GT(now_out, out);
        out = now_out;
    }
}

TEST(DelayedQueries, EachQueryIsSentOnceAfterItsDelayAndABurstSharesItsTimers) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    Recorder recorder;
    DelayedQueries queries(&timers, recorder.sender(), /*max_in_flight=*/0, 20, 8);

    constexpr int kDevices = 100;
    const auto added = Clock::now();
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = device(i);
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
        DelayedQueries queries(&timers, [&](const std::string&, const std::string&, DelayedQueries::Ticket) { ++sent; });
        queries.add("34020000001320000001", "Catalog", 60000);
        EXPECT_EQ(queries.pending(), 1u);
        timers.stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), 0);
}

TEST(DelayedQueries, NoMoreAreOutThanTicketsAndTheWaitingGoOutInTurnAsTicketsComeBack) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    Recorder recorder(/*hold=*/true);
    auto queries = std::make_unique<DelayedQueries>(&timers, recorder.sender(), /*max_in_flight=*/3, 5, 2);

    constexpr int kQueries = 10;
    for (int i = 0; i < kQueries; ++i) queries->add(device(i), "Catalog", 0);
    ASSERT_EQ(recorder.wait_for(3, std::chrono::seconds(10)).size(), 3u);
    // Nothing more goes out while the three are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.wait_for(3, std::chrono::milliseconds(0)).size(), 3u);
    EXPECT_EQ(queries->in_flight(), 3u);
    EXPECT_EQ(queries->pending(), 7u);

    // Each ticket back lets the next query out, in the order they fell due.
    recorder.let_go(1);
    ASSERT_EQ(recorder.wait_for(4, std::chrono::seconds(10)).size(), 4u);
    recorder.let_go(2);
    std::vector<Sent> sent = recorder.wait_for(6, std::chrono::seconds(10));
    ASSERT_EQ(sent.size(), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.wait_for(6, std::chrono::milliseconds(0)).size(), 6u);
    EXPECT_EQ(queries->in_flight(), 3u);
    // Each wave is let out in the order the queries fell due; within a wave, the tasks that send its
    // parts run side by side, so only the wave's members are fixed.
    const auto wave = [&sent](size_t from, size_t to) {
        std::set<std::string> ids;
        for (size_t i = from; i < to; ++i) ids.insert(sent[i].device_id);
        return ids;
    };
    EXPECT_EQ(wave(0, 3), (std::set<std::string>{device(0), device(1), device(2)}));
    EXPECT_EQ(sent[3].device_id, device(3));
    EXPECT_EQ(wave(4, 6), (std::set<std::string>{device(4), device(5)}));

    // Returning every ticket as it comes lets the rest out.
    let_out_until(recorder, kQueries, 6);
    recorder.let_go(kQueries);
    EXPECT_EQ(queries->pending(), 0u);
    EXPECT_EQ(queries->in_flight(), 0u);

    // A ticket still out when its queries are gone comes back harmlessly.
    queries->add(device(kQueries), "DeviceInfo", 0);
    ASSERT_EQ(recorder.wait_for(kQueries + 1, std::chrono::seconds(10)).size(), static_cast<size_t>(kQueries + 1));
    queries.reset();
    timers.stop();
    recorder.let_go(1);
}

TEST(DelayedQueries, AQueryStillToGoIsNotAddedTwice) {
    // A device that registers again and again while the tickets are out queues its queries once.
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    Recorder recorder(/*hold=*/true);
    DelayedQueries queries(&timers, recorder.sender(), /*max_in_flight=*/1, 5, 4);
    queries.add(device(0), "Catalog", 0);
    ASSERT_EQ(recorder.wait_for(1, std::chrono::seconds(10)).size(), 1u);
    for (int i = 0; i < 5; ++i) {
        queries.add(device(1), "Catalog", 0);
        queries.add(device(1), "DeviceInfo", 0);
        queries.add(device(0), "Catalog", 0);  // the one out does not count
    }
    EXPECT_EQ(queries.pending(), 3u);

    let_out_until(recorder, 4, 1);
    recorder.let_go(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::vector<Sent> sent = recorder.wait_for(4, std::chrono::milliseconds(0));
    ASSERT_EQ(sent.size(), 4u);
    std::map<std::string, int> per_query;
    for (const Sent& s : sent) ++per_query[s.device_id + " " + s.command];
    EXPECT_EQ(per_query[device(0) + " Catalog"], 2);
    EXPECT_EQ(per_query[device(1) + " Catalog"], 1);
    EXPECT_EQ(per_query[device(1) + " DeviceInfo"], 1);
    // Once sent, the same query may be asked for again.
    queries.add(device(1), "Catalog", 0);
    EXPECT_EQ(recorder.wait_for(5, std::chrono::seconds(10)).size(), 5u);
    timers.stop();
}

TEST(DelayedQueries, ATicketLetGoAtOnceFreesItsPlace) {
    // A query that sends nothing (its device gone) does not hold its place.
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    Recorder recorder;
    DelayedQueries queries(&timers, recorder.sender(), /*max_in_flight=*/1, 5, 4);
    constexpr int kQueries = 20;
    for (int i = 0; i < kQueries; ++i) queries.add(device(i), "DeviceInfo", 0);
    EXPECT_EQ(recorder.wait_for(kQueries, std::chrono::seconds(10)).size(), static_cast<size_t>(kQueries));
    EXPECT_EQ(queries.in_flight(), 0u);
    timers.stop();
}

}  // namespace
