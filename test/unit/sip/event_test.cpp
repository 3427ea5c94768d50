/*
 * Tests the KqSipEvent accessors on events that make_event builds from SIP message text, and
 * dispatch through KqSipEventHandlerInterface. Header values come from the received text when it
 * is kept, and otherwise from the parser's printing. A missing request or response gives empty
 * strings, 0, or -1 for status. The handler maps each event type to an override slot, and types
 * without a slot do nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "sip/KqSipEvent.h"
#include "sip/KqSipEventHandlerInterface.h"
#include "sip_test_util.h"

namespace {

using sipstack::EventType;

// Content-Length 8 matches the 8 bytes of "<Query/>". Several tests edit single headers of this
// text by string search, so that header text must stay as written.
const char kMessage[] =
    "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5062;rport=40000;received=10.0.0.5;branch=z9hG4bK1\n"
    "From: \"cam\"<sip:34020000001320000001@3402000000>;tag=abc\n"
    "To: <sip:34020000002000000001@3402000000>\n"
    "Call-ID: 12345@192.168.1.10\n"
    "CSeq: 20 MESSAGE\n"
    "Date: 2024-05-01T12:30:45.123\n"
    "Note: Digest nonce=\"AAAA\",algorithm=SM3\n"
    "Expires: 3600\n"
    "Authorization: Unidirection random1=\"r1\", random2=\"r2\", deviceid=\"d\", sign1=\"s,1\", "
    "algorithm=\"A:SM2;H:SM3\"\n"
    "Content-Type: Application/MANSCDP+xml\n"
    "Content-Length: 8\n"
    "\n"
    "<Query/>";

// With a content type, adds a 3-byte body "abc" and Content-Length 3; otherwise adds
// Content-Length 0. `extra` is inserted before those lines and must end in a newline.
std::string response_with(const std::string& content_type, const std::string& extra = "") {
    std::string r =
        "SIP/2.0 200 OK\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2\n"
        "From: <sip:a@b>;tag=1\n"
        "To: <sip:c@d>;tag=2\n"
        "Call-ID: x\n"
        "CSeq: 1 MESSAGE\n" +
        extra;
    if (!content_type.empty())
        r += "Content-Type: " + content_type + "\nContent-Length: 3\n\nabc";
    else
        r += "Content-Length: 0\n\n";
    return r;
}

// Names are looked up by integer. 46 names the count itself, and 47 and -1, outside the range,
// both give the error name.
TEST(SipEventTypeName, Table) {
    const std::pair<int, const char*> cases[] = {
        {0, "EXOSIP_REGISTRATION_SUCCESS"},
        {2, "EXOSIP_CALL_INVITE"},
        {23, "EXOSIP_MESSAGE_NEW"},
        {37, "EXOSIP_SUBSCRIPTION_NOTIFY"},
        {45, "EXOSIP_NOTIFICATION_GLOBALFAILURE"},
        {46, "EXOSIP_EVENT_COUNT"},
        {47, "EXOSIP_EVENT_ERROR_TYPE"},
        {-1, "EXOSIP_EVENT_ERROR_TYPE"},
    };
    for (const auto& c : cases) EXPECT_STREQ(exosip_event_type_name(c.first), c.second) << c.first;
}

TEST(SipEvent, RequestAccessors) {
    auto ev = make_event(EventType::kMessageNew, kMessage);
    ASSERT_NE(ev->getEventRequest(), nullptr);
    EXPECT_EQ(ev->getEventType(), 23);
    EXPECT_EQ(ev->getEventRequestMethod(), "MESSAGE");
    EXPECT_EQ(ev->getEventRequestUriUsername(), "34020000002000000001");
    EXPECT_EQ(ev->getEventRequestToUriUsername(), "34020000002000000001");
    EXPECT_EQ(ev->getEventRequestFromUriUsername(), "34020000001320000001");
    // The body is preset so the test shows it is overwritten.
    std::string body = "untouched";
    EXPECT_TRUE(ev->getEventRequestBody(body));
    EXPECT_EQ(body, "<Query/>");
    EXPECT_EQ(ev->getEventNote(), "Digest nonce=\"AAAA\",algorithm=SM3");
    EXPECT_EQ(ev->getEventDate(), "2024-05-01T12:30:45.123");
    EXPECT_EQ(ev->getEventExpires(), 3600);
    // A request-only event has no response status, so -1 is returned.
    EXPECT_EQ(ev->getEventResponseStatus(), -1);
}

// The From user is the device's id: read whole from the header as received, so that what it holds
// once decoded, a NUL included, is seen by whoever checks it (the parser's copy ends at a %00).
TEST(SipEvent, FromUserIsDecodedWhole) {
    using namespace std::string_literals;
    const struct Case {
        const char* from;
        std::string user;
    } cases[] = {
        {"\"cam\"<sip:34020000001320000001@3402000000>;tag=abc", "34020000001320000001"},
        {"<sip:34020000001320000087%00junk@3402000000>;tag=1", "34020000001320000087\0junk"s},
        {"<sip:34020000001320000087%00@3402000000>;tag=1", "34020000001320000087\0"s},
        {"sip:3402%00x@3402000000;tag=1", "3402\0x"s},
        {"\"a <sip:x@y> %00\" <sip:3402%0a%41%c3%a9@3402000000>;tag=1", "3402\nAé"},
        {"<sip:3402:pw%00@3402000000>;tag=1", "3402"},
        // A '%' that starts no escape stays: the id is not cut there either.
        {"<sip:3402%zz%4@3402000000>;tag=1", "3402%zz%4"},
        // UTF-8, escaped or raw, is kept byte for byte: next line, the line separator.
        {"<sip:3402%C2%85x@3402000000>;tag=1", "3402\xc2\x85x"},
        {"<sip:3402%e2%80%a8@3402000000>;tag=1", "3402\xe2\x80\xa8"},
        {"<sip:3402\xc2\x85x@3402000000>;tag=1", "3402\xc2\x85x"},
        {"<sip:3402\xe2\x80\xa9@3402000000>;tag=1", "3402\xe2\x80\xa9"},
    };
    for (const auto& c : cases) {
        std::string text = kMessage;
        const size_t at = text.find("From: ") + 6;
        // Replaces the From value up to the end of its line, keeping the header name.
        text.replace(at, text.find('\n', at) - at, c.from);
        auto ev = make_event(EventType::kMessageNew, text);
        ASSERT_NE(ev->getEventRequest(), nullptr) << c.from;
        EXPECT_EQ(ev->getEventRequestFromUriUsername(), c.user) << c.from;
    }
    // A message this process built has no received text: the parser's user is all there is.
    auto built = make_event(EventType::kMessageNew, kMessage, "", /*keep_raw=*/false);
    EXPECT_EQ(built->getEventRequestFromUriUsername(), "34020000001320000001");
}

// The Note digest covers From, To and Call-ID as the device wrote them; the parser's printing
// differs (it puts a blank after the display name), so the received text must win.
TEST(SipEvent, HeaderTextAsReceivedWithPrintedFallback) {
    auto received = make_event(EventType::kMessageNew, kMessage);
    EXPECT_EQ(received->getEventFrom(), "\"cam\"<sip:34020000001320000001@3402000000>;tag=abc");
    EXPECT_EQ(received->getEventTo(), "<sip:34020000002000000001@3402000000>");
    EXPECT_EQ(received->getEventCallId(), "12345@192.168.1.10");

    auto built = make_event(EventType::kMessageNew, kMessage, "", /*keep_raw=*/false);
    // The printed form puts a blank after the display name, unlike the received text.
    EXPECT_EQ(built->getEventFrom(), "\"cam\" <sip:34020000001320000001@3402000000>;tag=abc");
    EXPECT_EQ(built->getEventTo(), "<sip:34020000002000000001@3402000000>");
    EXPECT_EQ(built->getEventCallId(), "12345@192.168.1.10");
}

// Parameter values keep their quotes, and the comma inside the quoted sign1 value must not split
// it.
TEST(SipEvent, Gb35114AuthorizationParametersSurvive) {
    auto ev = make_event(EventType::kMessageNew, kMessage);
    sipstack::AuthHeader auth;
    ASSERT_TRUE(ev->getEventAuthorization(auth));
    EXPECT_EQ(auth.scheme, "Unidirection");
    const std::pair<const char*, const char*> want[] = {
        {"random1", "\"r1\""},
        {"random2", "\"r2\""},
        {"deviceid", "\"d\""},
        {"sign1", "\"s,1\""},
        {"algorithm", "\"A:SM2;H:SM3\""},
    };
    for (const auto& w : want) {
        const std::string* v = auth.find(w.first);
        ASSERT_NE(v, nullptr) << w.first;
        EXPECT_EQ(*v, w.second);
    }
}

// Leading blanks are skipped and parsing stops at ";". Text that is not a number, empty text and
// overflow all give 0.
TEST(SipEvent, ExpiresIsReadWithCheckedConversion) {
    const std::pair<const char*, int> cases[] = {
        {"3600", 3600}, {"  60", 60}, {"abc", 0}, {"", 0}, {"99999999999999999999", 0}, {"120;x", 120},
    };
    for (const auto& c : cases) {
        std::string text = kMessage;
        // 13 is the length of "Expires: 3600".
        text.replace(text.find("Expires: 3600"), 13, std::string("Expires: ") + c.first);
        auto ev = make_event(EventType::kMessageNew, text);
        ASSERT_NE(ev->getEventRequest(), nullptr) << c.first;
        EXPECT_EQ(ev->getEventExpires(), c.second) << c.first;
    }
}

TEST(SipEvent, MissingPartsGiveDefaults) {
    // An event with neither request nor response must return defaults from every accessor. Out
    // parameters must stay untouched.
    auto ev = make_event(EventType::kMessageRequestfailure, "");
    EXPECT_EQ(ev->getEventRequest(), nullptr);
    EXPECT_EQ(ev->getEventRequestMethod(), "");
    EXPECT_EQ(ev->getEventRequestUriUsername(), "");
    EXPECT_EQ(ev->getEventRequestToUriUsername(), "");
    EXPECT_EQ(ev->getEventRequestFromUriUsername(), "");
    EXPECT_EQ(ev->getEventNote(), "");
    EXPECT_EQ(ev->getEventFrom(), "");
    EXPECT_EQ(ev->getEventCallId(), "");
    EXPECT_EQ(ev->getEventExpires(), 0);
    std::string out = "untouched";
    EXPECT_FALSE(ev->getEventRequestBody(out));
    EXPECT_FALSE(ev->getEventResponseBody(out));
    EXPECT_EQ(out, "untouched");
    sipstack::AuthHeader auth;
    EXPECT_FALSE(ev->getEventAuthorization(auth));
    EXPECT_EQ(ev->getEventResponseStatus(), -1);
    EXPECT_EQ(ev->getEventResponseReasonPhrase(), "");
    EXPECT_EQ(ev->getEventResponseContentType(), 0);
    EXPECT_EQ(ev->getEventResponseExpires(), 0);
    // The source context is gone.
    EXPECT_EQ(ev->getSipProtocol(), 17);
    EXPECT_EQ(ev->getSipPort(), 5060);
}

// Content-type matching ignores case for SDP. An unknown type and a response with no Content-Type
// both give 0.
TEST(SipEvent, ResponseContentTypeTable) {
    const std::pair<const char*, int> cases[] = {
        {"Application/MANSCDP+xml", 1}, {"Application/MANSRTSP", 2}, {"APPLICATION/SDP", 3},
        {"application/sdp", 3},         {"text/plain", 0},           {"", 0},
    };
    for (const auto& c : cases) {
        auto ev = make_event(EventType::kMessageAnswered, "", response_with(c.first));
        ASSERT_NE(ev->getEvent()->response(), nullptr) << c.first;
        EXPECT_EQ(ev->getEventResponseContentType(), c.second) << c.first;
    }
    auto ev = make_event(EventType::kMessageAnswered, "", response_with("text/plain", "Expires: 600\n"));
    EXPECT_EQ(ev->getEventResponseStatus(), 200);
    EXPECT_EQ(ev->getEventResponseReasonPhrase(), "OK");
    EXPECT_EQ(ev->getEventResponseExpires(), 600);
    std::string body;
    EXPECT_TRUE(ev->getEventResponseBody(body));
    EXPECT_EQ(body, "abc");
}

TEST(SipEvent, Describe) {
    auto ev = make_event(EventType::kMessageNew, "");
    // tid and did are set directly on the underlying event. Null pointers print as "(nil)".
    ev->getEvent()->tid = 7;
    ev->getEvent()->did = 8;
    EXPECT_EQ(ev->describe(),
              "KqSipEvent[]: [EXOSIP_MESSAGE_NEW(23)=>(tid:7,did:8,rid:0,cid:0,sid:0,nid:0)"
              "(req:(nil),res:(nil),ack:(nil))]");
}

// Overrides only three handlers and records which one ran.
class RecordingHandler : public KqSipEventHandlerInterface {
public:
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>&) override { last = "message_new"; }
    void on_exosip_call_invite(const std::shared_ptr<KqSipEvent>&) override { last = "call_invite"; }
    void on_exosip_notification_globalfailure(const std::shared_ptr<KqSipEvent>&) override {
        last = "notification_globalfailure";
    }
    std::string last;
};

// The filter must accept every event here. kMessageAnswered reaches a default slot that does
// nothing, while kEventCount and 99 have no slot and must be ignored by handlerEvent.
TEST(SipEventHandler, DispatchesByTypeToOverrides) {
    RecordingHandler h;
    EXPECT_EQ(h.sip_handler_name(), "default");
    const std::pair<EventType, const char*> cases[] = {
        {EventType::kMessageNew, "message_new"},
        {EventType::kCallInvite, "call_invite"},
        {EventType::kNotificationGlobalfailure, "notification_globalfailure"},
        {EventType::kMessageAnswered, ""},  // default slot: nothing
        {EventType::kEventCount, ""},       // no slot
        {static_cast<EventType>(99), ""},
    };
    for (const auto& c : cases) {
        h.last.clear();
        auto ev = make_event(c.first, "");
        EXPECT_TRUE(h.sip_message_filter(ev));
        h.handlerEvent(ev);
        EXPECT_EQ(h.last, c.second) << static_cast<int>(c.first);
    }
    // A type with a slot yields a callable, and kEventCount yields an empty one.
    EXPECT_TRUE(static_cast<bool>(h.getEventProc(EventType::kRegistrationSuccess)));
    EXPECT_FALSE(static_cast<bool>(h.getEventProc(EventType::kEventCount)));
}

}  // namespace
