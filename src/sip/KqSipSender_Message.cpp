/*
 * Sends MESSAGE requests, answers received requests and refuses them. Each method opens a
 * SenderFrame on the given context or on the event's context, and returns -1 when that context is
 * gone. Answers and refusals find their transaction through the event's tid. Their info log lines
 * pass through kAnswerLine.
 */
#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "sip/KqSipSender.h"
#include "sip/sender_frame.h"

namespace {
// Answers to requests from anyone (a 403 to an unknown sender): bounded unless for a registered device.
const kq_log::OutsideLine kAnswerLine("message answer");
}  // namespace

int KqSipSender::SendSipMessageRequest(KqSipContext::WPtr context, const std::string& device_id,
                                       const std::string& to, const std::string& from,
                                       const std::string& body) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard message;
    int ret = stack->message_build_request(message.out(), "MESSAGE", to, from, "");
    if (ret < 0 || message.get() == nullptr) {
        CGLOG_ERROR("Build message request failed, ret: %d", ret);
        return -1;
    }
    set_body(message.get(), "Application/MANSCDP+xml", body);
    sign_note(message.get(), device_id, body);
    // A tid of 0 or below becomes -1.
    int tid = stack->message_send_request(message.release());
    if (tid <= 0) {
        CGLOG_ERROR("Send message request failed");
        return -1;
    }
    return tid;
}

int KqSipSender::SendSipMessageAnswer(std::shared_ptr<KqSipEvent> event, int status,
                                      const std::string& body) {
    // A null event gives an empty weak reference, so it ends at the same "peCts is null" check.
    // The event is dereferenced only after that check passes.
    SenderFrame stack(event ? event->getSipContext() : KqSipContext::WPtr());
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    const int tid = event->getEventTid();
    if (kAnswerLine.admit()) CGLOG_INFO("Send Message Response [tid: %d][status: %d]", tid, status);
    MessageGuard answer;
    int ret = stack->message_build_answer(tid, status, answer.out());
    if (ret < 0 || answer.get() == nullptr) {
        CGLOG_ERROR("Send Message Response failed: message build failed [tid: %d][status: %d]", tid, status);
        // A negative build result is passed back unchanged; a null message with a non-negative
        // result becomes -1.
        return ret < 0 ? ret : -1;
    }
    set_body(answer.get(), "Application/MANSCDP+xml", body);

    // The answer goes back to the host of the top Via; say so explicitly when the Via does not.
    osip_via_t* via = nullptr;
    if (osip_message_get_via(answer.get(), 0, &via) >= 0 && via != nullptr && via->host != nullptr) {
        osip_generic_param_t* received = nullptr;
        osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
        if (received == nullptr) {
            osip_via_set_received(via, osip_strdup(via->host));
        } else if (received->gvalue == nullptr || received->gvalue[0] == '\0') {
            osip_free(received->gvalue);
            received->gvalue = osip_strdup(via->host);
        }
        osip_message_force_update(answer.get());
    }

    ret = stack.send_answer(tid, status, answer.release());
    if (ret != 0)
        CGLOG_ERROR("Send Message Response failed: message send failed [ret: %d][tid: %d][status: %d]", ret,
                    tid, status);
    return ret;
}

int KqSipSender::SendRefusal(std::shared_ptr<KqSipEvent> event, int status, const std::string& allow) {
    SenderFrame stack(event ? event->getSipContext() : KqSipContext::WPtr());
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    const int tid = event->getEventTid();
    MessageGuard answer;
    // Without an Allow header the stack's own answer with that status says everything.
    if (!allow.empty()) {
        if (stack->message_build_answer(tid, status, answer.out()) >= 0 && answer.get() != nullptr)
            set_header(answer.get(), "Allow", allow);
        else
            answer.reset();
    }
    // When building with Allow fails, the refusal still goes out with its status, only without the
    // Allow header.
    return stack->message_send_refusal(tid, status, answer.release());
}
