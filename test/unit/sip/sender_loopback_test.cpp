// KqSipSender against a device stand-in (a plain UDP socket) over loopback, through a real context.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>

#include "common/jz_encode.h"
#include "log_capture.h"
#include "sip/KqGmssl.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipSender.h"
#include "sip_test_util.h"
#include "sipstack/raw_headers.h"
#include "tcp_peer.h"
#include "udp_peer.h"

namespace {

using sipstack::EventType;

// The ids are used as the user parts of the platform URI and the device URI.
const char kPlatform[] = "34020000002000000001";
const char kDevice[] = "34020000001320000001";

// An answer to a received request, made from its header text the way a device would.
std::string answer_to(const std::string& request_text, int status, const std::string& extra = "") {
    // Works from the raw text the peer received, so the answer copies headers exactly as they were
    // sent.
    auto raw = sipstack::RawHeaders::parse(request_text);
    // Lines end in bare LF. The reason phrase is the placeholder "X".
    std::string out = "SIP/2.0 " + std::to_string(status) + " X\n";
    for (const auto& h : raw.all())
        if (sipstack::header_name_equals(h.name, "Via")) out += "Via: " + h.value + "\n";
    out += "From: " + raw.get("From") + "\n";
    std::string to = raw.get("To");
    // A tag is added only when To has none. For example, "<sip:a@b>" becomes "<sip:a@b>;tag=dev1",
    // while an answer in an existing dialog keeps the tag it already has.
    out += "To: " + to + (to.find("tag=") == std::string::npos ? ";tag=dev1" : "") + "\n";
    // extra is placed before Content-Length, which is always 0, so extra must hold whole header
    // lines that end in LF.
    out += "Call-ID: " + raw.get("Call-ID") + "\nCSeq: " + raw.get("CSeq") + "\n" + extra +
           "Content-Length: 0\n\n";
    return out;
}

std::string header(osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    if (m == nullptr || osip_message_header_get_byname(m, name, 0, &h) < 0 || h == nullptr) return "<none>";
    return h->hvalue ? h->hvalue : "";
}

std::string body_of(osip_message_t* m) {
    osip_body_t* b = nullptr;
    if (osip_message_get_body(m, 0, &b) < 0 || b == nullptr) return "";
    // Copies exactly length bytes of the first body, so the result does not depend on a
    // terminating NUL.
    return std::string(b->body, b->length);
}

std::string content_type(osip_message_t* m) {
    char* s = nullptr;
    // Returns "" when there is no Content-Type. The string osip allocates is copied and then
    // released with osip_free.
    if (m->content_type == nullptr || osip_content_type_to_str(m->content_type, &s) != 0) return "";
    std::string out(s);
    osip_free(s);
    return out;
}

// The deleter lets Msg free a parsed message on every exit, including a failed ASSERT.
struct MsgFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using Msg = std::unique_ptr<osip_message_t, MsgFree>;

class SenderLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback may run on a stack thread. It queues each event under mu_ and wakes
        // next_event.
        context_ = std::make_shared<KqSipContext>(17, 0, [this](std::shared_ptr<KqSipEvent> ev) {
            std::lock_guard<std::mutex> lock(mu_);
            events_.push_back(std::move(ev));
            cv_.notify_all();
        });
        ASSERT_TRUE(context_->init().ok());
        // The context's own bound port is where the peer sends requests. 0 would mean nothing is
        // listening.
        port_ = context_->getStack()->port();
        ASSERT_NE(port_, 0);
    }
    // Members are destroyed in reverse order, which would destroy context_ last. Resetting it here
    // comes first, before mu_ and events_, which its callback uses, are destroyed.
    void TearDown() override { context_.reset(); }

    // The next event of that type (others are skipped); null after the timeout.
    std::shared_ptr<KqSipEvent> next_event(EventType type, int timeout_ms = 3000) {
        std::unique_lock<std::mutex> lock(mu_);
        std::shared_ptr<KqSipEvent> found;
        // The predicate is checked once before any waiting, so events already queued are found at
        // once. Events of other types are popped and thrown away, so a later call cannot see them.
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            while (!events_.empty()) {
                auto ev = events_.front();
                events_.pop_front();
                if (ev->getEventType() == static_cast<int>(type)) {
                    found = ev;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::string device_uri() {
        // Requests sent to this URI arrive at the UdpPeer's socket on loopback.
        return "sip:" + std::string(kDevice) + "@127.0.0.1:" + std::to_string(peer_.port());
    }
    std::string platform_uri() { return "sip:" + std::string(kPlatform) + "@3402000000"; }

    // A request from the device to the context.
    std::string device_request(const std::string& method, const std::string& via_host_params,
                               const std::string& extra = "", const std::string& body = "") {
        static int n = 0;
        ++n;
        // The request URI targets the context's port. The Via sent-by and params come from the
        // caller, so tests can vary them. Content-Length is the body's size.
        return method + " sip:" + kPlatform + "@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\n" +
               "Via: SIP/2.0/UDP " + via_host_params + ";branch=z9hG4bKdev" + std::to_string(n) + "x" +
               std::to_string(reinterpret_cast<uintptr_t>(this)) + "\n" + "From: <sip:" + kDevice +
               "@3402000000>;tag=d" + std::to_string(n) + "\nTo: <sip:" + kPlatform + "@3402000000>\n" +
               "Call-ID: c" + std::to_string(n) + "@127.0.0.1\nCSeq: 1 " + method + "\nMax-Forwards: 70\n" +
               extra + "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
    }

    std::shared_ptr<KqSipContext> context_;
    KqSipSender sender_;
    UdpPeer peer_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    // The context callback fills this and next_event drains it, both under mu_.
    std::deque<std::shared_ptr<KqSipEvent>> events_;
};

TEST_F(SenderLoopback, SignedMessageRequestAndItsAnswer) {
    const std::string key = "Kq35114VkekAbcd1";
    // With a key stored for kDevice, the request to that device is signed with Date and Note
    // headers.
    sender_.set_device_vkek(kDevice, key);
    const std::string body = "<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType></Query>";
    int tid = sender_.SendSipMessageRequest(context_, kDevice, device_uri(), platform_uri(), body);
    ASSERT_GT(tid, 0);

    // receive_message parses one datagram. last_text keeps its raw text for the header checks
    // below.
    Msg m(peer_.receive_message());
    ASSERT_TRUE(m) << peer_.last_text;
    EXPECT_STREQ(m->sip_method, "MESSAGE");
    EXPECT_EQ(content_type(m.get()), "Application/MANSCDP+xml");
    EXPECT_EQ(body_of(m.get()), body);

    // The device checks the Note over the header text it received.
    auto raw = sipstack::RawHeaders::parse(peer_.last_text);
    std::string call_id = raw.get("Call-ID");
    call_id = call_id.substr(0, call_id.find('@'));
    const std::string date = raw.get("Date");
    // The expected format is four-digit year, month, day, 'T', time, then three-digit
    // milliseconds.
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << date;
    // The SM3 input joins the method, From, To, the Call-ID prefix, Date, the key and the body, in
    // that order and with no separators.
    const std::string nonce = base64Encode(
        kq_sm3_digest("MESSAGE" + raw.get("From") + raw.get("To") + call_id + date + key + body));
    EXPECT_EQ(raw.get("Note"), "Digest nonce=\"" + nonce + "\",algorithm=SM3");

    // A 200 sent back to the context must produce a kMessageAnswered event with the tid that
    // SendSipMessageRequest returned.
    peer_.send_to(port_, answer_to(peer_.last_text, 200));
    auto ev = next_event(EventType::kMessageAnswered);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->getEventTid(), tid);
    EXPECT_EQ(ev->getEventResponseStatus(), 200);
}

TEST_F(SenderLoopback, UnsignedMessageWithoutBody) {
    // No key was set for this device id, so nothing is signed. An empty body also leaves
    // Content-Type out.
    int tid =
        sender_.SendSipMessageRequest(context_, "34020000001320000077", device_uri(), platform_uri(), "");
    ASSERT_GT(tid, 0);
    Msg m(peer_.receive_message());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content_type, nullptr);
    EXPECT_EQ(body_of(m.get()), "");
    EXPECT_EQ(header(m.get(), "Date"), "<none>");
    EXPECT_EQ(header(m.get(), "Note"), "<none>");
}

TEST_F(SenderLoopback, MessageAnswerCarriesReceived) {
    // Whether or not the Via host is the source address, the answer's top Via names it once.
    const std::string vias[] = {"127.0.0.1:" + std::to_string(peer_.port()), "192.0.2.7:5060;rport"};
    for (const std::string& via : vias) {
        SCOPED_TRACE(via);
        peer_.send_to(port_,
                      device_request("MESSAGE", via, "Content-Type: Application/MANSCDP+xml\n", "<Notify/>"));
        auto ev = next_event(EventType::kMessageNew);
        ASSERT_TRUE(ev);
        std::string b;
        EXPECT_TRUE(ev->getEventRequestBody(b));
        EXPECT_EQ(b, "<Notify/>");
        // The answer is built from the event alone. The context is reached through the event.
        ASSERT_EQ(sender_.SendSipMessageAnswer(ev, 200, ""), 0);
        Msg m(peer_.receive_message());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, 200);
        std::string top = sipstack::RawHeaders::parse(peer_.last_text).get("Via");
        EXPECT_NE(top.find("received=127.0.0.1"), std::string::npos) << top;
        EXPECT_EQ(top.find("received="), top.rfind("received=")) << top;
    }
}

// The address of a REGISTER is where its datagram came from, whatever its top Via names: with or
// without rport, a port, a maddr, another host, or rport and received values of its own.
TEST_F(SenderLoopback, RegisterAddressIsTheDatagramsSource) {
    // Every case has the same true source: the peer's socket on 127.0.0.1. Each Via tries to
    // mislead through its host, port, maddr, rport or received values, including an rport that is
    // not a number.
    const char* const vias[] = {
        "192.168.1.10:5062;rport",
        "127.0.0.1:5062",
        "127.0.0.1",
        "10.9.9.9:5062",
        "127.0.0.1:5062;maddr=10.9.9.9",
        "10.9.9.9:5062;maddr=10.9.9.8;rport",
        "127.0.0.1:5062;rport=5070",
        "127.0.0.1:5062;received=10.9.9.9;rport=5070",
        "127.0.0.1:5062;rport=abc",
    };
    for (const char* via : vias) {
        SCOPED_TRACE(via);
        peer_.send_to(port_, device_request("REGISTER", via, "Expires: 3600\n"));
        auto ev = next_event(EventType::kMessageNew);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->getEventExpires(), 3600);
        std::string ip;
        uint16_t port = 0;
        // Returns 0, and fills ip and port from the datagram's source rather than from the Via.
        ASSERT_EQ(sender_.getRegisterIPPort(ev, ip, port), 0);
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(port, peer_.port());
    }
}

TEST_F(SenderLoopback, RegisterAnswers) {
    const std::string via = "127.0.0.1:" + std::to_string(peer_.port()) + ";rport";
    // Mode 2 with empty random1 and algorithm gives a challenge holding a freshly generated
    // random1. The 401 answer must carry this exact text.
    const std::string www = KqSipSender().build_www_authenticate_35114(2, "", "");
    struct Case {
        int status;
        std::string www;
        std::string security_info;
        bool has_expires;
    } cases[] = {
        {401, www, "", false},
        {200, "", "Unidirection cryptkey=\"CK\",algorithm=\"A:SM2;H:SM3\"", true},
        {500, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        peer_.send_to(port_, device_request("REGISTER", via, "Expires: 3600\n"));
        auto ev = next_event(EventType::kMessageNew);
        ASSERT_TRUE(ev);
        ASSERT_EQ(sender_.SendSipRegisterAnswer(ev, c.status, 3600, c.www, c.security_info), 0);
        Msg m(peer_.receive_message());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, c.status);
        auto raw = sipstack::RawHeaders::parse(peer_.last_text);
        // Written verbatim: random1 survives.
        EXPECT_EQ(raw.get("WWW-Authenticate"), c.www);
        EXPECT_EQ(raw.get("SecurityInfo"), c.security_info);
        EXPECT_EQ(raw.get("Expires"), c.has_expires ? "3600" : "");
        // Date, like Expires, appears only on the 200 answer.
        EXPECT_EQ(raw.find("Date") != nullptr, c.has_expires);
    }
}

TEST_F(SenderLoopback, InviteAckAndBye) {
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const std::string from = "<sip:" + std::string(kPlatform) + "@127.0.0.1:" + std::to_string(port_) + ">";
    // The two extra headers are passed in the order X-B then X-A, and each must arrive with its
    // value.
    int cid = sender_.SendCallINVITE(context_, "", device_uri(), from, "", "34020000001320000001:0,x:0", sdp,
                                     {{"X-B", "2"}, {"X-A", "1"}});
    ASSERT_GT(cid, 0);
    Msg invite(peer_.receive_message());
    ASSERT_TRUE(invite);
    const std::string invite_text = peer_.last_text;
    EXPECT_STREQ(invite->sip_method, "INVITE");
    EXPECT_EQ(osip_list_size(&invite->contacts), 1);
    // The Contact is the from text exactly as given, and there is only one.
    EXPECT_EQ(sipstack::RawHeaders::parse(invite_text).get("Contact"), from);
    EXPECT_EQ(content_type(invite.get()), "application/sdp");
    EXPECT_EQ(body_of(invite.get()), sdp);
    EXPECT_EQ(header(invite.get(), "X-A"), "1");
    EXPECT_EQ(header(invite.get(), "X-B"), "2");
    EXPECT_EQ(header(invite.get(), "Note"), "<none>");  // no device id, no signature

    // The 200 includes a Contact, so the dialog has a remote target for the ACK and BYE below.
    peer_.send_to(port_, answer_to(invite_text, 200, "Contact: <" + device_uri() + ">\n"));
    auto answered = next_event(EventType::kCallAnswered);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->getEventCid(), cid);
    const int did = answered->getEventDid();
    // A dialog id above 0 is needed for both SendCallACK and CallTerminate.
    ASSERT_GT(did, 0);

    ASSERT_EQ(sender_.SendCallACK(context_, "", did, ""), 0);
    Msg ack(peer_.receive_message());
    ASSERT_TRUE(ack);
    EXPECT_STREQ(ack->sip_method, "ACK");

    // The dialog is confirmed, so ending the call sends BYE to the device.
    ASSERT_EQ(sender_.CallTerminate(context_, "ignored", cid, did), 0);
    Msg bye(peer_.receive_message());
    ASSERT_TRUE(bye);
    EXPECT_STREQ(bye->sip_method, "BYE");
}

// Header values that carry outside text (a channel's name from its device's catalog, an id, a peer's
// answer) lose their control characters: a CR LF in one cannot end it and add a header of its own.
TEST_F(SenderLoopback, OutsideTextInHeadersLosesItsControlCharacters) {
    const std::string from = "<sip:" + std::string(kPlatform) + "@127.0.0.1:" + std::to_string(port_) + ">";
    // In this order, each request answered at once: no retransmission reaches the next case.
    struct Sent {
        const char* what;
        std::function<bool()> send;
        std::vector<std::pair<std::string, std::string>> want;  // header, value as it must arrive
    } cases[] = {
        {"REGISTER answer",
         [&] {
             peer_.send_to(port_, device_request("REGISTER", "127.0.0.1:" + std::to_string(peer_.port()),
                                                 "Expires: 3600\n"));
             auto ev = next_event(EventType::kMessageNew);
             // The SecurityInfo value has a CR LF inside it, followed by what would be a header
             // line of its own.
             return ev && sender_.SendSipRegisterAnswer(ev, 200, 3600, "",
                                                        "Bidirection deviceid=\"a\r\nX-Injected: 1\"") == 0;
         },
         {{"SecurityInfo", "Bidirection deviceid=\"aX-Injected: 1\""}, {"Expires", "3600"}}},
        {"SUBSCRIBE",
         [&] {
             return sender_.SendSipSubscribe_InitialSubscribe(context_, "", device_uri(), platform_uri(),
                                                              "Catalog\r\nX-Injected: 2", "<Query/>", 600, "",
                                                              {{"X-Sub", "v\r\nX-Injected: 3"}}) > 0;
         },
         {{"Event", "CatalogX-Injected: 2"}, {"X-Sub", "vX-Injected: 3"}, {"Expires", "600"}}},
        {"INVITE",
         [&] {
             // Control characters are placed in the Subject and extra header values, including a
             // lone LF and \x01. Stream-ID has none, and its colons must pass through unchanged.
             return sender_.SendCallINVITE(context_, "", device_uri(), from, "", "ch\r\nX-Injected: 4:0,x:0",
                                           "",
                                           {{"Sender-Name", "cam\r\nX-Injected: 5"},
                                            {"Manufacture", "maker\nX-Injected: 6\x01"},
                                            {"Stream-ID", "stream:a:b"}}) > 0;
         },
         {{"Subject", "chX-Injected: 4:0,x:0"},
          {"Sender-Name", "camX-Injected: 5"},
          {"Manufacture", "makerX-Injected: 6"},
          {"Stream-ID", "stream:a:b"}}},
    };
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send());
        Msg m(peer_.receive_message());
        ASSERT_TRUE(m) << peer_.last_text;
        const auto raw = sipstack::RawHeaders::parse(peer_.last_text);
        // No X-Injected header was parsed from the raw text, so each injected line stayed inside a
        // value.
        EXPECT_EQ(raw.find("X-Injected"), nullptr) << peer_.last_text;
        for (const auto& want : c.want) EXPECT_EQ(raw.get(want.first), want.second) << want.first;
        // The SUBSCRIBE is answered so its transaction stops. The INVITE is the last case and
        // needs no answer.
        if (MSG_IS_SUBSCRIBE(m.get()))
            peer_.send_to(port_,
                          answer_to(peer_.last_text, 200, "Expires: 600\nContact: <" + device_uri() + ">\n"));
    }
}

TEST_F(SenderLoopback, AckForUnknownDialogFails) {
    LogCapture log;
    // No dialog has this id, so no ACK can be built. The call returns -1 and logs the build error
    // once.
    EXPECT_EQ(sender_.SendCallACK(context_, "", 987654321, ""), -1);
    EXPECT_EQ(log.count("Device ACK 构建失败", google::GLOG_ERROR), 1);
}

TEST_F(SenderLoopback, CallAnswerWithoutBody) {
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nt=0 0\r\n";
    peer_.send_to(port_,
                  device_request("INVITE", "127.0.0.1:" + std::to_string(peer_.port()),
                                 "Contact: <" + device_uri() + ">\nContent-Type: application/sdp\n", sdp));
    auto ev = next_event(EventType::kCallInvite);
    ASSERT_TRUE(ev);
    // A 488 with an empty body must go out with no body and no Content-Type.
    EXPECT_EQ(sender_.SendCallAnswer(ev, 488, ""), 0);
    Msg m(peer_.receive_message());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 488);
    EXPECT_EQ(body_of(m.get()), "");
    EXPECT_EQ(m->content_type, nullptr);
}

TEST_F(SenderLoopback, CallAnswerWithSdp) {
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nt=0 0\r\n";
    peer_.send_to(port_,
                  device_request("INVITE", "127.0.0.1:" + std::to_string(peer_.port()),
                                 "Contact: <" + device_uri() + ">\nContent-Type: application/sdp\n", sdp));
    auto ev = next_event(EventType::kCallInvite);
    ASSERT_TRUE(ev);
    EXPECT_EQ(sender_.SendCallAnswer(ev, 200, sdp), 0);
    Msg m(peer_.receive_message());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 200);
    // A non-empty answer body gets the SDP content type.
    EXPECT_EQ(content_type(m.get()), "application/sdp");
    EXPECT_EQ(body_of(m.get()), sdp);
}

TEST_F(SenderLoopback, SubscribeInitialAndRemove) {
    const std::string body = "<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType></Query>";
    int sid = sender_.SendSipSubscribe_InitialSubscribe(context_, "", device_uri(), platform_uri(), "Catalog",
                                                        body, 600, "", {{"X-Sub", "1"}});
    ASSERT_GT(sid, 0);
    Msg m(peer_.receive_message());
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->sip_method, "SUBSCRIBE");
    auto raw = sipstack::RawHeaders::parse(peer_.last_text);
    EXPECT_EQ(raw.get("Event"), "Catalog");
    EXPECT_EQ(raw.get("Expires"), "600");
    EXPECT_EQ(raw.get("X-Sub"), "1");
    EXPECT_EQ(content_type(m.get()), "Application/MANSCDP+xml");
    EXPECT_EQ(body_of(m.get()), body);

    // The answer carries Expires and a Contact so that a dialog forms. Its id is used by the
    // refresh and the removal below.
    peer_.send_to(port_, answer_to(peer_.last_text, 200, "Expires: 600\nContact: <" + device_uri() + ">\n"));
    auto ev = next_event(EventType::kSubscriptionAnswered);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->getEventSid(), sid);
    ASSERT_GT(ev->getEventDid(), 0);

    // The refresh is sent in the dialog and passes no extra headers. Its matching Call-ID, checked
    // below, shows it stayed in the same dialog.
    EXPECT_EQ(
        sender_.SendSipSubscribe_refreshSubscribe(context_, "", ev->getEventDid(), "Catalog", body, 600, {}),
        0);
    Msg refresh(peer_.receive_message());
    ASSERT_TRUE(refresh);
    EXPECT_STREQ(refresh->sip_method, "SUBSCRIBE");
    auto rraw = sipstack::RawHeaders::parse(peer_.last_text);
    EXPECT_EQ(rraw.get("Event"), "Catalog");
    EXPECT_EQ(rraw.get("Expires"), "600");
    EXPECT_EQ(rraw.get("Call-ID"), raw.get("Call-ID"));

    EXPECT_EQ(sender_.SipSubscribeRemove(context_, ev->getEventDid()), 0);
}

}  // namespace

namespace {

// Over TCP the answer goes back on the device's connection, and later requests to the device reuse it.
TEST(SenderTcp, RegisterAnswerAndMessageOnTheDeviceConnection) {
    Counter got;
    std::mutex mu;
    std::shared_ptr<KqSipEvent> registered;
    // The callback keeps only the latest kMessageNew event. Other event types are ignored.
    auto context = std::make_shared<KqSipContext>(6, 0, [&](std::shared_ptr<KqSipEvent> ev) {
        if (ev->getEventType() != static_cast<int>(EventType::kMessageNew)) return;
        std::lock_guard<std::mutex> lock(mu);
        registered = ev;
        got.add();
    });
    ASSERT_TRUE(context->init().ok());
    // The peer connects to the same port the stack listens on, so the REGISTER arrives over this
    // connection.
    TcpPeer peer(context->getStack()->port());
    ASSERT_TRUE(peer.connected());
    // The Via names port 5099. The address checked below is still the connection's real local
    // port.
    peer.send(std::string("REGISTER sip:34020000002000000001@3402000000 SIP/2.0\n") +
              "Via: SIP/2.0/TCP 127.0.0.1:5099;rport;branch=z9hG4bKtcp1\n"
              "From: <sip:34020000001320000001@3402000000>;tag=t1\n"
              "To: <sip:34020000001320000001@3402000000>\n"
              "Call-ID: tcp1\nCSeq: 1 REGISTER\nMax-Forwards: 70\nExpires: 3600\nContent-Length: 0\n\n");
    ASSERT_TRUE(got.wait_for(1));
    std::shared_ptr<KqSipEvent> ev;
    {
        std::lock_guard<std::mutex> lock(mu);
        ev = registered;
    }
    EXPECT_EQ(ev->getSipProtocol(), 6);

    KqSipSender sender;
    std::string ip;
    uint16_t port = 0;
    ASSERT_EQ(sender.getRegisterIPPort(ev, ip, port), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, peer.local_port());

    ASSERT_EQ(sender.SendSipRegisterAnswer(ev, 200, 3600, "", ""), 0);
    std::string answer = peer.receive();
    // rfind at position 0 returning 0 means the text starts with the status line.
    EXPECT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
    EXPECT_EQ(sipstack::RawHeaders::parse(answer).get("Expires"), "3600");

    // The target is built from the register address with transport=tcp, so the MESSAGE goes out
    // over the device's open connection and arrives on the same peer.
    const std::string to = "sip:34020000001320000001@" + ip + ":" + std::to_string(port) + ";transport=tcp";
    ASSERT_GT(
        sender.SendSipMessageRequest(context, "", to, "sip:34020000002000000001@3402000000", "<Query/>"), 0);
    std::string request = peer.receive();
    EXPECT_EQ(request.rfind("MESSAGE sip:34020000001320000001@", 0), 0u) << request;
    EXPECT_NE(request.find("<Query/>"), std::string::npos);
}

}  // namespace
