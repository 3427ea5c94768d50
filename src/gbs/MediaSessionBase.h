// MediaSessionBase: one media session joins one device channel to one media server for one stream (a
// live view, a playback or a download). It names the stream, tracks its health from the media
// server's heartbeats and completes the start and stop requests; how the stream is set up is the
// concrete session's (MediaSessionVideo).
//
// Always held by std::shared_ptr: the media manager's table holds the only long-lived reference,
// tasks and SIP legs weak ones. Safe from any thread. Each pending request (start, stop) is taken by
// exchange, so exactly one path completes it; a start still pending when the session ends is
// completed with an error by the session's end (destructor), never left unanswered.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/sstatus.h"
#include "jz_gbs_channel.pb.h"
#include "sip/KqSipContext.h"

DECLARE_int32(session_heartbeat_healthy_ms);

class GbsMediaClosure;
class MediaService;

class MediaSessionBase : public std::enable_shared_from_this<MediaSessionBase> {
public:
    using Clock = std::chrono::steady_clock;

    // The app is "rtp"; the stream is "<device>_<channel>", with "_<ssrc>" for a playback and
    // "_<ssrc>_1" for a download, or the SSRC in hexadecimal in single-port mode.
    MediaSessionBase(KqSipContext::WPtr context, const jz::GbsChannel& channel, int mode, const std::string& ssrc,
                     const std::string& key);
    // Completes a start or stop still pending, and gives the SSRC's sequence value back.
    virtual ~MediaSessionBase();
    MediaSessionBase(const MediaSessionBase&) = delete;
    MediaSessionBase& operator=(const MediaSessionBase&) = delete;

    // Sets the stream up; done (may be null) is completed once: after the stream check, or with an
    // error when the set-up fails or the session ends first.
    virtual void start(GbsMediaClosure* done) = 0;
    // Ends the stream; done (may be null) is completed when the session has ended.
    virtual void stop(GbsMediaClosure* done) = 0;
    // A control request inside the session; by default done runs at once, untouched.
    virtual void control(const std::string& request, GbsMediaClosure* done);

    virtual std::string get_app();
    virtual void set_app(const std::string& app);
    virtual std::string get_stream();
    virtual void set_stream(const std::string& stream);

    // The SIP set-up has ended (failed or not): a pending start goes to the stream check (or gets
    // 100 "媒体请求响应错误"), a pending stop is completed; a failure with no stop pending removes this
    // session from the media manager.
    void _handle_done(bool failed);
    // A heartbeat reported the stream.
    void touch();
    // Reported within `session_heartbeat_healthy_ms`.
    bool healthy();

    std::shared_ptr<MediaService> get_service();
    void set_service(const std::shared_ptr<MediaService>& service);
    int get_mode() const { return _mode; }
    const std::string& get_ssrc() const { return _ssrc; }
    const std::string& get_key() const { return _key; }
    const jz::GbsChannel& get_channel() const { return _channel; }
    bool is_download() const;

    static std::string ssrc_to_stream_id(const std::string& ssrc);

    // Completes a pending start with `status` (an error), if one is pending. True when one was.
    bool _fail_start(const SStatus& status);

protected:
    // Takes the pending stop and puts `done` in its place.
    GbsMediaClosure* _swap_stop(GbsMediaClosure* done);

    const jz::GbsChannel _channel;
    std::atomic<GbsMediaClosure*> _start_done{nullptr};
    std::atomic<GbsMediaClosure*> _stop_done{nullptr};
    const int _mode;
    const std::string _ssrc;
    const std::string _key;
    const KqSipContext::WPtr _context;

private:
    std::mutex _mutex;  // guards _service, _last_touch, _app, _stream
    std::shared_ptr<MediaService> _service;
    Clock::time_point _last_touch;
    std::string _app;
    std::string _stream;
};
