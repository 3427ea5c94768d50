/*
 * Owns a server's listening socket and its accept loop. start() posts wait() to the listener's
 * thread. wait() waits for readability and hands over to drain(), which accepts without blocking,
 * places each socket on a pool context and passes it to on_accept. drain() then waits again, sets
 * a retry timer, or re-posts itself after a full batch. Every handler holds a shared_ptr to the
 * listener; close() sets closed_ on the listener's thread, after which each pending handler
 * returns at once.
 */
#include "rpc/detail/listener.h"

#include <glog/logging.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include "rpc/detail/io_pool.h"

namespace rpc::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections taken per wake-up before the other work of the listener's thread gets a turn.
constexpr int kAcceptBatch = 256;
// Wait before accepting again when the process is out of descriptors or memory.
constexpr auto kRetryAfterResourceError = std::chrono::milliseconds(50);

// 0 when the file is missing or unreadable, which turns off the backlog warning.
int somaxconn() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int v = 0;
    return (in >> v) ? v : 0;
}

bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}

}  // namespace

Listener::Listener(asio::io_context& ctx) : acceptor_(ctx), retry_(ctx) {}

int Listener::open(int port, int backlog) {
    boost::system::error_code ec;
    // Dual-stack where IPv6 exists, IPv4 otherwise.
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), ec);
        // A port taken on IPv6 is reported as is. Any other IPv6 failure, such as a host without
        // IPv6, falls through to a fresh IPv4 socket.
        if (ec == asio::error::address_in_use) return ec.value();
    }
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        ec.clear();
        acceptor_.open(tcp::v4(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), ec);
    }
    const int cap = somaxconn();
    if (cap > 0 && cap < backlog) {
        LOG(WARNING) << "rpc: listen backlog " << backlog << " is capped by net.core.somaxconn = " << cap;
    }
    if (!ec) acceptor_.listen(backlog, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    // With port 0 the system picks a port, and this records it.
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    // A failure never returns 0, even when its code is 0.
    if (ec) return ec.value() != 0 ? ec.value() : -1;
    return 0;
}

int Listener::port() const { return port_; }

void Listener::start(OnAccept on_accept) {
    on_accept_ = std::move(on_accept);
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->wait(); });
}

void Listener::close() {
    std::promise<void> closed;
    // The promise lives on this stack frame, so the call must block until the handler has run; on
    // the listener's own thread it would wait forever.
    asio::post(acceptor_.get_executor(), [this, &closed] {
        closed_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

void Listener::wait() {
    if (closed_) return;
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->closed_ || ec == asio::error::operation_aborted) return;
        self->drain();
    });
}

void Listener::drain() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        if (closed_) return;
        // The socket is created on a pool context, so its handlers run on that thread, not the
        // listener's.
        tcp::socket socket(next_io_context());
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait();
            return;
        }
        if (out_of_resources(ec)) {
            LOG_EVERY_N(WARNING, 100) << "rpc: accept failed: " << ec.message() << ", trying again shortly";
            retry_.expires_after(kRetryAfterResourceError);
            retry_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
                if (!e) self->wait();
            });
            return;
        }
        if (ec) {
            // The peer gave up while queued (ECONNABORTED) and the like: take the next one.
            VLOG(1) << "rpc: accept failed: " << ec.message();
            continue;
        }
        on_accept_(std::move(socket));
    }
    // After a full batch, reposting instead of looping lets other handlers on this thread run
    // before more accepts.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->drain(); });
}

}  // namespace rpc::detail
