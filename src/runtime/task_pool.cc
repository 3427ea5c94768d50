#include "runtime/task_pool.h"

#include <glog/logging.h>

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

class TaskPool {
public:
    void submit(std::function<void()> fn) {
        bool spawn = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            queue_.push_back(std::move(fn));
            ++started_;
            // Every queued task needs a waiting worker of its own; otherwise start one more.
            if (static_cast<int64_t>(queue_.size()) > idle_ && workers_ < kMaxWorkers) {
                ++workers_;
                spawn = true;
            }
        }
        cv_.notify_one();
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
        const bool idle = idle_cv_.wait_for(lk, limit, [this] { return queue_.empty() && idle_ == workers_; });
        --drain_waiters_;
        return idle;
    }

    TaskPoolStats stats() {
        std::lock_guard<std::mutex> lk(mu_);
        return TaskPoolStats{workers_, idle_, static_cast<int64_t>(queue_.size()), started_};
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                if (drain_waiters_ > 0) idle_cv_.notify_all();
                bool woke = cv_.wait_for(lk, kIdleRetire, [this] { return !queue_.empty(); });
                --idle_;
                if (!woke && workers_ > kWarmWorkers) {
                    --workers_;
                    if (drain_waiters_ > 0) idle_cv_.notify_all();
                    return;
                }
                continue;
            }
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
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
    int64_t workers_ = 0;
    int64_t idle_ = 0;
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
