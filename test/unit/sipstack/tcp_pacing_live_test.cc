// Pacing on a listening TCP stack with real sockets: a peer that pipelines requests and never reads
// gets only as many taken as its unread answers allow (the socket's own send buffer, sized by the stack,
// included), then loses its connection; what the kernel holds for a peer counts among what all
// connections hold until the peer reads it; a peer that pipelines and reads is paced, never dropped,
// and gets every answer in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/stack.h"
#include "loopback_sockets.h"

namespace sipstack {
namespace {

using Clock = std::chrono::steady_clock;

std::string message(int n) {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:9;rport;branch=z9hG4bK-p" + std::to_string(n) + "\r\n"
           "From: <sip:34020000001320000001@127.0.0.1>;tag=" + std::to_string(n) + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: pace-" + std::to_string(n) + "\r\n"
           "CSeq: 1 MESSAGE\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Messages `first` .. `first` + n - 1.
std::string pipelined(int n, int first = 0) {
    std::string all;
    for (int i = first; i < first + n; ++i) all += message(i);
    return all;
}

// The Call-ID of a message's head (ending in CRLF); "" when it has none.
std::string call_id_of(const std::string& head) {
    const size_t at = head.find("\r\nCall-ID: ");
    if (at == std::string::npos) return "";
    const size_t from = at + 11;
    return head.substr(from, head.find("\r\n", from) - from);
}

// The application: answers every new request 200 as soon as it comes, on a thread of its own.
class Answerer {
public:
    explicit Answerer(Stack& stack) : stack_(stack), thread_([this] { run(); }) {}
    ~Answerer() {
        stop_ = true;
        thread_.join();
    }
    uint64_t taken() const { return taken_.load(); }

private:
    void run() {
        while (!stop_) {
            std::unique_ptr<Event> e = stack_.wait_event(50);
            if (!e || e->type() != EventType::kMessageNew) continue;
            ++taken_;
            stack_.message_send_answer(e->tid, 200, nullptr);
        }
    }
    Stack& stack_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> taken_{0};
    std::thread thread_;
};

// A connection to the stack whose receive buffer is small, so that what it leaves unread stays mostly
// on the stack's side.
int connect_small(uint16_t port) { return connect_to(port, SOCK_STREAM, 4096); }

template <typename Pred>
bool wait_until(Pred done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Writes `all` on s for as long as its peer takes some within `stall`; how much it took.
size_t write_until_stalled(int s, const std::string& all, std::chrono::milliseconds stall) {
    size_t sent = 0;
    auto last_progress = Clock::now();
    while (sent < all.size() && Clock::now() - last_progress < stall) {
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = send(s, all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the stack
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last_progress = Clock::now();
        }
    }
    return sent;
}

TEST(TcpPacingLive, APeerThatReadsNothingIsReadNoFurtherAndThenClosed) {
    StackOptions o;
    o.tcp_max_unanswered_per_connection = 64;
    o.tcp_max_unwritten_bytes_per_connection = 64 * 1024;
    o.tcp_message_timeout_ms = 1000;
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    Answerer app(stack);
    const int s = connect_small(stack.port());
    // 40,000 requests (some 12 MB), written for as long as the stack reads them.
    constexpr int kCount = 40000;
    const std::string all = pipelined(kCount);
    const size_t sent = write_until_stalled(s, all, std::chrono::seconds(3));
    // Closed once its peer has read nothing of its answers for the message time.
    EXPECT_TRUE(wait_until([&] { return stack.connection_counts().unread == 1; }, 20000));
    // What the stack took is what the answers left unread could hold, far from all it was sent.
    EXPECT_LT(app.taken(), static_cast<uint64_t>(kCount / 2));
    EXPECT_LT(sent, all.size());
    EXPECT_GE(stack.connection_counts().paused, 1u);
    EXPECT_EQ(stack.connection_counts().open, 0u);
    close(s);
}

TEST(TcpPacingLive, TheSocketsOwnSendBufferKeepsWhatAPeerThatReadsNothingGetsSmall) {
    StackOptions o;
    o.tcp_max_unanswered_per_connection = 64;
    o.tcp_max_unwritten_bytes_per_connection = 16 * 1024;
    o.tcp_send_buffer_bytes = 16 * 1024;
    o.tcp_message_timeout_ms = 60000;
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    Answerer app(stack);
    const int s = connect_small(stack.port());
    write_until_stalled(s, pipelined(40000), std::chrono::seconds(2));
    // What its answers may fill: our buffer, the socket's (the kernel doubles it) and the peer's small
    // window, some 200 answers of 300 bytes; the kernel's own sizing would take thousands.
    EXPECT_TRUE(wait_until([&] { return stack.traffic().answered == app.taken(); }, 5000));
    EXPECT_LT(app.taken(), 1000u);
    EXPECT_GE(stack.connection_counts().paused, 1u);
    close(s);
}

// Reads answers (heads without a body) on s until `count` came, it ends or `within` passed; their heads.
// `slowly`: a little at a time, pausing now and then, so that the answers wait on the stack's side too.
std::vector<std::string> read_answers(int s, size_t count, std::chrono::seconds within, bool slowly = false) {
    std::vector<std::string> heads;
    std::string got;
    const auto end = Clock::now() + within;
    while (heads.size() < count && Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(s, buf, slowly ? 2048 : sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        for (size_t head = got.find("\r\n\r\n"); head != std::string::npos; head = got.find("\r\n\r\n")) {
            heads.push_back(got.substr(0, head + 2));
            got.erase(0, head + 4);
        }
        if (slowly && heads.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return heads;
}

TEST(TcpPacingLive, WhatWaitsInTheKernelForAPeerCountsUntilItReadsItOrLosesItsConnection) {
    StackOptions o;
    o.tcp_max_unanswered_per_connection = 64;
    o.tcp_send_buffer_bytes = 512 * 1024;  // every answer fits in the socket: none waits in our buffer
    o.tcp_max_buffered_bytes = 64 << 20;   // counted, never reached
    o.tcp_message_timeout_ms = 4000;       // the periodic pass looks at the send queues every second
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    Answerer app(stack);
    // Two peers whose answers (some 300 bytes each) are far more than their windows take.
    constexpr int kCount = 400;
    const int reader = connect_small(stack.port()), silent = connect_small(stack.port());
    for (int s : {reader, silent}) {
        const std::string all = pipelined(kCount, s == reader ? 0 : kCount);
        ASSERT_EQ(write_until_stalled(s, all, std::chrono::seconds(3)), all.size());
    }
    ASSERT_TRUE(wait_until([&] { return app.taken() == 2u * kCount; }, 10000));
    EXPECT_GT(stack.connection_counts().buffered, 2u * 64 * 1024);
    // One reads every answer: the next look finds its send queue empty. The other reads nothing of what
    // waits for it in the kernel, and loses its connection after the message time.
    EXPECT_EQ(read_answers(reader, kCount, std::chrono::seconds(10)).size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(wait_until([&] { return stack.connection_counts().unread == 1; }, 10000));
    EXPECT_TRUE(wait_until([&] { return stack.connection_counts().buffered == 0; }, 3000))
        << stack.connection_counts().buffered;
    EXPECT_EQ(stack.connection_counts().open, 1u);
    close(reader);
    close(silent);
}

TEST(TcpPacingLive, APipeliningReaderIsPacedAndGetsEveryAnswerInOrder) {
    StackOptions o;
    o.tcp_max_unanswered_per_connection = 8;
    o.tcp_max_unwritten_bytes_per_connection = 4096;
    o.tcp_message_timeout_ms = 10000;
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    Answerer app(stack);
    const int s = connect_small(stack.port());
    constexpr int kCount = 3000;
    const std::string all = pipelined(kCount);
    std::thread writer([&] {
        for (size_t sent = 0; sent < all.size();) {
            const ssize_t n = send(s, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    const std::vector<std::string> answers =
        read_answers(s, kCount, std::chrono::seconds(60), /*slowly=*/true);
    writer.join();
    ASSERT_EQ(answers.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const std::string& answer = answers[static_cast<size_t>(i)];
        EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
        ASSERT_EQ(call_id_of(answer), "pace-" + std::to_string(i));
    }
    EXPECT_GE(stack.connection_counts().paused, 1u) << "never paced: the bounds were not reached";
    EXPECT_EQ(stack.connection_counts().unread, 0u);
    close(s);
}

}  // namespace
}  // namespace sipstack
