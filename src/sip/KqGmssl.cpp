/*
 * Wraps OpenSSL 3 EVP calls for the SM3 digest and for SM2 signing, verifying, encryption and
 * decryption. Keys are read from PEM files into KqSm2Key, which owns the EVP_PKEY. Each
 * *_file_path function loads its key that way and hands it to the matching key-based function, so
 * the key lives only for that call. Signing and verifying go through Sm2DigestCtx, whose pkey
 * context carries the SM2 identity; encryption and decryption share sm2_crypt.
 */
#include "sip/KqGmssl.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/kq_log.h"

// Set on every sign and verify context. SM2 folds the identity into the signed digest, so a
// signature verifies only under the same identity.
const char kSm2DefaultId[] = "8313823570557404";

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Longest DER certificate accepted from a file.
constexpr int kMaxCertDer = 2048;
// Each try yields a 71-byte DER with probability 1/2; 64 failures in a row do not happen.
constexpr int kSignTries = 64;

// On failure this logs the path and the errno text and returns an empty FilePtr, which callers
// test before use.
FilePtr open_for_read(const std::string& path) {
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) CGLOG_ERROR("open '%s' failure : %s\n", path.c_str(), strerror(errno));
    return f;
}

// A digest-sign/verify context bound to the key and the SM2 identity. The EVP_MD_CTX does not
// own the EVP_PKEY_CTX, so both are returned.
struct Sm2DigestCtx {
    PkeyCtxPtr pctx;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> mctx;
    ~Sm2DigestCtx() { mctx.reset(); }  // the md ctx goes first: it points to pctx
};

bool init_digest_ctx(Sm2DigestCtx& c, EVP_PKEY* pkey, bool sign) {
    // The identity must be set on this pkey context, and the context attached to mctx, before the
    // Init call. Init then uses the attached context instead of creating its own, so the SM3 hash
    // includes the identity. If any step fails this returns false, and the members free whatever
    // was created.
    c.pctx.reset(EVP_PKEY_CTX_new(pkey, nullptr));
    c.mctx.reset(EVP_MD_CTX_new());
    if (!c.pctx || !c.mctx) return false;
    if (EVP_PKEY_CTX_set1_id(c.pctx.get(), kSm2DefaultId, std::strlen(kSm2DefaultId)) <= 0) return false;
    EVP_MD_CTX_set_pkey_ctx(c.mctx.get(), c.pctx.get());
    int rc = sign ? EVP_DigestSignInit(c.mctx.get(), nullptr, EVP_sm3(), nullptr, pkey)
                  : EVP_DigestVerifyInit(c.mctx.get(), nullptr, EVP_sm3(), nullptr, pkey);
    return rc == 1;
}

// Null-safe; a certificate or key of any other type, such as RSA, makes the loaders fail.
bool is_sm2(EVP_PKEY* pkey) { return pkey != nullptr && EVP_PKEY_is_a(pkey, "SM2"); }

}  // namespace

std::string kq_sm3_digest(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On failure the result is empty, which a successful digest never is.
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sm3(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

int load_pem_cert_file(const std::string& path, KqSm2Key& key) {
    FilePtr f = open_for_read(path);
    if (!f) return -1;
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    // A certificate whose DER encoding is longer than kMaxCertDer bytes is treated like an
    // unreadable one.
    if (!cert || i2d_X509(cert.get(), nullptr) > kMaxCertDer) {
        fprintf(stderr, "x509_cert_from_pem() error\n");
        cert.reset();
    }
    if (cert) {
        fprintf(stderr, "    Certificate\n");
        X509_print_fp(stderr, cert.get());
    }
    // X509_get_pubkey returns a new reference, so the key stays valid after `cert` is freed on
    // return. On any failure `key` keeps its previous value.
    EVP_PKEY* pkey = cert ? X509_get_pubkey(cert.get()) : nullptr;
    if (!is_sm2(pkey)) {
        EVP_PKEY_free(pkey);
        CGLOG_ERROR("load cert failed\n");
        return -1;
    }
    key.reset(pkey);
    return 0;
}

int load_pem_key_file(const std::string& path, const std::string& password, KqSm2Key& key) {
    FilePtr f = open_for_read(path);
    if (!f) return -1;
    // With no callback, OpenSSL takes the last argument as the passphrase.
    EVP_PKEY* pkey = PEM_read_PrivateKey(f.get(), nullptr, nullptr, const_cast<char*>(password.c_str()));
    // A wrong passphrase, an unreadable file or a non-SM2 key all give -1 and leave `key`
    // unchanged.
    if (!is_sm2(pkey)) {
        EVP_PKEY_free(pkey);
        CGLOG_ERROR("load private key failed\n");
        return -1;
    }
    key.reset(pkey);
    return 0;
}

std::string kq_sm2_sign_with_private_key(const KqSm2Key& key, const std::string& data) {
    CGLOG_INFO("%s", data.c_str());
    if (!key) return std::string();
    unsigned char sig[128];
    for (int i = 0; i < kSignTries; ++i) {
        // Each try needs a fresh context because the one-shot EVP_DigestSign finishes the context
        // it uses. SM2 draws a new random value for each signature, so a retry can come out at a
        // different DER length. Results that are not kSm2SignatureSize bytes long are dropped.
        Sm2DigestCtx c;
        if (!init_digest_ctx(c, key.get(), true)) return std::string();
        size_t len = sizeof(sig);
        if (EVP_DigestSign(c.mctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1)
            return std::string();
        if (len == kSm2SignatureSize) return std::string(reinterpret_cast<char*>(sig), len);
    }
    return std::string();
}

std::string kq_sm2_sign_with_pem_key_file_path(const std::string& key_path, const std::string& password,
                                               const std::string& data) {
    KqSm2Key key;
    if (load_pem_key_file(key_path, password, key) != 0) {
        CGLOG_ERROR("加载私钥失败");
        return std::string();
    }
    return kq_sm2_sign_with_private_key(key, data);
}

bool kq_sm2_verify_with_public_key(const KqSm2Key& key, const std::string& data,
                                   const std::string& signature) {
    if (!key) return false;
    Sm2DigestCtx c;
    if (!init_digest_ctx(c, key.get(), false)) return false;
    // The signature length is not checked here: DER of any length goes to OpenSSL, and malformed
    // input simply fails.
    return EVP_DigestVerify(c.mctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

bool kq_sm2_verify_with_pem_cert_file_path(const std::string& cert_path, const std::string& data,
                                           const std::string& signature) {
    KqSm2Key key;
    if (load_pem_cert_file(cert_path, key) != 0) {
        CGLOG_ERROR("加载证书失败");
        return false;
    }
    return kq_sm2_verify_with_public_key(key, data, signature);
}

namespace {

std::string sm2_crypt(const KqSm2Key& key, const std::string& in, bool encrypt) {
    if (!key) return std::string();
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!pctx) return std::string();
    if ((encrypt ? EVP_PKEY_encrypt_init(pctx.get()) : EVP_PKEY_decrypt_init(pctx.get())) != 1)
        return std::string();
    auto run = [&](unsigned char* out, size_t* outlen) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        return encrypt ? EVP_PKEY_encrypt(pctx.get(), out, outlen, p, in.size())
                       : EVP_PKEY_decrypt(pctx.get(), out, outlen, p, in.size());
    };
    size_t len = 0;
    // The first call, with a null buffer, asks for the output size, which is an upper bound. The
    // second call fills the buffer and sets `len` to the bytes written, and resize trims the
    // string to that length.
    if (run(nullptr, &len) != 1) return std::string();
    std::string out(len, '\0');
    if (run(reinterpret_cast<unsigned char*>(&out[0]), &len) != 1) return std::string();
    out.resize(len);
    return out;
}

}  // namespace

std::string kq_sm2_enc_with_public_key(const KqSm2Key& key, const std::string& plaintext) {
    // Input of exactly kSm2MaxPlaintextSize bytes is accepted. Longer input logs twice and returns
    // "" without calling OpenSSL; empty input is refused the same way.
    bool too_long = plaintext.size() > kSm2MaxPlaintextSize;
    if (too_long) CGLOG_ERROR("sm2加密[数据太长]");
    std::string out = too_long || plaintext.empty() ? std::string() : sm2_crypt(key, plaintext, true);
    if (out.empty()) CGLOG_ERROR("sm2加密错误");
    return out;
}

std::string kq_sm2_dec_with_private_key(const KqSm2Key& key, const std::string& ciphertext) {
    bool too_long = ciphertext.size() > kSm2MaxCiphertextSize;
    if (too_long) CGLOG_ERROR("sm2解密[数据太长]");
    std::string out;
    bool ok = false;
    // Ciphertext that is too long or empty never reaches OpenSSL and returns "" with the error
    // logged.
    if (!too_long && !ciphertext.empty()) {
        out = sm2_crypt(key, ciphertext, false);
        ok = !out.empty();
    }
    if (!ok) CGLOG_ERROR("sm2解密错误");
    return out;
}

// The key is loaded on every call and freed on return. A failed load returns "" before the length
// checks run.
std::string kq_sm2_enc_with_pem_cert_file_path(const std::string& cert_path, const std::string& plaintext) {
    KqSm2Key key;
    if (load_pem_cert_file(cert_path, key) != 0) {
        CGLOG_ERROR("加载证书失败");
        return std::string();
    }
    return kq_sm2_enc_with_public_key(key, plaintext);
}

std::string kq_sm2_dec_with_pem_key_file_path(const std::string& key_path, const std::string& password,
                                              const std::string& ciphertext) {
    KqSm2Key key;
    if (load_pem_key_file(key_path, password, key) != 0) {
        CGLOG_ERROR("加载私钥失败");
        return std::string();
    }
    return kq_sm2_dec_with_private_key(key, ciphertext);
}
