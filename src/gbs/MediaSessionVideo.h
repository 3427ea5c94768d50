// MediaSessionVideo: the video session (live view, playback, download), set up with two SIP calls:
// the media server is invited without a body and offers its SDP; the device is invited with that
// offer and answers; the media server is ACKed with the device's SDP, the device without a body; then
// the stream check completes the start. Either leg failing ends the other and fails the start.
//
// Always held by std::shared_ptr (see MediaSessionBase). Safe from any thread: the legs are reached
// only under the session's mutex; once stopped, no leg is created or reported any more.
#pragma once

#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gbs/MediaInviteLegs.h"
#include "gbs/MediaSessionBase.h"

class DeviceStatus;

class MediaSessionVideo : public MediaSessionBase {
public:
    // begin and end: seconds since the epoch of a playback or download; 0 and 0 for live.
    MediaSessionVideo(const std::shared_ptr<DeviceStatus>& status, const jz::GbsChannel& channel, int mode,
                      const std::string& ssrc, const std::string& key, int64_t begin, int64_t end);
    ~MediaSessionVideo() override;

    void start(GbsMediaClosure* done) override;
    void stop(GbsMediaClosure* done) override;
    void control(const std::string& request, GbsMediaClosure* done) override;

    // Subject of both INVITEs: "<channel>:<ssrc>,<platform id>:0".
    std::string subject() const { return _subject; }
    // The extra headers of the media INVITE (the sender writes them in name order).
    std::map<std::string, std::string> media_invite_headers() const;

    // The media leg while the session holds it (null before the start and after the stop).
    std::shared_ptr<MediaVideoInviteSession> media_leg();

    // ---- from the legs ----
    void _send_device_invite(const std::string& media_sdp);
    // Device answered with its SDP: media ACK with it, then the stream check. False when the session
    // no longer wants the answer (the device leg then ends its call itself).
    bool _send_media_ack(const std::string& device_sdp);
    void _on_media_failure(const std::string& text);
    void _on_device_failure(const std::string& text);

private:
    void _send_media_invite();
    void _on_failure(bool media_side, const std::string& text);

    std::shared_ptr<DeviceStatus> _device_status;
    std::mutex _legs_mutex;  // guards the two legs and _stopped
    std::shared_ptr<MediaVideoInviteSession> _media_invite;
    std::shared_ptr<DeviceVideoInviteSession> _device_invite;
    bool _stopped = false;
    std::string _subject;
    std::atomic<bool> _finished{false};
    const int64_t _begin;
    const int64_t _end;
};
