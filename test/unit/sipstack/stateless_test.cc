// Refusals that keep nothing: a failure answer to a request outside any dialog leaves no transaction,
// no completed record, no call and no dialog behind, whatever the request; a retransmission comes again
// as a new request and gets the same answer, To-tag and all; the ACK of a refused INVITE is dropped.
// Inside a dialog a refusal keeps its transaction as any answer does. The stack's own refusals of
// requests naming a dialog or an INVITE it does not have keep nothing either.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sipstack/feed.h"
#include "sipstack/stack.h"
#include "stack_probe.h"

namespace sipstack {
namespace {

constexpr char kPeerIp[] = "10.0.0.9";
constexpr uint16_t kPeerPort = 5070;

std::string request(const std::string& method, const std::string& call_id, const char* transport = "UDP",
                    const std::string& to_tag = "", const std::string& cseq_method = "") {
    return method + " sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/" + transport + " " + kPeerIp + ":" + std::to_string(kPeerPort) +
           ";rport;branch=z9hG4bK-" + call_id + "\r\n"
           "From: <sip:34020000001320000001@3402000000>;tag=f-" + call_id + "\r\n"
           "To: <sip:34020000002000000001@3402000000>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 " + (cseq_method.empty() ? method : cseq_method) + "\r\n"
           "Contact: <sip:34020000001320000001@10.0.0.9:5070>\r\n"
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The line of header `name` in `text`, with its CRLF; "" when absent.
std::string header_line(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    return text.substr(at + 2, text.find("\r\n", at + 2) - at);
}

// The ACK a caller sends for a failure answer: the INVITE's Via and From, the answer's To.
std::string ack_for(const std::string& invite, const std::string& answer) {
    return "ACK sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n" + header_line(invite, "Via") +
           header_line(invite, "From") + header_line(answer, "To") + header_line(invite, "Call-ID") +
           "CSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// A fed stack and one peer talking to it over UDP or TCP.
class Peer {
public:
    Peer(Stack& stack, Transport transport) : stack_(stack), feed_(stack, transport), transport_(transport) {
        if (transport == Transport::kTcp) conn_ = feed_.accept(ipv4_address(kPeerIp, kPeerPort));
    }
    void send(const std::string& text) {
        if (transport_ == Transport::kUdp)
            feed_.datagram(text, ipv4_address(kPeerIp, kPeerPort));
        else
            feed_.stream(conn_, text, false);
    }
    std::vector<std::string> sent() { return feed_.take_sent(); }
    std::unique_ptr<Event> event() { return stack_.wait_event(0); }
    void advance(int64_t ms) { feed_.advance(ms); }

private:
    Stack& stack_;
    Feed feed_;
    Transport transport_;
    uint64_t conn_ = 0;
};

TEST(StatelessRefusal, RequestsOutsideADialogLeaveNothingBehind) {
    struct Case {
        const char* method;
        const char* to_tag;  // the request claims a dialog nobody has
        EventType event;
        int status;
        const char* header;  // added to the built answer, e.g. a 405's Allow
    };
    const Case cases[] = {
        {"MESSAGE", "", EventType::kMessageNew, 403, nullptr},
        {"REGISTER", "", EventType::kMessageNew, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""},
        {"OPTIONS", "", EventType::kMessageNew, 405, "Allow: REGISTER, MESSAGE, NOTIFY"},
        {"INFO", "gone", EventType::kMessageNew, 481, nullptr},
        {"SUBSCRIBE", "", EventType::kInSubscriptionNew, 489, nullptr},
        {"INVITE", "", EventType::kCallInvite, 403, nullptr},
    };
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        for (const Case& c : cases) {
            const bool udp = transport == Transport::kUdp;
            SCOPED_TRACE(std::string(c.method) + (udp ? " over UDP" : " over TCP"));
            const bool invite = c.event == EventType::kCallInvite;
            Stack stack;
            Peer peer(stack, transport);
            const std::string text = request(c.method, std::string("sl-") + c.method, udp ? "UDP" : "TCP", c.to_tag);
            std::vector<std::string> finals;
            int first_tid = 0;
            // The request, then its retransmission: each is new to the stack and refused the same way.
            for (int copy = 0; copy < 2; ++copy) {
                SCOPED_TRACE(copy);
                peer.send(text);
                std::unique_ptr<Event> e = peer.event();
                ASSERT_TRUE(e) << "the copy comes as a request of its own";
                EXPECT_EQ(e->type(), c.event);
                EXPECT_NE(e->tid, first_tid);
                first_tid = e->tid;
                osip_message_t* answer = nullptr;
                if (c.header) {
                    ASSERT_EQ(stack.message_build_answer(e->tid, c.status, &answer), 0);
                    const std::string h = c.header;
                    osip_message_set_header(answer, h.substr(0, h.find(':')).c_str(), h.substr(h.find(':') + 2).c_str());
                }
                ASSERT_EQ(stack.message_send_refusal(e->tid, c.status, answer), 0);
                std::vector<std::string> sent = peer.sent();
                ASSERT_EQ(sent.size(), 1u) << "the refusal alone, an INVITE's too";
                const std::string& final = sent.back();
                EXPECT_EQ(final.rfind("SIP/2.0 " + std::to_string(c.status) + " ", 0), 0u) << final;
                if (c.header) {
                    EXPECT_NE(final.find(std::string(c.header) + "\r\n"), std::string::npos) << final;
                }
                if (*c.to_tag) {
                    EXPECT_EQ(header_line(final, "To"), header_line(text, "To")) << "the dialog it names";
                } else {
                    EXPECT_NE(header_line(final, "To").find(";tag="), std::string::npos) << final;
                }
                finals.push_back(final);
                EXPECT_EQ(StackProbe::held(stack).total(), 0u);
                EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), OSIP_NOTFOUND) << "forgotten";
            }
            EXPECT_EQ(finals[0], finals[1]) << "every copy gets the same answer, To-tag and all";
            // Nothing repeats the answer, and a refused INVITE's ACK finds nothing to end.
            if (invite) peer.send(ack_for(text, finals[0]));
            peer.advance(40000);
            EXPECT_TRUE(peer.sent().empty());
            EXPECT_FALSE(peer.event());
            EXPECT_EQ(StackProbe::held(stack).total(), 0u);
        }
    }
}

// Two requests that differ only in their branch are two requests: their answers' To-tags differ.
TEST(StatelessRefusal, EachRequestGetsATagOfItsOwn) {
    Stack stack;
    Peer peer(stack, Transport::kUdp);
    const std::string first = request("MESSAGE", "tag-1");
    std::string second = first;
    second.replace(second.find("z9hG4bK-tag-1"), 13, "z9hG4bK-tag-2");
    std::vector<std::string> tags;
    for (const std::string& text : {first, second}) {
        peer.send(text);
        std::unique_ptr<Event> e = peer.event();
        ASSERT_TRUE(e);
        ASSERT_EQ(stack.message_send_refusal(e->tid, 403, nullptr), 0);
        const std::vector<std::string> sent = peer.sent();
        ASSERT_EQ(sent.size(), 1u);
        tags.push_back(header_line(sent[0], "To"));
    }
    EXPECT_NE(tags[0], tags[1]);
}

// A refusal inside a dialog is an answer like any other: its transaction answers the retransmission.
TEST(StatelessRefusal, InsideADialogTheTransactionIsKept) {
    Stack stack;
    Peer peer(stack, Transport::kUdp);
    const std::string invite = request("INVITE", "in-dialog");
    peer.send(invite);
    std::unique_ptr<Event> call = peer.event();
    ASSERT_TRUE(call);
    ASSERT_EQ(stack.call_send_answer(call->tid, 200, nullptr), 0);
    const std::vector<std::string> ok = peer.sent();
    ASSERT_EQ(ok.size(), 1u);  // 200
    peer.send(ack_for(invite, ok[0]));
    ASSERT_TRUE(peer.event());  // CALL_ACK

    std::string info = request("INFO", "in-dialog", "UDP", "", "INFO");
    info.replace(info.find("z9hG4bK-in-dialog"), 17, "z9hG4bK-info");
    info.replace(info.find("\r\nTo: "), header_line(invite, "To").size() + 2,
                 "\r\n" + header_line(ok[0], "To"));
    info.replace(info.find("CSeq: 1 INFO"), 12, "CSeq: 2 INFO");
    peer.send(info);
    std::unique_ptr<Event> e = peer.event();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type(), EventType::kCallMessageNew);
    ASSERT_EQ(stack.message_send_refusal(e->tid, 488, nullptr), 0);
    const std::vector<std::string> refused = peer.sent();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("SIP/2.0 488 ", 0), 0u) << refused[0];
    peer.send(info);
    EXPECT_EQ(peer.sent(), refused) << "answered again by the kept transaction";
    EXPECT_FALSE(peer.event());
}

TEST(StatelessRefusal, OnlyFailuresOfKnownRequests) {
    Stack stack;
    Peer peer(stack, Transport::kUdp);
    peer.send(request("MESSAGE", "bad-status"));
    std::unique_ptr<Event> e = peer.event();
    ASSERT_TRUE(e);
    for (int status : {100, 200, 299, 700}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(stack.message_send_refusal(e->tid, status, nullptr), OSIP_BADPARAMETER);
    }
    EXPECT_TRUE(peer.sent().empty());
    EXPECT_EQ(stack.message_send_refusal(e->tid + 8000, 403, nullptr), OSIP_NOTFOUND);
    EXPECT_EQ(stack.message_send_answer(e->tid, 200, nullptr), 0) << "still waiting for its answer";
    EXPECT_EQ(stack.message_send_refusal(e->tid, 403, nullptr), OSIP_NOTFOUND) << "answered already";
}

// What the stack refuses by itself, a request naming a dialog or an INVITE it does not have, costs
// no more than an answer.
TEST(StatelessRefusal, TheStacksOwnRefusalsKeepNothing) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"INVITE in a dialog nobody has", request("INVITE", "own-1", "UDP", "gone")},
        {"BYE in a dialog nobody has", request("BYE", "own-2", "UDP", "gone")},
        {"CANCEL of no INVITE", request("CANCEL", "own-3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        Peer peer(stack, Transport::kUdp);
        std::vector<std::string> answers;
        for (int copy = 0; copy < 2; ++copy) {
            peer.send(c.text);
            EXPECT_FALSE(peer.event());
            const std::vector<std::string> sent = peer.sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].rfind("SIP/2.0 481 ", 0), 0u) << sent[0];
            answers.push_back(sent[0]);
            EXPECT_EQ(StackProbe::held(stack).total(), 0u);
        }
        EXPECT_EQ(answers[0], answers[1]);
        peer.advance(40000);
        EXPECT_TRUE(peer.sent().empty());
    }
}

}  // namespace
}  // namespace sipstack
