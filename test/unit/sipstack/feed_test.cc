// A stack fed by hand (sipstack::Feed) goes through the same receive paths as a listening one:
// stream framing with carry-over, keep-alive pings, the end of a stream, datagrams with leading CRLF,
// retransmitted requests, and timers when time is let pass.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"
#include "sipstack/wire.h"

namespace sipstack {
namespace {

std::string message(int n, const std::string& body, const char* transport = "TCP") {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/" + std::string(transport) + " 10.0.0.9:5060;rport;branch=z9hG4bK-f" + std::to_string(n) +
           "\r\n"
           "From: <sip:34020000001320000001@10.0.0.9>;tag=" + std::to_string(n) + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: feed-" + std::to_string(n) + "\r\n"
           "CSeq: 1 MESSAGE\r\n"
           "Content-Type: text/plain\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> bodies(Stack& stack) {
    std::vector<std::string> out;
    while (std::unique_ptr<Event> e = stack.wait_event(0)) {
        EXPECT_EQ(e->type(), EventType::kMessageNew);
        osip_body_t* b = nullptr;
        if (e->request() && osip_message_get_body(e->request(), 0, &b) == 0 && b && b->body)
            out.emplace_back(b->body, b->length);
        else
            out.emplace_back();
    }
    return out;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;  // read one after the other
    bool end;                         // the stream ends after the last piece
    std::vector<std::string> bodies;  // the MESSAGE_NEW bodies, in order
    size_t pongs;                     // "\r\n" answers to "\r\n\r\n" pings
    bool open;                        // the connection is still there
};

TEST(FeedStream, Table) {
    const std::string a = message(1, "hello"), b = message(2, "abc");
    std::string too_big = message(3, "");
    too_big.replace(too_big.find("Content-Length: 0"), 17, "Content-Length: 70000");
    const StreamCase cases[] = {
        {"two messages in one piece", {a + b}, false, {"hello", "abc"}, 0, true},
        {"split in the headers and the body", {a.substr(0, 30), a.substr(30, a.size() - 32), a.substr(a.size() - 2)},
         false, {"hello"}, 0, true},
        {"ping, message, lone CRLF", {"\r\n\r\n", a, "\r\n"}, false, {"hello"}, 1, true},
        {"message cut by the end of the stream", {a + b.substr(0, 40)}, true, {"hello"}, 0, false},
        {"Content-Length beyond the limit", {a + too_big}, false, {"hello"}, 0, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        Feed feed(stack, Transport::kTcp);
        const uint64_t conn = feed.accept(ipv4_address("10.0.0.9", 5060));
        bool open = true;
        for (size_t i = 0; i < c.pieces.size(); ++i)
            open = feed.stream(conn, c.pieces[i], c.end && i + 1 == c.pieces.size());
        EXPECT_EQ(bodies(stack), c.bodies);
        size_t pongs = 0;
        for (const std::string& sent : feed.take_sent()) pongs += sent == "\r\n";
        EXPECT_EQ(pongs, c.pongs);
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(feed.stream(conn, "", false), c.open);  // a closed connection stays closed
    }
}

TEST(FeedDatagram, LeadingCrlfIsSkippedAndARetransmissionGetsTheSameAnswer) {
    Stack stack;
    Feed feed(stack, Transport::kUdp);
    const sockaddr_in device = ipv4_address("10.0.0.9", 5060);
    const std::string request = message(7, "ka", "UDP");
    feed.datagram("\r\n\r\n" + request, device);
    std::unique_ptr<Event> e = stack.wait_event(0);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type(), EventType::kMessageNew);
    ASSERT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0);
    std::vector<std::string> sent = feed.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << sent[0];

    feed.datagram(request, device);  // lost answer: the device sends again
    EXPECT_FALSE(stack.wait_event(0));
    EXPECT_EQ(feed.take_sent(), sent);
    feed.datagram("\r\n\r\n", device);  // a keep-alive alone is nothing
    EXPECT_FALSE(stack.wait_event(0));
    EXPECT_TRUE(feed.take_sent().empty());
}

TEST(FeedAdvance, RetransmitsThenTimesOut) {
    Stack stack;  // T1 500 ms: retransmissions at 0.5, 1.5, 3.5 s ..., time-out at 32 s
    Feed feed(stack, Transport::kUdp);
    osip_message_t* m = nullptr;
    ASSERT_GT(stack.message_build_request(&m, "MESSAGE", "sip:34020000001320000001@10.0.0.9:5060",
                                          "<sip:34020000002000000001@3402000000>", ""),
              0);
    const int tid = stack.message_send_request(m);
    ASSERT_GT(tid, 0);
    const std::vector<std::string> first = feed.take_sent();
    ASSERT_EQ(first.size(), 1u);

    feed.advance(400);
    EXPECT_TRUE(feed.take_sent().empty());
    feed.advance(200);
    EXPECT_EQ(feed.take_sent(), first);
    EXPECT_FALSE(stack.wait_event(0));

    feed.advance(32000);
    std::unique_ptr<Event> e = stack.wait_event(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type(), EventType::kMessageRequestfailure);
    EXPECT_EQ(e->tid, tid);
    EXPECT_FALSE(e->response());
}

bool parses_back(const std::string& text) {
    osip_message_t* m = parse_sip_message(text.data(), text.size(), nullptr);
    if (m) osip_message_free(m);
    return m != nullptr;
}

// A request's retransmissions over its server transaction's life: nothing while it waits for an
// answer, then the last answer sent (provisional or final) until Timer J; after that the same request
// is a new one. One nobody answers is dropped after the unanswered time-out, silently.
TEST(FeedDatagram, RetransmissionsGetTheLastAnswerUntilTimerJ) {
    Stack stack;  // T1 500 ms: Timer J 32 s, unanswered requests dropped after 32 s
    Feed feed(stack, Transport::kUdp);
    const sockaddr_in device = ipv4_address("10.0.0.9", 5070);
    const std::string request = message(8, "ka", "UDP");
    feed.datagram(request, device);
    std::unique_ptr<Event> e = stack.wait_event(0);
    ASSERT_TRUE(e);
    const int tid = e->tid;

    feed.datagram(request, device);
    EXPECT_FALSE(stack.wait_event(0));
    EXPECT_TRUE(feed.take_sent().empty()) << "absorbed while unanswered";

    ASSERT_EQ(stack.message_send_answer(tid, 100, nullptr), 0);
    const std::vector<std::string> trying = feed.take_sent();
    ASSERT_EQ(trying.size(), 1u);
    EXPECT_EQ(trying[0].rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << trying[0];
    EXPECT_NE(trying[0].find(";rport=5070;"), std::string::npos) << "to the port it came from: " << trying[0];
    feed.datagram(request, device);
    EXPECT_EQ(feed.take_sent(), trying);

    osip_message_t* answer = nullptr;
    ASSERT_EQ(stack.message_build_answer(tid, 486, &answer), 0);
    osip_message_set_header(answer, "Retry-After", "5");
    ASSERT_EQ(stack.message_send_answer(tid, 486, answer), 0);
    const std::vector<std::string> busy = feed.take_sent();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].rfind("SIP/2.0 486 ", 0), 0u) << busy[0];
    EXPECT_NE(busy[0].find("Retry-After: 5\r\n"), std::string::npos) << busy[0];
    EXPECT_EQ(stack.message_send_answer(tid, 200, nullptr), OSIP_NOTFOUND);
    feed.datagram(request, device);
    EXPECT_EQ(feed.take_sent(), busy);
    EXPECT_FALSE(stack.wait_event(0));

    feed.advance(32100);
    feed.datagram(request, device);
    EXPECT_TRUE(feed.take_sent().empty());
    e = stack.wait_event(0);
    ASSERT_TRUE(e) << "past Timer J the request is new";
    EXPECT_NE(e->tid, tid);

    feed.advance(32100);
    EXPECT_TRUE(feed.take_sent().empty());
    EXPECT_FALSE(stack.wait_event(0));
    EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), OSIP_NOTFOUND) << "dropped unanswered";
}

// A 2xx's Contact is where the call's ACK and BYE go, its To when it has none. One that names no host
// a request can be written with is not taken, rather than acknowledged with a Request-URI that does
// not read back.
TEST(FeedCall, AnswerIsTakenOnlyWithATargetRequestsCanGoTo) {
    struct Case {
        const char* contact;   // the Contact header line, or ""
        const char* to;        // the To header line, or nullptr for the INVITE's with a tag
        const char* ack_line;  // nullptr: the answer is dropped
    };
    const Case cases[] = {
        {"Contact: <sip:34020000001320000001@10.0.0.9:5062>\r\n", nullptr,
         "ACK sip:34020000001320000001@10.0.0.9:5062 SIP/2.0\r\n"},
        {"", nullptr, "ACK sip:34020000001320000001@10.0.0.9:5060 SIP/2.0\r\n"},
        {"Contact: <sip:34020000001320000001@10.0.0.9t: <sip:34020000001320000001@10.0.0.9:5060>\r\n",
         nullptr, nullptr},
        {"", "To: <sip:34020000001320000001@1\xff\xffUE\x12\\\x11 \xf2\x03" "60>;tag=dv1\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        Stack stack;
        Feed feed(stack, Transport::kUdp);
        osip_message_t* m = nullptr;
        ASSERT_GT(stack.call_build_initial_invite(&m, "sip:34020000001320000001@10.0.0.9:5060",
                                                  "<sip:34020000002000000001@3402000000>", "",
                                                  "34020000001320000001:0"),
                  0);
        ASSERT_GT(stack.call_send_initial_invite(m), 0);
        const std::vector<std::string> invite = feed.take_sent();
        ASSERT_EQ(invite.size(), 1u);
        std::string to = c.to ? c.to : header_line(invite[0], "To");
        if (!c.to) to.insert(to.size() - 2, ";tag=dv1");
        const std::string ok = "SIP/2.0 200 OK\r\n" + header_line(invite[0], "Via") +
                               header_line(invite[0], "From") + to + header_line(invite[0], "Call-ID") +
                               header_line(invite[0], "CSeq") + c.contact + "Content-Length: 0\r\n\r\n";
        feed.datagram(ok, ipv4_address("10.0.0.9", 5060));
        std::unique_ptr<Event> e = stack.wait_event(0);
        if (!c.ack_line) {
            EXPECT_FALSE(e);
            EXPECT_TRUE(feed.take_sent().empty());
            continue;
        }
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type(), EventType::kCallAnswered);
        ASSERT_EQ(stack.call_send_ack(e->did, nullptr), 0);
        const std::vector<std::string> ack = feed.take_sent();
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0].rfind(c.ack_line, 0), 0u) << ack[0];
        EXPECT_TRUE(parses_back(ack[0])) << ack[0];
    }
}

}  // namespace
}  // namespace sipstack
