/*
 * Wraps an OpenSSL 3 EVP_PKEY as an SM2 key: generate, from_pem and load_pem each return a shared
 * Sm2Key that frees its key in the destructor. sign and verify hash with SM3 through SignCtx,
 * which sets the distinguishing id on the key context first; encrypt and decrypt use a plain key
 * context. Each buffer-producing OpenSSL call is made twice, first with a null buffer for the
 * size, then to fill it. The Base64 helpers sit on EVP_EncodeBlock and EVP_DecodeBlock, adding the
 * padding and length handling those leave out.
 */
#include "sm2.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace platform_sim {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so a later failure does not report
// a stale one.
std::string ssl_error() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The pointer refers into the BIO's own memory, so the text is copied before the BIO is freed.
std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A digest context whose key context carries the distinguishing id; OpenSSL would use an empty id.
class SignCtx {
public:
    // When any step fails, ok() is false and callers stop before hashing.
    SignCtx(EVP_PKEY* key, std::string_view id) : md_(EVP_MD_CTX_new()), pk_(EVP_PKEY_CTX_new(key, nullptr)) {
        ok_ = md_ != nullptr && pk_ != nullptr &&
              EVP_PKEY_CTX_set1_id(pk_, reinterpret_cast<const unsigned char*>(id.data()), id.size()) > 0;
        if (ok_) EVP_MD_CTX_set_pkey_ctx(md_, pk_);
    }
    // The digest context does not take ownership of pk_, so both are freed here.
    ~SignCtx() {
        EVP_MD_CTX_free(md_);
        EVP_PKEY_CTX_free(pk_);
    }
    bool ok() const { return ok_; }
    EVP_MD_CTX* md() { return md_; }

private:
    EVP_MD_CTX* md_;
    EVP_PKEY_CTX* pk_;
    bool ok_;
};

}  // namespace

std::shared_ptr<Sm2Key> Sm2Key::generate(std::string* err) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_generate(ctx, &key) <= 0) {
        if (err) *err = "SM2 key generation failed: " + ssl_error();
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    // The context is freed on both paths.
    EVP_PKEY_CTX_free(ctx);
    return std::shared_ptr<Sm2Key>(new Sm2Key(key, true));
}

std::shared_ptr<Sm2Key> Sm2Key::from_pem(std::string_view pem, std::string* err) {
    // Each branch reads from its own fresh memory BIO, freed when that statement ends.
    auto bio = [&] { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); };
    EVP_PKEY* key = nullptr;
    bool priv = false;
    // The marker text picks the reader; "PRIVATE KEY" is tested first, so a PEM holding both a
    // private key and a certificate yields the private key, and only that branch marks the result
    // as private.
    if (pem.find("PRIVATE KEY") != std::string_view::npos) {
        key = PEM_read_bio_PrivateKey(bio().get(), nullptr, nullptr, nullptr);
        priv = true;
    } else if (pem.find("CERTIFICATE") != std::string_view::npos) {
        X509* cert = PEM_read_bio_X509(bio().get(), nullptr, nullptr, nullptr);
        if (cert != nullptr) {
            // X509_get_pubkey returns its own reference to the key, so the certificate can be
            // freed at once.
            key = X509_get_pubkey(cert);
            X509_free(cert);
        }
    } else if (pem.find("PUBLIC KEY") != std::string_view::npos) {
        key = PEM_read_bio_PUBKEY(bio().get(), nullptr, nullptr, nullptr);
    }
    // Text with none of the markers also ends here, with whatever error OpenSSL has queued or
    // "unknown OpenSSL error".
    if (key == nullptr) {
        if (err) *err = "not a PEM key or certificate: " + ssl_error();
        return nullptr;
    }
    // A valid key of another algorithm is refused and freed.
    if (!EVP_PKEY_is_a(key, "SM2")) {
        EVP_PKEY_free(key);
        if (err) *err = "not an SM2 key";
        return nullptr;
    }
    return std::shared_ptr<Sm2Key>(new Sm2Key(key, priv));
}

std::shared_ptr<Sm2Key> Sm2Key::load_pem(const std::string& path, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (err) *err = "cannot read " + path;
        return nullptr;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    auto key = from_pem(ss.str(), err);
    // The path is prefixed so the error names the file.
    if (!key && err) *err = path + ": " + *err;
    return key;
}

Sm2Key::~Sm2Key() { EVP_PKEY_free(key_); }

std::string Sm2Key::private_pem() const {
    if (!private_) return "";
    BioPtr b(BIO_new(BIO_s_mem()));
    // Written without a cipher or passphrase.
    if (!PEM_write_bio_PrivateKey(b.get(), key_, nullptr, nullptr, 0, nullptr, nullptr)) return "";
    return bio_text(b.get());
}

std::string Sm2Key::public_pem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PUBKEY(b.get(), key_)) return "";
    return bio_text(b.get());
}

std::string Sm2Key::sign(std::string_view data, std::string_view id) const {
    if (!private_) return "";
    SignCtx c(key_, id);
    size_t len = 0;
    // A null output buffer asks EVP_DigestSign for the largest possible signature length; the
    // second call signs.
    if (!c.ok() || EVP_DigestSignInit(c.md(), nullptr, EVP_sm3(), nullptr, key_) <= 0 ||
        EVP_DigestSign(c.md(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
        return "";
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(c.md(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
        return "";
    }
    // The DER encoding of r and s varies in length, so the buffer from the size query is trimmed
    // to what was written.
    sig.resize(len);
    return sig;
}

bool Sm2Key::verify(std::string_view data, std::string_view der_sig, std::string_view id) const {
    SignCtx c(key_, id);
    // Only a result of exactly 1 is a match; a malformed signature or an OpenSSL error reads as
    // false, the same as a mismatch.
    return c.ok() && EVP_DigestVerifyInit(c.md(), nullptr, EVP_sm3(), nullptr, key_) > 0 &&
           EVP_DigestVerify(c.md(), reinterpret_cast<const unsigned char*>(der_sig.data()), der_sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Needs only the public half, so a device key loaded from a certificate can encrypt.
std::string Sm2Key::encrypt(std::string_view plain) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::string out;
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size()) > 0) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()) > 0) {
            // The size query gives an upper bound; the result is trimmed to the written length, or
            // emptied if the second call fails.
            out.resize(len);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

bool Sm2Key::decrypt(std::string_view der, std::string* plain) const {
    if (!private_) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_decrypt(ctx, nullptr, &len, in, der.size()) > 0;
    if (ok) {
        plain->resize(len);
        ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain->data()), &len, in, der.size()) > 0;
        // On failure the output is left empty rather than holding the sized buffer.
        plain->resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes give 8 characters in a 9-byte buffer, trimmed back to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool base64_decode(std::string_view text, std::string* out) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    for (char ch : padded) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '+' || ch == '/' || ch == '=';
        if (!ok) return false;
    }
    // Three bytes per four characters, plus one spare byte.
    out->assign(3 * padded.size() / 4 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                            reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes. A block ends in at most two '=': more would take the
    // length below zero.
    size_t pads = 0;
    for (size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) ++pads;
    if (pads > 2) return false;
    // For the 8-character example the block decodes to 6 bytes and the two pads leave 4; an input
    // of 4k+1 characters needs three '=' and is refused above.
    out->resize(static_cast<size_t>(n) - pads);
    return true;
}

}  // namespace platform_sim
