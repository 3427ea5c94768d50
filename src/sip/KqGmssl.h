// SM3 digest and SM2 sign / verify / encrypt / decrypt on OpenSSL 3, with PEM loaders.
//
// Byte strings travel in std::string (length-counted, any byte). Signatures are DER
// SEQUENCE{r,s} of exactly 71 bytes; ciphertexts are DER in C1C3C2 order. Signing and
// verifying always use the identity kSm2DefaultId. No shared state: every function is safe
// from any thread. Failures log an error and return "", false or -1; nothing throws.
#ifndef AMB_SIP_KQGMSSL_H
#define AMB_SIP_KQGMSSL_H

#include <openssl/evp.h>

#include <memory>
#include <string>

// The SM2 user identity used for signing and verifying.
extern const char kSm2DefaultId[];

// Plaintext below this many bytes can be encrypted; a longer ciphertext than
// kSm2MaxCiphertextSize cannot come from such a plaintext.
constexpr size_t kSm2MaxPlaintextSize = 255;
constexpr size_t kSm2MaxCiphertextSize = 366;
constexpr size_t kSm2SignatureSize = 71;

// An SM2 key: the public part (from a certificate) or the private part (from a PEM file).
class KqSm2Key {
public:
    KqSm2Key() = default;
    // Takes ownership of `pkey`.
    explicit KqSm2Key(EVP_PKEY* pkey) : pkey_(pkey) {}
    EVP_PKEY* get() const { return pkey_.get(); }
    explicit operator bool() const { return pkey_ != nullptr; }
    void reset(EVP_PKEY* pkey = nullptr) { pkey_.reset(pkey); }

private:
    struct Free {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    std::unique_ptr<EVP_PKEY, Free> pkey_;
};

// The 32 raw bytes of the SM3 digest of `data`.
std::string kq_sm3_digest(const std::string& data);

// Loads the subject public key of the PEM certificate at `path` into `key`: 0, or -1 on failure.
int load_pem_cert_file(const std::string& path, KqSm2Key& key);
// Loads the private key of the (password-protected PKCS#8) PEM file at `path`: 0, or -1 on failure.
int load_pem_key_file(const std::string& path, const std::string& password, KqSm2Key& key);

// SM2 signature (SM3 with the identity) over `data`; "" on failure.
std::string kq_sm2_sign_with_private_key(const KqSm2Key& key, const std::string& data);
std::string kq_sm2_sign_with_pem_key_file_path(const std::string& key_path, const std::string& password,
                                               const std::string& data);

// True only when `signature` is a valid SM2 signature over `data` for the key.
bool kq_sm2_verify_with_public_key(const KqSm2Key& key, const std::string& data,
                                   const std::string& signature);
bool kq_sm2_verify_with_pem_cert_file_path(const std::string& cert_path, const std::string& data,
                                           const std::string& signature);

// SM2 encryption / decryption; "" on failure (including over-long input).
std::string kq_sm2_enc_with_public_key(const KqSm2Key& key, const std::string& plaintext);
std::string kq_sm2_dec_with_private_key(const KqSm2Key& key, const std::string& ciphertext);
std::string kq_sm2_enc_with_pem_cert_file_path(const std::string& cert_path, const std::string& plaintext);
std::string kq_sm2_dec_with_pem_key_file_path(const std::string& key_path, const std::string& password,
                                              const std::string& ciphertext);

#endif
