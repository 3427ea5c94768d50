// PtzStopScheduler: the timed stop that ends each PTZ move. A move of a channel schedules its stop on
// the device manager's timer thread (no task sleeps through the move), and a newer move of the same
// channel replaces the pending stop of the older one, so an old stop never cuts a new move short.
//
// The table of pending stops is bounded: past `max_pending` channels with a stop pending, a move of
// another channel is refused. Safe from any thread. A move's start and every stop are sent under the
// scheduler's lock, so a stop falling due just as a newer move of its channel starts either reaches
// the device before that start or not at all; `start` and `stop` must therefore be short and must not
// call back into the scheduler. `stop` runs on the timer thread (or on the caller of shutdown()).
//
// Lifetime: the timers hold the scheduler's state, not the scheduler, so the scheduler may go while
// stops are still scheduled or one is being sent. Its destructor waits for a stop being sent and no
// stop is sent after it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/sstatus.h"

class TimerManager;

class PtzStopScheduler {
public:
    using StopFn = std::function<void(const std::string& device_id, const std::string& channel_id)>;

    // `timers` must stay usable as long as moves are scheduled.
    PtzStopScheduler(TimerManager* timers, size_t max_pending, StopFn stop);
    // Pending stops are dropped, not sent (the timers and the device side may already be gone); use
    // shutdown() first to send them.
    ~PtzStopScheduler();

    PtzStopScheduler(const PtzStopScheduler&) = delete;
    PtzStopScheduler& operator=(const PtzStopScheduler&) = delete;

    // Runs `start` (the move) and schedules the stop of (device, channel) after delay_ms, replacing a
    // stop still pending for that channel. SStatus(2, "too many ptz moves pending") when the table is
    // full, SStatus(2, "ptz stopped") after shutdown(); `start` is then not run.
    SStatus schedule(const std::string& device_id, const std::string& channel_id, int64_t delay_ms,
                     const std::function<void()>& start);

    // At gateway shutdown, while devices can still be reached: sends every pending stop now, on the
    // calling thread, so that no camera is left moving, and refuses later moves. Returns how many stops
    // were sent. The timers of those stops find nothing to do when they fire.
    size_t shutdown();

    size_t pending();

private:
    struct State;
    static void fire(const std::shared_ptr<State>& state, const std::string& device_id, const std::string& channel_id,
                     uint64_t generation);

    TimerManager* timers_;
    std::shared_ptr<State> state_;
};
