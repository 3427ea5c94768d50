#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

// SM2 keys and operations of the simulated certificate service, on OpenSSL 3 EVP.
// An Sm2Key is immutable once made and safe to use from several threads.
namespace platform_sim {

// The GM/T 0009 default distinguishing id, used when the configuration names none.
inline constexpr const char* kDefaultSm2Id = "1234567812345678";

class Sm2Key {
public:
    // A fresh key pair; null (and *err set) on failure.
    static std::shared_ptr<Sm2Key> generate(std::string* err);
    // From a PEM file holding a private key, a public key or an X.509 certificate (its public key).
    static std::shared_ptr<Sm2Key> load_pem(const std::string& path, std::string* err);
    static std::shared_ptr<Sm2Key> from_pem(std::string_view pem, std::string* err);

    ~Sm2Key();
    Sm2Key(const Sm2Key&) = delete;
    Sm2Key& operator=(const Sm2Key&) = delete;

    bool has_private() const { return private_; }
    // PEM texts of the private key (only when held) and of the public key.
    std::string private_pem() const;
    std::string public_pem() const;

    // DER SEQUENCE{r,s} signature over SM3(Z(id) || data); "" on failure or without a private key.
    std::string sign(std::string_view data, std::string_view id) const;
    bool verify(std::string_view data, std::string_view der_sig, std::string_view id) const;
    // DER C1C3C2 ciphertext; "" on failure.
    std::string encrypt(std::string_view plain) const;
    // false on failure or without a private key.
    bool decrypt(std::string_view der, std::string* plain) const;

private:
    Sm2Key(EVP_PKEY* key, bool has_private) : key_(key), private_(has_private) {}
    EVP_PKEY* key_;
    bool private_;
};

std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding optional; false for anything else.
bool base64_decode(std::string_view text, std::string* out);

}  // namespace platform_sim
