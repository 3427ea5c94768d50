/*
 * Answers REGISTER requests and registers the gateway with an upstream registrar. It also builds
 * the header texts those exchanges carry: a Digest or GB 35114 challenge, a SecurityInfo and a
 * Capability authorization. The challenge and capability texts are built through
 * sipstack::AuthHeader with quoted values; SecurityInfo is plain concatenation. Callers pass these
 * strings back into SendSipRegisterAnswer or the register methods, which add them as raw header
 * text. Registering follows the stack's rid: the initial call creates it, refreshes reuse it and
 * RemoveRegister forgets it.
 */
#include "common/jz_encode.h"
#include "common/jz_string.h"
#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "sip/KqSipSender.h"
#include "sip/gb35114_text.h"
#include "sip/sender_frame.h"
#include "sipstack/auth_header.h"

// The default algorithm text of a challenge and of a capability when the caller gives none. The
// two texts below are the SecurityInfo defaults for one-way (mode 2) and two-way registrations.
const char kGb35114ChallengeAlgorithm[] =
    "A:SM2;H:SM3;S:SM1/OFB/PKCS5,SM1/CBC/PKCS5,SM4/OFB/PKCS5;SM4/CBC/PKCS5;SI:SM3-SM2";
const char kGb35114UnidirectionAlgorithm[] = "A:SM2;H:SM3";
const char kGb35114BidirectionAlgorithm[] = "A:SM2;H:SM3;S:SM1/OFB/PKCS5;SI:SM3-SM2";

namespace {

// Answers to REGISTERs from anyone (a challenge, a refusal): bounded unless for a registered device.
const kq_log::OutsideLine kAnswerLine("register answer");

// Wraps v in double quotes as given. For example, 3402000000 becomes "3402000000"; nothing inside
// v is changed.
std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// Adds the Authorization text verbatim: the parser would drop every non-Digest parameter.
void add_authorization(osip_message_t* m, const std::string& authorization) {
    if (!authorization.empty()) set_header(m, "Authorization", authorization);
}

// The registered Contacts of the REGISTER, each with the expiry granted (RFC 3261 10.3 step 8).
void add_bindings(osip_message_t* answer, osip_message_t* request, int expires) {
    // A null request (an event without one) adds no Contact.
    if (!request) return;
    for (int i = 0; i < osip_list_size(&request->contacts); ++i) {
        auto* contact = static_cast<osip_contact_t*>(osip_list_get(&request->contacts, i));
        char* uri = nullptr;
        if (!contact || !contact->url || osip_uri_to_str(contact->url, &uri) != 0 || !uri) continue;
        const std::string binding = "<" + std::string(uri) + ">;expires=" + std::to_string(expires);
        osip_free(uri);
        osip_message_set_contact(answer, binding.c_str());
    }
}

}  // namespace

int KqSipSender::SendSipRegisterAnswer(std::shared_ptr<KqSipEvent> event, int status, int expires,
                                       const std::string& www_authenticate,
                                       const std::string& security_info) {
    // A null event gives an empty weak reference and ends at the "peCts is null" check before tid
    // is read.
    SenderFrame stack(event ? event->getSipContext() : KqSipContext::WPtr());
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    const int tid = event->getEventTid();
    MessageGuard answer;
    int ret = stack->message_build_answer(tid, status, answer.out());
    if (ret < 0 || answer.get() == nullptr) {
        CGLOG_ERROR("eXosip_message_build_answer failed");
        // A negative build result is returned unchanged; a null message with a non-negative result
        // becomes -1.
        return ret < 0 ? ret : -1;
    }
    // Written as text: the parser keeps no GB 35114 parameter (random1) of a challenge.
    if (!www_authenticate.empty() &&
        (ret = set_header(answer.get(), "WWW-Authenticate", www_authenticate)) != 0) {
        CGLOG_ERROR("osip_message_set_authorization failed");
        return ret;
    }
    if (!security_info.empty() &&
        (ret = set_header(answer.get(), "SecurityInfo", security_info)) != 0) {
        CGLOG_ERROR("osip_message_set_header[SecurityInfo] failed");
        return ret;
    }
    // Only a 2xx gets Expires, Date and the bindings. A challenge or refusal carries only the
    // WWW-Authenticate and SecurityInfo texts it was given.
    if (status >= 200 && status <= 299) {
        if ((ret = set_header(answer.get(), "Expires", std::to_string(expires))) != 0) {
            CGLOG_ERROR("osip_message_set_expires failed");
            return ret;
        }
        if ((ret = set_header(answer.get(), "Date", gb35114::date_now())) != 0) {
            CGLOG_ERROR("osip_message_set_date failed");
            return ret;
        }
        // With expires 0 (an unregistering) the 2xx still has Expires: 0 and Date but lists no
        // Contact.
        if (expires > 0) add_bindings(answer.get(), event->getEventRequest(), expires);
    }
    // Only the tid and the challenge text are logged, and only when kAnswerLine admits the line.
    if (kAnswerLine.admit()) CGLOG_INFO("SendSipRegisterAnswer tid:%d www:%s", tid, www_authenticate.c_str());
    ret = stack.send_answer(tid, status, answer.release());
    if (ret != 0) {
        CGLOG_ERROR("eXosip_message_send_answer failed");
        return ret;
    }
    return 0;
}

std::string KqSipSender::build_www_authenticate_digest(const std::string& realm, const std::string& nonce) {
    sipstack::AuthHeader h;
    h.scheme = "Digest";
    h.set("realm", quoted(realm));
    // For example, realm 3402000000 with an empty nonce gives Digest realm="3402000000",
    // nonce="..." with a token from random_text(16).
    h.set("nonce", quoted(nonce.empty() ? sipstack::Stack::random_text(16) : nonce));
    return h.to_string();
}

std::string KqSipSender::build_www_authenticate_35114(int mode, const std::string& random1,
                                                      const std::string& algorithm) {
    sipstack::AuthHeader h;
    // Any mode other than 2 gives a Bidirection challenge.
    h.scheme = mode == 2 ? "Unidirection" : "Bidirection";
    // A missing random1 becomes the base64 text of randomString(16). It is set through the
    // sipstack helper rather than AuthHeader::set.
    sipstack::www_authenticate_set_random1(
        &h, quoted(random1.empty() ? base64Encode(randomString(16)) : random1));
    h.set("algorithm", quoted(algorithm.empty() ? kGb35114ChallengeAlgorithm : algorithm));
    return h.to_string();
}

std::string KqSipSender::build_security_info(int mode, const std::string& cryptkey,
                                             const std::string& random1, const std::string& random2,
                                             const std::string& device_id, const std::string& sign2,
                                             const std::string& algorithm) {
    // Mode 2 uses only cryptkey and algorithm, ignoring random1, random2, device_id and sign2.
    // Parameters are joined with commas and no spaces, as in Unidirection
    // cryptkey="k",algorithm="A:SM2;H:SM3".
    if (mode == 2)
        return "Unidirection cryptkey=" + quoted(cryptkey) +
               ",algorithm=" + quoted(algorithm.empty() ? kGb35114UnidirectionAlgorithm : algorithm);
    return "Bidirection random1=" + quoted(random1) + ",random2=" + quoted(random2) +
           ",deviceid=" + quoted(device_id) + ",cryptkey=" + quoted(cryptkey) + ",sign2=" + quoted(sign2) +
           ",algorithm=" + quoted(algorithm.empty() ? kGb35114BidirectionAlgorithm : algorithm);
}

std::string KqSipSender::build_authorization_capability(const std::string& key_version,
                                                        const std::string& algorithm) {
    sipstack::AuthHeader h;
    h.scheme = "Capability";
    h.set("algorithm", quoted(algorithm.empty() ? kGb35114ChallengeAlgorithm : algorithm));
    // keyversion is set through the sipstack helper, after algorithm.
    sipstack::authorization_set_keyversion(&h, quoted(key_version));
    return h.to_string();
}

int KqSipSender::SendSipRegister_InitialRegister(KqSipContext::WPtr context, const std::string& from,
                                                 const std::string& proxy, int expires,
                                                 const std::string& authorization) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard request;
    // The empty argument is the Contact, so the REGISTER carries none. A rid of 0 or below, or no
    // message, counts as a build failure.
    int rid = stack->register_build_initial_register(request.out(), from, proxy, "", expires);
    if (rid <= 0 || request.get() == nullptr) {
        CGLOG_ERROR("eXosip_register_build_initial_register failed, %d", rid);
        return -1;
    }
    add_authorization(request.get(), authorization);
    // When the send fails the caller gets -1, not the rid.
    if (stack->register_send_register(rid, request.release()) != 0) {
        CGLOG_ERROR("eXosip_register_send_register failed");
        return -1;
    }
    return rid;
}

int KqSipSender::SendSipRegister_WithoutAuthorization(KqSipContext::WPtr context, int rid, int expires,
                                                      const std::string& authorization) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard request;
    // The refresh reuses registration rid. The three-argument overload passes expires 0 into this
    // call.
    if (stack->register_build_register(rid, expires, request.out()) < 0 || request.get() == nullptr) {
        CGLOG_ERROR("eXosip_register_build_register failed, rid = %d", rid);
        return -1;
    }
    add_authorization(request.get(), authorization);
    if (stack->register_send_register(rid, request.release()) != 0) {
        CGLOG_ERROR("eXosip_register_send_register failed");
        return -1;
    }
    return 0;
}

int KqSipSender::SendSipRegister_WithoutAuthorization(KqSipContext::WPtr context, int rid,
                                                      const std::string& authorization) {
    return SendSipRegister_WithoutAuthorization(std::move(context), rid, 0, authorization);
}

int KqSipSender::SendSipRegister_WithAuthorization(KqSipContext::WPtr context, int rid, const std::string&,
                                                   const std::string&, int expires,
                                                   const std::string& authorization) {
    return SendSipRegister_WithoutAuthorization(std::move(context), rid, expires, authorization);
}

int KqSipSender::SendSipRegister_WithAuthorization(KqSipContext::WPtr context, int rid,
                                                   const std::string& user, const std::string& password,
                                                   const std::string& authorization) {
    return SendSipRegister_WithAuthorization(std::move(context), rid, user, password, 0, authorization);
}

int KqSipSender::RemoveRegister(KqSipContext::WPtr context, int rid) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    // The stack's result is returned unchanged.
    return stack->register_remove(rid);
}
