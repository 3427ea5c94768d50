// KqSipContextManager with real contexts on loopback ports, and the SIP trace hook.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/kq_log/outside_lines.h"
#include "log_capture.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"
#include "sip_test_util.h"
#include "udp_peer.h"
#include "unit/sipstack/sip_threads.h"
#include "unit/sipstack/stack_probe.h"

DECLARE_int32(v);
DECLARE_int32(sip_max_awaiting);
DECLARE_int32(sip_t1_ms);

namespace {

// A port that was free a moment ago (bound to 0 by both protocols, then released).
uint16_t free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        int ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        close(t);
        close(u);
        if (ok == 0) return ntohs(a.sin_port);
    }
    return 0;
}

struct PortCase {
    const char* udp;
    const char* tcp;
    const char* message;  // the status text; prefix for refusals
};

TEST(SipContextManagerPorts, NothingListensOnBadOrDisabledPorts) {
    const PortCase cases[] = {
        {"", "",
         "未监听SIP端口 (GB record: sip_udp_port=\"\", sip_tcp_port=\"\"; neither is a port in 1..65534)"},
        {"abc", " x1",
         "未监听SIP端口 (GB record: sip_udp_port=\"abc\", sip_tcp_port=\" x1\"; neither is a port in "
         "1..65534)"},
        {"0", "65535",
         "未监听SIP端口 (GB record: sip_udp_port=\"0\", sip_tcp_port=\"65535\"; neither is a port in "
         "1..65534)"},
        {"70000", "", "SIP端口配置错误: sip_udp_port=70000"},
        {"-1", "", "SIP端口配置错误: sip_udp_port=-1"},
        {"", "99999999999999999999999", "SIP端口配置错误: sip_tcp_port=99999999999999999999999"},
        {"5060", "65536", "SIP端口配置错误: sip_tcp_port=65536"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::string(c.udp) + "/" + c.tcp);
        KqSipContextManager m;
        SStatus st = m.init_ports(c.udp, c.tcp, "");
        EXPECT_EQ(st.code(), -1);
        EXPECT_EQ(st.message().rfind(c.message, 0), 0u) << st.message();
        EXPECT_TRUE(m.findSipContext(17, 0).expired());
        EXPECT_TRUE(m.findSipContext(6, 0).expired());
    }
}

TEST(SipContextManager, UdpAndTcpOnOnePort) {
    const uint16_t p = free_port();
    ASSERT_NE(p, 0);
    KqSipContextManager m;
    LogCapture log;
    SStatus st = m.init_ports(" " + std::to_string(p) + "abc", std::to_string(p), "");
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(m.getUdpPort(), p);
    EXPECT_EQ(m.getTcpPort(), p);
    EXPECT_EQ(log.count("[SIP协议]监听UDP端口:" + std::to_string(p)), 1);
    EXPECT_EQ(log.count("[SIP协议]监听TCP端口:" + std::to_string(p)), 1);
    auto udp = m.findSipContext(17, p).lock();
    auto tcp = m.findSipContext(6, 0).lock();
    ASSERT_TRUE(udp && tcp);
    EXPECT_EQ(udp->getName(), "17_" + std::to_string(p));
    EXPECT_EQ(tcp->getName(), "6_" + std::to_string(p));
    EXPECT_EQ(tcp->getProtocol(), 6);

    SStatus again = m.create(17, p);
    EXPECT_EQ(again.code(), -1);
    EXPECT_EQ(again.message(), "transport is exist");
    EXPECT_EQ(m.findSipContext(17, p).lock(), udp);
}

TEST(SipContextManager, OnlyTheEnabledTransport) {
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports("65535", std::to_string(p), "").ok());
    EXPECT_TRUE(m.findSipContext(17, 0).expired());
    EXPECT_FALSE(m.findSipContext(6, p).expired());
}

TEST(SipContextManager, UdpPortInUseStopsBeforeTcp) {
    UdpPeer squatter;
    const uint16_t tcp = free_port();
    KqSipContextManager m;
    // The squatter holds 127.0.0.1:port; the context binds 0.0.0.0:port.
    SStatus st = m.init_ports(std::to_string(squatter.port()), std::to_string(tcp), "");
    EXPECT_EQ(st.code(), -1);
    EXPECT_EQ(st.message(), "could not initialize transport layer (SIP UDP port " +
                                std::to_string(squatter.port()) + " on 0.0.0.0: errno " +
                                std::to_string(EADDRINUSE) + " " + std::strerror(EADDRINUSE) + ")");
    EXPECT_TRUE(m.findSipContext(17, 0).expired());
    EXPECT_TRUE(m.findSipContext(6, 0).expired());
}

// A handler that answers every MESSAGE 200, from its own task, through the sender.
class Answerer : public KqSipEventHandlerInterface {
public:
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& e) override {
        return e->getEventType() == static_cast<int>(sipstack::EventType::kMessageNew);
    }
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& e) override {
        result = KqSipSender().SendSipMessageAnswer(e, 200, "");
        answered.add();
    }
    std::atomic<int> result{-100};
    Counter answered;
};

// A MESSAGE from a device at 127.0.0.1:from_port, its branch and Call-ID made of call_id.
std::string device_message(uint16_t from_port, const std::string& call_id) {
    return "MESSAGE sip:34020000002000000001@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(from_port) + ";branch=z9hG4bK" + call_id +
           "\nFrom: <sip:34020000001320000001@3402000000>;tag=1\nTo: <sip:34020000002000000001@3402000000>"
           "\nCall-ID: " + call_id + "\nCSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Length: 0\n\n";
}

std::string user_agent_of_answer(KqSipContextManager& m, uint16_t port) {
    auto h = std::make_shared<Answerer>();
    m.subscribe(h);
    UdpPeer peer;
    peer.send_to(port, device_message(peer.port(), "ua1"));
    EXPECT_TRUE(h->answered.wait_for(1));
    EXPECT_EQ(h->result, 0);
    std::string text = peer.receive();
    m.unsubscribe(h);
    auto raw = sipstack::RawHeaders::parse(text);
    EXPECT_EQ(text.rfind("SIP/2.0 200", 0), 0u) << text;
    return raw.get("User-Agent");
}

TEST(SipContextManager, PublishedEventAnsweredThroughTheSender) {
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports(std::to_string(p), "", "").ok());
    const std::string ua = user_agent_of_answer(m, p);
    EXPECT_EQ(ua.rfind("Ambrelo ", 0), 0u) << ua;
    EXPECT_EQ(ua.back(), ']') << ua;
}

TEST(SipContextManager, ConfiguredUserAgent) {
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports(std::to_string(p), "", "GbGateway/2.1").ok());
    EXPECT_EQ(m.getUserAgent(), "GbGateway/2.1");
    EXPECT_EQ(user_agent_of_answer(m, p), "GbGateway/2.1");
}

// A context still held elsewhere (a task answering an event) when the manager goes must not call back
// into the deleted manager; its stack stays usable for that holder.
TEST(SipContextManager, ContextHeldPastTheManagerStopsPublishing) {
    const uint16_t p = free_port();
    std::shared_ptr<KqSipContext> held;
    {
        KqSipContextManager m;
        ASSERT_TRUE(m.init_ports(std::to_string(p), "", "").ok());
        held = m.findSipContext(17, p).lock();
        ASSERT_TRUE(held);
    }
    ASSERT_NE(held->getStack(), nullptr);
    UdpPeer peer;
    peer.send_to(p, device_message(peer.port(), "late1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // an event thread would have run by now
    held.reset();
}

// A handler that calls some events quick: those are handled on the stack thread that delivered them,
// the others on tasks; both answer through the sender.
class QuickOrNot : public KqSipEventHandlerInterface {
public:
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& e) override {
        return e->getEventType() == static_cast<int>(sipstack::EventType::kMessageNew);
    }
    bool handles_quickly(const std::shared_ptr<KqSipEvent>& e) override {
        return e->getEventCallId().rfind("quick", 0) == 0;
    }
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& e) override {
        auto context = e->getSipContext().lock();
        const bool on_stack = context && context->getStack()->on_own_thread();
        const int result = KqSipSender().SendSipMessageAnswer(e, 200, "");
        {
            std::lock_guard<std::mutex> lock(mu);
            on_stack_thread[e->getEventCallId()] = on_stack;
            results[e->getEventCallId()] = result;
        }
        answered.add();
    }
    std::mutex mu;
    std::map<std::string, bool> on_stack_thread;
    std::map<std::string, int> results;
    Counter answered;
};

TEST(SipContextManager, QuickEventsAreHandledOnTheStackThread) {
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports(std::to_string(p), "", "").ok());
    auto h = std::make_shared<QuickOrNot>();
    m.subscribe(h);
    UdpPeer peer;
    for (const char* call_id : {"quick1", "slow1"}) peer.send_to(p, device_message(peer.port(), call_id));
    ASSERT_TRUE(h->answered.wait_for(2));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(peer.receive().rfind("SIP/2.0 200", 0), 0u);
    m.unsubscribe(h);
    std::lock_guard<std::mutex> lock(h->mu);
    EXPECT_TRUE(h->on_stack_thread["quick1"]);
    EXPECT_FALSE(h->on_stack_thread["slow1"]);
    EXPECT_EQ(h->results["quick1"], 0);
    EXPECT_EQ(h->results["slow1"], 0);
}

// A quick handler that takes its time and holds the context meanwhile, as a sender does.
class HoldingHandler : public KqSipEventHandlerInterface {
public:
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& e) override {
        return e->getEventType() == static_cast<int>(sipstack::EventType::kMessageNew);
    }
    bool handles_quickly(const std::shared_ptr<KqSipEvent>&) override { return true; }
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& e) override {
        auto context = e->getSipContext().lock();
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answer = KqSipSender().SendSipMessageAnswer(e, 200, "");
        done = true;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> answer{-1};
};

// Stopping the contexts (at shutdown) waits for a quick handler still running on a stack thread, also
// one holding the context, and leaves none of the stacks' threads running: nothing may run there once
// the modules the handlers use are being released.
TEST(SipContextManager, StoppingWaitsForQuickHandlersAndEndsTheStackThreads) {
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports(std::to_string(p), "", "").ok());
    auto h = std::make_shared<HoldingHandler>();
    m.subscribe(h);
    UdpPeer peer;
    peer.send_to(p, device_message(peer.port(), "held1"));
    for (int i = 0; i < 300 && !h->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(h->started);
    m.stop_contexts();
    EXPECT_TRUE(h->done) << "returned while the handler was still running";
    EXPECT_EQ(sipstack::sip_threads(), 0);
    EXPECT_EQ(h->answer, 0);
    EXPECT_EQ(peer.receive().rfind("SIP/2.0 200", 0), 0u);
}

// Work on a stack thread may hold the context's last reference: letting it go there must not make the
// stack join the thread it runs on. The stack ends on a task instead, and its port is freed.
TEST(SipContext, LastOwnerLettingGoOnItsStackThread) {
    std::shared_ptr<KqSipContext> context;
    std::atomic<bool> let_go{false};
    context = std::make_shared<KqSipContext>(17, 0, [&](std::shared_ptr<KqSipEvent> ev) {
        sipstack::Stack::run_after_delivery([&, ev] {
            // The event's frame takes its own reference, as a handler's sender does, and is the last.
            auto held = ev->getSipContext().lock();
            context.reset();
            held.reset();
            let_go = true;
        });
    });
    ASSERT_TRUE(context->init().ok());
    const uint16_t port = context->getStack()->port();
    UdpPeer peer;
    peer.send_to(port, device_message(peer.port(), "last1"));
    for (int i = 0; i < 300 && !let_go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(let_go);
    bool freed = false;
    for (int i = 0; i < 300 && !freed; ++i) {
        const int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        freed = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(u);
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << "the stack never ended";
}

// Takes the requests whose Call-ID starts with "take" (and answers them 200); for those whose Call-ID
// starts with "say" names the refusal status written after it.
class Chooser : public KqSipEventHandlerInterface {
public:
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& e) override {
        return e->getEventCallId().rfind("take", 0) == 0;
    }
    int sip_refusal_status(const std::shared_ptr<KqSipEvent>& e) override {
        ++asked;
        const std::string id = e->getEventCallId();
        return id.rfind("say", 0) == 0 ? std::atoi(id.c_str() + 3) : 0;
    }
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>& e) override {
        KqSipSender().SendSipMessageAnswer(e, 200, "");
    }
    void on_exosip_call_invite(const std::shared_ptr<KqSipEvent>& e) override {
        KqSipSender().SendCallAnswer(e, 200, "");
    }
    std::atomic<int> asked{0};  // requests nobody took
};

// A request of `method` from the peer at 127.0.0.1:from_port to `user`, a To-tag when `to_tag`.
std::string peer_request(const std::string& method, uint16_t from_port, const std::string& call_id,
                         const std::string& user = "34020000002000000001", const std::string& to_tag = "") {
    return method + " sip:" + user +
           "@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from_port) +
           ";rport;branch=z9hG4bK" + call_id +
           "\nFrom: <sip:34020000001320000001@3402000000>;tag=1\nTo: <sip:" + user + "@3402000000>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) + "\nCall-ID: " + call_id + "\nCSeq: 1 " + method +
           "\nContact: <sip:34020000001320000001@127.0.0.1:" + std::to_string(from_port) +
           ">\nMax-Forwards: 70\nContent-Length: 0\n\n";
}

// The final answer to the request of that Call-ID (a retransmitted answer to an earlier INVITE, which
// is not acknowledged here, is skipped); 0 when none comes within the time.
int final_status(UdpPeer& peer, const std::string& call_id, int timeout_ms = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        osip_message_t* m = peer.receive_message(static_cast<int>(left.count()));
        if (!m) return 0;
        const bool ours =
            MSG_IS_RESPONSE(m) && m->call_id && m->call_id->number && call_id == m->call_id->number;
        const int status = m->status_code;
        osip_message_free(m);
        if (ours) return status;
    }
}

// A request sent to the stack and the final answer it should get.
struct RequestCase {
    const char* method;
    const char* call_id;
    const char* to_tag;
    int status;
};

// Every request gets a final answer at once, also one that no handler takes: the status a handler
// names for it, else 481 for one that claims a dialog and 404 for one that does not.
TEST(SipContextManager, RequestsNobodyTakesAreRefusedAtOnce) {
    const RequestCase cases[] = {
        {"MESSAGE", "take1", "", 200},     // taken: the handler's own answer
        {"MESSAGE", "plain1", "", 404},    // nobody serves it, nobody says why
        {"INFO", "plain2", "x9", 481},     // claims a dialog nobody has
        {"MESSAGE", "say403a", "", 403},   // a handler's choice
        {"OPTIONS", "say405a", "", 405},   // the same for any method
        {"MESSAGE", "say200a", "", 404},   // no refusal status: no choice
        {"MESSAGE", "say700a", "", 404},   // nor a status past 699
        {"INVITE", "take2", "", 200},      // an INVITE taken
        {"INVITE", "plain3", "", 404},     // ... or refused, after the stack's 100 Trying
        {"INVITE", "say486a", "", 486},    // ... with a handler's choice
        {"SUBSCRIBE", "plain4", "", 404},  // a subscription nobody serves
    };
    // Counts the warning of every refusal: the bound on lines from unknown senders must not interfere
    // (other tests of this process may have used up its second).
    gflags::FlagSaver flags;
    FLAGS_log_outside_lines_per_s = -1;
    const uint16_t p = free_port();
    KqSipContextManager m;
    ASSERT_TRUE(m.init_ports(std::to_string(p), "", "").ok());
    auto chooser = std::make_shared<Chooser>();
    m.subscribe(chooser);
    UdpPeer peer;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.call_id);
        LogCapture log;
        peer.send_to(p, peer_request(c.method, peer.port(), c.call_id, "34020000002000000001", c.to_tag));
        EXPECT_EQ(final_status(peer, c.call_id), c.status) << peer.last_text;
        EXPECT_EQ(log.count("消息未处理", google::GLOG_WARNING), c.status == 200 ? 0 : 1);
    }
    m.unsubscribe(chooser);
}

// A refused request holds no place among those waiting for an answer: many more than the stack lets
// wait at once are each answered in turn.
TEST(SipContextManager, RefusedRequestsLeaveNoPlaceHeld) {
    const int32_t saved = FLAGS_sip_max_awaiting;
    FLAGS_sip_max_awaiting = 4;
    const uint16_t p = free_port();
    KqSipContextManager m;
    const bool listening = m.init_ports(std::to_string(p), "", "").ok();
    FLAGS_sip_max_awaiting = saved;
    ASSERT_TRUE(listening);
    UdpPeer peer;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string call_id = "held" + std::to_string(i);
        peer.send_to(p, peer_request(i % 2 ? "INVITE" : "MESSAGE", peer.port(), call_id));
        ASSERT_EQ(final_status(peer, call_id), 404);
    }
    auto context = m.findSipContext(17, p).lock();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->getStack()->traffic().dropped, 0u);
}

// A refused request holds nothing: the copy a peer sends again is published and refused again, with
// the same answer; nothing repeats the answer, and the ACK of a refused INVITE is dropped. The stack
// keeps no transaction, call or dialog of any of them.
TEST(SipContextManager, RefusalsKeepNothing) {
    const RequestCase cases[] = {
        {"MESSAGE", "say403b", "", 403},
        {"INVITE", "say403c", "", 403},
        {"OPTIONS", "say405b", "", 405},
        {"INFO", "plain5", "x9", 481},
        {"INVITE", "plain6", "", 404},
    };
    const int32_t saved = FLAGS_sip_t1_ms;
    FLAGS_sip_t1_ms = 20;  // a kept INVITE transaction would repeat its answer within the wait below
    const uint16_t p = free_port();
    KqSipContextManager m;
    const bool listening = m.init_ports(std::to_string(p), "", "").ok();
    FLAGS_sip_t1_ms = saved;
    ASSERT_TRUE(listening);
    auto stack = m.findSipContext(17, p).lock();
    ASSERT_TRUE(stack);
    auto chooser = std::make_shared<Chooser>();
    m.subscribe(chooser);
    UdpPeer peer;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.call_id);
        const int asked = chooser->asked;
        const std::string request = peer_request(c.method, peer.port(), c.call_id, "34020000002000000001", c.to_tag);
        std::vector<std::string> answers;
        for (int copy = 0; copy < 2; ++copy) {
            peer.send_to(p, request);
            ASSERT_EQ(final_status(peer, c.call_id), c.status);
            answers.push_back(peer.last_text);
        }
        EXPECT_EQ(chooser->asked, asked + 2) << "each copy is a request of its own";
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_EQ(peer.receive(300), "") << "nothing repeats the answer";
        if (std::string(c.method) == "INVITE") {
            osip_message_t* answer = nullptr;
            osip_message_init(&answer);
            ASSERT_EQ(osip_message_parse(answer, answers[0].data(), answers[0].size()), 0);
            char* to = nullptr;
            osip_to_to_str(answer->to, &to);
            osip_message_free(answer);
            std::string ack = peer_request("ACK", peer.port(), c.call_id);
            ack.replace(ack.find("To: "), ack.find('\n', ack.find("To: ")) - ack.find("To: "), std::string("To: ") + to);
            osip_free(to);
            peer.send_to(p, ack);
            EXPECT_EQ(peer.receive(100), "");
        }
        EXPECT_EQ(sipstack::StackProbe::held(*stack->getStack()).total(), 0u);
    }
    m.unsubscribe(chooser);
}

void trace(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    osip_trace_to_log("osip_transaction.c", 42, static_cast<osip_trace_level_t>(level), fmt, ap);
    va_end(ap);
}

TEST(SipTraceHook, LevelsAndVerbosity) {
    const int saved = FLAGS_v;
    FLAGS_v = 3;
    {
        LogCapture log;
        trace(0, "fatal %d", 1);  // must not end the process
        EXPECT_EQ(log.count("KQLOG OSIP_FATAL [ osip_transaction.c:42 ]fatal 1", google::GLOG_ERROR), 1);
        trace(2, "error %s", "x");
        EXPECT_EQ(log.count("KQLOG OSIP_ERROR[ osip_transaction.c:42 ]error x", google::GLOG_ERROR), 1);
        trace(3, "warn");
        EXPECT_EQ(log.count("KQLOG OSIP_WARNING[ osip_transaction.c:42 ]warn", google::GLOG_WARNING), 1);
        trace(9, "info");
        EXPECT_EQ(log.count("KQLOG OSIP_INFO4[ osip_transaction.c:42 ]info"), 1);
    }
    FLAGS_v = 2;
    {
        LogCapture log;
        trace(0, "quiet");
        trace(2, "quiet");
        EXPECT_EQ(log.count("quiet"), 0);
    }
    FLAGS_v = saved;
}

}  // namespace
