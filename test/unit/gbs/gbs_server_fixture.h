// The world around GbsServer for tests: a platform stand-in on our RPC server (configuration and
// certificate services, the latter with real SM2 keys), the configuration client pointed at it, the
// device store, one UDP SIP context on an ephemeral port, and the server started on it. Devices are
// plain UDP sockets that write their own SIP text.
#pragma once

#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cache/db_impl.h"
#include "config/config.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"
#include "kq_cert.pb.h"
#include "kq_config.pb.h"
#include "kq_device.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"
#include "runtime/task_pool.h"
#include "sip/KqSipContextManager.h"
#include "sipstack/raw_headers.h"
#include "sm2.h"
#include "unit/sip/udp_peer.h"

namespace gbs_test {

constexpr const char kPlatformId[] = "34020000002000000001";
constexpr const char kPassword[] = "12345678";
constexpr const char kSm2Id[] = "1234567812345678";

inline std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof(b), "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

// Configuration service: one fixed GB record.
class ConfigStandIn : public kestrolan::kq::KqConfigService {
public:
    void GBConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::GBConfigOpRequest*,
                           kestrolan::kq::GBConfigOpResponse* response,
                           google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_context()->set_err_code(0);
        auto* gb = response->mutable_gb();
        gb->set_id(kPlatformId);
        gb->set_private_ip("127.0.0.1");
        gb->set_auth("digest");
        gb->set_password(kPassword);
        gb->set_expires("3600");
        gb->set_keepalive_interval("60");
        gb->set_keepalive_timeout_times("3");
    }
    void SMSConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::SMSConfigOpRequest*,
                            kestrolan::kq::SMSConfigOpResponse* response,
                            google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_context()->set_err_code(0);
    }
};

// Device service: the platform knows no devices.
class DeviceStandIn : public kestrolan::kq::DeviceService {
public:
    void DeviceOperation(google::protobuf::RpcController*, const kestrolan::kq::DeviceOpRequest*,
                         kestrolan::kq::DeviceOpResponse* response,
                         google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_context()->set_err_code(0);
    }
};

// Certificate service: verifies with the device's public key, encrypts for the device, signs with the
// platform's key; each step can be made to fail.
class CertStandIn : public kestrolan::kq::KqCertService {
public:
    CertStandIn() {
        std::string err;
        device_key = platform_sim::Sm2Key::generate(&err);
        platform_key = platform_sim::Sm2Key::generate(&err);
    }
    void Verify(google::protobuf::RpcController*, const kestrolan::kq::VerifyRequest* request,
                kestrolan::kq::VerifyResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        ++verify_calls;
        last_verify = *request;
        if (fail_verify) {
            response->mutable_context()->set_err_code(3);
            return;
        }
        std::string sig;
        platform_sim::base64_decode(request->signature_base64(), &sig);
        response->mutable_context()->set_err_code(0);
        response->set_valid(device_key->verify(request->data(), sig, kSm2Id));
    }
    void Encrypt(google::protobuf::RpcController*, const kestrolan::kq::EncryptRequest* request,
                 kestrolan::kq::EncryptResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        ++encrypt_calls;
        if (fail_encrypt) {
            response->mutable_context()->set_err_code(3);
            return;
        }
        std::string plain;
        platform_sim::base64_decode(request->plaintext_base64(), &plain);
        response->mutable_context()->set_err_code(0);
        response->set_ciphertext_base64(platform_sim::base64_encode(device_key->encrypt(plain)));
    }
    void Sign(google::protobuf::RpcController*, const kestrolan::kq::SignRequest* request,
              kestrolan::kq::SignResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        ++sign_calls;
        if (fail_sign) {
            response->mutable_context()->set_err_code(3);
            return;
        }
        response->mutable_context()->set_err_code(0);
        response->set_signature_base64(
            platform_sim::base64_encode(platform_key->sign(request->data(), kSm2Id)));
    }

    std::shared_ptr<platform_sim::Sm2Key> device_key;
    std::shared_ptr<platform_sim::Sm2Key> platform_key;
    std::atomic<bool> fail_verify{false}, fail_encrypt{false}, fail_sign{false};
    std::atomic<int> verify_calls{0}, encrypt_calls{0}, sign_calls{0};
    kestrolan::kq::VerifyRequest last_verify;
};

// Process-wide: the singletons it starts live until the process ends.
class World : public ::testing::Environment {
public:
    static World* get() { return instance_; }

    void SetUp() override {
        instance_ = this;
        ASSERT_EQ(server_.add_service(&config_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(&devices_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(&cert, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.start(0), 0);
        FLAGS_config_addr = "127.0.0.1:" + std::to_string(server_.listen_port());
        ASSERT_TRUE(SingleT<Config>::constructor()->init().ok());
        ASSERT_TRUE(SingleT<DBImpl>::constructor()->init().ok());
        ASSERT_TRUE(SingleT<GbsDeviceManager>::constructor()->init().ok());
        auto* contexts = SingleT<KqSipContextManager>::constructor();
        ASSERT_TRUE(contexts->create(17, 0).ok());
        context = contexts->findSipContext(17, 0);
        sip_port = context.lock()->getStack()->port();
        ASSERT_TRUE(GbsServer::constructor()->start().ok());
    }
    void TearDown() override {
        // The device manager's queries after each registration wait on its timer thread, then run on
        // background tasks: stop the timers (as the gateway does at exit) and let running tasks end
        // before the process tears the singletons down.
        SingleT<GbsDeviceManager>::constructor()->release();
        SingleT<KqSipContextManager>::constructor()->stop_contexts();
        runtime::wait_tasks_idle(10000);
        server_.stop();
        server_.join();
    }

    CertStandIn cert;
    KqSipContext::WPtr context;
    uint16_t sip_port = 0;

private:
    static inline World* instance_ = nullptr;
    ConfigStandIn config_;
    DeviceStandIn devices_;
    rpc::Server server_;
};

// A final answer as received: its status and its header texts as written on the wire.
struct Answer {
    int status_code = 0;
    std::string text;
    // The first header of that name ("" when absent).
    std::string header(const char* name) const {
        sipstack::RawHeaders headers = sipstack::RawHeaders::parse(text);
        const std::string* v = headers.find(name);
        return v ? *v : "";
    }
};
using Msg = std::unique_ptr<Answer>;

// One simulated device on its own UDP socket.
class Device {
public:
    explicit Device(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }
    uint16_t port() const { return peer_.port(); }

    // A REGISTER from this device (From user `from_user`, normally its id) with the given extra header
    // lines (each ending in "\n").
    void send_register(const std::string& extra, const std::string& from_user = "",
                       const std::string& contact_params = "") {
        const std::string user = from_user.empty() ? id_ : from_user;
        ++cseq_;
        std::string text = "REGISTER sip:" + std::string(kPlatformId) +
                           "@127.0.0.1:" + std::to_string(World::get()->sip_port) + " SIP/2.0\n" +
                           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port()) + ";rport;branch=z9hG4bK" +
                           id_ + "r" + std::to_string(cseq_) + "\n" + "From: <sip:" + user +
                           "@3402000000>;tag=reg" + id_ + "\nTo: <sip:" + user + "@3402000000>\n" +
                           "Call-ID: reg-" + id_ + "@127.0.0.1\nCSeq: " + std::to_string(cseq_) +
                           " REGISTER\nContact: <sip:" + user + "@127.0.0.1:" + std::to_string(port()) + ">" +
                           contact_params + "\nMax-Forwards: 70\n" + extra + "Content-Length: 0\n\n";
        peer_.send_to(World::get()->sip_port, text);
    }

    // A MESSAGE from this device with the given extra headers and body.
    void send_message(const std::string& call_id, const std::string& extra, const std::string& body) {
        std::string text = message_text(call_id, extra, body);
        peer_.send_to(World::get()->sip_port, text);
    }
    // Any text, as written, from this device's socket.
    void send_text(const std::string& text) { peer_.send_to(World::get()->sip_port, text); }
    // Each text is a new transaction (its own CSeq and branch).
    std::string message_text(const std::string& call_id, const std::string& extra, const std::string& body) {
        ++cseq_;
        return "MESSAGE sip:" + std::string(kPlatformId) +
               "@127.0.0.1:" + std::to_string(World::get()->sip_port) +
               " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port()) + ";rport;branch=z9hG4bK" +
               id_ + "m" + std::to_string(cseq_) + "\n" + from_header() + "\n" + to_header() +
               "\nCall-ID: " + call_id + "\nCSeq: " + std::to_string(cseq_) + " MESSAGE\nMax-Forwards: 70\n" +
               extra +
               "Content-Type: Application/MANSCDP+xml\nContent-Length: " + std::to_string(body.size()) +
               "\n\n" + body;
    }
    std::string from_header() const { return "From: <sip:" + id_ + "@3402000000>;tag=msg" + id_; }
    std::string to_header() const { return "To: <sip:" + std::string(kPlatformId) + "@3402000000>"; }

    // The next final answer to a request of `method` (requests from the gateway, such as its queries
    // after a registration, are skipped); null after the timeout.
    Msg answer(const std::string& method, int timeout_ms = 3000) {
        // One deadline for the whole wait: the gateway's own requests (and their retransmissions) keep
        // coming meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            osip_message_t* m = peer_.receive_message(static_cast<int>(left.count()));
            if (!m) return nullptr;
            Msg out;
            if (MSG_IS_RESPONSE(m) && m->cseq && m->cseq->method && method == m->cseq->method)
                out.reset(new Answer{m->status_code, peer_.last_text});
            else if (MSG_IS_REQUEST(m))
                last_request = peer_.last_text;
            osip_message_free(m);
            if (out) return out;
        }
    }

    // Digest Authorization for a challenge nonce, with this device's (or `username`'s) credentials.
    std::string digest(const std::string& nonce, const std::string& password,
                       const std::string& username = "", bool upper = false) const {
        const std::string user = username.empty() ? id_ : username;
        const std::string uri = "sip:" + std::string(kPlatformId) + "@3402000000";
        std::string ha1 = md5_hex(user + ":" + kPlatformId + ":" + password);
        std::string ha2 = md5_hex("REGISTER:" + uri);
        std::string response = md5_hex(ha1 + ":" + nonce + ":" + ha2);
        if (upper)
            for (char& c : response) c = static_cast<char>(toupper(c));
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + kPlatformId + "\", nonce=\"" +
               nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5\n";
    }

    std::string last_request;

private:
    std::string id_;
    UdpPeer peer_;
    int cseq_ = 0;
};

// The value of a parameter of a WWW-Authenticate / SecurityInfo text, quotes removed.
inline std::string auth_param(const std::string& text, const std::string& name) {
    sipstack::AuthHeader h;
    sipstack::parse_auth_header(text, &h);
    const std::string* v = h.find(name);
    return v ? sipstack::unquote(*v) : "";
}

inline void add_device(const std::string& id, jz::AuthType type) {
    jz::GbsDevice d;
    d.set_id(id);
    d.set_auth_type(type);
    ASSERT_TRUE(SingleT<DBImpl>::constructor()->add_device(d).ok());
}

// The world is started once per test process.
inline ::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

inline bool registered(const std::string& id) {
    return SingleT<GbsDeviceManager>::constructor()->status_manager().get_device_status(id) != nullptr;
}

// "ip:port" where the device manager reaches the device; "" when it is not registered.
inline std::string reached_at(const std::string& id) {
    auto status = SingleT<GbsDeviceManager>::constructor()->status_manager().get_device_status(id);
    return status ? status->get_ip() + ":" + std::to_string(status->get_port()) : "";
}

// A Keepalive body of `id`, on one line (the test socket turns every LF into CRLF, body included).
inline std::string keepalive_body(const std::string& id, int sn = 1) {
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType><SN>" +
           std::to_string(sn) + "</SN><DeviceID>" + id + "</DeviceID><Status>OK</Status></Notify>";
}

}  // namespace gbs_test
