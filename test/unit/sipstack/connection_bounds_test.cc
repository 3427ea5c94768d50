// The bounds of a TCP stack's connections, on a stack fed by hand with time let pass: a message must
// arrive whole within its limit from its first byte; a connection closes the idle time after its accept
// unless the application's hold, a transaction of ours, a call or a subscription set that time back (a
// peer's messages as such never do, its request waiting for an answer only keeps it meanwhile);
// accepted connections are capped in all and per peer IP. And what closed is counted.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

std::string message(int n) {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.9:5060;rport;branch=z9hG4bK-b" + std::to_string(n) + "\r\n"
           "From: <sip:34020000001320000001@10.0.0.9>;tag=" + std::to_string(n) + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: bounds-" + std::to_string(n) + "\r\n"
           "CSeq: 1 MESSAGE\r\n"
           "Content-Type: text/plain\r\n"
           "Content-Length: 5\r\n\r\nhello";
}

std::string invite() {
    return "INVITE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.9:5060;rport;branch=z9hG4bK-inv\r\n"
           "From: <sip:34020000001320000001@10.0.0.9:5060>;tag=f1\r\n"
           "To: <sip:34020000002000000001@127.0.0.1:5060>\r\n"
           "Call-ID: bounds-call\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:34020000001320000001@10.0.0.9:5060>\r\n"
           "Content-Length: 0\r\n\r\n";
}

// A request of the call that `invite()` made, from the device.
std::string in_call(const char* method, int cseq, const std::string& to_tag) {
    return std::string(method) + " sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.9:5060;rport;branch=z9hG4bK-" + method + "\r\n"
           "From: <sip:34020000001320000001@10.0.0.9:5060>;tag=f1\r\n"
           "To: <sip:34020000002000000001@127.0.0.1:5060>;tag=" + to_tag + "\r\n"
           "Call-ID: bounds-call\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string to_tag_of(const std::string& answer) {
    const size_t to = answer.find("\r\nTo: ");
    const size_t tag = answer.find(";tag=", to);
    return answer.substr(tag + 5, answer.find("\r\n", tag) - tag - 5);
}

StackOptions bounded(int message_ms, int idle_ms) {
    StackOptions o;
    o.tcp_message_timeout_ms = message_ms;
    o.tcp_idle_timeout_ms = idle_ms;
    return o;
}

// A stack with an idle time of a second, fed by hand, and one connection from the device.
struct IdleSecond {
    Stack stack{bounded(0, 1000)};
    Feed feed{stack, Transport::kTcp};
    const uint64_t conn = feed.accept(ipv4_address("10.0.0.9", 5060));
};

// Whether the stack still has connection conn.
bool open(Feed& feed, uint64_t conn) { return feed.stream(conn, "", false); }

// Takes the events; a new request is answered 200 at once, so no transaction is left to keep its
// connection.
void drain(Stack& stack) {
    while (std::unique_ptr<Event> e = stack.wait_event(0)) {
        if (e->type() == EventType::kMessageNew) stack.message_send_answer(e->tid, 200, nullptr);
    }
}

struct Step {
    std::string bytes;  // read on the connection, then
    int64_t wait_ms;    // this much time let pass
};

struct BoundCase {
    const char* name;
    int message_ms, idle_ms;
    std::vector<Step> steps;
    bool open;          // at the end
    uint64_t slow, idle;  // counted
};

TEST(ConnectionBounds, MessageTimeAndIdleTime) {
    const std::string a = message(1), b = message(2);
    const BoundCase cases[] = {
        {"a message trickled past its time", 1000, 0, {{"MESS", 600}, {"AGE sip:", 500}}, false, 1, 0},
        {"a message slow but in time", 1000, 0, {{a.substr(0, 20), 600}, {a.substr(20), 600}}, true, 0, 0},
        {"the next message is timed from its own first byte", 1000, 0,
         {{a.substr(0, 20), 900}, {a.substr(20) + b.substr(0, 10), 900}, {b.substr(10), 900}}, true, 0, 0},
        {"the next message trickled past its time", 1000, 0,
         {{a + b.substr(0, 10), 600}, {b.substr(10, 10), 500}}, false, 1, 0},
        {"pings are no message in progress", 1000, 0, {{"\r\n\r\n", 1100}}, true, 0, 0},
        {"a silent connection goes after the idle time", 0, 1000, {{"", 900}, {"", 200}}, false, 0, 1},
        {"messages alone never set the idle time back", 0, 1000, {{a, 600}, {b, 600}}, false, 0, 1},
        {"pings keep nothing open", 0, 1000, {{"\r\n\r\n", 600}, {"\r\n\r\n", 600}}, false, 0, 1},
        {"a trickled message is idle too when only idleness is bounded", 0, 1000,
         {{"M", 600}, {"E", 600}}, false, 0, 1},
        {"no bounds: nothing closes", 0, 0, {{"", 3600 * 1000}}, true, 0, 0},
    };
    for (const BoundCase& c : cases) {
        Stack stack(bounded(c.message_ms, c.idle_ms));
        Feed feed(stack, Transport::kTcp);
        const uint64_t conn = feed.accept(ipv4_address("10.0.0.9", 5060));
        ASSERT_NE(conn, 0u) << c.name;
        for (const Step& s : c.steps) {
            if (!s.bytes.empty()) feed.stream(conn, s.bytes, false);
            drain(stack);
            feed.take_sent();
            feed.advance(s.wait_ms);
        }
        EXPECT_EQ(open(feed, conn), c.open) << c.name;
        const ConnectionCounts counts = stack.connection_counts();
        EXPECT_EQ(counts.slow, c.slow) << c.name;
        EXPECT_EQ(counts.idle, c.idle) << c.name;
        EXPECT_EQ(counts.open, c.open ? 1u : 0u) << c.name;
    }
}

TEST(ConnectionBounds, HoldSetsTheIdleTimeBackAndOutlivesIt) {
    IdleSecond t;
    Stack& stack = t.stack;
    Feed& feed = t.feed;
    const uint64_t conn = t.conn;
    feed.stream(conn, message(1), false);
    std::unique_ptr<Event> e = stack.wait_event(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->conn, conn);  // what the application holds it by
    EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0);
    feed.advance(900);
    ASSERT_TRUE(stack.hold_connection(e->conn, 5000));
    feed.advance(4900);
    EXPECT_TRUE(open(feed, conn)) << "held";
    // Renewed (a keepalive), then let go (an un-registration, itself accepted): the idle time counts
    // from the last hold.
    ASSERT_TRUE(stack.hold_connection(conn, 5000));
    feed.advance(4900);
    EXPECT_TRUE(open(feed, conn)) << "held again";
    ASSERT_TRUE(stack.hold_connection(conn, 0));
    feed.advance(900);
    EXPECT_TRUE(open(feed, conn)) << "let go: a whole idle time from then";
    feed.advance(200);
    EXPECT_FALSE(open(feed, conn)) << "idle since it was let go";
    EXPECT_FALSE(stack.hold_connection(conn, 5000)) << "gone";
    EXPECT_EQ(stack.connection_counts().idle, 1u);
}

// A peer's request waiting for our answer keeps its connection meanwhile, but only what we accept
// (a call we take) sets its idle time back: a refused request leaves it counting from the accept.
TEST(ConnectionBounds, PeerRequestKeepsItsConnectionOnlyUntilAnswered) {
    struct Case {
        const char* name;
        std::string request;
        int answer;
        bool open_after;
    };
    const Case cases[] = {
        {"a request answered", message(1), 200, false},
        {"a request refused", message(1), 403, false},
        {"a call offered and refused", invite(), 486, false},
        {"a call offered and taken", invite(), 200, true},
    };
    for (const Case& c : cases) {
        IdleSecond t;
        t.feed.advance(900);
        t.feed.stream(t.conn, c.request, false);
        std::unique_ptr<Event> e = t.stack.wait_event(0);
        ASSERT_TRUE(e) << c.name;
        t.feed.advance(600);
        EXPECT_TRUE(open(t.feed, t.conn)) << c.name << ": waiting for its answer";
        const bool call = e->type() == EventType::kCallInvite;
        ASSERT_EQ(call ? t.stack.call_send_answer(e->tid, c.answer, nullptr)
                       : t.stack.message_send_answer(e->tid, c.answer, nullptr),
                  0)
            << c.name;
        t.feed.advance(10);
        EXPECT_EQ(open(t.feed, t.conn), c.open_after) << c.name;
    }
}

TEST(ConnectionBounds, WorkInProgressKeepsItsConnection) {
    IdleSecond t;
    Stack& stack = t.stack;
    Feed& feed = t.feed;
    const uint64_t conn = t.conn;
    // A request the application has not answered yet.
    feed.stream(conn, message(1), false);
    std::unique_ptr<Event> request = stack.wait_event(0);
    ASSERT_TRUE(request);
    feed.advance(1500);
    EXPECT_TRUE(open(feed, conn)) << "a request waiting for its answer";
    ASSERT_EQ(stack.message_send_answer(request->tid, 200, nullptr), 0);
    // A call the device made on it, answered and acknowledged: the dialog alone keeps it.
    feed.stream(conn, invite(), false);
    std::unique_ptr<Event> call = stack.wait_event(0);
    ASSERT_TRUE(call);
    ASSERT_EQ(call->type(), EventType::kCallInvite);
    feed.take_sent();
    ASSERT_EQ(stack.call_send_answer(call->tid, 200, nullptr), 0);
    std::vector<std::string> sent = feed.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string tag = to_tag_of(sent[0]);
    feed.stream(conn, in_call("ACK", 1, tag), false);
    drain(stack);
    feed.advance(1500);
    EXPECT_TRUE(open(feed, conn)) << "a call in progress";
    feed.advance(1500);
    EXPECT_TRUE(open(feed, conn)) << "a call in progress, later";
    // The call ends: nothing keeps the connection any more.
    feed.stream(conn, in_call("BYE", 2, tag), false);
    drain(stack);
    feed.advance(1500);
    EXPECT_FALSE(open(feed, conn));
    EXPECT_EQ(stack.connection_counts().idle, 1u);
}

TEST(ConnectionBounds, OurRequestKeepsTheConnectionItOpenedUntilItEnds) {
    Stack stack(bounded(0, 1000));
    Feed feed(stack, Transport::kTcp);
    osip_message_t* m = nullptr;
    ASSERT_GT(stack.message_build_request(&m, "MESSAGE", "<sip:34020000001320000009@10.0.0.7:5060>",
                                          "<sip:34020000002000000001@127.0.0.1:5060>", ""),
              0);
    ASSERT_GT(stack.message_send_request(m), 0);
    ASSERT_EQ(stack.connection_counts().open, 1u);
    feed.advance(1500);
    EXPECT_EQ(stack.connection_counts().open, 1u) << "its request waits for an answer";
    feed.advance(64 * 500);  // Timer F: the request gives up
    drain(stack);
    feed.advance(1500);
    EXPECT_EQ(stack.connection_counts().open, 0u);
    EXPECT_EQ(stack.connection_counts().idle, 1u);
}

// A request of ours that comes and goes between two looks of the sweep still counts: the idle time of
// the connection it went on starts again at its end.
TEST(ConnectionBounds, OurTransactionSetsItsConnectionBackAsItEnds) {
    IdleSecond t;
    t.feed.stream(t.conn, message(1), false);  // the device's Via names its address: ours go there
    drain(t.stack);
    t.feed.advance(900);
    osip_message_t* m = nullptr;
    ASSERT_GT(t.stack.message_build_request(&m, "MESSAGE", "<sip:34020000001320000001@10.0.0.9:5060>",
                                            "<sip:34020000002000000001@127.0.0.1:5060>", ""),
              0);
    t.feed.take_sent();
    ASSERT_GT(t.stack.message_send_request(m), 0);
    const std::vector<std::string> sent = t.feed.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(t.stack.connection_counts().open, 1u) << "sent on the device's connection";
    const std::string& q = sent[0];
    const std::string ok = "SIP/2.0 200 OK\r\n" + header_line(q, "Via") + header_line(q, "From") +
                           with_tag(header_line(q, "To"), "d1") + header_line(q, "Call-ID") +
                           header_line(q, "CSeq") + "Content-Length: 0\r\n\r\n";
    t.feed.stream(t.conn, ok, false);
    std::unique_ptr<Event> answered = t.stack.wait_event(0);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->type(), EventType::kMessageAnswered);
    t.feed.advance(900);
    EXPECT_TRUE(open(t.feed, t.conn)) << "idle since our request ended";
    t.feed.advance(200);
    EXPECT_FALSE(open(t.feed, t.conn));
}

TEST(ConnectionBounds, AcceptedConnectionsAreCappedInAllAndPerAddress) {
    StackOptions o;
    o.tcp_max_connections = 3;
    o.tcp_max_connections_per_ip = 2;
    Stack stack(o);
    Feed feed(stack, Transport::kTcp);
    struct Accept {
        const char* ip;
        bool taken;
    };
    const Accept order[] = {
        {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", false},  // the address's cap
        {"10.0.0.2", true},                                           // another address
        {"10.0.0.3", false},                                          // the cap in all
    };
    std::vector<uint64_t> taken;
    uint16_t port = 40000;
    for (const Accept& a : order) {
        const uint64_t conn = feed.accept(ipv4_address(a.ip, port++));
        EXPECT_EQ(conn != 0, a.taken) << a.ip << " #" << port;
        if (conn) taken.push_back(conn);
    }
    ConnectionCounts counts = stack.connection_counts();
    EXPECT_EQ(counts.open, 3u);
    EXPECT_EQ(counts.refused, 2u);
    // A closed connection makes room again, for its address and in all.
    EXPECT_FALSE(feed.stream(taken[0], "", true));
    EXPECT_NE(feed.accept(ipv4_address("10.0.0.1", port++)), 0u);
    EXPECT_EQ(feed.accept(ipv4_address("10.0.0.3", port++)), 0u);
    counts = stack.connection_counts();
    EXPECT_EQ(counts.open, 3u);
    EXPECT_EQ(counts.refused, 3u);
    // Connections the stack opens to send are not capped (nor counted against the caps).
    osip_message_t* m = nullptr;
    ASSERT_GT(stack.message_build_request(&m, "MESSAGE", "<sip:34020000001320000009@10.0.0.7:5060>",
                                          "<sip:34020000002000000001@127.0.0.1:5060>", ""),
              0);
    EXPECT_GT(stack.message_send_request(m), 0);
    EXPECT_EQ(stack.connection_counts().open, 4u);
}

}  // namespace
}  // namespace sipstack
