#include "runtime/task_pool.h"

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace runtime {
namespace {

// A few workers stay warm; the rest retire after this long without work.
constexpr int64_t kWarmWorkers = 4;
constexpr auto kIdleRetire = std::chrono::seconds(10);
// Far above what the gateway needs at peak (thousands of devices, each with at most a few blocking
// calls in flight); it only guards against a runaway thread explosion.
constexpr int64_t kMaxWorkers = 8192;

// A worker that runs out of work first spins this long before it sleeps: under a steady stream of
// tasks the next one usually arrives within microseconds, and taking it from a spinning worker costs
// no futex wake-up and no context switch. Few workers spin at once, so idle CPU is not burnt.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int64_t kMaxSpinning = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class TaskPool {
public:
    void submit(std::function<void()> fn) {
        bool spawn = false;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            queue_.push_back(std::move(fn));
            ++started_;
            const auto queued = static_cast<int64_t>(queue_.size());
            queued_.store(queued, std::memory_order_release);
            // Every queued task needs a waiting worker of its own; otherwise start one more. A spinning
            // worker and a sleeper already woken each take one; only tasks beyond those wake a sleeper.
            if (queued > spinning_ + sleeping_) {
                if (workers_ < kMaxWorkers) {
                    ++workers_;
                    spawn = true;
                }
            } else if (queued > spinning_ + woken_) {
                ++woken_;
                wake = true;
            }
        }
        if (wake) cv_.notify_one();
        if (spawn) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error& e) {
                // Out of threads: the task stays queued for a worker that frees up.
                std::lock_guard<std::mutex> lk(mu_);
                --workers_;
                LOG(ERROR) << "task pool cannot start a worker: " << e.what();
            }
        }
    }

    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        ++drain_waiters_;
        const bool went_idle = idle_cv_.wait_for(lk, limit, [this] { return queue_.empty() && idle() == workers_; });
        --drain_waiters_;
        return went_idle;
    }

    TaskPoolStats stats() {
        std::lock_guard<std::mutex> lk(mu_);
        return TaskPoolStats{workers_, idle(), static_cast<int64_t>(queue_.size()), started_};
    }

private:
    int64_t idle() const { return spinning_ + sleeping_; }

    // Called with the lock held and the queue empty. Returns false when the worker retires.
    bool wait_for_work(std::unique_lock<std::mutex>& lk) {
        if (spinning_ < kMaxSpinning) {
            ++spinning_;
            if (drain_waiters_ > 0) idle_cv_.notify_all();
            lk.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpin;
            for (int i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
                cpu_relax();
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            }
            lk.lock();
            --spinning_;
            // Still counted idle while the lock was dropped and retaken: a task queued meanwhile was
            // counted on this worker, so it looks at the queue before sleeping.
            if (!queue_.empty()) return true;
            ++sleeping_;
        } else {
            ++sleeping_;
            if (drain_waiters_ > 0) idle_cv_.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + kIdleRetire;
        bool timed_out = false;
        while (queue_.empty() && !timed_out) {
            timed_out = cv_.wait_until(lk, deadline) == std::cv_status::timeout;
            // Whatever woke this sleeper, it looks at the queue now, which is all a wake-up asks; if
            // another worker took the task first it sleeps again without being counted as woken.
            if (woken_ > 0) --woken_;
        }
        --sleeping_;
        if (queue_.empty() && workers_ > kWarmWorkers) {
            --workers_;
            if (drain_waiters_ > 0) idle_cv_.notify_all();
            return false;
        }
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                if (!wait_for_work(lk)) return;
                continue;
            }
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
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
    std::condition_variable cv_;
    std::condition_variable idle_cv_;  // a worker went idle; only signalled while someone waits
    int drain_waiters_ = 0;
    std::deque<std::function<void()>> queue_;
    std::atomic<int64_t> queued_{0};  // queue_.size(), read by spinning workers without the lock
    int64_t workers_ = 0;
    int64_t spinning_ = 0;  // idle workers polling queued_
    int64_t sleeping_ = 0;  // idle workers waiting on cv_
    int64_t woken_ = 0;     // sleepers notified that have not looked at the queue yet
    int64_t started_ = 0;
};

// How long exit waits for tasks still running; a task blocked for longer is left to its fate.
constexpr auto kExitDrain = std::chrono::seconds(2);

// Never destroyed: workers are detached and may still be finishing a task while static objects are
// torn down at exit. So that such a task rarely meets a destroyed object (glog's locks among them),
// exit first waits a bounded time for the pool to go idle; the handler is registered after every
// static object the tasks could have used was made, so it runs before their destructors.
TaskPool& pool() {
    static TaskPool* p = [] {
        auto* made = new TaskPool;
        std::atexit([] { pool().wait_idle(kExitDrain); });
        return made;
    }();
    return *p;
}

}  // namespace

void start_task(std::function<void()> fn) {
    if (!fn) return;
    pool().submit(std::move(fn));
}

void task_sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_tasks_idle(int64_t timeout_ms) {
    return pool().wait_idle(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
}

TaskPoolStats task_pool_stats() { return pool().stats(); }

}  // namespace runtime
