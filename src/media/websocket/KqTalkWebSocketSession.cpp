/*
 * Turns one accepted talk connection into audio for the media library. initChannel builds the
 * talk's device channel once the server has admitted the connection, onRecv pushes each frame into
 * it and paces the talk manager's refresh, and onManager and onError release the connection's
 * server entry. Removal always passes this session's own pointer, so only an entry that still
 * holds this session is dropped.
 */
#include "media/websocket/KqTalkWebSocketSession.h"

#include <gflags/gflags.h>

#include "common/kq_log.h"
#include "media/KqTalkManager.h"
#include "media/websocket/KqTalkWebSocketServer.h"

// Read on each onManager check, so a new value also applies to sessions already open.
DEFINE_int32(talk_ws_idle_timeout_s, 30, "seconds a talk websocket may stay silent before its talk ends");

namespace {

constexpr size_t kSilenceBytes = 1000;
constexpr char kAlawSilence = '\xd5';

}  // namespace

void KqTalkWebSocketSession::initChannel(const std::string& talk_id) {
    talk_id_ = talk_id;
    mediakit::ProtocolOption option;
    option.enable_audio = true;
    option.add_mute_audio = false;
    option.enable_hls = false;
    option.enable_mp4 = false;
    option.enable_rtsp = true;
    option.enable_rtmp = false;
    option.enable_ts = false;
    option.enable_fmp4 = false;
    option.hls_demand = option.rtsp_demand = option.rtmp_demand = option.ts_demand = option.fmp4_demand = true;
    dev_channel = std::make_shared<mediakit::DevChannel>(mediakit::MediaTuple{"", "talk", talk_id}, 0.0f, option);
    dev_channel->initAudio({mediakit::CodecId::G711A, 1, 8, 8000});
    dev_channel->addTrackCompleted();
    const std::string silence(kSilenceBytes, kAlawSilence);
    dev_channel->inputAudio(silence.data(), static_cast<int>(silence.size()), 0);
}

void KqTalkWebSocketSession::onRecv(const std::string& payload) {
    if (dev_channel) dev_channel->inputAudio(payload.data(), static_cast<int>(payload.size()), 0);
    last_recv = std::chrono::steady_clock::now();
    // The default last_refresh lets the first frame refresh at once; after that, frames within a
    // second of the last refresh only feed the channel.
    if (last_recv - last_refresh >= std::chrono::seconds(1)) {
        last_refresh = last_recv;
        KqTalkManager::constructor()->refreshTalk(talk_id_);
    }
}

void KqTalkWebSocketSession::onError(const toolkit::SockException& err) {
    CGLOG_WARN("talk websocket [%s] ended: %s", talk_id_.c_str(), err.what.c_str());
    // The channel goes with the connection, not with the last reference to the session.
    dev_channel.reset();
    SingleT<KqTalkWebSocketServer>::constructor()->removeWebSocket(talk_id_, this);
}

void KqTalkWebSocketSession::onManager() {
    if (std::chrono::steady_clock::now() - last_recv > std::chrono::seconds(FLAGS_talk_ws_idle_timeout_s)) {
        // The removal comes before the shutdown, and the server tells the manager here. Any later
        // removal with this pointer finds no entry holding it, so the manager hears of this end
        // once.
        SingleT<KqTalkWebSocketServer>::constructor()->removeWebSocket(talk_id_, this);
        // The talk is over for this client too: it is told so rather than left open.
        shutdown(toolkit::SockException(toolkit::SockException::kShutdown, "talk idle"));
    }
}

void KqTalkWebSocketSession::attachServer(const toolkit::TcpServer&) {
    CGLOG_WARN("talk websocket [%s] from %s:%d", talk_id_.c_str(), getSockInfo().peer_ip.c_str(),
               static_cast<int>(getSockInfo().peer_port));
    // Idle time counts from the attach, not from the session's construction.
    last_recv = std::chrono::steady_clock::now();
}
