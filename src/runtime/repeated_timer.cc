#include "runtime/repeated_timer.h"

#include <glog/logging.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/bthread_task.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TimerEntry {
    RepeatedTimerBase* owner;
    int interval_ms;
    // End of the previous run, in steady-clock ticks; zero (the clock's epoch) makes a new entry due at
    // the first scan.
    std::atomic<SteadyClock::rep> last{0};
    std::atomic<bool> running{false};
};

// Leaked on purpose: objects may register during static initialisation, and a callback still
// finishing at exit must find the state alive.
struct Timers {
    std::mutex mu;
    std::vector<std::shared_ptr<TimerEntry>> list;

    std::mutex scan_mu;  // serialises start and stop
    std::thread scan;
    std::condition_variable stop_cv;
    bool stop = false;

    // Callbacks in flight, so stop can wait for them.
    std::mutex run_mu;
    std::condition_variable run_cv;
    int64_t in_flight = 0;
};

Timers& timers() {
    static Timers* t = new Timers;
    return *t;
}

void run_entry(const std::shared_ptr<TimerEntry>& e) {
    Timers& t = timers();
    e->owner->timer_callback();
    // `last` before `running`: a scan that sees the entry idle must also see when it ended.
    e->last.store(SteadyClock::now().time_since_epoch().count());
    e->running.store(false);
    std::lock_guard<std::mutex> lk(t.run_mu);
    if (--t.in_flight == 0) t.run_cv.notify_all();
}

void scan_loop(std::chrono::milliseconds period) {
    pthread_setname_np(pthread_self(), "timer-scan");
    Timers& t = timers();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(t.mu);
            // The sleep ends early when stop is asked, so shutdown does not wait a whole period.
            if (t.stop_cv.wait_for(lk, period, [&] { return t.stop; })) return;
        }
        std::vector<std::shared_ptr<TimerEntry>> snapshot;
        {
            std::lock_guard<std::mutex> lk(t.mu);
            snapshot = t.list;
        }
        for (const auto& e : snapshot) {
            if (e->running.load()) continue;
            const auto now = SteadyClock::now();
            const auto last = SteadyClock::time_point(SteadyClock::duration(e->last.load()));
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (elapsed.count() < e->interval_ms) continue;
            {
                // Checked again under the lock that stop takes, so nothing starts once stop has begun.
                std::lock_guard<std::mutex> lk(t.mu);
                if (t.stop) return;
                std::lock_guard<std::mutex> rl(t.run_mu);
                ++t.in_flight;
            }
            e->running.store(true);
            BthreadTask::start([e] { run_entry(e); });
        }
    }
}

}  // namespace

void RepeatedTimerBase::register_this(int interval_ms) {
    auto e = std::make_shared<TimerEntry>();
    e->owner = this;
    e->interval_ms = interval_ms;
    Timers& t = timers();
    std::lock_guard<std::mutex> lk(t.mu);
    t.list.push_back(std::move(e));
}

namespace runtime {

bool RepeatedTimerScan::start(int64_t scan_period_ms) {
    Timers& t = timers();
    std::lock_guard<std::mutex> sl(t.scan_mu);
    if (t.scan.joinable()) return false;
    {
        std::lock_guard<std::mutex> lk(t.mu);
        t.stop = false;
    }
    try {
        t.scan = std::thread(scan_loop, std::chrono::milliseconds(scan_period_ms));
    } catch (const std::system_error& e) {
        LOG(ERROR) << "repeated timer scan thread cannot start: " << e.what();
        return false;
    }
    return true;
}

void RepeatedTimerScan::stop() {
    Timers& t = timers();
    std::lock_guard<std::mutex> sl(t.scan_mu);
    {
        std::lock_guard<std::mutex> lk(t.mu);
        t.list.clear();
        t.stop = true;
    }
    t.stop_cv.notify_all();
    if (t.scan.joinable()) t.scan.join();
    // Objects are released right after this; a callback still running would touch a deleted object.
    std::unique_lock<std::mutex> rl(t.run_mu);
    while (!t.run_cv.wait_for(rl, std::chrono::seconds(5), [&] { return t.in_flight == 0; })) {
        LOG(WARNING) << "waiting for " << t.in_flight << " periodic callback(s) to return";
    }
}

size_t RepeatedTimerScan::registered() {
    Timers& t = timers();
    std::lock_guard<std::mutex> lk(t.mu);
    return t.list.size();
}

}  // namespace runtime
