// The simulator's SM2 must agree with an implementation nobody here wrote: the openssl command line.
#include "sm2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using platform_sim::Sm2Key;

const std::string kData = "random2random1-34020000001320000001";

// Owns a fresh directory under /tmp for files exchanged with the openssl command line, and removes
// it with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/sm2testXXXXXX";
        // mkdtemp replaces the XXXXXX in place and returns tmpl, whose text is copied into path_
        // before tmpl goes out of scope.
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Returns the path of name inside the directory. The file is written only when content is
    // non-empty, so empty content just names a file for openssl to create, or one that stays
    // missing.
    std::string file(const std::string& name, const std::string& content = "") const {
        const std::string p = path_ + "/" + name;
        if (!content.empty()) std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Reads the whole file in binary mode, so DER signatures and ciphertext keep every byte.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

// Runs a shell command with its output discarded and returns std::system's status; 0 means the
// command succeeded.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::shared_ptr<Sm2Key> load(const std::string& name) {
    std::string err;
    auto k = Sm2Key::load_pem(std::string(SIM_TESTDATA) + "/" + name, &err);
    // EXPECT_TRUE does not stop the test, so callers get a null pointer on failure and must check
    // it themselves.
    EXPECT_TRUE(k) << err;
    return k;
}

TEST(PlatformSimSm2, OurSignatureVerifiesWithOpenssl) {
    TempDir t;
    auto key = load("device_key.pem");
    ASSERT_TRUE(key && key->has_private());
    const std::string sig = key->sign(kData, platform_sim::kDefaultSm2Id);
    ASSERT_GE(sig.size(), 68u);
    // 0x30 is the DER tag of a SEQUENCE, the form openssl expects for the signature.
    ASSERT_EQ(static_cast<unsigned char>(sig[0]), 0x30) << "not a DER SEQUENCE";
    const auto data = t.file("d", kData), sigf = t.file("s", sig);
    // The id goes last in the command, so the same text is run once with the signing id and once
    // with another.
    const std::string verify = "openssl pkeyutl -verify -certin -inkey " + std::string(SIM_TESTDATA) +
                               "/device_cert.pem -rawin -digest sm3 -in " + data + " -sigfile " + sigf +
                               " -pkeyopt distid:";
    EXPECT_EQ(sh(verify + platform_sim::kDefaultSm2Id), 0);
    // If the id were not part of the digest, the wrong id would verify too.
    EXPECT_NE(sh(verify + "another-id"), 0) << "the distinguishing id was not used";
}

TEST(PlatformSimSm2, OpensslSignatureVerifiesHereOnlyForTheSignedDataAndId) {
    TempDir t;
    const auto data = t.file("d", kData), sigf = t.file("s");
    ASSERT_EQ(sh("openssl pkeyutl -sign -inkey " + std::string(SIM_TESTDATA) + "/device_key.pem -rawin -digest sm3 -in " +
                 data + " -out " + sigf + " -pkeyopt distid:" + platform_sim::kDefaultSm2Id),
              0);
    const std::string sig = TempDir::read(sigf);
    auto cert = load("device_cert.pem");
    ASSERT_TRUE(cert);
    EXPECT_FALSE(cert->has_private());
    struct Case {
        std::string data, sig, id;
        bool valid;
    } cases[] = {
        {kData, sig, platform_sim::kDefaultSm2Id, true},
        {kData + "x", sig, platform_sim::kDefaultSm2Id, false},
        {kData, sig, "1234567812345679", false},
        {kData, sig.substr(0, sig.size() - 1), platform_sim::kDefaultSm2Id, false},
        {kData, "", platform_sim::kDefaultSm2Id, false},
    };
    // Each case changes one input from the signed one: an extra data byte, another id, a signature
    // cut by one byte, or no signature. Only the untouched case verifies.
    for (const auto& c : cases) EXPECT_EQ(cert->verify(c.data, c.sig, c.id), c.valid) << c.data << " " << c.id;
    // Another key's certificate does not verify it.
    EXPECT_FALSE(load("platform_cert.pem")->verify(kData, sig, platform_sim::kDefaultSm2Id));
}

TEST(PlatformSimSm2, OurCiphertextDecryptsWithOpenssl) {
    TempDir t;
    const std::string plain = "0123456789ABCDEF";  // a VKEK-sized key
    // Encrypting needs only the public key from the certificate. Decrypting needs the private key,
    // done here once by openssl and once by Sm2Key.
    const std::string cipher = load("device_cert.pem")->encrypt(plain);
    ASSERT_FALSE(cipher.empty());
    const auto in = t.file("c", cipher), out = t.file("p");
    ASSERT_EQ(sh("openssl pkeyutl -decrypt -inkey " + std::string(SIM_TESTDATA) + "/device_key.pem -in " + in +
                 " -out " + out),
              0);
    EXPECT_EQ(TempDir::read(out), plain);
    std::string back;
    ASSERT_TRUE(load("device_key.pem")->decrypt(cipher, &back));
    EXPECT_EQ(back, plain);
}

TEST(PlatformSimSm2, GeneratedKeyRoundTripsThroughPem) {
    std::string err;
    auto k = Sm2Key::generate(&err);
    ASSERT_TRUE(k) << err;
    // Both PEM forms are parsed back, and a signature made by the parsed private key must verify
    // with the parsed public key.
    auto priv = Sm2Key::from_pem(k->private_pem(), &err);
    auto pub = Sm2Key::from_pem(k->public_pem(), &err);
    ASSERT_TRUE(priv && pub) << err;
    EXPECT_TRUE(pub->verify("x", priv->sign("x", "id"), "id"));
    // A key without a private part returns an empty signature instead of a usable one.
    EXPECT_TRUE(pub->sign("x", "id").empty()) << "a public key signed";
}

TEST(PlatformSimSm2, RejectsWhatIsNotAnSm2Key) {
    TempDir t;
    const auto rsa = t.file("rsa.pem");
    // A 1024-bit RSA key is a valid PEM key of the wrong algorithm, so the rejection has to come
    // from the SM2 check rather than from parsing.
    ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + rsa), 0);
    std::string err;
    EXPECT_FALSE(Sm2Key::load_pem(rsa, &err));
    EXPECT_NE(err.find("not an SM2 key"), std::string::npos) << err;
    EXPECT_FALSE(Sm2Key::from_pem("garbage", &err));
    // t.file with no content writes nothing, so this path does not exist.
    EXPECT_FALSE(Sm2Key::load_pem(t.file("missing.pem"), &err));
}

TEST(PlatformSimBase64, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},          {"Zg==", true, "f"},     {"Zg", true, "f"},  {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},   {"AP8=", true, std::string("\0\xff", 2)},    {"Zm9v!", false, ""},
        {"Zm 9v", false, ""},
        // More padding than a block can carry: the decoded length must not go below zero.
        {"=", false, ""},        {"====", false, ""},     {"Z===", false, ""}, {"Zm9v====", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // ASSERT stops at the first wrong result. Bytes are compared only for cases that should
        // decode, since failing cases carry no expected output.
        ASSERT_EQ(platform_sim::base64_decode(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    // Encoding pads to a multiple of four characters, so two bytes give "AP8=".
    EXPECT_EQ(platform_sim::base64_encode(std::string("\0\xff", 2)), "AP8=");
    EXPECT_EQ(platform_sim::base64_encode("foo"), "Zm9v");
}

}  // namespace
