/*
 * Cryptographic helpers for the simulated devices built on OpenSSL EVP: SM3 and MD5 hashing,
 * Base64, random tokens, SM2 keys and two derived strings (the Note nonce and the Digest
 * response). Sm2Key owns one EVP_PKEY. Its signing and verifying go through Sm2DigestCtx, which
 * binds the distinguishing id to a key context before the digest init. Failures come back as empty
 * strings or false, never as exceptions.
 */
#include "gm.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace devsim {
namespace {

// Returns the raw digest bytes, as many as the algorithm produces (32 for SM3, 16 for MD5). An
// empty string means the digest failed.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), n);
}

// Two lower-case characters per byte, high nibble first: byte 0xA5 gives "a5".
std::string hex(std::string_view raw) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A digest context whose key context carries the SM2 distinguishing id (OpenSSL would use an empty one).
struct Sm2DigestCtx {
    // The key context is created in init and attached to this digest context, so both must live
    // for the whole sign or verify call.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pk;
    bool init(EVP_PKEY* key, std::string_view id) {
        pk.reset(EVP_PKEY_CTX_new(key, nullptr));
        if (!md || !pk) return false;
        if (EVP_PKEY_CTX_set1_id(pk.get(), id.data(), id.size()) <= 0) return false;
        EVP_MD_CTX_set_pkey_ctx(md.get(), pk.get());
        return true;
    }
    ~Sm2DigestCtx() {
        // The digest context does not own the key context; detach it before both are freed.
        if (md) EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
    }
};

}  // namespace

std::string sm3(std::string_view data) { return digest(EVP_sm3(), data); }
std::string md5_hex(std::string_view data) { return hex(digest(EVP_md5(), data)); }

std::string base64_encode(std::string_view data) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL.
    // For 5 bytes: 4*((5+2)/3)+1 = 9 bytes of room, then the result is resized to the 8 characters
    // written.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool base64_decode(std::string_view text, std::string* out) {
    out->clear();
    // The length and character checks run first, so line breaks or blanks reject the text before
    // OpenSSL sees it.
    if (text.size() % 4 != 0) return false;
    for (char c : text) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
    }
    // Empty text is valid Base64 for empty data, and OpenSSL is not called.
    if (text.empty()) return true;
    std::string buf(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes in its length, so one byte is removed per
    // trailing '='. "QQ==" decodes to n=3 with pad=2 and leaves one byte.
    size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    buf.resize(static_cast<size_t>(n) - pad);
    *out = std::move(buf);
    return true;
}

// Each random byte is mapped onto the 62 characters by remainder. A failure of RAND_bytes gives an
// empty token, and n=0 gives an empty one too.
std::string random_token(size_t n) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string raw(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return {};
    for (auto& c : raw) c = alphabet[static_cast<unsigned char>(c) % 62];
    return raw;
}

// The parser is chosen by the PEM label text. Only a readable private key sets has_private_; a
// certificate yields its public key. Any key that is not SM2 is freed and rejected. new is used
// because the constructor is private.
std::shared_ptr<Sm2Key> Sm2Key::from_pem_text(std::string_view pem, std::string* err) {
    // Each branch gets a fresh read-only memory BIO over pem. pem outlives it because the BIO dies
    // inside this call.
    auto bio_for = [&] {
        return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    };
    EVP_PKEY* k = nullptr;
    bool priv = false;
    if (pem.find("PRIVATE KEY") != std::string_view::npos) {
        auto b = bio_for();
        k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
        priv = k != nullptr;
    } else if (pem.find("CERTIFICATE") != std::string_view::npos) {
        auto b = bio_for();
        X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
        if (x) {
            // X509_get_pubkey returns its own reference, so the key stays valid after the
            // certificate is freed.
            k = X509_get_pubkey(x);
            X509_free(x);
        }
    } else {
        auto b = bio_for();
        k = PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr);
    }
    if (!k) {
        if (err) *err = "not a PEM key or certificate";
        return nullptr;
    }
    if (!EVP_PKEY_is_a(k, "SM2")) {
        EVP_PKEY_free(k);
        if (err) *err = "not an SM2 key";
        return nullptr;
    }
    return std::shared_ptr<Sm2Key>(new Sm2Key(k, priv));
}

// Reads the whole file as bytes and hands the text to from_pem_text, which sets *err for content
// problems.
std::shared_ptr<Sm2Key> Sm2Key::load_pem(const std::string& path, std::string* err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (err) *err = "cannot open " + path;
        return nullptr;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return from_pem_text(ss.str(), err);
}

Sm2Key::~Sm2Key() { EVP_PKEY_free(key_); }

// A public-only key cannot sign, so the result is "". The first EVP_DigestSign call only asks for
// the largest signature size; the second signs, and the resize keeps the real length because DER
// signatures vary in size.
std::string Sm2Key::sign(std::string_view data, std::string_view id) const {
    if (!has_private_) return {};
    Sm2DigestCtx c;
    if (!c.init(key_, id)) return {};
    // The context already carries the key context holding the id, so the init uses it rather than
    // creating its own.
    if (EVP_DigestSignInit(c.md.get(), nullptr, EVP_sm3(), nullptr, key_) != 1) return {};
    size_t n = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSign(c.md.get(), nullptr, &n, in, data.size()) != 1) return {};
    std::string sig(n, '\0');
    if (EVP_DigestSign(c.md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

// Works with a public or private key. Any OpenSSL failure, a malformed signature included, gives
// false.
bool Sm2Key::verify(std::string_view data, std::string_view der_sig, std::string_view id) const {
    Sm2DigestCtx c;
    if (!c.init(key_, id)) return false;
    if (EVP_DigestVerifyInit(c.md.get(), nullptr, EVP_sm3(), nullptr, key_) != 1) return false;
    return EVP_DigestVerify(c.md.get(), reinterpret_cast<const unsigned char*>(der_sig.data()),
                            der_sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

// Needs only the public half. It uses the same size-then-fill pattern as sign.
std::string Sm2Key::encrypt(std::string_view plain) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new(key_, nullptr));
    if (!c || EVP_PKEY_encrypt_init(c.get()) != 1) return {};
    size_t n = 0;
    auto in = reinterpret_cast<const unsigned char*>(plain.data());
    if (EVP_PKEY_encrypt(c.get(), nullptr, &n, in, plain.size()) != 1) return {};
    std::string out(n, '\0');
    if (EVP_PKEY_encrypt(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size()) != 1)
        return {};
    out.resize(n);
    return out;
}

// Needs the private half. *plain is left untouched on any failure.
bool Sm2Key::decrypt(std::string_view der, std::string* plain) const {
    if (!has_private_) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new(key_, nullptr));
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1) return false;
    size_t n = 0;
    auto in = reinterpret_cast<const unsigned char*>(der.data());
    if (EVP_PKEY_decrypt(c.get(), nullptr, &n, in, der.size()) != 1) return false;
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, der.size()) != 1)
        return false;
    out.resize(n);
    *plain = std::move(out);
    return true;
}

// The fields are joined with no separators in exactly this order, so both sides must concatenate
// identically. The 32-byte SM3 digest is then Base64-encoded.
std::string note_nonce(std::string_view method, std::string_view from, std::string_view to,
                       std::string_view call_id, std::string_view date, std::string_view key,
                       std::string_view body) {
    std::string all;
    all.reserve(method.size() + from.size() + to.size() + call_id.size() + date.size() + key.size() +
                body.size());
    all.append(method).append(from).append(to).append(call_id).append(date).append(key).append(body);
    return base64_encode(sm3(all));
}

// HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri). With qop the response is
// MD5(HA1:nonce:nc:cnonce:qop:HA2); without it, MD5(HA1:nonce:HA2).
std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view method, std::string_view uri, std::string_view nonce,
                            std::string_view qop, std::string_view nc, std::string_view cnonce) {
    std::string a1;
    a1.append(user).append(":").append(realm).append(":").append(password);
    std::string a2;
    a2.append(method).append(":").append(uri);
    std::string ha1 = md5_hex(a1), ha2 = md5_hex(a2);
    std::string r = ha1 + ":" + std::string(nonce) + ":";
    if (!qop.empty()) r.append(nc).append(":").append(cnonce).append(":").append(qop).append(":");
    r += ha2;
    return md5_hex(r);
}

}  // namespace devsim
