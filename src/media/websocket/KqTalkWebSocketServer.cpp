#include "media/websocket/KqTalkWebSocketServer.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <exception>

#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "media/KqTalkManager.h"
#include "media/websocket/KqTalkWebSocketSession.h"

std::string talk_id_from_path(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    return p.substr(slash + 1);
}

std::string talk_secret_from_query(const std::string& query) {
    static const std::string kName = "secret=";
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (query.compare(start, kName.size(), kName) == 0) {
            return query.substr(start + kName.size(), end - start - kName.size());
        }
        start = end + 1;
    }
    return "";
}

namespace {

// Anyone who reaches the talk port can be refused, once a connection.
const kq_log::OutsideLine kRefusedLine("talk websocket refused");

// Whether `given` is the entry's secret; in time independent of where the two differ.
bool secret_admits(const std::string& expected, const std::string& given) {
    if (expected.empty()) return true;
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

toolkit::SockException talk_end(const std::string& reason) {
    return toolkit::SockException(toolkit::SockException::kShutdown, reason);
}

}  // namespace

KqTalkWebSocketServer::~KqTalkWebSocketServer() {
    if (tcp_server) tcp_server->stop();
}

SStatus KqTalkWebSocketServer::init() {
    listen_port = FLAGS_talk_port;
    if (!tcp_server) tcp_server = std::make_shared<toolkit::TcpServer>();
    try {
        tcp_server->start(static_cast<uint16_t>(listen_port), "::", 1024, KqTalkWebSocketServerSessionCreator());
    } catch (const std::exception& e) {
        CGLOG_ERROR("websocket端口[%d]监听失败: %s", listen_port, e.what());
        return SStatus(5, std::string("init meidia fail (talk websocket port ") +
                              std::to_string(listen_port) + ", TCP: " + e.what() + ")");
    }
    CGLOG_INFO("websocketk开始监听端口:%d", static_cast<int>(tcp_server->getPort()));
    return SStatus();
}

void KqTalkWebSocketServer::release() {
    std::printf("\033[32m[INFO %s:%d %s()] => \033[0m\r\n", __FILE__, __LINE__, "release");
    std::fflush(stdout);
    // The listener and every connection go now: no session callback may reach a module that is
    // released after this one.
    if (tcp_server) tcp_server->stop();
    std::unordered_map<std::string, Entry> gone;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        gone.swap(sessions);
    }
}

uint16_t KqTalkWebSocketServer::port() const { return tcp_server ? tcp_server->getPort() : 0; }

void KqTalkWebSocketServer::addWebsocket(const std::string& talk_id, const std::string& secret) {
    reserve(talk_id, Entry{secret, nullptr, false});
}

void KqTalkWebSocketServer::addTestWebsocket(const std::string& talk_id) {
    reserve(talk_id, Entry{"", nullptr, true});
}

void KqTalkWebSocketServer::reserve(const std::string& talk_id, Entry entry) {
    std::shared_ptr<KqTalkWebSocketSession> old;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        auto it = sessions.find(talk_id);
        if (it != sessions.end()) {
            CGLOG_WARN("websocket is exist[%s]", talk_id.c_str());
            old = std::move(it->second.session);
        }
        sessions[talk_id] = std::move(entry);
    }
    // A connection that loses its entry this way has no talk any more.
    if (old) old->shutdown(talk_end("talk ended"));
}

void KqTalkWebSocketServer::removeWebSocket(const std::string& talk_id, const std::string& reason) {
    bool erased = false;
    std::shared_ptr<KqTalkWebSocketSession> held;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        const auto it = sessions.find(talk_id);
        if (it != sessions.end()) {
            held = std::move(it->second.session);
            sessions.erase(it);
            erased = true;
        }
    }
    // The client learns that its talk is over instead of streaming into nothing.
    if (held) held->shutdown(talk_end(reason));
    if (erased) onDisconnect(talk_id);
}

void KqTalkWebSocketServer::removeWebSocket(const std::string& talk_id, const KqTalkWebSocketSession* session) {
    bool erased = false;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        const auto it = sessions.find(talk_id);
        if (it != sessions.end() && it->second.session.get() == session) {
            // The test id serves one client after another.
            if (it->second.lasting) {
                it->second.session.reset();
            } else {
                sessions.erase(it);
            }
            erased = true;
        }
    }
    if (erased) onDisconnect(talk_id);
}

void KqTalkWebSocketServer::onDisconnect(const std::string& talk_id) {
    KqTalkManager::constructor()->onWebSocketDisConnect(talk_id);
}

toolkit::Session::Ptr KqTalkWebSocketServer::onConnect(const mediakit::Parser& request, const toolkit::SockInfo&) {
    const std::string talk_id = talk_id_from_path(request.Url());
    if (talk_id.empty()) return nullptr;
    const std::string secret = talk_secret_from_query(request.query());
    auto session = std::make_shared<KqTalkWebSocketSession>();
    {
        // Checked and taken in one step: of two connections with the secret, one gets the talk.
        std::lock_guard<std::mutex> lock(sessions_mutex);
        const auto it = sessions.find(talk_id);
        if (it == sessions.end()) {
            if (kRefusedLine.admit()) CGLOG_WARN("talkSession is not exist[%s]", talk_id.c_str());
            return nullptr;
        }
        if (!secret_admits(it->second.secret, secret)) {
            if (kRefusedLine.admit())
                CGLOG_WARN("talk websocket [%s] refused: %s secret", talk_id.c_str(), secret.empty() ? "no" : "wrong");
            return nullptr;
        }
        if (it->second.session) {
            // The talk keeps the connection it has: nobody else takes over its loudspeaker.
            if (kRefusedLine.admit()) CGLOG_WARN("websocket is exist[%s]", talk_id.c_str());
            return nullptr;
        }
        it->second.session = session;
    }
    session->initChannel(talk_id);
    // The talk may end from here on (even inside this call): its close then follows the handshake.
    KqTalkManager::constructor()->onWebSocketConnect(talk_id);
    return session;
}

bool KqTalkWebSocketServer::reserved(const std::string& talk_id) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    return sessions.count(talk_id) > 0;
}

bool KqTalkWebSocketServer::connected(const std::string& talk_id) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    const auto it = sessions.find(talk_id);
    return it != sessions.end() && it->second.session != nullptr;
}
