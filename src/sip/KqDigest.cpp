/*
 * Computes the HTTP Digest values for SIP authentication: HA1, the entity-body hash and the final
 * response, each as 32 lower-case hex characters. Every step builds a fresh Md5 over OpenSSL EVP
 * and feeds it fields through chained add calls. CvtHex then turns the 16-byte result into text.
 * HA1 and the entity hash are computed first and passed in to digest_calc_response.
 */
#include "sip/KqDigest.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <memory>

namespace {

// Streaming MD5 over OpenSSL's EVP (RFC 1321).
class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
    Md5& add(const void* data, size_t len) {
        EVP_DigestUpdate(ctx_.get(), data, len);
        return *this;
    }
    Md5& add(const char* text) { return add(text, std::strlen(text)); }
    void final(HASH out) {
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &len);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A null algorithm or qop compares unequal, so null behaves like an absent field.
bool equals_nocase(const char* a, const char* b) { return a != nullptr && strcasecmp(a, b) == 0; }

}  // namespace

extern "C" {

void CvtHex(const HASH bin, HASHHEX hex) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; ++i) {
        // Byte 0xA7 becomes 'a' from the high nibble, then '7'.
        hex[i * 2] = kDigits[(bin[i] >> 4) & 0xf];
        hex[i * 2 + 1] = kDigits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

void digest_calc_ha1(const char* alg, const char* user_name, const char* realm, const char* password,
                     const char* nonce, const char* cnonce, HASHHEX session_key) {
    HASH ha1;
    Md5().add(user_name).add(":").add(realm).add(":").add(password).final(ha1);
    if (equals_nocase(alg, "md5-sess")) {
        Md5().add(ha1, HASHLEN).add(":").add(nonce).add(":").add(cnonce).final(ha1);
    }
    CvtHex(ha1, session_key);
}

void digest_calc_hentity(const char* body, size_t len, HASHHEX hentity) {
    HASH h;
    // A null body is hashed as empty, whatever `len` says.
    Md5().add(body == nullptr ? "" : body, body == nullptr ? 0 : len).final(h);
    CvtHex(h, hentity);
}

void digest_calc_response(const HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                          const char* qop, const char* method, const char* digest_uri, const HASHHEX hentity,
                          HASHHEX response) {
    const bool auth_int = equals_nocase(qop, "auth-int");
    const bool rfc2617 = auth_int || equals_nocase(qop, "auth");

    HASH ha2;
    HASHHEX ha2_hex;
    Md5 a2;
    a2.add(method).add(":").add(digest_uri);
    // hentity is fed as exactly 32 hex characters without its NUL; HA1 and HA2 are fed the same
    // way below.
    if (auth_int) a2.add(":").add(hentity, HASHHEXLEN);
    a2.final(ha2);
    CvtHex(ha2, ha2_hex);

    HASH resp;
    Md5 r;
    r.add(ha1, HASHHEXLEN).add(":").add(nonce).add(":");
    // Any other qop, such as "auth-conf" or null, takes the RFC 2069 form without nc, cnonce and
    // qop.
    if (rfc2617) r.add(nonce_count).add(":").add(cnonce).add(":").add(qop).add(":");
    r.add(ha2_hex, HASHHEXLEN).final(resp);
    CvtHex(resp, response);
}
}
