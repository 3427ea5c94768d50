/*
 * Wraps one stack event for its handlers: every accessor reads the owned event's request, response
 * or header text, and returns a fixed default ("", 0, -1 or false) whenever a message, header or
 * field is missing. Header values prefer the text as received (raw_headers) and fall back to
 * osip's parsed record printed back to text. The weak context is locked only for protocol and
 * port; its name is copied once at construction so describe still works after the context is gone.
 * getEventSource combines the transport's sockaddr with the request's Via to pick the port a
 * device is reached at over TCP.
 */
#include "sip/KqSipEvent.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/jz_string.h"
#include "sip/KqSipContext.h"
#include "sip/sip_text.h"
#include "sip/uri_user.h"

namespace {

// The IP protocol number that getSipProtocol is compared with; any other value keeps the
// datagram's port.
constexpr int kTcpProtocol = 6;

// Maps a null C string to "" so no std::string is ever built from a null pointer.
std::string text_of(const char* s) { return s == nullptr ? std::string() : std::string(s); }

std::string uri_username(osip_uri_t* uri) { return uri == nullptr ? std::string() : text_of(uri->username); }

// Copies the first body by its stored length, so bytes after an embedded NUL are kept; on every
// failure `out` stays unchanged and false is returned.
bool first_body(osip_message_t* msg, std::string& out) {
    osip_body_t* body = nullptr;
    if (msg == nullptr || osip_message_get_body(msg, 0, &body) < 0 || body == nullptr ||
        body->body == nullptr)
        return false;
    out.assign(body->body, body->length);
    return true;
}

// Prints an osip header object with its *_to_str function; "" when absent or unprintable.
template <typename T>
std::string printed(T* header, int (*to_str)(const T*, char**)) {
    char* s = nullptr;
    // A non-zero result from the printer also gives ""; the buffer osip allocates is copied and
    // then released with osip_free.
    if (header == nullptr || to_str(header, &s) != 0 || s == nullptr) return std::string();
    std::string out(s);
    osip_free(s);
    return out;
}

}  // namespace

const char* exosip_event_type_name(int type) { return sipstack::event_type_name(type); }

KqSipEvent::KqSipEvent(std::weak_ptr<KqSipContext> context, std::unique_ptr<eXosip_event_t> event)
    : context_(std::move(context)), event_(std::move(event)) {
    // Cached now because describe must not depend on the context still being alive.
    if (auto ctx = context_.lock()) context_name_ = ctx->getName();
}

int KqSipEvent::getEventType() const { return static_cast<int>(event_->type()); }

std::string KqSipEvent::getEventRequestMethod() const {
    osip_message_t* req = event_->request();
    return req == nullptr ? std::string() : text_of(req->sip_method);
}

std::string KqSipEvent::getEventRequestUriUsername() const {
    osip_message_t* req = event_->request();
    return req == nullptr ? std::string() : uri_username(req->req_uri);
}

std::string KqSipEvent::getEventRequestToUriUsername() const {
    osip_message_t* req = event_->request();
    return req == nullptr || req->to == nullptr ? std::string() : uri_username(req->to->url);
}

std::string KqSipEvent::getEventRequestToTag() const {
    osip_message_t* req = event_->request();
    osip_generic_param_t* tag = nullptr;
    // A To with no tag, or a tag with no value, gives "", which callers read as a request outside
    // any dialog.
    if (req == nullptr || req->to == nullptr || osip_to_get_tag(req->to, &tag) != 0 || tag == nullptr ||
        tag->gvalue == nullptr)
        return std::string();
    return tag->gvalue;
}

std::string KqSipEvent::getEventRequestFromUriUsername() const {
    osip_message_t* req = event_->request();
    if (req == nullptr || req->from == nullptr) return std::string();
    // The device's id. The parser decodes a user's escapes into a C string that a %00 ends: a user
    // with escapes is decoded here instead, whole, from the header as received.
    if (const std::string* from = event_->raw_headers(sipstack::Part::kRequest).find("From")) {
        const std::string_view user = uri_user::raw_user(*from);
        if (user.find('%') != std::string_view::npos) return uri_user::decoded(user);
    }
    return uri_username(req->from->url);
}

bool KqSipEvent::getEventRequestBody(std::string& out) const { return first_body(event_->request(), out); }

std::string KqSipEvent::header_value(osip_message_t* msg, const char* name) const {
    osip_header_t* h = nullptr;
    if (msg == nullptr || osip_message_header_get_byname(msg, name, 0, &h) < 0 || h == nullptr)
        return std::string();
    return text_of(h->hvalue);
}

std::string KqSipEvent::raw_or_printed(const char* name) const {
    osip_message_t* req = event_->request();
    if (req == nullptr) return std::string();
    // Lookup order: received text first, then a printed rendering for From, To and Call-ID, then
    // osip's by-name list for everything else.
    if (const std::string* raw = event_->raw_headers(sipstack::Part::kRequest).find(name)) return *raw;
    // osip keeps these three in dedicated fields, never in its by-name list.
    std::string n(name);
    if (n == "From") return printed<osip_from_t>(req->from, osip_from_to_str);
    if (n == "To") return printed<osip_to_t>(req->to, osip_to_to_str);
    if (n == "Call-ID") return printed<osip_call_id_t>(req->call_id, osip_call_id_to_str);
    return header_value(req, name);
}

std::string KqSipEvent::getEventNote() const { return header_value(event_->request(), "Note"); }
std::string KqSipEvent::getEventDate() const { return header_value(event_->request(), "Date"); }
std::string KqSipEvent::getEventFrom() const { return raw_or_printed("From"); }
std::string KqSipEvent::getEventTo() const { return raw_or_printed("To"); }
std::string KqSipEvent::getEventCallId() const { return raw_or_printed("Call-ID"); }

int KqSipEvent::getEventExpires() const {
    // An absent header gives "", which int_or_zero turns into 0.
    return sip_text::int_or_zero(header_value(event_->request(), "expires").c_str());
}

bool KqSipEvent::getEventAuthorization(sipstack::AuthHeader& out) const {
    osip_message_t* req = event_->request();
    if (req == nullptr) return false;
    // The received text wins so that every scheme and parameter reaches parse_auth_header, not
    // only the fields osip's record keeps.
    if (const std::string* raw = event_->raw_headers(sipstack::Part::kRequest).find("Authorization"))
        return sipstack::parse_auth_header(*raw, &out);
    // A message without received text: the parser's own record (Digest fields only).
    osip_authorization_t* auth = nullptr;
    // Only the first Authorization (index 0) is read.
    if (osip_message_get_authorization(req, 0, &auth) < 0 || auth == nullptr) return false;
    return sipstack::parse_auth_header(printed<osip_authorization_t>(auth, osip_authorization_to_str), &out);
}

int KqSipEvent::getEventResponseStatus() const {
    osip_message_t* res = event_->response();
    return res == nullptr ? -1 : res->status_code;
}

std::string KqSipEvent::getEventResponseReasonPhrase() const {
    osip_message_t* res = event_->response();
    return res == nullptr ? std::string() : text_of(res->reason_phrase);
}

bool KqSipEvent::getEventResponseBody(std::string& out) const { return first_body(event_->response(), out); }

int KqSipEvent::getEventResponseContentType() const {
    osip_message_t* res = event_->response();
    // No content type or subtype gives 0, the same value as SIP_CONTENT_TYPE_OTHER, so callers
    // cannot tell absent from unrecognised.
    if (res == nullptr || res->content_type == nullptr || res->content_type->subtype == nullptr) return 0;
    std::string sub(res->content_type->subtype);
    // Lowercased first, so "MANSCDP+xml" becomes "manscdp+xml" and returns 1. These are substring
    // tests in this order, so a subtype such as "x-sdp" returns 3.
    for (char& c : sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sub.find("manscdp") != std::string::npos) return SIP_CONTENT_TYPE_MANSCDP;
    if (sub.find("mansrtsp") != std::string::npos) return SIP_CONTENT_TYPE_MANSRTSP;
    if (sub.find("sdp") != std::string::npos) return SIP_CONTENT_TYPE_SDP;
    return SIP_CONTENT_TYPE_OTHER;
}

int KqSipEvent::getEventResponseExpires() const {
    return sip_text::int_or_zero(header_value(event_->response(), "expires").c_str());
}

int KqSipEvent::getSipProtocol() const {
    auto ctx = context_.lock();
    // 17 is UDP's IP protocol number: with no context the event counts as UDP, and getEventSource
    // keeps the datagram's port.
    return ctx ? ctx->getProtocol() : 17;
}

int KqSipEvent::getSipPort() const {
    auto ctx = context_.lock();
    // 5060 is SIP's default port.
    return ctx ? ctx->getPort() : 5060;
}

bool KqSipEvent::getEventSource(std::string& ip, uint16_t& port) const {
    const sockaddr_in& from = event_->source;
    char text[INET_ADDRSTRLEN] = "";
    // Every false return comes before ip and port are written; a non-IPv4 source also gives false.
    if (getEventRequest() == nullptr || from.sin_family != AF_INET ||
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)) == nullptr)
        return false;
    ip = text;
    port = ntohs(from.sin_port);
    if (getSipProtocol() != kTcpProtocol) return true;
    // A connection's port is one of many the device may open: it is reached at the port its Via names,
    // unless it asked for rport (this connection's port, which the stack wrote there).
    osip_via_t* via = nullptr;
    // A request with no Via keeps the connection's port already stored in `port`.
    if (osip_message_get_via(getEventRequest(), 0, &via) < 0 || via == nullptr) return true;
    osip_generic_param_t* rport = nullptr;
    // With rport present the connection's port stands.
    if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport) == 0 && rport != nullptr)
        return true;
    uint64_t named = 0;
    // Example: a Via port "5070" sets port 5070; a Via with no port, or one that
    // parse_unsigned_prefix rejects against the 65535 bound, gives 5060.
    port = via->port != nullptr && sip_text::parse_unsigned_prefix(via->port, 65535, &named)
               ? static_cast<uint16_t>(named)
               : 5060;
    return true;
}

std::string KqSipEvent::describe() const {
    int type = getEventType();
    return stringFormat(
        "KqSipEvent[%s]: [%s(%d)=>(tid:%d,did:%d,rid:%d,cid:%d,sid:%d,nid:%d)(req:%p,res:%p,ack:%p)]",
        context_name_.c_str(), exosip_event_type_name(type), type, event_->tid, event_->did, event_->rid,
        event_->cid, event_->sid, event_->nid, static_cast<void*>(event_->request()),
        static_cast<void*>(event_->response()), static_cast<void*>(event_->ack()));
}
