// Events delivered by a sipstack::Stack: one per new request, answer, time-out or ended dialog.
//
// An Event owns deep copies of its messages (the stack keeps nothing of it), so it may be moved to and
// read from any thread once Stack::wait_event has returned it. It is not itself synchronised: share it
// read-only (for example behind a shared_ptr) between threads.
#pragma once

#include <sys/time.h>  // osip2 headers need it first

#include <netinet/in.h>

#include "sipstack/osip.h"

#include <cstdint>
#include <memory>
#include <string>

#include "sipstack/raw_headers.h"

namespace sipstack {

// The event types, numbered 0..45 as the gateway's SIP event table; kEventCount (46) is not an event.
enum class EventType : int {
    kRegistrationSuccess = 0,
    kRegistrationFailure,
    kCallInvite,
    kCallReinvite,
    kCallNoanswer,
    kCallProceeding,
    kCallRinging,
    kCallAnswered,
    kCallRedirected,
    kCallRequestfailure,
    kCallServerfailure,
    kCallGlobalfailure,
    kCallAck,
    kCallCancelled,
    kCallMessageNew,
    kCallMessageProceeding,
    kCallMessageAnswered,
    kCallMessageRedirected,
    kCallMessageRequestfailure,
    kCallMessageServerfailure,
    kCallMessageGlobalfailure,
    kCallClosed,
    kCallReleased,
    kMessageNew,
    kMessageProceeding,
    kMessageAnswered,
    kMessageRedirected,
    kMessageRequestfailure,
    kMessageServerfailure,
    kMessageGlobalfailure,
    kSubscriptionNoanswer,
    kSubscriptionProceeding,
    kSubscriptionAnswered,
    kSubscriptionRedirected,
    kSubscriptionRequestfailure,
    kSubscriptionServerfailure,
    kSubscriptionGlobalfailure,
    kSubscriptionNotify,
    kInSubscriptionNew,
    kNotificationNoanswer,
    kNotificationProceeding,
    kNotificationAnswered,
    kNotificationRedirected,
    kNotificationRequestfailure,
    kNotificationServerfailure,
    kNotificationGlobalfailure,
    kEventCount,  // 46
};

// The text name of a type ("EXOSIP_CALL_INVITE" for 2), "EXOSIP_EVENT_COUNT" for 46 and
// "EXOSIP_EVENT_ERROR_TYPE" for any other value. Never null; static storage.
const char* event_type_name(int type);

// Which of an event's three messages.
enum class Part { kRequest, kResponse, kAck };

class Event {
public:
    explicit Event(EventType type) : type_(type) {}
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    EventType type() const { return type_; }

    // Ids are 0 when they do not apply. All four kinds (and rid, nid) come from one process-wide
    // counter, so an id is unique across every Stack of the process and across kinds.
    int tid = 0;  // transaction
    int did = 0;  // dialog
    int cid = 0;  // call (INVITE)
    int sid = 0;  // subscription we sent (SUBSCRIBE)
    int rid = 0;  // registration we sent (REGISTER)
    int nid = 0;  // subscription we received
    // The TCP connection a received request came on (Stack::hold_connection); 0 otherwise.
    uint64_t conn = 0;
    // Where the event's request came from as the transport saw it, whatever its Via says: the
    // datagram's source over UDP, the connection's peer over TCP. sin_family is 0 when the event has
    // no request received from the network (an answer to ours, a time-out, an ACK).
    sockaddr_in source{};

    // The request of the transaction, its last response and the ACK; null when absent. The pointers
    // stay owned by the event and live as long as it does.
    osip_message_t* request() const { return request_; }
    osip_message_t* response() const { return response_; }
    osip_message_t* ack() const { return ack_; }
    osip_message_t* message(Part p) const;

    // The header lines of a message as they arrived on the wire (names and values untouched,
    // including parameters osip's parsers drop). Empty for a message this process built itself.
    const RawHeaders& raw_headers(Part p) const;

    // Takes ownership of msg (may be null), replacing and freeing any earlier one. raw: the received
    // header lines of msg, or empty.
    void set_message(Part p, osip_message_t* msg, RawHeaders raw = RawHeaders());

private:
    EventType type_;
    osip_message_t* request_ = nullptr;
    osip_message_t* response_ = nullptr;
    osip_message_t* ack_ = nullptr;
    RawHeaders raw_[3];
};

}  // namespace sipstack
