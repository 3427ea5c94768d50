// KqSipEvent: one event of a SIP context's stack (a new request, an answer to a request we sent, a
// time-out, an ended dialog), shared by every handler that takes it.
//
// The event owns the stack's event (its own copies of request, last response and ACK, and the header
// text as received) and a weak reference to the context it came from. Accessors only read, never
// take the stack's lock, and are safe from several threads at once; a missing message or header
// gives the default each accessor names, never an error.
#ifndef AMB_SIP_KQSIPEVENT_H
#define AMB_SIP_KQSIPEVENT_H

#include <memory>
#include <string>

#include "sipstack/auth_header.h"
#include "sipstack/event.h"

#include "sipstack/osip.h"

class KqSipContext;

// The kinds of SIP body.
enum SipContentType : int {
    SIP_CONTENT_TYPE_OTHER = 0,
    SIP_CONTENT_TYPE_MANSCDP = 1,   // "Application/MANSCDP+xml"
    SIP_CONTENT_TYPE_MANSRTSP = 2,  // "Application/MANSRTSP"
    SIP_CONTENT_TYPE_SDP = 3,       // "application/sdp"
};

using eXosip_event_t = sipstack::Event;
using eXosip_event_type = sipstack::EventType;

// "EXOSIP_CALL_INVITE" for 2, ..., "EXOSIP_EVENT_COUNT" for 46, "EXOSIP_EVENT_ERROR_TYPE" otherwise.
const char* exosip_event_type_name(int type);

class KqSipEvent : public std::enable_shared_from_this<KqSipEvent> {
public:
    // Takes ownership of `event` (may not be null).
    KqSipEvent(std::weak_ptr<KqSipContext> context, std::unique_ptr<eXosip_event_t> event);
    KqSipEvent(const KqSipEvent&) = delete;
    KqSipEvent& operator=(const KqSipEvent&) = delete;

    int getEventType() const;
    std::weak_ptr<KqSipContext> getSipContext() const { return context_; }
    // Still owned by this event.
    eXosip_event_t* getEvent() const { return event_.get(); }
    int getEventTid() const { return event_->tid; }
    int getEventDid() const { return event_->did; }
    int getEventCid() const { return event_->cid; }
    int getEventSid() const { return event_->sid; }
    // The TCP connection the request came on (KqSipContext::holdConnection); 0 over UDP.
    uint64_t getEventConnection() const { return event_->conn; }

    // The request of the event; null when there is none.
    osip_message_t* getEventRequest() const { return event_->request(); }
    std::string getEventRequestMethod() const;
    std::string getEventRequestUriUsername() const;
    std::string getEventRequestToUriUsername() const;
    // The device's id, its %-escapes decoded whole (sip/uri_user.h): a %00 is a NUL in it, not its end.
    std::string getEventRequestFromUriUsername() const;
    // The request's To-tag: not empty when the request claims a dialog.
    std::string getEventRequestToTag() const;
    // True with the request's first body in `out`; false (out untouched) when there is none.
    bool getEventRequestBody(std::string& out) const;

    // Header values of the request ("" when absent). From, To and Call-ID are the text as received
    // (what a device's Note digest covers), or the stack's printing when no received text exists.
    std::string getEventNote() const;
    std::string getEventDate() const;
    std::string getEventFrom() const;
    std::string getEventTo() const;
    std::string getEventCallId() const;
    // The request's Expires as a base-10 number; 0 when absent or not a number.
    int getEventExpires() const;

    // Where the request came from as the transport saw it, never what its Via says: over UDP the
    // datagram's source IP and port. Over TCP the connection's IP with the port its Via names (rport:
    // the connection's; none: 5060), where a new connection reaches the device. False (ip and port
    // untouched) when the event holds no request received from the network.
    bool getEventSource(std::string& ip, uint16_t& port) const;

    // The request's first Authorization header as received, scheme and every parameter (the GB 35114
    // ones included). False when there is none or it does not parse.
    bool getEventAuthorization(sipstack::AuthHeader& out) const;

    // The last response: status (-1 when none), reason ("" when none), first body.
    int getEventResponseStatus() const;
    std::string getEventResponseReasonPhrase() const;
    bool getEventResponseBody(std::string& out) const;
    // SipContentType of the response body from its Content-Type subtype; 0 when unknown or absent.
    int getEventResponseContentType() const;
    int getEventResponseExpires() const;

    // The source context's protocol (17 when it is gone) and port (5060 when it is gone).
    int getSipProtocol() const;
    int getSipPort() const;

    // One line for logs.
    std::string describe() const;

private:
    std::string header_value(osip_message_t* msg, const char* name) const;
    std::string raw_or_printed(const char* name) const;

    std::string context_name_;
    std::weak_ptr<KqSipContext> context_;
    std::unique_ptr<eXosip_event_t> event_;
};

#endif
