// KqSipEventHandlerInterface: what a consumer of SIP events implements. One operation per event
// type (type t in on_exosip_<name>), a name and a filter that says whether an event is the handler's.
//
// Handlers subscribe to KqSipContextManager and are always held by shared pointers. The filter runs
// on the thread that delivers the event (a SIP stack thread, or a sender inside its own stack
// operation) under the stack's event lock and the manager's handler mutex: it must be quick, must not
// subscribe or unsubscribe, must not call into a SIP stack, and may take only locks that are never held
// around a call into one. handlerEvent and the on_exosip_* operations run on background tasks,
// concurrently with each other; each implementor guards its own state. An event the handler calls
// quick (handles_quickly, asked where the filter is and under the same rules) is handled instead on
// the SIP stack thread that received it, right after its delivery, when that thread can (see
// sipstack::Stack::run_after_delivery): that saves a task's wake-up, and the stack's traffic waits
// meanwhile, so only work that never blocks qualifies.
#ifndef AMB_SIP_KQSIPEVENTHANDLERINTERFACE_H
#define AMB_SIP_KQSIPEVENTHANDLERINTERFACE_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sip/KqSipEvent.h"

class KqSipEventHandlerInterface {
public:
    using EventProc = std::function<void(const std::shared_ptr<KqSipEvent>&)>;

    KqSipEventHandlerInterface();
    virtual ~KqSipEventHandlerInterface() = default;
    KqSipEventHandlerInterface(const KqSipEventHandlerInterface&) = delete;
    KqSipEventHandlerInterface& operator=(const KqSipEventHandlerInterface&) = delete;

    // Calls the operation bound to the event's type; any other type does nothing.
    virtual void handlerEvent(std::shared_ptr<KqSipEvent> event);
    // "default".
    virtual std::string sip_handler_name();
    // Whether the event is this handler's; accepts every event unless overridden.
    virtual bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event);
    // Whether handling this accepted event is short and never blocks (no synchronous RPC, no sleep,
    // no lock that is held across slow work): it may then run on the stack's thread. False unless
    // overridden.
    virtual bool handles_quickly(const std::shared_ptr<KqSipEvent>& event);
    // A request that no handler's filter took is refused at once (every request gets a final answer):
    // with the first status (300..699) a subscribed handler names here for it, in subscription order,
    // else 481 when it claims a dialog (a To-tag) and 404 when it does not. This handler's choice for
    // one it knows something about (for instance that its sender may not call here at all); 0 when it
    // has none, as by default. Asked where the filter is, under the same rules.
    virtual int sip_refusal_status(const std::shared_ptr<KqSipEvent>& event);
    // For a request this handler refuses with 405: the methods it does serve there, the refusal's Allow
    // header (RFC 3261 requires one). Empty by default.
    virtual std::string sip_allowed_methods(const std::shared_ptr<KqSipEvent>& event);

    // Every one does nothing unless overridden.
    virtual void on_exosip_registration_success(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_registration_failure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_invite(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_noanswer(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_proceeding(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_ringing(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_answered(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_redirected(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_requestfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_serverfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_globalfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_ack(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_cancelled(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_proceeding(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_answered(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_redirected(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_requestfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_serverfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_message_globalfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_closed(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_call_released(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_proceeding(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_answered(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_redirected(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_requestfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_serverfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_message_globalfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_noanswer(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_proceeding(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_answered(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_redirected(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_requestfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_serverfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_globalfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_subscription_notify(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_in_subscription_new(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_noanswer(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_proceeding(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_answered(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_redirected(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_requestfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_serverfailure(const std::shared_ptr<KqSipEvent>& event);
    virtual void on_exosip_notification_globalfailure(const std::shared_ptr<KqSipEvent>& event);

    // The operation bound to `type` (overrides honoured); empty for a type outside 0..45.
    EventProc getEventProc(eXosip_event_type type);

private:
    void bind(int type, void (KqSipEventHandlerInterface::*proc)(const std::shared_ptr<KqSipEvent>&));

    std::map<eXosip_event_type, EventProc> procs_;
};

#endif
