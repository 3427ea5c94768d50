#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tsl/robin_map.h>

#include "common/adaptive_mutex.h"
#include "common/sstatus.h"
#include "runtime/gauge.h"
#include "runtime/timer_thread.h"

// One-shot SIP transaction time-outs, keyed by "<key>_<sn>" (key: the device or channel id the request
// went to), all on one timer thread. A timer that is removed or replaced before it fires never runs its
// function. Safe from any thread; the functions run one at a time on the timer thread, never under
// the manager's lock.
class TimerManager {
public:
    TimerManager();
    ~TimerManager();

    // Starts the timer thread; SStatus(-1, "start timer thread fail") when it cannot start.
    SStatus start();
    // Stops the thread and waits for it; timers still pending never run.
    void stop();

    // Schedules fn once after delay_ms, replacing a timer of the same key and SN. Always true.
    bool add_sip_timer(const std::string& key, uint64_t sn, int64_t delay_ms, std::function<void()> fn);
    // Cancels the timer of that key and SN, if any (a function already running is not disturbed).
    void remove_sip_timer(const std::string& key, uint64_t sn);
    // Brings every pending timer forward to now: each runs on the timer thread as if its time had
    // come (at shutdown, each waiting request gets its time-out answer at once). Timers added
    // meanwhile keep their own time. Returns how many were brought forward.
    size_t fire_all_now();

    size_t size();
    // This manager's "gbs_sip_timer_map_size" gauge (another manager may hold the name first).
    const runtime::Gauge& size_gauge() const { return size_gauge_; }

    static std::string timer_key(const std::string& key, uint64_t sn);

private:
    class SipTimer;
    void fire(const std::string& k, uint64_t generation, const std::function<void()>& fn);

    runtime::TimerThread thread_;
    std::atomic<uint64_t> generation_{0};
    AdaptiveMutex mutex_;
    tsl::robin_map<std::string, std::shared_ptr<SipTimer>> timers_;
    runtime::Gauge size_gauge_;
};
