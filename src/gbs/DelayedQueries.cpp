#include "gbs/DelayedQueries.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/adaptive_mutex.h"
#include "gbs/TimerManager.h"
#include "runtime/bthread_task.h"

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The timers of the slots share the manager with the devices' own, under a key no device id takes; a
// slot's SN is its number, and the one timer that lets waiting queries out when tickets come back
// takes an SN no slot reaches.
const char* const kTimerKey = "delayed-queries";
constexpr uint64_t kReleaseSn = std::numeric_limits<uint64_t>::max();

}  // namespace

struct DelayedQueries::Core : std::enable_shared_from_this<Core> {
    struct Query {
        std::string device_id;
        std::string command;
    };

    Core(TimerManager* timers, Send send, size_t max_in_flight, int64_t slot_ms, size_t per_task)
        : timers(timers), send(std::move(send)),
          max_in_flight(max_in_flight == 0 ? std::numeric_limits<size_t>::max() : max_in_flight),
          slot_ms(std::max<int64_t>(1, slot_ms)), per_task(std::max<size_t>(1, per_task)) {}

    // On the timer thread: the slot's queries join those waiting for a ticket.
    void fire(int64_t slot) {
        {
            std::lock_guard<AdaptiveMutex> lock(mutex);
            auto it = slots.find(slot);
            if (it == slots.end()) return;
            in_slots -= it->second.size();
            for (Query& q : it->second) waiting.push_back(std::move(q));
            slots.erase(it);
        }
        release_waiting();
    }

    // On the timer thread: as many waiting queries as there are tickets free go out, in tasks of up to
    // per_task queries.
    void release_waiting() {
        std::vector<std::shared_ptr<std::vector<Query>>> parts;
        {
            std::lock_guard<AdaptiveMutex> lock(mutex);
            release_scheduled = false;
            if (stopped) return;
            while (!waiting.empty() && out < max_in_flight) {
                auto part = std::make_shared<std::vector<Query>>();
                while (part->size() < per_task && !waiting.empty() && out < max_in_flight) {
                    queued.erase(key_of(waiting.front().device_id, waiting.front().command));
                    part->push_back(std::move(waiting.front()));
                    waiting.pop_front();
                    ++out;
                }
                parts.push_back(std::move(part));
            }
        }
        for (auto& part : parts) {
            BthreadTask::start([core = shared_from_this(), part] {
                if (core->owner_gone()) return;
                for (const Query& q : *part) core->send(q.device_id, q.command, core->ticket());
            });
        }
    }

    static std::string key_of(const std::string& device_id, const std::string& command) {
        return command + '\n' + device_id;
    }

    bool owner_gone() {
        std::lock_guard<AdaptiveMutex> lock(mutex);
        return stopped;
    }

    Ticket ticket() {
        std::weak_ptr<Core> weak = weak_from_this();
        return Ticket(nullptr, [weak](void*) {
            if (auto core = weak.lock()) core->give_back();
        });
    }

    // A ticket came back (any thread, perhaps a SIP stack's): waiting queries are let out by the timer
    // thread, so that none is sent once it has stopped, and one release serves many returns.
    void give_back() {
        std::lock_guard<AdaptiveMutex> lock(mutex);
        --out;
        if (stopped || waiting.empty() || release_scheduled) return;
        release_scheduled = true;
        std::weak_ptr<Core> weak = weak_from_this();
        timers->add_sip_timer(kTimerKey, kReleaseSn, 0, [weak] {
            if (auto core = weak.lock()) core->release_waiting();
        });
    }

    TimerManager* const timers;
    const Send send;
    const size_t max_in_flight;
    const int64_t slot_ms;
    const size_t per_task;

    AdaptiveMutex mutex;
    bool stopped = false;  // the owner is gone: nothing more is scheduled or sent
    bool release_scheduled = false;
    std::map<int64_t, std::vector<Query>> slots;  // by due time (steady clock) / slot_ms
    size_t in_slots = 0;
    std::deque<Query> waiting;  // due, waiting for a ticket
    std::unordered_set<std::string> queued;  // key_of each query in a slot or waiting
    size_t out = 0;             // tickets out
};

DelayedQueries::DelayedQueries(TimerManager* timers, Send send, size_t max_in_flight, int64_t slot_ms,
                               size_t per_task)
    : core_(std::make_shared<Core>(timers, std::move(send), max_in_flight, slot_ms, per_task)) {}

DelayedQueries::~DelayedQueries() {
    std::lock_guard<AdaptiveMutex> lock(core_->mutex);
    core_->stopped = true;
    core_->slots.clear();
    core_->waiting.clear();
    core_->queued.clear();
}

void DelayedQueries::add(const std::string& device_id, const std::string& command, int64_t delay_ms) {
    Core& core = *core_;
    const int64_t now = steady_ms();
    const int64_t slot = (now + std::max<int64_t>(0, delay_ms) + core.slot_ms - 1) / core.slot_ms;
    // Made before the lock is taken: every SIP thread adds here, once per query of each registration.
    std::string key = Core::key_of(device_id, command);
    Core::Query query{device_id, command};
    bool first = false;
    {
        std::lock_guard<AdaptiveMutex> lock(core.mutex);
        // The same query still to go covers this one: a device that registers again and again while
        // its queries wait adds nothing, so what waits is bounded by the devices.
        if (!core.queued.insert(std::move(key)).second) return;
        auto& queries = core.slots[slot];
        first = queries.empty();
        queries.push_back(std::move(query));
        ++core.in_slots;
    }
    // The first query of a slot schedules it; later ones find it scheduled. A slot fired meanwhile
    // (its queries taken) is empty again, so the next query schedules it anew.
    if (first) {
        std::weak_ptr<Core> weak = core_;
        core.timers->add_sip_timer(kTimerKey, static_cast<uint64_t>(slot),
                                   std::max<int64_t>(0, slot * core.slot_ms - now), [weak, slot] {
                                       if (auto c = weak.lock()) c->fire(slot);
                                   });
    }
}

size_t DelayedQueries::pending() {
    std::lock_guard<AdaptiveMutex> lock(core_->mutex);
    return core_->in_slots + core_->waiting.size();
}

size_t DelayedQueries::in_flight() {
    std::lock_guard<AdaptiveMutex> lock(core_->mutex);
    return core_->out;
}
