#include "gbs/TimerManager.h"

#include <glog/logging.h>
#include <time.h>

#include <utility>
#include <vector>

// A scheduled function. The heap copy of the function is freed by whoever ends up owning it: the
// trampoline once it has run, or the destructor when the task never started.
class TimerManager::SipTimer {
public:
    SipTimer(runtime::TimerThread* thread, uint64_t generation) : thread_(thread), generation_(generation) {}
    SipTimer(const SipTimer&) = delete;
    SipTimer& operator=(const SipTimer&) = delete;

    ~SipTimer() {
        std::lock_guard<std::mutex> lock(mu_);
        if (fn_ == nullptr) {
            return;
        }
        // 1: running or done, so the trampoline owns the copy; otherwise it never ran.
        if (id_ == runtime::TimerThread::INVALID_TASK_ID || thread_->unschedule(id_) != 1) {
            delete fn_;
        }
    }

    void arm(std::function<void()> fn, int64_t delay_ms) {
        std::lock_guard<std::mutex> lock(mu_);
        fn_ = new Fn(std::move(fn));
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t due_ns = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec + delay_ms * 1000000LL;
        struct timespec at;
        at.tv_sec = due_ns / 1000000000LL;
        at.tv_nsec = due_ns % 1000000000LL;
        id_ = thread_->schedule(&SipTimer::trampoline, fn_, at);
    }

    uint64_t generation() const { return generation_; }

    // Moves a timer that has not fired yet to now; false when it is already running or done (or not
    // armed yet).
    bool fire_now() {
        std::lock_guard<std::mutex> lock(mu_);
        if (id_ == runtime::TimerThread::INVALID_TASK_ID || thread_->unschedule(id_) != 0) return false;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        id_ = thread_->schedule(&SipTimer::trampoline, fn_, now);
        return id_ != runtime::TimerThread::INVALID_TASK_ID;
    }

private:
    using Fn = std::function<void()>;
    static void trampoline(void* arg) {
        Fn* fn = static_cast<Fn*>(arg);
        (*fn)();
        delete fn;
    }

    runtime::TimerThread* thread_;
    const uint64_t generation_;
    std::mutex mu_;  // arm, fire_now and the destructor may come from different threads
    runtime::TimerThread::TaskId id_ = runtime::TimerThread::INVALID_TASK_ID;
    Fn* fn_ = nullptr;
};

TimerManager::TimerManager()
    : size_gauge_("gbs", "sip_timer_map_size", [this] { return static_cast<int64_t>(size()); }) {}

TimerManager::~TimerManager() {
    stop();
    decltype(timers_) timers;
    {
        std::lock_guard<AdaptiveMutex> guard(mutex_);
        timers.swap(timers_);
    }
}

SStatus TimerManager::start() {
    if (thread_.start() != 0) {
        LOG(ERROR) << "start timer thread fail";
        return SStatus(-1, "start timer thread fail");
    }
    return SStatus();
}

void TimerManager::stop() { thread_.stop_and_join(); }

std::string TimerManager::timer_key(const std::string& key, uint64_t sn) {
    return key + "_" + std::to_string(sn);
}

bool TimerManager::add_sip_timer(const std::string& key, uint64_t sn, int64_t delay_ms, std::function<void()> fn) {
    std::string k = timer_key(key, sn);
    const uint64_t generation = ++generation_;
    auto timer = std::make_shared<SipTimer>(&thread_, generation);
    std::shared_ptr<SipTimer> replaced;
    {
        // Entered before it is scheduled, so even a zero delay finds its entry when it fires.
        std::lock_guard<AdaptiveMutex> guard(mutex_);
        auto it = timers_.find(k);
        if (it != timers_.end()) {
            replaced = std::move(it.value());
            it.value() = timer;
        } else {
            timers_.emplace(k, timer);
        }
    }
    replaced.reset();  // unscheduled outside the lock
    timer->arm([this, k, generation, fn = std::move(fn)] { fire(k, generation, fn); }, delay_ms);
    return true;
}

void TimerManager::fire(const std::string& k, uint64_t generation, const std::function<void()>& fn) {
    std::shared_ptr<SipTimer> mine;
    {
        std::lock_guard<AdaptiveMutex> guard(mutex_);
        auto it = timers_.find(k);
        // A replaced timer that was already running must not take its successor's entry.
        if (it == timers_.end() || it->second->generation() != generation) {
            return;
        }
        mine = std::move(it.value());
        timers_.erase(it);
    }
    // Released here, on the timer thread: unschedule of a running task reports 1 and frees nothing.
    mine.reset();
    if (fn) {
        fn();
    }
}

void TimerManager::remove_sip_timer(const std::string& key, uint64_t sn) {
    std::shared_ptr<SipTimer> removed;
    {
        std::lock_guard<AdaptiveMutex> guard(mutex_);
        auto it = timers_.find(timer_key(key, sn));
        if (it == timers_.end()) {
            return;
        }
        removed = std::move(it.value());
        timers_.erase(it);
    }
}

size_t TimerManager::fire_all_now() {
    std::vector<std::shared_ptr<SipTimer>> pending;
    {
        std::lock_guard<AdaptiveMutex> guard(mutex_);
        for (const auto& entry : timers_) pending.push_back(entry.second);
    }
    size_t moved = 0;
    for (const auto& timer : pending) {
        if (timer->fire_now()) ++moved;
    }
    return moved;
}

size_t TimerManager::size() {
    std::lock_guard<AdaptiveMutex> guard(mutex_);
    return timers_.size();
}
