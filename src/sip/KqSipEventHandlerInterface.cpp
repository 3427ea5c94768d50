/*
 * Turns an event's numeric type into a call of the matching virtual on_exosip_* operation. The
 * constructor fills a map from type to callable once per handler. handlerEvent looks the type up
 * and calls it, and getEventProc lets a caller fetch the callable to run it elsewhere. The filter,
 * quickness, refusal and Allow defaults accept everything, never claim quickness and state no
 * refusal choice, so a handler that overrides nothing accepts every event and does nothing with
 * it.
 */
#include "sip/KqSipEventHandlerInterface.h"

// Each index equals the numeric event type, matching exosip_event_type_name (2 is
// EXOSIP_CALL_INVITE and binds on_exosip_call_invite). Types 0..45 are bound, one each, and 46,
// the count, is left out, so its lookup is empty. Any change to the event numbering means
// renumbering these lines together.
KqSipEventHandlerInterface::KqSipEventHandlerInterface() {
    bind(0, &KqSipEventHandlerInterface::on_exosip_registration_success);
    bind(1, &KqSipEventHandlerInterface::on_exosip_registration_failure);
    bind(2, &KqSipEventHandlerInterface::on_exosip_call_invite);
    bind(3, &KqSipEventHandlerInterface::on_exosip_call_reinvite);
    bind(4, &KqSipEventHandlerInterface::on_exosip_call_noanswer);
    bind(5, &KqSipEventHandlerInterface::on_exosip_call_proceeding);
    bind(6, &KqSipEventHandlerInterface::on_exosip_call_ringing);
    bind(7, &KqSipEventHandlerInterface::on_exosip_call_answered);
    bind(8, &KqSipEventHandlerInterface::on_exosip_call_redirected);
    bind(9, &KqSipEventHandlerInterface::on_exosip_call_requestfailure);
    bind(10, &KqSipEventHandlerInterface::on_exosip_call_serverfailure);
    bind(11, &KqSipEventHandlerInterface::on_exosip_call_globalfailure);
    bind(12, &KqSipEventHandlerInterface::on_exosip_call_ack);
    bind(13, &KqSipEventHandlerInterface::on_exosip_call_cancelled);
    // The call_message operations (14..20) and the message operations (23..29) are separate slots,
    // so a handler that wants both kinds overrides both sets.
    bind(14, &KqSipEventHandlerInterface::on_exosip_call_message_new);
    bind(15, &KqSipEventHandlerInterface::on_exosip_call_message_proceeding);
    bind(16, &KqSipEventHandlerInterface::on_exosip_call_message_answered);
    bind(17, &KqSipEventHandlerInterface::on_exosip_call_message_redirected);
    bind(18, &KqSipEventHandlerInterface::on_exosip_call_message_requestfailure);
    bind(19, &KqSipEventHandlerInterface::on_exosip_call_message_serverfailure);
    bind(20, &KqSipEventHandlerInterface::on_exosip_call_message_globalfailure);
    bind(21, &KqSipEventHandlerInterface::on_exosip_call_closed);
    bind(22, &KqSipEventHandlerInterface::on_exosip_call_released);
    bind(23, &KqSipEventHandlerInterface::on_exosip_message_new);
    bind(24, &KqSipEventHandlerInterface::on_exosip_message_proceeding);
    bind(25, &KqSipEventHandlerInterface::on_exosip_message_answered);
    bind(26, &KqSipEventHandlerInterface::on_exosip_message_redirected);
    bind(27, &KqSipEventHandlerInterface::on_exosip_message_requestfailure);
    bind(28, &KqSipEventHandlerInterface::on_exosip_message_serverfailure);
    bind(29, &KqSipEventHandlerInterface::on_exosip_message_globalfailure);
    // Subscription results take 30..37, an incoming subscription 38, and notification results
    // 39..45.
    bind(30, &KqSipEventHandlerInterface::on_exosip_subscription_noanswer);
    bind(31, &KqSipEventHandlerInterface::on_exosip_subscription_proceeding);
    bind(32, &KqSipEventHandlerInterface::on_exosip_subscription_answered);
    bind(33, &KqSipEventHandlerInterface::on_exosip_subscription_redirected);
    bind(34, &KqSipEventHandlerInterface::on_exosip_subscription_requestfailure);
    bind(35, &KqSipEventHandlerInterface::on_exosip_subscription_serverfailure);
    bind(36, &KqSipEventHandlerInterface::on_exosip_subscription_globalfailure);
    bind(37, &KqSipEventHandlerInterface::on_exosip_subscription_notify);
    bind(38, &KqSipEventHandlerInterface::on_exosip_in_subscription_new);
    bind(39, &KqSipEventHandlerInterface::on_exosip_notification_noanswer);
    bind(40, &KqSipEventHandlerInterface::on_exosip_notification_proceeding);
    bind(41, &KqSipEventHandlerInterface::on_exosip_notification_answered);
    bind(42, &KqSipEventHandlerInterface::on_exosip_notification_redirected);
    bind(43, &KqSipEventHandlerInterface::on_exosip_notification_requestfailure);
    bind(44, &KqSipEventHandlerInterface::on_exosip_notification_serverfailure);
    bind(45, &KqSipEventHandlerInterface::on_exosip_notification_globalfailure);
}

// A second bind for the same type replaces the first, since the map assigns. The lambda captures
// `this`, so a callable taken from getEventProc must not run after the handler is destroyed.
// Binding in the base constructor still reaches derived overrides because nothing calls the
// pointer until construction has finished.
void KqSipEventHandlerInterface::bind(
    int type, void (KqSipEventHandlerInterface::*proc)(const std::shared_ptr<KqSipEvent>&)) {
    // Called through the member pointer, so the most derived override runs.
    procs_[static_cast<eXosip_event_type>(type)] = [this, proc](const std::shared_ptr<KqSipEvent>& e) {
        (this->*proc)(e);
    };
}

// Returns a copy, so the caller can run it without touching the map. procs_ is written only by the
// constructor through the private bind, so concurrent lookups from several tasks only read it.
KqSipEventHandlerInterface::EventProc KqSipEventHandlerInterface::getEventProc(eXosip_event_type type) {
    auto it = procs_.find(type);
    return it == procs_.end() ? EventProc() : it->second;
}

// A null event is ignored, and an unbound type yields an empty EventProc, so nothing is called. A
// subclass that overrides handlerEvent bypasses this table, and its on_exosip_* overrides then run
// only if it calls this base version.
void KqSipEventHandlerInterface::handlerEvent(std::shared_ptr<KqSipEvent> event) {
    if (!event) return;
    EventProc proc = getEventProc(static_cast<eXosip_event_type>(event->getEventType()));
    if (proc) proc(event);
}

std::string KqSipEventHandlerInterface::sip_handler_name() { return "default"; }

// Returning true claims every event, so a handler receives all types until it narrows this filter.
bool KqSipEventHandlerInterface::sip_message_filter(const std::shared_ptr<KqSipEvent>&) { return true; }
// False keeps this handler's work off the stack thread.
bool KqSipEventHandlerInterface::handles_quickly(const std::shared_ptr<KqSipEvent>&) { return false; }
// 0 means no choice, and the refusal status then comes from another handler or from the 481/404
// rule.
int KqSipEventHandlerInterface::sip_refusal_status(const std::shared_ptr<KqSipEvent>&) { return 0; }
// Empty, so this handler contributes no methods to an Allow header.
std::string KqSipEventHandlerInterface::sip_allowed_methods(const std::shared_ptr<KqSipEvent>&) { return ""; }

// With no override, the dispatch in handlerEvent still reaches this empty body, and the event is
// simply dropped.
void KqSipEventHandlerInterface::on_exosip_registration_success(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_registration_failure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_invite(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_noanswer(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_proceeding(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_ringing(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_answered(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_redirected(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_requestfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_serverfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_globalfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_ack(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_cancelled(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_proceeding(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_answered(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_redirected(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_requestfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_serverfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_message_globalfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_closed(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_call_released(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_new(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_proceeding(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_answered(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_redirected(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_requestfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_serverfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_message_globalfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_noanswer(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_proceeding(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_answered(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_redirected(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_requestfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_serverfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_globalfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_subscription_notify(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_in_subscription_new(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_noanswer(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_proceeding(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_answered(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_redirected(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_requestfailure(const std::shared_ptr<KqSipEvent>&) {}
void KqSipEventHandlerInterface::on_exosip_notification_serverfailure(const std::shared_ptr<KqSipEvent>&) {}
// The last bound slot (45); the type after it has no operation.
void KqSipEventHandlerInterface::on_exosip_notification_globalfailure(const std::shared_ptr<KqSipEvent>&) {}
