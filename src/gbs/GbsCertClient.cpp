/*
 * Builds each certificate request, wraps it in a heap-allocated closure that owns the controller,
 * request and response, and starts the RPC on a stub made around the configuration channel. When
 * the call ends, the closure forwards the request and response to the caller's function and then
 * deletes itself.
 */
#include "gbs/GbsCertClient.h"

#include "common/jz_encode.h"
#include "common/singleton.h"
#include "config/config.h"

namespace gbs_cert {

namespace {

kestrolan::kq::KqCertService_Stub cert_stub() {
    // A stub is built for each call around the Config singleton's channel.
    return kestrolan::kq::KqCertService_Stub(SingleT<Config>::constructor()->getChannel());
}

}  // namespace

SStatus sign(const std::string& data,
             std::function<void(const kestrolan::kq::SignRequest&, kestrolan::kq::SignResponse)> fn) {
    kestrolan::kq::SignRequest request;
    request.set_data(data);
    // The closure is not freed here: its Run deletes it after the call completes. An empty fn is
    // allowed and simply skipped.
    auto* closure = new SignClosure(request, [fn = std::move(fn)](const SignClosure& c) {
        if (fn) fn(c.request, c.response);
    });
    cert_stub().Sign(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

SStatus verifg(
    const std::string& gb_id, const std::string& data, const std::string& signature,
    std::function<void(const kestrolan::kq::VerifyRequest&, const kestrolan::kq::VerifyResponse&)> fn) {
    kestrolan::kq::VerifyRequest request;
    request.set_gb_id(gb_id);
    request.set_data(data);
    // The device's raw signature bytes travel Base64-encoded.
    request.set_signature_base64(base64Encode(signature));
    auto* closure = new VerifyClosure(request, [fn = std::move(fn)](const VerifyClosure& c) {
        if (fn) fn(c.request, c.response);
    });
    cert_stub().Verify(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

SStatus encrypt(
    const std::string& gb_id, const std::string& plaintext,
    std::function<void(const kestrolan::kq::EncryptRequest&, kestrolan::kq::EncryptResponse)> fn) {
    kestrolan::kq::EncryptRequest request;
    request.set_gb_id(gb_id);
    // The plaintext is Base64-encoded before sending.
    request.set_plaintext_base64(base64Encode(plaintext));
    auto* closure = new EncryptClosure(request, [fn = std::move(fn)](const EncryptClosure& c) {
        if (fn) fn(c.request, c.response);
    });
    cert_stub().Encrypt(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

}  // namespace gbs_cert
