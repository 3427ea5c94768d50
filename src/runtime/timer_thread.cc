/*
 * Runs one-shot callbacks at wall-clock deadlines on a single thread. schedule files each timer
 * twice, in pending_ by id and in order_ by (due, id). run takes the first entry of order_, sleeps
 * until its deadline or a notify, then removes it from both and calls it. unschedule and
 * stop_and_join move ids into never_ran_, so unschedule can tell a cancelled timer (-1) from one
 * that ran (1).
 */
#include "runtime/timer_thread.h"

#include <glog/logging.h>
#include <pthread.h>

#include <chrono>
#include <system_error>

namespace runtime {
namespace {

// Bound on never_ran_; past it the smallest id is dropped, so the oldest cancelled ids then read
// 1.
constexpr size_t kRememberCancelled = 65536;

int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds since the epoch, the same unit schedule derives from abstime, so the two compare
    // directly.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

TimerThread::~TimerThread() { stop_and_join(); }

int TimerThread::start() {
    std::lock_guard<std::mutex> lk(mu_);
    if (started_ || stopping_) return -1;
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "timer");
            run();
        });
    } catch (const std::system_error& e) {
        LOG(ERROR) << "timer thread cannot start: " << e.what();
        return -1;
    }
    started_ = true;
    return 0;
}

TimerThread::TaskId TimerThread::schedule(void (*fn)(void*), void* arg, const timespec& abstime) {
    if (fn == nullptr) return INVALID_TASK_ID;
    // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
    const int64_t due = static_cast<int64_t>(abstime.tv_sec) * 1000000000 + abstime.tv_nsec;
    bool earliest;
    TaskId id;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!started_ || stopping_) return INVALID_TASK_ID;
        id = next_id_++;
        pending_.emplace(id, Entry{fn, arg, due});
        // Ids only grow, so timers with equal deadlines run in schedule order.
        auto it = order_.emplace(due, id).first;
        earliest = it == order_.begin();
    }
    // Only a new earliest deadline changes how long the thread must sleep.
    if (earliest) cv_.notify_one();
    return id;
}

int TimerThread::unschedule(TaskId id) {
    std::lock_guard<std::mutex> lk(mu_);
    // An id at or above next_id_ was never handed out.
    if (id == INVALID_TASK_ID || id >= next_id_) return -1;
    auto it = pending_.find(id);
    // Not pending: cancelled or dropped (-1), or already taken by run (1).
    if (it == pending_.end()) return never_ran_.count(id) != 0 ? -1 : 1;
    order_.erase({it->second.due_ns, id});
    pending_.erase(it);
    never_ran_.insert(id);
    if (never_ran_.size() > kRememberCancelled) never_ran_.erase(never_ran_.begin());
    return 0;
}

void TimerThread::stop_and_join() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_) return;
        stopping_ = true;
        for (const auto& kv : pending_) never_ran_.insert(kv.first);
        pending_.clear();
        order_.clear();
        // Joined outside the lock, since run must retake mu_ to see stopping_ and leave its loop.
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

void TimerThread::run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        if (order_.empty()) {
            cv_.wait(lk);
            continue;
        }
        // order_ and pending_ always hold the same ids, so the find below always succeeds.
        const auto [due, id] = *order_.begin();
        const int64_t now = realtime_ns();
        if (due > now) {
            // Wall-clock deadlines: re-read the clock after every wake-up, so a clock step is followed.
            cv_.wait_for(lk, std::chrono::nanoseconds(due - now));
            continue;
        }
        order_.erase(order_.begin());
        auto it = pending_.find(id);
        // Copied before erase destroys the map's entry.
        const Entry e = it->second;
        pending_.erase(it);
        // fn runs without the lock, so it may call schedule or unschedule.
        lk.unlock();
        e.fn(e.arg);
        lk.lock();
    }
}

}  // namespace runtime
