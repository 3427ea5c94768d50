/*
 * Checks the digest helpers against fixed vectors. HA1 is computed from user, realm and password,
 * with the session algorithm also mixing in nonce and cnonce. An entity hash covers the body. The
 * response combines HA1 with nonce, method and URI, and also with nc, cnonce, qop and the entity
 * hash when qop is given. One parameterised table covers each algorithm and qop variant, and the
 * standalone tests pin the empty-body hash, the body dependence of auth-int and the hex
 * conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "sip/KqDigest.h"

namespace {

// RFC 2617 section 3.5; the other results were computed independently with Python's hashlib.
struct DigestCase {
    const char* name;
    const char* alg;
    const char* qop;
    const char* body;  // entity body for auth-int
    const char* ha1;
    const char* response;
};

const char* kUser = "Mufasa";
const char* kRealm = "testrealm@host.com";
const char* kPassword = "Circle Of Life";
const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char* kCnonce = "0a4f113b";
const char* kNc = "00000001";
const char* kMethod = "GET";
const char* kUri = "/dir/index.html";

// A null algorithm and "MD5" must give the same HA1. Null, empty and unknown qop all give one
// shared response, the form without qop. "AUTH" gives a different response from "auth", so qop
// text is hashed as given.
const DigestCase kCases[] = {
    {"rfc2617_auth", nullptr, "auth", "", "939e7578ed9e3c518a452acee763bce9",
     "6629fae49393a05397450978507c4ef1"},
    {"md5_alg_is_plain", "MD5", "auth", "", "939e7578ed9e3c518a452acee763bce9",
     "6629fae49393a05397450978507c4ef1"},
    {"qop_in_capitals", nullptr, "AUTH", "", "939e7578ed9e3c518a452acee763bce9",
     "389109b310bc4cfc538ebec7701e34bd"},
    {"no_qop_rfc2069", nullptr, nullptr, "", "939e7578ed9e3c518a452acee763bce9",
     "670fd8c2df070c60b045671b8b24ff02"},
    {"empty_qop_rfc2069", nullptr, "", "", "939e7578ed9e3c518a452acee763bce9",
     "670fd8c2df070c60b045671b8b24ff02"},
    {"unknown_qop_rfc2069", nullptr, "auth-conf", "", "939e7578ed9e3c518a452acee763bce9",
     "670fd8c2df070c60b045671b8b24ff02"},
    {"md5_sess_in_capitals", "MD5-SESS", "auth", "", "71f45625a6e5fcdd072ce44e8e101a01",
     "68c13aa36c0e5ab2e1e1e684dacc873b"},
    {"auth_int_hashes_body", nullptr, "auth-int", "<?xml version=\"1.0\"?><Query/>",
     "939e7578ed9e3c518a452acee763bce9", "9e3d3a5d7b092fdf8b84ae27477e0b40"},
};

// Makes gtest print a case by its name in failure messages.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestTable : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestTable, Ha1AndResponse) {
    const DigestCase& c = GetParam();
    HASHHEX ha1;
    digest_calc_ha1(c.alg, kUser, kRealm, kPassword, kNonce, kCnonce, ha1);
    EXPECT_STREQ(ha1, c.ha1);

    HASHHEX hentity;
    // The entity hash is computed for every case, even where qop is not auth-int.
    digest_calc_hentity(c.body, std::strlen(c.body), hentity);
    HASHHEX response;
    digest_calc_response(ha1, kNonce, kNc, kCnonce, c.qop, kMethod, kUri, hentity, response);
    EXPECT_STREQ(response, c.response);
}

// Instance names come from each case's name, so names must use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rfc2617, DigestTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DigestCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(Digest, EntityHashOfEmptyBodyIsMd5OfNothing) {
    HASHHEX h;
    digest_calc_hentity(nullptr, 0, h);
    EXPECT_STREQ(h, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, AuthIntResponseDependsOnBody) {
    HASHHEX ha1, h1, h2, r1, r2;
    digest_calc_ha1(nullptr, kUser, kRealm, kPassword, kNonce, kCnonce, ha1);
    digest_calc_hentity("a", 1, h1);
    digest_calc_hentity("b", 1, h2);
    digest_calc_response(ha1, kNonce, kNc, kCnonce, "auth-int", kMethod, kUri, h1, r1);
    digest_calc_response(ha1, kNonce, kNc, kCnonce, "auth-int", kMethod, kUri, h2, r2);
    EXPECT_STRNE(r1, r2);
}

TEST(Digest, CvtHexWritesLowerCaseHighNibbleFirst) {
    HASH bin = {0xab, 0x0f, 0x90, 0x01, 0xff, 0x00, 0x10, 0x2c,
                0xde, 0x3b, 0x47, 0x56, 0x68, 0x79, 0x8a, 0xc0};
    HASHHEX hex;
    // Pre-filling with 'x' makes an unwritten digit or a missing terminator fail the string
    // comparison.
    std::memset(hex, 'x', sizeof(hex));
    CvtHex(bin, hex);
    EXPECT_STREQ(hex, "ab0f9001ff00102cde3b475668798ac0");
}

}  // namespace
