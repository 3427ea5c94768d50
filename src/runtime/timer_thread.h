#pragma once

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace runtime {

// One-shot timers run one after another on a single thread.
//
// schedule/unschedule may be called from any thread, including from a timer's own function (no lock is
// held while a function runs). A function should be short: a slow one delays every later timer.
// abstime is on the CLOCK_REALTIME clock (as from clock_gettime or gettimeofday).
class TimerThread {
public:
    using TaskId = uint64_t;
    static constexpr TaskId INVALID_TASK_ID = 0;

    TimerThread() = default;
    ~TimerThread();  // stops and joins; pending timers never run
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Starts the thread. 0 on success; -1 when already started (or stopped) or the thread cannot start.
    int start();

    // Runs fn(arg) on the timer thread at abstime (at once when it has passed). Returns the timer's id,
    // or INVALID_TASK_ID when fn is null, the thread is not running, or it has been stopped.
    TaskId schedule(void (*fn)(void*), void* arg, const timespec& abstime);

    // 0: cancelled now, fn will never run. 1: fn is running or has run. -1: no such timer: never
    // scheduled here, INVALID_TASK_ID, already cancelled, or dropped by stop_and_join. (Only the last
    // 65536 cancelled ids are remembered; an older one reads 1.)
    int unschedule(TaskId id);

    // Stops the thread and waits for a running fn to return. Timers still pending are dropped without
    // running. Idempotent; must not be called from a timer's own function.
    void stop_and_join();

private:
    struct Entry {
        void (*fn)(void*);
        void* arg;
        int64_t due_ns;
    };
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
    TaskId next_id_ = 1;
    std::set<std::pair<int64_t, TaskId>> order_;  // (due, id): earliest first, ties in schedule order
    std::unordered_map<TaskId, Entry> pending_;
    std::set<TaskId> never_ran_;  // cancelled or dropped at stop: unschedule says -1, not 1
};

}  // namespace runtime
