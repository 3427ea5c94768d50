#include "media/websocket/KqTalkWebSocketServer.h"

#include <cstdio>
#include <exception>

#include "common/kq_log.h"
#include "media/KqTalkManager.h"
#include "media/websocket/KqTalkWebSocketSession.h"

std::string talk_id_from_path(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    return p.substr(slash + 1);
}

KqTalkWebSocketServer::~KqTalkWebSocketServer() {
    if (tcp_server) tcp_server->stop();
}

SStatus KqTalkWebSocketServer::init() {
    listen_port = FLAGS_talk_port;
    if (!tcp_server) tcp_server = std::make_shared<toolkit::TcpServer>();
    try {
        tcp_server->start(static_cast<uint16_t>(listen_port), "::", 1024, KqTalkWebSocketServerSessionCreator());
    } catch (const std::exception& e) {
        CGLOG_ERROR("websocket端口[%d]监听失败", listen_port);
        return SStatus(5, "init meidia fail");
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
    std::unordered_map<std::string, std::shared_ptr<KqTalkWebSocketSession>> gone;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        gone.swap(sessions);
    }
}

uint16_t KqTalkWebSocketServer::port() const { return tcp_server ? tcp_server->getPort() : 0; }

void KqTalkWebSocketServer::addWebsocket(const std::string& talk_id) {
    std::shared_ptr<KqTalkWebSocketSession> old;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        auto it = sessions.find(talk_id);
        if (it != sessions.end()) {
            CGLOG_WARN("websocket is exist[%s]", talk_id.c_str());
            old = std::move(it->second);
        }
        sessions[talk_id] = nullptr;
    }
    // A connection that loses its entry this way has no talk any more.
    if (old) old->shutdown();
}

void KqTalkWebSocketServer::removeWebSocket(const std::string& talk_id) {
    bool erased = false;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        erased = sessions.erase(talk_id) > 0;
    }
    if (erased) onDisconnect(talk_id);
}

void KqTalkWebSocketServer::removeWebSocket(const std::string& talk_id, const KqTalkWebSocketSession* session) {
    bool erased = false;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        const auto it = sessions.find(talk_id);
        if (it != sessions.end() && it->second.get() == session) {
            sessions.erase(it);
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
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        if (sessions.find(talk_id) == sessions.end()) {
            CGLOG_WARN("talkSession is not exist[%s]", talk_id.c_str());
            return nullptr;
        }
    }
    auto session = std::make_shared<KqTalkWebSocketSession>();
    session->initChannel(talk_id);
    std::shared_ptr<KqTalkWebSocketSession> replaced;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        auto& entry = sessions[talk_id];
        if (entry) {
            CGLOG_WARN("websocket is exist[%s]", talk_id.c_str());
            replaced = std::move(entry);
        }
        entry = session;
    }
    // The earlier connection is closed; its channel's RTP sender already went over to the new one.
    if (replaced) replaced->shutdown();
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
    return it != sessions.end() && it->second != nullptr;
}
