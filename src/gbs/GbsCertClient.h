// Asynchronous calls to the platform's certificate service (kestrolan.kq.KqCertService) over the
// configuration client's channel: the SM2 signature checks, key encryption and platform signatures of
// GB 35114 registration.
//
// Each wrapper returns at once (always success); the given function runs exactly once, on an RPC
// thread, when the call completes or fails. A failed call (transport error, time-out) leaves the
// response without a context: see cert_call_failed. Safe from any thread.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <string>

#include "common/sstatus.h"
#include "kq_cert.pb.h"
#include "rpc/controller.h"

// The completion of one certificate call: owns the call's controller, request and response, and
// deletes itself when Run returns.
template <typename Request, typename Response>
class CertClosure : public google::protobuf::Closure {
public:
    using Callback = std::function<void(const CertClosure&)>;

    CertClosure(const Request& request, Callback callback)
        : callback(std::move(callback)), request(request) {}

    void Run() override {
        std::unique_ptr<CertClosure> self(this);
        if (callback) callback(*this);
    }

    Callback callback;
    rpc::Controller controller;
    Request request;
    Response response;
};

using SignClosure = CertClosure<kestrolan::kq::SignRequest, kestrolan::kq::SignResponse>;
using VerifyClosure = CertClosure<kestrolan::kq::VerifyRequest, kestrolan::kq::VerifyResponse>;
using EncryptClosure = CertClosure<kestrolan::kq::EncryptRequest, kestrolan::kq::EncryptResponse>;

namespace gbs_cert {

// Sign: `data` as the data to sign.
SStatus sign(const std::string& data,
             std::function<void(const kestrolan::kq::SignRequest&, kestrolan::kq::SignResponse)> fn);
// Verify: the device's signature (raw bytes, sent in Base64) over `data`.
SStatus verifg(
    const std::string& gb_id, const std::string& data, const std::string& signature,
    std::function<void(const kestrolan::kq::VerifyRequest&, const kestrolan::kq::VerifyResponse&)> fn);
// Encrypt: `plaintext` (sent in Base64) for the device `gb_id`.
SStatus encrypt(const std::string& gb_id, const std::string& plaintext,
                std::function<void(const kestrolan::kq::EncryptRequest&, kestrolan::kq::EncryptResponse)> fn);

// Whether a completed call failed: no context in the answer, or a non-zero err_code.
template <typename Response>
bool cert_call_failed(const Response& response) {
    return !response.has_context() || response.context().err_code() != 0;
}

}  // namespace gbs_cert
