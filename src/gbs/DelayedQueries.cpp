#include "gbs/DelayedQueries.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "gbs/TimerManager.h"
#include "runtime/bthread_task.h"

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The timers of the slots share the manager with the devices' own, under a key no device id takes.
const char* const kTimerKey = "delayed-queries";

}  // namespace

DelayedQueries::DelayedQueries(TimerManager* timers, Send send, int64_t slot_ms, size_t per_task)
    : timers_(timers), send_(std::move(send)), slot_ms_(std::max<int64_t>(1, slot_ms)),
      per_task_(std::max<size_t>(1, per_task)) {}

void DelayedQueries::add(const std::string& device_id, const std::string& command, int64_t delay_ms) {
    const int64_t now = steady_ms();
    const int64_t slot = (now + std::max<int64_t>(0, delay_ms) + slot_ms_ - 1) / slot_ms_;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queries = slots_[slot];
        first = queries.empty();
        queries.push_back(Query{device_id, command});
        ++pending_;
    }
    // The first query of a slot schedules it; later ones find it scheduled. A slot fired meanwhile
    // (its queries taken) is empty again, so the next query schedules it anew.
    if (first) {
        timers_->add_sip_timer(kTimerKey, static_cast<uint64_t>(slot), std::max<int64_t>(0, slot * slot_ms_ - now),
                               [this, slot] { fire(slot); });
    }
}

void DelayedQueries::fire(int64_t slot) {
    std::vector<Query> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end()) return;
        due.swap(it->second);
        slots_.erase(it);
        pending_ -= due.size();
    }
    for (size_t begin = 0; begin < due.size(); begin += per_task_) {
        const size_t end = std::min(due.size(), begin + per_task_);
        auto part = std::make_shared<std::vector<Query>>(std::make_move_iterator(due.begin() + begin),
                                                         std::make_move_iterator(due.begin() + end));
        BthreadTask::start([this, part] {
            for (const Query& q : *part) send_(q.device_id, q.command);
        });
    }
}

size_t DelayedQueries::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}
