// PtzStopScheduler: the timed stop that ends each PTZ move. A move of a channel schedules its stop on
// the device manager's timer thread (no task sleeps through the move), and a newer move of the same
// channel replaces the pending stop of the older one, so an old stop never cuts a new move short.
//
// The table of pending stops is bounded: past `max_pending` channels with a stop pending, a move of
// another channel is refused. Safe from any thread. A move's start and every stop are sent under the
// scheduler's lock, so a stop falling due just as a newer move of its channel starts either reaches
// the device before that start or not at all; `start` and `stop` must therefore be short and must not
// call back into the scheduler. `stop` runs on the timer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/sstatus.h"

class TimerManager;

class PtzStopScheduler {
public:
    using StopFn = std::function<void(const std::string& device_id, const std::string& channel_id)>;

    // `timers` must outlive the scheduler, or be stopped before it goes.
    PtzStopScheduler(TimerManager* timers, size_t max_pending, StopFn stop);

    // Runs `start` (the move) and schedules the stop of (device, channel) after delay_ms, replacing a
    // stop still pending for that channel. SStatus(2, "too many ptz moves pending") when the table is
    // full; `start` is then not run.
    SStatus schedule(const std::string& device_id, const std::string& channel_id, int64_t delay_ms,
                     const std::function<void()>& start);

    size_t pending();

private:
    void fire(const std::string& device_id, const std::string& channel_id, uint64_t generation);

    TimerManager* timers_;
    size_t max_pending_;
    StopFn stop_;
    std::mutex mutex_;
    uint64_t next_generation_ = 0;
    std::unordered_map<std::string, uint64_t> pending_;  // key -> generation of the stop that counts
};
