/*
 * Turns event type numbers into printable names and defines Event, which owns up to three messages
 * (request, response and ACK), each with its raw headers. set_message swaps a message in and frees
 * the one it displaces, and the destructor frees whatever remains. message and raw_headers only
 * borrow, so callers must not free what they return.
 */
#include "sipstack/event.h"

namespace sipstack {

namespace {
// These are indexed by EventType value, so the order must follow the enum.
const char* const kNames[] = {
    "EXOSIP_REGISTRATION_SUCCESS",
    "EXOSIP_REGISTRATION_FAILURE",
    "EXOSIP_CALL_INVITE",
    "EXOSIP_CALL_REINVITE",
    "EXOSIP_CALL_NOANSWER",
    "EXOSIP_CALL_PROCEEDING",
    "EXOSIP_CALL_RINGING",
    "EXOSIP_CALL_ANSWERED",
    "EXOSIP_CALL_REDIRECTED",
    "EXOSIP_CALL_REQUESTFAILURE",
    "EXOSIP_CALL_SERVERFAILURE",
    "EXOSIP_CALL_GLOBALFAILURE",
    "EXOSIP_CALL_ACK",
    "EXOSIP_CALL_CANCELLED",
    "EXOSIP_CALL_MESSAGE_NEW",
    "EXOSIP_CALL_MESSAGE_PROCEEDING",
    "EXOSIP_CALL_MESSAGE_ANSWERED",
    "EXOSIP_CALL_MESSAGE_REDIRECTED",
    "EXOSIP_CALL_MESSAGE_REQUESTFAILURE",
    "EXOSIP_CALL_MESSAGE_SERVERFAILURE",
    "EXOSIP_CALL_MESSAGE_GLOBALFAILURE",
    "EXOSIP_CALL_CLOSED",
    "EXOSIP_CALL_RELEASED",
    "EXOSIP_MESSAGE_NEW",
    "EXOSIP_MESSAGE_PROCEEDING",
    "EXOSIP_MESSAGE_ANSWERED",
    "EXOSIP_MESSAGE_REDIRECTED",
    "EXOSIP_MESSAGE_REQUESTFAILURE",
    "EXOSIP_MESSAGE_SERVERFAILURE",
    "EXOSIP_MESSAGE_GLOBALFAILURE",
    "EXOSIP_SUBSCRIPTION_NOANSWER",
    "EXOSIP_SUBSCRIPTION_PROCEEDING",
    "EXOSIP_SUBSCRIPTION_ANSWERED",
    "EXOSIP_SUBSCRIPTION_REDIRECTED",
    "EXOSIP_SUBSCRIPTION_REQUESTFAILURE",
    "EXOSIP_SUBSCRIPTION_SERVERFAILURE",
    "EXOSIP_SUBSCRIPTION_GLOBALFAILURE",
    "EXOSIP_SUBSCRIPTION_NOTIFY",
    "EXOSIP_IN_SUBSCRIPTION_NEW",
    "EXOSIP_NOTIFICATION_NOANSWER",
    "EXOSIP_NOTIFICATION_PROCEEDING",
    "EXOSIP_NOTIFICATION_ANSWERED",
    "EXOSIP_NOTIFICATION_REDIRECTED",
    "EXOSIP_NOTIFICATION_REQUESTFAILURE",
    "EXOSIP_NOTIFICATION_SERVERFAILURE",
    "EXOSIP_NOTIFICATION_GLOBALFAILURE",
};
// This checks only the count of names, not their order.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<int>(EventType::kEventCount),
              "one name per event type");
}  // namespace

const char* event_type_name(int type) {
    // kEventCount itself has a name of its own, and any other value outside the range gets the
    // error name.
    if (type >= 0 && type < static_cast<int>(EventType::kEventCount)) return kNames[type];
    if (type == static_cast<int>(EventType::kEventCount)) return "EXOSIP_EVENT_COUNT";
    return "EXOSIP_EVENT_ERROR_TYPE";
}

Event::~Event() {
    if (request_) osip_message_free(request_);
    if (response_) osip_message_free(response_);
    if (ack_) osip_message_free(ack_);
}

osip_message_t* Event::message(Part p) const {
    // A Part value outside the three named ones gives null.
    switch (p) {
        case Part::kRequest: return request_;
        case Part::kResponse: return response_;
        case Part::kAck: return ack_;
    }
    return nullptr;
}

// raw_ is indexed by the Part value.
const RawHeaders& Event::raw_headers(Part p) const { return raw_[static_cast<int>(p)]; }

void Event::set_message(Part p, osip_message_t* msg, RawHeaders raw) {
    // Any Part other than request or response selects the ACK slot.
    osip_message_t** slot = p == Part::kRequest ? &request_ : p == Part::kResponse ? &response_ : &ack_;
    // Storing the pointer already held does not free it. The raw headers are replaced even when
    // msg is null.
    if (*slot && *slot != msg) osip_message_free(*slot);
    *slot = msg;
    raw_[static_cast<int>(p)] = std::move(raw);
}

}  // namespace sipstack
