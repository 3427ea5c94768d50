// The transports against raw sockets: TCP framing on a live connection, and datagrams that must
// neither crash the stack nor produce an event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/stack.h"
#include "loopback_sockets.h"

namespace sipstack {
namespace {

std::string message(int n, const std::string& body, const std::string& length_header = "") {
    std::string len = length_header.empty() ? "Content-Length: " + std::to_string(body.size()) : length_header;
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:9;rport;branch=z9hG4bK-t" + std::to_string(n) + "\r\n"
           "From: <sip:34020000001320000001@127.0.0.1>;tag=" + std::to_string(n) + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: call-" + std::to_string(n) + "\r\n"
           "CSeq: 1 MESSAGE\r\n"
           "Content-Type: text/plain\r\n" + len + "\r\n\r\n" + body;
}

std::string body_of(const Event& e) {
    osip_body_t* b = nullptr;
    if (!e.request() || osip_message_get_body(e.request(), 0, &b) != 0 || !b || !b->body) return "";
    return std::string(b->body, b->length);
}

// Reads what arrives within timeout_ms; "" on nothing, "<closed>" when the peer closed.
std::string read_some(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[8192];
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n == 0) return "<closed>";
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

struct TcpCase {
    const char* name;
    std::vector<std::string> writes;  // written one after the other, 30 ms apart
    std::vector<std::string> bodies;  // the MESSAGE_NEW bodies the stack must report, in order
    bool closed;                      // the stack must drop the connection
};

TEST(TcpFramingLive, Table) {
    const std::string a = message(1, "hello"), b = message(2, "abc");
    const std::string compact = message(3, "xyz", "l: 3");
    const TcpCase cases[] = {
        {"two messages in one write", {a + b}, {"hello", "abc"}, false},
        {"split in the headers", {a.substr(0, 25), a.substr(25)}, {"hello"}, false},
        {"split in the body", {a.substr(0, a.size() - 2), a.substr(a.size() - 2)}, {"hello"}, false},
        {"split byte by byte at the blank line", {a.substr(0, a.size() - 7), a.substr(a.size() - 7, 1),
                                                  a.substr(a.size() - 6)}, {"hello"}, false},
        {"compact l:", {compact}, {"xyz"}, false},
        {"keep-alives between messages", {"\r\n\r\n", a, "\r\n"}, {"hello"}, false},
        {"oversized Content-Length", {message(4, "", "Content-Length: 100000")}, {}, true},
        {"Content-Length not a number", {message(5, "", "Content-Length: 1e3")}, {}, true},
    };
    for (const TcpCase& c : cases) {
        StackOptions o;
        o.max_message_size = 4096;
        Stack stack(o);
        ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
        int s = connect_to(stack.port(), SOCK_STREAM);
        for (const std::string& w : c.writes) {
            ASSERT_EQ(send(s, w.data(), w.size(), 0), static_cast<ssize_t>(w.size())) << c.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        for (const std::string& want : c.bodies) {
            auto e = stack.wait_event(2000);
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e->type(), EventType::kMessageNew) << c.name;
            EXPECT_EQ(body_of(*e), want) << c.name;
            // The answer goes back on the connection the request came on.
            EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0) << c.name;
            std::string got = read_some(s, 2000);
            while (got.rfind("\r\n", 0) == 0) {  // the pong of a ping
                got.erase(0, 2);
                if (got.empty()) got = read_some(s, 2000);
            }
            EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << c.name << ": " << got;
        }
        EXPECT_FALSE(stack.wait_event(100)) << c.name;
        if (c.closed) {
            EXPECT_EQ(read_some(s, 2000), "<closed>") << c.name;
        }
        close(s);
    }
}

TEST(TcpFramingLive, PingGetsPong) {
    Stack stack;
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    int s = connect_to(stack.port(), SOCK_STREAM);
    ASSERT_EQ(send(s, "\r\n\r\n", 4, 0), 4);
    EXPECT_EQ(read_some(s, 2000), "\r\n");
    close(s);
}

// The connection bounds on a listening stack: past the cap a connection is closed as soon as it is
// accepted, while those within it are served; a silent one and a trickling one are closed by the idle
// and message time-outs (loose waits: the point is that they close, not when to the millisecond).
TEST(TcpBoundsLive, CapsAndTimeOutsCloseConnections) {
    StackOptions o;
    o.tcp_max_connections_per_ip = 2;
    o.tcp_message_timeout_ms = 300;
    o.tcp_idle_timeout_ms = 600;
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    const int silent = connect_to(stack.port(), SOCK_STREAM);
    const int trickling = connect_to(stack.port(), SOCK_STREAM);
    const int refused = connect_to(stack.port(), SOCK_STREAM);
    EXPECT_EQ(read_some(refused, 2000), "<closed>") << "past the cap of the address";
    ASSERT_EQ(send(trickling, "MESS", 4, 0), 4);
    EXPECT_EQ(read_some(trickling, 3000), "<closed>") << "a message not whole in time";
    EXPECT_EQ(read_some(silent, 3000), "<closed>") << "silent past the idle time";
    // Room again: a connection that sends a whole message is served on it.
    const int served = connect_to(stack.port(), SOCK_STREAM);
    const std::string m = message(7, "hi");
    ASSERT_EQ(send(served, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    std::unique_ptr<Event> e = stack.wait_event(2000);
    ASSERT_TRUE(e);
    EXPECT_EQ(body_of(*e), "hi");
    EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0);
    EXPECT_EQ(read_some(served, 2000).substr(0, 14), "SIP/2.0 200 OK");
    const ConnectionCounts counts = stack.connection_counts();
    EXPECT_EQ(counts.refused, 1u);
    EXPECT_EQ(counts.slow, 1u);
    EXPECT_EQ(counts.idle, 1u);
    for (int s : {silent, trickling, refused, served}) close(s);
}

// With no descriptor left for the connections waiting in the backlog, the stack does not spin on its
// listener: it rests it, counts the failures, and takes the connections once descriptors are back.
TEST(TcpBoundsLive, NoDescriptorLeftRestsTheListener) {
    Stack stack;
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    int lowest_free = 0;  // a new descriptor takes the lowest number free
    while (fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);  // no number left for a new one
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(stack.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    EXPECT_LT(cpu, wall / 3) << "the I/O thread spun on its listener";
    EXPECT_GT(stack.connection_counts().no_descriptor, 0u);
    // Descriptors back: the connections that waited are taken.
    for (int i = 0; i < 200 && stack.connection_counts().open < clients.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stack.connection_counts().open, clients.size());
    for (int c : clients) close(c);
}

TEST(GarbageDatagrams, NoCrashNoEvent) {
    const std::string valid = message(99, "ok");
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = valid;
        return s.replace(s.find(from), from.size(), to);
    };
    const std::vector<std::string> garbage = {
        std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),
        "\xff\xfe\x01garbage that is not SIP at all, not even close\r\n\r\n",
        "INVITE",
        "INVITE sip:a@b SIP/2.0",
        "INVITE sip:a@b SIP/2.0\r\n\r\n",
        "SIP/2.0 200 OK\r\n\r\n",
        "SIP/2.0 999 Nine\r\n" + valid.substr(valid.find("\r\n") + 2),
        "SIP/2.0 200 OK\r\n" + valid.substr(valid.find("\r\n") + 2),  // answers nothing we sent
        with("CSeq: 1 MESSAGE", "CSeq: x MESSAGE"),
        with("CSeq: 1 MESSAGE", "CSeq: 4294967296999 MESSAGE"),
        with("CSeq: 1 MESSAGE", "CSeq: 1"),
        with("127.0.0.1:9", "127.0.0.1:70000"),
        with("127.0.0.1:9", "127.0.0.1:-1"),
        with("Content-Length: 2", "Content-Length: 200"),
        with("Content-Length: 2", "Content-Length: -5"),
        with("Via: SIP/2.0/TCP 127.0.0.1:9;rport;branch=z9hG4bK-t99\r\n", ""),
        with("To: <sip:34020000002000000001@127.0.0.1>\r\n", "To: <<<\r\n"),
        with("From: <sip:34020000001320000001@127.0.0.1>;tag=99\r\n", "From: \r\n"),
        with("Call-ID: call-99\r\n", ""),
        with("SIP/2.0\r\n", "SIP/3.0\r\n"),
        with("\r\n", "\r\r\n"),
        with("Content-Type: text/plain\r\n", "this line has no colon\r\n"),
        with("MESSAGE sip:", "MESSAGE sip:@"),
        std::string(60000, 'A'),
        "ACK sip:a@127.0.0.1 SIP/2.0\r\n" + valid.substr(valid.find("\r\n") + 2),  // ACK of nothing
    };
    Stack stack;
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    int s = connect_to(stack.port(), SOCK_DGRAM);
    for (const std::string& g : garbage) send(s, g.data(), g.size(), 0);
    send(s, valid.data(), valid.size(), 0);
    auto e = stack.wait_event(3000);
    ASSERT_TRUE(e) << "the stack must survive and still take a valid request";
    EXPECT_EQ(e->type(), EventType::kMessageNew);
    ASSERT_NE(e->request(), nullptr);
    EXPECT_STREQ(e->request()->call_id->number, "call-99");
    EXPECT_FALSE(stack.wait_event(200)) << "no garbage may produce an event";
    close(s);
}

// A UDP request that declares more body than its datagram holds is refused 400 at once and reported
// to nobody; a truncated ACK or response is only dropped.
TEST(TruncatedDatagrams, RequestsAreRefused400) {
    const std::string valid = message(7, "ok");
    auto with = [&](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"MESSAGE one byte short", with(valid, "Content-Length: 2", "Content-Length: 3"), true},
        {"MESSAGE far short", with(valid, "Content-Length: 2", "Content-Length: 5000"), true},
        {"ACK",
         with(with(with(valid, "MESSAGE sip:", "ACK sip:"), "CSeq: 1 MESSAGE", "CSeq: 1 ACK"), "Content-Length: 2",
              "Content-Length: 9"),
         false},
        {"response",
         "SIP/2.0 200 OK\r\n" + with(valid, "Content-Length: 2", "Content-Length: 9").substr(valid.find("\r\n") + 2),
         false},
    };
    Stack stack;
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    int s = connect_to(stack.port(), SOCK_DGRAM);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(s, c.text.data(), c.text.size(), 0);
        const std::string answer = read_some(s, c.refused ? 2000 : 300);
        if (c.refused) {
            EXPECT_EQ(answer.rfind("SIP/2.0 400 ", 0), 0u) << answer;
            EXPECT_NE(answer.find("Call-ID: call-7"), std::string::npos) << answer;
            EXPECT_NE(answer.find("CSeq: 1 MESSAGE"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
    }
    EXPECT_FALSE(stack.wait_event(200)) << "a refused request is reported to nobody";
    close(s);
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

TEST(InviteRetransmission, AfterOur2xxRepeatsItAndIsNoNewCall) {
    StackOptions o;
    o.t1_ms = 10000;  // our own 2xx retransmission must not be what answers the copy below
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    int s = connect_to(stack.port(), SOCK_DGRAM);
    const std::string invite =
        "INVITE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-inv1\r\n"
        "From: <sip:34020000001320000001@127.0.0.1>;tag=f1\r\n"
        "To: <sip:34020000002000000001@127.0.0.1>\r\n"
        "Call-ID: inv-1\r\n"
        "CSeq: 7 INVITE\r\n"
        "Contact: <sip:34020000001320000001@127.0.0.1:9>\r\n"
        "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(send(s, invite.data(), invite.size(), 0), static_cast<ssize_t>(invite.size()));
    auto e = stack.wait_event(2000);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type(), EventType::kCallInvite);
    EXPECT_EQ(read_some(s, 2000).rfind("SIP/2.0 100 ", 0), 0u);
    ASSERT_EQ(stack.call_send_answer(e->tid, 200, nullptr), 0);
    EXPECT_EQ(read_some(s, 2000).rfind("SIP/2.0 200 ", 0), 0u);
    // The caller missed it and sends the INVITE again.
    ASSERT_EQ(send(s, invite.data(), invite.size(), 0), static_cast<ssize_t>(invite.size()));
    std::string again = read_some(s, 2000);
    EXPECT_EQ(again.rfind("SIP/2.0 200 ", 0), 0u) << again;
    EXPECT_NE(again.find("Call-ID: inv-1"), std::string::npos) << again;
    auto extra = stack.wait_event(300);
    EXPECT_FALSE(extra && extra->type() == EventType::kCallInvite) << "the same call, not a new one";
    close(s);
}

}  // namespace
}  // namespace sipstack
