/*
 * Serves WebSocket connections. A TcpServer accepts TCP connections on one poller and gives each
 * socket to a WsConnection on a pool poller. The connection reads the HTTP upgrade request, checks
 * it, asks the creator for a Session, binds the session to itself under the session's mutex, then
 * completes the handshake. After that it reads whole messages, rations them with a token bucket,
 * passes them to the session and calls onManager on a timer. Every way out goes through end, which
 * closes the socket, tells the session once and removes the connection from the server's map; stop
 * waits for that map to empty.
 */
#include "mediakit/websocket_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "mediakit/ini.h"
#include "mediakit/logger.h"

namespace mediakit {

// Header names are stored lower-cased, so the lookup lower-cases its argument too. A missing
// header and an empty one both give "".
std::string Parser::header(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto it = headers_.find(lower);
    return it == headers_.end() ? "" : it->second;
}

}  // namespace mediakit

namespace toolkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Bounds of every connection, read once when the server starts.
struct Limits {
    size_t max_message = 65536;
    double bytes_per_second = 0;
    double burst = 0;
    int manager_ms = 2000;
    int handshake_ms = 10000;
    size_t max_connections = 4096;
};

Limits read_limits() {
    using mediakit::configInt;
    namespace S = mediakit::Setting;
    // Each setting has a floor: messages of at least 1 byte, a negative rate becomes 0 (no rate
    // limit), a manager tick of at least 10 ms, a handshake timeout of at least 100 ms, and at
    // least 1 connection.
    Limits l;
    l.max_message = static_cast<size_t>(std::max<int64_t>(1, configInt(S::kWebSocketMaxMessage)));
    l.bytes_per_second = static_cast<double>(std::max<int64_t>(0, configInt(S::kWebSocketBytesPerSecond)));
    // The burst holds at least one largest message, or no such message could ever pass.
    l.burst = std::max(static_cast<double>(configInt(S::kWebSocketBurstBytes)), static_cast<double>(l.max_message));
    l.manager_ms = static_cast<int>(std::max<int64_t>(10, configInt(S::kWebSocketManagerMs)));
    l.handshake_ms = static_cast<int>(std::max<int64_t>(100, configInt(S::kWebSocketHandshakeMs)));
    l.max_connections = static_cast<size_t>(std::max<int64_t>(1, configInt(S::kWebSocketMaxConnections)));
    return l;
}

// A close frame's reason holds at most 123 bytes; a cut never splits a UTF-8 character.
std::string close_text(const std::string& text) {
    constexpr size_t kMax = 123;
    if (text.size() <= kMax) return text;
    size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// What is wrong with an upgrade request that the handshake would refuse anyway, checked before the
// creator runs so that a refused handshake has no effect: null when nothing is.
const char* handshake_fault(const http::request<http::empty_body>& req) {
    // Beast encodes HTTP/1.1 as version 11.
    if (req.version() != 11) return "HTTP/1.1 required";
    if (req.method() != http::verb::get) return "GET required";
    if (req.find(http::field::host) == req.end()) return "no Host";
    const auto key = req.find(http::field::sec_websocket_key);
    // A well-formed key is 16 bytes in base64, which is 24 characters. An empty or longer key is
    // refused here, before the creator runs.
    if (key == req.end() || key->value().empty() || key->value().size() > 24) return "bad Sec-WebSocket-Key";
    if (req.find(http::field::sec_websocket_version) == req.end()) return "no Sec-WebSocket-Version";
    return nullptr;
}

// An endpoint that cannot be read leaves its fields empty and 0; the call does not fail.
SockInfo sock_info_of(const tcp::socket& s) {
    SockInfo info;
    boost::system::error_code ec;
    const auto local = s.local_endpoint(ec);
    if (!ec) {
        info.local_ip = local.address().to_string();
        info.local_port = local.port();
    }
    const auto peer = s.remote_endpoint(ec);
    if (!ec) {
        info.peer_ip = peer.address().to_string();
        info.peer_port = peer.port();
    }
    return info;
}

}  // namespace

// The acceptor loop's callbacks each hold a shared_ptr to this, so the acceptor stays valid while
// an accept is pending, even after stop or after the server is gone.
struct TcpServer::Impl {
    EventPoller::Ptr poller;  // the acceptor's
    tcp::acceptor acceptor;
    SessionCreator creator;
    Limits limits;
    explicit Impl(EventPoller::Ptr p) : poller(std::move(p)), acceptor(poller->io()) {}
};

// One accepted connection: upgrade request, handshake, frames, end. Poller thread only, except
// where noted.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    // tokens_ starts full at the burst size, so a new connection may send up to one burst at once.
    WsConnection(std::weak_ptr<TcpServer> server, EventPoller::Ptr poller, tcp::socket socket,
                 TcpServer::SessionCreator creator, const Limits& limits)
        : server_(std::move(server)),
          poller_(std::move(poller)),
          ws_(std::move(socket)),
          creator_(std::move(creator)),
          limits_(limits),
          timer_(poller_->io()),
          tokens_(limits.burst) {}

    EventPoller::Ptr poller() const { return poller_; }

    // The handshake timer covers both reading the request and answering it; it is stopped only by
    // onAccepted, which sets upgraded_ and cancels it. The parser accepts headers of at most 8192
    // bytes and no body.
    void start() {
        info_ = sock_info_of(ws_.next_layer());
        parser_.header_limit(8192);
        parser_.body_limit(0);
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(limits_.handshake_ms));
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->upgraded_) self->end(SockException(SockException::kTimeout, "upgrade request timed out"));
        });
        http::async_read(ws_.next_layer(), buffer_, parser_,
                         [self](const boost::system::error_code& ec, size_t) { self->onRequest(ec); });
    }

    // From any thread: a close frame with `code` and why.what as its reason, then the socket; the
    // socket alone when `hard` or before a session was made. A connection whose handshake is still
    // being answered gets its close frame right after it.
    void close(const SockException& why, bool hard, websocket::close_code code = websocket::close_code::normal) {
        // The work is queued even when the caller is already on the poller thread. A hard close,
        // or one before a session exists, ends the connection at once. A close while the handshake
        // is still being answered is stored for onAccepted to carry out.
        auto self = shared_from_this();
        poller_->async([self, why, hard, code] {
            if (self->ended_) return;
            if (hard || !self->session_) {
                self->end(why);
                return;
            }
            if (!self->upgraded_) {
                self->close_after_accept_ = true;
                self->close_after_why_ = why;
                self->close_after_code_ = code;
                return;
            }
            self->beginClose(why, code);
        });
    }

private:
    // Checks run in order: not an upgrade, then a malformed request, then the wrong version. Each
    // refusal answers with an HTTP error and ends the connection before the creator is ever
    // called.
    void onRequest(const boost::system::error_code& ec) {
        if (ended_) return;
        if (ec) {
            end(SockException(SockException::kEof, "upgrade request: " + ec.message()));
            return;
        }
        const auto& req = parser_.get();
        if (!websocket::is_upgrade(req)) {
            refuse(http::status::bad_request, "not a websocket upgrade");
            return;
        }
        if (const char* fault = handshake_fault(req)) {
            refuse(http::status::bad_request, fault);
            return;
        }
        if (req[http::field::sec_websocket_version] != "13") {
            // RFC 6455 4.4: name the version this server speaks.
            refuse(http::status::upgrade_required, "websocket version 13 required", "13");
            return;
        }
        // The creator sees the target split at the first '?' into url and query, with header names
        // lower-cased. A repeated header keeps its last value.
        mediakit::Parser p;
        p.method_ = std::string(req.method_string());
        const std::string target(req.target());
        const auto q = target.find('?');
        p.url_ = target.substr(0, q);
        if (q != std::string::npos) p.query_ = target.substr(q + 1);
        for (const auto& f : req) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            p.headers_[name] = std::string(f.value());
        }
        Session::Ptr session;
        // A creator that throws is treated like one that returns null: the request is refused with
        // 404.
        try {
            session = creator_(p, info_);
        } catch (const std::exception& e) {
            MK_ERROR << "websocket session creator failed: " << e.what();
        }
        if (!session) {
            refuse(http::status::not_found, "not found");
            return;
        }
        {
            // Binding under bind_mutex_ pairs with Session::shutdown: a shutdown during the
            // creator leaves close_pending_ set, and that becomes a close right after the
            // handshake, with the normal close code.
            std::lock_guard<std::mutex> lock(session->bind_mutex_);
            session->connection_ = weak_from_this();
            session->poller_ = poller_;
            session->sock_info_ = info_;
            session->bound_ = true;
            if (session->close_pending_) {
                close_after_accept_ = true;
                close_after_why_ = session->pending_why_;
            }
        }
        session_ = session;
        // An incoming message longer than max_message fails the read, which ends the connection.
        // Outgoing messages are sent without fragmentation.
        ws_.read_message_max(limits_.max_message);
        ws_.auto_fragment(false);
        auto self = shared_from_this();
        ws_.async_accept(req, [self](const boost::system::error_code& e) { self->onAccepted(e); });
    }

    // The response lives in a shared_ptr held by the callback, because async_write needs it alive
    // until it completes. The connection then ends as refused whether the write succeeded or
    // failed.
    void refuse(http::status status, const char* text, const char* version = nullptr) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        if (version) res->set(http::field::sec_websocket_version, version);
        res->set(http::field::content_type, "text/plain");
        res->set(http::field::connection, "close");
        res->body() = text;
        res->prepare_payload();
        auto self = shared_from_this();
        http::async_write(ws_.next_layer(), *res, [self, res](const boost::system::error_code&, size_t) {
            self->end(SockException(SockException::kRefused, "refused"));
        });
    }

    void onAccepted(const boost::system::error_code& ec) {
        if (ended_) return;
        if (ec) {
            end(SockException(SockException::kOther, "handshake: " + ec.message()));
            return;
        }
        // upgraded_ is set before the timer is canceled, so a timeout handler already queued sees
        // it and does nothing.
        upgraded_ = true;
        timer_.cancel();
        last_refill_ = std::chrono::steady_clock::now();
        if (auto server = server_.lock()) session_->attachServer(*server);
        armManager();
        readFrame();
        if (close_after_accept_ && !ended_) beginClose(close_after_why_, close_after_code_);
    }

    // The close frame goes out only once, and closing_ also keeps onFrame from starting another
    // read. Whichever comes first, the close completion or the 2-second timer, calls end, and end
    // ignores the later one.
    void beginClose(const SockException& why, websocket::close_code code) {
        if (closing_) return;
        closing_ = true;
        close_reason_ = why;
        auto self = shared_from_this();
        // Done once the peer answered (or the stream failed); the timer is the fallback for a silent peer.
        ws_.async_close(websocket::close_reason(code, close_text(why.what)),
                        [self](const boost::system::error_code&) { self->end(self->close_reason_); });
        timer_.expires_after(std::chrono::seconds(2));
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->end(self->close_reason_);
        });
    }

    // Each tick uses a fresh timer, and end cancels the current one. onManager may end the
    // connection, so ended_ is checked again before rearming.
    void armManager() {
        auto self = shared_from_this();
        manager_timer_ = std::make_unique<asio::steady_timer>(poller_->io());
        manager_timer_->expires_after(std::chrono::milliseconds(limits_.manager_ms));
        manager_timer_->async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->ended_) return;
            self->session_->onManager();
            if (!self->ended_) self->armManager();
        });
    }

    void readFrame() {
        auto self = shared_from_this();
        ws_.async_read(frame_, [self](const boost::system::error_code& ec, size_t n) { self->onFrame(ec, n); });
    }

    void onFrame(const boost::system::error_code& ec, size_t n) {
        if (ended_) return;
        if (ec) {
            // closed means the peer's close frame arrived. The reason is ours when we began the
            // close; otherwise it is an EOF from the peer.
            if (ec == websocket::error::closed) {
                end(closing_ ? close_reason_ : SockException(SockException::kEof, "closed by peer"));
            } else {
                end(SockException(SockException::kOther, ec.message()));
            }
            return;
        }
        // Over budget, the message never reaches the session; the connection sends a policy_error
        // close frame and reads no more.
        if (!withinBudget(n)) {
            MK_WARN << "websocket " << info_.peer_ip << ":" << info_.peer_port << " over its byte budget, closed";
            closing_ = true;
            close_reason_ = SockException(SockException::kOther, "byte budget exceeded");
            auto self = shared_from_this();
            ws_.async_close(websocket::close_code::policy_error, [self](const boost::system::error_code&) {
                self->end(self->close_reason_);
            });
            return;
        }
        // The payload is copied out and the buffer emptied for the next message. onRecv may end or
        // close the connection, so both flags are checked before the next read.
        const std::string payload = beast::buffers_to_string(frame_.data());
        frame_.consume(frame_.size());
        session_->onRecv(payload);
        if (!ended_ && !closing_) readFrame();
    }

    // Tokens refill at bytes_per_second for the time since the last message, up to the burst size,
    // and then pay for this message. Worked case: rate 1000, tokens 500, a 600-byte message 0.2 s
    // later gives 500 + 200 - 600 = 100, so it passes.
    bool withinBudget(size_t n) {
        if (limits_.bytes_per_second <= 0) return true;
        const auto now = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(now - last_refill_).count();
        last_refill_ = now;
        tokens_ = std::min(limits_.burst, tokens_ + secs * limits_.bytes_per_second);
        tokens_ -= static_cast<double>(n);
        return tokens_ >= 0;
    }

    // The only way out: ended_ makes every pending callback return, both timers are canceled, and
    // the socket is shut down and closed. session_ is moved out before onError, so the connection
    // drops its reference and any reentrant call finds no session. Removal from the server's map
    // comes last.
    void end(const SockException& why) {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        timer_.cancel();
        if (manager_timer_) manager_timer_->cancel();
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
        if (session_) {
            auto session = std::move(session_);
            session->onError(why);
        }
        if (auto server = server_.lock()) server->onConnectionEnded(this);
    }

    std::weak_ptr<TcpServer> server_;
    EventPoller::Ptr poller_;
    websocket::stream<tcp::socket> ws_;
    TcpServer::SessionCreator creator_;
    Limits limits_;
    asio::steady_timer timer_;
    std::unique_ptr<asio::steady_timer> manager_timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    beast::flat_buffer frame_;
    SockInfo info_;
    Session::Ptr session_;
    bool upgraded_ = false;
    bool close_after_accept_ = false;
    SockException close_after_why_;
    websocket::close_code close_after_code_ = websocket::close_code::normal;
    bool closing_ = false;
    bool ended_ = false;
    SockException close_reason_;
    double tokens_;
    std::chrono::steady_clock::time_point last_refill_;
};

// Does nothing here; onAccepted calls it once, after the handshake, when the server still exists.
void Session::attachServer(const TcpServer&) {}

// Before a connection has bound the session, the close is only recorded, for the connection to act
// on after its handshake. After binding, the weakly held connection is closed politely outside the
// lock, and nothing happens if it is already gone.
void Session::shutdown(const SockException& why) {
    std::shared_ptr<WsConnection> connection;
    {
        std::lock_guard<std::mutex> lock(bind_mutex_);
        if (!bound_) {
            // Still inside the creator: the connection closes once its handshake is answered.
            close_pending_ = true;
            pending_why_ = why;
            return;
        }
        connection = connection_.lock();
    }
    if (connection) connection->close(why, false);
}

// Destruction stops the server, which closes its connections and waits for them unless it is on a
// pool thread.
TcpServer::~TcpServer() { stop(); }

// A server starts only once, and the mutex is held throughout, so a concurrent stop waits. Setup
// failures throw runtime_error before impl_ is set, so start may be tried again.
void TcpServer::start(uint16_t port, const std::string& host, int backlog, SessionCreator creator) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_) throw std::runtime_error("websocket server already started");
    auto impl = std::make_shared<Impl>(EventPollerPool::Instance().getPoller());
    impl->creator = std::move(creator);
    impl->limits = read_limits();
    boost::system::error_code ec;
    // An empty host listens on :: with v6_only off, so IPv4 clients connect too. If IPv6 cannot be
    // opened, the IPv4 any address on the same port is used instead.
    auto address = asio::ip::make_address(host.empty() ? "::" : host, ec);
    if (ec) throw std::runtime_error("bad listen address " + host);
    tcp::endpoint ep(address, port);
    impl->acceptor.open(ep.protocol(), ec);
    if (ec && address.is_v6() && address.to_v6().is_unspecified()) {
        ep = tcp::endpoint(tcp::v4(), port);
        impl->acceptor.open(ep.protocol(), ec);
    }
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    // A backlog of 0 or less becomes 128.
    if (!ec) impl->acceptor.listen(backlog > 0 ? backlog : 128, ec);
    if (ec)
        throw std::runtime_error("listen on port " + std::to_string(port) + ": errno " +
                                 std::to_string(ec.value()) + " " + ec.message());
    // With port 0 the system picks the port, and port_ records the one actually bound.
    port_ = impl->acceptor.local_endpoint(ec).port();
    impl_ = impl;
    stopped_ = false;
    auto self = shared_from_this();
    impl->poller->async([self] { self->acceptNext(); });
}

// Each new socket is created on the poller getPoller returns, and its connection runs there. The
// callback holds the server weakly, so a destroyed server ends the loop, and holds impl strongly,
// so the acceptor stays alive for the callback.
void TcpServer::acceptNext() {
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !impl_) return;
        impl = impl_;
    }
    auto poller = EventPollerPool::Instance().getPoller();
    std::weak_ptr<TcpServer> weak = weak_from_this();
    impl->acceptor.async_accept(poller->io(), [weak, impl, poller](const boost::system::error_code& ec,
                                                                  tcp::socket socket) {
        auto self = weak.lock();
        if (!self) return;
        // operation_aborted, or an acceptor that is no longer open, means stop closed it, so the
        // loop ends without rearming.
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) return;
        if (!ec) {
            auto conn = std::make_shared<WsConnection>(self, poller, std::move(socket), impl->creator, impl->limits);
            bool accepted = false;
            uint64_t refused = 0;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                // The bound is checked and the connection registered under one lock, so the count
                // never goes past max_connections. After stop, a connection is neither registered
                // nor refused; it is released when conn goes out of scope.
                if (!self->stopped_ && self->connections_.size() >= impl->limits.max_connections) {
                    refused = ++self->refused_;
                } else if (!self->stopped_) {
                    self->connections_[conn.get()] = conn;
                    accepted = true;
                }
            }
            if (accepted) {
                poller->async([conn] { conn->start(); });
            } else if (refused > 0) {
                // Closed before anything is read; the first refusal and then every 1000th are logged.
                if (refused % 1000 == 1) {
                    MK_WARN << "websocket connections at their bound of " << impl->limits.max_connections
                            << ", " << refused << " refused so far";
                }
                // A hard close ends the connection on its poller before anything is read. end then
                // erases a pointer that was never in the map, which changes nothing.
                conn->close(SockException(SockException::kRefused, "too many connections"), true);
            }
        } else {
            MK_WARN << "websocket accept: " << ec.message();
        }
        // The loop rearms after every outcome, accept errors included.
        self->acceptNext();
    });
}

// The map holds weak pointers keyed by raw pointer. The removal that empties it wakes the wait in
// stop.
void TcpServer::onConnectionEnded(WsConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
    if (connections_.empty()) ended_cv_.notify_all();
}

size_t TcpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

uint64_t TcpServer::refusedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

// The server is marked stopped and its live connections collected under the lock, then acted on
// outside the lock. The acceptor is closed on its own poller through sync, since that is the only
// thread that touches it.
void TcpServer::stop() {
    std::shared_ptr<Impl> impl;
    std::vector<std::shared_ptr<WsConnection>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !impl_) return;
        stopped_ = true;
        impl = impl_;
        for (auto& kv : connections_) {
            if (auto c = kv.second.lock()) live.push_back(c);
        }
    }
    impl->poller->sync([impl] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (auto& c : live) {
        // Each connection gets a going_away close frame rather than a hard close.
        c->close(SockException(SockException::kShutdown, "server stopped"), false, websocket::close_code::going_away);
    }
    live.clear();
    // On a pool thread, waiting could block the very thread that has to run the closes, so stop
    // returns there without waiting. Elsewhere it waits at most 3 seconds for the map to empty.
    bool on_poller = false;
    for (size_t i = 0; i < EventPollerPool::Instance().size(); ++i) {
        if (EventPollerPool::Instance().getPoller(i)->isCurrentThread()) on_poller = true;
    }
    if (on_poller) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ended_cv_.wait_for(lock, std::chrono::seconds(3), [this] { return connections_.empty(); });
}

}  // namespace toolkit
