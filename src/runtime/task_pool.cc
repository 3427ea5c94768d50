#include "runtime/task_pool.h"

#include <glog/logging.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace runtime {
namespace {

using Clock = std::chrono::steady_clock;

// A few workers stay warm; the rest retire after this long without work.
constexpr int64_t kWarmWorkers = 4;
constexpr int64_t kDefaultIdleRetireMs = 10000;
// Far above what the gateway needs at peak; it only guards against a runaway thread explosion.
constexpr int64_t kMaxWorkers = 8192;
// Up to this many workers start as soon as a task finds none idle. Past it, a worker is added only
// when the queue has not moved for a whole stall tick: blocked tasks still get the workers they need
// (the pool never deadlocks on tasks that wait for later tasks), while a burst of tasks that merely
// contend for one lock no longer starts a thread for every task in the queue.
int64_t eager_workers() {
    return std::max<int64_t>(32, 4 * static_cast<int64_t>(std::thread::hardware_concurrency()));
}
constexpr auto kStallTick = std::chrono::milliseconds(5);
// When join's limit has passed with a task still running, the idle workers still get this long to end.
constexpr auto kEndGrace = std::chrono::milliseconds(1000);

// A worker that runs out of work first spins this long before it sleeps: under a steady stream of
// tasks the next one usually arrives within microseconds, and taking it from a spinning worker costs
// no futex wake-up and no context switch. Few workers spin at once, so idle CPU is not burnt.
constexpr auto kSpin = std::chrono::microseconds(50);
// A spinner holds a core that the threads submitting tasks may need: one per four cores the process
// may run on, at most two, and none on a process held to fewer than four.
int64_t max_spinning() {
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                  : static_cast<int>(std::thread::hardware_concurrency());
    return std::min<int64_t>(2, cpus / 4);
}
// Spinning only pays while tasks come faster than the spin: a stream of a few thousand tasks a second
// would have its workers spin out almost every time, a busy core's worth of polling. So spinning runs
// on credit: a spin that found a task earns one, a spin that found none costs two, and a sleeper woken
// within the spin's length earns two (a spin would have caught its task). Without credit workers go
// straight to sleep until a wake-up shows that tasks come close together again.
constexpr int64_t kMaxSpinCredit = 16;
constexpr int64_t kSpinMissCost = 2;
constexpr int64_t kQuickWakeCredit = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class TaskPool {
public:
    // Queues fns[0..n) under one lock: a thread that starts many tasks at once takes the lock once.
    void submit(std::function<void()>* fns, size_t n) {
        std::vector<std::shared_ptr<Sleeper>> wake;
        int64_t spawn = 0;
        bool supervise = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (closed_) {
                // The process is exiting: the tasks never run, and what they hold is never destroyed
                // (their destructors could touch what exit is tearing down).
                for (size_t i = 0; i < n; ++i) left_at_exit_.push_back(std::move(fns[i]));
                return;
            }
            for (size_t i = 0; i < n; ++i) queue_.push_back(std::move(fns[i]));
            started_ += static_cast<int64_t>(n);
            const auto queued = static_cast<int64_t>(queue_.size());
            queued_.store(queued, std::memory_order_release);
            // A spinning worker and a sleeper already woken each take one task; each new task beyond
            // those wakes the sleeper that went to sleep last, so work stays on few threads and the
            // surplus ones really stay idle until they retire. With no sleeper left, a worker is added.
            for (size_t i = 0; i < n && queued > spinning_ + woken_ + spawn; ++i) {
                if (!sleepers_.empty()) {
                    wake.push_back(std::move(sleepers_.back()));
                    sleepers_.pop_back();
                    wake.back()->woken = true;
                    ++woken_;
                    if (Clock::now() - wake.back()->slept_at < kSpin) {
                        spin_credit_ = std::min(kMaxSpinCredit, spin_credit_ + kQuickWakeCredit);
                    }
                } else if (workers_ < eager_workers_) {
                    ++workers_;
                    ++spawn;
                } else {
                    if (workers_ < kMaxWorkers) {
                        if (!supervisor_started_) {
                            supervisor_started_ = true;
                            supervise = true;
                        } else if (supervisor_waiting_) {
                            supervisor_cv_.notify_one();
                        }
                    }
                    break;
                }
            }
        }
        // Outside the lock, so the sleepers do not wake only to wait for it.
        for (const auto& sleeper : wake) sleeper->cv.notify_one();
        for (int64_t i = 0; i < spawn; ++i) start_worker();
        if (supervise) start_supervisor();
    }

    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        ++drain_waiters_;
        const bool went_idle = idle_cv_.wait_for(lk, limit, [this] { return queue_.empty() && idle() == workers_; });
        --drain_waiters_;
        return went_idle;
    }

    // What exit does: waits a bounded time for the pool to go idle, then closes it. From then on no
    // task starts, whether queued, submitted later (by an I/O thread still reading, say) or left by a
    // worker that was still busy: static objects are about to be destroyed, glog's among them.
    // Nothing to do when shutdown has closed the pool already (join).
    void close_for_exit(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        if (closed_) return;
        ++drain_waiters_;
        idle_cv_.wait_for(lk, limit, [this] { return queue_.empty() && idle() == workers_; });
        --drain_waiters_;
        closed_ = true;
    }

    // What shutdown does (join_tasks): closes the pool like exit, after waiting for it to go idle, and
    // then ends its threads, each joined, so that none keeps thread-local state to the end of the
    // process. Idle workers end at once, busy ones when their task returns before the limit (or the
    // grace); one still busy after that parks once its task returns, as at exit.
    bool join(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::vector<std::thread> ended;
        bool all_ended = false;
        {
            std::unique_lock<std::mutex> lk(mu_);
            ++drain_waiters_;
            idle_cv_.wait_until(lk, deadline, [this] { return queue_.empty() && idle() == workers_; });
            closed_ = true;
            ending_ = true;
            for (const auto& s : sleepers_) {
                s->woken = true;
                ++woken_;
                s->cv.notify_one();
            }
            sleepers_.clear();
            supervisor_cv_.notify_all();
            all_ended = idle_cv_.wait_until(lk, std::max(deadline, Clock::now() + kEndGrace),
                                            [this] { return workers_ == 0 && !supervisor_started_; });
            --drain_waiters_;
            ending_ = false;
            ended.swap(ended_);
        }
        for (std::thread& t : ended) t.join();
        return all_ended;
    }

    TaskPoolStats stats() {
        std::lock_guard<std::mutex> lk(mu_);
        return TaskPoolStats{workers_, idle(), static_cast<int64_t>(queue_.size()), started_, spins_, spin_hits_};
    }

    void set_idle_retire_ms(int64_t ms) {
        std::lock_guard<std::mutex> lk(mu_);
        idle_retire_ms_ = ms > 0 ? ms : kDefaultIdleRetireMs;
        for (const auto& s : sleepers_) s->cv.notify_one();  // they measure their idle time again
    }

private:
    // How a sleeping worker is woken; shared with a waker that notifies after dropping the lock.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;
        Clock::time_point slept_at;
    };

    int64_t idle() const { return spinning_ + woken_ + static_cast<int64_t>(sleepers_.size()); }
    // Queued tasks that no idle worker is about to take.
    bool starving() const { return !closed_ && static_cast<int64_t>(queue_.size()) > spinning_ + woken_; }

    void start_worker() {
        try {
            file_thread(std::thread([this] {
                pthread_setname_np(pthread_self(), "task");
                run();
            }));
        } catch (const std::system_error& e) {
            // Out of threads: the task stays queued for a worker that frees up.
            std::lock_guard<std::mutex> lk(mu_);
            --workers_;
            LOG(ERROR) << "task pool cannot start a worker: " << e.what();
        }
    }

    void start_supervisor() {
        try {
            file_thread(std::thread([this] {
                pthread_setname_np(pthread_self(), "task-watch");
                supervise_loop();
            }));
        } catch (const std::system_error& e) {
            // Out of threads: a later submit tries again; the queue is served by the workers there are.
            std::lock_guard<std::mutex> lk(mu_);
            supervisor_started_ = false;
            LOG(ERROR) << "task pool cannot start its supervisor: " << e.what();
        }
    }

    // Keeps a new thread's handle, so that the thread can be joined once it ends (see end_thread).
    // Done right after the thread is created, outside the lock like the creation itself.
    void file_thread(std::thread t) {
        std::lock_guard<std::mutex> lk(mu_);
        threads_.emplace(t.get_id(), std::move(t));
        filed_cv_.notify_all();
    }

    // Called with the lock held by a pool thread that leaves its loop for good: its handle goes to
    // ended_, where join collects it at shutdown; a worker that retires meanwhile wakes a sleeper to
    // join it (see reap), so retired threads do not stay unjoined.
    void end_thread(std::unique_lock<std::mutex>& lk, bool worker) {
        const std::thread::id self = std::this_thread::get_id();
        filed_cv_.wait(lk, [&] { return threads_.count(self) != 0; });
        const auto it = threads_.find(self);
        ended_.push_back(std::move(it->second));
        threads_.erase(it);
        if (worker) {
            --workers_;
        } else {
            supervisor_started_ = false;
        }
        if (drain_waiters_ > 0) idle_cv_.notify_all();
        std::shared_ptr<Sleeper> reaper;
        if (!ending_ && !sleepers_.empty()) {
            reaper = std::move(sleepers_.back());
            sleepers_.pop_back();
            reaper->woken = true;
            ++woken_;
        }
        lk.unlock();
        if (reaper) reaper->cv.notify_one();
    }

    // Joins the threads that retired (lock held, dropped meanwhile); false when there were none. Not
    // while join runs: it joins them itself.
    bool reap(std::unique_lock<std::mutex>& lk) {
        if (ended_.empty() || ending_) return false;
        std::vector<std::thread> ended;
        ended.swap(ended_);
        lk.unlock();
        for (std::thread& t : ended) t.join();
        lk.lock();
        return true;
    }

    // Past the eager workers: adds one worker for every stall tick in which tasks waited and none of
    // them was started.
    void supervise_loop() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            supervisor_waiting_ = true;
            supervisor_cv_.wait(lk, [this] { return starving() || ending_; });
            supervisor_waiting_ = false;
            if (ending_) {
                end_thread(lk, false);
                return;
            }
            const uint64_t taken = taken_;
            const auto until = Clock::now() + kStallTick;
            while (Clock::now() < until) supervisor_cv_.wait_until(lk, until);
            if (starving() && taken_ == taken && workers_ < kMaxWorkers) {
                ++workers_;
                lk.unlock();
                start_worker();
                lk.lock();
            }
        }
    }

    // Called with the lock held and the queue empty. Returns false when the worker retires.
    bool wait_for_work(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Sleeper>& self) {
        if (spinning_ < max_spinning_ && spin_credit_ > 0) {
            ++spinning_;
            ++spins_;
            if (drain_waiters_ > 0) idle_cv_.notify_all();
            lk.unlock();
            const auto until = Clock::now() + kSpin;
            for (int i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
                cpu_relax();
                if (i % 64 == 0 && Clock::now() >= until) break;
            }
            lk.lock();
            --spinning_;
            // Still counted idle while the lock was dropped and retaken: a task queued meanwhile was
            // counted on this worker, so it looks at the queue before sleeping.
            if (!queue_.empty()) {
                ++spin_hits_;
                spin_credit_ = std::min(kMaxSpinCredit, spin_credit_ + 1);
                return true;
            }
            spin_credit_ = std::max<int64_t>(0, spin_credit_ - kSpinMissCost);
            // Closed while it spun (the caller parks or ends it), or a retired thread to join first.
            if (closed_ || !ended_.empty()) return true;
        }
        self->woken = false;
        sleepers_.push_back(self);
        if (drain_waiters_ > 0) idle_cv_.notify_all();
        auto slept_at = Clock::now();
        self->slept_at = slept_at;
        while (!self->woken) {
            const auto now = Clock::now();
            const auto deadline = slept_at + std::chrono::milliseconds(idle_retire_ms_);
            if (now < deadline) {
                self->cv.wait_until(lk, deadline);
                continue;
            }
            // A closed pool keeps its sleepers: one that ended would run thread-exit code during the
            // teardown (join wakes them itself when they are to end).
            if (workers_ <= kWarmWorkers || closed_) {
                slept_at = now;
                continue;
            }
            // The longest sleepers sit at the bottom of the stack, so this search is short.
            sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), self));
            return false;
        }
        --woken_;
        return true;
    }

    void run() {
        const auto self = std::make_shared<Sleeper>();
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (closed_) {
                if (ending_) {
                    end_thread(lk, true);
                    return;
                }
                // Never returns: a worker that ended would run thread-exit code during the teardown.
                for (;;) closed_cv_.wait(lk);
            }
            if (reap(lk)) continue;
            if (queue_.empty()) {
                if (!wait_for_work(lk, self)) {
                    end_thread(lk, true);
                    return;
                }
                continue;
            }
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            ++taken_;
            queued_.store(static_cast<int64_t>(queue_.size()), std::memory_order_relaxed);
            lk.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                LOG(ERROR) << "background task threw: " << e.what();
            } catch (...) {
                LOG(ERROR) << "background task threw a non-standard exception";
            }
            fn = nullptr;  // captured state dies on the task, outside the lock
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable idle_cv_;  // a worker went idle; only signalled while someone waits
    int drain_waiters_ = 0;
    std::deque<std::function<void()>> queue_;
    const int64_t eager_workers_ = eager_workers();
    const int64_t max_spinning_ = max_spinning();
    std::atomic<int64_t> queued_{0};  // queue_.size(), read by spinning workers without the lock
    int64_t workers_ = 0;
    int64_t spinning_ = 0;             // idle workers polling queued_
    int64_t spin_credit_ = kMaxSpinCredit;  // spins allowed before they must pay off again
    int64_t spins_ = 0;
    int64_t spin_hits_ = 0;
    std::vector<std::shared_ptr<Sleeper>> sleepers_;  // idle workers asleep, the latest on top
    int64_t woken_ = 0;                // sleepers woken that have not looked at the queue yet
    int64_t started_ = 0;
    uint64_t taken_ = 0;               // tasks taken off the queue, the supervisor's sign of progress
    bool supervisor_started_ = false;
    bool supervisor_waiting_ = false;
    std::condition_variable supervisor_cv_;
    int64_t idle_retire_ms_ = kDefaultIdleRetireMs;
    bool closed_ = false;                               // set by exit or join; no task starts after it
    std::condition_variable closed_cv_;                 // never signalled: where workers stop
    std::vector<std::function<void()>> left_at_exit_;  // submitted after the close
    // While join runs: threads of the closed pool end instead of parking.
    bool ending_ = false;
    // The handles of the workers and the supervisor that have not ended, and of those that have
    // ended and are not joined yet; filed_cv_ tells a thread that its handle was filed.
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ended_;
    std::condition_variable filed_cv_;
};

// How long exit waits for tasks still running; a task blocked for longer is left to its fate.
constexpr auto kExitDrain = std::chrono::seconds(2);

// Never destroyed: unless shutdown joined them all (join_tasks), workers may still be finishing a task
// while static objects are torn down at exit. So that no task meets a destroyed object (glog's locks
// among them), exit first waits a bounded time for the pool to go idle and then closes it, so that
// nothing starts afterwards; only a task still running when the wait ends is left to its fate. The
// handler is registered after every static object the tasks could have used was made, so it runs
// before their destructors.
TaskPool& pool() {
    static TaskPool* p = [] {
        auto* made = new TaskPool;
        std::atexit([] { pool().close_for_exit(kExitDrain); });
        return made;
    }();
    return *p;
}

}  // namespace

void start_task(std::function<void()> fn) {
    if (!fn) return;
    pool().submit(&fn, 1);
}

void start_tasks(std::vector<std::function<void()>>& fns) {
    fns.erase(std::remove_if(fns.begin(), fns.end(), [](const std::function<void()>& fn) { return !fn; }), fns.end());
    if (!fns.empty()) pool().submit(fns.data(), fns.size());
    fns.clear();
}

void task_sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_tasks_idle(int64_t timeout_ms) {
    return pool().wait_idle(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
}

bool join_tasks(int64_t timeout_ms) {
    return pool().join(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
}

TaskPoolStats task_pool_stats() { return pool().stats(); }

void set_task_idle_retire_ms(int64_t ms) { pool().set_idle_retire_ms(ms); }

}  // namespace runtime
