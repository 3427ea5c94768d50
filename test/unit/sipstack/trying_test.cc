// An INVITE's 100 Trying goes out only when no other answer has within a short delay (RFC 3261 17.2.1
// asks for it within 200 ms): an INVITE answered or refused at once gets that answer alone, one answered
// later has its 100 by the delay, once, and a copy of the INVITE that comes before it is absorbed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

// How long an INVITE may wait for its 100 Trying at most.
constexpr int64_t kTryingWithinMs = 200;

// A caller at 10.0.0.9:5070 and a fed stack, over UDP or TCP.
class Caller {
public:
    explicit Caller(Transport transport) : feed_(stack, transport), transport_(transport) {
        if (transport == Transport::kTcp) conn_ = feed_.accept(ipv4_address("10.0.0.9", 5070));
    }
    // An INVITE (a re-INVITE in the dialog with `to_tag` when given) with this Call-ID and CSeq.
    static std::string invite(const std::string& call_id, int cseq, const char* proto,
                              const std::string& to_tag = "") {
        return "INVITE sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/" + std::string(proto) + " 10.0.0.9:5070;rport;branch=z9hG4bK-" + call_id + "-" +
               std::to_string(cseq) + "\r\n"
               "From: <sip:34020000001320000001@3402000000>;tag=f-" + call_id + "\r\n"
               "To: <sip:34020000002000000001@3402000000>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
               "Call-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\n"
               "Contact: <sip:34020000001320000001@10.0.0.9:5070>\r\nContent-Length: 0\r\n\r\n";
    }
    const char* proto() const { return transport_ == Transport::kUdp ? "UDP" : "TCP"; }
    void send(const std::string& text) {
        if (transport_ == Transport::kUdp)
            feed_.datagram(text, ipv4_address("10.0.0.9", 5070));
        else
            feed_.stream(conn_, text, false);
    }
    // The status codes of what the stack sent since the last call.
    std::vector<int> sent() {
        std::vector<int> out;
        for (const std::string& text : feed_.take_sent()) {
            last_ = text;
            out.push_back(text.rfind("SIP/2.0 ", 0) == 0 ? std::stoi(text.substr(8, 3)) : 0);
        }
        return out;
    }
    const std::string& last() const { return last_; }
    std::unique_ptr<Event> event() { return stack.wait_event(0); }
    void advance(int64_t ms) { feed_.advance(ms); }

    Stack stack;

private:
    Feed feed_;
    Transport transport_;
    uint64_t conn_ = 0;
    std::string last_;
};

enum class Way { kRefusal, kAnswer, kProvisional, kTerminate };

// An INVITE the application answers before the delay is over gets what it answered, and nothing else.
TEST(Trying, InviteAnsweredAtOnceGetsThatAnswerAlone) {
    struct Case {
        const char* name;
        Way way;
        int status;
        bool reinvite;
    };
    const Case cases[] = {
        {"refused", Way::kRefusal, 403, false},
        {"refused on its transaction", Way::kAnswer, 486, false},
        {"accepted", Way::kAnswer, 200, false},
        {"ringing", Way::kProvisional, 180, false},
        {"ended by the application", Way::kTerminate, 603, false},
        {"re-INVITE refused", Way::kAnswer, 488, true},
        {"re-INVITE accepted", Way::kAnswer, 200, true},
    };
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transport == Transport::kUdp ? " over UDP" : " over TCP"));
            Caller caller(transport);
            std::string to_tag;
            if (c.reinvite) {
                // A call made and acknowledged first; its re-INVITE is what is answered below.
                caller.send(Caller::invite("now", 1, caller.proto()));
                std::unique_ptr<Event> e = caller.event();
                ASSERT_TRUE(e);
                ASSERT_EQ(caller.stack.call_send_answer(e->tid, 200, nullptr), 0);
                ASSERT_EQ(caller.sent(), std::vector<int>{200});
                const std::string to = header_line(caller.last(), "To");
                to_tag = to.substr(to.find(";tag=") + 5, to.size() - to.find(";tag=") - 7);
                caller.send("ACK sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/" +
                            std::string(caller.proto()) + " 10.0.0.9:5070;rport;branch=z9hG4bK-ack\r\n" +
                            header_line(caller.last(), "From") + to + "Call-ID: now\r\nCSeq: 1 ACK\r\n"
                            "Content-Length: 0\r\n\r\n");
                e = caller.event();
                ASSERT_TRUE(e);
                ASSERT_EQ(e->type(), EventType::kCallAck);
            }
            caller.send(Caller::invite("now", c.reinvite ? 2 : 1, caller.proto(), to_tag));
            std::unique_ptr<Event> e = caller.event();
            ASSERT_TRUE(e);
            ASSERT_EQ(e->type(), c.reinvite ? EventType::kCallReinvite : EventType::kCallInvite);
            switch (c.way) {
                case Way::kRefusal:
                    ASSERT_EQ(caller.stack.message_send_refusal(e->tid, c.status, nullptr), 0);
                    break;
                case Way::kAnswer:
                case Way::kProvisional:
                    ASSERT_EQ(caller.stack.call_send_answer(e->tid, c.status, nullptr), 0);
                    break;
                case Way::kTerminate:
                    ASSERT_EQ(caller.stack.call_terminate(e->cid, 0), 0);
                    break;
            }
            EXPECT_EQ(caller.sent(), std::vector<int>{c.status}) << "one datagram: " << caller.last();
            // Nor does a 100 follow once the delay is over.
            caller.advance(kTryingWithinMs);
            EXPECT_EQ(caller.sent(), std::vector<int>{});
        }
    }
}

// An INVITE the application takes its time over has its 100 Trying within the delay, and once; a copy of
// the INVITE is absorbed before it and given it after it, and is never a new call.
TEST(Trying, InviteAnsweredLaterHasItsTryingWithinTheDelay) {
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        SCOPED_TRACE(transport == Transport::kUdp ? "UDP" : "TCP");
        const bool udp = transport == Transport::kUdp;
        Caller caller(transport);
        const std::string invite = Caller::invite("later", 1, caller.proto());
        caller.send(invite);
        std::unique_ptr<Event> e = caller.event();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type(), EventType::kCallInvite);
        // Only a turn of the stack can send the 100, and the copy's is the only one before the delay:
        // by then it may be out, on a slow machine, but nothing else is.
        if (udp) caller.send(invite);
        std::vector<int> sent = caller.sent();
        EXPECT_LE(sent.size(), 1u);
        caller.advance(kTryingWithinMs);
        for (int status : caller.sent()) sent.push_back(status);
        ASSERT_EQ(sent, std::vector<int>{100});
        EXPECT_EQ(header_line(caller.last(), "To").find(";tag="), std::string::npos) << caller.last();
        EXPECT_FALSE(caller.event()) << "the copy is no new call";
        if (udp) {
            caller.send(invite);
            EXPECT_EQ(caller.sent(), std::vector<int>{100}) << "a copy after the 100 gets it again";
        }
        caller.advance(kTryingWithinMs);
        EXPECT_EQ(caller.sent(), std::vector<int>{}) << "the 100 goes out once";
        ASSERT_EQ(caller.stack.call_send_answer(e->tid, 200, nullptr), 0);
        EXPECT_EQ(caller.sent(), std::vector<int>{200});
    }
}

}  // namespace
}  // namespace sipstack
