// Every 2xx to an INVITE of ours is acknowledged (RFC 3261 13.2.2.4): also one that comes after the
// caller ended the call, or that crosses our CANCEL (9.1), which the stack then hangs up with BYE by
// itself; and a 2xx the peer retransmits after the call has gone gets the ACK it was confirmed with
// again, until 64*T1, so that the peer stops resending it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

const char kServerIp[] = "10.0.0.9";
constexpr uint16_t kServerPort = 5060;

// Our call to a media server at 10.0.0.9:5060 on a fed stack, and the server's side of it.
class OurCall {
public:
    explicit OurCall(Transport transport) : feed_(stack, transport), transport_(transport) {}

    // Sends the INVITE; false unless it went out alone.
    bool invite() {
        osip_message_t* m = nullptr;
        if (stack.call_build_initial_invite(&m, "sip:34020000002020000001@10.0.0.9:5060",
                                            "<sip:34020000002000000001@127.0.0.1:5060>", "",
                                            "34020000001310000001:0200000001,34020000002000000001:0") <= 0)
            return false;
        cid = stack.call_send_initial_invite(m);
        const std::vector<std::string> out = sent();
        if (cid <= 0 || out.size() != 1) return false;
        invite_ = out[0];
        return true;
    }
    // The server's answer to the INVITE; every answer above 100 carries the To-tag `tag`.
    void answer(int status, const std::string& tag = "ms1") {
        const std::string to = header_line(invite_, "To");
        const std::string text = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n" +
                                 header_line(invite_, "Via") + header_line(invite_, "From") +
                                 (status > 100 ? with_tag(to, tag) : to) + header_line(invite_, "Call-ID") +
                                 header_line(invite_, "CSeq") +
                                 "Contact: <sip:34020000002020000001@10.0.0.9:5060>\r\nContent-Length: 0\r\n\r\n";
        const sockaddr_in from = ipv4_address(kServerIp, kServerPort);
        if (transport_ == Transport::kUdp) {
            feed_.datagram(text, from);
            return;
        }
        if (!conn_) conn_ = feed_.accept(from);
        feed_.stream(conn_, text, false);
    }
    std::vector<std::string> sent() { return feed_.take_sent(); }
    void advance(int64_t ms) { feed_.advance(ms); }
    // The events so far, their types in order; the did of the last CALL_ANSWERED in *did.
    std::vector<EventType> events(int* did = nullptr) {
        std::vector<EventType> types;
        while (std::unique_ptr<Event> e = stack.wait_event(0)) {
            types.push_back(e->type());
            if (did && e->type() == EventType::kCallAnswered) *did = e->did;
        }
        return types;
    }

    Stack stack;  // T1 500 ms
    int cid = 0;

private:
    Feed feed_;
    Transport transport_;
    uint64_t conn_ = 0;
    std::string invite_;
};

std::string method_of(const std::string& text) { return text.substr(0, text.find(' ')); }

std::vector<std::string> methods(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(method_of(t));
    return out;
}

enum class Ended { kBeforeAnyAnswer, kWhileRinging, kAfterItsAck };

struct Case {
    const char* name;
    Ended ended;
    std::vector<std::string> on_terminate;  // what call_terminate sends at once
};

const Case kCases[] = {
    {"ended before any answer", Ended::kBeforeAnyAnswer, {}},
    {"ended while ringing (the 2xx crosses the CANCEL)", Ended::kWhileRinging, {"CANCEL"}},
    {"ended with BYE after its ACK", Ended::kAfterItsAck, {"BYE"}},
};

TEST(LateAnswer, EveryTwoHundredIsAcknowledgedAndACallEndedMeanwhileHungUp) {
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(transport == Transport::kUdp ? "UDP: " : "TCP: ") + c.name);
            OurCall call(transport);
            ASSERT_TRUE(call.invite());
            std::string ack;
            if (c.ended == Ended::kWhileRinging) {
                call.answer(180);
                EXPECT_EQ(call.events(), std::vector<EventType>{EventType::kCallRinging});
            } else if (c.ended == Ended::kAfterItsAck) {
                call.answer(200);
                int did = 0;
                EXPECT_EQ(call.events(&did), std::vector<EventType>{EventType::kCallAnswered});
                ASSERT_EQ(call.stack.call_send_ack(did, nullptr), 0);
                const std::vector<std::string> out = call.sent();
                ASSERT_EQ(out.size(), 1u);
                ack = out[0];
            }
            ASSERT_EQ(call.stack.call_terminate(call.cid, 0), 0);
            EXPECT_EQ(methods(call.sent()), c.on_terminate);

            if (c.ended != Ended::kAfterItsAck) {
                // The late 2xx: acknowledged, then hung up, by the stack alone.
                call.answer(200);
                const std::vector<std::string> out = call.sent();
                ASSERT_EQ(methods(out), (std::vector<std::string>{"ACK", "BYE"}));
                ack = out[0];
                EXPECT_NE(header_line(ack, "To").find(";tag=ms1"), std::string::npos) << ack;
                EXPECT_EQ(header_line(ack, "CSeq"), "CSeq: 1 ACK\r\n");
                EXPECT_EQ(header_line(out[1], "To"), header_line(ack, "To"));
                int did = 0;
                EXPECT_EQ(call.events(&did), std::vector<EventType>{EventType::kCallAnswered});
                // The caller has nothing more to send in it: the call is gone.
                EXPECT_NE(call.stack.call_send_ack(did, nullptr), 0);
                EXPECT_TRUE(call.sent().empty());
            }

            // The peer, not having our ACK yet, sends the 2xx again: the same ACK, and nothing else.
            for (int again = 0; again < 2; ++again) {
                call.answer(200);
                EXPECT_EQ(call.sent(), std::vector<std::string>{ack}) << "retransmission " << again;
            }
            EXPECT_TRUE(call.events().empty());
            // The kept ACK is its dialog's only: a 2xx of another dialog (another To-tag) gets none.
            call.answer(200, "ms2");
            EXPECT_TRUE(call.sent().empty());

            // Past 64*T1 nothing is kept of the call.
            call.advance(64 * 500 + 100);
            call.sent();  // the BYE's own retransmissions
            call.answer(200);
            EXPECT_TRUE(call.sent().empty());
        }
    }
}

}  // namespace
}  // namespace sipstack
