// A UDP stack's shards: ids that name their shard, the Call-ID scan that routes a datagram, order
// within a Call-ID across shards, and overload that is dropped at the inbox and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/stack.h"
#include "sipstack/stack_impl.h"
#include "loopback_sockets.h"
#include "stack_probe.h"

namespace sipstack {
namespace {

TEST(ShardIds, EachIdNamesTheShardItWasDrawnFor) {
    std::set<int> seen;
    for (int shards = 1; shards <= kMaxShards; ++shards) {
        for (int shard = 0; shard < shards; ++shard) {
            for (int i = 0; i < 40; ++i) {
                const int id = new_id(shard, shards);
                ASSERT_GT(id, 0);
                EXPECT_EQ(id_shard(id, shards), shard) << "id " << id << " of shard " << shard << "/" << shards;
                EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
            }
        }
    }
}

struct ScanCase {
    const char* name;
    std::string datagram;
    const char* call_id;  // nullptr: none found
};

TEST(CallIdScan, Table) {
    const std::string start = "MESSAGE sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK1\r\n";
    const std::vector<ScanCase> cases = {
        {"long form", start + "Call-ID: abc@10.0.0.1\r\nCSeq: 1 MESSAGE\r\n\r\n", "abc@10.0.0.1"},
        {"compact form", start + "i: xyz\r\n\r\n", "xyz"},
        {"any case, blanks around the colon and after the value",
         start + "CALL-id \t:   spaced  \r\n\r\n", "spaced"},
        {"LF-only line ends", "MESSAGE sip:a@b SIP/2.0\nFrom: <sip:a@b>\ncall-id: lf-only\n\n", "lf-only"},
        {"response", "SIP/2.0 200 OK\r\nCall-ID: resp-1\r\n\r\n", "resp-1"},
        {"lookalike names are not it", start + "Call-Info: <x>\r\nCall-IDx: no\r\nid: no\r\nI: yes\r\n\r\n", "yes"},
        {"only in the body", start + "Content-Length: 14\r\n\r\nCall-ID: body\r\n", nullptr},
        {"no headers", "MESSAGE sip:a@b SIP/2.0\r\n\r\n", nullptr},
        {"cut in the start line", "MESSAGE sip:a@b", nullptr},
        {"empty", "", nullptr},
    };
    for (const ScanCase& c : cases) {
        const char* text = nullptr;
        size_t len = 0;
        const bool found = find_call_id(c.datagram.data(), c.datagram.size(), &text, &len);
        EXPECT_EQ(found, c.call_id != nullptr) << c.name;
        if (found && c.call_id) {
            // The value may keep blanks at its ends; the shard function trims them.
            std::string value(text, len);
            EXPECT_NE(value.find(c.call_id), std::string::npos) << c.name << ": " << value;
            for (int shards = 2; shards <= kMaxShards; ++shards) {
                EXPECT_EQ(call_id_shard(text, len, shards),
                          call_id_shard(c.call_id, std::string(c.call_id).size(), shards))
                    << c.name;
            }
        }
    }
}

// A request we build and the datagram a peer answers it with (the Call-ID copied as printed) go
// to the same shard: otherwise our client transactions never see their answers.
TEST(CallIdScan, BuiltRequestAndItsPrintedAnswerAgree) {
    Stack stack;
    std::map<int, int> per_shard;
    for (int i = 0; i < 64; ++i) {
        osip_message_t* m = nullptr;
        ASSERT_GT(stack.message_build_request(&m, "MESSAGE", "<sip:34020000001320000001@127.0.0.1:5070>",
                                              "<sip:34020000002000000001@127.0.0.1:5060>", ""),
                  0);
        if (i % 2) {  // a Call-ID with a host part as well
            osip_free(m->call_id->host);
            m->call_id->host = osip_strdup("10.1.2.3");
        }
        osip_message_t* answer = nullptr;
        ASSERT_EQ(osip_message_init(&answer), 0);
        osip_call_id_clone(m->call_id, &answer->call_id);
        osip_message_set_version(answer, osip_strdup("SIP/2.0"));
        osip_message_set_status_code(answer, 200);
        osip_message_set_reason_phrase(answer, osip_strdup("OK"));
        char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(osip_message_to_str(answer, &buf, &len), 0);
        const char* text = nullptr;
        size_t text_len = 0;
        ASSERT_TRUE(find_call_id(buf, len, &text, &text_len)) << buf;
        for (int shards = 2; shards <= kMaxShards; ++shards)
            EXPECT_EQ(call_id_shard(m, shards), call_id_shard(text, text_len, shards)) << buf;
        ++per_shard[call_id_shard(m, 4)];
        osip_free(buf);
        osip_message_free(answer);
        osip_message_free(m);
    }
    EXPECT_EQ(per_shard.size(), 4u) << "64 random Call-IDs should reach every one of 4 shards";
}

std::string message(const std::string& call_id, int cseq, int branch) {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-s" + std::to_string(branch) + "\r\n"
           "From: <sip:34020000001320000001@127.0.0.1>;tag=f" + call_id + "\r\n"
           "To: <sip:34020000002000000001@127.0.0.1>\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: " + std::to_string(cseq) + " MESSAGE\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST(ShardedStack, TcpKeepsOneShardUdpTheNumberAsked) {
    StackOptions o;
    o.shards = 3;
    Stack udp(o), tcp(o);
    ASSERT_EQ(udp.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    ASSERT_EQ(tcp.listen(Transport::kTcp, 0, "127.0.0.1"), 0);
    EXPECT_EQ(udp.shard_count(), 3);
    EXPECT_EQ(tcp.shard_count(), 1);
}

// Events given to a sink (Stack::set_event_sink) instead of the queue, kept for a test, with the
// threads that gave them.
class SinkEvents {
public:
    explicit SinkEvents(Stack& stack) : stack_(stack) {
        stack_.set_event_sink([this](std::unique_ptr<Event> e) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost_us_.load());
            while (std::chrono::steady_clock::now() < until) {
            }
            const bool own = stack_.on_own_thread();
            std::lock_guard<std::mutex> lock(mu_);
            ++per_thread_[std::this_thread::get_id()];
            foreign_ += own ? 0 : 1;
            events_.push_back(std::move(e));
            cv_.notify_all();
        });
    }
    ~SinkEvents() { stack_.set_event_sink([](std::unique_ptr<Event>) {}); }
    std::unique_ptr<Event> next(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !events_.empty(); }))
            return nullptr;
        auto e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    // From now on handling each event takes `us` (the thread delivering it spins that long).
    void set_cost(int us) { cost_us_.store(us); }
    // How many events each thread handed on.
    std::map<std::thread::id, int> per_thread() {
        std::lock_guard<std::mutex> lock(mu_);
        return per_thread_;
    }
    // Events handed on by a thread that is not the stack's own.
    int foreign() {
        std::lock_guard<std::mutex> lock(mu_);
        return foreign_;
    }

private:
    Stack& stack_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Event>> events_;
    std::map<std::thread::id, int> per_thread_;
    int foreign_ = 0;
    std::atomic<int> cost_us_{0};
};

// Requests of one Call-ID come out in the order they were sent while other Call-IDs keep the other
// shards busy at the same time (some of them read one by one and run by the receiving thread, some
// handed to the shards' threads): from the queue, or from a sink called on the stack's own threads.
class EventOrder : public ::testing::TestWithParam<bool> {};

TEST_P(EventOrder, EachCallIdKeepsItsOrder) {
    const bool to_sink = GetParam();
    StackOptions o;
    o.shards = 4;
    Stack stack(o);
    std::unique_ptr<SinkEvents> sink;
    if (to_sink) sink.reset(new SinkEvents(stack));
    auto next = [&](int timeout_ms) { return sink ? sink->next(timeout_ms) : stack.wait_event(timeout_ms); };
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    constexpr int kCalls = 12, kPerCall = 40;
    std::set<int> shards_used;
    for (int c = 0; c < kCalls; ++c) {
        const std::string id = "order-" + std::to_string(c);
        shards_used.insert(call_id_shard(id.data(), id.size(), 4));
    }
    ASSERT_GE(shards_used.size(), 3u) << "the Call-IDs must spread over the shards for this to show anything";
    int s = connect_to(stack.port(), SOCK_DGRAM);
    int branch = 0;
    for (int n = 1; n <= kPerCall; ++n) {
        for (int c = 0; c < kCalls; ++c) {
            const std::string m = message("order-" + std::to_string(c), n, ++branch);
            ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        }
        if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no kernel drops
    }
    std::map<std::string, int> last;
    int events = 0;
    while (events < kCalls * kPerCall) {
        auto e = next(3000);
        ASSERT_TRUE(e) << "after " << events << " events";
        ASSERT_EQ(e->type(), EventType::kMessageNew);
        const std::string id = e->request()->call_id->number;
        const int cseq = std::stoi(e->request()->cseq->number);
        EXPECT_EQ(cseq, last[id] + 1) << id;
        last[id] = cseq;
        ++events;
    }
    EXPECT_EQ(stack.traffic().received, static_cast<uint64_t>(kCalls * kPerCall));
    EXPECT_EQ(stack.traffic().dropped, 0u);
    if (sink) {
        EXPECT_EQ(stack.wait_event(0), nullptr) << "with a sink nothing is queued";
        EXPECT_EQ(sink->foreign(), 0);
    }
    close(s);
}

INSTANTIATE_TEST_SUITE_P(QueueOrSink, EventOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Sink" : "Queue"; });

// Requests that come one at a time, to every shard, go through their shards' turns on the receiving
// thread, which is awake anyway, instead of waking each shard's thread; a burst that needs more than
// the receiving thread's share of time (400 requests of 200 us each) is shared out. Both depend on
// timing (a receiving thread preempted for over 10 ms in a turn backs off for half a second, as it
// should), so on a busy machine each part gets three tries; a stack without either behaviour fails all.
TEST(ShardedStack, ALightLoadIsRunByTheReceivingThreadABurstByTheShards) {
    StackOptions o;
    o.shards = 4;
    Stack stack(o);
    SinkEvents sink(stack);
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    const int s = connect_to(stack.port(), SOCK_DGRAM);
    constexpr int kOneByOne = 40, kBurst = 400, kTries = 3;
    int branch = 0;
    // Events of each thread since `before`.
    const auto since = [&sink](const std::map<std::thread::id, int>& before) {
        std::map<std::thread::id, int> now = sink.per_thread();
        for (const auto& [thread, n] : before) now[thread] -= n;
        for (auto it = now.begin(); it != now.end();) it = it->second == 0 ? now.erase(it) : std::next(it);
        return now;
    };

    int busiest = 0;
    for (int attempt = 0; attempt < kTries && busiest < kOneByOne - 4; ++attempt) {
        const auto before = sink.per_thread();
        std::set<int> shards_used;
        for (int i = 0; i < kOneByOne; ++i) {
            const std::string id = "light-" + std::to_string(attempt) + "-" + std::to_string(i);
            shards_used.insert(call_id_shard(id.data(), id.size(), 4));
            const std::string m = message(id, 1, ++branch);
            ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
            ASSERT_TRUE(sink.next(3000)) << i;
        }
        ASSERT_EQ(shards_used.size(), 4u);
        busiest = 0;
        for (const auto& entry : since(before)) busiest = std::max(busiest, entry.second);
    }
    // A shard's own thread may be in a turn of its own (its timers) just then: that one is handed in.
    EXPECT_GE(busiest, kOneByOne - 4) << "one thread, the receiving one, ran nearly all of them";

    sink.set_cost(200);
    size_t threads = 0;
    for (int attempt = 0; attempt < kTries && threads < 3; ++attempt) {
        const auto before = sink.per_thread();
        for (int i = 0; i < kBurst; ++i) {
            const std::string m = message("burst-" + std::to_string(attempt) + "-" + std::to_string(i), 1, ++branch);
            ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        }
        for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(sink.next(3000)) << i;
        threads = since(before).size();
    }
    EXPECT_GE(threads, 3u) << "the burst went to the shards' threads";
    EXPECT_EQ(sink.foreign(), 0);
    EXPECT_EQ(stack.traffic().dropped, 0u);
    close(s);
}

// With a sink, a caller's hold still keeps the answer to its own request back until it lets go.
TEST(EventSink, HoldsKeepTheirAnswersBack) {
    StackOptions o;
    o.shards = 2;
    Stack ours(o), peer;
    SinkEvents sink(ours);
    ASSERT_EQ(ours.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    ASSERT_EQ(peer.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    const std::string to = "sip:34020000001320000001@127.0.0.1:" + std::to_string(peer.port());
    const std::string from = "sip:34020000002000000001@127.0.0.1:" + std::to_string(ours.port());
    ours.lock();
    osip_message_t* m = nullptr;
    const int tid = ours.message_build_request(&m, "MESSAGE", to, from, "");
    ASSERT_GT(tid, 0);
    ASSERT_EQ(ours.message_send_request(m), tid);
    auto in = peer.wait_event(3000);
    ASSERT_TRUE(in);
    ASSERT_EQ(peer.message_send_answer(in->tid, 200, nullptr), 0);
    EXPECT_EQ(sink.next(300), nullptr) << "the holder's answer waits";
    ours.unlock();
    auto answered = sink.next(3000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->type(), EventType::kMessageAnswered);
    EXPECT_EQ(answered->tid, tid);
}

// Replacing the sink returns only once no call of the old one is running, so whatever the old sink
// used may go away after it.
TEST(EventSink, ReplacingItWaitsForACallInProgress) {
    Stack stack;
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, let_go = false;
    stack.set_event_sink([&](std::unique_ptr<Event>) {
        std::unique_lock<std::mutex> lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return let_go; });
    });
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    int s = connect_to(stack.port(), SOCK_DGRAM);
    const std::string m = message("sink-swap", 1, 1);
    ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return inside; }));
    }
    std::atomic<bool> replaced{false};
    std::thread swap([&] {
        stack.set_event_sink([](std::unique_ptr<Event>) {});
        replaced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced) << "the old sink is still running";
    {
        std::lock_guard<std::mutex> lock(mu);
        let_go = true;
    }
    cv.notify_all();
    swap.join();
    EXPECT_TRUE(replaced);
    close(s);
}

// Work a sink asks to run after the delivery runs on the same shard thread once the sink has returned
// and no lock of the stack is held (it answers the request there), and is offered nowhere else: not
// to the test's own thread, not again from inside that work.
TEST(EventSink, WorkAfterDeliveryRunsOnTheShardThreadWithTheLocksFree) {
    StackOptions o;
    o.shards = 2;
    Stack stack(o);
    std::mutex mu;
    std::condition_variable cv;
    struct Seen {
        bool offered = false, sink_returned = false, ran = false, offered_again = true, own_thread = false;
        std::thread::id sink_thread, work_thread;
        int answer = -1;
    } seen;
    stack.set_event_sink([&](std::unique_ptr<Event> e) {
        const int tid = e->tid;
        const bool offered = Stack::run_after_delivery([&, tid] {
            const bool again = Stack::run_after_delivery([] {});
            const int answer = stack.message_send_answer(tid, 200, nullptr);
            std::lock_guard<std::mutex> lock(mu);
            seen.ran = true;
            seen.offered_again = again;
            seen.work_thread = std::this_thread::get_id();
            seen.own_thread = stack.on_own_thread();
            seen.answer = answer;
            cv.notify_all();
        });
        std::lock_guard<std::mutex> lock(mu);
        seen.offered = offered;
        seen.sink_thread = std::this_thread::get_id();
        seen.sink_returned = !seen.ran;
    });
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    EXPECT_FALSE(Stack::run_after_delivery([] { ADD_FAILURE() << "kept off a delivery"; }));
    EXPECT_FALSE(stack.on_own_thread());

    const int s = connect_to(stack.port(), SOCK_DGRAM);
    const std::string m = message("after-delivery", 1, 1);
    ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return seen.ran; }));
        EXPECT_TRUE(seen.offered);
        EXPECT_TRUE(seen.sink_returned) << "the work ran before the sink returned";
        EXPECT_EQ(seen.work_thread, seen.sink_thread);
        EXPECT_TRUE(seen.own_thread);
        EXPECT_FALSE(seen.offered_again);
        EXPECT_EQ(seen.answer, 0);
    }
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("SIP/2.0 200", 0), 0u);
    stack.set_event_sink([](std::unique_ptr<Event>) {});
    close(s);
}

}  // namespace

namespace {

// While one shard cannot go on (its state is locked), its inbox fills and what does not fit is dropped
// and counted; the other shard goes on and its requests come through, and everything accepted is
// delivered and answered once the stalled shard goes on.
TEST(ShardedStack, OverloadIsDroppedAtTheInboxAndCounted) {
    StackOptions o;
    o.shards = 2;
    o.max_queued = 8;
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    constexpr int kSent = 400;
    int s = connect_to(stack.port(), SOCK_DGRAM);
    std::vector<std::unique_ptr<Event>> events;
    Traffic stalled;
    {
        std::lock_guard<StateLock> stall(StackProbe::shard_lock(stack, 0));
        for (int i = 0; i < kSent; ++i) {
            const std::string m = message("burst-" + std::to_string(i), 1, i);
            ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < 300 && stack.traffic().received < kSent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stalled = stack.traffic();
        EXPECT_EQ(stalled.received, static_cast<uint64_t>(kSent));
        EXPECT_GT(stalled.dropped, 0u) << "a stalled shard's inbox holds at most 8";
        EXPECT_LT(stalled.dropped, static_cast<uint64_t>(kSent) - 8) << "the other shard goes on taking its share";
        while (auto e = stack.wait_event(100)) events.push_back(std::move(e));
        EXPECT_FALSE(events.empty()) << "the other shard's requests come while one is stalled";
        for (const auto& e : events) EXPECT_EQ(id_shard(e->tid, 2), 1);
    }
    while (auto e = stack.wait_event(1000)) events.push_back(std::move(e));
    for (const auto& e : events) {
        ASSERT_EQ(e->type(), EventType::kMessageNew);
        EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0);
    }
    const Traffic after = stack.traffic();
    EXPECT_EQ(after.dropped, stalled.dropped) << "nothing dropped once the shard went on";
    EXPECT_EQ(static_cast<uint64_t>(events.size()), after.received - after.dropped);
    EXPECT_EQ(after.answered, static_cast<uint64_t>(events.size()));
    close(s);
}

// Events are delivered with their shard's state let go, on whichever thread ran the turn: a light
// load's turns run on the receiving thread, which takes the state without waiting for it.
TEST(ShardedStack, EventsAreDeliveredWithoutTheirShardsState) {
    StackOptions o;
    o.shards = 4;
    Stack stack(o);
    std::mutex mu;
    std::condition_variable cv;
    int delivered = 0, state_held = 0;
    stack.set_event_sink([&](std::unique_ptr<Event> e) {
        StateLock& state = StackProbe::shard_lock(stack, id_shard(e->tid, 4));
        bool free = false;
        std::thread([&] {
            free = state.try_lock();
            if (free) state.unlock();
        }).join();
        std::lock_guard<std::mutex> lock(mu);
        ++delivered;
        state_held += free ? 0 : 1;
        cv.notify_all();
    });
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    const int s = connect_to(stack.port(), SOCK_DGRAM);
    for (int i = 0; i < 40; ++i) {
        const std::string m = message("free-" + std::to_string(i), 1, i + 1);
        ASSERT_EQ(send(s, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return delivered > i; })) << i;
    }
    stack.set_event_sink([](std::unique_ptr<Event>) {});
    EXPECT_EQ(state_held, 0);
    close(s);
}

// Requests the application has not answered are bounded: past max_awaiting, new requests are
// dropped on arrival and counted, answers to our own requests still come through, and answering
// makes room again.
TEST(ShardedStack, PastMaxAwaitingNewRequestsWaitForAnswers) {
    StackOptions o;
    o.shards = 2;
    o.max_awaiting = 4;  // two per shard
    Stack stack(o);
    ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    socklen_t len = sizeof(me);
    getsockname(peer, reinterpret_cast<sockaddr*>(&me), &len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(stack.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int branch = 1000;  // every request its own transaction
    auto send_all = [&](const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string m = message(prefix + std::to_string(i), 1, ++branch);
            sendto(peer, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
    };
    // Collects events until each of the 40 datagrams just sent is either an event or counted as
    // dropped, then makes sure nothing more comes.
    auto collect = [&](uint64_t received, uint64_t dropped_before) {
        std::vector<std::unique_ptr<Event>> events;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const Traffic t = stack.traffic();
            if (t.received >= received && events.size() + (t.dropped - dropped_before) >= 40) break;
            if (auto e = stack.wait_event(10)) events.push_back(std::move(e));
        }
        while (auto e = stack.wait_event(100)) events.push_back(std::move(e));
        return events;
    };

    send_all("first-", 40);
    std::vector<std::unique_ptr<Event>> first = collect(40, 0);
    ASSERT_GE(first.size(), 2u);
    EXPECT_LE(first.size(), 4u) << "at most max_awaiting requests wait for the application";
    EXPECT_EQ(stack.traffic().dropped, 40 - first.size());

    // Our own request is answered while the stack is full: the answer is taken.
    osip_message_t* req = nullptr;
    const std::string peer_uri = "<sip:34020000001320000001@127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + ">";
    const int tid = stack.message_build_request(&req, "MESSAGE", peer_uri, "<sip:34020000002000000001@127.0.0.1>", "");
    ASSERT_GT(tid, 0);
    ASSERT_EQ(stack.message_send_request(req), tid);
    char buf[4096];
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    const ssize_t n = recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    std::string answer = "SIP/2.0 200 OK\r\n";
    for (const char* name : {"Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: "}) {
        const size_t at = got.find(std::string("\r\n") + name);
        ASSERT_NE(at, std::string::npos) << name;
        answer += got.substr(at + 2, got.find("\r\n", at + 2) - at) ;
    }
    answer += "Content-Length: 0\r\n\r\n";
    sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    auto answered = stack.wait_event(3000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->type(), EventType::kMessageAnswered);
    EXPECT_EQ(answered->tid, tid);

    // Answering what waits makes room for as many again.
    for (auto& e : first) EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0);
    const Traffic before = stack.traffic();
    send_all("second-", 40);
    std::vector<std::unique_ptr<Event>> second = collect(before.received + 40, before.dropped);
    EXPECT_GE(second.size(), 2u);
    EXPECT_LE(second.size(), 4u);
    close(peer);
}

}  // namespace
}  // namespace sipstack
