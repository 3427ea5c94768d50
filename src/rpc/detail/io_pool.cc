#include "rpc/detail/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rpc::detail {

namespace {

class IoPool {
public:
    explicit IoPool(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            auto ctx = std::make_unique<boost::asio::io_context>(1);
            guards_.emplace_back(ctx->get_executor());
            threads_.emplace_back([c = ctx.get()] {
                pthread_setname_np(pthread_self(), "rpc-io");
                c->run();
            });
            threads_.back().detach();
            contexts_.push_back(std::move(ctx));
        }
    }
    boost::asio::io_context& next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
};

}  // namespace

boost::asio::io_context& next_io_context() {
    // Half the cores: the other half runs the methods. Leaked on purpose: connections may still post
    // work while static objects are destroyed at exit.
    static IoPool* pool = new IoPool(std::max(2u, std::thread::hardware_concurrency() / 2));
    return pool->next();
}

}  // namespace rpc::detail
