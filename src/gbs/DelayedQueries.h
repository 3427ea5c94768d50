#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TimerManager;

// The queries a registration asks for later (its Catalog after a second, its DeviceInfo after two),
// gathered by when they are due into slots of a few milliseconds. A burst of registrations then costs
// one timer per slot instead of one per query, and each due slot is sent by a few background tasks of
// up to `per_task` queries each rather than by one task per query: every timer and every task is a
// thread wake-up, which under a burst cost more than the queries themselves.
//
// Safe from any thread. `send` runs on background tasks, never under this object's lock, once per
// query added; queries still waiting when the timer thread stops are not sent.
class DelayedQueries {
public:
    using Send = std::function<void(const std::string& device_id, const std::string& command)>;

    // `timers` must outlive this object and be started for anything to be sent.
    DelayedQueries(TimerManager* timers, Send send, int64_t slot_ms = 10, size_t per_task = 32);
    DelayedQueries(const DelayedQueries&) = delete;
    DelayedQueries& operator=(const DelayedQueries&) = delete;

    // Sends `command` to the device after delay_ms, at most one slot later.
    void add(const std::string& device_id, const std::string& command, int64_t delay_ms);
    // Queries waiting for their slot.
    size_t pending();

private:
    struct Query {
        std::string device_id;
        std::string command;
    };
    void fire(int64_t slot);

    TimerManager* const timers_;
    const Send send_;
    const int64_t slot_ms_;
    const size_t per_task_;
    std::mutex mutex_;
    std::map<int64_t, std::vector<Query>> slots_;  // by due time (steady clock) / slot_ms
    size_t pending_ = 0;
};
