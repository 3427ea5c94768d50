// KqSipSender: the only code that writes SIP. Every request and answer of the gateway goes through
// it, on the stack of a KqSipContext reached through a weak reference (or through an event).
//
// Results: an int; a positive stack id where the operation creates one (cid of an INVITE, tid of a
// MESSAGE, sid of a SUBSCRIBE, rid of a REGISTER), otherwise 0 on success; -1 when the context has
// gone (logged "peCts is null") or the message cannot be built, or the stack's own failing value.
//
// Thread safety: every operation may be called from any thread at once. Each holds a strong
// reference to its context and the context's stack lock from building to sending; operations on
// different contexts do not block each other. The per-device GB 35114 keys are process-wide and
// shared by every instance, under their own mutex (taken after the stack lock, never before).
// Requests to a device that has a key carry Date and Note; answers are never signed.
//
// Answers: a failure answer (300 and above) to a request outside any dialog is stateless (RFC 3261
// 8.2.7, sipstack::Stack::message_send_refusal): once sent, nothing of the request is kept, so refusing
// costs no memory whatever rate anyone sends at, and a retransmitted request is handled, and refused,
// again. Other answers keep their transaction, which answers retransmissions by itself.
//
// Header values (the extra headers, Subject, Event, the REGISTER answer's texts) may hold outside
// text, a channel's name from its device's catalog among them: each is written without its control
// characters, so a CR LF in one cannot add a header.
//
// Ids and filters: the stack produces no event while its lock is held, and the lock is recursive.
// A caller whose event filter must know a returned id (tid, cid, sid) before any answer to it can
// be published holds the context's stack lock (getStack()->lock()) across the send and the store.
#ifndef AMB_SIP_KQSIPSENDER_H
#define AMB_SIP_KQSIPSENDER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/singleton.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipEvent.h"

class KqSipSender : public SingleT<KqSipSender> {
public:
    using Headers = std::map<std::string, std::string>;

    // ---- core, calls and answers ----

    // The address the event's request came from as the transport saw it (KqSipEvent::getEventSource:
    // over UDP the datagram's source, whatever the Via says). 0 with ip and port set; -1 when the
    // context is gone or the event holds no received request.
    int getRegisterIPPort(std::shared_ptr<KqSipEvent> event, std::string& ip, uint16_t& port);
    // INVITE with the extra headers (in key order), Contact = from, an SDP body when sdp is not
    // empty, Date and Note when device_id has a key. A device's call (device_id not empty; empty for a
    // media server) follows the device (FollowDevice). The cid (> 0); -1 when it cannot be built; the
    // stack's value (<= 0) when it cannot be sent.
    int SendCallINVITE(KqSipContext::WPtr context, const std::string& device_id, const std::string& to,
                       const std::string& from, const std::string& route, const std::string& subject,
                       const std::string& sdp, Headers headers);
    // The ACK of the 2xx that confirmed dialog did. 0 when it was sent; -1 when it cannot be built
    // or sent.
    int SendCallACK(KqSipContext::WPtr context, const std::string& device_id, int did,
                    const std::string& sdp);
    // BYE, CANCEL or 603 as the call's state calls for. The stack's result (0 on success); -1 when
    // the context is gone. `id` is not used.
    int CallTerminate(KqSipContext::WPtr context, std::string id, int cid, int did);
    // Answers the INVITE of the event (an SDP body when sdp is not empty; never signed). The stack's
    // result; -1 when the context is gone.
    int SendCallAnswer(std::shared_ptr<KqSipEvent> event, int status, const std::string& sdp);
    // "Application/MANSCDP+xml", "Application/MANSRTSP", "application/sdp", or "".
    static std::string content_type_for(SipContentType type);

    // ---- devices behind NAT ----

    // Our requests inside a device's call or subscription `id` (cid or sid) go where the device
    // registered from (where the INVITE or SUBSCRIBE went, or where its INVITE came from), never to the
    // Contact it names, which behind NAT is a private address; their Request-URI stays that Contact.
    // Over TCP they go on the device's connection as before (sipstack::Stack::follow_peer). 0; the
    // stack's failing value; -1 when the context is gone.
    int FollowDevice(KqSipContext::WPtr context, int id);
    // The device registered again from new_ip:new_port, over UDP on the same context, where it was at
    // old_ip:old_port (its NAT mapping changed): the calls and subscriptions that follow it go there
    // (sipstack::Stack::move_peer). How many moved; the stack's failing value; -1 when the context is gone.
    int MoveDevice(KqSipContext::WPtr context, const std::string& old_ip, uint16_t old_port,
                   const std::string& new_ip, uint16_t new_port);

    // ---- GB 35114 keys and signature ----

    void set_device_vkek(const std::string& device_id, const std::string& key);
    // "" when the device has none.
    std::string get_device_vkek(const std::string& device_id);
    // Adds Date and then Note to an outgoing request when the device has a key; otherwise nothing.
    void sign_note(osip_message_t* message, const std::string& device_id, const std::string& body);

    // ---- MESSAGE, SUBSCRIBE, REGISTER answers ----

    // MESSAGE with a MANSCDP body (none when empty). The tid (> 0); -1 on failure.
    int SendSipMessageRequest(KqSipContext::WPtr context, const std::string& device_id, const std::string& to,
                              const std::string& from, const std::string& body);
    // Answers the request of the event (MESSAGE, NOTIFY, ...). 0 when sent; the stack's failing
    // value; -1 when the context is gone.
    int SendSipMessageAnswer(std::shared_ptr<KqSipEvent> event, int status, const std::string& body);
    // Refuses the request of the event (any method, INVITE included) with a final failure and no body;
    // `allow`, when not empty, goes in an Allow header (a 405 must carry one). Stateless outside a
    // dialog (see the top). 0 when sent; the stack's failing value; -1 when the context is gone.
    int SendRefusal(std::shared_ptr<KqSipEvent> event, int status, const std::string& allow);
    // Follows the device (FollowDevice). The sid (> 0); -1 ("event Empty", "body Empty", a build
    // failure), or the stack's value (<= 0).
    int SendSipSubscribe_InitialSubscribe(KqSipContext::WPtr context, const std::string& device_id,
                                          const std::string& to, const std::string& from,
                                          const std::string& event, const std::string& body, int expires,
                                          const std::string& route, Headers headers);
    // 0 or -1.
    int SendSipSubscribe_refreshSubscribe(KqSipContext::WPtr context, const std::string& device_id, int did,
                                          const std::string& event, const std::string& body, int expires,
                                          Headers headers);
    // 0, or -1 when the context is gone.
    int SipSubscribeRemove(KqSipContext::WPtr context, int did);
    // Answers a REGISTER: WWW-Authenticate and SecurityInfo when not empty; a 2xx also carries
    // Expires and Date. 0 when sent; the failing value of the stack step; -1 when the context is gone.
    int SendSipRegisterAnswer(std::shared_ptr<KqSipEvent> event, int status, int expires,
                              const std::string& www_authenticate, const std::string& security_info);

    // ---- header texts ----

    // Digest realm="<realm>", nonce="<nonce>"; an empty nonce becomes a fresh random token.
    std::string build_www_authenticate_digest(const std::string& realm, const std::string& nonce);
    // Unidirection (mode 2) or Bidirection challenge with random1 (default: a fresh one) and the
    // algorithm (default: the GB 35114 challenge algorithm).
    std::string build_www_authenticate_35114(int mode, const std::string& random1,
                                             const std::string& algorithm);
    // The SecurityInfo of a successful one-way (mode 2) or two-way registration.
    std::string build_security_info(int mode, const std::string& cryptkey, const std::string& random1,
                                    const std::string& random2, const std::string& device_id,
                                    const std::string& sign2, const std::string& algorithm);
    // Capability algorithm="...", keyversion="...".
    std::string build_authorization_capability(const std::string& key_version, const std::string& algorithm);

    // ---- registering with an upstream registrar ----

    // A new registration of `from` at `proxy` (no Contact) with the Authorization text when not
    // empty. The rid (> 0) or -1.
    int SendSipRegister_InitialRegister(KqSipContext::WPtr context, const std::string& from,
                                        const std::string& proxy, int expires,
                                        const std::string& authorization);
    // A refreshing REGISTER of registration rid with the Authorization text when not empty. 0 or -1.
    int SendSipRegister_WithoutAuthorization(KqSipContext::WPtr context, int rid, int expires,
                                             const std::string& authorization);
    int SendSipRegister_WithoutAuthorization(KqSipContext::WPtr context, int rid,
                                             const std::string& authorization);
    // The same. The stack keeps no credentials and answers no challenge by itself, so user and
    // password are not used: the caller answers a challenge with the Authorization text.
    int SendSipRegister_WithAuthorization(KqSipContext::WPtr context, int rid, const std::string& user,
                                          const std::string& password, int expires,
                                          const std::string& authorization);
    int SendSipRegister_WithAuthorization(KqSipContext::WPtr context, int rid, const std::string& user,
                                          const std::string& password, const std::string& authorization);
    // Forgets registration rid. 0, or -1 when the context is gone.
    int RemoveRegister(KqSipContext::WPtr context, int rid);
};

// GB 35114 texts.
extern const char kGb35114ChallengeAlgorithm[];
extern const char kGb35114UnidirectionAlgorithm[];
extern const char kGb35114BidirectionAlgorithm[];

#endif
