/*
 * Exercises the SIP wire layer through its public calls. next_frame cuts a TCP byte stream into
 * one message, CRLF keep-alive, incomplete or error frame at a time. parse_decimal reads bounded
 * unsigned numbers. parse_sip_message builds an osip message, refusing input osip would accept,
 * and can copy raw header text or report a truncated request. The Via tests run three calls in a
 * fixed order: parse the request, let fix_top_via record the source address in the top Via, and
 * then let answer_address derive where replies go.
 */
#include "sipstack/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace sipstack {
namespace {

// Holds the request line and a Via but no blank line, so every test buffer still needs a header
// end and a body.
const std::string kHead = "MESSAGE sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK1\r\n";

// Adds one header line, the blank line and the body: msg("l: 5", "hello") gives kHead + "l:
// 5\r\n\r\n" + "hello", a whole message of kHead.size() + 14 bytes.
std::string msg(const std::string& length_header, const std::string& body) {
    return kHead + length_header + "\r\n\r\n" + body;
}

// One row of the framing table: max is the limit handed to next_frame, and length is the expected
// frame size, 0 for incomplete and error frames.
struct FrameCase {
    const char* name;
    std::string buffer;
    size_t max;
    Frame::Kind kind;
    size_t length;
};

// Two messages in one buffer yield only the first one's length. A lone "\r\n" counts as a
// keep-alive, but "\r\n\r" waits for more bytes. max bounds the declared body (5000 > 1000 is an
// error) and also unfinished headers: kHead plus 2000 unterminated bytes exceeds 1000 and fails,
// while kHead plus 100 stays incomplete.
TEST(TcpFraming, Table) {
    const std::string one = msg("Content-Length: 5", "hello");
    const FrameCase cases[] = {
        {"complete message", one, 65535, Frame::kMessage, one.size()},
        {"two messages in one read: the first", one + one, 65535, Frame::kMessage, one.size()},
        {"split in the headers", one.substr(0, 30), 65535, Frame::kIncomplete, 0},
        {"split after the headers", one.substr(0, one.size() - 5), 65535, Frame::kIncomplete, 0},
        {"split in the body", one.substr(0, one.size() - 2), 65535, Frame::kIncomplete, 0},
        {"compact l:", msg("l: 5", "hello"), 65535, Frame::kMessage, msg("l: 5", "hello").size()},
        {"compact L with blanks", msg("L :  5 ", "hello"), 65535, Frame::kMessage,
         msg("L :  5 ", "hello").size()},
        {"no Content-Length means no body", msg("Max-Forwards: 70", ""), 65535, Frame::kMessage,
         msg("Max-Forwards: 70", "").size()},
        {"CRLF ping", "\r\n\r\n", 65535, Frame::kKeepAlive, 4},
        {"CRLF pong", "\r\n", 65535, Frame::kKeepAlive, 2},
        {"half a ping", "\r\n\r", 65535, Frame::kIncomplete, 0},
        {"ping before a message", "\r\n\r\n" + one, 65535, Frame::kKeepAlive, 4},
        {"oversized Content-Length", msg("Content-Length: 5000", "x"), 1000, Frame::kError, 0},
        {"Content-Length past 64 bits", msg("Content-Length: 99999999999999999999999", ""), 65535,
         Frame::kError, 0},
        {"negative Content-Length", msg("Content-Length: -1", ""), 65535, Frame::kError, 0},
        {"Content-Length not a number", msg("Content-Length: abc", ""), 65535, Frame::kError, 0},
        {"two different Content-Lengths", msg("Content-Length: 5\r\nl: 6", "hello!"), 65535, Frame::kError, 0},
        {"headers beyond the maximum", kHead + std::string(2000, 'x'), 1000, Frame::kError, 0},
        {"headers within the maximum, unfinished", kHead + std::string(100, 'x'), 1000, Frame::kIncomplete, 0},
    };
    // The case name is streamed into both expectations, so a failing row identifies itself.
    for (const FrameCase& c : cases) {
        Frame f = next_frame(c.buffer, c.max);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.length, c.length) << c.name;
    }
}

// A "\r\n\r\n" between two messages comes out as its own 4-byte keep-alive frame. The caller
// advances by each frame's length before asking again.
TEST(TcpFraming, TwoMessagesInOneReadComeOutOneByOne) {
    const std::string a = msg("Content-Length: 5", "hello");
    const std::string b = msg("l: 3", "abc");
    const std::string both = a + "\r\n\r\n" + b;
    Frame f1 = next_frame(both, 65535);
    ASSERT_EQ(f1.kind, Frame::kMessage);
    ASSERT_EQ(f1.length, a.size());
    // Only the bytes after the first frame are passed, so next_frame needs no offset of its own.
    Frame f2 = next_frame(std::string_view(both).substr(f1.length), 65535);
    ASSERT_EQ(f2.kind, Frame::kKeepAlive);
    Frame f3 = next_frame(std::string_view(both).substr(f1.length + f2.length), 65535);
    ASSERT_EQ(f3.kind, Frame::kMessage);
    EXPECT_EQ(f3.length, b.size());
}

// Only bare digits are accepted, with no sign and no blank, and the value may equal max but not
// exceed it. The 21-digit spelling of 1 is refused even though its value is within max.
TEST(ParseDecimal, Table) {
    struct Case {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},          {"65535", 65535, true, 65535}, {"65536", 65535, false, 0},
        {"", 10, false, 0},          {"-1", 10, false, 0},          {"+1", 10, false, 0},
        {" 1", 10, false, 0},        {"1a", 10, false, 0},          {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},             {"000000000000000000001", UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        // Seeded with a value no case expects, so a success that forgot to write v would fail the
        // check.
        uint64_t v = 12345;
        EXPECT_EQ(parse_decimal(c.text, c.max, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The base request the parser tests edit by find-and-replace, so each pattern they search for must
// occur in it. It has an rport Via and an Authorization value with a comma inside quotes.
const char* const kValid =
    "MESSAGE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK776\r\n"
    "From: <sip:34020000001320000001@3402000000>;tag=1\r\n"
    "To: <sip:34020000002000000001@3402000000>\r\n"
    "Call-ID: 42@192.168.1.10\r\n"
    "CSeq: 20 MESSAGE\r\n"
    "X-GB-Ver: 3.0\r\n"
    "Authorization: Unidirection random1=\"a,b\", random2=\"c\", sign1=\"d\"\r\n"
    "Content-Length: 0\r\n\r\n";

// The raw headers are looked up without regard to case, and the compact name "i" finds Call-ID.
// The Authorization value comes back verbatim, quotes and inner comma included.
TEST(ParseSipMessage, KeepsRawHeaderTextOsipDrops) {
    RawHeaders raw;
    osip_message_t* m = parse_sip_message(kValid, std::strlen(kValid), &raw);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(raw.get("authorization"), "Unidirection random1=\"a,b\", random2=\"c\", sign1=\"d\"");
    EXPECT_EQ(raw.get("X-GB-Ver"), "3.0");
    EXPECT_EQ(raw.get("i"), "42@192.168.1.10");
    // The parsed message belongs to the caller and must be freed with osip_message_free.
    osip_message_free(m);
}

// Rejected cases: each mandatory header removed; a CSeq method other than the request's; a CSeq
// that is not a number or overflows; bad Via ports; version 3.0; a Content-Length longer than the
// body; hosts with blanks, control bytes or stray brackets; empty or non-numeric ports; and Via
// versions that are empty or not numeric.
TEST(ParseSipMessage, RefusesWhatOsipAccepts) {
    // The expectation reports a pattern that does not occur in kValid instead of letting that row
    // pass for the wrong reason.
    auto with = [](const std::string& from, const std::string& to) {
        std::string s = kValid;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        with("Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK776\r\n", ""),
        with("CSeq: 20 MESSAGE\r\n", ""),
        with("Call-ID: 42@192.168.1.10\r\n", ""),
        with("From: <sip:34020000001320000001@3402000000>;tag=1\r\n", ""),
        with("CSeq: 20 MESSAGE", "CSeq: 20 INVITE"),
        with("CSeq: 20 MESSAGE", "CSeq: abc MESSAGE"),
        with("CSeq: 20 MESSAGE", "CSeq: 99999999999999999999 MESSAGE"),
        with("192.168.1.10:5062", "192.168.1.10:99999"),
        with("192.168.1.10:5062", "192.168.1.10:x"),
        with("SIP/2.0\r\n", "SIP/3.0\r\n"),
        with("Content-Length: 0", "Content-Length: 10"),
        // Hosts osip takes that no request can be sent to and printed with.
        with("Content-Length: 0", "Contact: <sip:a@10.0.0.9t: <sip:b@10.0.0.9:5060>\r\nContent-Length: 0"),
        with("Content-Length: 0", "Contact: <sip:a@10.0.0.9>, <sip:b@host<x>>\r\nContent-Length: 0"),
        with("Content-Length: 0", "Record-Route: <sip:p@1.2.3.4 x;lr>\r\nContent-Length: 0"),
        with("To: <sip:34020000002000000001@3402000000>", "To: <sip:34020000002000000001@34 \x12\xff:60>"),
        with("From: <sip:34020000001320000001@3402000000>", "From: <sip:34020000001320000001@a b>"),
        // Ports that are no number: osip keeps them, and prints "host:" that does not read back.
        with("To: <sip:34020000002000000001@3402000000>", "To: <sip:34020000002000000001@3402000000: >"),
        with("Content-Length: 0", "Contact: <sip:a@10.0.0.9:50x60>\r\nContent-Length: 0"),
        // A Via whose transport and host run together: every answer carries it back.
        with("SIP/2.0/UDP 192.168.1.10:5062;", "SIP/2.0/UDP@10u\t\t\ti\r\n\t;"),
        with("Content-Length: 0", "Via: SIP/2.0/UDP 10.0.0.1:x;branch=z9hG4bK2\r\nContent-Length: 0"),
        // A Via without its version: osip keeps it empty, and the answer's "SIP//UDP" does not read back.
        with("SIP/2.0/UDP 192.168.1.10:5062;", "SIP//UDP 192.168.1.10:5062;"),
        with("SIP/2.0/UDP 192.168.1.10:5062;", "SIP/ /UDP 192.168.1.10:5062;"),
        with("SIP/2.0/UDP 192.168.1.10:5062;", "SIP/2.x/UDP 192.168.1.10:5062;"),
    };
    // Passing nullptr for the raw headers shows that collecting them is optional.
    for (const std::string& c : cases) {
        osip_message_t* m = parse_sip_message(c.data(), c.size(), nullptr);
        EXPECT_EQ(m, nullptr) << c;
        if (m) osip_message_free(m);
    }
}

// What a request can be sent to: names, IPv4 and IPv6 addresses; From and To may also be URIs
// without a host.
TEST(ParseSipMessage, AddressesOfEveryHostForm) {
    // Each pair replaces the first match of the left text with the right. Pairs on
    // "Content-Length" insert a new header line just before it.
    const std::pair<const char*, const char*> cases[] = {
        {"Content-Length", "Contact: *\r\nContent-Length"},
        {"Content-Length", "Contact: <sip:a@10.0.0.9:5060>\r\nContent-Length"},
        {"Content-Length",
         "Contact: \"Cam\" <sip:a@cam-1.example_site.org;transport=tcp>, <sip:b@[2001:db8::1]:5062>\r\n"
         "Content-Length"},
        {"Content-Length", "Contact: sip:a@[::ffff:10.0.0.9]\r\nContent-Length"},
        {"Content-Length", "Record-Route: <sip:p@proxy.example;lr>\r\nContent-Length"},
        {"From: <sip:34020000001320000001@3402000000>", "From: <tel:+861012345678>"},
        {"To: <sip:34020000002000000001@3402000000>", "To: <sip:34020000002000000001@[fe80::1]:5060>"},
    };
    for (const auto& [from, to] : cases) {
        std::string s = kValid;
        // There is no npos check here, because every left-hand text is known to occur in kValid.
        s.replace(s.find(from), std::strlen(from), to);
        osip_message_t* m = parse_sip_message(s.data(), s.size(), nullptr);
        EXPECT_NE(m, nullptr) << to;
        if (m) osip_message_free(m);
    }
}

// A request cut short is read without its body only for a caller that asks, so it can refuse it;
// a whole message, a response or a malformed length stay as they were.
TEST(ParseSipMessage, TruncatedRequestOnlyWhenAsked) {
    // Takes s by value, so each case edits its own copy of kValid.
    auto with = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    // Declares 10 body bytes where none follow, which makes a request cut short.
    const std::string cut = with(kValid, "Content-Length: 0", "Content-Length: 10");
    // Swaps the request line for a status line and keeps every header, so this response is cut
    // short in exactly the same way.
    const std::string response = "SIP/2.0 200 OK\r\n" + cut.substr(cut.find("\r\n") + 2);
    struct Case {
        const char* name;
        std::string text;
        bool parsed;  // with the out-parameter
        bool truncated;
    } cases[] = {
        {"whole", kValid, true, false},
        {"request cut short", cut, true, true},
        {"compact form", with(kValid, "Content-Length: 0", "l: 10"), true, true},
        {"response cut short", response, false, false},
        {"length not a number", with(kValid, "Content-Length: 0", "Content-Length: ten"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with the opposite of the expected flag, so a call that never writes it fails the
        // check.
        bool truncated = !c.truncated;
        // With the fourth argument, a request that is short of its body is parsed anyway and
        // flagged as truncated.
        osip_message_t* m = parse_sip_message(c.text.data(), c.text.size(), nullptr, &truncated);
        EXPECT_EQ(m != nullptr, c.parsed);
        if (m) {
            EXPECT_EQ(truncated, c.truncated);
            // Only the part of Call-ID before '@' lands in number, which confirms the headers were
            // parsed, not just accepted.
            EXPECT_STREQ(m->call_id->number, "42");
            osip_message_free(m);
        }
        // Without the flag pointer, a truncated request is refused, so only whole messages parse
        // here.
        osip_message_t* plain = parse_sip_message(c.text.data(), c.text.size(), nullptr);
        EXPECT_EQ(plain != nullptr, c.parsed && !c.truncated);
        if (plain) osip_message_free(plain);
    }
}

// ip and port give the source address that fix_top_via is told the request came from.
struct ViaCase {
    const char* via;
    const char* ip;
    uint16_t port;
    const char* want_received;  // nullptr: none
    const char* want_rport;     // nullptr: none, "": flag without value
};

TEST(FixTopVia, ReceivedAndRport) {
    const ViaCase cases[] = {
        {"SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", nullptr},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK1", "10.0.0.5", 40000, nullptr, nullptr},
        {"SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", "40000"},
        // Under rport, received even when the Via names the source IP already (RFC 3581 4).
        {"SIP/2.0/UDP 10.0.0.5:5062;rport;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", "40000"},
        {"SIP/2.0/TCP 10.0.0.5:5062;rport;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", "40000"},
        // Values the sender wrote itself never stand: it cannot pass for another host or port.
        {"SIP/2.0/UDP 192.168.1.10:5062;rport=7;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", "40000"},
        {"SIP/2.0/UDP 192.168.1.10;received=1.2.3.4;branch=z9hG4bK1", "10.0.0.5", 40000, "10.0.0.5", nullptr},
        {"SIP/2.0/UDP 10.0.0.5:5062;received=1.2.3.4;rport=5060;branch=z9hG4bK1", "10.0.0.5", 40000,
         "10.0.0.5", "40000"},
        {"SIP/2.0/UDP device.example;branch=z9hG4bK1", "10.0.0.5", 5060, "10.0.0.5", nullptr},
    };
    for (const ViaCase& c : cases) {
        std::string text = kValid;
        // Replaces the Via value from the protocol to the end of its line, keeping the "Via: "
        // name.
        size_t a = text.find("SIP/2.0/UDP"), b = text.find("\r\n", a);
        text.replace(a, b - a, c.via);
        osip_message_t* m = parse_sip_message(text.data(), text.size(), nullptr);
        ASSERT_NE(m, nullptr) << c.via;
        ASSERT_TRUE(fix_top_via(m, c.ip, c.port));
        // Index 0 of the via list is the top Via, the only one fix_top_via changes.
        osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
        osip_generic_param_t* received = nullptr;
        osip_generic_param_t* rport = nullptr;
        // The const_cast is needed only because the osip lookup takes a non-const char*.
        osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
        osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
        if (c.want_received) {
            ASSERT_NE(received, nullptr) << c.via;
            EXPECT_STREQ(received->gvalue, c.want_received) << c.via;
            // One received only, even when the sender wrote one.
            char* printed = nullptr;
            osip_via_to_str(via, &printed);
            // The first and last positions are equal only when "received" is printed exactly once.
            EXPECT_EQ(std::string(printed).find("received"), std::string(printed).rfind("received")) << printed;
            // The printed text was allocated by osip, so osip_free releases it.
            osip_free(printed);
        } else {
            EXPECT_EQ(received, nullptr) << c.via;
        }
        if (c.want_rport) {
            ASSERT_NE(rport, nullptr) << c.via;
            EXPECT_STREQ(rport->gvalue, c.want_rport) << c.via;
        } else {
            EXPECT_EQ(rport, nullptr) << c.via;
        }
        osip_message_free(m);
    }
}

// Where the answers to a request go, once its Via was fixed on receipt: the source IP, with the Via's
// port or, under rport, the source port. What the sender wrote (a maddr, its host, a received) never
// decides.
TEST(AnswerAddress, SourceIpAndViaPortOrRport) {
    // The host is always the source IP. The port is the Via's own port, 5060 when none is written,
    // or under rport the source port 40000 that fix_top_via stored, so rport=9 still gives 40000.
    // maddr and a sender's received change nothing.
    struct Case {
        const char* via;
        const char* want_host;
        int want_port;
    };
    const Case cases[] = {
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK1", "10.0.0.5", 5062},
        {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1", "10.0.0.5", 5060},
        {"SIP/2.0/UDP 10.0.0.5:5062;rport;branch=z9hG4bK1", "10.0.0.5", 40000},
        {"SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK1", "10.0.0.5", 5062},
        {"SIP/2.0/UDP device.example:5062;rport;branch=z9hG4bK1", "10.0.0.5", 40000},
        {"SIP/2.0/UDP 10.0.0.5:5062;maddr=224.0.0.1;ttl=1;branch=z9hG4bK1", "10.0.0.5", 5062},
        {"SIP/2.0/UDP 10.0.0.5:5062;rport;maddr=10.255.255.1;branch=z9hG4bK1", "10.0.0.5", 40000},
        {"SIP/2.0/UDP 192.168.1.10:5062;maddr=192.168.1.10;received=1.2.3.4;branch=z9hG4bK1", "10.0.0.5",
         5062},
        {"SIP/2.0/UDP 10.0.0.5:5062;rport=9;branch=z9hG4bK1", "10.0.0.5", 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        std::string text = kValid;
        size_t a = text.find("SIP/2.0/UDP"), b = text.find("\r\n", a);
        text.replace(a, b - a, c.via);
        osip_message_t* m = parse_sip_message(text.data(), text.size(), nullptr);
        ASSERT_NE(m, nullptr);
        // answer_address reads the Via exactly as fix_top_via left it, so the fix must come first.
        ASSERT_TRUE(fix_top_via(m, "10.0.0.5", 40000));
        std::string host;
        int port = 0;
        ASSERT_TRUE(answer_address(m, &host, &port));
        EXPECT_EQ(host, c.want_host);
        EXPECT_EQ(port, c.want_port);
        osip_message_free(m);
    }
    // A freshly initialised message has no Via, which gives answer_address nothing to answer to.
    osip_message_t* none = nullptr;
    ASSERT_EQ(osip_message_init(&none), 0);
    std::string host;
    int port = 0;
    EXPECT_FALSE(answer_address(none, &host, &port)) << "no Via, nowhere to answer";
    osip_message_free(none);
}

}  // namespace
}  // namespace sipstack
