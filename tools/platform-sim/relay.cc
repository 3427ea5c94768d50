/*
 * Forwards TCP connections byte for byte to a backend port on loopback, all on one io thread that
 * start() launches. Each accepted client gets a Session holding the client socket and a backend
 * socket. Once the backend connect succeeds, two pumps copy data, one in each direction. Any read,
 * write or connect error closes both sockets of that session and drops it from sessions_.
 * drop_all() and stop() post their work to the io thread, so sessions_ is only touched there.
 */
#include "relay.h"

#include <array>
#include <future>

namespace platform_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

// A Session stays alive through the shared_from_this captured by each pending handler and through
// its entry in sessions_; once both are gone it is freed.
struct Relay::Session : std::enable_shared_from_this<Relay::Session> {
    Session(asio::io_context& io, tcp::socket client) : client(std::move(client)), backend(io) {}

    // Reads one chunk, writes exactly those n bytes, then reads again, so a buffer is never
    // refilled while its write is pending and one buffer per direction is enough. from, to and buf
    // are members of this Session, kept valid by the captured self.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                    boost::system::error_code ec, size_t n) {
            // End of stream also arrives as an error here, so one peer closing its side tears down
            // both directions.
            if (ec) return self->close();
            asio::async_write(to, asio::buffer(buf.data(), n),
                              [self, &from, &to, &buf](boost::system::error_code ec2, size_t) {
                                  if (ec2) return self->close();
                                  self->pump(from, to, buf);
                              });
        });
    }

    // Both pumps and the connect handler can fail for the same session; the flag makes every call
    // after the first do nothing.
    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_both, ignored);
        client.close(ignored);
        backend.shutdown(tcp::socket::shutdown_both, ignored);
        backend.close(ignored);
        // Erasing from sessions_ may release the set's reference; the temporary from
        // shared_from_this keeps the object alive until on_close returns.
        if (on_close) on_close(shared_from_this());
        on_close = nullptr;
    }

    tcp::socket client, backend;
    std::array<char, 16384> up{}, down{};
    bool closed = false;
    std::function<void(const std::shared_ptr<Session>&)> on_close;
};

Relay::Relay() : acceptor_(io_) {}

Relay::~Relay() { stop(); }

bool Relay::start(const std::string& ip, int port, int backend_port, std::string* err) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ip, ec);
    if (ec) {
        *err = "bad address " + ip;
        return false;
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *err = "cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // With port 0 this is the port the system chose.
    port_ = acceptor_.local_endpoint().port();
    backend_port_ = backend_port;
    // The accept is queued before io_.run() starts, so run has pending work and does not return at
    // once.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

void Relay::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
        if (ec) {
            // operation_aborted comes from stop() closing the acceptor; any other accept error
            // arms the next accept.
            if (ec != asio::error::operation_aborted) accept();
            return;
        }
        auto s = std::make_shared<Session>(io_, std::move(sock));
        s->client.set_option(tcp::no_delay(true), ec);
        sessions_.insert(s);
        s->on_close = [this](const std::shared_ptr<Session>& dead) { sessions_.erase(dead); };
        s->backend.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backend_port_),
                                 [s](boost::system::error_code cec) {
                                     if (cec) return s->close();
                                     boost::system::error_code ignored;
                                     s->backend.set_option(tcp::no_delay(true), ignored);
                                     s->pump(s->client, s->backend, s->up);
                                     s->pump(s->backend, s->client, s->down);
                                 });
        // Arms the next accept at once, so clients are taken while this one's backend connect is
        // still pending.
        accept();
    });
}

void Relay::drop_all() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        // Iterates a copy because each close() erases its session from sessions_ through on_close.
        auto all = sessions_;
        for (const auto& s : all) s->close();
        done.set_value();
    });
    // Blocks the caller until the io thread has closed every session; it must not be called from
    // the io thread, where this wait would never end.
    done.get_future().wait();
}

void Relay::stop() {
    if (!thread_.joinable()) return;
    // Closing the acceptor ends the accept loop; io_.stop() then makes run() return even with
    // handlers still queued. A second stop() returns early because the joined thread is no longer
    // joinable.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        auto all = sessions_;
        for (const auto& s : all) s->close();
        io_.stop();
    });
    thread_.join();
}

}  // namespace platform_sim
