// KqTalkWebSocketServer: the audio uplink of voice talk. A client connects to
// ws://host:talk_port/<any path>/<talk id>?secret=<the talk's secret> and sends raw G.711 A-law audio
// (8000 Hz, mono) as the payload of its data frames; nothing is sent back but the close frame that
// ends its talk. A connection is accepted only for a talk id that was reserved (addWebsocket), only
// with the secret of that reservation, and only while no other connection holds the talk; it becomes
// a KqTalkWebSocketSession that feeds the media library's device channel talk/<talk id>. Talk ids
// follow a counter, so the secret is the only credential: it is compared in constant time and never
// logged.
//
// A session's own end removes the entry only while the entry is that session (the test id's entry
// stays, free for its next client). Every other removal (the end of the talk) closes the connection
// it held with a close frame that says why.
//
// Thread safety: every operation may be called from any thread. sessions_mutex guards the table only
// and is never held while calling the talk manager, creating a session or closing one.
#ifndef AMB_MEDIA_WEBSOCKET_KQTALKWEBSOCKETSERVER_H
#define AMB_MEDIA_WEBSOCKET_KQTALKWEBSOCKETSERVER_H

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "mediakit/websocket_server.h"

DECLARE_int32(talk_port);

class KqTalkWebSocketSession;

// The talk id of a request path: the text after the last "/", once a single trailing "/" is dropped;
// empty when the path has no "/".
std::string talk_id_from_path(const std::string& path);
// The value of the first "secret" parameter of a request's query, as sent; empty when there is none.
std::string talk_secret_from_query(const std::string& query);

class KqTalkWebSocketServer : public SingleT<KqTalkWebSocketServer> {
public:
    KqTalkWebSocketServer() = default;
    ~KqTalkWebSocketServer() override;

    // Listens on talk_port (all addresses). SStatus(5, "init meidia fail (talk websocket port 8819, TCP:
    // listen on port 8819: errno 98 Address already in use)") when it cannot.
    SStatus init();
    // Stops the listener and closes every connection (their sessions end before this returns).
    void release();

    // Reserves the id for one connection that presents `secret` in its query; an empty secret admits
    // any connection. An existing entry is reset to reserved and a connection it held is closed.
    void addWebsocket(const std::string& talk_id, const std::string& secret);
    // Reserves the id, without a secret, for one connection at a time as long as the server runs: a
    // connection's own end frees it for the next one. Only for the built-in test id.
    void addTestWebsocket(const std::string& talk_id);
    // Drops the entry of the id; a connection it held is closed with a close frame whose reason is
    // `reason`. When an entry was there, tells the talk manager.
    void removeWebSocket(const std::string& talk_id, const std::string& reason = "talk ended");
    // Drops the entry only while it is `session` (the test id's entry stays, reserved again); when it
    // was, tells the talk manager.
    void removeWebSocket(const std::string& talk_id, const KqTalkWebSocketSession* session);
    void onDisconnect(const std::string& talk_id);
    // The session for an upgrade request, or null to refuse it (unknown id, wrong or missing secret,
    // a talk that already has its connection): a refused request reaches neither the talk manager nor
    // the device. On the connection's poller.
    toolkit::Session::Ptr onConnect(const mediakit::Parser& request, const toolkit::SockInfo& socket);

    // The port actually listened on (talk_port 0 picks one).
    uint16_t port() const;
    // Whether the id has an entry, and whether that entry holds a connection.
    bool reserved(const std::string& talk_id);
    bool connected(const std::string& talk_id);

private:
    struct Entry {
        std::string secret;                               // empty: any connection
        std::shared_ptr<KqTalkWebSocketSession> session;  // null: reserved, nobody connected
        bool lasting = false;                             // the test id: outlives its connections
    };
    // Sets the id's entry; a connection the old entry held is closed.
    void reserve(const std::string& talk_id, Entry entry);

    int32_t listen_port = 0;
    toolkit::TcpServer::Ptr tcp_server;
    std::mutex sessions_mutex;
    std::unordered_map<std::string, Entry> sessions;
};

// The creator the websocket server calls per upgrade request; forwards to the singleton.
struct KqTalkWebSocketServerSessionCreator {
    toolkit::Session::Ptr operator()(const mediakit::Parser& request, const toolkit::SockInfo& socket) const {
        return KqTalkWebSocketServer::constructor()->onConnect(request, socket);
    }
};

#endif
