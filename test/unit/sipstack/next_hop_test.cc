// A peer behind NAT sends from one address and names another, private one in its Via and Contact. A
// call or subscription that follows its peer (Stack::follow_peer) sends every request inside its dialog
// to the address it was made with, the stack's own ones included (the ACK re-sent to a retransmitted
// 2xx, the ACK and BYE of a 2xx that came after the call was ended), while the Request-URI stays the
// Contact; one that does not follows the Contact as before. move_peer takes a peer's dialogs to its new
// address. On real sockets: the peer's own, and one at the address it names, which must see nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loopback_sockets.h"
#include "sip_lines.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

// The private address the peer names: on loopback, so that what is sent there is seen by the test.
constexpr char kNamed[] = "127.0.0.5";
const char* const kPlatform = "<sip:34020000002000000001@127.0.0.1>";

std::string request_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// A peer (a device) at 127.0.0.1 that names kNamed:<its named port> in its Via and Contact.
class NattedPeer {
public:
    NattedPeer() {
        stack.listen(Transport::kUdp, 0, "127.0.0.1");
        // A port free on 127.0.0.1 may be taken on the named address by tests running alongside.
        for (int attempt = 0; attempt < 20 && !named->ok(); ++attempt)
            named = std::make_unique<LoopbackPeer>(kNamed);
    }
    bool ok() const { return stack.port() != 0 && device->ok() && named->ok(); }
    std::string contact() const {
        return "sip:34020000001320000001@" + std::string(kNamed) + ":" + port_of(*named);
    }
    std::string device_uri() const { return "sip:34020000001320000001@127.0.0.1:" + port_of(*device); }

    // The next request or answer whose first line begins with `start` that reaches the device within a few
    // seconds (others are skipped); "" if none.
    std::string next(const std::string& start) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = device->receive();
            if (text.rfind(start, 0) == 0) return text;
        }
        return "";
    }
    std::unique_ptr<Event> event(EventType type) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            std::unique_ptr<Event> e = stack.wait_event(100);
            if (e && e->type() == type) return e;
        }
        return nullptr;
    }
    // The device's answer to `request`, its To-tag "dv1" and its Contact the named address.
    void answer(const std::string& request, int status) {
        const std::string to = header_line(request, "To");
        device->send_to(stack.port(), "SIP/2.0 " + std::to_string(status) + " Whatever\r\n" +
                                          header_line(request, "Via") + header_line(request, "From") +
                                          (status > 100 ? with_tag(to, "dv1") : to) +
                                          header_line(request, "Call-ID") + header_line(request, "CSeq") +
                                          "Contact: <" + contact() + ">\r\nContent-Length: 0\r\n\r\n");
    }
    // A request of the device's, its Via naming the private address.
    void send(const std::string& method, const std::string& headers, int cseq) {
        device->send_to(stack.port(),
                        method + " sip:34020000002000000001@127.0.0.1:" + std::to_string(stack.port()) +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP " + kNamed + ":" + port_of(*named) +
                            ";rport;branch=z9hG4bK-" + method + std::to_string(cseq) + "\r\n" + headers +
                            "CSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <" + contact() +
                            ">\r\nContent-Length: 0\r\n\r\n");
    }
    // Whatever reached the named address so far.
    std::vector<std::string> at_named() {
        std::vector<std::string> out;
        for (std::string t; !(t = named->receive(false)).empty();) out.push_back(request_line(t));
        return out;
    }

    Stack stack;
    std::unique_ptr<LoopbackPeer> device = std::make_unique<LoopbackPeer>();
    std::unique_ptr<LoopbackPeer> named = std::make_unique<LoopbackPeer>(kNamed);

private:
    static std::string port_of(const LoopbackPeer& p) { return std::to_string(p.port()); }
};

enum class Dialog { kOurCall, kOurCallEndedWhileRinging, kTheirCall, kOurSubscription };

// Sets up the dialog (following its peer when `follow`), then has the stack send what it sends inside it;
// each in turn is taken off the wire where it went (the device, else the named address) and its request
// line added to *lines. The id of the call or subscription in *id.
void run(NattedPeer& p, Dialog kind, bool follow, std::vector<std::string>* lines, int* id) {
    const auto take = [&](const std::string& method) {
        std::string got = follow ? p.next(method + " ") : "";
        if (!follow) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (got.empty() && std::chrono::steady_clock::now() < end) got = p.named->receive();
        }
        lines->push_back(request_line(got));
        return got;
    };
    osip_message_t* m = nullptr;
    if (kind == Dialog::kTheirCall) {
        p.send("INVITE",
               "From: <sip:34020000001320000001@3402000000>;tag=f1\r\nTo: " + std::string(kPlatform) +
                   "\r\nCall-ID: their-call\r\n",
               1);
        std::unique_ptr<Event> invite = p.event(EventType::kCallInvite);
        ASSERT_TRUE(invite);
        *id = invite->cid;
        if (follow) {
            ASSERT_EQ(p.stack.follow_peer(*id), 0);
        }
        ASSERT_EQ(p.stack.call_send_answer(invite->tid, 200, nullptr), 0);
        const std::string ok = p.next("SIP/2.0 200 ");
        ASSERT_FALSE(ok.empty()) << "answers go where the request came from";
        p.send("ACK", header_line(ok, "From") + header_line(ok, "To") + header_line(ok, "Call-ID"), 1);
        ASSERT_TRUE(p.event(EventType::kCallAck));
        ASSERT_EQ(p.stack.call_terminate(*id, 0), 0);
        take("BYE");
        return;
    }
    const bool call = kind != Dialog::kOurSubscription;
    ASSERT_GT(call ? p.stack.call_build_initial_invite(&m, p.device_uri(), kPlatform, "", "")
                   : p.stack.subscription_build_initial_subscribe(&m, p.device_uri(), kPlatform, "",
                                                                  "Catalog", 600),
              0);
    *id = call ? p.stack.call_send_initial_invite(m) : p.stack.subscription_send_initial_request(m);
    ASSERT_GT(*id, 0);
    if (follow) {
        ASSERT_EQ(p.stack.follow_peer(*id), 0);
    }
    const std::string initial = p.next(call ? "INVITE " : "SUBSCRIBE ");
    ASSERT_FALSE(initial.empty()) << "the first request goes to the address it names";
    if (kind == Dialog::kOurSubscription) {
        p.answer(initial, 200);
        std::unique_ptr<Event> answered = p.event(EventType::kSubscriptionAnswered);
        ASSERT_TRUE(answered);
        ASSERT_EQ(p.stack.subscription_build_refresh_request(answered->did, &m), 0);
        ASSERT_EQ(p.stack.subscription_send_refresh_request(answered->did, m), 0);
        take("SUBSCRIBE");
        return;
    }
    if (kind == Dialog::kOurCallEndedWhileRinging) {
        p.answer(initial, 180);
        ASSERT_TRUE(p.event(EventType::kCallRinging));
        ASSERT_EQ(p.stack.call_terminate(*id, 0), 0);
        EXPECT_FALSE(p.next("CANCEL ").empty()) << "a CANCEL goes where its INVITE went";
        // The 2xx that crosses it: acknowledged and hung up by the stack alone.
        p.answer(initial, 200);
        take("ACK");
        take("BYE");
        return;
    }
    p.answer(initial, 200);
    std::unique_ptr<Event> answered = p.event(EventType::kCallAnswered);
    ASSERT_TRUE(answered);
    ASSERT_EQ(p.stack.call_send_ack(answered->did, nullptr), 0);
    take("ACK");
    p.answer(initial, 200);  // the device did not see our ACK: the stack sends it again
    take("ACK");
    ASSERT_EQ(p.stack.call_terminate(*id, 0), 0);
    take("BYE");
}

struct Case {
    const char* name;
    Dialog kind;
    std::vector<std::string> methods;  // what the stack sends inside the dialog, in order
};

const Case kCases[] = {
    {"our call", Dialog::kOurCall, {"ACK", "ACK", "BYE"}},
    {"our call ended while ringing", Dialog::kOurCallEndedWhileRinging, {"ACK", "BYE"}},
    {"their call", Dialog::kTheirCall, {"BYE"}},
    {"our subscription", Dialog::kOurSubscription, {"SUBSCRIBE"}},
};

TEST(NextHop, RequestsInsideADialogGoToItsPeerWhenItFollowsItWithTheContactAsRequestUri) {
    for (const Case& c : kCases) {
        for (bool follow : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (follow ? ", following its peer" : ", not following it"));
            NattedPeer p;
            ASSERT_TRUE(p.ok());
            std::vector<std::string> lines;
            int id = 0;
            run(p, c.kind, follow, &lines, &id);
            std::vector<std::string> expected;
            for (const std::string& method : c.methods)
                expected.push_back(method + " " + p.contact() + " SIP/2.0");
            EXPECT_EQ(lines, expected)
                << (follow ? "at the device's own address" : "at the address it names");
            if (follow) {
                EXPECT_EQ(p.at_named(), std::vector<std::string>()) << "nothing at the named address";
            }
        }
    }
}

// The device registers again from another port (its NAT mapping changed) during a call: the call's BYE
// goes to the new port, and the device's own requests in the call are taken from there, no longer from
// the old one.
TEST(NextHop, MovedPeerGetsItsCallsRequestsAtItsNewAddress) {
    NattedPeer p;
    ASSERT_TRUE(p.ok());
    osip_message_t* m = nullptr;
    ASSERT_GT(p.stack.call_build_initial_invite(&m, p.device_uri(), kPlatform, "", ""), 0);
    const int cid = p.stack.call_send_initial_invite(m);
    ASSERT_GT(cid, 0);
    ASSERT_EQ(p.stack.follow_peer(cid), 0);
    const std::string invite = p.next("INVITE ");
    ASSERT_FALSE(invite.empty());
    p.answer(invite, 200);
    std::unique_ptr<Event> answered = p.event(EventType::kCallAnswered);
    ASSERT_TRUE(answered);
    ASSERT_EQ(p.stack.call_send_ack(answered->did, nullptr), 0);
    ASSERT_FALSE(p.next("ACK ").empty());

    auto old_socket = std::move(p.device);
    p.device = std::make_unique<LoopbackPeer>();
    ASSERT_TRUE(p.device->ok());
    EXPECT_EQ(p.stack.move_peer("127.0.0.1", old_socket->port(), "127.0.0.1", p.device->port()), 1);
    EXPECT_EQ(p.stack.move_peer("127.0.0.1", old_socket->port(), "127.0.0.1", 9), 0) << "moved already";

    // Its request from the old port is refused; from the new one, taken.
    const std::string dialog = header_line(invite, "From").replace(0, 4, "To") +
                               with_tag(header_line(invite, "To"), "dv1").replace(0, 2, "From") +
                               header_line(invite, "Call-ID");
    old_socket->send_to(p.stack.port(), "INFO " +
                                            std::string("sip:34020000002000000001@127.0.0.1 SIP/2.0\r\n") +
                                            "Via: SIP/2.0/UDP 127.0.0.5:5060;rport;branch=z9hG4bK-info1\r\n" +
                                            dialog + "CSeq: 7 INFO\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(request_line(old_socket->receive()).rfind("SIP/2.0 403 ", 0), 0u);
    p.send("INFO", dialog, 8);
    std::unique_ptr<Event> info = p.event(EventType::kCallMessageNew);
    ASSERT_TRUE(info);
    ASSERT_EQ(p.stack.message_send_answer(info->tid, 200, nullptr), 0);
    EXPECT_FALSE(p.next("SIP/2.0 200 ").empty());

    ASSERT_EQ(p.stack.call_terminate(cid, 0), 0);
    EXPECT_EQ(request_line(p.next("BYE ")), "BYE " + p.contact() + " SIP/2.0") << "at the new port";
    EXPECT_EQ(old_socket->receive(false), "") << "nothing at the old port";
    EXPECT_EQ(p.at_named(), std::vector<std::string>());
}

}  // namespace
}  // namespace sipstack
