#pragma once

#include "common/singleton.h"
#include "common/sstatus.h"
#include "runtime/repeated_timer.h"

// The process-wide scan of periodic timers (see runtime/repeated_timer.h for RepeatedTimerBase).
// init is the last start-up step, so every register_this of the modules precedes the first scan;
// release is the first shutdown step: no callback starts afterwards, and callbacks already running
// have returned when it returns, so the modules can be released safely. Both are called from main.
class RepeatedTimerManager : public SingleT<RepeatedTimerManager> {
public:
    // Starts the scan thread (one look at every timer about every 100 ms). Always the default status.
    SStatus init();
    // Stops the scan, clears the timer list and waits for running callbacks. Always the default status.
    SStatus release();
};
