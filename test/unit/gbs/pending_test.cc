/*
 * Unit tests for the pending-request pieces: sequence numbers, the per-SN closure and handler
 * maps, response guards that finish an RPC once, the asynchronous channel notification queue and
 * the SIP timer manager. Each component is driven directly, often from several threads at once.
 * Where a result arrives on another thread, the tests poll with the bounded eventually helper.
 * ChannelNotify is reached through static calls, so every test that adds a listener removes it
 * again, and the queue-bound test restores the flag it lowers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "gbs/ChannelNotify.h"
#include "gbs/MessageManagers.h"
#include "gbs/ResponseGuards.h"
#include "gbs/TimerManager.h"
#include "runtime/gauge.h"

namespace {

using std::chrono::milliseconds;

// Counts its runs; never deletes itself, so a test can look at it afterwards.
class CountingClosure : public google::protobuf::Closure {
public:
    // The atomic counter lets racing threads call Run without a data race, and Run leaves the
    // object alive because it sits on the test's stack.
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

// Waits, bounded, until pred holds.
template <typename Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
    // The deadline is fixed once. pred is checked before the deadline, so a condition that turns
    // true on the last poll still returns true. At 5000 ms with 2 ms sleeps that is roughly 2500
    // polls.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// Only id and status are set, the two fields that the classification and notification tests
// compare; the gate test sets the name itself.
jz::GbsChannel channel(const std::string& id, const std::string& status) {
    jz::GbsChannel c;
    c.set_id(id);
    c.set_status(status);
    return c;
}

// next() is called once before the threads start, so the 8 × 5000 = 40000 threaded values must be
// exactly 2 through 40001.
TEST(SeqGeneratorTest, StartsAtOneAndNeverRepeatsAcrossThreads) {
    SeqGenerator seq;
    EXPECT_EQ(seq.next(), 1u);
    std::vector<std::vector<uint64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&seq, &mine] {
            for (int i = 0; i < 5000; ++i) mine.push_back(seq.next());
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (auto& mine : taken) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 40000u);
    // 40000 distinct values with minimum 2 and maximum 40001 fill that range completely, so no
    // value was skipped and none was repeated.
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), 40001u);
}

TEST(MessageResponseManagerTest, FirstClosureUnderATransactionStays) {
    MessageResponseManager manager;
    std::vector<int> ran;
    manager.add_closure(7, std::make_shared<GbsMessageClosure>([&](bool, std::shared_ptr<KqSipEvent>) { ran.push_back(1); }));
    // A second closure under SN 7 must not replace the first: only the closure that pushes 1 runs.
    manager.add_closure(7, std::make_shared<GbsMessageClosure>([&](bool, std::shared_ptr<KqSipEvent>) { ran.push_back(2); }));
    EXPECT_TRUE(manager.find_closure(7));
    auto closure = manager.take_closure(7);
    ASSERT_TRUE(closure);
    closure->Run(true, nullptr);
    EXPECT_EQ(ran, std::vector<int>{1});
    // take_closure removes the entry, so a second take finds nothing and the map is empty.
    EXPECT_FALSE(manager.take_closure(7));
    EXPECT_EQ(manager.size(), 0u);
    // A closure built from an empty function must tolerate Run; the check passes as long as
    // nothing is called or crashes.
    GbsMessageClosure empty(nullptr);
    empty.Run(false, nullptr);  // an empty function is not called
}

TEST(MessageHandlerManagerTest, AddFindRemove) {
    MessageHandlerManager manager;
    manager.add_handler(3, [](const std::string& id, const std::string&) { return id == "first"; });
    // The second add under SN 3 is ignored, which is why the handler found below answers true for
    // "first".
    manager.add_handler(3, [](const std::string&, const std::string&) { return false; });
    auto handler = manager.find_handler(3);
    ASSERT_TRUE(handler);
    EXPECT_TRUE(handler("first", ""));
    manager.remove_handler(3);
    EXPECT_FALSE(manager.find_handler(3));
    EXPECT_FALSE(manager.find_handler(4));
}

TEST(ResponseGuardTest, OnlyTheFirstDoneReachesTheRpc) {
    jz::ChannelRecordQueryResponse response;
    CountingClosure closure;
    auto guard = std::make_shared<RecordInfoResponseGuard>(&response, &closure);
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
        // Eight threads race on done: one with code 22, the rest with 20. Whichever finishes first
        // decides the code, and the RPC closure must run exactly once.
        racers.emplace_back([guard, i] { guard->done(SStatus(i == 0 ? 22 : 20, "racer")); });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(closure.runs.load(), 1);
    EXPECT_TRUE(response.context().err_code() == 22 || response.context().err_code() == 20);
    const int first_code = response.context().err_code();
    // A later ok status must neither overwrite the winner's code nor run the closure again.
    guard->done(SStatus());
    EXPECT_EQ(response.context().err_code(), first_code);
    EXPECT_EQ(closure.runs.load(), 1);
}

// A guard whose request is abandoned (its time-out dropped unrun, as when the timer thread stops at
// shutdown) still completes once when the last holder lets it go; one that completed does not again.
TEST(ResponseGuardTest, DroppedUnansweredCompletesOnce) {
    struct Case {
        const char* name;
        bool answered;
        int want_code;
    } cases[] = {{"abandoned", false, 22}, {"answered first", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jz::ResponseContext context;
        int runs = 0;
        // NewCallback gives a one-shot protobuf closure that deletes itself after it runs, so runs
        // is the only trace it leaves.
        auto* self_deleting = google::protobuf::NewCallback(+[](int* n) { ++*n; }, &runs);
        auto guard = std::make_shared<CatalogResponseGuard>(&context, self_deleting);
        // The weak pointer stands in for the other holders; its expiry after reset shows that the
        // test's pointer was the last owner.
        std::weak_ptr<CatalogResponseGuard> held_elsewhere = guard;  // the handler, the timer
        if (c.answered) guard->done(SStatus());
        EXPECT_EQ(runs, c.answered ? 1 : 0);
        // Dropping the last owner is the point where an unanswered guard has to complete: code 22
        // with "sip request timeout". An answered guard keeps runs at 1 and its "ok".
        guard.reset();
        EXPECT_TRUE(held_elsewhere.expired());
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(context.err_code(), c.want_code);
        EXPECT_EQ(context.err_msg(), c.answered ? "ok" : "sip request timeout");
    }
}

TEST(ResponseGuardTest, RecordPartsAfterCompletionAreDropped) {
    jz::ChannelRecordQueryResponse response;
    CountingClosure closure;
    RecordInfoResponseGuard guard(&response, &closure);
    jz::ChannelRecord record;
    record.set_deviceid("34020000001310000001");
    guard.add_record(record);
    guard.add_record(record);
    EXPECT_EQ(guard.record_count(), 2);
    guard.done(SStatus());
    // Parts arriving after done are ignored: the response and the count both stay at 2.
    guard.add_record(record);  // late part
    EXPECT_EQ(response.record_size(), 2);
    EXPECT_EQ(guard.record_count(), 2);

    // With no response to fill, add_record does nothing, record_count reports -1, and done with no
    // closure must not crash.
    RecordInfoResponseGuard without(nullptr, nullptr);
    without.add_record(record);
    EXPECT_EQ(without.record_count(), -1);
    without.done(SStatus(22, "sip request timeout"));
}

TEST(CatalogResponseGuardTest, ClassifiesItemsAgainstTheStore) {
    CatalogResponseGuard guard(nullptr, nullptr);
    guard.add_channel(channel("same", "ON"));
    guard.add_channel(channel("turns-on", "OFF"));
    guard.add_channel(channel("turns-off", "ON"));
    guard.add_channel(channel("odd-status", "OFF"));
    guard.add_channel(channel("gone", "ON"));
    // The duplicate keeps the stored "same" at ON, so the incoming ON below counts as an UPDATE.
    guard.add_channel(channel("same", "OFF"));  // the first stays

    const struct {
        jz::GbsChannel item;
        NotifyEvent expected;
    } cases[] = {
        {channel("new", "ON"), NOTIFY_ADD},
        {channel("same", "ON"), NOTIFY_UPDATE},
        {channel("turns-on", "ON"), NOTIFY_ON},
        {channel("turns-off", "OFF"), NOTIFY_OFF},
        {channel("odd-status", "VLOST"), NOTIFY_OFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guard.check_channel(c.item), c.expected) << c.item.id();
    }
    std::vector<std::string> left;
    // Only stored channels that no check_channel call matched are left, each reported as DEL. Here
    // that is "gone", since the other four were matched above.
    guard.for_each_left([&](const jz::GbsChannel& c, NotifyEvent event) {
        EXPECT_EQ(event, NOTIFY_DEL);
        left.push_back(c.id());
    });
    EXPECT_EQ(left, std::vector<std::string>{"gone"});
}

// Completion counts distinct items against the largest SumNum declared: repeated parts and parts that
// understate the total do not end the answer early.
TEST(CatalogResponseGuardTest, CompleteByDistinctItems) {
    struct Part {
        std::vector<std::string> ids;
        uint64_t sum_num;
        bool complete;
    };
    const struct {
        const char* name;
        std::vector<Part> parts;
    } cases[] = {
        {"two parts", {{{"a", "b"}, 3, false}, {{"c"}, 3, true}}},
        {"a part repeated", {{{"a", "b"}, 4, false}, {{"a", "b"}, 4, false}, {{"c", "d"}, 4, true}}},
        {"a later part understates", {{{"a", "b"}, 4, false}, {{"c"}, 2, false}, {{"d"}, 4, true}}},
        {"an item repeated inside a part", {{{"a", "a"}, 2, false}, {{"b"}, 2, true}}},
        {"empty answer", {{{}, 0, true}}},
    };
    for (const auto& c : cases) {
        CatalogResponseGuard guard(nullptr, nullptr);
        for (size_t i = 0; i < c.parts.size(); ++i)
            EXPECT_EQ(guard.add_part(c.parts[i].ids, c.parts[i].sum_num), c.parts[i].complete) << c.name << " part " << i;
    }
}

class Recorder : public NotifyBase {
public:
    // Delivery comes from the notifier's thread while the test reads count, so both sides take the
    // mutex.
    void on_channel_notify(const jz::GbsChannel& c, NotifyEvent event) override {
        std::lock_guard<std::mutex> guard(mutex);
        seen.emplace_back(c.id(), event);
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen.size();
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, NotifyEvent>> seen;
};

TEST(ChannelNotifyTest, DeliversOncePerListenerInPublicationOrder) {
    Recorder recorder;
    ChannelNotify::add_listener(&recorder);
    // Adding the same listener twice must not double delivery; the check for exactly 500 below
    // relies on that.
    ChannelNotify::add_listener(&recorder);
    for (int i = 0; i < 500; ++i) {
        ChannelNotify::notify_channel(channel("ch", ""), i % 2 ? NOTIFY_ON : NOTIFY_ADD);
    }
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 500; }));
    // The pause gives any extra deliveries a chance to arrive before the exact count is checked.
    std::this_thread::sleep_for(milliseconds(20));
    ChannelNotify::remove_listener(&recorder);
    ASSERT_EQ(recorder.seen.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(recorder.seen[i].second, i % 2 ? NOTIFY_ON : NOTIFY_ADD) << i;
    }
}

// Blocks in the listener until released, so the test can see the publisher return first.
class GateListener : public NotifyBase {
public:
    // The listener blocks for up to 5 s until the test opens the gate. It records the name only
    // after that, and done lets the test poll without taking the lock.
    void on_channel_notify(const jz::GbsChannel& c, NotifyEvent) override {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(5), [this] { return open; });
        received = c.name();
        done = true;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::string received;
    std::atomic<bool> done{false};
};

TEST(ChannelNotifyTest, PublisherNeverWaitsAndListenerSeesTheCopy) {
    GateListener gate;
    ChannelNotify::add_listener(&gate);
    jz::GbsChannel c = channel("ch", "ON");
    c.set_name("before");
    ChannelNotify::notify_channel(c, NOTIFY_UPDATE);  // returns although the listener is blocked
    // The name is changed after publication. Seeing "before" in the listener shows that the event
    // carried its own copy of the channel.
    c.set_name("after");
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(eventually([&] { return gate.done.load(); }));
    ChannelNotify::remove_listener(&gate);
    EXPECT_EQ(gate.received, "before");
}

// With delivery stuck in a listener, the queue holds at most channel_notify_queue_max; the rest is
// dropped, counted and logged, and what was queued is still delivered in order.
TEST(ChannelNotifyTest, QueueIsBoundedAndDropsAreCounted) {
    const int32_t saved_max = FLAGS_channel_notify_queue_max;
    // With the limit at 5 and 8 floods, 3 must be dropped; the saved value is restored at the end.
    FLAGS_channel_notify_queue_max = 5;
    GateListener gate;
    Recorder recorder;
    ChannelNotify::add_listener(&gate);
    ChannelNotify::add_listener(&recorder);
    const uint64_t dropped_before = ChannelNotify::dropped();
    LogCapture logs;
    ChannelNotify::notify_channel(channel("first", "ON"), NOTIFY_ADD);
    // The drainer has taken the first and waits in the gate.
    ASSERT_TRUE(eventually([] { return ChannelNotify::pending() == 0; }));
    // "first" is held in the gate, so the queue fills with flood0 to flood4, and flood5 to flood7
    // are dropped.
    for (int i = 0; i < 8; ++i) ChannelNotify::notify_channel(channel("flood" + std::to_string(i), "ON"), NOTIFY_ON);
    EXPECT_EQ(ChannelNotify::pending(), 5u);
    EXPECT_EQ(ChannelNotify::dropped() - dropped_before, 3u);
    // Three drops produce a single matching log line.
    EXPECT_EQ(logs.matching("channel notification queue full").size(), 1u);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    // 6 is "first" plus the five queued floods. The last one being flood4 shows that the oldest
    // entries are kept and the newest are dropped.
    ASSERT_TRUE(eventually([&] { return recorder.count() == 6; }));
    ChannelNotify::remove_listener(&gate);
    ChannelNotify::remove_listener(&recorder);
    FLAGS_channel_notify_queue_max = saved_max;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.seen.front().first, "first");
    EXPECT_EQ(recorder.seen.back().first, "flood4");
}

TEST(ChannelNotifyTest, EventNames) {
    const std::pair<int, const char*> names[] = {{0, ""}, {1, "ADD"}, {2, "UPDATE"}, {3, "DEL"},
                                                 {4, "ON"}, {5, "OFF"}, {6, ""}};
    for (const auto& n : names) {
        // Values 1 to 5 have names; 0 and 6, outside that set, map to an empty string.
        EXPECT_EQ(ChannelNotify::notify_event_name(static_cast<NotifyEvent>(n.first)), n.second);
    }
}

TEST(TimerManagerTest, ReplacedAndRemovedTimersNeverRun) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    std::atomic<int> first{0}, second{0}, removed{0};
    timers.add_sip_timer("34020000001320000001", 7, 30, [&] { ++first; });
    // The same device and SN give the same key, so this add replaces the first timer and the map
    // still holds one entry.
    timers.add_sip_timer("34020000001320000001", 7, 30, [&] { ++second; });
    EXPECT_EQ(timers.size(), 1u);
    // This manager's own gauge: other managers of the process (another test's, the device manager's)
    // may have registered the name first.
    EXPECT_EQ(timers.size_gauge().name(), "gbs_sip_timer_map_size");
    EXPECT_EQ(timers.size_gauge().value(), 1);
    timers.add_sip_timer("34020000001320000001", 8, 30, [&] { ++removed; });
    // A removed timer must not run; the 60 ms pause below lets any stray run of it, or of the
    // replaced timer, show up.
    timers.remove_sip_timer("34020000001320000001", 8);
    ASSERT_TRUE(eventually([&] { return second.load() == 1; }));
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(removed.load(), 0);
    EXPECT_EQ(timers.size(), 0u);
    // The key is the device id and the SN joined by an underscore, which is why equal pairs
    // collide.
    EXPECT_EQ(TimerManager::timer_key("34020000001320000001", 7), "34020000001320000001_7");
}

TEST(TimerManagerTest, ZeroDelayAndStopWithPendingTimers) {
    std::atomic<int> fired{0};
    {
        TimerManager timers;
        ASSERT_TRUE(timers.start().ok());
        timers.add_sip_timer("dev", 1, 0, [&] { ++fired; });
        ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
        // 98 long timers are still pending at stop; none of them may run, and neither may the
        // zero-delay timer added after stop.
        for (uint64_t sn = 2; sn < 100; ++sn) timers.add_sip_timer("dev", sn, 60000, [&] { ++fired; });
        timers.stop();
        timers.add_sip_timer("dev", 100, 0, [&] { ++fired; });  // after stop: never runs
    }  // pending copies are freed (the sanitizer build checks)
    EXPECT_EQ(fired.load(), 1);
}

TEST(TimerManagerTest, ManyTimersFromManyThreads) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t sn = 0; sn < 500; ++sn) {
                const std::string key = "dev" + std::to_string(t);
                // Each thread uses its own device key, so SNs never collide between threads.
                // Delays cycle through 0, 1 and 2.
                timers.add_sip_timer(key, sn, sn % 3, [&] { ++fired; });
                if (sn % 2) timers.remove_sip_timer(key, sn);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Removal may lose the race with a zero-delay timer; every even SN fires exactly once. A timer
    // leaves the map just before its callback runs, so an empty map does not mean all have run: wait
    // for the count itself.
    EXPECT_TRUE(eventually([&] { return timers.size() == 0 && fired.load() >= 8 * 250; }))
        << "left " << timers.size() << ", fired " << fired.load();
    // Each timer runs at most once, so 8 × 500 is the upper bound even when every removal loses
    // its race.
    EXPECT_LE(fired.load(), 8 * 500);
}

}  // namespace
