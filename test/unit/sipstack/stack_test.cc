// Two stacks in one process talking over loopback: ids, timers, reaping, concurrent senders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/stack.h"
#include "sipstack/stack_impl.h"
#include "loopback_sockets.h"
#include "sip_threads.h"
#include "stack_probe.h"

namespace sipstack {
namespace {

std::string uri(const Stack& s, const char* user) {
    return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(s.port());
}

// Waits (bounded) for the first event of `type`, dropping others.
std::unique_ptr<Event> wait_for(Stack& s, EventType type, int timeout_ms = 5000) {
    // The deadline is fixed once, but each wait_event call can block for up to 50 ms, so the wait
    // can run past timeout_ms by up to one poll. Events of other types are taken from the queue
    // and lost, so a test must not wait later for an event that was dropped here.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        auto e = s.wait_event(50);
        // A null event (the poll timed out) and an event of another type both just go round the
        // loop again.
        if (e && e->type() == type) return e;
    }
    // Null means the deadline passed with no event of `type`; callers ASSERT_TRUE on the result.
    return nullptr;
}

// Fixture parameterised by transport: the instantiation below runs each TEST_P once over UDP and
// once over TCP, with two stacks a_ and b_ each listening on their own loopback port.
class TwoStacks : public ::testing::TestWithParam<Transport> {
protected:
    // Short timers, so that retransmissions and time-outs happen within a test.
    void SetUp() override {
        // With t1_ms = 20, a client transaction that gets no answer gives up at 64*T1 = 1280 ms. B
        // keeps an unanswered server transaction for 300 ms, which the reaping test relies on.
        StackOptions o;
        o.t1_ms = 20;
        o.unanswered_timeout_ms = 300;
        start(o);
    }
    // Tests may call start() again with other options, which replaces both stacks; the old Stack
    // objects are destroyed through reset().
    void start(const StackOptions& o) {
        a_.reset(new Stack(o));
        b_.reset(new Stack(o));
        // Port 0 lets the OS choose a free port, read back later through port(). An ASSERT inside
        // this helper returns only from start(), but the fatal failure still fails the test.
        ASSERT_EQ(a_->listen(GetParam(), 0, "127.0.0.1"), 0);
        ASSERT_EQ(b_->listen(GetParam(), 0, "127.0.0.1"), 0);
    }
    // Sends one MESSAGE and returns the id the send gave, which is later matched against the tid
    // of the answer's event.
    int send_message(Stack& from, Stack& to) {
        osip_message_t* m = nullptr;
        int built = from.message_build_request(&m, "MESSAGE", uri(to, "34020000001320000001"),
                                               uri(from, "34020000002000000001"), "");
        EXPECT_GT(built, 0);
        int sent = from.message_send_request(m);
        // Build and send must agree on the id; all the matching of answers to sends below depends
        // on this.
        EXPECT_EQ(sent, built) << "the id the build gave is the one the send uses";
        return sent;
    }
    std::unique_ptr<Stack> a_, b_;
};

// Ten client ids (five from each stack) and five server tids on B must all differ, so the id
// counter is shared between separate Stack objects.
TEST_P(TwoStacks, IdsAreUniqueAcrossStacksAndAnswersCarryThem) {
    std::set<int> ids;
    for (int i = 0; i < 5; ++i) {
        // insert().second is false only if the id was already seen, meaning an id was repeated.
        ASSERT_TRUE(ids.insert(send_message(*a_, *b_)).second);
        ASSERT_TRUE(ids.insert(send_message(*b_, *a_)).second);
    }
    // B's server transactions draw from the same counter: their tids are new too.
    for (int i = 0; i < 5; ++i) {
        // Each of A's five MESSAGEs reaches B as its own kMessageNew event with a fresh server
        // tid.
        auto e = wait_for(*b_, EventType::kMessageNew);
        ASSERT_TRUE(e);
        EXPECT_TRUE(ids.insert(e->tid).second);
        EXPECT_EQ(b_->message_send_answer(e->tid, 200, nullptr), 0);
        // One final answer: the transaction refuses a second (TCP may already have ended it).
        EXPECT_LT(b_->message_send_answer(e->tid, 200, nullptr), 0);
    }
    // A set, so five events with a set of size 5 proves every answered tid is different.
    std::set<int> answered;
    for (int i = 0; i < 5; ++i) {
        auto e = wait_for(*a_, EventType::kMessageAnswered);
        ASSERT_TRUE(e);
        ASSERT_NE(e->response(), nullptr);
        EXPECT_EQ(e->response()->status_code, 200);
        // The tid on each answer must be one of the ids handed out above, so answers come back
        // under the id the send returned.
        EXPECT_TRUE(ids.count(e->tid));
        answered.insert(e->tid);
    }
    EXPECT_EQ(answered.size(), 5u);
}

TEST_P(TwoStacks, UnansweredServerTransactionIsReapedAndTheClientTimesOut) {
    // The MESSAGE is received by B but never answered.
    int tid = send_message(*a_, *b_);
    auto in = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(in);
    // 64*T1 = 1.28 s: Timer F fires with no response at all.
    auto failed = wait_for(*a_, EventType::kMessageRequestfailure, 5000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->tid, tid);
    // A time-out event carries no response message, unlike a failure answered by the peer.
    EXPECT_EQ(failed->response(), nullptr);
    // B dropped its transaction after unanswered_timeout_ms: answering now finds nothing.
    EXPECT_EQ(b_->message_send_answer(in->tid, 200, nullptr), OSIP_NOTFOUND);
}

// Several threads send and several answer, each answer built twice first (as the gateway reads the
// device's address from one): both builds carry the transaction's one To-tag. With the default
// timers: on a loaded machine a request can wait in the queue longer than the short ones allow, and
// over TCP nothing sends it again once it was reaped or timed out.
TEST_P(TwoStacks, ConcurrentSendersAllAnswered) {
    // Replaces the short-timer stacks from SetUp with stacks using default options, as the comment
    // above explains.
    start(StackOptions());
    // 4 threads times 50 sends gives 200 requests, all of which must be answered.
    const int threads = 4, per_thread = 50;
    std::atomic<bool> stop{false};
    std::atomic<int> tag_mismatches{0};
    // Returns the To header's tag value, or "" when there is no tag parameter or it has no value.
    auto to_tag = [](osip_message_t* m) {
        osip_generic_param_t* tag = nullptr;
        osip_to_get_tag(m->to, &tag);
        return std::string(tag && tag->gvalue ? tag->gvalue : "");
    };
    std::vector<std::thread> answerers;
    for (int i = 0; i < threads; ++i) {
        // The four answerers poll b_'s event queue together, 20 ms at a time, so they notice
        // `stop` soon after it is set.
        answerers.emplace_back([&] {
            while (!stop) {
                auto e = b_->wait_event(20);
                if (!e || e->type() != EventType::kMessageNew) continue;
                osip_message_t* first = nullptr;
                osip_message_t* second = nullptr;
                const int rc1 = b_->message_build_answer(e->tid, 200, &first);
                const int rc2 = b_->message_build_answer(e->tid, 200, &second);
                // Counts a mismatch when either build fails, when the first answer has no To-tag,
                // or when the two builds carry different tags.
                if (rc1 != 0 || rc2 != 0 || to_tag(first).empty() || to_tag(first) != to_tag(second))
                    ++tag_mismatches;
                // Only `second` is passed to the send, so the first build is freed here.
                if (first) osip_message_free(first);
                // The return value is ignored; an answer that did not go out shows up as a tid
                // missing from `answered`.
                b_->message_send_answer(e->tid, 200, second);
            }
        });
    }
    std::vector<std::thread> senders;
    // Sized before any thread starts, and each sender pushes only onto its own tids[t], so the
    // threads share no vector they could grow at the same time.
    std::vector<std::vector<int>> tids(threads);
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) tids[t].push_back(send_message(*a_, *b_));
        });
    }
    for (auto& s : senders) s.join();
    std::set<int> sent;
    for (auto& v : tids) sent.insert(v.begin(), v.end());
    // 200 distinct ids from concurrent sends: no two threads were given the same id.
    EXPECT_EQ(sent.size(), static_cast<size_t>(threads * per_thread));
    std::set<int> answered;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Collects answers until every sent id is covered or 10 s pass.
    while (answered.size() < sent.size() && std::chrono::steady_clock::now() < end) {
        if (auto e = a_->wait_event(50)) {
            if (e->type() == EventType::kMessageAnswered) answered.insert(e->tid);
        }
    }
    // The answerers are stopped only after A has collected its answers, because an answer to a
    // late request still needs them.
    stop = true;
    for (auto& a : answerers) a.join();
    // Set equality: every sent id was answered, and no id outside the sent ones was reported.
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(tag_mismatches, 0);
}

// A caller holding the stack lock sees no event about the request it sent until it lets go (so it can
// store the id the send returned before the answer is handled). Other callers' answers flow on while
// nothing waits, and once one event waits, those after it wait behind it.
TEST_P(TwoStacks, HeldLockHoldsBackOnlyItsOwnAnswers) {
    // Sends from a new thread inside its own lock/unlock pair. Joining before reading the promise
    // means that when the id is returned, that thread has already released its hold.
    auto send_from_other_thread = [this] {
        std::promise<int> sent;
        std::thread t([&] {
            a_->lock();
            const int id = send_message(*a_, *b_);
            a_->unlock();
            sent.set_value(id);
        });
        t.join();
        return sent.get_future().get();
    };
    // Returns 0 when nothing arrives within timeout_ms; built ids are positive, so 0 cannot be a
    // real tid. Only MESSAGEs are sent in this test, so any event must be an answer.
    auto next_answer = [this](int timeout_ms) -> int {
        auto e = a_->wait_event(timeout_ms);
        if (!e) return 0;
        EXPECT_EQ(e->type(), EventType::kMessageAnswered);
        return e->tid;
    };

    // Taken twice on the main thread; both unlock calls below are needed before the held answer is
    // released.
    a_->lock();
    a_->lock();  // holds nest
    // This send is made while the lock is held, so its answer is the one that will be held back.
    const int held = send_message(*a_, *b_);
    auto held_in = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(held_in);

    // The other thread's send finishes while the main thread still holds its lock twice.
    const int other = send_from_other_thread();
    auto other_in = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(other_in);
    ASSERT_EQ(b_->message_send_answer(other_in->tid, 200, nullptr), 0);
    // This answer arrives while nothing is waiting, so it is delivered even though the main thread
    // still holds the lock.
    EXPECT_EQ(next_answer(5000), other) << "another caller's answer is not held up";

    ASSERT_EQ(b_->message_send_answer(held_in->tid, 200, nullptr), 0);
    // Gives the answer time to arrive over loopback, so the zero-timeout poll below checks that it
    // is withheld rather than not yet arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer is in (loopback)
    EXPECT_EQ(next_answer(0), 0) << "the holder's own answer waits";

    const int behind = send_from_other_thread();
    auto behind_in = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(behind_in);
    ASSERT_EQ(b_->message_send_answer(behind_in->tid, 200, nullptr), 0);
    // This answer belongs to a caller that has already released the lock, yet it is queued behind
    // the held answer and is not delivered within 200 ms.
    EXPECT_EQ(next_answer(200), 0) << "an answer after a waiting one waits behind it";

    a_->unlock();
    // One release out of two: the hold is still in place.
    EXPECT_EQ(next_answer(50), 0) << "still held once";
    a_->unlock();
    // Once the hold ends, the held answer comes first and the one queued behind it comes next (the
    // line below).
    EXPECT_EQ(next_answer(5000), held);
    EXPECT_EQ(next_answer(5000), behind) << "in the order they came";
}

TEST_P(TwoStacks, CallBothWaysWithByeFromTheCaller) {
    osip_message_t* inv = nullptr;
    int cid = a_->call_build_initial_invite(&inv, uri(*b_, "34020000001320000001"), uri(*a_, "34020000002000000001"),
                                            "", "subject");
    // A positive call id; the send must return the same id.
    ASSERT_GT(cid, 0);
    ASSERT_EQ(a_->call_send_initial_invite(inv), cid);
    auto in = wait_for(*b_, EventType::kCallInvite);
    ASSERT_TRUE(in);
    // The dialog id is already set on the INVITE event, before B has answered.
    ASSERT_GT(in->did, 0) << "the dialog exists before the answer";
    ASSERT_NE(in->request(), nullptr);
    EXPECT_EQ(osip_list_size(&in->request()->contacts), 1) << "an INVITE carries one Contact";
    ASSERT_EQ(b_->call_send_answer(in->tid, 200, nullptr), 0);
    auto answered = wait_for(*a_, EventType::kCallAnswered);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->cid, cid);
    osip_message_t* ack = nullptr;
    // The ACK is built and sent on the dialog of the 2xx answer, not on the call id.
    ASSERT_EQ(a_->call_build_ack(answered->did, &ack), 0);
    ASSERT_EQ(a_->call_send_ack(answered->did, ack), 0);
    auto acked = wait_for(*b_, EventType::kCallAck);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->cid, in->cid);
    // Terminating an established call from the caller sends a BYE in the dialog.
    EXPECT_EQ(a_->call_terminate(cid, answered->did), 0);
    // B reports the BYE as a new in-call request and then closes the call; wait_for drops any
    // other events in between.
    auto bye = wait_for(*b_, EventType::kCallMessageNew);
    ASSERT_TRUE(bye);
    EXPECT_STREQ(bye->request()->sip_method, "BYE");
    EXPECT_TRUE(wait_for(*b_, EventType::kCallClosed));
    auto bye_ok = wait_for(*a_, EventType::kCallMessageAnswered);
    ASSERT_TRUE(bye_ok);
    EXPECT_EQ(bye_ok->response()->status_code, 200);
    // After the BYE's 200 the call is gone, so a second terminate finds nothing.
    EXPECT_EQ(a_->call_terminate(cid, answered->did), OSIP_NOTFOUND) << "the call is over";
}

TEST_P(TwoStacks, UnansweredIncomingCallTerminatedWith603) {
    osip_message_t* inv = nullptr;
    int cid = a_->call_build_initial_invite(&inv, uri(*b_, "x"), uri(*a_, "y"), "", "");
    ASSERT_EQ(a_->call_send_initial_invite(inv), cid);
    auto in = wait_for(*b_, EventType::kCallInvite);
    ASSERT_TRUE(in);
    // Terminating with dialog id 0 before any answer makes B refuse the INVITE; A sees this as a
    // global failure with status 603.
    EXPECT_EQ(b_->call_terminate(in->cid, 0), 0);
    auto refused = wait_for(*a_, EventType::kCallGlobalfailure);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->response()->status_code, 603);
}

TEST_P(TwoStacks, RegistrationRefreshKeepsCallIdAndCountsCSeq) {
    osip_message_t* reg = nullptr;
    // The arguments are the address to register, the registrar (B's URI), the Contact as a
    // bracketed URI, and an expiry of 3600.
    int rid = a_->register_build_initial_register(&reg, uri(*a_, "34020000002000000001"), uri(*b_, "registrar"),
                                                  "<" + uri(*a_, "34020000002000000001") + ">", 3600);
    ASSERT_GT(rid, 0);
    ASSERT_EQ(a_->register_send_register(rid, reg), 0);
    auto first = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(first);
    // B plays the registrar and refuses the first REGISTER with 401.
    ASSERT_EQ(b_->message_send_answer(first->tid, 401, nullptr), 0);
    auto refused = wait_for(*a_, EventType::kRegistrationFailure);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rid, rid);
    EXPECT_EQ(refused->response()->status_code, 401);

    // The refresh reuses rid with an expiry of 600 instead of 3600.
    ASSERT_EQ(a_->register_build_register(rid, 600, &reg), 0);
    // Added verbatim; the check below requires B to receive exactly this value.
    osip_message_set_header(reg, "Authorization", "Capability algorithm=\"A:SM2;H:SM3\", keyversion=\"1\"");
    ASSERT_EQ(a_->register_send_register(rid, reg), 0);
    auto second = wait_for(*b_, EventType::kMessageNew);
    ASSERT_TRUE(second);
    // Same Call-ID across the refresh, and the CSeq counts up from the first REGISTER's 1 to 2.
    EXPECT_STREQ(second->request()->call_id->number, first->request()->call_id->number);
    EXPECT_STREQ(second->request()->cseq->number, "2");
    EXPECT_EQ(second->raw_headers(Part::kRequest).get("Expires"), "600");
    // find("Expires", 1) asks for a second Expires header; null means the 600 replaced the first
    // value instead of being added next to it.
    EXPECT_EQ(second->raw_headers(Part::kRequest).find("Expires", 1), nullptr) << "one Expires";
    EXPECT_EQ(second->raw_headers(Part::kRequest).get("Authorization"),
              "Capability algorithm=\"A:SM2;H:SM3\", keyversion=\"1\"");
    ASSERT_EQ(b_->message_send_answer(second->tid, 200, nullptr), 0);
    auto ok = wait_for(*a_, EventType::kRegistrationSuccess);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->rid, rid);
    EXPECT_EQ(a_->register_remove(rid), 0);
    // After register_remove, rid is unknown, so building another refresh on it fails.
    EXPECT_EQ(a_->register_build_register(rid, 600, &reg), OSIP_NOTFOUND);
}

// A subscription's refreshes are requests inside its dialog: to the Contact of the 2xx, along the
// route set its Record-Route gave, with both tags, the Call-ID and a CSeq that counts up.
TEST_P(TwoStacks, SubscriptionRefreshFollowsTheDialog) {
    osip_message_t* m = nullptr;
    const int sid = a_->subscription_build_initial_subscribe(&m, uri(*b_, "34020000001320000001"),
                                                             uri(*a_, "34020000002000000001"), "", "Catalog", 600);
    ASSERT_GT(sid, 0);
    ASSERT_EQ(a_->subscription_send_initial_request(m), sid);
    auto in = wait_for(*b_, EventType::kInSubscriptionNew);
    ASSERT_TRUE(in);
    const std::string call_id = in->request()->call_id->number;
    osip_message_t* ok = nullptr;
    // B builds the 200 itself so it can add Contact and Record-Route before sending.
    ASSERT_EQ(b_->message_build_answer(in->tid, 200, &ok), 0);
    // The Contact points at B, so the in-dialog refreshes are addressed back to B.
    const std::string contact = "<sip:34020000001320000001@127.0.0.1:" + std::to_string(b_->port()) + ">";
    // ";lr" marks a loose route; the refresh must carry it as a Route header while its Request-URI
    // is the Contact.
    const std::string route = "<sip:127.0.0.1:" + std::to_string(b_->port()) + ";lr>";
    osip_message_set_contact(ok, contact.c_str());
    osip_message_set_record_route(ok, route.c_str());
    // The To-tag B's answer carries, which A must repeat in every refresh.
    const std::string their_tag = header_tag(ok->to);
    ASSERT_FALSE(their_tag.empty());
    ASSERT_EQ(b_->message_send_answer(in->tid, 200, ok), 0);
    auto answered = wait_for(*a_, EventType::kSubscriptionAnswered);
    ASSERT_TRUE(answered);
    // The dialog id that both refreshes are built on.
    ASSERT_GT(answered->did, 0);

    // The initial SUBSCRIBE used CSeq 1, so the refreshes are expected to carry 2 and then 3.
    for (int cseq : {2, 3}) {
        SCOPED_TRACE(cseq);
        osip_message_t* refresh = nullptr;
        ASSERT_EQ(a_->subscription_build_refresh_request(answered->did, &refresh), 0);
        char* text = nullptr;
        size_t len = 0;
        // The refresh is printed to check its text as it will be sent; osip_free releases the
        // buffer osip allocated.
        ASSERT_EQ(osip_message_to_str(refresh, &text, &len), 0);
        const std::string printed(text, len);
        osip_free(text);
        // rfind with position 0 returns 0 only for a prefix, so the request line must begin with
        // the Contact taken from the 2xx.
        EXPECT_EQ(printed.rfind("SUBSCRIBE sip:34020000001320000001@127.0.0.1:" + std::to_string(b_->port()) +
                                    " SIP/2.0\r\n", 0), 0u) << printed;
        EXPECT_NE(printed.find("Route: " + route + "\r\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Call-ID: " + call_id), std::string::npos) << printed;
        EXPECT_NE(printed.find("CSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\n"), std::string::npos) << printed;
        EXPECT_EQ(header_tag(refresh->to), their_tag);
        EXPECT_FALSE(header_tag(refresh->from).empty());
        // Event and Expires are set by the test before the refresh is sent.
        osip_message_set_header(refresh, "Event", "Catalog");
        osip_message_set_expires(refresh, "600");
        ASSERT_EQ(a_->subscription_send_refresh_request(answered->did, refresh), 0);
        // It reaches the device along the route; the device has no dialog for it, so it is a request
        // with a To-tag there.
        auto again = wait_for(*b_, EventType::kMessageNew);
        ASSERT_TRUE(again);
        EXPECT_EQ(std::string(again->request()->call_id->number), call_id);
        EXPECT_EQ(std::string(again->request()->cseq->number), std::to_string(cseq));
        // The return value is ignored; only the next iteration's CSeq matters.
        b_->message_send_answer(again->tid, 200, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoStacks, ::testing::Values(Transport::kUdp, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                             // Names the instances "Udp" and "Tcp" in the test names.
                             return i.param == Transport::kUdp ? "Udp" : "Tcp";
                         });

// Nobody answers: Timer B / F end the request with an event that carries no response, and what it
// was starting (a call, a subscription) is forgotten with it.
TEST(Stack, NoAnswerEventsPerKindOfRequest) {
    sockaddr_in a{};
    // A loopback UDP socket that never replies; its port, read from `a`, is the destination of
    // every request in this test.
    int silent = loopback_udp(&a);
    ASSERT_GE(silent, 0);
    const std::string to = "sip:34020000001320000001@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    StackOptions o;
    o.t1_ms = 10;  // 64*T1 = 640 ms
    Stack s(o);
    ASSERT_EQ(s.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    const std::string from = uri(s, "34020000002000000001");
    osip_message_t* m = nullptr;

    int tid = s.message_build_request(&m, "MESSAGE", to, from, "");
    ASSERT_EQ(s.message_send_request(m), tid);
    // A MESSAGE with no answer ends in a request failure without a response.
    auto e = wait_for(s, EventType::kMessageRequestfailure);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tid, tid);
    EXPECT_EQ(e->response(), nullptr);

    int cid = s.call_build_initial_invite(&m, to, from, "", "");
    ASSERT_EQ(s.call_send_initial_invite(m), cid);
    // An INVITE with no answer is reported as kCallNoanswer, carrying its call id.
    e = wait_for(s, EventType::kCallNoanswer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cid, cid);
    EXPECT_EQ(e->response(), nullptr);

    int sid = s.subscription_build_initial_subscribe(&m, to, from, "", "Catalog", 600);
    ASSERT_EQ(s.subscription_send_initial_request(m), sid);
    // A SUBSCRIBE with no answer is reported as kSubscriptionNoanswer, carrying its subscription
    // id.
    e = wait_for(s, EventType::kSubscriptionNoanswer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sid, sid);
    EXPECT_EQ(e->response(), nullptr);
    // Forgotten once the event is out (a device that never answers SUBSCRIBE gets one after another).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Cleanup may finish after the event is queued, so the stack's contents are polled for up to 2
    // s before the counts are checked.
    while (StackProbe::held(s).total() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const StackProbe::Held held = StackProbe::held(s);
    EXPECT_EQ(held.subscriptions, 0u);
    EXPECT_EQ(held.calls, 0u);
    EXPECT_EQ(held.total(), 0u);
    // The silent socket is closed only after all three requests have timed out.
    close(silent);
}

// A request we send over UDP, against a raw peer: retransmitted at growing intervals until an answer
// comes, a provisional answer reported, the final one reported once with the request and the answer,
// and nothing more sent or reported after it, whatever the peer repeats.
TEST(Stack, RequestRetransmittedUntilAnsweredAndRepeatsAbsorbed) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.ok());
    StackOptions o;
    // Retransmission intervals double from T1 and are capped at T2: 40, 80, 160.
    o.t1_ms = 40;
    o.t2_ms = 160;
    Stack s(o);
    ASSERT_EQ(s.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    osip_message_t* m = nullptr;
    const int tid = s.message_build_request(&m, "MESSAGE", "sip:34020000001320000001@127.0.0.1:" +
                                            std::to_string(peer.port()), uri(s, "34020000002000000001"), "");
    ASSERT_EQ(s.message_send_request(m), tid);

    // The first transmission; each later copy must be byte-for-byte the same text.
    const std::string request = peer.receive();
    ASSERT_FALSE(request.empty());
    // T1 = 40 ms: copies at about 40, 120, 280 ms (intervals 40, 80, 160).
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.receive(), request) << "copy " << i + 1;
    // Measured from the first transmission to the third copy, about 280 ms; 200 ms leaves slack
    // while still ruling out fixed 40 ms intervals.
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(200)) << "intervals grow";

    // Builds an answer from the request: copies Via, From, Call-ID and CSeq, adds ";tag=peer" to
    // To, and drops every other header. Scanning starts past the request line and stops at the
    // empty line that ends the headers.
    auto answer = [&](const std::string& status_line) {
        std::string out = "SIP/2.0 " + status_line + "\r\n";
        size_t at = 0;
        while ((at = request.find("\r\n", at)) != std::string::npos) {
            at += 2;
            const size_t end = request.find("\r\n", at);
            const std::string line = request.substr(at, end - at);
            if (line.rfind("Via:", 0) == 0 || line.rfind("From:", 0) == 0 || line.rfind("Call-ID:", 0) == 0 ||
                line.rfind("CSeq:", 0) == 0)
                out += line + "\r\n";
            else if (line.rfind("To:", 0) == 0)
                out += line + ";tag=peer\r\n";
            if (line.empty()) break;
        }
        // The answer has no body.
        out += "Content-Length: 0\r\n\r\n";
        ASSERT_TRUE(peer.send_to(s.port(), out));
    };
    answer("100 Trying");
    auto e = wait_for(s, EventType::kMessageProceeding);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tid, tid);
    answer("200 OK");
    // The very next event must be the final answer, so nothing else is reported between the
    // provisional answer and it.
    e = s.wait_event(2000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type(), EventType::kMessageAnswered);
    EXPECT_EQ(e->tid, tid);
    ASSERT_TRUE(e->request());
    ASSERT_TRUE(e->response());
    EXPECT_EQ(e->response()->status_code, 200);
    // Drains copies sent before the 200 arrived, so the check below sees only what is sent after
    // it.
    while (!peer.receive().empty()) {
    }  // copies already on their way
    answer("200 OK");
    // The peer repeats the 200; the stack reports nothing for it within 300 ms.
    EXPECT_EQ(s.wait_event(300), nullptr) << "a repeated final answer is absorbed";
    EXPECT_EQ(peer.receive(), "") << "no retransmission after the final answer";
}

// Datagrams leave after the stack's lock is released; one the socket refuses still fails its send and
// leaves nothing behind (no retransmission, no time-out event, no call).
TEST(Stack, DatagramTheSocketRefusesFailsTheSend) {
    StackOptions o;
    o.t1_ms = 10;  // 64*T1 = 640 ms
    Stack s(o);
    ASSERT_EQ(s.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    const std::string from = uri(s, "34020000002000000001");
    // As the comment says, the socket refuses a broadcast destination, so the send fails at the
    // socket.
    const std::string to = "sip:34020000001320000001@255.255.255.255:5060";  // broadcast, not allowed
    osip_message_t* m = nullptr;
    ASSERT_GT(s.message_build_request(&m, "MESSAGE", to, from, ""), 0);
    // The failure comes back from the send call itself as OSIP_NO_NETWORK, even though datagrams
    // leave only after the lock is released.
    EXPECT_EQ(s.message_send_request(m), OSIP_NO_NETWORK);
    int cid = s.call_build_initial_invite(&m, to, from, "", "");
    ASSERT_GT(cid, 0);
    EXPECT_EQ(s.call_send_initial_invite(m), OSIP_NO_NETWORK);
    // The failed INVITE leaves no call behind, so terminating it finds nothing.
    EXPECT_EQ(s.call_terminate(cid, 0), OSIP_NOTFOUND) << "the call was dropped";
    // 1.5 s is well past the 640 ms time-out, so a leftover transaction would have produced an
    // event by then.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        auto e = s.wait_event(50);
        EXPECT_EQ(e, nullptr) << "unexpected event " << static_cast<int>(e->type());
    }
}

// Halting ends the threads (no retransmission, nothing received) and leaves a stack that still sends.
TEST(Stack, HaltEndsTheThreadsAndTheStackStillSends) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.ok());
    StackOptions o;
    o.t1_ms = 20;
    // Two shards plus the receiver thread give the three threads counted below.
    o.shards = 2;
    Stack s(o);
    ASSERT_EQ(s.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    // Threads name themselves after they start, so the count is polled for up to 500 ms.
    for (int i = 0; i < 100 && sip_threads() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(sip_threads(), 3) << "two shards and the receiver, once they have named themselves";
    const std::string to = "sip:34020000001320000001@127.0.0.1:" + std::to_string(peer.port());
    const std::string from = uri(s, "34020000002000000001");
    osip_message_t* m = nullptr;
    ASSERT_GT(s.message_build_request(&m, "MESSAGE", to, from, ""), 0);
    ASSERT_GT(s.message_send_request(m), 0);
    ASSERT_FALSE(peer.receive().empty());

    s.halt();
    // Right after halt() returns, none of the stack's threads is still running.
    EXPECT_EQ(sip_threads(), 0);
    // A second halt is accepted after the first.
    s.halt();
    while (!peer.receive().empty()) {
    }  // a copy already on its way
    EXPECT_EQ(peer.receive(), "") << "nothing retransmitted once halted";

    // A complete MESSAGE sent to the halted stack's port; with no receiver thread, no event may
    // result.
    ASSERT_TRUE(peer.send_to(s.port(), "MESSAGE " + from + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                           std::to_string(peer.port()) + ";branch=z9hG4bKhalted\r\nFrom: <" + to +
                                           ">;tag=1\r\nTo: <" + from + ">\r\nCall-ID: halted\r\nCSeq: 1 MESSAGE\r\n"
                                           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(s.wait_event(300), nullptr) << "nothing received once halted";

    // Sending does not need the stopped threads: after halt a new request still reaches the peer.
    ASSERT_GT(s.message_build_request(&m, "MESSAGE", to, from, ""), 0);
    EXPECT_GT(s.message_send_request(m), 0);
    EXPECT_EQ(peer.receive().rfind("MESSAGE ", 0), 0u) << "a send still leaves";
}

TEST(Stack, ListenTwiceOrOnABusyPortFails) {
    Stack a;
    ASSERT_EQ(a.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    // A second listen on the same stack is refused with OSIP_WRONG_STATE; binding another stack to
    // A's port fails with OSIP_NO_NETWORK.
    EXPECT_EQ(a.listen(Transport::kUdp, 0, "127.0.0.1"), OSIP_WRONG_STATE);
    Stack b;
    EXPECT_EQ(b.listen(Transport::kUdp, a.port(), "127.0.0.1"), OSIP_NO_NETWORK);
    Stack c;
    osip_message_t* m = nullptr;
    ASSERT_GT(c.message_build_request(&m, "MESSAGE", "sip:a@127.0.0.1", "sip:b@127.0.0.1", ""), 0);
    // Building works without listen(), but the send fails because the stack is not listening.
    EXPECT_EQ(c.message_send_request(m), OSIP_NO_NETWORK) << "not listening";
    // A malformed URI is rejected at build time.
    EXPECT_EQ(c.message_build_request(&m, "MESSAGE", "not a uri", "sip:b@127.0.0.1", ""), OSIP_BADPARAMETER);
}

TEST(Stack, RandomTextIsHexAndNeverRepeatsAcrossThreadsOrAFork) {
    // Each byte becomes two lowercase hex characters: 0 bytes give "", 300 bytes give 600
    // characters.
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{8}, size_t{300}, size_t{2000}}) {
        std::string t = Stack::random_text(bytes);
        EXPECT_EQ(t.size(), 2 * bytes);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
    // 4 threads drawing 500 texts each gives 2000 texts, all of which must be distinct.
    std::vector<std::vector<std::string>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& out : drawn)
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i) out.push_back(Stack::random_text(8));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    for (auto& out : drawn) seen.insert(out.begin(), out.end());
    EXPECT_EQ(seen.size(), 2000u);

    // Parent and child continue from the same point after fork: they must not hand out the same text.
    Stack::random_text(8);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string t = Stack::random_text(8);
        // The child writes its 16 characters and leaves with _exit, which skips atexit handlers
        // and the test framework's teardown in the copied process.
        _exit(write(fds[1], t.data(), t.size()) == static_cast<ssize_t>(t.size()) ? 0 : 1);
    }
    // The parent closes its write end so the read loop sees end of file once the child exits.
    close(fds[1]);
    std::string mine = Stack::random_text(8);
    char buf[16];
    std::string child;
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) child.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child before its output is compared.
    waitpid(pid, &status, 0);
    // 8 bytes give 16 hex characters; the child's text must differ from the parent's next draw.
    ASSERT_EQ(child.size(), 16u);
    EXPECT_NE(child, mine);
}

}  // namespace
}  // namespace sipstack
