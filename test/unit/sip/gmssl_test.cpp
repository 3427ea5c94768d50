/*
 * Tests the SM3 digest and the SM2 sign, verify, encrypt and decrypt wrappers, checking them
 * against the openssl command-line tool in both directions. A fixture creates one SM2 key set once
 * for the whole suite in a temporary directory. Tests write their inputs there, run openssl on
 * those files and read its outputs back. Keys come in through load_pem_key_file and
 * load_pem_cert_file. LogCapture checks the error texts logged when input is refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "sip/KqGmssl.h"

namespace {

// Renders each byte as two lowercase hex digits, high nibble first; for example, byte 0xa5 gives
// d[10]='a' and then d[5]='5'. Iterating as unsigned char keeps bytes above 0x7f from shifting
// sign bits into the index.
std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A fresh SM2 key pair made by the openssl command-line tool: an encrypted PKCS#8 private key,
// the public key and a self-signed certificate, in a temporary directory.
class Sm2Fixture : public ::testing::Test {
protected:
    // Runs once before all tests of the fixture. The key is generated unencrypted as raw.pem, then
    // wrapped with kPassword as key.pem, which is the file the code under test loads. pub.pem and
    // cert.pem are both derived from raw.pem. A failed ASSERT only returns from this function.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/amb_sm2_XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so dir_ takes the name of the directory it
        // actually created.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + path("raw.pem")), 0);
        ASSERT_EQ(openssl("pkcs8 -topk8 -v2 aes-128-cbc -passout pass:" + std::string(kPassword) + " -in " +
                          path("raw.pem") + " -out " + path("key.pem")),
                  0);
        ASSERT_EQ(openssl("pkey -pubout -in " + path("raw.pem") + " -out " + path("pub.pem")), 0);
        ASSERT_EQ(openssl("req -x509 -new -subj /CN=device -days 2 -sm3 -key " + path("raw.pem") + " -out " +
                          path("cert.pem")),
                  0);
    }
    // Deletes the whole temporary directory with every file the tests wrote; the path is
    // single-quoted for the shell.
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    // Every run is bounded: the tool gets 30 s.
    static int openssl(const std::string& args) {
        // Output is discarded, so only the status returned by system is observed; it is nonzero
        // when the tool fails or is killed by timeout.
        return std::system(("timeout 30 openssl " + args + " >/dev/null 2>&1").c_str());
    }
    static void write(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    static std::string read(const std::string& name) {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // openssl must hash with the same SM2 distinguishing identity as the code under test, or
    // signatures made on one side will not verify on the other.
    static std::string distid(const std::string& id = kSm2DefaultId) { return " -pkeyopt distid:" + id; }

    static KqSm2Key private_key() {
        KqSm2Key k;
        // EXPECT is used because ASSERT cannot appear in a function that returns a value; after a
        // failed load, k is returned as it stands.
        EXPECT_EQ(load_pem_key_file(path("key.pem"), kPassword, k), 0);
        return k;
    }
    static KqSm2Key public_key() {
        KqSm2Key k;
        EXPECT_EQ(load_pem_cert_file(path("cert.pem"), k), 0);
        return k;
    }

    static constexpr const char* kPassword = "s3cret";
    static std::string dir_;
};
std::string Sm2Fixture::dir_;

TEST(Sm3, StandardVectorAbc) {
    EXPECT_EQ(hex(kq_sm3_digest("abc")), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // The empty input still yields a full 32-byte digest.
    EXPECT_EQ(kq_sm3_digest("").size(), 32u);
}

TEST(Sm2Identity, IsTheConfiguredDefault) { EXPECT_STREQ(kSm2DefaultId, "8313823570557404"); }

TEST_F(Sm2Fixture, SignedHereVerifiesWithOpensslOnlyUnderTheIdentity) {
    const std::string data = "REGISTER sip:34020000002000000001@3402000000 random1 random2";
    std::string sig = kq_sm2_sign_with_pem_key_file_path(path("key.pem"), kPassword, data);
    ASSERT_EQ(sig.size(), kSm2SignatureSize);
    EXPECT_EQ(static_cast<unsigned char>(sig[0]), 0x30);  // DER SEQUENCE
    write("data", data);
    write("sig", sig);
    const std::string verify = "pkeyutl -verify -pubin -inkey " + path("pub.pem") +
                               " -rawin -digest sm3 -in " + path("data") + " -sigfile " + path("sig");
    EXPECT_EQ(openssl(verify + distid()), 0);
    // With any identity other than the default, verification must fail, which shows the identity
    // is part of the signed hash.
    EXPECT_NE(openssl(verify + distid("1234567812345678")), 0);
    EXPECT_TRUE(kq_sm2_verify_with_public_key(public_key(), data, sig));
}

TEST_F(Sm2Fixture, SignedByOpensslVerifiesHere) {
    // The explicit length of 12 keeps the embedded NUL and the 0xff byte, which a plain C-string
    // constructor would cut off at the NUL.
    const std::string data = std::string("binary\0data\xff", 12);
    write("data2", data);
    ASSERT_EQ(openssl("pkeyutl -sign -inkey " + path("key.pem") + " -passin pass:" + kPassword +
                      " -rawin -digest sm3 -in " + path("data2") + " -out " + path("sig2") + distid()),
              0);
    const std::string sig = read("sig2");
    EXPECT_TRUE(kq_sm2_verify_with_pem_cert_file_path(path("cert.pem"), data, sig));
    EXPECT_FALSE(kq_sm2_verify_with_pem_cert_file_path(path("cert.pem"), data + "x", sig));
    std::string bad = sig;
    // Flips only the lowest bit of the signature's last byte.
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(kq_sm2_verify_with_pem_cert_file_path(path("cert.pem"), data, bad));
    EXPECT_FALSE(kq_sm2_verify_with_public_key(public_key(), data, ""));
}

// Twenty different messages are signed with one loaded key, and every signature is expected to be
// 71 bytes.
TEST_F(Sm2Fixture, SignaturesAreAlwaysSeventyOneBytes) {
    KqSm2Key key = private_key();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(kq_sm2_sign_with_private_key(key, "x" + std::to_string(i)).size(), 71u);
}

TEST_F(Sm2Fixture, EncryptDecryptRoundTripAndOpensslInterop) {
    const std::string plain = "VKEK:0123456789abcdef";
    std::string ct = kq_sm2_enc_with_pem_cert_file_path(path("cert.pem"), plain);
    ASSERT_FALSE(ct.empty());
    EXPECT_EQ(kq_sm2_dec_with_pem_key_file_path(path("key.pem"), kPassword, ct), plain);

    write("ct", ct);
    ASSERT_EQ(openssl("pkeyutl -decrypt -inkey " + path("key.pem") + " -passin pass:" + kPassword + " -in " +
                      path("ct") + " -out " + path("pt")),
              0);
    EXPECT_EQ(read("pt"), plain);

    write("pt2", plain);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + path("pub.pem") + " -in " + path("pt2") + " -out " +
                      path("ct2")),
              0);
    EXPECT_EQ(kq_sm2_dec_with_private_key(private_key(), read("ct2")), plain);
}

struct LengthCase {
    size_t plain_len;
    bool ok;
};

TEST_F(Sm2Fixture, PlaintextLengthLimits) {
    KqSm2Key pub = public_key(), priv = private_key();
    // 255 is the longest accepted plaintext. 256 and 300 each log the too-long error once. Length
    // 0 is refused without that message. Every refusal logs the general encryption error exactly
    // once.
    for (const LengthCase& c : {LengthCase{1, true}, LengthCase{255, true}, LengthCase{256, false},
                                LengthCase{300, false}, LengthCase{0, false}}) {
        SCOPED_TRACE(c.plain_len);
        LogCapture log;
        const std::string plain(c.plain_len, 'p');
        std::string ct = kq_sm2_enc_with_public_key(pub, plain);
        EXPECT_EQ(!ct.empty(), c.ok);
        EXPECT_EQ(log.count("sm2加密[数据太长]", google::GLOG_ERROR), c.plain_len > 255 ? 1 : 0);
        EXPECT_EQ(log.count("sm2加密错误", google::GLOG_ERROR), c.ok ? 0 : 1);
        if (c.ok) {
            EXPECT_LE(ct.size(), kSm2MaxCiphertextSize);
            EXPECT_EQ(kq_sm2_dec_with_private_key(priv, ct), plain);
        }
    }
}

TEST_F(Sm2Fixture, DecryptRefusesOverlongAndDamagedCiphertext) {
    KqSm2Key priv = private_key();
    {
        LogCapture log;
        // 367 bytes is refused as too long before any decryption is tried, and it also logs the
        // general error.
        EXPECT_EQ(kq_sm2_dec_with_private_key(priv, std::string(367, 'c')), "");
        EXPECT_EQ(log.count("sm2解密[数据太长]", google::GLOG_ERROR), 1);
        EXPECT_EQ(log.count("sm2解密错误", google::GLOG_ERROR), 1);
    }
    {
        LogCapture log;
        std::string ct = kq_sm2_enc_with_public_key(public_key(), "secret");
        ASSERT_FALSE(ct.empty());
        ct[ct.size() - 1] ^= 0x55;  // C2 no longer matches C3
        EXPECT_EQ(kq_sm2_dec_with_private_key(priv, ct), "");
        // Damaged ciphertext of normal length must not be reported as too long, only as a
        // decryption error.
        EXPECT_EQ(log.count("sm2解密[数据太长]"), 0);
        EXPECT_EQ(log.count("sm2解密错误", google::GLOG_ERROR), 1);
    }
}

TEST_F(Sm2Fixture, LoaderFailures) {
    {
        LogCapture log;
        // A missing certificate file logs both the open failure and the load failure, and
        // verification returns false.
        EXPECT_FALSE(kq_sm2_verify_with_pem_cert_file_path(path("missing.pem"), "d", std::string(71, 's')));
        EXPECT_EQ(log.count("open '" + path("missing.pem") + "' failure : ", google::GLOG_ERROR), 1);
        EXPECT_EQ(log.count("加载证书失败", google::GLOG_ERROR), 1);
    }
    {
        LogCapture log;
        // A wrong password makes the private-key load fail, so signing returns an empty string.
        EXPECT_EQ(kq_sm2_sign_with_pem_key_file_path(path("key.pem"), "wrong", "d"), "");
        EXPECT_EQ(log.count("load private key failed", google::GLOG_ERROR), 1);
        EXPECT_EQ(log.count("加载私钥失败", google::GLOG_ERROR), 1);
    }
    {
        // A PEM private key is not a certificate.
        KqSm2Key k;
        EXPECT_EQ(load_pem_cert_file(path("key.pem"), k), -1);
        // After a failed load, the key object tests false.
        EXPECT_FALSE(k);
        EXPECT_EQ(kq_sm2_enc_with_pem_cert_file_path(path("key.pem"), "x"), "");
    }
    {
        // A key on another curve is refused.
        ASSERT_EQ(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("p256.pem")),
                  0);
        KqSm2Key k;
        // The P-256 key was written unencrypted, so an empty password is given; it is still
        // refused because it is on another curve.
        EXPECT_EQ(load_pem_key_file(path("p256.pem"), "", k), -1);
    }
}

}  // namespace
