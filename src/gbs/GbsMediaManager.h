// GbsMediaManager: the registry of the media servers the gateway may use and of the media sessions
// running on them. It builds the media server of the SMS configuration at start-up, keeps each
// server's health from its heartbeats (answering each with the streams it must close), re-registers
// with silent servers and drops sessions no heartbeat reports, once per `service_check_interval_s`.
// The session operations start, join, stop, query and push streams for the RPC front.
//
// Thread safety: every operation may be called from any thread. The server table and the session table
// have a lock each, never held together; loops that call into servers or sessions work on copies.
// Every GbsMediaClosure handed in is run exactly once, on some thread, by the time the operation's
// work has ended.
#pragma once

#include <gflags/gflags_declare.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <tsl/robin_map.h>

#include "common/rwlock.h"
#include "common/singleton.h"
#include "common/sstatus.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/MediaService.h"
#include "gbs/MediaSessionBase.h"
#include "jz_gbs_channel.pb.h"
#include "jz_gbs_device.pb.h"
#include "jz_gbs_media.pb.h"
#include "kq_media.pb.h"
#include "runtime/gauge.h"
#include "runtime/repeated_timer.h"

DECLARE_int32(service_check_interval_s);
DECLARE_int32(heartbeat_max_streams);

class DeviceStatus;

class GbsMediaManager : public SingleT<GbsMediaManager>, public RepeatedTimerBase {
public:
    GbsMediaManager();
    // Functions that were handed out to run later (a start's error function) do nothing afterwards.
    ~GbsMediaManager() override;

    // Start-up: the media server of the SMS configuration (texts that do not convert take their
    // defaults) and the periodic check. Always success.
    SStatus init();
    // Shutdown: stops every session (both calls ended, pending requests answered) while the SIP
    // contexts still run, so no device keeps streaming to a gateway that is gone.
    void release();
    // Shutdown, before the RPC server closes its connections: every session whose start still waits
    // on its SIP set-up is answered at once with 100 "网关正在关闭，媒体请求已取消" and stopped (a call
    // not answered yet is cancelled, an answered one ended with BYE). Returns how many.
    size_t cancel_pending_starts();

    // A media server's heartbeat: 2 "no sid", 2 "too many streams in one heartbeat: N, at most M"
    // (more than `heartbeat_max_streams`), 4 "service not exist"; otherwise success, with `close` =
    // true in `res` for each reported stream that has no session here or whose session runs on
    // another server. The lines of each stream are logged for the first 100 streams, the rest counted
    // in one line.
    SStatus heartbeat(const jz::media::HeartbeatInfo& info, jz::media::HeartbeatInfoRes* res);
    void timer_callback() override;

    // ---- sessions ----

    // Starts a live view (begin = end = 0), playback or download of the channel, or joins the running
    // live view of that channel. done (may be null) answers with the play URLs once the stream is
    // there, or with the failing status: 100 "未发现可用的媒体服务", 100 "媒体请求响应错误", 100
    // "媒体流接收超时", ...
    // A new session enters the table with its media server already chosen, so a start that joins
    // it never finds it without one.
    void start_media_video(const std::shared_ptr<DeviceStatus>& status, const jz::GbsChannel& channel, int64_t begin,
                           int64_t end, bool download, jz::StreamMode mode, GbsMediaClosure* done);
    // Stops the session of the stream; done completes when it has ended (4 "stream is not exist"
    // when there is none).
    void stop_media(const std::string& device_id, const std::string& channel_id, const std::string& ssrc,
                    bool download, bool audio, GbsMediaClosure* done);
    void stop_media(const std::string& key, GbsMediaClosure* done);
    // Checks the stream of a running session without waiting (4 "stream is not exist" when there is
    // none or it has no server yet).
    void query_media_video(const std::string& device_id, const std::string& channel_id, const std::string& ssrc,
                           bool download, bool audio, GbsMediaClosure* done);
    // A push-stream operation on the media server of the channel's live view; op 6 (stop) names the
    // live stream in info. 4 "stream is not exist" without such a session.
    SStatus push_channel_operation(const std::string& device_id, const std::string& channel_id, const int& op,
                                   kq::media::PushStreamInfo& info);
    SStatus push_channel_operation(const std::string& key, const int& op, kq::media::PushStreamInfo& info);

    std::string _make_ssrc(bool live);
    static std::string _make_stream_key(const std::string& device_id, const std::string& channel_id,
                                        const std::string& ssrc, bool download, bool audio);

    // ---- registry ----

    // Healthy, with a complete SIP configuration; among several, the one held most (ties: the first).
    std::shared_ptr<MediaService> _select_media_service();
    // Tests: fn (empty: none) runs at the start of every selection, before the registry is read, so a
    // test can hold starts there while others run.
    void set_selection_hook(std::function<void()> fn);
    void _check_media_service();
    void _check_media_session();
    // Adds a server (tests and tools; the gateway has only the one of its configuration).
    // 3 "exist" when its id is taken.
    SStatus add_media_service(const std::shared_ptr<MediaService>& service);
    std::shared_ptr<MediaService> find_media_service(const std::string& id);

    // Removes the session from the table only when the table still holds this very session under
    // its key; true when it did.
    bool _erase_session(const std::string& key, const std::shared_ptr<MediaSessionBase>& session);
    // Erases it as above and, when it was there, stops it (no completion).
    void _stop_session(const std::string& key, const std::shared_ptr<MediaSessionBase>& session);
    std::shared_ptr<MediaSessionBase> find_session(const std::string& key);
    size_t session_count();
    std::vector<std::string> session_keys();

    // Runs fn with the manager when it exists and is not being destroyed (never creates it); its
    // destruction waits for a running fn. For work that may outlive the manager: background tasks,
    // a start's error function. False when fn did not run.
    static bool with_instance(const std::function<void(GbsMediaManager*)>& fn);

private:
    std::mutex _hook_mutex;
    std::function<void()> _selection_hook;
    RWLock _service_lock;
    tsl::robin_map<std::string, std::shared_ptr<MediaService>> _services;
    RWLock _session_lock;
    std::map<std::string, std::shared_ptr<MediaSessionBase>> _sessions;
    std::unique_ptr<runtime::Gauge> _session_count;
};
