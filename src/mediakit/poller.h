#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Pollers: the threads that run every socket, timer and callback of the media library.
//
// An EventPoller is one thread running one asio io_context; everything a poller owns (sockets,
// timers, the sessions and senders bound to it) is touched only on that thread, so none of it needs
// a lock. Work from other threads reaches a poller through async() or sync(). All operations of both
// classes are safe from any thread.
namespace toolkit {

// Name of the calling thread as the library's log records show it; "" when it was never named.
void setThreadName(const std::string& name);
const std::string& getThreadName();

class EventPoller : public std::enable_shared_from_this<EventPoller> {
public:
    using Ptr = std::shared_ptr<EventPoller>;

    // Starts the thread at once. cpu >= 0 pins it to that CPU.
    EventPoller(std::string name, int cpu);
    // Shuts the poller down if that has not happened yet.
    ~EventPoller();
    EventPoller(const EventPoller&) = delete;
    EventPoller& operator=(const EventPoller&) = delete;

    // The loop the poller's own sockets and timers are created on.
    boost::asio::io_context& io() { return io_; }
    const std::string& name() const { return name_; }
    bool isCurrentThread() const;

    // Queues fn to run on the poller thread; after shutdown fn is dropped unrun.
    void async(std::function<void()> fn);
    // Runs fn on the poller thread and waits until it returned; inline when called on that thread.
    // false (fn not run) when the poller was shut down before fn could start.
    bool sync(const std::function<void()>& fn);

    // Stops the loop and joins the thread; queued work never runs. The io_context itself stays, so
    // objects created on it may still be destroyed safely afterwards. Not from the poller's thread.
    void shutdown();
    bool stopped() const { return stopped_.load(); }

private:
    std::string name_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    // sync() waiters wake on completion or on shutdown.
    std::mutex sync_mutex_;
    std::condition_variable sync_cv_;
    bool joined_ = false;
};

// A fixed set of pollers. The process-wide pool is made on the first Instance() call with the size
// and affinity set before it; later settings do nothing.
class EventPollerPool {
public:
    // Number of pollers of the process pool; 0 (the default) means one per CPU.
    static void setPoolSize(size_t size);
    // Pins each poller of the process pool to one CPU (default on): the i-th poller to the i-th CPU
    // the process may run on, modulo their number.
    static void enableCpuAffinity(bool enable);
    static EventPollerPool& Instance();
    // Whether Instance() has made the process pool (a shutdown need not make it only to stop it).
    static bool instanceMade();

    // A pool of its own (tests, tools); size 0 means one per CPU.
    EventPollerPool(size_t size, bool cpu_affinity, const std::string& name_prefix = "poller");
    ~EventPollerPool();
    EventPollerPool(const EventPollerPool&) = delete;
    EventPollerPool& operator=(const EventPollerPool&) = delete;

    // The calling thread's poller when it is one of this pool's; otherwise the next in turn.
    EventPoller::Ptr getPoller();
    EventPoller::Ptr getPoller(size_t index) const { return pollers_.at(index % pollers_.size()); }
    size_t size() const { return pollers_.size(); }
    // Shuts every poller down (see EventPoller::shutdown). The pool still hands out its pollers,
    // whose queued work is then dropped.
    void shutdown();

private:
    std::vector<EventPoller::Ptr> pollers_;
    std::atomic<size_t> next_{0};
};

}  // namespace toolkit
