#include "access/PtzStopScheduler.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "gbs/TimerManager.h"

struct PtzStopScheduler::State {
    struct Pending {
        std::string device_id;
        std::string channel_id;
        uint64_t generation;
    };

    State(size_t max, size_t per_device, StopFn fn)
        : max_pending(max), max_per_device(per_device), stop(std::move(fn)) {}

    // Forgets the pending stop `it` points at.
    void erase(std::unordered_map<std::string, Pending>::iterator it) {
        auto count = per_device.find(it->second.device_id);
        if (count != per_device.end() && --count->second == 0) per_device.erase(count);
        pending.erase(it);
    }

    const size_t max_pending;
    const size_t max_per_device;
    const StopFn stop;
    std::mutex mutex;
    bool closed = false;  // shut down or destroyed: no more moves, no more stops
    uint64_t next_generation = 0;
    std::unordered_map<std::string, Pending> pending;  // key -> the stop that counts
    std::unordered_map<std::string, size_t> per_device;  // device id -> its entries in `pending`
};

namespace {
std::string stop_key(const std::string& device_id, const std::string& channel_id) {
    return "ptz:" + device_id + ":" + channel_id;
}
}  // namespace

PtzStopScheduler::PtzStopScheduler(TimerManager* timers, size_t max_pending, size_t max_per_device,
                                   StopFn stop)
    : timers_(timers), state_(std::make_shared<State>(max_pending, max_per_device, std::move(stop))) {}

PtzStopScheduler::~PtzStopScheduler() {
    // Taking the lock waits for a stop being sent on the timer thread; timers that fire later hold the
    // state alive and find it closed. The timers themselves are not touched: their manager may be gone.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->pending.clear();
    state_->per_device.clear();
}

SStatus PtzStopScheduler::schedule(const std::string& device_id, const std::string& channel_id,
                                   int64_t delay_ms, const std::function<SStatus()>& start) {
    const std::string key = stop_key(device_id, channel_id);
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return SStatus(2, "ptz stopped");
    auto it = s.pending.find(key);
    if (it == s.pending.end()) {
        auto count = s.per_device.find(device_id);
        const size_t of_device = count == s.per_device.end() ? 0 : count->second;
        if (s.pending.size() >= s.max_pending || of_device >= s.max_per_device) {
            return SStatus(2, "too many ptz moves pending");
        }
    }
    // A move that did not go out (the device is not registered) needs no stop; a stop still pending for
    // an earlier move of the channel stays.
    if (start) {
        const SStatus sent = start();
        if (!sent.ok()) return sent;
    }
    const uint64_t generation = ++s.next_generation;
    if (it == s.pending.end()) {
        s.pending.emplace(key, State::Pending{device_id, channel_id, generation});
        ++s.per_device[device_id];
    } else {
        it->second.generation = generation;
    }
    // Same key and SN: the timer manager drops the older stop before it can run. The generation covers
    // the one case it cannot: an older stop already started on the timer thread and waiting for this
    // lock.
    timers_->add_sip_timer(key, 0, delay_ms, [state = state_, device_id, channel_id, generation] {
        fire(state, device_id, channel_id, generation);
    });
    return SStatus();
}

void PtzStopScheduler::fire(const std::shared_ptr<State>& state, const std::string& device_id,
                            const std::string& channel_id, uint64_t generation) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closed) return;
    auto it = state->pending.find(stop_key(device_id, channel_id));
    if (it == state->pending.end() || it->second.generation != generation) return;
    state->erase(it);
    state->stop(device_id, channel_id);
}

size_t PtzStopScheduler::shutdown() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return 0;
    s.closed = true;
    size_t sent = 0;
    for (const auto& entry : s.pending) {
        s.stop(entry.second.device_id, entry.second.channel_id);
        ++sent;
    }
    s.pending.clear();
    s.per_device.clear();
    return sent;
}

size_t PtzStopScheduler::pending() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pending.size();
}

size_t PtzStopScheduler::pending_of(const std::string& device_id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->per_device.find(device_id);
    return it == state_->per_device.end() ? 0 : it->second;
}
