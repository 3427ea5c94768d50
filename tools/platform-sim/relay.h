#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// A TCP relay in front of the simulator's RPC server, so that a scripted fault can drop the callers'
// connections the way a crashed or unplugged peer would. Thread-safe.
namespace platform_sim {

class Relay {
public:
    Relay();
    ~Relay();  // stops

    // Listens on ip:port (0 = ephemeral) and forwards each connection to 127.0.0.1:backend_port.
    // false and *err on failure.
    bool start(const std::string& ip, int port, int backend_port, std::string* err);
    int port() const { return port_; }

    // Closes every open connection, both sides, and returns once they are closed: nothing written by
    // the backend afterwards reaches a caller on those connections.
    void drop_all();
    void stop();

    struct Session;

private:
    void accept();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    int port_ = 0;
    int backend_port_ = 0;
    std::set<std::shared_ptr<Session>> sessions_;  // touched only on the io thread
};

}  // namespace platform_sim
