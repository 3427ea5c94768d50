// Requests inside a dialog are taken only from the dialog's peer: the address we sent its INVITE or
// SUBSCRIBE to, or the one the INVITE we took came from (over TCP, its IP). Anyone else gets 403 and
// changes nothing: no event, no automatic 200, no transaction, no retransmission matched. And an
// incoming INVITE's dialog exists at once without any 101 going out.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

constexpr char kDeviceIp[] = "10.0.0.9";
constexpr uint16_t kDevicePort = 5060;
const char* const kPlatform = "<sip:34020000002000000001@127.0.0.1:5060>";
const char* const kDevice = "<sip:34020000001320000001@10.0.0.9:5060>";

// `line` ("From: <...>;tag=x\r\n") under another header name.
std::string renamed(const std::string& line, const std::string& name) {
    return name + line.substr(line.find(':'));
}

// One side of the conversation seen from the stack: the device and whoever else sends to it.
class Wire {
public:
    Wire(Stack& stack, Transport transport) : stack_(stack), feed_(stack, transport), transport_(transport) {}

    void send(const std::string& text, const char* ip, uint16_t port) {
        const sockaddr_in from = ipv4_address(ip, port);
        if (transport_ == Transport::kUdp) {
            feed_.datagram(text, from);
            return;
        }
        const std::string key = std::string(ip) + ":" + std::to_string(port);
        auto it = conns_.find(key);
        if (it == conns_.end()) it = conns_.emplace(key, feed_.accept(from)).first;
        feed_.stream(it->second, text, false);
    }
    std::vector<std::string> sent() { return feed_.take_sent(); }
    void advance(int64_t ms) { feed_.advance(ms); }
    std::vector<std::unique_ptr<Event>> events() {
        std::vector<std::unique_ptr<Event>> out;
        while (std::unique_ptr<Event> e = stack_.wait_event(0)) out.push_back(std::move(e));
        return out;
    }
    const char* proto() const { return transport_ == Transport::kUdp ? "UDP" : "TCP"; }

private:
    Stack& stack_;
    Feed feed_;
    Transport transport_;
    std::map<std::string, uint64_t> conns_;
};

enum class Setup { kOurCall, kTheirCall, kTheirCallRinging, kSubscription, kSubscriptionUnanswered };

// A dialog of the given kind with the device at 10.0.0.9:5060, and what its requests from the device
// carry.
struct Dialog {
    std::string call_id;     // "Call-ID: ...\r\n"
    std::string from;        // the device's side, "From: ...;tag=...\r\n"
    std::string to;          // ours, "To: ...;tag=...\r\n"
    std::string invite_via;  // a call the device made: its INVITE's Via line (a CANCEL repeats it)
    int invite_tid = 0;      // ... and its transaction
};

std::string answer_to(const std::string& request, int status, const std::string& to_tag) {
    return "SIP/2.0 " + std::to_string(status) + " OK\r\n" + header_line(request, "Via") +
           header_line(request, "From") + with_tag(header_line(request, "To"), to_tag) +
           header_line(request, "Call-ID") + header_line(request, "CSeq") + "Contact: " + kDevice +
           "\r\nContent-Length: 0\r\n\r\n";
}

bool set_up(Stack& stack, Wire& wire, Setup setup, Dialog* d) {
    if (setup == Setup::kOurCall || setup == Setup::kSubscription ||
        setup == Setup::kSubscriptionUnanswered) {
        osip_message_t* m = nullptr;
        const std::string target = "sip:34020000001320000001@10.0.0.9:5060";
        const bool call = setup == Setup::kOurCall;
        if (call ? stack.call_build_initial_invite(&m, target, kPlatform, "", "34020000001320000001:0") <= 0
                 : stack.subscription_build_initial_subscribe(&m, target, kPlatform, "", "Catalog", 600) <= 0)
            return false;
        if ((call ? stack.call_send_initial_invite(m) : stack.subscription_send_initial_request(m)) <= 0)
            return false;
        const std::vector<std::string> out = wire.sent();
        if (out.size() != 1) return false;
        d->call_id = header_line(out[0], "Call-ID");
        d->from = renamed(with_tag(header_line(out[0], "To"), "dv1"), "From");
        d->to = renamed(header_line(out[0], "From"), "To");
        if (setup == Setup::kSubscriptionUnanswered) return true;
        wire.send(answer_to(out[0], 200, "dv1"), kDeviceIp, kDevicePort);
        std::vector<std::unique_ptr<Event>> events = wire.events();
        if (events.size() != 1) return false;
        if (call) stack.call_send_ack(events[0]->did, nullptr);
        wire.sent();
        return true;
    }
    // The device calls us.
    d->call_id = "Call-ID: their-call\r\n";
    d->from = "From: " + std::string(kDevice) + ";tag=f1\r\n";
    d->invite_via =
        std::string("Via: SIP/2.0/") + wire.proto() + " 10.0.0.9:5060;rport;branch=z9hG4bK-inv\r\n";
    const std::string invite = "INVITE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n" + d->invite_via +
                               d->from + "To: " + kPlatform + "\r\n" + d->call_id +
                               "CSeq: 1 INVITE\r\nContact: " + kDevice + "\r\nContent-Length: 0\r\n\r\n";
    wire.send(invite, kDeviceIp, kDevicePort);
    std::vector<std::unique_ptr<Event>> events = wire.events();
    if (events.size() != 1 || events[0]->type() != EventType::kCallInvite) return false;
    const int tid = events[0]->tid;
    d->invite_tid = tid;
    if (setup == Setup::kTheirCallRinging) {
        // The To-tag every answer will carry: a 180 shows it (nothing of ours went out before it, as the
        // 100 Trying waits for an answer).
        if (!wire.sent().empty()) return false;
        if (stack.call_send_answer(tid, 180, nullptr) != 0) return false;
    } else if (stack.call_send_answer(tid, 200, nullptr) != 0) {
        return false;
    }
    const std::vector<std::string> out = wire.sent();
    if (out.empty()) return false;
    d->to = header_line(out.back(), "To");
    if (d->to.find(";tag=") == std::string::npos) return false;
    if (setup == Setup::kTheirCall) {
        // Its ACK, so that no 2xx retransmission is in the way.
        wire.send("ACK sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n" + std::string("Via: SIP/2.0/") +
                      wire.proto() + " 10.0.0.9:5060;rport;branch=z9hG4bK-ack\r\n" + d->from + d->to +
                      d->call_id + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
                  kDeviceIp, kDevicePort);
        wire.events();
        wire.sent();
    }
    return true;
}

std::string request(const Wire& wire, const Dialog& d, const std::string& method, const std::string& branch) {
    if (method == "CANCEL")
        return "CANCEL sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n" + d.invite_via + d.from +
               "To: " + kPlatform + "\r\n" + d.call_id + "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
    return method + " sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/" + wire.proto() +
           " 10.0.0.9:5060;rport;branch=z9hG4bK-" + branch + "\r\n" + d.from + d.to + d.call_id +
           "CSeq: 20 " + method + "\r\nContact: " + kDevice + "\r\nContent-Length: 0\r\n\r\n";
}

struct Case {
    const char* name;
    Setup setup;
    const char* method;
    EventType taken;  // the first event when the device itself sends it
};

const Case kCases[] = {
    {"BYE in our call", Setup::kOurCall, "BYE", EventType::kCallMessageNew},
    {"INFO in our call", Setup::kOurCall, "INFO", EventType::kCallMessageNew},
    {"re-INVITE in our call", Setup::kOurCall, "INVITE", EventType::kCallReinvite},
    {"BYE in their call", Setup::kTheirCall, "BYE", EventType::kCallMessageNew},
    {"INFO in their call", Setup::kTheirCall, "INFO", EventType::kCallMessageNew},
    {"CANCEL of their ringing call", Setup::kTheirCallRinging, "CANCEL", EventType::kCallCancelled},
    {"NOTIFY in our subscription", Setup::kSubscription, "NOTIFY", EventType::kSubscriptionNotify},
    {"NOTIFY before the SUBSCRIBE's 2xx", Setup::kSubscriptionUnanswered, "NOTIFY",
     EventType::kSubscriptionNotify},
};

struct Source {
    const char* name;
    const char* ip;
    uint16_t port;
    bool udp_refused, tcp_refused;
};

const Source kSources[] = {
    {"the device", kDeviceIp, kDevicePort, false, false},
    {"another port of its address", kDeviceIp, 5070, true, false},
    {"another address", "10.0.0.66", kDevicePort, true, true},
};

TEST(DialogSource, RequestsFromElsewhereAreRefusedAndChangeNothing) {
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        for (const Case& c : kCases) {
            for (const Source& src : kSources) {
                SCOPED_TRACE(std::string(transport == Transport::kUdp ? "UDP: " : "TCP: ") + c.name +
                             " from " + src.name);
                const bool refused = transport == Transport::kUdp ? src.udp_refused : src.tcp_refused;
                Stack stack;
                Wire wire(stack, transport);
                Dialog d;
                ASSERT_TRUE(set_up(stack, wire, c.setup, &d));
                const std::string text = request(wire, d, c.method, "x1");
                wire.send(text, src.ip, src.port);
                const std::vector<std::string> out = wire.sent();
                std::vector<std::unique_ptr<Event>> events = wire.events();
                if (!refused) {
                    ASSERT_FALSE(events.empty());
                    EXPECT_EQ(events[0]->type(), c.taken);
                    for (const std::string& s : out)
                        EXPECT_EQ(s.rfind("SIP/2.0 403 ", 0), std::string::npos) << s;
                    continue;
                }
                EXPECT_TRUE(events.empty()) << "first: " << static_cast<int>(events[0]->type());
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0].rfind("SIP/2.0 403 ", 0), 0u) << out[0];
                EXPECT_EQ(header_line(out[0], "Call-ID"), d.call_id);
                // To the sender: what its Via says now is where it came from.
                EXPECT_NE(header_line(out[0], "Via").find("rport=" + std::to_string(src.port)),
                          std::string::npos)
                    << out[0];

                // Nothing changed: the device's own request is still taken as usual.
                wire.send(request(wire, d, c.method, "x2"), kDeviceIp, kDevicePort);
                events = wire.events();
                ASSERT_FALSE(events.empty()) << "the dialog is intact";
                EXPECT_EQ(events[0]->type(), c.taken);
            }
        }
    }
}

// The event of every request we take says where it came from as the transport saw it (the datagram's
// source, the connection's peer), not where its Via claims: here the Via names another port and no
// rport. The gateway holds a device to that address.
TEST(EventSource, IsWhereTheRequestCameFromWhateverItsViaSays) {
    const auto claiming = [](std::string text) {
        const std::string sent_by = "10.0.0.9:5060;rport;";
        const size_t at = text.find(sent_by);
        return at == std::string::npos ? text : text.replace(at, sent_by.size(), "10.0.0.9:5999;");
    };
    const auto check = [](const Event& e) {
        EXPECT_EQ(e.source.sin_family, AF_INET);
        EXPECT_EQ(e.source.sin_addr.s_addr, ipv4_address(kDeviceIp, 0).sin_addr.s_addr);
        EXPECT_EQ(ntohs(e.source.sin_port), kDevicePort);
    };
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        const std::string proto = transport == Transport::kUdp ? "UDP" : "TCP";
        for (const Case& c : kCases) {
            SCOPED_TRACE(proto + ": " + c.name);
            Stack stack;
            Wire wire(stack, transport);
            Dialog d;
            ASSERT_TRUE(set_up(stack, wire, c.setup, &d));
            // A CANCEL repeats its INVITE's Via, by which it finds the INVITE.
            const std::string text = request(wire, d, c.method, "s1");
            wire.send(std::string(c.method) == "CANCEL" ? text : claiming(text), kDeviceIp, kDevicePort);
            std::vector<std::unique_ptr<Event>> events = wire.events();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events[0]->type(), c.taken);
            check(*events[0]);
        }
        for (const char* method : {"MESSAGE", "REGISTER", "NOTIFY", "SUBSCRIBE", "INVITE"}) {
            SCOPED_TRACE(proto + ": " + method + " outside a dialog");
            Stack stack;
            Wire wire(stack, transport);
            wire.send(std::string(method) +
                          " sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/" + proto +
                          " 10.0.0.9:5999;branch=z9hG4bK-out\r\nFrom: " + kDevice +
                          ";tag=f1\r\nTo: " + kPlatform + "\r\nCall-ID: out\r\nCSeq: 1 " + method +
                          "\r\nContact: " + kDevice + "\r\nEvent: Catalog\r\nContent-Length: 0\r\n\r\n",
                      kDeviceIp, kDevicePort);
            std::vector<std::unique_ptr<Event>> events = wire.events();
            ASSERT_EQ(events.size(), 1u);
            check(*events[0]);
        }
    }
}

// A copy of a request in progress from elsewhere is no retransmission of it: refused, while the
// original still waits for its answer and gets it.
TEST(DialogSource, ForeignCopyOfARequestInProgressIsNotMatchedToIt) {
    Stack stack;
    Wire wire(stack, Transport::kUdp);
    Dialog d;
    ASSERT_TRUE(set_up(stack, wire, Setup::kOurCall, &d));
    const std::string info = request(wire, d, "INFO", "same");
    wire.send(info, kDeviceIp, kDevicePort);
    std::vector<std::unique_ptr<Event>> events = wire.events();
    ASSERT_EQ(events.size(), 1u);
    const int tid = events[0]->tid;
    wire.sent();

    wire.send(info, kDeviceIp, 5070);
    const std::vector<std::string> out = wire.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("SIP/2.0 403 ", 0), 0u) << out[0];
    EXPECT_TRUE(wire.events().empty());

    ASSERT_EQ(stack.message_send_answer(tid, 200, nullptr), 0);
    const std::vector<std::string> ok = wire.sent();
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].rfind("SIP/2.0 200 ", 0), 0u) << ok[0];
}

// A foreign ACK of our 2xx is dropped: the 2xx goes on being retransmitted until the device's own ACK.
TEST(DialogSource, ForeignAckIsDroppedAndTheDevicesOwnEndsThe2xx) {
    Stack stack;  // T1 500 ms
    Wire wire(stack, Transport::kUdp);
    Dialog d;
    ASSERT_TRUE(set_up(stack, wire, Setup::kTheirCallRinging, &d));
    ASSERT_EQ(stack.call_send_answer(d.invite_tid, 200, nullptr), 0);
    ASSERT_EQ(wire.sent().size(), 1u);
    const std::string ack =
        "ACK sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP "
        "10.0.0.9:5060;rport;branch=z9hG4bK-ack\r\n" +
        d.from + d.to + d.call_id + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    wire.send(ack, kDeviceIp, 5070);
    EXPECT_TRUE(wire.events().empty());
    EXPECT_TRUE(wire.sent().empty()) << "an ACK is never answered";

    wire.advance(600);
    const std::vector<std::string> again = wire.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].rfind("SIP/2.0 200 ", 0), 0u) << again[0];

    wire.send(ack, kDeviceIp, kDevicePort);
    std::vector<std::unique_ptr<Event>> events = wire.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type(), EventType::kCallAck);
    wire.advance(5000);
    EXPECT_TRUE(wire.sent().empty()) << "the 2xx ended with the device's ACK";
}

// The dialog of an INVITE we take exists at once, with no answer but 100 Trying sent (once the
// application has let it wait): its To-tag goes out first with the application's answer, and every
// answer carries the same one.
TEST(IncomingInvite, NoProvisionalAnswerButTryingAndOneToTag) {
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        SCOPED_TRACE(transport == Transport::kUdp ? "UDP" : "TCP");
        Stack stack;
        Wire wire(stack, transport);
        const std::string invite =
            std::string("INVITE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n") + "Via: SIP/2.0/" +
            wire.proto() + " 10.0.0.9:5060;rport;branch=z9hG4bK-i1\r\n" + "From: " + kDevice +
            ";tag=f1\r\nTo: " + kPlatform + "\r\nCall-ID: no101\r\nCSeq: 1 INVITE\r\nContact: " + kDevice +
            "\r\nContent-Length: 0\r\n\r\n";
        wire.send(invite, kDeviceIp, kDevicePort);
        std::vector<std::unique_ptr<Event>> events = wire.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->type(), EventType::kCallInvite);
        EXPECT_GT(events[0]->did, 0) << "the dialog exists before any answer";
        EXPECT_TRUE(wire.sent().empty()) << "the 100 Trying waits for the application's answer";
        wire.advance(200);  // the longest a 100 Trying may wait
        const std::vector<std::string> first = wire.sent();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].rfind("SIP/2.0 100 ", 0), 0u) << first[0];
        EXPECT_EQ(header_line(first[0], "To").find(";tag="), std::string::npos) << first[0];

        ASSERT_EQ(stack.call_send_answer(events[0]->tid, 180, nullptr), 0);
        ASSERT_EQ(stack.call_send_answer(events[0]->tid, 200, nullptr), 0);
        const std::vector<std::string> answers = wire.sent();
        ASSERT_GE(answers.size(), 2u);
        EXPECT_EQ(answers[0].rfind("SIP/2.0 180 ", 0), 0u) << answers[0];
        EXPECT_EQ(answers[1].rfind("SIP/2.0 200 ", 0), 0u) << answers[1];
        const std::string tag = header_line(answers[0], "To");
        EXPECT_NE(tag.find(";tag="), std::string::npos);
        EXPECT_EQ(header_line(answers[1], "To"), tag);

        // The dialog made at once is the one the answers name: a BYE with that tag ends this call.
        wire.send("BYE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/" +
                      std::string(wire.proto()) +
                      " 10.0.0.9:5060;rport;branch=z9hG4bK-b1\r\nFrom: " + kDevice + ";tag=f1\r\n" + tag +
                      "Call-ID: no101\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n",
                  kDeviceIp, kDevicePort);
        events = wire.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0]->type(), EventType::kCallMessageNew);
        EXPECT_EQ(events[0]->did, events.back()->did);
    }
}

}  // namespace
}  // namespace sipstack
