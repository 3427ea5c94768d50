#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

// The listening socket of a server and its accept loop. The loop runs on the listener's own I/O
// thread: each time the socket is readable it takes every queued connection (a non-blocking accept
// until none is left), so that a burst never waits one wake-up per connection. Out of descriptors, it
// tries again a little later instead of spinning.
namespace rpc::detail {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Gets each new socket, already bound to an I/O context of the pool; runs on the listener's thread.
    using OnAccept = std::function<void(boost::asio::ip::tcp::socket&&)>;

    explicit Listener(boost::asio::io_context& ctx);

    // Binds `port` on every local address (dual-stack where IPv6 exists, IPv4 otherwise) and listens
    // with `backlog` (the system caps it at net.core.somaxconn). 0 or an errno value.
    int open(int port, int backlog);
    // The port bound; 0 before open().
    int port() const;

    // Starts the accept loop; from any thread, once, after open().
    void start(OnAccept on_accept);
    // Closes the socket and waits until no on_accept runs or will run. From any thread but the
    // listener's own.
    void close();

private:
    void wait();
    void drain();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    OnAccept on_accept_;
    int port_ = 0;
    bool closed_ = false;  // listener thread only
};

}  // namespace rpc::detail
