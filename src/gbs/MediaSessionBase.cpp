/*
 * Implements the shared part of a media session: names the stream, answers the pending start and
 * stop closures and tracks health from heartbeats. Start and stop closures sit in atomic slots and
 * are taken by exchange, so the destructor, _handle_done and _fail_start can race and still only
 * one of them completes each closure. _handle_done is the point where a finished SIP set-up turns
 * into a stream check on the MediaService, or into removal from GbsMediaManager.
 */
#include "gbs/MediaSessionBase.h"

#include <gflags/gflags.h>

#include "common/kq_log.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsMediaManager.h"
#include "gbs/MediaKeys.h"
#include "gbs/MediaService.h"
#include "rpc/closure_guard.h"

DEFINE_int32(session_heartbeat_healthy_ms, 20000,
             "a media session that no media-server heartbeat reported for this many ms is stopped at "
             "the next check (every service_check_interval_s)");

namespace {

// Null-safe: a request with no closure is simply dropped; otherwise the status is set before Run
// so the closure sees it.
void complete(GbsMediaClosure* done, const SStatus& status) {
    if (done == nullptr) return;
    done->set_error(status);
    done->Run();
}

}  // namespace

MediaSessionBase::MediaSessionBase(KqSipContext::WPtr context, const jz::GbsChannel& channel, int mode,
                                   const std::string& ssrc, const std::string& key)
    : _channel(channel), _mode(mode), _ssrc(ssrc), _key(key), _context(std::move(context)),
      _last_touch(Clock::now()) {
    set_app("rtp");
    std::string stream = channel.device_id() + "_" + channel.id();
    // "playback" is tested before "download", so a key holding both gets the playback form.
    // Example: device "D", channel "C", SSRC "S" gives "D_C_S" for playback, "D_C_S_1" for
    // download, "D_C" otherwise.
    if (key.find("playback") != std::string::npos) {
        stream += "_" + ssrc;
    } else if (key.find("download") != std::string::npos) {
        stream += "_" + ssrc + "_1";
    }
    if (FLAGS_single_port_mode) {
        const std::string hex = ssrc_to_stream_id(ssrc);
        // An SSRC that does not convert keeps the name built above, so the session still has a
        // stream name.
        if (hex.empty()) {
            KQLOG_ERROR << "ssrc parse error: " << ssrc;
        } else {
            stream = hex;
        }
    }
    set_stream(stream);
    KQLOG_INFO << "app: " << get_app() << " stream: " << stream;
}

MediaSessionBase::~MediaSessionBase() {
    // Whatever ended the session, a request still waiting on it gets its answer now.
    complete(_start_done.exchange(nullptr), SStatus(100, "媒体流已终止"));
    // A pending stop counts as done: the session has ended.
    complete(_stop_done.exchange(nullptr), SStatus());
    // Runs on every destruction path, so the SSRC goes back to the sequence exactly once per
    // session.
    SsrcSequence::instance().release(_ssrc);
}

void MediaSessionBase::control(const std::string& /*request*/, GbsMediaClosure* done) {
    if (done != nullptr) done->Run();
}

std::string MediaSessionBase::get_app() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _app;
}

void MediaSessionBase::set_app(const std::string& app) {
    std::lock_guard<std::mutex> lock(_mutex);
    _app = app;
}

std::string MediaSessionBase::get_stream() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stream;
}

void MediaSessionBase::set_stream(const std::string& stream) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stream = stream;
}

bool MediaSessionBase::is_download() const { return _key.find("download") != std::string::npos; }

std::string MediaSessionBase::ssrc_to_stream_id(const std::string& ssrc) { return ::ssrc_to_stream_id(ssrc); }

// Called when the SIP set-up has ended, with failed true for a set-up failure. On success the
// start closure passes to check_stream with wait set, and the service completes it.
void MediaSessionBase::_handle_done(bool failed) {
    GbsMediaClosure* start = _start_done.exchange(nullptr);
    if (start != nullptr) {
        if (failed) {
            complete(start, SStatus(100, "媒体请求响应错误"));
        } else {
            KQLOG_INFO << "start media[_handle_done] " << _key;
            std::shared_ptr<MediaService> service = get_service();
            if (service) {
                service->check_stream(_channel.device_id(), _channel.id(), start,
                                      static_cast<jz::StreamMode>(_mode), _ssrc, is_download(), true);
            } else {
                complete(start, SStatus(100, "媒体服务获取失败"));
            }
        }
    }
    GbsMediaClosure* stop = _stop_done.exchange(nullptr);
    // A failed set-up means the session is over, so a waiting stop succeeds. After a successful
    // set-up, a stop left here is answered with an error.
    if (stop != nullptr) complete(stop, failed ? SStatus() : SStatus(100, "媒体流已终止"));
    if (stop == nullptr && failed) {
        KQLOG_INFO << "stop media[_handle_done] " << _key;
        // The manager's table may hold the last long-lived reference; self keeps this object alive
        // until _stop_session returns.
        std::shared_ptr<MediaSessionBase> self = shared_from_this();
        GbsMediaManager::with_instance([&](GbsMediaManager* manager) { manager->_stop_session(_key, self); });
    }
}

bool MediaSessionBase::_fail_start(const SStatus& status) {
    GbsMediaClosure* start = _start_done.exchange(nullptr);
    complete(start, status);
    // Lets callers tell whether they were the one that answered the start.
    return start != nullptr;
}

GbsMediaClosure* MediaSessionBase::_swap_stop(GbsMediaClosure* done) { return _stop_done.exchange(done); }

void MediaSessionBase::touch() {
    std::lock_guard<std::mutex> lock(_mutex);
    _last_touch = Clock::now();
}

bool MediaSessionBase::healthy() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Example with the default 20000 ms: touched at t, healthy until just before t + 20 s.
    return Clock::now() < _last_touch + std::chrono::milliseconds(FLAGS_session_heartbeat_healthy_ms);
}

std::shared_ptr<MediaService> MediaSessionBase::get_service() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _service;
}

void MediaSessionBase::set_service(const std::shared_ptr<MediaService>& service) {
    std::lock_guard<std::mutex> lock(_mutex);
    _service = service;
}
