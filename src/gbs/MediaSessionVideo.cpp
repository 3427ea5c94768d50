/*
 * Drives a video session's two SIP legs. start sends the media INVITE. The media leg passes the
 * offered SDP to _send_device_invite. The device's answer reaches _send_media_ack, which ACKs the
 * media server and schedules _handle_done(false). A failure on either leg goes to _on_failure,
 * which closes the other leg once and calls _handle_done(true). stop marks the session stopped,
 * closes both legs and fails a waiting start. _legs_mutex guards the leg pointers and _stopped and
 * is released before any message is sent or any leg is closed.
 */
#include "gbs/MediaSessionVideo.h"

#include "common/jz_time.h"
#include "common/kq_log.h"
#include "gbs/DeviceStatus.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsServer.h"
#include "gbs/MediaKeys.h"
#include "gbs/MediaService.h"
#include "rpc/closure_guard.h"
#include "runtime/bthread_task.h"

namespace {

std::shared_ptr<GbsServer> server() { return GbsServer::constructor(); }

void complete(GbsMediaClosure* done, const SStatus& status) {
    if (done == nullptr) return;
    done->set_error(status);
    done->Run();
}

}  // namespace

MediaSessionVideo::MediaSessionVideo(const std::shared_ptr<DeviceStatus>& status, const jz::GbsChannel& channel,
                                     int mode, const std::string& ssrc, const std::string& key, int64_t begin,
                                     int64_t end)
    : MediaSessionBase(status ? status->get_sip_context() : KqSipContext::WPtr(), channel, mode, ssrc, key),
      _device_status(status),
      _begin(begin),
      _end(end) {
    // Example: channel "C", SSRC "S", platform id "P" give "C:S,P:0".
    _subject = _channel.id() + ":" + _ssrc + "," + server()->getPlatformDeviceId() + ":0";
}

MediaSessionVideo::~MediaSessionVideo() {
    // Normally stop has ended both calls already; a session dropped without it still ends them.
    if (_media_invite) _media_invite->close();
    if (_device_invite) _device_invite->close();
}

std::map<std::string, std::string> MediaSessionVideo::media_invite_headers() const {
    std::map<std::string, std::string> headers;
    headers["Stream-ID"] = _key;
    // Only history SSRCs carry the time range, converted from epoch seconds.
    if (ssrc_is_history(_ssrc)) {
        headers["Playback-Start"] = FormattedTime(static_cast<time_t>(_begin), 'T').date_time();
        headers["Playback-End"] = FormattedTime(static_cast<time_t>(_end), 'T').date_time();
    }
    headers["Sender-Name"] = _channel.name();
    headers["Manufacture"] = _channel.manufacturer();
    // Mode 0 adds no transport headers, mode 1 adds TCP, and mode 2 or more also adds active.
    if (_mode > 0) {
        headers["Transport"] = "TCP";
        if (_mode > 1) headers["TransportMode"] = "active";
    }
    return headers;
}

std::shared_ptr<MediaVideoInviteSession> MediaSessionVideo::media_leg() {
    std::lock_guard<std::mutex> lock(_legs_mutex);
    return _media_invite;
}

void MediaSessionVideo::start(GbsMediaClosure* done) {
    // A start already waiting is replaced and answered with an error, so only the newest closure
    // waits on the set-up.
    complete(_start_done.exchange(done), SStatus(100, "媒体请求响应错误"));
    _send_media_invite();
}

void MediaSessionVideo::_send_media_invite() {
    std::shared_ptr<MediaService> service = get_service();
    const std::string from = server()->getPlatformSipUri(_context);
    // With no service the INVITE goes out with an empty target.
    const std::string to = service ? service->get_sip_uri() : "";
    std::shared_ptr<MediaVideoInviteSession> leg;
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        stopped = _stopped;
        if (!stopped) {
            leg = std::make_shared<MediaVideoInviteSession>(
                std::static_pointer_cast<MediaSessionVideo>(shared_from_this()), _context, _channel.id());
            _media_invite = leg;
        }
    }
    if (stopped) {
        // Stopped between entering the table and its start: nothing is sent, the start ends here.
        _fail_start(SStatus(100, "媒体流已终止"));
        return;
    }
    KQLOG_NOTICE << "## 【1】 媒体 INVITE \nFROM:" << from << "\nTO:" << to << "\n";
    // A return of 0 or less counts as not sent and is handled like a media-side failure.
    if (leg->send_invite(to, from, "", _subject, "", media_invite_headers()) <= 0) {
        _on_media_failure("media INVITE not sent");
    }
}

void MediaSessionVideo::_send_device_invite(const std::string& media_sdp) {
    const std::string to = "sip:" + _channel.id() + "@" + _device_status->get_ip() + ":" +
                           std::to_string(_device_status->get_port());
    const std::string from = server()->getPlatformSipUri(_context);
    std::shared_ptr<DeviceVideoInviteSession> leg;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        // A repeated media answer, a stop or a finished set-up creates no second device leg.
        if (_stopped || _finished || _device_invite) return;
        leg = std::make_shared<DeviceVideoInviteSession>(
            std::static_pointer_cast<MediaSessionVideo>(shared_from_this()), _context, _channel.device_id(),
            _channel.id());
        _device_invite = leg;
    }
    KQLOG_NOTICE << "## 【1】 设备 INVITE \nFROM:" << from << "\nTO:" << to << "\n";
    if (leg->send_invite(to, from, "", _subject, media_sdp, {}) <= 0) {
        _on_device_failure("device INVITE not sent");
        return;
    }
    // A stop that came while the INVITE was on its way has closed the leg before it had a call id,
    // or after: either way the leg now ends its own call.
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        stopped = _stopped;
    }
    if (stopped) leg->close();
}

bool MediaSessionVideo::_send_media_ack(const std::string& device_sdp) {
    std::shared_ptr<MediaVideoInviteSession> media;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        // A stopped or failed session ignores the device's answer; the false return tells the
        // device leg to end its call itself.
        if (_stopped || _finished) return false;
        media = _media_invite;
    }
    if (!media) return false;
    std::shared_ptr<MediaService> service = get_service();
    KQLOG_NOTICE << "## 【3】 媒体 ACK \nFROM:" << server()->getPlatformSipUri(_context)
                 << "\nTO:" << (service ? service->get_sip_uri() : "") << "\n";
    media->send_ack(device_sdp);
    std::weak_ptr<MediaSessionBase> weak = shared_from_this();
    // The stream check runs on a background task holding only a weak reference, so a session
    // destroyed meanwhile does nothing.
    BthreadTask::start([weak] {
        if (auto session = weak.lock()) session->_handle_done(false);
    });
    return true;
}

void MediaSessionVideo::_on_media_failure(const std::string& text) { _on_failure(true, text); }

void MediaSessionVideo::_on_device_failure(const std::string& text) { _on_failure(false, text); }

void MediaSessionVideo::_on_failure(bool media_side, const std::string& text) {
    // Only the first failure acts; later reports from either leg return here.
    if (_finished.exchange(true)) return;
    std::shared_ptr<VideoInviteLeg> other;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        if (media_side) {
            // Only the other leg is closed; the failing leg's pointer stays in place.
            other = std::move(_device_invite);
        } else {
            other = std::move(_media_invite);
        }
    }
    if (other) {
        other->close();
        KQLOG_DEBUG << (media_side ? "media terminated send bye: " : "device terminated send bye: ") << _key;
    }
    KQLOG_DEBUG << "media session set-up failed, " << _key << ": " << text;
    _handle_done(true);
}

void MediaSessionVideo::stop(GbsMediaClosure* done) {
    // An earlier pending stop is answered with success and replaced by done.
    complete(_swap_stop(done), SStatus());
    std::shared_ptr<MediaVideoInviteSession> media;
    std::shared_ptr<DeviceVideoInviteSession> device;
    {
        std::lock_guard<std::mutex> lock(_legs_mutex);
        // With _stopped set under the lock, _send_media_invite and _send_device_invite create no
        // further leg.
        _stopped = true;
        media = std::move(_media_invite);
        device = std::move(_device_invite);
    }
    // The device call is closed before the media call.
    if (device) device->close();
    if (media) media->close();
    // The set-up will not finish now: a start still waiting is answered here.
    _fail_start(SStatus(100, "媒体流已终止"));
}

void MediaSessionVideo::control(const std::string& /*request*/, GbsMediaClosure* done) {
    // The guard runs done when control returns, with whatever error was set.
    rpc::ClosureGuard guard(done);
    if (!ssrc_is_history(_ssrc)) {
        if (done) done->set_error(SStatus(2, "直播流不支持Mansrtsp指令"));
        return;
    }
    // Control requests inside a playback's call are not sent by this gateway.
    if (done) done->set_error(SStatus(4, "回放流已结束"));
}
