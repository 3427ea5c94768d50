/*
 * Exercises runtime::TimerThread through start, schedule, unschedule and stop_and_join, using
 * plain function pointers with a void* context as the timer callbacks. Deadlines are absolute
 * wall-clock timespecs built by ms_from_now. Each test records what fired through a Log or a
 * Blocker and waits with a bounded timeout, so a broken timer thread makes a test fail instead of
 * hanging it.
 */
#include "runtime/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using runtime::TimerThread;

// Builds an absolute CLOCK_REALTIME deadline ms milliseconds away. It works in one int64
// nanosecond count and splits that back into seconds and nanoseconds, so the division handles the
// carry. A negative ms gives a past deadline: -1000 moves the count back by 1000000000 ns, one
// whole second.
timespec ms_from_now(int64_t ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + ms * 1000000;
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Records which timers fired, in order, and lets a test wait for a number of them (bounded).
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> fired;

    void add(int v) {
        std::lock_guard<std::mutex> lk(mu);
        fired.push_back(v);
        cv.notify_all();
    }
    // Returns false if d elapses before n entries are recorded. The predicate form also covers
    // entries added before the wait began, and spurious wakeups.
    bool wait_count(size_t n, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, d, [&] { return fired.size() >= n; });
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> lk(mu);
        return fired;
    }
};

// Context passed as the void* argument. record adds tag to log, so a test reads the firing order
// as a list of tags.
struct Shot {
    Log* log;
    int tag;
};
void record(void* p) {
    auto* s = static_cast<Shot*>(p);
    s->log->add(s->tag);
}

// The timers are scheduled as c, a, b, late with deadlines of 120, 20, 70 and -1000 ms. Firing in
// deadline order gives tags 4, 1, 2, 3, not the call order 3, 1, 2, 4.
TEST(TimerThread, FiresInDeadlineOrderNotScheduleOrder) {
    TimerThread tt;
    ASSERT_EQ(tt.start(), 0);
    Log log;
    Shot a{&log, 1}, b{&log, 2}, c{&log, 3}, late{&log, 4};
    ASSERT_NE(tt.schedule(record, &c, ms_from_now(120)), TimerThread::INVALID_TASK_ID);
    ASSERT_NE(tt.schedule(record, &a, ms_from_now(20)), TimerThread::INVALID_TASK_ID);
    ASSERT_NE(tt.schedule(record, &b, ms_from_now(70)), TimerThread::INVALID_TASK_ID);
    // A deadline already passed runs at once, ahead of the others.
    ASSERT_NE(tt.schedule(record, &late, ms_from_now(-1000)), TimerThread::INVALID_TASK_ID);
    // Five seconds is far above the largest deadline of 120 ms, so only a timer that never fires
    // makes this fail.
    ASSERT_TRUE(log.wait_count(4, std::chrono::seconds(5)));
    EXPECT_EQ(log.get(), (std::vector<int>{4, 1, 2, 3}));
    tt.stop_and_join();
}

TEST(TimerThread, DoesNotFireEarly) {
    TimerThread tt;
    ASSERT_EQ(tt.start(), 0);
    Log log;
    Shot s{&log, 1};
    const auto t0 = std::chrono::steady_clock::now();
    tt.schedule(record, &s, ms_from_now(150));
    ASSERT_TRUE(log.wait_count(1, std::chrono::seconds(5)));
    // t0 is taken before the deadline is computed, and on another clock. The 5 ms of slack below
    // 150 keeps the gap between the clocks from failing the check. tt is left for its destructor
    // to stop.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(145));
}

// Handshake for a callback that must stay running while the test acts. entered tells the test it
// has started, release lets it end, and finished shows whether it has returned. All three are read
// and written under mu.
struct Blocker {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;
};
void block(void* p) {
    auto* b = static_cast<Blocker*>(p);
    std::unique_lock<std::mutex> lk(b->mu);
    b->entered = true;
    b->cv.notify_all();
    // The 10 s cap lets the callback return even if release is never set. wait_for gives up mu
    // while it waits, so the test can take mu to set release.
    b->cv.wait_for(lk, std::chrono::seconds(10), [&] { return b->release; });
    b->finished = true;
}

TEST(TimerThread, UnscheduleResults) {
    TimerThread tt;
    ASSERT_EQ(tt.start(), 0);
    Log log;

    // Pending: cancelled (0), never runs, and a second cancel knows nothing of it (-1).
    Shot pending{&log, 1};
    const auto p = tt.schedule(record, &pending, ms_from_now(100));
    EXPECT_EQ(tt.unschedule(p), 0);
    EXPECT_EQ(tt.unschedule(p), -1);

    // Running: 1, and the call does not wait for the function.
    Blocker blk;
    const auto r = tt.schedule(block, &blk, ms_from_now(0));
    {
        std::unique_lock<std::mutex> lk(blk.mu);
        // Waiting for entered makes the unschedule below happen while block is inside its wait.
        ASSERT_TRUE(blk.cv.wait_for(lk, std::chrono::seconds(5), [&] { return blk.entered; }));
    }
    EXPECT_EQ(tt.unschedule(r), 1);
    {
        std::lock_guard<std::mutex> lk(blk.mu);
        // finished is still false here, which shows that unschedule returned 1 without waiting for
        // block to end. Setting release afterwards lets the callback return, which frees the
        // thread for the next timer.
        EXPECT_FALSE(blk.finished);
        blk.release = true;
        blk.cv.notify_all();
    }

    // Done: 1.
    Shot done{&log, 2};
    const auto d = tt.schedule(record, &done, ms_from_now(0));
    // The pending timer was cancelled, so the first and only entry expected here is this timer's
    // tag 2.
    ASSERT_TRUE(log.wait_count(1, std::chrono::seconds(5)));
    EXPECT_EQ(tt.unschedule(d), 1);

    // Unknown ids: -1.
    EXPECT_EQ(tt.unschedule(TimerThread::INVALID_TASK_ID), -1);
    EXPECT_EQ(tt.unschedule(d + 1000), -1);

    // The cancelled timer's deadline passes without it running.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The 150 ms sleep takes the clock past the cancelled timer's 100 ms deadline, so tag 1 would
    // show up here if the cancel had not held.
    EXPECT_EQ(log.get(), std::vector<int>{2});
}

TEST(TimerThread, ScheduleRefusedWhenNotRunning) {
    TimerThread tt;
    Log log;
    Shot s{&log, 1};
    EXPECT_EQ(tt.schedule(record, &s, ms_from_now(0)), TimerThread::INVALID_TASK_ID) << "not started";
    ASSERT_EQ(tt.start(), 0);
    EXPECT_EQ(tt.start(), -1) << "started twice";
    // A null function is refused even while the thread runs.
    EXPECT_EQ(tt.schedule(nullptr, &s, ms_from_now(0)), TimerThread::INVALID_TASK_ID);
    tt.stop_and_join();
    EXPECT_EQ(tt.schedule(record, &s, ms_from_now(0)), TimerThread::INVALID_TASK_ID) << "stopped";
    EXPECT_EQ(tt.start(), -1) << "restarted after stop";
}

// stop_and_join waits for the running function, drops pending ones (they answer -1 afterwards) and is
// safe to call twice and then again from the destructor.
TEST(TimerThread, StopAndJoinWaitsForRunningAndDropsPending) {
    Log log;
    Shot later{&log, 1};
    Blocker blk;
    TimerThread::TaskId pending_id;
    {
        // The scope makes the destructor's own stop run after the two explicit calls.
        TimerThread tt;
        ASSERT_EQ(tt.start(), 0);
        tt.schedule(block, &blk, ms_from_now(0));
        // Due at 50 ms while block still runs. stop_and_join is called before block is released,
        // and the test expects this timer to be dropped.
        pending_id = tt.schedule(record, &later, ms_from_now(50));
        {
            std::unique_lock<std::mutex> lk(blk.mu);
            ASSERT_TRUE(blk.cv.wait_for(lk, std::chrono::seconds(5), [&] { return blk.entered; }));
        }
        // Another thread releases block after 200 ms, because the test thread is about to block in
        // stop_and_join and cannot release it itself.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lk(blk.mu);
            blk.release = true;
            blk.cv.notify_all();
        });
        tt.stop_and_join();
        {
            std::lock_guard<std::mutex> lk(blk.mu);
            EXPECT_TRUE(blk.finished) << "stop_and_join returned while the function still ran";
        }
        releaser.join();
        // -1 shows that stop dropped the pending timer instead of keeping it on record as
        // cancelled or done.
        EXPECT_EQ(tt.unschedule(pending_id), -1);
        tt.stop_and_join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The extra 100 ms gives a timer that escaped the stop time to show up before the log is read.
    EXPECT_TRUE(log.get().empty()) << "a timer pending at stop still ran";
}

// A timer function may schedule and cancel timers on its own thread without deadlocking.
struct Chain {
    TimerThread* tt;
    Log* log;
    int left;
};
// Each step logs the count left. Then, from inside the callback, it schedules and cancels a 10 s
// timer and schedules the next step 1 ms ahead. Starting from 5 the log reads 5, 4, 3, 2, 1, and
// the step that takes left to 0 schedules nothing.
void chain_step(void* p) {
    auto* c = static_cast<Chain*>(p);
    c->log->add(c->left);
    if (--c->left > 0) {
        auto victim = c->tt->schedule(chain_step, c, ms_from_now(10000));
        c->tt->unschedule(victim);
        c->tt->schedule(chain_step, c, ms_from_now(1));
    }
}

TEST(TimerThread, FunctionMayScheduleOnItsOwnThread) {
    TimerThread tt;
    ASSERT_EQ(tt.start(), 0);
    Log log;
    Chain c{&tt, &log, 5};
    tt.schedule(chain_step, &c, ms_from_now(0));
    ASSERT_TRUE(log.wait_count(5, std::chrono::seconds(5)));
    EXPECT_EQ(log.get(), (std::vector<int>{5, 4, 3, 2, 1}));
}

// Many threads schedule and cancel at once: every timer either ran exactly once or was cancelled.
TEST(TimerThread, ConcurrentScheduleAndUnschedule) {
    TimerThread tt;
    ASSERT_EQ(tt.start(), 0);
    // 4000 timers in all. Even i are cancelled right after scheduling and odd i are left to fire.
    // Deadlines cycle through 0, 1 and 2 ms, so many timers fall due while other threads are still
    // scheduling.
    constexpr int kThreads = 8, kPer = 500;
    std::vector<std::atomic<int>> runs(kThreads * kPer);
    // -2 marks a timer whose unschedule was never called; a cancel result overwrites it.
    std::vector<int> outcome(kThreads * kPer, -2);
    struct Arg {
        std::atomic<int>* slot;
    };
    // Sized before any thread starts, so the element addresses handed to schedule stay valid. Each
    // slot k is written by one thread only.
    std::vector<Arg> args(kThreads * kPer);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                const int k = t * kPer + i;
                args[k].slot = &runs[k];
                auto id = tt.schedule([](void* a) { static_cast<Arg*>(a)->slot->fetch_add(1); },
                                      &args[k], ms_from_now(i % 3));
                ASSERT_NE(id, TimerThread::INVALID_TASK_ID);
                if (i % 2 == 0) outcome[k] = tt.unschedule(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Everything not cancelled is due within a few ms; give it a bounded moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Settled means every timer not successfully cancelled has run. Polling this for up to 5 s
    // replaces a fixed sleep.
    auto all_settled = [&] {
        for (size_t k = 0; k < runs.size(); ++k)
            if (outcome[k] != 0 && runs[k].load() == 0) return false;
        return true;
    };
    while (!all_settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping first means no callback is still running while the counts are checked.
    tt.stop_and_join();
    for (size_t k = 0; k < runs.size(); ++k) {
        if (outcome[k] == 0) {
            EXPECT_EQ(runs[k].load(), 0) << k << " was cancelled yet ran";
        } else {
            EXPECT_EQ(runs[k].load(), 1) << k;
            // For an even i whose cancel came too late, unschedule must have reported 1 for the
            // timer that existed, never -1.
            if (outcome[k] != -2) {
                EXPECT_EQ(outcome[k], 1) << k;
            }
        }
    }
}

}  // namespace
