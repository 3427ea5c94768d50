#include "access/PtzStopScheduler.h"

#include "gbs/TimerManager.h"

namespace {
std::string stop_key(const std::string& device_id, const std::string& channel_id) {
    return "ptz:" + device_id + ":" + channel_id;
}
}  // namespace

PtzStopScheduler::PtzStopScheduler(TimerManager* timers, size_t max_pending, StopFn stop)
    : timers_(timers), max_pending_(max_pending), stop_(std::move(stop)) {}

SStatus PtzStopScheduler::schedule(const std::string& device_id, const std::string& channel_id, int64_t delay_ms,
                                   const std::function<void()>& start) {
    const std::string key = stop_key(device_id, channel_id);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end() && pending_.size() >= max_pending_) {
        return SStatus(2, "too many ptz moves pending");
    }
    const uint64_t generation = ++next_generation_;
    pending_[key] = generation;
    if (start) start();
    // Same key and SN: the timer manager drops the older stop before it can run. The generation covers
    // the one case it cannot: an older stop already started on the timer thread and waiting for this
    // lock.
    timers_->add_sip_timer(key, 0, delay_ms,
                           [this, device_id, channel_id, generation] { fire(device_id, channel_id, generation); });
    return SStatus();
}

void PtzStopScheduler::fire(const std::string& device_id, const std::string& channel_id, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(stop_key(device_id, channel_id));
    if (it == pending_.end() || it->second != generation) return;
    pending_.erase(it);
    stop_(device_id, channel_id);
}

size_t PtzStopScheduler::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}
