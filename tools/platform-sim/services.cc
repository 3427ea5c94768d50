/*
 * Serves the simulated platform RPC methods from SimState. Each handler wraps done in a
 * ClosureGuard, so the answer goes out on whichever path the handler returns. It then calls
 * faulted(), which registers the call with SimState and applies any scripted fault. Only when
 * faulted() returns false does the handler check the request and fill the response. Query methods
 * accept only OP_QUERY, notification methods hand a copy of their request to SimState through the
 * keep callback, and ControlService methods read, reset or replace simulator state without fault
 * handling.
 */
#include "services.h"

#include <functional>

#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "runtime/task_pool.h"

namespace platform_sim {
namespace {

// Two overloads because the two protocol families name their context fields differently.
void set_error(kestrolan::kq::ResponseContext* ctx, int code, const std::string& msg) {
    ctx->set_err_code(code);
    ctx->set_err_msg(msg);
}
void set_error(kq::access::ResponseContext* ctx, int code, const std::string& msg) {
    ctx->set_errcode(code);
    ctx->set_errmsg(msg);
}

// What our RPC server answers a call it refuses while behind reading its connection.
constexpr char kBusyText[] = "server is more than 20 ms behind reading this connection";

// Applies the scripted fault of this call, if any. True when the fault decided the answer (the caller
// just returns and lets `done` run); false when the call goes on normally (no fault, or a delay only).
// `keep` (may be empty) records the request: a call that fails was still received, unless a busy fault
// refused it unread.
template <class Resp>
bool faulted(SimState* s, const std::string& method, RpcController* base, Resp* resp,
             const std::function<void(Recorded*)>& keep = nullptr) {
    auto* cntl = static_cast<rpc::Controller*>(base);
    // begin_call returns the scripted fault chosen for this method, if any, and is given the
    // caller's address and the keep callback.
    const SimState::Call call = s->begin_call(method, cntl->remote_side(), keep);
    const auto& f = call.fault;
    if (!f) return false;
    // A busy fault answers at once with kLimit, before any delay, using kBusyText when the fault
    // gives no text.
    if (f->busy()) {
        cntl->SetFailed(rpc::kLimit, f->rpc_error_text().empty() ? kBusyText : f->rpc_error_text());
        return true;
    }
    // The delay comes before every other effect, so it can be combined with a drop or an error.
    // Example: delay_ms 200 with no other field set sleeps 200 ms, then falls through to return
    // false and a normal answer.
    if (f->delay_ms() > 0) runtime::task_sleep_ms(f->delay_ms());
    // Served: the place goes to the next call (the answer itself takes microseconds).
    if (call.place) call.place->fetch_sub(1);
    // The relay closes every caller connection, so the answer this call then writes reaches no
    // one.
    if (f->drop_connection()) {
        s->drop_connections();
        return true;
    }
    // The checks run in this order: busy, drop, rpc_error, err_code. So an RPC-level failure wins
    // over an application error set in the same fault.
    if (f->rpc_error() != 0) {
        cntl->SetFailed(f->rpc_error(), f->rpc_error_text().empty() ? "scripted failure" : f->rpc_error_text());
        return true;
    }
    // Here the RPC itself succeeds, and the error travels in the response context.
    if (f->err_code() != 0) {
        set_error(resp->mutable_context(), f->err_code(), f->err_msg());
        return true;
    }
    return false;
}

// Code 0 with "success" is how every normal answer is marked.
void ok(kestrolan::kq::ResponseContext* ctx) { set_error(ctx, 0, "success"); }
void ok(kq::access::ResponseContext* ctx) { set_error(ctx, 0, "success"); }

// `data` as given, else the decoded `data_base64`; false when data_base64 is not Base64.
template <class Req>
bool data_of(const Req& req, std::string* out) {
    // A non-empty raw data field wins. Example: data "abc" together with any data_base64 yields
    // "abc" and true, without decoding.
    if (!req.data().empty()) {
        *out = req.data();
        return true;
    }
    return base64_decode(req.data_base64(), out);
}

}  // namespace

void ConfigService::GBConfigOperation(RpcController* c, const kestrolan::kq::GBConfigOpRequest* req,
                                      kestrolan::kq::GBConfigOpResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.KqConfigService.GBConfigOperation", c, resp)) return;
    // A non-query op still gets a successful RPC; the 400 is reported in the context.
    if (req->op() != kestrolan::kq::OP_QUERY) return set_error(resp->mutable_context(), 400, "only OP_QUERY");
    ok(resp->mutable_context());
    *resp->mutable_gb() = s_->gb();
}

void ConfigService::SMSConfigOperation(RpcController* c, const kestrolan::kq::SMSConfigOpRequest* req,
                                       kestrolan::kq::SMSConfigOpResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.KqConfigService.SMSConfigOperation", c, resp)) return;
    if (req->op() != kestrolan::kq::OP_QUERY) return set_error(resp->mutable_context(), 400, "only OP_QUERY");
    ok(resp->mutable_context());
    *resp->mutable_sms() = s_->sms();
}

void DeviceService::DeviceOperation(RpcController* c, const kestrolan::kq::DeviceOpRequest* req,
                                    kestrolan::kq::DeviceOpResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.DeviceService.DeviceOperation", c, resp)) return;
    if (req->op() != kestrolan::kq::OP_QUERY) return set_error(resp->mutable_context(), 400, "only OP_QUERY");
    ok(resp->mutable_context());
    const auto& want = req->device();
    // An empty field in the query matches anything. Example: a query with only gb_id set returns
    // every device with that gb_id, whatever its protocol.
    for (const auto& d : s_->devices()) {
        if (!want.protocol().empty() && d.protocol() != want.protocol()) continue;
        if (!want.gb_id().empty() && d.gb_id() != want.gb_id()) continue;
        *resp->add_devices() = d;
    }
}

void CertService::Verify(RpcController* c, const kestrolan::kq::VerifyRequest* req,
                         kestrolan::kq::VerifyResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.KqCertService.Verify", c, resp)) return;
    // An unknown gb_id gets 404 before the Base64 fields are checked.
    auto key = s_->device_key(req->gb_id());
    if (!key) return set_error(resp->mutable_context(), 404, "no certificate for " + req->gb_id());
    std::string data, sig;
    // The signature must always be Base64, while the signed data may come raw or as Base64.
    if (!data_of(*req, &data) || !base64_decode(req->signature_base64(), &sig)) {
        return set_error(resp->mutable_context(), 400, "bad Base64");
    }
    ok(resp->mutable_context());
    // The context says success even when the signature does not verify; the outcome is carried
    // only by valid.
    resp->set_valid(key->verify(data, sig, s_->sm2_id()));
}

void CertService::Encrypt(RpcController* c, const kestrolan::kq::EncryptRequest* req,
                          kestrolan::kq::EncryptResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.KqCertService.Encrypt", c, resp)) return;
    auto key = s_->device_key(req->gb_id());
    if (!key) return set_error(resp->mutable_context(), 404, "no certificate for " + req->gb_id());
    std::string plain;
    if (!base64_decode(req->plaintext_base64(), &plain)) return set_error(resp->mutable_context(), 400, "bad Base64");
    const std::string cipher = key->encrypt(plain);
    // An empty ciphertext is taken as the key failing to encrypt.
    if (cipher.empty()) return set_error(resp->mutable_context(), 500, "SM2 encryption failed");
    ok(resp->mutable_context());
    resp->set_ciphertext_base64(base64_encode(cipher));
}

void CertService::Sign(RpcController* c, const kestrolan::kq::SignRequest* req, kestrolan::kq::SignResponse* resp,
                       Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.KqCertService.Sign", c, resp)) return;
    std::string data;
    if (!data_of(*req, &data)) return set_error(resp->mutable_context(), 400, "bad Base64");
    // Signs with the platform key, not a device key, so no gb_id is looked up.
    const std::string sig = s_->platform_key()->sign(data, s_->sm2_id());
    if (sig.empty()) return set_error(resp->mutable_context(), 500, "SM2 signing failed");
    ok(resp->mutable_context());
    resp->set_signature_base64(base64_encode(sig));
}

void AccessNotifyService::Heartbeat(RpcController* c, const kq::access::HeartbeatRequest* req,
                                    kq::access::HeartbeatResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    // The keep callback copies the request into the recorded heartbeats, so a heartbeat answered
    // with a scripted error is still recorded; a busy refusal is the one case where it is not.
    if (faulted(s_, "kq.access.AccessNotifyService.Heartbeat", c, resp,
                [req](Recorded* r) { *r->add_heartbeats() = *req; })) {
        return;
    }
    ok(resp->mutable_context());
}

void AccessNotifyService::Event(RpcController* c, const kq::access::EventRequest* req,
                                kq::access::EventResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kq.access.AccessNotifyService.Event", c, resp,
                [req](Recorded* r) { *r->add_events() = *req; })) {
        return;
    }
    ok(resp->mutable_context());
}

void DiscoveryService::GBDeviceOperation(RpcController* c, const kestrolan::kq::GBDeviceOpRequest* req,
                                         kestrolan::kq::GBDeviceOpResponse* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    if (faulted(s_, "kestrolan.kq.DiscoveryService.GBDeviceOperation", c, resp,
                [req](Recorded* r) { *r->add_gb_device_ops() = *req; })) {
        return;
    }
    ok(resp->mutable_context());
}

// Control methods never call faulted(), so scripted faults never reach them and they never go
// through begin_call.
void ControlService::GetRecorded(RpcController*, const Empty*, Recorded* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    *resp = s_->recorded();
}

void ControlService::GetCounts(RpcController*, const Empty*, Counts* resp, Closure* done) {
    rpc::ClosureGuard guard(done);
    *resp = s_->counts();
}

void ControlService::SetFaults(RpcController*, const FaultList* req, Empty*, Closure* done) {
    rpc::ClosureGuard guard(done);
    // Replaces the whole fault list with copies of the given faults; an empty list clears every
    // fault.
    s_->set_faults({req->faults().begin(), req->faults().end()});
}

void ControlService::Reset(RpcController*, const Empty*, Empty*, Closure* done) {
    rpc::ClosureGuard guard(done);
    s_->reset_recorded();
}

}  // namespace platform_sim
