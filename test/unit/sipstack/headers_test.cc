/*
 * Checks how header text is read and written. RawHeaders::parse keeps the headers as received:
 * compact names count as their long forms, lookups ignore case and take a per-name index, folded
 * lines are joined, and reading stops at the blank line before the body. parse_auth_header splits
 * a scheme from comma-separated parameters and keeps their values verbatim; the setters replace an
 * existing parameter rather than adding one. event_type_name maps event numbers to names.
 */
#include <gtest/gtest.h>

#include "sipstack/auth_header.h"
#include "sipstack/event.h"
#include "sipstack/raw_headers.h"

namespace sipstack {
namespace {

TEST(RawHeaders, AsReceivedWithCompactFormsAndFolding) {
    RawHeaders h = RawHeaders::parse(
        "REGISTER sip:x SIP/2.0\r\n"
        "v: SIP/2.0/UDP a\r\n"
        "Via: SIP/2.0/UDP b\r\n"
        "X-Long: first\r\n"
        "  second\r\n"
        "no colon here\r\n"
        "Note:Digest nonce=\"x\",algorithm=SM3\r\n"
        "o: Catalog\r\n"
        "\r\n"
        "Body: not a header\r\n");
    // "v" and "Via" share one name, so they are its indexes 0 and 1, whatever case the lookup
    // uses.
    EXPECT_EQ(h.get("via", 0), "SIP/2.0/UDP a");
    EXPECT_EQ(h.get("V", 1), "SIP/2.0/UDP b");
    EXPECT_EQ(h.find("via", 2), nullptr);
    // The indented line continues X-Long, and the two parts are joined with a single space.
    EXPECT_EQ(h.get("x-long"), "first second");
    EXPECT_EQ(h.get("Note"), "Digest nonce=\"x\",algorithm=SM3");
    EXPECT_EQ(h.get("Event"), "Catalog") << "o is the compact Event";
    EXPECT_EQ(h.find("Body"), nullptr) << "the body is not headers";
    // Five headers: two Via, X-Long, Note and Event; the line without a colon and everything past
    // the blank line are left out.
    EXPECT_EQ(h.all().size(), 5u);
}

TEST(AuthHeader, ParsesGb35114ParametersVerbatim) {
    AuthHeader a;
    ASSERT_TRUE(parse_auth_header(
        "Unidirection random1=\"r1\", random2=\"r,2\",deviceid=\"340200\" , sign1=\"c2ln\", "
        "algorithm=\"A:SM2;H:SM3\"",
        &a));
    EXPECT_EQ(a.scheme, "Unidirection");
    ASSERT_EQ(a.params.size(), 5u);
    // Names match in any case, and a comma inside quotes does not end a value; values keep their
    // quotes until unquote strips them.
    EXPECT_EQ(*a.find("RANDOM2"), "\"r,2\"");
    EXPECT_EQ(unquote(*a.find("deviceid")), "340200");
    EXPECT_EQ(*a.find("algorithm"), "\"A:SM2;H:SM3\"");
    EXPECT_EQ(a.find("keyversion"), nullptr);
}

TEST(AuthHeader, MalformedIsRefused) {
    AuthHeader a;
    const char* bad[] = {"", "   ", "=x", "Digest realm", "Digest realm=\"unterminated", "Digest =\"x\""};
    for (const char* text : bad) EXPECT_FALSE(parse_auth_header(text, &a)) << text;
    // A scheme with no parameters is accepted.
    EXPECT_TRUE(parse_auth_header("Capability", &a));
    EXPECT_TRUE(a.params.empty());
}

TEST(AuthHeader, Gb35114WritersRoundTrip) {
    AuthHeader w;
    w.scheme = "Bidirection";
    www_authenticate_set_random1(&w, "\"abc\"");
    w.set("algorithm", "\"A:SM2;H:SM3\"");
    www_authenticate_set_random1(&w, "\"def\"");  // replaces, never duplicates
    EXPECT_EQ(w.to_string(), "Bidirection random1=\"def\", algorithm=\"A:SM2;H:SM3\"");

    AuthHeader c;
    c.scheme = "Capability";
    c.set("algorithm", "\"A:SM2\"");
    authorization_set_keyversion(&c, "\"20240101\"");
    AuthHeader back;
    ASSERT_TRUE(parse_auth_header(c.to_string(), &back));
    EXPECT_EQ(back.scheme, "Capability");
    EXPECT_EQ(*back.find("keyversion"), "\"20240101\"");
}

TEST(EventNames, TableEdges) {
    EXPECT_STREQ(event_type_name(0), "EXOSIP_REGISTRATION_SUCCESS");
    EXPECT_STREQ(event_type_name(14), "EXOSIP_CALL_MESSAGE_NEW");
    EXPECT_STREQ(event_type_name(23), "EXOSIP_MESSAGE_NEW");
    EXPECT_STREQ(event_type_name(37), "EXOSIP_SUBSCRIPTION_NOTIFY");
    EXPECT_STREQ(event_type_name(45), "EXOSIP_NOTIFICATION_GLOBALFAILURE");
    // 46 is the count entry; 47 and negative numbers fall outside the table and get the error
    // name.
    EXPECT_STREQ(event_type_name(46), "EXOSIP_EVENT_COUNT");
    EXPECT_STREQ(event_type_name(47), "EXOSIP_EVENT_ERROR_TYPE");
    EXPECT_STREQ(event_type_name(-1), "EXOSIP_EVENT_ERROR_TYPE");
}

}  // namespace
}  // namespace sipstack
