#include "mediakit/poller.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>

#include <utility>

namespace toolkit {

namespace {

thread_local std::string tls_thread_name;

size_t cpu_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The CPUs this process may run on, in order; every online one when the set cannot be read.
std::vector<int> allowed_cpus() {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) out.push_back(c);
        }
    }
    if (out.empty()) {
        for (size_t c = 0; c < cpu_count(); ++c) out.push_back(static_cast<int>(c));
    }
    return out;
}

std::atomic<size_t> g_pool_size{0};
std::atomic<bool> g_pool_affinity{true};
std::atomic<bool> g_pool_made{false};

}  // namespace

void setThreadName(const std::string& name) {
    tls_thread_name = name;
    // The kernel keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& getThreadName() { return tls_thread_name; }

EventPoller::EventPoller(std::string name, int cpu)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this, cpu] {
        setThreadName(name_);
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        io_.run();
    });
}

EventPoller::~EventPoller() { shutdown(); }

bool EventPoller::isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void EventPoller::async(std::function<void()> fn) {
    if (stopped_.load()) return;
    boost::asio::post(io_, std::move(fn));
}

bool EventPoller::sync(const std::function<void()>& fn) {
    if (isCurrentThread()) {
        fn();
        return true;
    }
    if (stopped_.load()) return false;
    auto done = std::make_shared<bool>(false);
    boost::asio::post(io_, [this, &fn, done] {
        fn();
        std::lock_guard<std::mutex> lock(sync_mutex_);
        *done = true;
        sync_cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(sync_mutex_);
    sync_cv_.wait(lock, [&] { return *done || joined_; });
    return *done;
}

void EventPoller::shutdown() {
    if (stopped_.exchange(true)) return;
    work_.reset();
    io_.stop();
    if (thread_.joinable() && !isCurrentThread()) thread_.join();
    // Waiters wake only once the thread is gone, so none returns while its function still runs.
    std::lock_guard<std::mutex> lock(sync_mutex_);
    joined_ = true;
    sync_cv_.notify_all();
}

void EventPollerPool::setPoolSize(size_t size) { g_pool_size = size; }

void EventPollerPool::enableCpuAffinity(bool enable) { g_pool_affinity = enable; }

EventPollerPool& EventPollerPool::Instance() {
    // Never destroyed: work still queued at exit holds sessions and senders that hold their poller, so
    // the pool stays reachable rather than be torn down under them. The program stops it with shutdown().
    static EventPollerPool* pool = [] {
        auto* p = new EventPollerPool(g_pool_size.load(), g_pool_affinity.load());
        g_pool_made = true;
        return p;
    }();
    return *pool;
}

bool EventPollerPool::instanceMade() { return g_pool_made.load(); }

EventPollerPool::EventPollerPool(size_t size, bool cpu_affinity, const std::string& name_prefix) {
    if (size == 0) size = cpu_count();
    // Pinned pollers take the CPUs the process may use in turn (a process limited to some CPUs,
    // by taskset or a cgroup, could not be pinned to the others).
    const std::vector<int> cpus = cpu_affinity ? allowed_cpus() : std::vector<int>();
    pollers_.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        pollers_.push_back(std::make_shared<EventPoller>(name_prefix + " " + std::to_string(i),
                                                         cpu_affinity ? cpus[i % cpus.size()] : -1));
    }
}

EventPollerPool::~EventPollerPool() { shutdown(); }

EventPoller::Ptr EventPollerPool::getPoller() {
    for (const auto& p : pollers_) {
        if (p->isCurrentThread()) return p;
    }
    return pollers_[next_.fetch_add(1) % pollers_.size()];
}

void EventPollerPool::shutdown() {
    for (const auto& p : pollers_) p->shutdown();
}

}  // namespace toolkit
