/*
 * Runs the two SIP INVITE legs of a video session over the shared SIP sender and context manager.
 * Sending the INVITE subscribes the leg and stores the call id its filter matches. A 2xx goes to
 * on_answer, and every failure or end goes through on_ended to the session's on_failure. close()
 * ends the call; while a final answer is still due, the leg is parked in a process-wide set that
 * keeps it alive and subscribed until unlinger() drops it. The media leg hands the server's SDP to
 * the session for the device INVITE. The device leg hands the device's SDP to the session's media
 * ACK, then ACKs the device.
 */
#include "gbs/MediaInviteLegs.h"

#include <atomic>
#include <unordered_set>

#include "common/kq_log.h"
#include "gbs/MediaSessionVideo.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"

namespace {

// Legs closed before their final answer, kept alive (and subscribed) until it comes.
std::mutex g_linger_mutex;
// Allocated once and never freed, so the set is never destroyed at exit. Each shared_ptr in it
// keeps a closed leg alive. The only nesting is linger_locked taking g_linger_mutex inside a leg's
// _mutex.
std::unordered_set<std::shared_ptr<VideoInviteLeg>>& lingering_legs() {
    static auto* legs = new std::unordered_set<std::shared_ptr<VideoInviteLeg>>();
    return *legs;
}

// Raised by each constructor and lowered by the destructor, so it counts the legs in existence
// across all sessions and the linger set.
std::atomic<int64_t> g_live_legs{0};

KqSipSender* sender() { return KqSipSender::constructor(); }
KqSipContextManager* contexts() { return KqSipContextManager::constructor(); }

}  // namespace

VideoInviteLeg::VideoInviteLeg(const std::shared_ptr<MediaSessionVideo>& owner, KqSipContext::WPtr context,
                               const std::string& device_id, const std::string& channel_id)
    : _owner(owner), _context(std::move(context)), _device_id(device_id), _channel_id(channel_id) {
    ++g_live_legs;
}

VideoInviteLeg::~VideoInviteLeg() { --g_live_legs; }

int64_t VideoInviteLeg::live() { return g_live_legs.load(); }

size_t VideoInviteLeg::lingering() {
    std::lock_guard<std::mutex> lock(g_linger_mutex);
    return lingering_legs().size();
}

int VideoInviteLeg::send_invite(const std::string& to, const std::string& from, const std::string& route,
                                const std::string& subject, const std::string& body, const Headers& headers) {
    // The mutex is held from the closed check until the call id is stored. So close() runs either
    // before (and nothing is sent) or after _cid is set (and can end the call).
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return -1;
    contexts()->subscribe(shared_from_this());
    // The stack holds back events about a call sent under its lock: the call id is stored before the
    // filter can see any answer to it.
    int cid = -1;
    {
        std::shared_ptr<KqSipContext> context = _context.lock();
        sipstack::Stack* stack = context ? context->getStack() : nullptr;
        if (stack) stack->lock();
        cid = sender()->SendCallINVITE(_context, _device_id, to, from, route, subject, body, headers);
        // Only a positive id is stored. On failure _cid stays 0 and the filter matches no event.
        if (cid > 0) _cid = cid;
        if (stack) stack->unlock();
    }
    if (cid <= 0) {
        CGLOG_ERROR("SendCallINVITE发送失败");
        // The leg is marked final and unsubscribed. Because _cid stays 0, a later close() sends
        // nothing, does not linger and only unsubscribes again.
        _final = true;
        contexts()->unsubscribe(shared_from_this());
        return cid;
    }
    CGLOG_WARN("%s:_cid = %d", leg_name(), cid);
    return cid;
}

// Flags the 2xx as confirmed whatever the sender returns, so terminate_locked never sends a second
// ACK. Takes no lock: it runs inside terminate_locked and also from the device leg's answer
// outside the mutex.
int VideoInviteLeg::send_ack(const std::string& sdp) {
    _acked = true;
    return sender()->SendCallACK(_context, _device_id, _did.load(), sdp);
}

// Caller holds _mutex. With no call id (never sent, or zeroed by on_ended) nothing is sent. With a
// dialog id the call is ended in its dialog. With only a call id and no final answer it is ended
// with dialog id 0. After a final failure nothing is sent.
void VideoInviteLeg::terminate_locked() {
    const int cid = _cid.load();
    const int did = _did.load();
    if (cid <= 0) return;
    if (did > 0) {
        if (!_acked) send_ack("");  // a 2xx is confirmed before the call is ended
        sender()->CallTerminate(_context, _device_id, cid, did);  // BYE
    } else if (!_final) {
        sender()->CallTerminate(_context, _device_id, cid, 0);  // CANCEL, once a 1xx has come
    }
}

void VideoInviteLeg::linger_locked() {
    if (_lingering) return;
    _lingering = true;
    std::lock_guard<std::mutex> lock(g_linger_mutex);
    lingering_legs().insert(shared_from_this());
}

// Called without _mutex once the awaited answer or end has come. The local self keeps the leg
// alive until this method returns, even when the set held its last reference.
void VideoInviteLeg::unlinger() {
    std::shared_ptr<VideoInviteLeg> self = shared_from_this();
    contexts()->unsubscribe(self);
    std::lock_guard<std::mutex> lock(g_linger_mutex);
    lingering_legs().erase(self);
}

// Only the first call acts. Example: close() right after a successful send with no answer ends the
// call with dialog id 0, sets wait_for_answer and lingers. close() after a 2xx ends the dialog and
// unsubscribes at once, since _final is then set.
void VideoInviteLeg::close() {
    bool wait_for_answer = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed.exchange(true)) return;
        terminate_locked();
        wait_for_answer = _cid.load() > 0 && !_final;
        if (wait_for_answer) linger_locked();
    }
    if (!wait_for_answer) contexts()->unsubscribe(shared_from_this());
}

// Runs on the delivering thread without the mutex and reads only atomics. The context must match
// as well as the call id, so an event with the same call id from another context, or arriving
// after the context expired, is not taken.
bool VideoInviteLeg::sip_message_filter(const std::shared_ptr<KqSipEvent>& event) {
    const int cid = _cid.load();
    if (cid <= 0 || event->getEventCid() != cid) return false;
    std::shared_ptr<KqSipContext> mine = _context.lock();
    return mine && mine == event->getSipContext().lock();
}

void VideoInviteLeg::on_exosip_call_answered(const std::shared_ptr<KqSipEvent>& event) {
    std::string sdp;
    // The body is read only for an SDP content type; any other body reaches on_answer as an empty
    // sdp.
    if (event->getEventResponseContentType() == SIP_CONTENT_TYPE_SDP) event->getEventResponseBody(sdp);
    std::shared_ptr<MediaSessionVideo> owner;
    bool first = false;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (event->getEventDid() > 0) _did = event->getEventDid();
        CGLOG_WARN("%s:_did = %d", leg_name(), _did.load());
        // Only the first 2xx of a leg that is still open and whose session still exists is passed
        // on to on_answer.
        first = !_answered;
        _answered = true;
        _final = true;
        closed = _closed;
        if (first && !closed) owner = _owner.lock();
        // Nobody wants the call any more: confirm it and end it. A leg closed before this answer asked
        // the stack to end the call then, and the stack acknowledges and hangs up a 2xx that comes
        // after that by itself: its dialog is gone, nothing more is sent in it.
        if (first && !closed && !owner) terminate_locked();
    }
    // A closed leg only stops listening here and leaves the linger set if it was in it; the
    // session is not told.
    if (closed) {
        unlinger();
        return;
    }
    // A repeated 2xx changes nothing: the call was taken up (or ended) on the first one.
    if (!first || !owner) return;
    if (sdp.empty()) CGLOG_ERROR("CallAnswer ContentType Error");
    on_answer(owner, event, sdp);
}

// Example: status 486 with reason Busy Here gives "Warning[ status code = 486,  Reason =Busy
// Here]".
void VideoInviteLeg::on_ended(const std::shared_ptr<KqSipEvent>& event) {
    const std::string text = "Warning[ status code = " + std::to_string(event->getEventResponseStatus()) +
                             ",  Reason =" + event->getEventResponseReasonPhrase() + "]";
    std::shared_ptr<MediaSessionVideo> owner;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _final = true;
        closed = _closed;
        // Zeroing both ids makes the filter drop later events of this call and leaves
        // terminate_locked nothing to send.
        _cid = 0;
        _did = 0;
        if (!closed) owner = _owner.lock();
    }
    KQLOG_WARN << "## 【2】 " << (_device_id.empty() ? "媒体" : "设备") << " ANSWER 失败 " << event->describe();
    CGLOG_WARN("%s:_cid = %d", leg_name(), 0);
    CGLOG_WARN("%s:_did = %d", leg_name(), 0);
    CGLOG_WARN("%s", text.c_str());
    if (closed) {
        unlinger();
        return;
    }
    if (owner) on_failure(owner, text);
}

void VideoInviteLeg::on_exosip_call_noanswer(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_redirected(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_requestfailure(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_serverfailure(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_globalfailure(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_cancelled(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }
void VideoInviteLeg::on_exosip_call_closed(const std::shared_ptr<KqSipEvent>& event) { on_ended(event); }

void VideoInviteLeg::on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) {
    const std::string method = event->getEventRequestMethod();
    // A BYE from the far side reaches the session through on_failure, like any other end of the
    // call.
    if (method == "BYE") {
        on_ended(event);
    } else if (method == "MESSAGE" || method == "INFO") {
        // Nothing to do with these inside a media call; the peer still hears that they arrived.
        sender()->SendSipMessageAnswer(event, 200, "");
    } else {
        CGLOG_WARN("on_exosip_call_message_new => Unsupported Method [%s]", method.c_str());
        sender()->SendRefusal(event, 501, "");
    }
}

void VideoInviteLeg::on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>& event) {
    sender()->SendRefusal(event, 488, "");
}

MediaVideoInviteSession::MediaVideoInviteSession(const std::shared_ptr<MediaSessionVideo>& owner,
                                                 KqSipContext::WPtr context, const std::string& channel_id)
    : VideoInviteLeg(owner, std::move(context), "", channel_id) {}

// Called outside the leg's mutex, so close() here can take it. Since the 2xx already set the
// dialog id, close() ACKs and ends the call before the failure is reported.
void MediaVideoInviteSession::on_answer(const std::shared_ptr<MediaSessionVideo>& owner,
                                        const std::shared_ptr<KqSipEvent>& event, const std::string& sdp) {
    KQLOG_NOTICE << "## 【2】 媒体 ANSWER \nFROM:" << event->getEventFrom() << "\nTO:" << event->getEventTo() << "\n";
    if (sdp.empty()) {
        // Without the server's offer there is nothing to invite the device with.
        close();
        owner->_on_media_failure("media answer without SDP");
        return;
    }
    owner->_send_device_invite(sdp);
}

void MediaVideoInviteSession::on_failure(const std::shared_ptr<MediaSessionVideo>& owner, const std::string& text) {
    owner->_on_media_failure(text);
}

DeviceVideoInviteSession::DeviceVideoInviteSession(const std::shared_ptr<MediaSessionVideo>& owner,
                                                   KqSipContext::WPtr context, const std::string& device_id,
                                                   const std::string& channel_id)
    : VideoInviteLeg(owner, std::move(context), device_id, channel_id) {}

// The session gets the device's SDP for the media ACK first, and the device is ACKed only when
// that succeeds. On failure the device call is closed (ACK, then end) and no failure is reported
// from here.
void DeviceVideoInviteSession::on_answer(const std::shared_ptr<MediaSessionVideo>& owner,
                                         const std::shared_ptr<KqSipEvent>& event, const std::string& sdp) {
    KQLOG_NOTICE << "## 【2】 设备 ANSWER \nFROM:" << event->getEventFrom() << "\nTO:" << event->getEventTo() << "\n";
    if (sdp.empty()) {
        close();
        owner->_on_device_failure("device answer without SDP");
        return;
    }
    if (!owner->_send_media_ack(sdp)) {
        close();
        return;
    }
    KQLOG_NOTICE << "## 【3】 设备 ACK \nFROM:" << event->getEventFrom() << "\nTO:" << event->getEventTo() << "\n";
    send_ack("");
}

void DeviceVideoInviteSession::on_failure(const std::shared_ptr<MediaSessionVideo>& owner, const std::string& text) {
    owner->_on_device_failure(text);
}
