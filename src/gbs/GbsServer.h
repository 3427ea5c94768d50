// GbsServer: the SIP face of the server core.
//
// One process-wide object, subscribed to the events of every SIP context. It takes the events that
// name the platform and routes them: REGISTER to its own authentication (Digest or GB 35114), MESSAGE
// through the GB 35114 signature check to the device manager, NOTIFY and subscription answers to the
// device manager, and answers to its own MESSAGE requests to the closures parked under their
// transaction id. It also holds the platform's SIP settings taken from the GB configuration.
//
// Thread safety: start runs once during start-up, before the server subscribes; afterwards the options
// are only read, without a lock. Every other operation may be called from any thread at once (the
// filter on whichever thread delivers a SIP event, the handlers on their own background tasks, the
// certificate service's completions on RPC threads).
#pragma once

#include <gflags/gflags_declare.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "gbs/MessageManagers.h"
#include "gbs/RegisterChallenges.h"
#include "gbs/SignedMessageWindow.h"
#include "kq_cert.pb.h"
#include "kq_config.pb.h"
#include "runtime/repeated_timer.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipEvent.h"
#include "sip/KqSipEventHandlerInterface.h"
#include "sip/KqSipSender.h"

DECLARE_int32(sip_timer_t1);
DECLARE_int32(sip_subscription_time);

class GbsServer : public SharedSingleT<GbsServer>,
                  public RepeatedTimerBase,
                  public KqSipEventHandlerInterface {
public:
    struct Options_t {
        bool started = false;
        std::string ip;
        int32_t auth_type = 1;  // jz::AuthType used for devices the store does not know
        std::string id;         // the platform's SIP id
        std::string realm;
        std::string password;
        int32_t subscribe_expires = 600;
        int32_t expires = 86400;
        int32_t keepalive_interval = 60;
        int32_t keepalive_timeout_times = 3;
    };

    GbsServer();

    // Start-up: fills the options from the configuration client's GB record, subscribes to every SIP
    // context and registers the (idle) periodic timer. Always success.
    SStatus start();
    // The same from a given record (start passes the configuration client's).
    SStatus start(const kestrolan::kq::GBConfigInfo& config);
    // Nothing: the server stays subscribed until the process ends.
    void stop() {}
    // Fills the options from a GB record without subscribing (used by start).
    void apply_config(const kestrolan::kq::GBConfigInfo& config);
    const Options_t& options() const { return options_; }

    // ---- RepeatedTimerBase, KqSipEventHandlerInterface ----
    void timer_callback() override {}
    std::string sip_handler_name() override { return "GbsServer"; }
    // Accepts the events it serves (REGISTER, MESSAGE and NOTIFY requests, the answers to its MESSAGE
    // and SUBSCRIBE requests, NOTIFYs of its subscriptions) whose request names the platform id in its
    // request-URI, From or To user.
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event) override;
    // For a request nobody took outside a dialog: 403 when its sender is no registered device, 405
    // when a registered device asks the platform for something it does not serve; otherwise no choice.
    int sip_refusal_status(const std::shared_ptr<KqSipEvent>& event) override;
    // What a device may send the platform outside a dialog: REGISTER, MESSAGE, NOTIFY.
    std::string sip_allowed_methods(const std::shared_ptr<KqSipEvent>& event) override;
    // A REGISTER (a GB 35114 one goes on to a task from there), a keepalive MESSAGE of a device
    // without a GB 35114 key, and the 2xx to a MESSAGE whose closure acts only on failure (the
    // queries): their handling (Digest, status, store, the access event sent without waiting, the
    // answer) never blocks, and they are the most frequent events.
    bool handles_quickly(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_proceeding(const std::shared_ptr<KqSipEvent>&) override {}
    void on_exosip_message_answered(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_redirected(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_requestfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_serverfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_message_globalfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_noanswer(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_proceeding(const std::shared_ptr<KqSipEvent>&) override {}
    void on_exosip_subscription_answered(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_redirected(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_requestfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_serverfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_globalfailure(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_subscription_notify(const std::shared_ptr<KqSipEvent>& event) override;

    // ---- REGISTER ----

    // Authenticates one REGISTER and answers it; a device that passes is answered 200 and then handed
    // to GbsDeviceManager::handle_register. GB 35114 answers come later, from the certificate
    // service's completions.
    void handlerRegisterRequest(const std::shared_ptr<KqSipEvent>& event);
    // Whether the first Authorization header carries the right Digest response for `password`.
    static bool check_digest_auth(eXosip_event_t* event, const std::string& password);
    // The expiry a REGISTER asks for: its Expires header, else the Contact's expires parameter, else
    // the configured registration expiry.
    int register_expires(const std::shared_ptr<KqSipEvent>& event) const;

    // Completions of the certificate-service calls of the GB 35114 exchange. `vkek` is the key made for
    // the device after its signature verified; it is stored for the device only when the last step
    // succeeded, just before the 200.
    void handle_unidirection_verify(const kestrolan::kq::VerifyRequest& request,
                                    const kestrolan::kq::VerifyResponse& response, std::string device_id,
                                    int32_t expires, std::string ip, uint16_t port,
                                    std::shared_ptr<KqSipEvent> event);
    void handle_unidirection_encrypt(const kestrolan::kq::EncryptRequest& request,
                                     const kestrolan::kq::EncryptResponse& response, std::string device_id,
                                     std::string vkek, int32_t expires, std::string ip, uint16_t port,
                                     std::shared_ptr<KqSipEvent> event);
    void handle_bidirection_verify(const kestrolan::kq::VerifyRequest& request,
                                   const kestrolan::kq::VerifyResponse& response, std::string device_id,
                                   std::string identity, std::string random1, std::string random2,
                                   int32_t expires, std::string ip, uint16_t port,
                                   std::shared_ptr<KqSipEvent> event);
    void handle_bidirection_encrypt(const kestrolan::kq::EncryptRequest& request,
                                    const kestrolan::kq::EncryptResponse& response, std::string device_id,
                                    std::string identity, std::string random1, std::string random2,
                                    std::string vkek, int32_t expires, std::string ip, uint16_t port,
                                    std::shared_ptr<KqSipEvent> event);
    void handle_bidirection_sgin(const kestrolan::kq::SignRequest& request,
                                 const kestrolan::kq::SignResponse& response, std::string device_id,
                                 std::string identity, std::string random1, std::string random2,
                                 std::string cryptkey, std::string vkek, int32_t expires, std::string ip,
                                 uint16_t port, std::shared_ptr<KqSipEvent> event);

    // ---- MESSAGE ----

    // Checks the GB 35114 signature of a keyed device's MESSAGE: 401 with an empty body when it fails,
    // otherwise GbsDeviceManager::handle_message on a background task.
    void handlerMessageRequest(const std::shared_ptr<KqSipEvent>& event);
    // Success when the sending device has no key, or when the Note's nonce is right (over the Call-ID
    // as received or its part before "@"), the Date lies within signed_message_date_window_s of the
    // clock and the nonce has not been accepted before; otherwise code -1 with the reason.
    SStatus check_message_auth(const std::shared_ptr<KqSipEvent>& event);

    // Sends a MESSAGE from the platform URI and parks `closure` (may be empty) under its transaction
    // id until the final answer; a failed send runs it at once with false and no event.
    void send_message(KqSipContext::WPtr context, const std::string& device_id, const std::string& to,
                      const std::string& body, std::shared_ptr<MessageClosure> closure);
    // The final answer to a received MESSAGE or NOTIFY; nothing for a NOTIFY inside one of our
    // subscriptions, which the stack answered 200 on arrival.
    void send_answer(const std::shared_ptr<KqSipEvent>& event, int status, const std::string& body);

    // ---- the platform's identity ----
    std::string getPaltformDevcieIP() const { return options_.ip; }
    std::string getPlatformDeviceId() const { return options_.id; }
    // "sip:<id>@<ip>:<port>": the context's port, 5060 when the context has gone.
    std::string getPlatformSipUri(KqSipContext::WPtr context) const;

    // For tests.
    MessageResponseManager& pending_responses() { return responses_; }
    RegisterChallenges& challenges() { return challenges_; }
    SignedMessageWindow& signed_messages() { return signed_messages_; }

private:
    void handle_digest(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id,
                       const std::string& ip, uint16_t port, int32_t expires);
    // 401 with a fresh Digest challenge; `stale` marks that the credentials were right for a nonce
    // that is no longer good.
    void digest_challenge(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id,
                          const std::string& ip, uint16_t port, int32_t expires, bool stale);
    void handle_gb35114(const std::shared_ptr<KqSipEvent>& event, int32_t mode, const std::string& device_id,
                        const std::string& ip, uint16_t port, int32_t expires);
    void register_answer(const std::shared_ptr<KqSipEvent>& event, int status, int expires,
                         const std::string& www_authenticate, const std::string& security_info);
    // Answers the pending closure of the event's transaction.
    void complete_message(const std::shared_ptr<KqSipEvent>& event, bool ok, const char* func);

    Options_t options_;
    KqSipSender sender_;
    MessageResponseManager responses_;
    RegisterChallenges challenges_;
    SignedMessageWindow signed_messages_;
};
