#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mediakit/poller.h"
#include "mediakit/sock.h"

// A websocket server: accepts TCP connections, reads each one's HTTP upgrade request, asks a session
// creator for a session (null refuses the connection with 404), completes the handshake and then
// hands the session the payload of every data frame (text or binary), whole. Pings are answered,
// a close frame is answered and ends the connection; continuation of fragmented messages is
// reassembled before the session sees them. A request that is not a valid version-13 handshake is
// refused before the creator sees it: 426 with "Sec-WebSocket-Version: 13" for another version,
// 400 for anything else.
//
// Bounds (from the settings in ini.h, read when the server starts): a message larger than the
// maximum, a connection that sends more than its byte budget, a bad or reserved frame, or an upgrade
// request that does not arrive in time closes that connection alone; a connection that arrives while
// the server holds its maximum number of connections is closed at once and counted.
//
// Each connection lives on one poller of the process pool: its session's callbacks all run on that
// poller's thread, one at a time. The server object is safe from any thread.
namespace mediakit {

// The upgrade request as received.
class Parser {
public:
    const std::string& method() const { return method_; }
    // Path of the request target, without its query.
    const std::string& Url() const { return url_; }
    const std::string& query() const { return query_; }
    // Header value by name (case-insensitive); "" when absent.
    std::string header(const std::string& name) const;

    std::string method_;
    std::string url_;
    std::string query_;
    std::map<std::string, std::string> headers_;  // names in lower case
};

}  // namespace mediakit

namespace toolkit {

class TcpServer;
class WsConnection;

// What a websocket connection is to the program. Callbacks run on the connection's poller.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Ptr = std::shared_ptr<Session>;
    virtual ~Session() = default;

    // Once, right after the handshake completed.
    virtual void attachServer(const TcpServer& server);
    // The payload of one data message.
    virtual void onRecv(const std::string& payload) = 0;
    // Once, when the connection has ended (closed by either side or failed); no callback follows.
    virtual void onError(const SockException& err) = 0;
    // Every manager interval while the connection is open.
    virtual void onManager() = 0;

    // Closes the connection from this side: a close frame (normal closure, `why.what` as its reason,
    // cut to 123 bytes), then the socket once the peer answered or after a short grace; onError
    // follows on the poller. Safe from any thread, also while the creator that made the session still
    // runs: the handshake then completes and the close frame follows at once. Nothing when the
    // connection has already ended.
    void shutdown(const SockException& why = SockException(SockException::kShutdown, "shutdown"));
    const SockInfo& getSockInfo() const { return sock_info_; }
    // The poller the session's callbacks run on.
    EventPoller::Ptr getPoller() const { return poller_; }

private:
    friend class WsConnection;
    // Guards the binding to the connection against a shutdown from another thread.
    std::mutex bind_mutex_;
    std::weak_ptr<WsConnection> connection_;
    bool bound_ = false;
    bool close_pending_ = false;  // shut down before it was bound
    SockException pending_why_;
    EventPoller::Ptr poller_;
    SockInfo sock_info_;
};

class TcpServer : public std::enable_shared_from_this<TcpServer> {
public:
    using Ptr = std::shared_ptr<TcpServer>;
    // (upgrade request, the connection's two ends) -> session, or null to refuse.
    using SessionCreator = std::function<Session::Ptr(const mediakit::Parser&, const SockInfo&)>;

    TcpServer() = default;
    // Stops the server when it still runs.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on host:port (port 0 picks one; "::" also takes IPv4 where the system allows, and falls
    // back to 0.0.0.0 where IPv6 is unavailable). Throws std::runtime_error when it cannot bind or
    // listen, or when it already runs. Create the server with make_shared.
    void start(uint16_t port, const std::string& host, int backlog, SessionCreator creator);
    uint16_t getPort() const { return port_; }
    // Stops accepting and closes every connection, an upgraded one with a close frame (going away,
    // "server stopped"); their sessions get onError. Waits (up to a few seconds) until each
    // connection has ended on its poller, unless called from a poller thread. Safe to call more than
    // once.
    void stop();
    size_t connectionCount() const;
    // Connections closed on arrival because the server held its maximum already.
    uint64_t refusedCount() const;

private:
    friend class WsConnection;
    void acceptNext();
    void onConnectionEnded(WsConnection* connection);

    struct Impl;
    std::shared_ptr<Impl> impl_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::map<WsConnection*, std::weak_ptr<WsConnection>> connections_;
    uint64_t refused_ = 0;
    bool stopped_ = false;
};

}  // namespace toolkit
