/*
 * Checks KqSipSender's text building without a network. This covers content type names, digest and
 * 35114 challenges, SecurityInfo and capability strings, the per-device key store, the Date and
 * Note signature that sign_note adds, and how each operation fails when its context is gone. Two
 * helpers support the checks: one decodes base64 with OpenSSL, and one pulls a quoted parameter
 * value out of header text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <regex>
#include <string>

#include "log_capture.h"
#include "sip/KqGmssl.h"
#include "sip/KqSipSender.h"
#include "sip_test_util.h"

namespace {

// The algorithm list expected when the caller passes none, used by both the challenge and the
// capability text.
const char kChallengeAlgorithm[] =
    "A:SM2;H:SM3;S:SM1/OFB/PKCS5,SM1/CBC/PKCS5,SM4/OFB/PKCS5;SM4/CBC/PKCS5;SI:SM3-SM2";

std::string base64_decode(const std::string& text) {
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, so a buffer as long as the input is
    // always large enough.
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(n - pad);
    return out;
}

std::string param(const std::string& text, const std::string& name) {
    std::smatch m;
    // Returns the first name="..." value found, or "<missing>" when there is none.
    if (!std::regex_search(text, m, std::regex(name + "=\"([^\"]*)\""))) return "<missing>";
    return m[1];
}

TEST(SipSenderText, ContentTypes) {
    EXPECT_EQ(KqSipSender::content_type_for(SIP_CONTENT_TYPE_MANSCDP), "Application/MANSCDP+xml");
    EXPECT_EQ(KqSipSender::content_type_for(SIP_CONTENT_TYPE_MANSRTSP), "Application/MANSRTSP");
    EXPECT_EQ(KqSipSender::content_type_for(SIP_CONTENT_TYPE_SDP), "application/sdp");
    EXPECT_EQ(KqSipSender::content_type_for(SIP_CONTENT_TYPE_OTHER), "");
    // A value outside the named enumerators gives "", the same as SIP_CONTENT_TYPE_OTHER.
    EXPECT_EQ(KqSipSender::content_type_for(static_cast<SipContentType>(9)), "");
}

TEST(SipSenderText, DigestChallenge) {
    KqSipSender s;
    EXPECT_EQ(s.build_www_authenticate_digest("3402000000", "abc"),
              "Digest realm=\"3402000000\", nonce=\"abc\"");
    // An empty nonce becomes a fresh unpredictable one.
    std::string a = s.build_www_authenticate_digest("r", ""), b = s.build_www_authenticate_digest("r", "");
    // An empty nonce becomes 32 lowercase hex characters, and two calls give different values.
    EXPECT_TRUE(std::regex_match(param(a, "nonce"), std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(param(a, "nonce"), param(b, "nonce"));
}

TEST(SipSenderText, Gb35114Challenge) {
    KqSipSender s;
    struct Case {
        int mode;
        const char* random1;
        const char* algorithm;
        const char* scheme;
    } cases[] = {{2, "", "", "Unidirection"}, {3, "", "", "Bidirection"}, {1, "r1", "A:SM2", "Bidirection"}};
    for (const Case& c : cases) {
        std::string text = s.build_www_authenticate_35114(c.mode, c.random1, c.algorithm);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind(std::string(c.scheme) + " ", 0), 0u);
        EXPECT_EQ(param(text, "algorithm"), *c.algorithm ? c.algorithm : kChallengeAlgorithm);
        if (*c.random1) {
            EXPECT_EQ(param(text, "random1"), c.random1);
        } else {
            // Base64 of 16 alphanumeric characters.
            std::string r1 = param(text, "random1");
            // 16 bytes encode to 24 base64 characters, with two '=' of padding.
            ASSERT_EQ(r1.size(), 24u);
            EXPECT_TRUE(std::regex_match(base64_decode(r1), std::regex("[0-9A-Za-z]{16}")));
        }
    }
    // Two generated random1 values must differ.
    EXPECT_NE(param(s.build_www_authenticate_35114(2, "", ""), "random1"),
              param(s.build_www_authenticate_35114(2, "", ""), "random1"));
}

TEST(SipSenderText, SecurityInfoAndCapability) {
    KqSipSender s;
    // Mode 2 gives the short form: only cryptkey and a fixed algorithm. Mode 3 lists every field
    // with its own default algorithm, and a non-empty last argument replaces that algorithm.
    EXPECT_EQ(s.build_security_info(2, "CK", "r1", "r2", "dev", "sg", ""),
              "Unidirection cryptkey=\"CK\",algorithm=\"A:SM2;H:SM3\"");
    EXPECT_EQ(s.build_security_info(3, "CK", "r1", "r2", "dev", "sg", ""),
              "Bidirection random1=\"r1\",random2=\"r2\",deviceid=\"dev\",cryptkey=\"CK\",sign2=\"sg\","
              "algorithm=\"A:SM2;H:SM3;S:SM1/OFB/PKCS5;SI:SM3-SM2\"");
    EXPECT_EQ(s.build_security_info(3, "CK", "r1", "r2", "dev", "sg", "X"),
              "Bidirection random1=\"r1\",random2=\"r2\",deviceid=\"dev\",cryptkey=\"CK\",sign2=\"sg\","
              "algorithm=\"X\"");
    std::string cap = s.build_authorization_capability("7", "");
    EXPECT_EQ(cap.rfind("Capability ", 0), 0u) << cap;
    EXPECT_EQ(param(cap, "algorithm"), kChallengeAlgorithm);
    EXPECT_EQ(param(cap, "keyversion"), "7");
}

TEST(SipSenderText, DeviceKeysAreSharedAndReplaced) {
    KqSipSender a, b;
    EXPECT_EQ(a.get_device_vkek("dev-keys-1"), "");
    a.set_device_vkek("dev-keys-1", "K1");
    // Keys set through one instance are visible through another, so the store is shared by every
    // KqSipSender. A device id used by no other test keeps this test apart from them.
    EXPECT_EQ(b.get_device_vkek("dev-keys-1"), "K1");
    b.set_device_vkek("dev-keys-1", "K2");
    EXPECT_EQ(a.get_device_vkek("dev-keys-1"), "K2");
}

const char kRequest[] =
    "MESSAGE sip:34020000001320000001@10.0.0.2:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK77\n"
    "From: <sip:34020000002000000001@3402000000>;tag=f1\n"
    "To: <sip:34020000001320000001@3402000000>\n"
    "Call-ID: 998877@10.0.0.1\n"
    "CSeq: 3 MESSAGE\n"
    "Content-Length: 0\n\n";

TEST(SipSenderText, NoteSignsMethodFromToCallIdDateKeyAndBody) {
    KqSipSender s;
    s.set_device_vkek("34020000001320000001", "0123456789abcdEF");
    osip_message_t* m = parse_sip(kRequest);
    ASSERT_NE(m, nullptr);
    const std::string body = "<Control>1</Control>";
    // The device has a key, so sign_note adds Date and Note over the method, headers and body.
    s.sign_note(m, "34020000001320000001", body);

    osip_header_t* date = nullptr;
    osip_header_t* note = nullptr;
    ASSERT_GE(osip_message_header_get_byname(m, "Date", 0, &date), 0);
    ASSERT_GE(osip_message_header_get_byname(m, "Note", 0, &note), 0);
    const std::string d = date->hvalue, n = note->hvalue;
    EXPECT_TRUE(std::regex_match(d, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << d;
    std::smatch mm;
    // 44 base64 characters encode 32 bytes, the size of an SM3 digest.
    ASSERT_TRUE(std::regex_match(n, mm, std::regex("Digest nonce=\"([A-Za-z0-9+/=]{44})\",algorithm=SM3")))
        << n;
    const std::string expected =
        kq_sm3_digest("MESSAGE" + std::string("<sip:34020000002000000001@3402000000>;tag=f1") +
                      "<sip:34020000001320000001@3402000000>" + "998877" + d + "0123456789abcdEF" + body);
    // The decoded nonce is compared with the raw digest bytes, not a hex string.
    EXPECT_EQ(base64_decode(mm[1]), expected);

    // Date comes before Note.
    char* text = nullptr;
    size_t len = 0;
    // The order is checked in the serialized text, which is the order a receiver reads.
    ASSERT_EQ(osip_message_to_str(m, &text, &len), 0);
    std::string printed(text, len);
    osip_free(text);
    EXPECT_LT(printed.find("Date: "), printed.find("Note: "));
    osip_message_free(m);
}

TEST(SipSenderText, NoKeyNoSignature) {
    KqSipSender s;
    // Neither an unknown device nor an empty id has a key, so the message is left without Date or
    // Note.
    for (const char* device : {"34020000001320000099", ""}) {
        osip_message_t* m = parse_sip(kRequest);
        ASSERT_NE(m, nullptr);
        s.sign_note(m, device, "x");
        osip_header_t* h = nullptr;
        EXPECT_LT(osip_message_header_get_byname(m, "Date", 0, &h), 0);
        EXPECT_LT(osip_message_header_get_byname(m, "Note", 0, &h), 0);
        osip_message_free(m);
    }
}

// Every operation on a context that has ended returns -1 and logs "peCts is null" once.
TEST(SipSenderText, ContextGone) {
    KqSipSender s;
    // A default-constructed weak pointer, so every lock of it fails.
    KqSipContext::WPtr gone;
    // This event is not tied to any live context, so operations given an event also fail to reach
    // one.
    auto event = make_event(sipstack::EventType::kMessageNew, kRequest);
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"getRegisterIPPort",
         [&] {
             std::string ip;
             uint16_t port = 0;
             return s.getRegisterIPPort(event, ip, port);
         }},
        {"SendCallINVITE", [&] { return s.SendCallINVITE(gone, "", "sip:a@b", "sip:c@d", "", "s", "", {}); }},
        {"SendCallACK", [&] { return s.SendCallACK(gone, "", 1, ""); }},
        {"CallTerminate", [&] { return s.CallTerminate(gone, "", 1, 1); }},
        {"SendCallAnswer", [&] { return s.SendCallAnswer(event, 200, ""); }},
        {"SendSipMessageRequest",
         [&] { return s.SendSipMessageRequest(gone, "", "sip:a@b", "sip:c@d", "x"); }},
        {"SendSipMessageAnswer", [&] { return s.SendSipMessageAnswer(event, 200, ""); }},
        {"SendSipSubscribe_InitialSubscribe",
         [&] {
             return s.SendSipSubscribe_InitialSubscribe(gone, "", "sip:a@b", "sip:c@d", "Catalog", "x", 600,
                                                        "", {});
         }},
        {"SendSipSubscribe_refreshSubscribe",
         [&] { return s.SendSipSubscribe_refreshSubscribe(gone, "", 1, "Catalog", "x", 600, {}); }},
        {"SipSubscribeRemove", [&] { return s.SipSubscribeRemove(gone, 1); }},
        {"SendSipRegisterAnswer", [&] { return s.SendSipRegisterAnswer(event, 200, 3600, "", ""); }},
        {"SendSipRegister_InitialRegister",
         [&] { return s.SendSipRegister_InitialRegister(gone, "sip:a@b", "sip:c@d", 3600, ""); }},
        {"SendSipRegister_WithoutAuthorization",
         [&] { return s.SendSipRegister_WithoutAuthorization(gone, 1, ""); }},
        {"RemoveRegister", [&] { return s.RemoveRegister(gone, 1); }},
    };
    for (const auto& op : ops) {
        LogCapture log;
        EXPECT_EQ(op.second(), -1) << op.first;
        EXPECT_EQ(log.count("peCts is null", google::GLOG_ERROR), 1) << op.first;
        // The logged text is the operation's name followed by "() => peCts is null".
        EXPECT_EQ(log.count(std::string(op.first) + "() => peCts is null"), 1) << op.first;
    }
}

TEST(SipSenderText, SubscribeChecksEventAndBodyFirst) {
    KqSipSender s;
    KqSipContext::WPtr gone;
    {
        LogCapture log;
        // The empty event is rejected before the context is looked up, so only the event error is
        // logged.
        EXPECT_EQ(s.SendSipSubscribe_InitialSubscribe(gone, "", "sip:a@b", "sip:c@d", "", "x", 600, "", {}),
                  -1);
        EXPECT_EQ(log.count("event Empty", google::GLOG_ERROR), 1);
        EXPECT_EQ(log.count("peCts is null"), 0);
    }
    {
        LogCapture log;
        // The refresh rejects the empty body before looking up the context.
        EXPECT_EQ(s.SendSipSubscribe_refreshSubscribe(gone, "", 1, "Catalog", "", 600, {}), -1);
        EXPECT_EQ(log.count("body Empty", google::GLOG_ERROR), 1);
        EXPECT_EQ(log.count("peCts is null"), 0);
    }
}

}  // namespace
