/*
 * Builds and sends the call side of the gateway: the initial INVITE, its ACK, the end of a call
 * and the answer to a received INVITE, and points a device's calls at where it registered from.
 * Each method opens a SenderFrame on the context, which per the class contract holds the context
 * and its stack lock until return, and gives -1 when the context is gone. It then builds a message
 * into a MessageGuard, fills it in and passes it with release() to the stack's send call.
 */
#include "common/kq_log.h"
#include "sip/KqSipSender.h"
#include "sip/sender_frame.h"

int KqSipSender::SendCallINVITE(KqSipContext::WPtr context, const std::string& device_id,
                                const std::string& to, const std::string& from, const std::string& route,
                                const std::string& subject, const std::string& sdp, Headers headers) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    // The Subject names a channel: outside text, written like every other header.
    const std::string subject_text = wire_text::strip_controls(subject);
    MessageGuard invite;
    if (stack->call_build_initial_invite(invite.out(), to, from, route, subject_text) < 0 ||
        invite.get() == nullptr) {
        CGLOG_ERROR("eXosip_call_build_initial_invite failed, %s,%s,%s,%s\n", to.c_str(), from.c_str(),
                    route.c_str(), subject_text.c_str());
        return -1;
    }
    // Extra headers are written in std::map key order, before the Contact, the body and the
    // signature.
    for (const auto& kv : headers) set_header(invite.get(), kv.first.c_str(), kv.second);
    osip_message_set_contact(invite.get(), from.c_str());
    set_body(invite.get(), "application/sdp", sdp);
    // The Note is computed over the SDP text passed here, and nothing is added when device_id has
    // no key.
    sign_note(invite.get(), device_id, sdp);
    int cid = stack->call_send_initial_invite(invite.release());
    // A cid of 0 or below is the stack's own failing value and is returned unchanged, so callers
    // test for > 0. A media server's call (empty device_id) is never followed.
    if (cid <= 0)
        CGLOG_ERROR("eXosip_call_send_initial_invite failed, %d\n", cid);
    else if (!device_id.empty())
        stack->follow_peer(cid);  // under the frame's lock: before any event of the call is handled
    return cid;
}

int KqSipSender::FollowDevice(KqSipContext::WPtr context, int id) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    return stack->follow_peer(id);
}

int KqSipSender::MoveDevice(KqSipContext::WPtr context, const std::string& old_ip, uint16_t old_port,
                            const std::string& new_ip, uint16_t new_port) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    return stack->move_peer(old_ip, old_port, new_ip, new_port);
}

int KqSipSender::SendCallACK(KqSipContext::WPtr context, const std::string& device_id, int did,
                             const std::string& sdp) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard ack;
    if (stack->call_build_ack(did, ack.out()) < 0 || ack.get() == nullptr) {
        CGLOG_ERROR("Device ACK 构建失败");
        return -1;
    }
    set_body(ack.get(), "application/sdp", sdp);
    sign_note(ack.get(), device_id, sdp);
    // Any non-zero send result becomes -1, so the stack's own value does not reach the caller.
    int ret = stack->call_send_ack(did, ack.release());
    if (ret != 0) {
        CGLOG_ERROR("Device ACK 发送失败, ret: %d, did: %d", ret, did);
        return -1;
    }
    return 0;
}

int KqSipSender::CallTerminate(KqSipContext::WPtr context, std::string /*id*/, int cid, int did) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    return stack->call_terminate(cid, did);
}

int KqSipSender::SendCallAnswer(std::shared_ptr<KqSipEvent> event, int status, const std::string& sdp) {
    SenderFrame stack(event ? event->getSipContext() : KqSipContext::WPtr());
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    const int tid = event->getEventTid();
    MessageGuard answer;
    // Without a body the stack sends its own answer with that status.
    if (!sdp.empty()) {
        if (stack->call_build_answer(tid, status, answer.out()) >= 0 && answer.get() != nullptr)
            set_body(answer.get(), "application/sdp", sdp);
        else
            answer.reset();  // built partly: send the stack's own answer instead
    }
    // The answer goes through the frame's send_answer, not the stack's. It gets a null message
    // when there is no SDP or the build failed.
    return stack.send_answer(tid, status, answer.release());
}
