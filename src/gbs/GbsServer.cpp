/*
 * Serves the SIP side of a GB platform: it takes REGISTER, MESSAGE and NOTIFY requests naming the
 * platform id, answers REGISTERs by digest or by GB 35114 certificate checks, checks signed
 * MESSAGEs, and hands accepted traffic to the GbsDeviceManager singleton. apply_config fills
 * options_ before start subscribes the server to the SIP context manager, so the filter and every
 * handler read a configured id, realm, password and auth mode. Digest nonces and 35114 randoms
 * live in challenges_, seen MESSAGE signatures in signed_messages_, per-device keys in sender_,
 * and closures of the server's own MESSAGEs in responses_ under their transaction id until an
 * answer or failure event takes them. A 35114 REGISTER moves through chained certificate-service
 * callbacks (verify, encrypt, then sign for the two-way case), and each step answers 500 or 401
 * itself when it fails.
 */
#include "gbs/GbsServer.h"

#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <string_view>

#include "cache/db_impl.h"
#include "common/jz_encode.h"
#include "common/jz_string.h"
#include "common/jz_time.h"
#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "common/text_controls.h"
#include "config/config.h"
#include "gbs/GbsCertClient.h"
#include "gbs/GbsDeviceManager.h"
#include "jz_gbs_device.pb.h"
#include "runtime/bthread_task.h"
#include "sip/KqDigest.h"
#include "sip/KqGmssl.h"
#include "sip/KqSipContextManager.h"

DEFINE_int32(sip_timer_t1, 100, "not read: the SIP retransmission timer T1 is sip_t1_ms");
DEFINE_int32(sip_subscription_time, 90, "not read: SUBSCRIBEs ask for 600 s");

// ---------------------------------------------------------------------------------------------------
// Options and routing

namespace {

// The standard text-to-int reading; false when there is no leading number or it leaves int32.
bool decimal_number(const std::string& text, int32_t* out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared because strtol only sets it on overflow; a stale ERANGE from earlier work
    // would otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    // Only a leading number is needed: "3600s" gives 3600, "abc" gives false, and "-5" gives -5;
    // where long is 64 bits, "3000000000" parses but is above INT32_MAX and is refused.
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Every leading and trailing double quote removed.
std::string unquoted(const std::string* value) { return value ? trimToken(*value, "\"") : std::string(); }

GbsDeviceManager* device_manager() { return SingleT<GbsDeviceManager>::constructor(); }

// Anyone can send a REGISTER or a MESSAGE: the lines of those that do not end in a registration, or
// that come from no registered device, are bounded (common/kq_log/outside_lines.h).
const kq_log::OutsideLine kBadIdLine("device id with control characters");
const kq_log::OutsideLine kRegisterLine("register refused or challenged");
const kq_log::OutsideLine kMessageLine("message refused");

}  // namespace

// The flags are read once here, so the challenge lifetime and count, the signed-message date
// window and the replay capacity are fixed for the life of this server.
GbsServer::GbsServer()
    : challenges_(std::chrono::seconds(FLAGS_register_challenge_expire_s),
                  static_cast<size_t>(FLAGS_register_challenge_max)),
      signed_messages_(std::chrono::seconds(FLAGS_signed_message_date_window_s),
                       static_cast<size_t>(FLAGS_signed_message_replay_max)) {}

void GbsServer::apply_config(const kestrolan::kq::GBConfigInfo& config) {
    options_.started = true;
    options_.ip = config.private_ip();
    options_.id = config.id();
    // The first ten characters of the id; a shorter id gives itself whole, as substr clamps the
    // count.
    options_.realm = options_.id.substr(0, 10);
    options_.password = config.password();
    // Any other text, the empty string included, selects digest authentication.
    if (config.auth() == "none")
        options_.auth_type = jz::AUTH_TYPE_NONE;
    else if (config.auth() == "unidirection")
        options_.auth_type = jz::AUTH_TYPE_UNIDIRECTION;
    else if (config.auth() == "bidirection")
        options_.auth_type = jz::AUTH_TYPE_BIDIRECTION;
    else
        options_.auth_type = jz::AUTH_TYPE_DIGEST;
    // Only an unparsable or out-of-range value falls back to 3600; "0" or a negative number is
    // kept as given.
    if (!decimal_number(config.expires(), &options_.expires)) options_.expires = 3600;
    // The subscription period is not taken from the config.
    options_.subscribe_expires = 600;
    if (!decimal_number(config.keepalive_interval(), &options_.keepalive_interval))
        options_.keepalive_interval = 60;
    if (!decimal_number(config.keepalive_timeout_times(), &options_.keepalive_timeout_times))
        options_.keepalive_timeout_times = 3;
}

SStatus GbsServer::start() { return start(*SingleT<Config>::constructor()->getGBConfig()); }

// Config is applied before subscribing so the first event delivered already meets the configured
// id in sip_message_filter.
SStatus GbsServer::start(const kestrolan::kq::GBConfigInfo& config) {
    apply_config(config);
    SingleT<KqSipContextManager>::constructor()->subscribe(shared_from_this());
    register_this(1000);
    return SStatus();
}

namespace {

// What the server has work for: the requests it takes (REGISTER, MESSAGE, NOTIFY), the answers to its
// own MESSAGE and SUBSCRIBE requests, and the NOTIFYs of its subscriptions. Anything else that names
// the platform is left to other handlers, or refused by the publisher when nobody takes it.
bool served(const KqSipEvent& event) {
    using sipstack::EventType;
    // A new transaction counts only for the three request methods; for everything else the event
    // type alone decides.
    const auto type = static_cast<EventType>(event.getEventType());
    if (type == EventType::kMessageNew) {
        const osip_message_t* request = event.getEventRequest();
        return request != nullptr &&
               (MSG_IS_REGISTER(request) || MSG_IS_MESSAGE(request) || MSG_IS_NOTIFY(request));
    }
    // The two range tests rely on the message-answer and subscription event kinds being contiguous
    // in the enum in this order, from Proceeding to Globalfailure and from Noanswer to Notify.
    return (type >= EventType::kMessageProceeding && type <= EventType::kMessageGlobalfailure) ||
           (type >= EventType::kSubscriptionNoanswer && type <= EventType::kSubscriptionNotify);
}

}  // namespace

// An event is this server's when the platform id is the user part of its request URI, From or To,
// and served accepts its kind; both must hold.
bool GbsServer::sip_message_filter(const std::shared_ptr<KqSipEvent>& event) {
    const std::string& id = options_.id;
    return (event->getEventRequestUriUsername() == id || event->getEventRequestFromUriUsername() == id ||
            event->getEventRequestToUriUsername() == id) &&
           served(*event);
}

// Returns the status to refuse with, or 0 to ask for none from here: an unknown sender or one
// whose status is not alive gets 403, a live device addressing the platform in the URI or To gets
// 405, and a live device addressing it only in From gets 0.
int GbsServer::sip_refusal_status(const std::shared_ptr<KqSipEvent>& event) {
    // A request inside a dialog is the dialog's business.
    if (!event->getEventRequestToTag().empty()) return 0;
    auto status =
        device_manager()->status_manager().get_device_status(event->getEventRequestFromUriUsername());
    if (!status || !status->is_alive()) return 403;
    const std::string& id = options_.id;
    if (event->getEventRequestUriUsername() == id || event->getEventRequestToUriUsername() == id) return 405;
    return 0;
}

// The fixed list matches the request methods served lets through as new transactions.
std::string GbsServer::sip_allowed_methods(const std::shared_ptr<KqSipEvent>&) {
    return "REGISTER, MESSAGE, NOTIFY";
}

// Answered events are quick only when a parked closure wants no work on success; of new requests,
// every REGISTER, and a MESSAGE only when it is a keepalive from a device with no key; everything
// else is false.
bool GbsServer::handles_quickly(const std::shared_ptr<KqSipEvent>& event) {
    if (event->getEventType() == static_cast<int>(sipstack::EventType::kMessageAnswered)) {
        // The 2xx to a query whose closure only acts on failure.
        std::shared_ptr<MessageClosure> closure = responses_.find_closure(event->getEventTid());
        return closure && closure->quiet_on_success();
    }
    if (event->getEventType() != static_cast<int>(sipstack::EventType::kMessageNew)) return false;
    osip_message_t* request = event->getEventRequest();
    if (request != nullptr && MSG_IS_REGISTER(request)) return true;  // GB 35114 goes on to a task there
    osip_body_t* body = nullptr;
    if (request == nullptr || !MSG_IS_MESSAGE(request) || osip_message_get_body(request, 0, &body) < 0 ||
        body == nullptr || body->body == nullptr)
        return false;
    // A signed request's check is public-key work: that one stays on a task.
    static constexpr std::string_view kKeepalive = "<CmdType>Keepalive</CmdType>";
    // The body is searched by its length, not as a C string; a keepalive from a device holding a
    // key goes through check_message_auth, so it is not counted as quick.
    return std::string_view(body->body, body->length).find(kKeepalive) != std::string_view::npos &&
           sender_.get_device_vkek(event->getEventRequestFromUriUsername()).empty();
}

void GbsServer::on_exosip_message_new(const std::shared_ptr<KqSipEvent>& event) {
    std::string method = event->getEventRequestMethod();
    // A device id is an id, never text that could break a line it is written into, for a protocol
    // or for whoever reads it (a NEL or U+2028 in UTF-8 included).
    const std::string device_id = event->getEventRequestFromUriUsername();
    if (text_controls::has_control(device_id)) {
        // Streamed, not printf'd: a NUL in the id is written (escaped) with what follows it.
        if (kBadIdLine.admit()) KQLOG_WARN << method << " 设备ID含控制字符[" << device_id << "], 拒绝";
        // Refused before any logging scope or handler is entered, so nothing keyed by this id is
        // looked up.
        send_answer(event, 400, "");
        return;
    }
    // The lines of a registered device's requests are all written; anyone else's are bounded.
    kq_log::TrustedSender trusted(device_manager()->sent_by_registered_device(event));
    if (method == "REGISTER") {
        handlerRegisterRequest(event);
    } else if (method == "MESSAGE") {
        handlerMessageRequest(event);
    } else if (method == "NOTIFY") {
        device_manager()->handle_notify(event);
    } else {
        // No answer is sent from here for another method.
        CGLOG_WARN("on_exosip_message_new => Unsupported Method [%s]", method.c_str());
    }
}

void GbsServer::complete_message(const std::shared_ptr<KqSipEvent>& event, bool ok, const char* func) {
    // take_closure removes the entry, so a second final event for the same transaction finds
    // nothing and only logs the warning below.
    std::shared_ptr<MessageClosure> closure = responses_.take_closure(event->getEventTid());
    if (closure) {
        closure->Run(ok, event);
        return;
    }
    KqHollines::cglog(__FILE__, __LINE__, func, KqHollines::kWarning, "意外的消息响应");
}

void GbsServer::on_exosip_message_answered(const std::shared_ptr<KqSipEvent>& event) {
    complete_message(event, true, "on_exosip_message_answered");
}
void GbsServer::on_exosip_message_requestfailure(const std::shared_ptr<KqSipEvent>& event) {
    complete_message(event, false, "on_exosip_message_requestfailure");
}
// Redirects, server failures and global failures all reach the closure as a failure, the same as a
// 4xx.
void GbsServer::on_exosip_message_redirected(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_message_requestfailure(event);
}
void GbsServer::on_exosip_message_serverfailure(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_message_requestfailure(event);
}
void GbsServer::on_exosip_message_globalfailure(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_message_requestfailure(event);
}

// A subscription with no answer is treated as refused.
void GbsServer::on_exosip_subscription_noanswer(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_subscription_requestfailure(event);
}
void GbsServer::on_exosip_subscription_answered(const std::shared_ptr<KqSipEvent>& event) {
    device_manager()->handle_subscription(true, event);
}
void GbsServer::on_exosip_subscription_redirected(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_subscription_requestfailure(event);
}
void GbsServer::on_exosip_subscription_requestfailure(const std::shared_ptr<KqSipEvent>& event) {
    device_manager()->handle_subscription(false, event);
}
void GbsServer::on_exosip_subscription_serverfailure(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_subscription_requestfailure(event);
}
void GbsServer::on_exosip_subscription_globalfailure(const std::shared_ptr<KqSipEvent>& event) {
    on_exosip_subscription_requestfailure(event);
}
// The scope covers the device manager's handling, so a registered device's NOTIFY lines are
// written in full.
void GbsServer::on_exosip_subscription_notify(const std::shared_ptr<KqSipEvent>& event) {
    kq_log::TrustedSender trusted(device_manager()->sent_by_registered_device(event));
    device_manager()->handle_notify(event);
}

void GbsServer::send_message(KqSipContext::WPtr context, const std::string& device_id, const std::string& to,
                             const std::string& body, std::shared_ptr<MessageClosure> closure) {
    std::string from = getPlatformSipUri(context);
    // The stack holds back events about a request sent under its lock until the lock is let go, so
    // parking the closure under the same lock as the send means the answer always finds it.
    std::shared_ptr<KqSipContext> ctx = context.lock();
    // With the context gone no lock is taken and the send is still attempted with the weak
    // pointer.
    sipstack::Stack* stack = ctx ? ctx->getStack() : nullptr;
    if (stack) stack->lock();
    int tid = sender_.SendSipMessageRequest(context, device_id, to, from, body);
    // Only a positive tid is a sent request; the closure is parked before unlock so the answer
    // event, held back until then, finds it.
    if (tid > 0 && closure) responses_.add_closure(tid, closure);
    if (stack) stack->unlock();
    // A failed send runs the closure with a null event, after the lock is released; closures must
    // accept that null.
    if (tid <= 0 && closure) closure->Run(false, nullptr);
}

void GbsServer::send_answer(const std::shared_ptr<KqSipEvent>& event, int status, const std::string& body) {
    // The stack answered a NOTIFY inside one of our subscriptions as it arrived; a second answer can
    // only fail.
    if (event->getEventType() == static_cast<int>(sipstack::EventType::kSubscriptionNotify)) return;
    sender_.SendSipMessageAnswer(event, status, body);
}

std::string GbsServer::getPlatformSipUri(KqSipContext::WPtr context) const {
    std::shared_ptr<KqSipContext> ctx = context.lock();
    // 5060 stands in for the port when the context no longer exists, giving sip:id@ip:5060.
    unsigned port = ctx ? ctx->getPort() : 5060;
    return "sip:" + options_.id + "@" + options_.ip + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------------------------------
// REGISTER

void GbsServer::register_answer(const std::shared_ptr<KqSipEvent>& event, int status, int expires,
                                const std::string& www_authenticate, const std::string& security_info) {
    // Every REGISTER answer in this file goes through here, so all of them reach the device
    // through sender_.
    sender_.SendSipRegisterAnswer(event, status, expires, www_authenticate, security_info);
}

// Precedence: an Expires header gives the event's value; otherwise a Contact expires parameter
// that parses and is not negative; otherwise the configured default. A Contact ;expires=120 gives
// 120, while ;expires=-1 or ;expires=x gives options_.expires.
int GbsServer::register_expires(const std::shared_ptr<KqSipEvent>& event) const {
    osip_message_t* request = event->getEventRequest();
    if (request) {
        osip_header_t* header = nullptr;
        if (osip_message_get_expires(request, 0, &header) >= 0 && header && header->hvalue)
            return event->getEventExpires();
        osip_contact_t* contact = nullptr;
        if (osip_message_get_contact(request, 0, &contact) >= 0 && contact) {
            osip_generic_param_t* param = nullptr;
            int32_t value = 0;
            if (osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) >= 0 && param &&
                param->gvalue && decimal_number(param->gvalue, &value) && value >= 0)
                return value;
        }
    }
    return options_.expires;
}

void GbsServer::handlerRegisterRequest(const std::shared_ptr<KqSipEvent>& event) {
    osip_message_t* request = event->getEventRequest();
    // A REGISTER that cannot name its device is refused at once: left unanswered, each would hold its
    // place of the SIP port until reaped, and anyone can send them.
    if (!request || !request->from || !request->from->url || !request->from->url->username) {
        if (kRegisterLine.admit()) CGLOG_ERROR("注册平台ID缺失");
        send_answer(event, 400, "");
        return;
    }
    std::string device_id = event->getEventRequestFromUriUsername();
    std::string ip;
    uint16_t port = 0;
    // Fills ip and port for the registering device; an empty ip or zero port is refused just
    // below.
    sender_.getRegisterIPPort(event, ip, port);
    if (device_id.empty() || ip.empty() || port == 0) {
        if (kRegisterLine.admit())
            CGLOG_ERROR("注册信息缺失 ID[%s] IP[%s] Port[%hu]", device_id.c_str(), ip.c_str(), port);
        send_answer(event, 400, "");
        return;
    }
    int32_t expires = register_expires(event);

    // A device's own auth type stored in the DB overrides the platform-wide mode; only a failed
    // lookup falls back to options_.auth_type.
    int32_t mode = jz::AUTH_TYPE_DIGEST;
    if (!SingleT<DBImpl>::constructor()->get_device_auth_type(device_id, &mode).ok())
        mode = options_.auth_type;

    if (mode == jz::AUTH_TYPE_DIGEST) {
        handle_digest(event, device_id, ip, port, expires);
    } else if (mode == jz::AUTH_TYPE_UNIDIRECTION || mode == jz::AUTH_TYPE_BIDIRECTION) {
        // Public-key work and the certificate service: on a task, never on the SIP thread that may
        // have handed this REGISTER over.
        auto self = shared_from_this();
        // Everything is captured by value and self holds the server, so the task outlives this
        // handler and the event safely.
        BthreadTask::start([self, event, mode, device_id, ip, port, expires] {
            self->handle_gb35114(event, mode, device_id, ip, port, expires);
        });
    } else {
        if (kRegisterLine.admit())
            CGLOG_WARN("设备禁止接入 ID[%s] IP[%s] Port[%hu]", device_id.c_str(), ip.c_str(), port);
        // Any other mode, AUTH_TYPE_NONE included, gets a 401 without a challenge, so the device
        // has nothing to answer.
        register_answer(event, 401, 3600, "", "");
    }
}

void GbsServer::digest_challenge(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id,
                                 const std::string& ip, uint16_t port, int32_t expires, bool stale) {
    // The nonce is recorded for this device before the 401 goes out, so the device's reply finds
    // it in challenges_.
    std::string nonce = randomString(32);
    challenges_.issue(nonce, device_id);
    std::string text = sender_.build_www_authenticate_digest(options_.id, nonce);
    // stale=true tells the device its credentials were right and only the nonce must change, so it
    // may answer the new nonce without treating the 401 as a wrong password.
    if (stale) text += ", stale=true";
    if (kRegisterLine.admit())
        CGLOG_INFO("注册响应www_authenticate ID[%s] IP[%s] Port[%hu] => %s", device_id.c_str(), ip.c_str(),
                   port, text.c_str());
    register_answer(event, 401, expires, text, "");
}

void GbsServer::handle_digest(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id,
                              const std::string& ip, uint16_t port, int32_t expires) {
    sipstack::AuthHeader auth;
    if (!event->getEventAuthorization(auth)) {
        digest_challenge(event, device_id, ip, port, expires, false);
        return;
    }
    // A non-Digest scheme gets a bare 401 with no new challenge.
    if (auth.scheme != "Digest") {
        if (kRegisterLine.admit()) CGLOG_WARN("Digest鉴权方式不匹配[%s]", auth.scheme.c_str());
        register_answer(event, 401, 3600, "", "");
        return;
    }
    // Credentials are good only for the device they were issued to, in the realm we named, and only
    // against a challenge of ours that is still unspent: another device's captured Authorization, a
    // made-up, old or used nonce gets a new challenge.
    std::string username = unquoted(auth.find("username"));
    std::string realm = unquoted(auth.find("realm"));
    std::string nonce = unquoted(auth.find("nonce"));
    if (username != device_id || realm != options_.id) {
        if (kRegisterLine.admit())
            CGLOG_WARN("Digest鉴权用户或realm无效 ID[%s] username[%s] realm[%s]", device_id.c_str(),
                       username.c_str(), realm.c_str());
        digest_challenge(event, device_id, ip, port, expires, false);
        return;
    }
    // The password is checked before the nonce so a correct answer to an expired or unknown nonce
    // can be challenged again with stale=true.
    const bool password_ok = check_digest_auth(event->getEvent(), options_.password);
    // valid only looks the nonce up for this device; the spending happens in use below, after the
    // password has passed.
    if (!challenges_.valid(nonce, device_id)) {
        if (kRegisterLine.admit()) CGLOG_WARN("Digest鉴权nonce无效 ID[%s]", device_id.c_str());
        digest_challenge(event, device_id, ip, port, expires, password_ok);
        return;
    }
    if (!password_ok) {
        if (kRegisterLine.admit())
            CGLOG_WARN("Digest鉴权失败 ID[%s] IP[%s] Port[%hu]", device_id.c_str(), ip.c_str(), port);
        digest_challenge(event, device_id, ip, port, expires, false);
        return;
    }
    // With qop the nonce serves every request of strictly increasing count; without, one only.
    uint64_t nc = 0;
    if (!unquoted(auth.find("qop")).empty()) {
        // nc is hexadecimal: "00000001" is 1 and "0000000a" is 10; a missing or unparsable count
        // gives 0, which gets a fresh challenge.
        nc = std::strtoull(unquoted(auth.find("nc")).c_str(), nullptr, 16);
        if (nc == 0) {
            digest_challenge(event, device_id, ip, port, expires, false);
            return;
        }
    }
    // A refusal here means a real nonce and a correct password replayed or with a count that did
    // not rise, hence stale=true.
    if (!challenges_.use(nonce, device_id, nc)) {
        if (kRegisterLine.admit()) CGLOG_WARN("Digest鉴权nonce已使用 ID[%s]", device_id.c_str());
        digest_challenge(event, device_id, ip, port, expires, true);
        return;
    }
    // The device authenticates without a key now: a key of an earlier GB 35114 registration would
    // refuse its unsigned MESSAGEs.
    sender_.set_device_vkek(device_id, "");
    // Authenticated: the lines of its registration are a registered device's.
    kq_log::TrustedSender trusted;
    // The callback captures event and expires by reference, so it is only good while this call is
    // running.
    device_manager()->handle_register(event, ip, port, expires, jz::AUTH_TYPE_DIGEST,
                                      [&] { register_answer(event, 200, expires, "", ""); });
}

bool GbsServer::check_digest_auth(eXosip_event_t* event, const std::string& password) {
    osip_message_t* request = event ? event->request() : nullptr;
    if (!request) return false;
    sipstack::AuthHeader auth;
    // The Authorization header as received is preferred; only when the raw headers lack one is
    // osip's parsed header written back to text and parsed again.
    const std::string* raw = event->raw_headers(sipstack::Part::kRequest).find("Authorization");
    if (raw) {
        if (!sipstack::parse_auth_header(*raw, &auth)) return false;
    } else {
        osip_authorization_t* parsed = nullptr;
        char* text = nullptr;
        if (osip_message_get_authorization(request, 0, &parsed) < 0 || !parsed ||
            osip_authorization_to_str(parsed, &text) != 0 || !text)
            return false;
        bool ok = sipstack::parse_auth_header(text, &auth);
        // The text from osip_authorization_to_str is freed whether or not it parsed.
        osip_free(text);
        if (!ok) return false;
    }
    std::string username = unquoted(auth.find("username"));
    std::string realm = unquoted(auth.find("realm"));
    std::string nonce = unquoted(auth.find("nonce"));
    std::string uri = unquoted(auth.find("uri"));
    std::string response = unquoted(auth.find("response"));
    std::string algorithm = unquoted(auth.find("algorithm"));
    std::string cnonce = unquoted(auth.find("cnonce"));
    std::string nc = unquoted(auth.find("nc"));
    std::string qop = unquoted(auth.find("qop"));
    // A request with no method is hashed with an empty one and so will not match a device's
    // response.
    const char* method = request->sip_method ? request->sip_method : "";

    HASHHEX ha1;
    // HA1 comes from the configured platform password, with whatever algorithm the device named
    // and its cnonce.
    digest_calc_ha1(algorithm.c_str(), username.c_str(), realm.c_str(), password.c_str(), nonce.c_str(),
                    cnonce.c_str(), ha1);
    // Zeroed for qop auth or no qop; only auth-int fills it with the body hash.
    HASHHEX entity = {0};
    if (strcasecmp(qop.c_str(), "auth-int") == 0) {
        // auth-int covers the body too.
        osip_body_t* body = nullptr;
        if (osip_message_get_body(request, 0, &body) >= 0 && body && body->body) {
            digest_calc_hentity(body->body, body->length, entity);
        } else {
            // A missing body is hashed as an empty one.
            digest_calc_hentity("", 0, entity);
        }
    }
    HASHHEX expected;
    digest_calc_response(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method, uri.c_str(),
                         entity, expected);
    // The response must be exactly HASHHEXLEN characters and match byte for byte.
    return response.size() == HASHHEXLEN && std::memcmp(response.data(), expected, HASHHEXLEN) == 0;
}

void GbsServer::handle_gb35114(const std::shared_ptr<KqSipEvent>& event, int32_t mode,
                               const std::string& device_id, const std::string& ip, uint16_t port,
                               int32_t expires) {
    sipstack::AuthHeader auth;
    // This runs on a task, so every answer below is sent from there rather than from the SIP
    // thread.
    if (!event->getEventAuthorization(auth) || auth.scheme.empty()) {
        if (kRegisterLine.admit()) CGLOG_WARN("GB35114鉴权没有有效Authorization头域");
        register_answer(event, 401, 3600, "", "");
        return;
    }
    if (auth.scheme == "Capability") {
        // random1 is base64 of 16 random characters, recorded for this device before the challenge
        // goes out.
        std::string random1 = base64Encode(randomString(16));
        challenges_.issue(random1, device_id);
        register_answer(event, 401, expires, sender_.build_www_authenticate_35114(mode, random1, ""), "");
        return;
    }
    bool one_way = mode == jz::AUTH_TYPE_UNIDIRECTION;
    // The scheme must match the device's mode: a one-way device answering Bidirection, or the
    // reverse, is refused.
    if (auth.scheme != (one_way ? "Unidirection" : "Bidirection")) {
        if (kRegisterLine.admit())
            CGLOG_WARN("鉴权方式不匹配[%s != %s]", one_way ? "Unidirection" : "Bidirection", auth.scheme.c_str());
        register_answer(event, 401, 3600, "", "");
        return;
    }

    const std::string* params[] = {auth.find("random1"), auth.find("random2"), auth.find("serverid"),
                                   auth.find("sign1"), auth.find("algorithm")};
    // All five parameters must be present and non-empty after unquoting; algorithm is only checked
    // for presence.
    for (const std::string* p : params) {
        if (!p || unquoted(p).empty()) {
            if (kRegisterLine.admit())
                CGLOG_WARN("GB35114%s身份验证Authorization头域缺少参数", one_way ? "单向" : "双向");
            register_answer(event, 401, 3600, "", "");
            return;
        }
    }
    std::string random1 = unquoted(params[0]);
    std::string random2 = unquoted(params[1]);
    std::string identity = unquoted(params[2]);
    std::string sign1 = unquoted(params[3]);

    // The signature proves something only over a random of ours, issued to this very device, and
    // naming this platform; anything else would let a recorded answer be replayed.
    if (identity != options_.id) {
        if (kRegisterLine.admit())
            CGLOG_WARN("GB35114签名身份不是本平台 ID[%s] serverid[%s]", device_id.c_str(), identity.c_str());
        register_answer(event, 401, 3600, "", "");
        return;
    }
    // take consumes random1 before the certificate call starts, so a second REGISTER carrying the
    // same signature fails here even while the first is still being verified.
    if (!challenges_.take(random1, device_id)) {
        if (kRegisterLine.admit()) CGLOG_WARN("GB35114 random1不是平台下发给该设备的 ID[%s]", device_id.c_str());
        register_answer(event, 401, 3600, "", "");
        return;
    }

    while (sign1.size() % 4 != 0) sign1 += "=";
    std::string signature = Base64Utils(sign1);
    // The signed data is random2, random1 and the server id joined with no separators.
    std::string data = random2 + random1 + identity;
    std::shared_ptr<GbsServer> self = shared_from_this();
    using namespace std::placeholders;
    SStatus st;
    if (one_way) {
        // The bound callbacks hold self, the event and copies of the other arguments, so they stay
        // valid until the certificate service answers.
        st = gbs_cert::verifg(device_id, data, signature,
                              std::bind(&GbsServer::handle_unidirection_verify, self, _1, _2, device_id,
                                        expires, ip, port, event));
    } else {
        st = gbs_cert::verifg(device_id, data, signature,
                              std::bind(&GbsServer::handle_bidirection_verify, self, _1, _2, device_id,
                                        identity, random1, random2, expires, ip, port, event));
    }
    // Only a call that could not be started is answered here; once started, the callback sends the
    // answer.
    if (!st.ok()) {
        CGLOG_ERROR("verifg api call failed");
        register_answer(event, 500, 3600, "", "");
    }
}

void GbsServer::handle_unidirection_verify(const kestrolan::kq::VerifyRequest&,
                                           const kestrolan::kq::VerifyResponse& response,
                                           std::string device_id, int32_t expires, std::string ip,
                                           uint16_t port, std::shared_ptr<KqSipEvent> event) {
    if (gbs_cert::cert_call_failed(response)) {
        CGLOG_ERROR("verifg api call failed");
        register_answer(event, 500, 3600, "", "");
        return;
    }
    if (!response.valid()) {
        if (kRegisterLine.admit()) CGLOG_ERROR("单向身份验证未通过");
        register_answer(event, 401, 3600, "", "");
        return;
    }
    CGLOG_INFO("单向身份验证通过");
    // A fresh 16-character key, encrypted for the device by the certificate service before it is
    // handed over.
    std::string vkek = randomString(16);
    using namespace std::placeholders;
    SStatus st = gbs_cert::encrypt(device_id, vkek,
                                   std::bind(&GbsServer::handle_unidirection_encrypt, shared_from_this(), _1,
                                             _2, device_id, vkek, expires, ip, port, event));
    if (!st.ok()) {
        CGLOG_ERROR("encrypt api call failed");
        register_answer(event, 500, 3600, "", "");
    }
}

void GbsServer::handle_unidirection_encrypt(const kestrolan::kq::EncryptRequest&,
                                            const kestrolan::kq::EncryptResponse& response,
                                            std::string device_id, std::string vkek, int32_t expires,
                                            std::string ip, uint16_t port,
                                            std::shared_ptr<KqSipEvent> event) {
    if (gbs_cert::cert_call_failed(response)) {
        CGLOG_ERROR("encrypt api call failed");
        register_answer(event, 500, 3600, "", "");
        return;
    }
    // Security info of type 2 carries only the key encrypted for the device.
    std::string info = sender_.build_security_info(2, response.ciphertext_base64(), "", "", "", "", "");
    // The key becomes the device's only now: a step that failed leaves its earlier key in force.
    sender_.set_device_vkek(device_id, vkek);
    kq_log::TrustedSender trusted;
    // The callback captures info and expires by reference, so it is only good during this call.
    device_manager()->handle_register(event, ip, port, expires, jz::AUTH_TYPE_UNIDIRECTION,
                                      [&] { register_answer(event, 200, expires, "", info); });
}

void GbsServer::handle_bidirection_verify(const kestrolan::kq::VerifyRequest&,
                                          const kestrolan::kq::VerifyResponse& response,
                                          std::string device_id, std::string identity, std::string random1,
                                          std::string random2, int32_t expires, std::string ip, uint16_t port,
                                          std::shared_ptr<KqSipEvent> event) {
    if (gbs_cert::cert_call_failed(response)) {
        CGLOG_ERROR("verifg api call failed");
        register_answer(event, 500, 3600, "", "");
        return;
    }
    if (!response.valid()) {
        if (kRegisterLine.admit()) CGLOG_ERROR("双向身份验证未通过");
        register_answer(event, 401, 3600, "", "");
        return;
    }
    CGLOG_INFO("双向身份验证通过");
    std::string vkek = randomString(16);
    using namespace std::placeholders;
    SStatus st =
        gbs_cert::encrypt(device_id, vkek,
                          std::bind(&GbsServer::handle_bidirection_encrypt, shared_from_this(), _1, _2,
                                    device_id, identity, random1, random2, vkek, expires, ip, port, event));
    if (!st.ok()) {
        CGLOG_ERROR("encrypt api call failed");
        register_answer(event, 500, 3600, "", "");
    }
}

void GbsServer::handle_bidirection_encrypt(const kestrolan::kq::EncryptRequest&,
                                           const kestrolan::kq::EncryptResponse& response,
                                           std::string device_id, std::string identity, std::string random1,
                                           std::string random2, std::string vkek, int32_t expires,
                                           std::string ip, uint16_t port, std::shared_ptr<KqSipEvent> event) {
    if (gbs_cert::cert_call_failed(response)) {
        CGLOG_ERROR("encrypt api call failed");
        register_answer(event, 500, 3600, "", "");
        return;
    }
    std::string cryptkey = response.ciphertext_base64();
    // The platform signs random1, random2, the device id and the encrypted key, with the two
    // randoms in the order opposite to the device's data.
    std::string data2 = random1 + random2 + device_id + cryptkey;
    using namespace std::placeholders;
    SStatus st = gbs_cert::sign(
        data2, std::bind(&GbsServer::handle_bidirection_sgin, shared_from_this(), _1, _2, device_id, identity,
                         random1, random2, cryptkey, vkek, expires, ip, port, event));
    if (!st.ok()) {
        CGLOG_ERROR("sign api call failed");
        register_answer(event, 500, 3600, "", "");
    }
}

void GbsServer::handle_bidirection_sgin(const kestrolan::kq::SignRequest&,
                                        const kestrolan::kq::SignResponse& response, std::string device_id,
                                        std::string, std::string random1, std::string random2,
                                        std::string cryptkey, std::string vkek, int32_t expires,
                                        std::string ip, uint16_t port, std::shared_ptr<KqSipEvent> event) {
    if (gbs_cert::cert_call_failed(response)) {
        CGLOG_ERROR("sgin api call failed");
        register_answer(event, 500, 3600, "", "");
        return;
    }
    // Type 3 security info adds both randoms, the device id and the platform's signature to the
    // encrypted key.
    std::string info = sender_.build_security_info(3, cryptkey, random1, random2, device_id,
                                                   response.signature_base64(), "");
    // As in the one-way case, the key is stored only after every certificate step has passed.
    sender_.set_device_vkek(device_id, vkek);
    kq_log::TrustedSender trusted;
    device_manager()->handle_register(event, ip, port, expires, jz::AUTH_TYPE_BIDIRECTION,
                                      [&] { register_answer(event, 200, expires, "", info); });
}

// ---------------------------------------------------------------------------------------------------
// MESSAGE

SStatus GbsServer::check_message_auth(const std::shared_ptr<KqSipEvent>& event) {
    std::string device_id = event->getEventRequestFromUriUsername();
    std::string key = sender_.get_device_vkek(device_id);
    // A device without a key, such as one registered by digest, has its MESSAGEs accepted
    // unsigned.
    if (key.empty()) return SStatus();

    std::string method = event->getEventRequestMethod();
    std::string from = event->getEventFrom();
    std::string to = event->getEventTo();
    std::string call_id = event->getEventCallId();
    std::string date = event->getEventDate();
    if (date.empty()) return SStatus(-1, "权限错误,未发现Date头域");
    std::string body;
    event->getEventRequestBody(body);
    std::string note = event->getEventNote();
    if (note.empty()) return SStatus(-1, "权限错误,未发现Note头域");

    static const std::string kNonceStart = "nonce=\"";
    size_t start = note.find(kNonceStart);
    if (start == std::string::npos) return SStatus(-1, "权限错误,未发现nonce");
    // The end is searched from the start of Note; when it falls before the nonce the nonce is
    // empty, and no base64 digest equals an empty string.
    size_t end = note.find("\",");
    if (end == std::string::npos) return SStatus(-1, "权限错误,未发现algorithm");
    start += kNonceStart.size();
    std::string nonce = end >= start ? note.substr(start, end - start) : std::string();

    // Devices sign either the Call-ID as sent or, as this gateway does, only its part before "@".
    auto digest_over = [&](const std::string& id) {
        // Base64 of the SM3 digest over method, From, To, the Call-ID, Date, the key and the body,
        // joined in that order.
        return base64Encode(kq_sm3_digest(method + from + to + id + date + key + body));
    };
    const size_t at = call_id.find('@');
    // For a Call-ID of "abc@host" the nonce may match the digest over "abc@host" or over "abc"; a
    // Call-ID without "@" has only the first form.
    if (nonce != digest_over(call_id) && (at == std::string::npos || nonce != digest_over(call_id.substr(0, at))))
        return SStatus(-1, "权限错误,nonce错误");
    // A recorded signed request is refused once its Date has left the window or it has been seen.
    time_t sent = 0;
    // Date must be an ISO time inside the signed_messages_ window; an unparsable one is refused
    // like an old one.
    if (!parseIsoTime(date, &sent) || !signed_messages_.date_acceptable(sent))
        return SStatus(-1, "权限错误,Date超出有效时间");
    // The replay store is consulted last, so signatures that fail or lie outside the window are
    // never recorded in it.
    if (!signed_messages_.first_use(nonce)) return SStatus(-1, "权限错误,重复的签名");
    return SStatus();
}

void GbsServer::handlerMessageRequest(const std::shared_ptr<KqSipEvent>& event) {
    SStatus st = check_message_auth(event);
    if (!st.ok()) {
        if (kMessageLine.admit()) CGLOG_WARN("GB35114控制信令认证失败");
        // The 401 is sent through sender_ directly, with no new challenge to answer.
        sender_.SendSipMessageAnswer(event, 401, "");
        return;
    }
    std::string ip;
    uint16_t port = 0;
    // The sender's address from the request is passed on with the event to the device manager.
    sender_.getRegisterIPPort(event, ip, port);
    // Handlers already run on a background task of their own (one per published event), which may
    // block: a second hand-off per MESSAGE would only add a wake-up and a context switch.
    device_manager()->handle_message(event, ip, port);
}
