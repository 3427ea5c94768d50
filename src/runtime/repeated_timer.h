#pragma once

#include <cstddef>
#include <cstdint>

// Periodic work. A class derives from RepeatedTimerBase and calls register_this(interval) once; after
// RepeatedTimerScan::start, one scan thread looks at every registration about every 100 ms and starts
// timer_callback() on a background task when `interval` has passed since the previous run ENDED.
// One object's callback never runs twice at the same time; callbacks of different objects run in
// parallel.
//
// Registrations are meant to happen during start-up, before the scan starts, and the registered object
// must stay alive until RepeatedTimerScan::stop has returned.
class RepeatedTimerBase {
public:
    virtual ~RepeatedTimerBase() = default;
    virtual void timer_callback() = 0;

    // Adds this object to the process-wide timer list. Safe from any thread.
    void register_this(int interval_ms);
};

namespace runtime {

// The process-wide scan over the timer list.
class RepeatedTimerScan {
public:
    // Starts the scan thread. Returns false when it already runs or cannot start.
    static bool start(int64_t scan_period_ms = 100);

    // Stops the scan thread (no callback starts afterwards), clears the timer list, and waits until
    // callbacks already running have returned, so their objects may be destroyed right after. A
    // callback must therefore not call stop. Safe to call when not started, and more than once.
    static void stop();

    // Number of registrations in the list (for tests and diagnostics).
    static size_t registered();
};

}  // namespace runtime
