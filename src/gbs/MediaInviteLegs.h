// The two SIP calls of a video session: the media leg invites the media server without a body and
// gets its SDP offer; the device leg invites the device with that offer and gets its answer. Each leg
// is a SIP event handler that takes exactly the events of its own call (same context, its call id,
// never call id 0) and reports to its session.
//
// A leg ends by close(): BYE once its dialog exists, CANCEL while its INVITE has no final answer yet.
// A leg closed before its final answer stays subscribed (held by a process-wide list) until that
// answer comes; a 200 that arrives after the close is ACKed and then ended with BYE by the SIP stack,
// which was asked to end the call at the close.
//
// Always held by std::shared_ptr. Safe from any thread: the ids are atomics read by the filter on the
// thread that delivers a SIP event; sending, closing and the answer handling are serialised by the leg's own mutex,
// which is taken before the SIP stack's lock and never while the session's lock is wanted.
#pragma once

#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sip/KqSipContext.h"
#include "sip/KqSipEventHandlerInterface.h"

class MediaSessionVideo;

class VideoInviteLeg : public KqSipEventHandlerInterface, public std::enable_shared_from_this<VideoInviteLeg> {
public:
    using Headers = std::map<std::string, std::string>;

    // device_id is "" for the media leg (its requests are never signed).
    VideoInviteLeg(const std::shared_ptr<MediaSessionVideo>& owner, KqSipContext::WPtr context,
                   const std::string& device_id, const std::string& channel_id);
    ~VideoInviteLeg() override;

    // Subscribes the leg and sends its INVITE (an SDP body when `body` is not empty). The call id
    // (> 0) is stored before any answer can be handled; 0 or less when the stack refused the send
    // (the leg is then unsubscribed again).
    int send_invite(const std::string& to, const std::string& from, const std::string& route,
                    const std::string& subject, const std::string& body, const Headers& headers);
    // ACK of the 2xx (an SDP body when not empty). The sender's result.
    int send_ack(const std::string& sdp);
    // Ends the call (BYE, or CANCEL before the final answer) and stops reporting to the session.
    // Idempotent.
    void close();

    int cid() const { return _cid.load(); }
    int did() const { return _did.load(); }
    bool closed() const { return _closed.load(); }

    // ---- KqSipEventHandlerInterface ----
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_noanswer(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_proceeding(const std::shared_ptr<KqSipEvent>&) override {}
    void on_exosip_call_ringing(const std::shared_ptr<KqSipEvent>&) override {}
    void on_exosip_call_answered(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_redirected(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_requestfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_serverfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_globalfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_cancelled(const std::shared_ptr<KqSipEvent>& event) override;
    // A BYE ends the leg; every other request inside the call gets its final answer here: MESSAGE and
    // INFO 200 (nothing to do with them inside a media call), anything else 501.
    void on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) override;
    // A media call's session never changes: a re-INVITE is answered 488.
    void on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_closed(const std::shared_ptr<KqSipEvent>& event) override;

    // Legs closed before their final answer and still waiting for it.
    static size_t lingering();
    // Legs in existence (held by a session, or waiting as above), in the whole process.
    static int64_t live();

protected:
    // The 2xx of this leg's INVITE with its SDP body (empty when it had none or another type).
    virtual void on_answer(const std::shared_ptr<MediaSessionVideo>& owner, const std::shared_ptr<KqSipEvent>& event,
                           const std::string& sdp) = 0;
    // The call failed or ended from the far side (text: what happened).
    virtual void on_failure(const std::shared_ptr<MediaSessionVideo>& owner, const std::string& text) = 0;
    virtual const char* leg_name() const = 0;

    const std::weak_ptr<MediaSessionVideo> _owner;
    const KqSipContext::WPtr _context;
    const std::string _device_id;
    const std::string _channel_id;

private:
    // End of the call seen from the far side or the stack.
    void on_ended(const std::shared_ptr<KqSipEvent>& event);
    void terminate_locked();
    void linger_locked();
    void unlinger();

    std::mutex _mutex;
    std::atomic<int> _cid{0};
    std::atomic<int> _did{0};
    std::atomic<bool> _closed{false};
    std::atomic<bool> _acked{false};
    bool _final = false;     // a final answer (or the end of the call) has been seen
    bool _answered = false;  // the 2xx has been handled once
    bool _lingering = false;
};

// The media server's call.
class MediaVideoInviteSession : public VideoInviteLeg {
public:
    MediaVideoInviteSession(const std::shared_ptr<MediaSessionVideo>& owner, KqSipContext::WPtr context,
                            const std::string& channel_id);
    std::string sip_handler_name() override { return "MediaVideoInviteSession"; }

protected:
    void on_answer(const std::shared_ptr<MediaSessionVideo>& owner, const std::shared_ptr<KqSipEvent>& event,
                   const std::string& sdp) override;
    void on_failure(const std::shared_ptr<MediaSessionVideo>& owner, const std::string& text) override;
    const char* leg_name() const override { return "MediaVideoInviteSession"; }
};

// The device's call.
class DeviceVideoInviteSession : public VideoInviteLeg {
public:
    DeviceVideoInviteSession(const std::shared_ptr<MediaSessionVideo>& owner, KqSipContext::WPtr context,
                             const std::string& device_id, const std::string& channel_id);
    std::string sip_handler_name() override { return "DeviceVideoInviteSession"; }

protected:
    void on_answer(const std::shared_ptr<MediaSessionVideo>& owner, const std::shared_ptr<KqSipEvent>& event,
                   const std::string& sdp) override;
    void on_failure(const std::shared_ptr<MediaSessionVideo>& owner, const std::string& text) override;
    const char* leg_name() const override { return "DeviceVideoInviteSession"; }
};
