// The media manager's session operations: start or join, stop, query, push; keys and SSRCs.
#include <glog/logging.h>

#include "common/kq_log.h"
#include "gbs/DeviceStatus.h"
#include "gbs/GbsMediaManager.h"
#include "gbs/GbsServer.h"
#include "gbs/MediaKeys.h"
#include "gbs/MediaSessionVideo.h"
#include "rpc/closure_guard.h"

namespace {

void fail(GbsMediaClosure* done, const SStatus& status) {
    // A null done is skipped; set_error only records the status, and the closure is still run
    // later by the guard or by whoever holds it.
    if (done != nullptr) done->set_error(status);
}

}  // namespace

std::string GbsMediaManager::_make_ssrc(bool live) {
    return SsrcSequence::instance().take(live, GbsServer::constructor()->getPlatformDeviceId());
}

std::string GbsMediaManager::_make_stream_key(const std::string& device_id, const std::string& channel_id,
                                              const std::string& ssrc, bool download, bool audio) {
    return make_stream_key(device_id, channel_id, ssrc, download, audio);
}

void GbsMediaManager::start_media_video(const std::shared_ptr<DeviceStatus>& status, const jz::GbsChannel& channel,
                                        int64_t begin, int64_t end, bool download, jz::StreamMode mode,
                                        GbsMediaClosure* done) {
    // The guard runs done on every early return and is released only where done is handed on.
    rpc::ClosureGuard guard(done);
    // Live only when both bounds are zero; begin 0 with end 100 is a playback.
    const bool live = begin == 0 && end == 0;
    const std::string ssrc = _make_ssrc(live);
    const std::string key = _make_stream_key(channel.device_id(), channel.id(), ssrc, download, false);
    // Built before the lock is taken and simply dropped when a running session is found under the
    // key.
    std::shared_ptr<MediaSessionBase> session =
        std::make_shared<MediaSessionVideo>(status, channel, mode, ssrc, key, begin, end);
    // The server is chosen before the session enters the table: a start that joins it must find the
    // server set. Without one nothing is inserted, yet a session already running is still joined.
    std::shared_ptr<MediaService> service = _select_media_service();
    if (service) session->set_service(service);
    bool running = false;
    {
        // Lookup and insert happen under one write lock, so of two concurrent starts with the same
        // key, only one inserts and the other joins.
        WriteLockGuard lock(&_session_lock);
        auto it = _sessions.find(key);
        if (it != _sessions.end()) {
            session = it->second;
            running = true;
        } else if (service) {
            _sessions.emplace(key, session);
        }
    }
    if (running) {
        KQLOG_INFO << "#### 存在StreamSession [key: " << key << "]";
        service = session->get_service();
        if (!service) {
            fail(done, SStatus(100, "媒体服务获取失败"));
            return;
        }
        // Play URLs come from the running session's app and stream, not from the session built
        // above.
        fill_play_urls(done, session->get_app(), session->get_stream());
        guard.release();
        service->check_stream(channel.device_id(), channel.id(), done, static_cast<jz::StreamMode>(session->get_mode()),
                              session->get_ssrc(), download, true);
        return;
    }
    // The URLs are written even when the start is about to fail; for the access variant, set_error
    // keeps them.
    fill_play_urls(done, session->get_app(), session->get_stream());
    if (!service) {
        fail(done, SStatus(100, "未发现可用的媒体服务"));
        KQLOG_INFO << "#### 删除StreamSession(没有媒体服务): [key: " << key << "]";
        return;
    }
    KQLOG_INFO << "#### 插入StreamSession [key: " << key << "]";
    guard.release();
    // Without a closure, no on-error function is set and a failure does not take the session down.
    if (done != nullptr) {
        // A failed start takes its own session down again, and only that one: a newer session under
        // the same key is left alone, and nothing runs once the manager is gone.
        std::weak_ptr<MediaSessionBase> weak = session;
        const std::string device_id = channel.device_id();
        const std::string channel_id = channel.id();
        // Captures only values and a weak pointer, so the function neither keeps the session alive
        // nor touches the manager directly.
        done->set_on_error([weak, key, device_id, channel_id, ssrc, download] {
            KQLOG_INFO << "stop_media() [start_channel] " << device_id << " " << channel_id << " " << ssrc << " "
                       << download;
            std::shared_ptr<MediaSessionBase> session = weak.lock();
            if (!session) return;
            with_instance([&](GbsMediaManager* manager) { manager->_stop_session(key, session); });
        });
    }
    // From here on, the session owns done, which may be null.
    session->start(done);
}

void GbsMediaManager::stop_media(const std::string& device_id, const std::string& channel_id,
                                 const std::string& ssrc, bool download, bool audio, GbsMediaClosure* done) {
    stop_media(_make_stream_key(device_id, channel_id, ssrc, download, audio), done);
}

void GbsMediaManager::stop_media(const std::string& key, GbsMediaClosure* done) {
    rpc::ClosureGuard guard(done);
    std::shared_ptr<MediaSessionBase> session;
    {
        // Taking the entry out under the write lock gives one stopper the session; a concurrent
        // stop finds nothing and answers 4.
        WriteLockGuard lock(&_session_lock);
        auto it = _sessions.find(key);
        if (it != _sessions.end()) {
            session = std::move(it->second);
            _sessions.erase(it);
        }
    }
    if (!session) {
        fail(done, SStatus(4, "stream is not exist"));
        return;
    }
    KQLOG_INFO << "#### 删除StreamSession(停止): [key: " << key << "]";
    // Ownership of done passes to stop, which completes it when the session has ended.
    session->stop(static_cast<GbsMediaClosure*>(guard.release()));
}

bool GbsMediaManager::_erase_session(const std::string& key, const std::shared_ptr<MediaSessionBase>& session) {
    WriteLockGuard lock(&_session_lock);
    auto it = _sessions.find(key);
    // Compares the shared_ptr objects themselves, so a newer session under the same key is not
    // erased.
    if (it == _sessions.end() || it->second != session) return false;
    _sessions.erase(it);
    return true;
}

void GbsMediaManager::_stop_session(const std::string& key, const std::shared_ptr<MediaSessionBase>& session) {
    if (!_erase_session(key, session)) return;
    KQLOG_INFO << "#### 删除StreamSession(停止): [key: " << key << "]";
    session->stop(nullptr);
}

std::shared_ptr<MediaSessionBase> GbsMediaManager::find_session(const std::string& key) {
    ReadLockGuard lock(&_session_lock);
    auto it = _sessions.find(key);
    return it == _sessions.end() ? nullptr : it->second;
}

size_t GbsMediaManager::session_count() {
    ReadLockGuard lock(&_session_lock);
    return _sessions.size();
}

std::vector<std::string> GbsMediaManager::session_keys() {
    std::vector<std::string> keys;
    ReadLockGuard lock(&_session_lock);
    keys.reserve(_sessions.size());
    for (const auto& entry : _sessions) keys.push_back(entry.first);
    return keys;
}

void GbsMediaManager::query_media_video(const std::string& device_id, const std::string& channel_id,
                                        const std::string& ssrc, bool download, bool audio, GbsMediaClosure* done) {
    rpc::ClosureGuard guard(done);
    std::shared_ptr<MediaSessionBase> session = find_session(_make_stream_key(device_id, channel_id, ssrc, download, audio));
    std::shared_ptr<MediaService> service = session ? session->get_service() : nullptr;
    // A missing session and a session with no server both answer 4.
    if (!service) {
        fail(done, SStatus(4, "stream is not exist"));
        return;
    }
    guard.release();
    // Same call as a join, but with false as the last argument.
    service->check_stream(device_id, channel_id, done, static_cast<jz::StreamMode>(session->get_mode()),
                          session->get_ssrc(), download, false);
}

SStatus GbsMediaManager::push_channel_operation(const std::string& device_id, const std::string& channel_id,
                                                const int& op, kq::media::PushStreamInfo& info) {
    // Uses an empty SSRC, no download and no audio for the key of the channel's live view.
    const std::string key = _make_stream_key(device_id, channel_id, "", false, false);
    if (op == kq::media::OP_STOP) {
        info.set_app("rtp");
        // For device "d1" and channel "c1", a stop names app "rtp" and stream "d1_c1".
        info.set_stream(device_id + "_" + channel_id);
    }
    return push_channel_operation(key, op, info);
}

SStatus GbsMediaManager::push_channel_operation(const std::string& key, const int& op,
                                                kq::media::PushStreamInfo& info) {
    std::shared_ptr<MediaSessionBase> session = find_session(key);
    std::shared_ptr<MediaService> service = session ? session->get_service() : nullptr;
    if (!service) return SStatus(4, "stream is not exist");
    KQLOG_INFO << "push_channel_operation, key: " << key << ", op: " << op << ", info: " << info.ShortDebugString();
    // The server's status is returned unchanged; this overload reports only a missing session or
    // server itself.
    return service->push_stream_operation(op, info);
}
