// Reading a TCP connection only as fast as its requests are answered, on a stack fed by hand: a
// connection whose requests wait for their answers is taken no further, however much it has sent, and
// picks up where it stopped, in order, once answers leave; the stack at its most awaiting takes from no
// connection; past what all connections may hold together, only settled ones are read, a request at a
// time, those the application holds (registered devices) too, with the first turns; a peer that reads
// none of a flood of ours loses its connection; a stream that ends while paused closes only after what
// came before its end is taken; a paused connection keeps the storage of what waits, not of its whole read; and the time a
// connection waits unread is no slow message of its peer's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sipstack/feed.h"
#include "sipstack/stack.h"
#include "stack_probe.h"

namespace sipstack {
namespace {

std::string message(const std::string& call_id) {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.9:5060;rport;branch=z9hG4bK-" + call_id + "\r\n"
           "From: <sip:34020000001320000001@10.0.0.9>;tag=" + call_id + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 MESSAGE\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Messages "<prefix>0" .. "<prefix>n-1", back to back as one read.
std::string pipelined(const std::string& prefix, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += message(prefix + std::to_string(i));
    return all;
}

// The new requests the stack has handed on, in order, and how many of them are answered (in that order).
struct Taken {
    std::vector<std::string> call_ids;
    std::vector<int> tids;
    size_t answered = 0;

    void take(Stack& stack) {
        while (std::unique_ptr<Event> e = stack.wait_event(0)) {
            if (e->type() != EventType::kMessageNew) continue;
            call_ids.push_back(e->request()->call_id->number);
            tids.push_back(e->tid);
        }
    }
    // Answers the next one taken; false when none waits.
    bool answer_next(Stack& stack) {
        if (answered == tids.size()) return false;
        EXPECT_EQ(stack.message_send_answer(tids[answered++], 200, nullptr), 0);
        return true;
    }
    // Taken and not answered yet, of those whose Call-ID starts with `prefix`.
    size_t waiting(const std::string& prefix) const {
        size_t n = 0;
        for (size_t i = answered; i < call_ids.size(); ++i) n += call_ids[i].rfind(prefix, 0) == 0;
        return n;
    }
    // The Call-IDs taken that start with `prefix`, in order.
    std::vector<std::string> of(const std::string& prefix) const {
        std::vector<std::string> ids;
        for (const std::string& id : call_ids) {
            if (id.rfind(prefix, 0) == 0) ids.push_back(id);
        }
        return ids;
    }
};

std::vector<std::string> call_ids(const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
    return ids;
}

// Answers what was taken one by one, a turn of the stack after each, until everything read is taken
// and answered; at no point may more than `most` of the connection of `prefix` wait.
void answer_all(Stack& stack, Feed& feed, uint64_t conn, Taken* taken, const std::string& prefix,
                size_t most) {
    for (int guard = 0; guard < 1000 && taken->answer_next(stack); ++guard) {
        feed.stream(conn, "", false);  // one turn: what the answer freed is taken
        taken->take(stack);
        ASSERT_LE(taken->waiting(prefix), most);
    }
}

StackOptions paced(size_t unanswered, size_t most_awaiting = 16384) {
    StackOptions o;
    o.tcp_max_unanswered_per_connection = unanswered;
    o.max_awaiting = most_awaiting;
    return o;
}

TEST(TcpPacing, UnansweredRequestsHoldTheirConnectionBackAndItResumesInOrder) {
    Stack stack(paced(3));
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    const uint64_t b = feed.accept(ipv4_address("10.0.0.8", 5060));
    Taken taken;
    // Ten requests in one read: three are taken, the rest wait in what was read.
    feed.stream(a, pipelined("a", 10), false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids, call_ids("a", 3));
    EXPECT_EQ(stack.connection_counts().paused, 1u);
    // More read meanwhile queues behind them.
    feed.stream(a, message("a10"), false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids.size(), 3u);
    // The bound is the connection's own: another one is read meanwhile.
    feed.stream(b, message("b0"), false);
    taken.take(stack);
    EXPECT_EQ(taken.of("b"), call_ids("b", 1));
    // Each answer lets the next in line in, until all is taken, in the order sent.
    answer_all(stack, feed, a, &taken, "a", 3);
    EXPECT_EQ(taken.of("a"), call_ids("a", 11));
    EXPECT_EQ(taken.answered, 12u);
    EXPECT_EQ(stack.connection_counts().open, 2u);
}

TEST(TcpPacing, AtItsMostAwaitingTheStackTakesFromNoConnection) {
    Stack stack(paced(0, 4));
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    const uint64_t b = feed.accept(ipv4_address("10.0.0.8", 5060));
    Taken taken;
    feed.stream(a, pipelined("a", 3), false);
    feed.stream(b, pipelined("b", 3), false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids, (std::vector<std::string>{"a0", "a1", "a2", "b0"}));
    feed.stream(a, message("a3"), false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids.size(), 4u) << "nothing more while four wait";
    // One answer makes room for one request, whichever connection it comes from.
    ASSERT_TRUE(taken.answer_next(stack));
    feed.stream(a, "", false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids.size(), 5u);
    answer_all(stack, feed, a, &taken, "", 4);
    EXPECT_EQ(taken.of("a"), call_ids("a", 4));
    EXPECT_EQ(taken.of("b"), call_ids("b", 3));
}

TEST(TcpPacing, AtItsMostAwaitingConnectionsTakeTurns) {
    Stack stack(paced(0, 1));
    Feed feed(stack, Transport::kTcp);
    Taken taken;
    std::vector<uint64_t> conns;
    for (const char* prefix : {"a", "b", "c"}) {
        const std::string ip = "10.0.0." + std::to_string(conns.size() + 1);
        conns.push_back(feed.accept(ipv4_address(ip.c_str(), 5060)));
        feed.stream(conns.back(), pipelined(prefix, 3), false);
    }
    taken.take(stack);
    // Each answer makes room for one request: the connection whose turn it is, not the first every time.
    while (taken.answer_next(stack)) {
        feed.stream(conns[0], "", false);
        taken.take(stack);
    }
    EXPECT_EQ(taken.call_ids, (std::vector<std::string>{"a0", "a1", "b0", "c0", "a2", "b1", "c1", "b2", "c2"}));
}

TEST(TcpPacing, PastWhatAllMayHoldOnlySettledConnectionsAreReadARequestAtATime) {
    StackOptions o = paced(8);
    o.tcp_max_buffered_bytes = 4096;
    Stack stack(o);
    Feed feed(stack, Transport::kTcp);
    auto accept = [&feed](const char* ip) { return feed.accept(ipv4_address(ip, 5060)); };
    Taken taken;
    auto answer_taken = [&] {
        while (taken.answer_next(stack)) {
        }
    };
    // Two peers that read nothing: their answers (some 300 bytes each) wait in the stack's buffers,
    // together past the bound.
    const uint64_t x = accept("10.0.0.1"), y = accept("10.0.0.2");
    ASSERT_TRUE(feed.peer_reads(x, false));
    ASSERT_TRUE(feed.peer_reads(y, false));
    feed.stream(x, pipelined("x", 8), false);
    feed.stream(y, pipelined("y", 8), false);
    taken.take(stack);
    answer_taken();
    ASSERT_EQ(taken.answered, 16u);
    const uint64_t held = stack.connection_counts().buffered;
    EXPECT_GT(held, 4096u);

    // A connection that reads its answers: a request at a time, each once the one before it is answered.
    const uint64_t f = accept("10.0.0.3");
    feed.stream(f, pipelined("f", 5), false);
    taken.take(stack);
    EXPECT_EQ(taken.of("f"), call_ids("f", 1));
    answer_all(stack, feed, f, &taken, "f", 1);
    EXPECT_EQ(taken.of("f"), call_ids("f", 5));
    // One that reads nothing gets no second request taken: its first answer waits for it.
    const uint64_t n = accept("10.0.0.4");
    ASSERT_TRUE(feed.peer_reads(n, false));
    feed.stream(n, pipelined("n", 5), false);
    taken.take(stack);
    answer_taken();
    feed.stream(n, "", false);
    taken.take(stack);
    EXPECT_EQ(taken.of("n"), call_ids("n", 1));
    // A registered device's connection that pipelines is paced the same, as fast as it reads its answers.
    const uint64_t h = accept("10.0.0.5");
    ASSERT_TRUE(stack.hold_connection(h, 60000));
    feed.stream(h, pipelined("h", 5), false);
    taken.take(stack);
    EXPECT_EQ(taken.of("h"), call_ids("h", 1));
    answer_all(stack, feed, h, &taken, "h", 1);
    EXPECT_EQ(taken.of("h"), call_ids("h", 5));
    EXPECT_GE(stack.connection_counts().pressed, 8u);

    // The first two peers read what waited: all hold little again, and the one that reads nothing is
    // taken from as far as its own bounds allow.
    ASSERT_TRUE(feed.peer_reads(x, true));
    ASSERT_TRUE(feed.peer_reads(y, true));
    taken.take(stack);
    EXPECT_EQ(taken.of("n"), call_ids("n", 5));
    answer_taken();
    ASSERT_TRUE(feed.peer_reads(n, true));
    EXPECT_EQ(stack.connection_counts().buffered, 0u);
    EXPECT_EQ(stack.connection_counts().open, 5u);
}

// Past what all connections may hold together: two peers whose answers wait unread hold past the bound.
struct Pressed {
    Stack stack;
    Feed feed;
    Taken taken;

    explicit Pressed(size_t unanswered) : stack(bound(unanswered)), feed(stack, Transport::kTcp) {
        for (const char* prefix : {"x", "y"}) {
            const uint64_t c = accept(std::string("10.0.1.") + (prefix[0] == 'x' ? "1" : "2"));
            EXPECT_TRUE(feed.peer_reads(c, false));
            feed.stream(c, pipelined(prefix, 8), false);
        }
        take();
        answer_taken();
        EXPECT_GT(stack.connection_counts().buffered, 4096u);
    }
    static StackOptions bound(size_t unanswered) {
        StackOptions o = paced(unanswered);
        o.tcp_max_buffered_bytes = 4096;
        return o;
    }
    uint64_t accept(const std::string& ip) { return feed.accept(ipv4_address(ip.c_str(), 5060)); }
    void take() { taken.take(stack); }
    void answer_taken() {
        while (taken.answer_next(stack)) {
        }
    }
};

TEST(TcpPacing, PastWhatAllMayHoldRegisteredDevicesAreReadARequestAtATimeWithTheFirstTurns) {
    Pressed p(8);
    // A registered device that sends a request and reads its answer, again and again: each is taken at
    // once, as when nothing holds past the bound.
    const uint64_t k = p.accept("10.0.1.3");
    ASSERT_TRUE(p.stack.hold_connection(k, 60000));
    for (int i = 0; i < 3; ++i) {
        p.feed.stream(k, message("k" + std::to_string(i)), false);
        p.take();
        EXPECT_EQ(p.taken.of("k"), call_ids("k", i + 1));
        p.answer_taken();
    }
    EXPECT_EQ(p.stack.connection_counts().paused, 0u) << "a device that reads its answers was paused";

    // One that pipelines and never reads gets its first request taken, and no more.
    const uint64_t n = p.accept("10.0.1.4");
    ASSERT_TRUE(p.stack.hold_connection(n, 60000));
    ASSERT_TRUE(p.feed.peer_reads(n, false));
    p.feed.stream(n, pipelined("n", 5), false);
    p.take();
    p.answer_taken();
    p.feed.stream(n, "", false);
    p.take();
    EXPECT_EQ(p.taken.of("n"), call_ids("n", 1));

    // Two that pipeline and read, an unregistered one paused first: when their answers leave in one turn,
    // the registered one's next request is taken first.
    const uint64_t u = p.accept("10.0.1.5"), h = p.accept("10.0.1.6");
    ASSERT_TRUE(p.stack.hold_connection(h, 60000));
    p.feed.stream(u, pipelined("u", 3), false);
    p.feed.stream(h, pipelined("h", 3), false);
    p.take();
    ASSERT_EQ(p.taken.of("u"), call_ids("u", 1));
    ASSERT_EQ(p.taken.of("h"), call_ids("h", 1));
    for (int round = 1; round < 3; ++round) {
        p.answer_taken();
        p.feed.stream(u, "", false);
        const size_t before = p.taken.call_ids.size();
        p.take();
        ASSERT_EQ(p.taken.call_ids.size(), before + 2);
        EXPECT_EQ(p.taken.call_ids[before], "h" + std::to_string(round));
        EXPECT_EQ(p.taken.call_ids[before + 1], "u" + std::to_string(round));
    }
}

TEST(TcpPacing, APeerThatReadsNoneOfAFloodOfOursLosesItsConnectionRatherThanAMessage) {
    Stack stack(paced(0));
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    ASSERT_TRUE(feed.peer_reads(a, false));
    // Requests of ours with 60 KB bodies, to where the connection came from, until it goes.
    const std::string body(60000, 'x');
    int sent = 0;
    while (stack.connection_counts().open == 1 && sent < 200) {
        osip_message_t* m = nullptr;
        ASSERT_GT(stack.message_build_request(&m, "MESSAGE", "<sip:34020000001320000001@10.0.0.9:5060>",
                                              "<sip:34020000002000000001@127.0.0.1:5060>", ""),
                  0);
        osip_message_set_content_type(m, "Application/MANSCDP+xml");
        osip_message_set_body(m, body.data(), body.size());
        ASSERT_GT(stack.message_send_request(m), 0);
        ++sent;
    }
    EXPECT_EQ(stack.connection_counts().open, 0u);
    EXPECT_EQ(stack.connection_counts().unread, 1u);
    EXPECT_EQ(stack.connection_counts().buffered, 0u);
    EXPECT_GE(sent, (8 << 20) / 61000) << "closed before 8 MiB waited";
}

TEST(TcpPacing, AStreamEndedWhilePausedClosesOnceWhatCameBeforeItsEndIsTaken) {
    Stack stack(paced(2));
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    Taken taken;
    EXPECT_TRUE(feed.stream(a, pipelined("a", 5), /*closed=*/true)) << "closed with requests not taken";
    taken.take(stack);
    EXPECT_EQ(taken.call_ids, call_ids("a", 2));
    answer_all(stack, feed, a, &taken, "a", 2);
    EXPECT_EQ(taken.call_ids, call_ids("a", 5));
    EXPECT_FALSE(feed.stream(a, "", false)) << "left open after its end";
}

TEST(TcpPacing, APausedConnectionKeepsTheStorageOfWhatWaitsNotOfItsWholeRead) {
    // Many requests in one read, the connection held back a few short of its end: the storage its buffer
    // keeps is that of the few that wait (a thousand such connections would otherwise keep a read's
    // worth each, which no bound counts), and none once everything is taken.
    Stack stack(paced(200));
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    Taken taken;
    const std::string read = pipelined("a", 220);
    feed.stream(a, read, false);
    taken.take(stack);
    ASSERT_EQ(taken.call_ids, call_ids("a", 200));
    const size_t waiting = stack.connection_counts().buffered;
    ASSERT_GT(waiting, 0u);
    ASSERT_LT(waiting, read.size() / 8);
    EXPECT_LE(StackProbe::buffer_storage(stack), 4 * waiting) << "of a read of " << read.size() << " bytes";
    answer_all(stack, feed, a, &taken, "a", 200);
    EXPECT_EQ(taken.call_ids, call_ids("a", 220));
    EXPECT_EQ(stack.connection_counts().buffered, 0u);
    EXPECT_LE(StackProbe::buffer_storage(stack), 2 * 4096u);
}

TEST(TcpPacing, TimeSpentPausedIsNoSlowMessage) {
    StackOptions o = paced(1);
    o.tcp_message_timeout_ms = 1000;
    Stack stack(o);
    Feed feed(stack, Transport::kTcp);
    const uint64_t a = feed.accept(ipv4_address("10.0.0.9", 5060));
    const std::string second = message("a1");
    Taken taken;
    // The second request half read when the first holds the connection back.
    feed.stream(a, message("a0") + second.substr(0, 40), false);
    taken.take(stack);
    ASSERT_EQ(taken.call_ids, call_ids("a", 1));
    feed.advance(1500);
    EXPECT_TRUE(feed.stream(a, "", false)) << "closed for a message the stack did not read";
    ASSERT_TRUE(taken.answer_next(stack));
    feed.stream(a, second.substr(40), false);
    taken.take(stack);
    EXPECT_EQ(taken.call_ids, call_ids("a", 2));
    EXPECT_EQ(stack.connection_counts().slow, 0u);
}

}  // namespace
}  // namespace sipstack
