// Crypto used by the simulated devices: SM3, SM2 (sign, verify, decrypt), MD5 Digest, Base64 and
// random tokens, all on OpenSSL 3 EVP. Stateless functions are thread-safe; an Sm2Key is immutable
// after loading and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace devsim {

// The SM2 distinguishing id used when none is configured (the GM/T 0009 default).
inline constexpr const char* kDefaultSm2Id = "1234567812345678";

// 32 raw bytes.
std::string sm3(std::string_view data);
// 32 lower-case hexadecimal characters.
std::string md5_hex(std::string_view data);

std::string base64_encode(std::string_view data);
// False for text that is not standard padded Base64 (blanks and line ends are not accepted).
bool base64_decode(std::string_view text, std::string* out);

// n characters of [0-9A-Za-z] from RAND_bytes.
std::string random_token(size_t n);

// One SM2 key: a private key (sign, decrypt) or a public key / certificate (verify, encrypt).
class Sm2Key {
public:
    // Loads a PEM private key, public key or X.509 certificate; nullptr (and *err set) on failure.
    static std::shared_ptr<Sm2Key> load_pem(const std::string& path, std::string* err);
    static std::shared_ptr<Sm2Key> from_pem_text(std::string_view pem, std::string* err);
    ~Sm2Key();
    Sm2Key(const Sm2Key&) = delete;
    Sm2Key& operator=(const Sm2Key&) = delete;

    bool has_private() const { return has_private_; }
    // DER SEQUENCE{r,s} over SM3 with the distinguishing id; "" on failure.
    std::string sign(std::string_view data, std::string_view id) const;
    bool verify(std::string_view data, std::string_view der_sig, std::string_view id) const;
    // DER C1C3C2; "" on failure.
    std::string encrypt(std::string_view plain) const;
    bool decrypt(std::string_view der, std::string* plain) const;

private:
    explicit Sm2Key(EVP_PKEY* k, bool priv) : key_(k), has_private_(priv) {}
    EVP_PKEY* key_;
    bool has_private_;
};

// The Note signature of a request: Base64(SM3(method From To Call-ID Date key body)), 44 characters.
std::string note_nonce(std::string_view method, std::string_view from, std::string_view to,
                       std::string_view call_id, std::string_view date, std::string_view key,
                       std::string_view body);

// RFC 2617 Digest response; qop empty means the RFC 2069 form.
std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view method, std::string_view uri, std::string_view nonce,
                            std::string_view qop, std::string_view nc, std::string_view cnonce);

}  // namespace devsim
