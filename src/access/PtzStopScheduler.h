// PtzStopScheduler: the timed stop that ends each PTZ move. A move of a channel schedules its stop on
// the device manager's timer thread (no task sleeps through the move), and a newer move of the same
// channel replaces the pending stop of the older one, so an old stop never cuts a new move short. Only a
// move that went out to a device schedules a stop: one for a device that is not registered holds
// nothing, and its caller hears why it went nowhere.
//
// The table of pending stops is bounded twice: past `max_per_device` channels of one device with a stop
// pending, a move of another channel of that device is refused, and past `max_pending` channels in all,
// a move of any other channel; so one device (or a caller making up channel ids) fills its own share
// and not the others'. Safe from any thread. A move's start and every stop are sent under the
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
    PtzStopScheduler(TimerManager* timers, size_t max_pending, size_t max_per_device, StopFn stop);
    // Pending stops are dropped, not sent (the timers and the device side may already be gone); use
    // shutdown() first to send them.
    ~PtzStopScheduler();

    PtzStopScheduler(const PtzStopScheduler&) = delete;
    PtzStopScheduler& operator=(const PtzStopScheduler&) = delete;

    // Runs `start` (the move; OK when it went out to the device) and, when it went out, schedules the
    // stop of (device, channel) after delay_ms, replacing a stop still pending for that channel, and
    // returns OK. A move that did not go out leaves the table as it was and returns what `start` said.
    // SStatus(2, "too many ptz moves pending") when the device's share or the whole table is full,
    // SStatus(2, "ptz stopped") after shutdown(); `start` is then not run.
    SStatus schedule(const std::string& device_id, const std::string& channel_id, int64_t delay_ms,
                     const std::function<SStatus()>& start);

    // At gateway shutdown, while devices can still be reached: sends every pending stop now, on the
    // calling thread, so that no camera is left moving, and refuses later moves. Returns how many stops
    // were sent. The timers of those stops find nothing to do when they fire.
    size_t shutdown();

    size_t pending();
    // Stops pending for the channels of one device.
    size_t pending_of(const std::string& device_id);

private:
    struct State;
    static void fire(const std::shared_ptr<State>& state, const std::string& device_id, const std::string& channel_id,
                     uint64_t generation);

    TimerManager* timers_;
    std::shared_ptr<State> state_;
};
