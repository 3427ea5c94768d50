#include "runtime/task_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A latch with a bounded wait, so a starving pool fails the test instead of hanging it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, d, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Counter {
public:
    void add() {
        std::lock_guard<std::mutex> lk(mu_);
        ++n_;
        cv_.notify_all();
    }
    bool wait_for(int target, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, d, [&] { return n_ >= target; });
    }
    int value() {
        std::lock_guard<std::mutex> lk(mu_);
        return n_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

// n tasks that each count themselves blocked, wait (up to 20 s) for the gate, then count themselves
// released.
void start_blockers(int n, Gate& gate, Counter& blocked, Counter& released) {
    for (int i = 0; i < n; ++i) {
        runtime::start_task([&] {
            blocked.add();
            if (gate.wait_for(std::chrono::seconds(20))) released.add();
        });
    }
}

// Many tasks block until one task started last opens the gate: a pool with a fixed number of workers
// deadlocks here, ours grows.
TEST(TaskPool, BlockingTasksNeverStarveLaterTasks) {
    constexpr int kBlockers = 300;
    Gate gate;
    Counter blocked, released;
    start_blockers(kBlockers, gate, blocked, released);
    ASSERT_TRUE(blocked.wait_for(kBlockers, std::chrono::seconds(10)));
    runtime::start_task([&] { gate.open(); });
    ASSERT_TRUE(released.wait_for(kBlockers, std::chrono::seconds(10)))
        << "only " << released.value() << " blockers saw the gate open";
    EXPECT_GE(runtime::task_pool_stats().workers, kBlockers + 1);
}

// After a burst, the surplus workers retire even while a steady trickle of tasks keeps the pool
// busy: the trickle lands on the workers that slept last instead of waking each sleeper in turn.
TEST(TaskPool, SurplusWorkersRetireWhileTasksTrickleIn) {
    constexpr int kBlockers = 200;
    runtime::set_task_idle_retire_ms(300);
    Gate gate;
    Counter blocked, released;
    start_blockers(kBlockers, gate, blocked, released);
    ASSERT_TRUE(blocked.wait_for(kBlockers, std::chrono::seconds(10)));
    gate.open();
    ASSERT_TRUE(released.wait_for(kBlockers, std::chrono::seconds(10)));
    ASSERT_GE(runtime::task_pool_stats().workers, kBlockers);

    // 1,000 tasks a second: each of 200 sleepers woken in turn would see one every 200 ms, sooner
    // than the 300 ms that retire it.
    Counter trickled;
    int submitted = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < until) {
        runtime::start_task([&] { trickled.add(); });
        ++submitted;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t workers = runtime::task_pool_stats().workers;
    ASSERT_TRUE(trickled.wait_for(submitted, std::chrono::seconds(10)));
    runtime::set_task_idle_retire_ms(0);  // back to the default
    EXPECT_LE(workers, 16) << "idle workers kept alive by the trickle";
}

// Tasks that queue up behind one lock gain nothing from more threads: a burst of them starts a
// bounded number of workers, not one per queued task.
TEST(TaskPool, TasksContendingForALockDoNotStartAWorkerEach) {
    constexpr int kTasks = 400;
    const int64_t before = runtime::task_pool_stats().workers;
    std::mutex lock;
    Counter done;
    for (int i = 0; i < kTasks; ++i) {
        runtime::start_task([&] {
            {
                std::lock_guard<std::mutex> held(lock);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            done.add();
        });
    }
    int64_t peak = 0;
    while (!done.wait_for(kTasks, std::chrono::milliseconds(5))) {
        peak = std::max(peak, runtime::task_pool_stats().workers);
    }
    EXPECT_LE(peak, std::max<int64_t>(before, 100));
}

// Sleeping tasks overlap: 64 tasks of 300 ms each finish in about 300 ms, not 64 x 300 ms.
TEST(TaskPool, SleepingTasksRunInParallel) {
    constexpr int kTasks = 64;
    Counter done;
    const auto t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
        runtime::start_task([&] {
            runtime::task_sleep_ms(300);
            done.add();
        });
    }
    ASSERT_TRUE(done.wait_for(kTasks, std::chrono::seconds(10)));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(300 * 8)) << "sleeping tasks ran one after another";
}

// Tasks submitted from many threads (and from tasks) each run exactly once, and the caller never waits.
TEST(TaskPool, EveryTaskRunsExactlyOnce) {
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    Counter done;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int slot = t * kPerThread + i;
                // Half the tasks are started from inside another task.
                auto body = [&, slot] {
                    runs[slot].fetch_add(1);
                    done.add();
                };
                if (i % 2 == 0) {
                    runtime::start_task(body);
                } else {
                    runtime::start_task([body] { runtime::start_task(body); });
                }
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(done.wait_for(kThreads * kPerThread, std::chrono::seconds(30)));
    runtime::task_sleep_ms(50);  // a task run twice would show up here
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

// Idle workers first spin, then sleep; a task submitted at any point of that (including while a
// woken sleeper loses its task to a worker that just finished) is picked up at once, not left queued
// until some later submit or the idle-retire timeout.
TEST(TaskPool, TasksSubmittedAroundIdleWorkersAreNeverLeftQueued) {
    struct Case {
        std::chrono::microseconds gap;  // pause before each burst: inside or past the spin
        int burst;
    };
    const Case cases[] = {{std::chrono::microseconds(0), 1},    {std::chrono::microseconds(10), 2},
                          {std::chrono::microseconds(40), 3},   {std::chrono::microseconds(80), 1},
                          {std::chrono::microseconds(200), 5},  {std::chrono::microseconds(2000), 2},
                          {std::chrono::microseconds(20000), 9}};
    for (const Case& c : cases) {
        for (int round = 0; round < 40; ++round) {
            std::this_thread::sleep_for(c.gap);
            Counter done;
            for (int i = 0; i < c.burst; ++i) runtime::start_task([&] { done.add(); });
            ASSERT_TRUE(done.wait_for(c.burst, std::chrono::seconds(3)))
                << "gap " << c.gap.count() << " us, burst " << c.burst << ", round " << round << ": only "
                << done.value() << " ran";
        }
    }
}

// Tasks handed over together: each runs once (empty ones are skipped), the task queued last in a
// batch of blockers still runs (the pool grows for them), and a batch arriving while workers spin or
// sleep is never left queued.
TEST(TaskPool, TasksStartedTogetherRunOnceAndNoneIsLeftQueued) {
    constexpr int kBlockers = 300;
    Gate gate;
    Counter blocked, released;
    std::vector<std::atomic<int>> runs(kBlockers);
    std::vector<std::function<void()>> batch;
    for (int i = 0; i < kBlockers; ++i) {
        batch.emplace_back([&, i] {
            runs[i].fetch_add(1);
            blocked.add();
            if (gate.wait_for(std::chrono::seconds(20))) released.add();
        });
        if (i % 50 == 0) batch.emplace_back();  // skipped
    }
    batch.emplace_back([&] {
        ASSERT_TRUE(blocked.wait_for(kBlockers, std::chrono::seconds(10)));
        gate.open();
    });
    runtime::start_tasks(batch);
    EXPECT_TRUE(batch.empty());
    ASSERT_TRUE(released.wait_for(kBlockers, std::chrono::seconds(15)))
        << "only " << released.value() << " blockers saw the gate open";
    runtime::task_sleep_ms(50);  // a task run twice would show up here
    for (int i = 0; i < kBlockers; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;

    for (const auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(40), std::chrono::microseconds(2000)}) {
        for (int round = 0; round < 40; ++round) {
            std::this_thread::sleep_for(gap);
            Counter done;
            std::vector<std::function<void()>> burst(1 + round % 7, [&] { done.add(); });
            const int n = static_cast<int>(burst.size());
            runtime::start_tasks(burst);
            ASSERT_TRUE(done.wait_for(n, std::chrono::seconds(3)))
                << "gap " << gap.count() << " us, round " << round << ": only " << done.value() << " of " << n << " ran";
        }
    }
}

// Spinning pays only while tasks come closer together than the spin: a trickle of tasks stops the
// idle workers from polling after a few misses, and a dense stream that follows starts them again.
TEST(TaskPool, IdleWorkersSpinOnlyWhileTasksComeCloseTogether) {
    cpu_set_t cpus;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof cpus, &cpus));
    if (CPU_COUNT(&cpus) < 4) GTEST_SKIP() << "workers do not spin on fewer than four cores";
    ASSERT_TRUE(runtime::wait_tasks_idle(10000)) << "pool busy before the test";
    auto submit_spaced = [](int n, std::chrono::microseconds gap) {
        Counter done;
        for (int i = 0; i < n; ++i) {
            const auto next = Clock::now() + gap;
            runtime::start_task([&done] { done.add(); });
            while (Clock::now() < next) {
            }
        }
        return done.wait_for(n, std::chrono::seconds(10));
    };

    // 2 ms apart: every spin would miss. Without credit each of the 100 idle moments would spin.
    const runtime::TaskPoolStats before = runtime::task_pool_stats();
    ASSERT_TRUE(submit_spaced(100, std::chrono::microseconds(2000)));
    const runtime::TaskPoolStats trickled = runtime::task_pool_stats();
    EXPECT_LT(trickled.spins - before.spins, 40) << "spin hits " << trickled.spin_hits - before.spin_hits;

    // 5 us apart: sleepers are woken right after they lay down, which earns spinning back, and the
    // spins then find their tasks.
    ASSERT_TRUE(submit_spaced(20000, std::chrono::microseconds(5)));
    const runtime::TaskPoolStats dense = runtime::task_pool_stats();
    EXPECT_GT(dense.spin_hits - trickled.spin_hits, 0) << "spins " << dense.spins - trickled.spins;
}

TEST(TaskPool, ThrowingTaskDoesNotLoseLaterTasks) {
    Counter done;
    for (int i = 0; i < 20; ++i) {
        runtime::start_task([] { throw std::runtime_error("boom"); });
        runtime::start_task([&] { done.add(); });
    }
    EXPECT_TRUE(done.wait_for(20, std::chrono::seconds(10)));
}

// The function object is destroyed after it ran, on the task, so captured resources are released.
TEST(TaskPool, CapturedStateIsReleasedAfterTheRun) {
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    Counter ran;
    runtime::start_task([token = std::move(token), &ran] { ran.add(); });
    ASSERT_TRUE(ran.wait_for(1, std::chrono::seconds(5)));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!watch.expired() && Clock::now() < deadline) runtime::task_sleep_ms(5);
    EXPECT_TRUE(watch.expired());
}

// Shutdown drains the pool before deleting what tasks use: the wait ends when the last task returns,
// not before, and gives up at its limit when a task does not return.
TEST(TaskPool, WaitIdleWaitsForRunningAndQueuedTasks) {
    ASSERT_TRUE(runtime::wait_tasks_idle(10000)) << "pool busy before the test";
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < 20; ++i) {
        runtime::start_task([&] {
            gate.wait_for(std::chrono::seconds(10));
            runtime::task_sleep_ms(50);
            finished.fetch_add(1);
        });
    }
    EXPECT_FALSE(runtime::wait_tasks_idle(100));
    gate.open();
    EXPECT_TRUE(runtime::wait_tasks_idle(10000));
    EXPECT_EQ(finished.load(), 20);
}

TEST(TaskPool, SleepWaitsAtLeastTheGivenTime) {
    for (int64_t ms : {0, 1, 40}) {
        const auto t0 = Clock::now();
        runtime::task_sleep_ms(ms);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(ms)) << ms;
    }
    const auto t0 = Clock::now();
    runtime::task_sleep_ms(-5);  // negative is no sleep, not a huge one
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace

// A process that exits while a task is still running gives the task a bounded time to finish first,
// so the task does not run into static objects already torn down.
TEST(TaskPoolDeathTest, ExitWaitsForRunningTasks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string marker = ::testing::TempDir() + "task_pool_exit_marker";
    std::remove(marker.c_str());
    EXPECT_EXIT(
        {
            runtime::start_task([marker] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the task is running
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    FILE* f = std::fopen(marker.c_str(), "r");
    EXPECT_NE(f, nullptr) << "the task was cut off at exit";
    if (f) std::fclose(f);
    std::remove(marker.c_str());
}

// Once exit has waited for the pool, no task starts any more: not one submitted afterwards by a thread
// still running (an I/O thread that read an answer, say) while exit goes on tearing down statics.
TEST(TaskPoolDeathTest, NoTaskStartsAfterExitWaitedForThePool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the pool's own handler, so it runs after it: exit takes that long
            // after the pool was closed.
            std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
            runtime::start_task([] {});
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                runtime::start_task([] { std::_Exit(3); });
            }).detach();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Thread-local state with a destructor, as the SIP layer keeps per thread: counts how many workers
// made it and how many of those destroyed it again (which happens only when the thread ends).
std::atomic<int> g_states_made{0};
std::atomic<int> g_states_gone{0};

struct ThreadState {
    ThreadState() { g_states_made.fetch_add(1); }
    ~ThreadState() { g_states_gone.fetch_add(1); }
};

void use_thread_state() {
    static thread_local ThreadState state;
    (void)state;
}

// Starts n tasks that each make their worker's state and then wait at the gate, and waits until all
// of them are running (so n workers hold state); false when they did not all start.
bool start_stateful_waiters(int n, Gate& gate) {
    auto running = std::make_shared<Counter>();
    for (int i = 0; i < n; ++i) {
        runtime::start_task([&gate, running] {
            use_thread_state();
            running->add();
            gate.wait_for(std::chrono::seconds(20));
        });
    }
    return running->wait_for(n, std::chrono::seconds(10));
}

// What each death test below does in its child (join_tasks closes the pool for the whole process);
// each prints its figures and exits with 0 when they are right.

// Workers that hold state are released, then the pool is joined.
void join_after_the_tasks_returned() {
    constexpr int kTasks = 40;
    Gate gate;
    if (!start_stateful_waiters(kTasks, gate)) std::_Exit(2);
    gate.open();
    const bool joined = runtime::join_tasks(10000);
    const runtime::TaskPoolStats stats = runtime::task_pool_stats();
    const int made = g_states_made.load();
    const int gone = g_states_gone.load();
    std::atomic<bool> late{false};
    runtime::start_task([&late] { late = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fprintf(stderr, "joined=%d workers=%lld made=%d gone=%d late=%d\n", joined,
                 static_cast<long long>(stats.workers), made, gone, late.load());
    std::_Exit(joined && stats.workers == 0 && made >= kTasks && gone == made && !late ? 0 : 1);
}

// Eight workers are released, one stays blocked past the limit of the join.
void join_with_a_task_blocked_past_the_limit() {
    Gate idle_gate;
    Gate blocked_gate;
    if (!start_stateful_waiters(8, idle_gate)) std::_Exit(2);
    if (!start_stateful_waiters(1, blocked_gate)) std::_Exit(2);
    idle_gate.open();
    const auto t0 = Clock::now();
    const bool joined = runtime::join_tasks(300);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    const int64_t left = runtime::task_pool_stats().workers;
    const int gone_at_join = g_states_gone.load();
    blocked_gate.open();
    std::atomic<bool> late{false};
    runtime::start_task([&late] { late = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t left_after = runtime::task_pool_stats().workers;
    const int made = g_states_made.load();
    const int gone = g_states_gone.load();
    std::fprintf(stderr, "joined=%d took=%lldms left=%lld,%lld made=%d gone=%d,%d late=%d\n", joined,
                 static_cast<long long>(took.count()), static_cast<long long>(left),
                 static_cast<long long>(left_after), made, gone_at_join, gone, late.load());
    const bool ok = !joined && took < std::chrono::seconds(5) && left == 1 && left_after == 1 &&
                    gone_at_join == made - 1 && gone == gone_at_join && !late;
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

// Shutdown joins the pool: every worker ends (the warm ones too) and is joined, so the state its
// thread kept is destroyed before join_tasks returns, and no task starts afterwards.
TEST(TaskPoolDeathTest, JoinEndsEveryWorkerAndItsThreadLocalState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(join_after_the_tasks_returned(), ::testing::ExitedWithCode(0), "joined=1 workers=0");
}

// A task that does not return within the limit does not hold the shutdown: join_tasks gives up after
// the limit and a short grace, the idle workers still end, and the busy one, once its task returns,
// takes no other task and does not end (it would run thread-exit code while the process tears down).
TEST(TaskPoolDeathTest, JoinLeavesATaskBlockedPastTheLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(join_with_a_task_blocked_past_the_limit(), ::testing::ExitedWithCode(0),
                "joined=0 .* left=1,1");
}
