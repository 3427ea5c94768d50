// GbsServer's options, filter, pending MESSAGE closures, the MESSAGE signature check and the
// challenge table.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/jz_encode.h"
#include "common/jz_time.h"
#include "sip/gb35114_text.h"
#include "gbs_server_fixture.h"
#include "sip/KqGmssl.h"
#include "unit/sip/sip_test_util.h"

using namespace gbs_test;

TEST(GbsServerOptions, FromTheGbConfiguration) {
    struct Case {
        const char* auth;
        const char* id;
        const char* expires;
        const char* keepalive_interval;
        const char* timeout_times;
        int32_t want_auth;
        const char* want_realm;
        int32_t want_expires;
        int32_t want_interval;
        int32_t want_times;
    };
    // The rows fix the parsing rules. "bidirection" gives 3, "unidirection" 2, "none" 0; "digest"
    // and the capitalised "Bidirection" both give 1, so the match is case-sensitive. The realm is
    // the first ten characters of the id, or the whole id when it is shorter. An unreadable or
    // empty expires gives 3600, while " 42s" reads as 42. An empty interval gives 60, but -7 is
    // kept. An unreadable or oversized timeout count gives 3.
    const Case cases[] = {
        {"bidirection", "34020000002000000001", "7200", "30", "5", 3, "3402000000", 7200, 30, 5},
        {"Bidirection", "34020000", "abc", "", "x", 1, "34020000", 3600, 60, 3},
        {"none", "3402000000", " 42s", "-7", "99999999999", 0, "3402000000", 42, -7, 3},
        {"unidirection", "", "", "60", "3", 2, "", 3600, 60, 3},
        {"digest", "34020000002000000001", "3600", "60", "3", 1, "3402000000", 3600, 60, 3},
    };
    for (const Case& c : cases) {
        // The auth and expires strings differ in every row, so a failure can be traced to its row.
        SCOPED_TRACE(std::string(c.auth) + " " + c.expires);
        kestrolan::kq::GBConfigInfo config;
        config.set_auth(c.auth);
        config.set_id(c.id);
        config.set_private_ip("10.1.2.3");
        config.set_password("pw");
        config.set_expires(c.expires);
        config.set_keepalive_interval(c.keepalive_interval);
        config.set_keepalive_timeout_times(c.timeout_times);
        auto s = std::make_shared<GbsServer>();
        // Before apply_config the options hold the expected defaults: not started, auth type 1 and
        // expires 86400. Each row builds a new server, so no row sees options left by an earlier
        // one.
        EXPECT_FALSE(s->options().started);
        EXPECT_EQ(s->options().auth_type, 1);
        EXPECT_EQ(s->options().expires, 86400);
        s->apply_config(config);
        const GbsServer::Options_t& o = s->options();
        EXPECT_TRUE(o.started);
        EXPECT_EQ(o.auth_type, c.want_auth);
        EXPECT_EQ(o.id, c.id);
        EXPECT_EQ(o.realm, c.want_realm);
        EXPECT_EQ(o.ip, "10.1.2.3");
        EXPECT_EQ(o.password, "pw");
        EXPECT_EQ(o.expires, c.want_expires);
        // subscribe_expires is not taken from the configuration; it stays at 600 in every row.
        EXPECT_EQ(o.subscribe_expires, 600);
        EXPECT_EQ(o.keepalive_interval, c.want_interval);
        EXPECT_EQ(o.keepalive_timeout_times, c.want_times);
        // The platform IP and id getters return the same private_ip and id that the options hold.
        EXPECT_EQ(s->getPaltformDevcieIP(), "10.1.2.3");
        EXPECT_EQ(s->getPlatformDeviceId(), c.id);
    }
}

TEST(GbsServerOptions, PlatformSipUri) {
    auto s = GbsServer::constructor();
    EXPECT_EQ(s->getPlatformSipUri(World::get()->context),
              "sip:" + std::string(kPlatformId) +
                  "@127.0.0.1:" + std::to_string(World::get()->context.lock()->getPort()));
    // With an empty weak pointer there is no context to ask, and the port is 5060.
    EXPECT_EQ(s->getPlatformSipUri(KqSipContext::WPtr()),
              "sip:" + std::string(kPlatformId) + "@127.0.0.1:5060");
}

TEST(GbsServerFilter, TakesOnlyRequestsNamingThePlatform) {
    struct Case {
        const char* uri_user;
        const char* from_user;
        const char* to_user;
        bool taken;
    };
    const std::string p = kPlatformId;
    // A request is taken when the platform id is the request-URI user, the From user or the To
    // user; any one of them is enough. The last row names the platform id exactly in no position,
    // so near-miss ids are not taken.
    const Case cases[] = {
        {kPlatformId, "34020000001320000001", "34020000001320000001", true},
        {"34020000001320000009", kPlatformId, "34020000001320000001", true},
        {"34020000001320000009", "34020000001320000001", kPlatformId, true},
        {"34020000001320000009", "34020000001320000001", "34020000001320000001", false},
        {"3402000000200000000", "340200000020000000011", "x", false},
    };
    auto s = GbsServer::constructor();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri_user) + " " + c.from_user + " " + c.to_user);
        // Each event is a bodiless REGISTER in which only the three user parts change between
        // rows.
        auto ev = make_event(sipstack::EventType::kMessageNew,
                             std::string("REGISTER sip:") + c.uri_user +
                                 "@3402000000 SIP/2.0\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bKf1\n"
                                 "From: <sip:" +
                                 c.from_user +
                                 "@3402000000>;tag=1\n"
                                 "To: <sip:" +
                                 c.to_user +
                                 "@3402000000>\n"
                                 "Call-ID: f1\nCSeq: 1 REGISTER\nContent-Length: 0\n\n");
        EXPECT_EQ(s->sip_message_filter(ev), c.taken);
    }
}

// ---------------------------------------------------------------------------------------------------
// MESSAGE signature

namespace {

// kKeyedDevice is the From user of every message_text request. Giving it a key with
// set_device_vkek is what turns signature checking on.
const char kKeyedDevice[] = "34020000001320005001";
// kKey is the key mixed into the SM3 digest by right_nonce.
const char kKey[] = "AbCdEfGh12345678";

std::string message_text(const std::string& extra, const std::string& body) {
    // `extra` header lines go after CSeq, and Content-Length is the body's byte count, so any body
    // stays consistent. Lines end in a bare "\n".
    return "MESSAGE sip:" + std::string(kPlatformId) +
           "@3402000000 SIP/2.0\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bKm1\n"
           "From: <sip:" +
           kKeyedDevice +
           "@3402000000>;tag=abc\n"
           "To: <sip:" +
           kPlatformId +
           "@3402000000>\n"
           "Call-ID: 77@127.0.0.1\nCSeq: 20 MESSAGE\n" +
           extra + "Content-Type: Application/MANSCDP+xml\nContent-Length: " + std::to_string(body.size()) +
           "\n\n" + body;
}

// The Note nonce over the Call-ID as sent, or over the part the device chose to sign.
std::string right_nonce(const std::string& date, const std::string& body,
                        const std::string& signed_call_id = "77@127.0.0.1") {
    // The digest input joins these parts with no separators: method, From with tag, To, the signed
    // Call-ID part, Date, key and body. The nonce is the base64 of the SM3 digest of that input.
    // Changing any one part changes the nonce, which the "body changed" and "other date" rows rely
    // on.
    return base64Encode(kq_sm3_digest("MESSAGE<sip:" + std::string(kKeyedDevice) + "@3402000000>;tag=abc<sip:" +
                                      kPlatformId + "@3402000000>" + signed_call_id + date + kKey + body));
}

std::string note(const std::string& date, const std::string& nonce) {
    // The nonce is quoted and followed by algorithm=SM3, in the shape the check accepts. The
    // failure rows write their variants by hand.
    return "Date: " + date + "\nNote: Digest nonce=\"" + nonce + "\",algorithm=SM3\n";
}

}  // namespace

// Run in order: a case may replay what an earlier one had accepted.
TEST(GbsServerMessageAuth, NoteTable) {
    KqSipSender keys;
    // This gives the device a key so that check_message_auth verifies its MESSAGEs. The key is
    // cleared again at the end, so DeviceWithoutKeyIsNotChecked later sees the device without one.
    keys.set_device_vkek(kKeyedDevice, kKey);
    const std::string body = "<Notify><CmdType>Keepalive</CmdType></Notify>";
    const std::string date = gb35114::date_now();
    // The nonce is computed once and shared by several rows. That is why the second row is a
    // replay of the first.
    const std::string nonce = right_nonce(date, body);
    // 301 seconds back or ahead falls just outside the 300-second window that SignedMessageWindow
    // is shown to use below. 290 seconds back stays inside it, with 10 seconds spare for the
    // test's own run time.
    const std::string stale_date = formatTimeSec("%Y-%m-%dT%H:%M:%S.000", nowSeconds(0) - 301);
    const std::string early_date = formatTimeSec("%Y-%m-%dT%H:%M:%S.000", nowSeconds(0) + 301);
    const std::string edge_date = formatTimeSec("%Y-%m-%dT%H:%M:%S.000", nowSeconds(0) - 290);
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        std::string want;  // "" = success
    };
    const Case cases[] = {
        {"right", note(date, nonce), body, ""},
        {"the same again", note(date, nonce), body, "权限错误,重复的签名"},
        {"signed over the Call-ID's number part", note(date, right_nonce(date, body, "77")), body, ""},
        {"signed over another number part", note(date, right_nonce(date, body, "78")), body,
         "权限错误,nonce错误"},
        {"Date older than the window", note(stale_date, right_nonce(stale_date, body)), body,
         "权限错误,Date超出有效时间"},
        {"Date ahead of the window", note(early_date, right_nonce(early_date, body)), body,
         "权限错误,Date超出有效时间"},
        {"Date inside the window", note(edge_date, right_nonce(edge_date, body)), body, ""},
        {"Date unreadable", note("yesterday", right_nonce("yesterday", body)), body,
         "权限错误,Date超出有效时间"},
        {"no Date", "Note: Digest nonce=\"" + nonce + "\",algorithm=SM3\n", body, "权限错误,未发现Date头域"},
        {"no Note", "Date: " + date + "\n", body, "权限错误,未发现Note头域"},
        {"no nonce", "Date: " + date + "\nNote: Digest opaque=\"" + nonce + "\",algorithm=SM3\n", body,
         "权限错误,未发现nonce"},
        {"no algorithm after the nonce", "Date: " + date + "\nNote: Digest nonce=\"" + nonce + "\"\n", body,
         "权限错误,未发现algorithm"},
        {"quoted parameter before the nonce",
         "Date: " + date + "\nNote: Digest realm=\"x\",nonce=\"" + nonce + "\",algorithm=SM3\n", body,
         "权限错误,nonce错误"},
        {"body changed", note(date, nonce), "<Notify><CmdType>KeepaLive</CmdType></Notify>",
         "权限错误,nonce错误"},
        {"other date", note("2026-12-12T10:00:01.000", nonce), body, "权限错误,nonce错误"},
    };
    auto s = GbsServer::constructor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure is expected as code -1, with a message that names its cause.
        SStatus st = s->check_message_auth(
            make_event(sipstack::EventType::kMessageNew, message_text(c.headers, c.body)));
        // An empty `want` marks a row expected to pass.
        if (c.want.empty()) {
            EXPECT_TRUE(st.ok()) << st.message();
        } else {
            EXPECT_EQ(st.code(), -1);
            EXPECT_EQ(st.message(), c.want);
        }
    }
    // The key is cleared so later tests see kKeyedDevice without one.
    keys.set_device_vkek(kKeyedDevice, "");
}

TEST(GbsServerMessageAuth, DeviceWithoutKeyIsNotChecked) {
    auto s = GbsServer::constructor();
    auto ev =
        make_event(sipstack::EventType::kMessageNew,
                   message_text("Date: x\nNote: Digest nonce=\"garbage\",algorithm=SM3\n", "<Notify/>"));
    // The device has no key here, so the garbage Date and nonce are never checked and the MESSAGE
    // passes.
    EXPECT_TRUE(s->check_message_auth(ev).ok());
}

// A REGISTER and a plain keepalive MESSAGE are handled on the SIP thread: a signed keepalive (public-key
// work), other MESSAGEs (Responses reach handlers that may block) and other requests go to tasks.
TEST(GbsServerQuickEvents, RegistersAndUnsignedKeepalives) {
    struct Case {
        const char* what;
        sipstack::EventType type;
        std::string request;
        bool keyed;
        bool quick;
    };
    // This is a keepalive body as a device sends it, with an XML declaration and an SN.
    const std::string keepalive = "<?xml version=\"1.0\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>7</SN>\n</Notify>";
    std::string registration = message_text("", keepalive);
    // The seven characters "MESSAGE" are replaced to give a REGISTER request line. The keepalive
    // body stays, so only the method marks the request as a REGISTER.
    registration.replace(0, 7, "REGISTER");
    // The CSeq method must change as well; 10 is the length of "20 MESSAGE".
    registration.replace(registration.find("20 MESSAGE"), 10, "20 REGISTER");
    // A keyed device's keepalive is not quick, but its REGISTER still is. A Response body and an
    // empty body are not quick. The same keepalive arriving as kCallMessageNew, inside a dialog,
    // is not quick.
    const Case cases[] = {
        {"keepalive", sipstack::EventType::kMessageNew, message_text("", keepalive), false, true},
        {"keepalive of a device with a key", sipstack::EventType::kMessageNew, message_text("", keepalive), true, false},
        {"catalog answer", sipstack::EventType::kMessageNew,
         message_text("", "<Response><CmdType>Catalog</CmdType><SN>7</SN></Response>"), false, false},
        {"no body", sipstack::EventType::kMessageNew, message_text("", ""), false, false},
        {"REGISTER", sipstack::EventType::kMessageNew, registration, false, true},
        {"REGISTER of a device with a key", sipstack::EventType::kMessageNew, registration, true, true},
        {"keepalive in a dialog", sipstack::EventType::kCallMessageNew, message_text("", keepalive), false, false},
    };
    auto s = GbsServer::constructor();
    KqSipSender keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is set or cleared on every row, so each row sees only its own key state.
        keys.set_device_vkek(kKeyedDevice, c.keyed ? kKey : "");
        EXPECT_EQ(s->handles_quickly(make_event(c.type, c.request)), c.quick);
    }
    keys.set_device_vkek(kKeyedDevice, "");
}

// The 2xx to a sent MESSAGE is quick only when its closure acts on failure alone.
TEST(GbsServerQuickEvents, AnswersWhoseClosureActsOnlyOnFailure) {
    struct Case {
        const char* what;
        sipstack::EventType type;
        int closure;  // 0 none, 1 acting on success too, 2 acting only on failure
        bool quick;
    };
    // Only a 2xx answer whose closure is flagged as acting on failure alone is quick. A failure
    // answer is not quick even with that closure.
    const Case cases[] = {
        {"2xx, closure acting only on failure", sipstack::EventType::kMessageAnswered, 2, true},
        {"2xx, closure acting on success", sipstack::EventType::kMessageAnswered, 1, false},
        {"2xx, no closure", sipstack::EventType::kMessageAnswered, 0, false},
        {"failure, closure acting only on failure", sipstack::EventType::kMessageRequestfailure, 2, false},
    };
    auto s = GbsServer::constructor();
    int tid = 900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh transaction id, so a row cannot find a closure left by another
        // row.
        ++tid;
        // The event carries both the sent request and the 200 answer text.
        auto ev = make_event(c.type, message_text("", "<Query/>"),
                             "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bKm1\n"
                             "From: <sip:34020000001320005001@3402000000>;tag=abc\n"
                             "To: <sip:34020000002000000001@3402000000>;tag=x\n"
                             "Call-ID: 77@127.0.0.1\nCSeq: 20 MESSAGE\nContent-Length: 0\n\n");
        // Closures are looked up by transaction id, so the event's tid must equal the one the
        // closure is added under.
        ev->getEvent()->tid = tid;
        if (c.closure != 0) {
            // The second argument is true for closure kind 2, which marks the closure as acting
            // only on failure.
            s->pending_responses().add_closure(
                tid, std::make_shared<GbsMessageClosure>([](bool, std::shared_ptr<KqSipEvent>) {}, c.closure == 2));
        }
        EXPECT_EQ(s->handles_quickly(ev), c.quick);
        // The closure is removed so nothing stays parked in the server after the row.
        s->pending_responses().remove_closure(tid);
    }
}

// ---------------------------------------------------------------------------------------------------
// Pending MESSAGE closures, through the context and a device socket

namespace {

// Outcome is shared between the test thread and the thread that runs the closure. mu guards every
// field, and cv wakes waiters after each run.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool ok = false;
    bool had_event = false;
};

std::shared_ptr<MessageClosure> recording(std::shared_ptr<Outcome> out) {
    // Each run counts itself and records the ok flag and whether an event came with it. notify_all
    // is called while the lock is still held.
    return std::make_shared<GbsMessageClosure>([out](bool ok, std::shared_ptr<KqSipEvent> ev) {
        std::lock_guard<std::mutex> lock(out->mu);
        ++out->runs;
        out->ok = ok;
        out->had_event = ev != nullptr;
        out->cv.notify_all();
    });
}

bool wait_runs(Outcome& out, int n, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(out.mu);
    // The predicate covers runs that finished before the wait began, as well as spurious wakeups.
    // The result is false on timeout.
    return out.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return out.runs >= n; });
}

// Answers the request text with `status`, echoing the headers a UAC matches on.
std::string answer_to(const std::string& request, int status) {
    // Header names are looked up in lower case. A header missing from the request is simply left
    // out of the answer.
    sipstack::RawHeaders headers = sipstack::RawHeaders::parse(request);
    std::string out = "SIP/2.0 " + std::to_string(status) + " X\n";
    for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
        const std::string* v = headers.find(name);
        if (v) out += std::string(name) + ": " + *v + "\n";
    }
    // A 3xx answer gets a Contact, so that a redirect is still well formed.
    if (status >= 300 && status < 400) out += "Contact: <sip:elsewhere@127.0.0.1:5099>\n";
    return out + "Content-Length: 0\n\n";
}

}  // namespace

TEST(GbsServerSendMessage, ClosureRunsOnceWithTheFinalAnswer) {
    struct Case {
        int status;
        bool ok;
    };
    // Only 200 counts as success; the 3xx, 4xx, 5xx and 6xx finals all report failure.
    const Case cases[] = {{200, true}, {404, false}, {302, false}, {503, false}, {603, false}};
    auto s = GbsServer::constructor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each row uses a new device socket on its own port.
        UdpPeer dev;
        auto out = std::make_shared<Outcome>();
        const std::string to = "sip:34020000001320006001@127.0.0.1:" + std::to_string(dev.port());
        s->send_message(World::get()->context, "34020000001320006001", to, "<Query/>", recording(out));
        std::string request = dev.receive();
        ASSERT_FALSE(request.empty());
        // The request's From carries the platform id at 127.0.0.1.
        EXPECT_NE(request.find("From: <sip:" + std::string(kPlatformId) + "@127.0.0.1:"), std::string::npos)
            << request;
        std::string answer = answer_to(request, c.status);
        // The answer goes to the server's SIP port, where the transaction layer matches it to the
        // request by the echoed headers.
        dev.send_to(World::get()->sip_port, answer);
        ASSERT_TRUE(wait_runs(*out, 1));
        EXPECT_EQ(out->ok, c.ok);
        EXPECT_TRUE(out->had_event);
        // A duplicate final answer finds no closure.
        dev.send_to(World::get()->sip_port, answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(out->runs, 1);
    }
}

TEST(GbsServerSendMessage, FailedSendRunsTheClosureAtOnce) {
    auto s = GbsServer::constructor();
    auto out = std::make_shared<Outcome>();
    // The count of parked closures is noted first, so the check below does not depend on what
    // other tests left parked.
    size_t pending = s->pending_responses().size();
    // With an empty context the send fails, and the closure must already have run when
    // send_message returns: ok is false and no event comes with it.
    s->send_message(KqSipContext::WPtr(), "34020000001320006002", "sip:34020000001320006002@127.0.0.1:5099",
                    "<Query/>", recording(out));
    EXPECT_EQ(out->runs, 1);
    EXPECT_FALSE(out->ok);
    EXPECT_FALSE(out->had_event);
    // A failed send parks nothing.
    EXPECT_EQ(s->pending_responses().size(), pending);
    // Without a closure nothing runs and nothing is parked.
    s->send_message(KqSipContext::WPtr(), "34020000001320006002", "sip:x@127.0.0.1:5099", "<Query/>",
                    nullptr);
    EXPECT_EQ(s->pending_responses().size(), pending);
}

namespace {

// A bodiless request of `dev` to the platform (or to `to`) from `from_user`, written as given.
void send_request(UdpPeer& dev, const std::string& method, const std::string& from_user,
                  const std::string& call_id, const std::string& to = kPlatformId,
                  const std::string& to_tag = "") {
    // The branch is built from call_id, so each call_id is a transaction of its own. A To tag is
    // added only when one is given, which makes the request look in-dialog; the 481 row relies on
    // this. Via uses rport and Contact points back to the device's port, so answers reach the
    // socket.
    dev.send_to(World::get()->sip_port,
                method + " sip:" + to + "@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    std::to_string(dev.port()) + ";rport;branch=z9hG4bK" + call_id +
                    "\nFrom: <sip:" + from_user + "@3402000000>;tag=o1\nTo: <sip:" + to + "@3402000000>" +
                    (to_tag.empty() ? std::string() : ";tag=" + to_tag) + "\nCall-ID: " + call_id +
                    "\nCSeq: 1 " + method + "\nContact: <sip:" + from_user + "@127.0.0.1:" +
                    std::to_string(dev.port()) + ">\nMax-Forwards: 70\nContent-Length: 0\n\n");
}

// `id` stands as a device registered from `dev`'s address.
void mark_registered(const std::string& id, UdpPeer& dev) {
    SingleT<GbsDeviceManager>::constructor()->status_manager().update_device_status(
        id, "127.0.0.1", dev.port(), 3600, World::get()->context);
}

// The final answer to that Call-ID within a second (null when none came); the caller frees it. An
// INVITE's earlier refusals, not acknowledged here, come again meanwhile.
osip_message_t* final_answer(UdpPeer& dev, const std::string& call_id) {
    // Each wait lasts at most 100 ms, within a one-second budget. Provisional answers and answers
    // to other Call-IDs are freed and skipped. The first final answer that matches is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        osip_message_t* m = dev.receive_message(100);
        if (!m) continue;
        if (MSG_IS_RESPONSE(m) && m->status_code >= 200 && m->call_id && m->call_id->number &&
            call_id == m->call_id->number)
            return m;
        osip_message_free(m);
    }
    return nullptr;
}

}  // namespace

// What the server does not serve is not its to take: the publisher refuses it at once, with 403 for a
// sender that is no registered device and 405 for what a registered device asks of the platform that
// it does not serve; anything else is left to the SIP layer's own refusals (404, 481).
TEST(GbsServerRouting, UnservedRequestsAreRefusedAtOnce) {
    const std::string registered_id = "34020000001320007002";
    UdpPeer dev;
    mark_registered(registered_id, dev);
    struct Case {
        const char* method;
        const char* from;
        const char* to;  // the request-URI and To user
        const char* to_tag;
        int status;
    };
    // An unknown sender gets 403 whatever the method or target. A registered device asking the
    // platform for INVITE or OPTIONS gets 405. Its INVITE to another id gets 404. INFO with the
    // tag of an unknown dialog gets 481.
    const Case cases[] = {
        {"OPTIONS", "34020000001320007001", kPlatformId, "", 403},
        {"INVITE", "34020000001320007001", kPlatformId, "", 403},
        {"INVITE", "34020000001320007001", "34020000001320007099", "", 403},
        {"SUBSCRIBE", "34020000001320007001", kPlatformId, "", 403},
        {"INVITE", registered_id.c_str(), kPlatformId, "", 405},
        {"OPTIONS", registered_id.c_str(), kPlatformId, "", 405},
        {"INVITE", registered_id.c_str(), "34020000001320007099", "", 404},
        {"INFO", registered_id.c_str(), kPlatformId, "gone1", 481},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each row has its own Call-ID, so retransmitted answers from earlier rows are not taken
        // for this row's answer.
        const std::string call_id = "unserved" + std::to_string(++n);
        SCOPED_TRACE(std::string(c.method) + " from " + c.from + " to " + c.to);
        send_request(dev, c.method, c.from, call_id, c.to, c.to_tag);
        osip_message_t* m = final_answer(dev, call_id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->status_code, c.status);
        std::string allow;
        osip_allow_t* a = nullptr;  // the parser keeps one entry per listed method
        // Allow values are collected until the lookup fails or returns an empty entry.
        for (int pos = 0; osip_message_get_allow(m, pos, &a) >= 0 && a && a->value; ++pos)
            allow += (allow.empty() ? "" : ", ") + std::string(a->value);
        osip_message_free(m);
        // A 405 says what may be asked instead (RFC 3261 8.2.1); the other refusals name no methods.
        EXPECT_EQ(allow, c.status == 405 ? "REGISTER, MESSAGE, NOTIFY" : "");
    }
}

// A device id that holds a control character once its escapes and its UTF-8 are read is refused 400,
// whatever the request and whoever the id would name; a byte of no UTF-8 is no control character, and
// such an id goes on to be challenged (401) or refused as an unknown sender (403).
TEST(GbsServerRouting, DeviceIdWithAControlCharacterIsRefused) {
    const std::string registered_id = "34020000001320007102";
    UdpPeer dev;
    mark_registered(registered_id, dev);
    struct Case {
        const char* method;
        std::string from;
        int status;
    };
    // Percent escapes are decoded first and the UTF-8 read after. CR LF, NUL, the C1 controls, and
    // the line and paragraph separators give 400, whether escaped or raw. A no-break space, a lone
    // 0x85 byte, a cut-short sequence and a complete non-control character go on to 401. The
    // MESSAGE rows append to a registered id: a control suffix gives 400, while a no-break space
    // gives an id that names no registered device, so 403.
    const Case cases[] = {
        {"REGISTER", "34020000001320007101%0D%0Ax", 400},
        {"REGISTER", "34020000001320007101%00x", 400},
        {"REGISTER", "34020000001320007101%C2%85x", 400},     // next line
        {"REGISTER", "34020000001320007101%c2%9b[2J", 400},   // CSI
        {"REGISTER", "34020000001320007101%E2%80%A8x", 400},  // line separator
        {"REGISTER", "34020000001320007101%E2%80%A9x", 400},  // paragraph separator
        {"REGISTER", "34020000001320007101\xc2\x85x", 400},
        {"REGISTER", "34020000001320007101\xe2\x80\xa8x", 400},
        {"REGISTER", "34020000001320007101%C2%A0x", 401},  // no-break space
        {"REGISTER", "34020000001320007101\x85x", 401},
        {"REGISTER", "34020000001320007101%E2%80x", 401},  // U+2028 cut short
        {"REGISTER", "34020000001320007101%E8%AE%BE", 401},
        {"MESSAGE", registered_id + "%C2%85", 400},
        {"MESSAGE", registered_id + "\xe2\x80\xa9", 400},
        {"MESSAGE", registered_id + "%C2%A0", 403},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string call_id = "controlid" + std::to_string(++n);
        // PrintToString escapes the raw bytes, so the trace stays readable.
        SCOPED_TRACE(c.method + (" from " + testing::PrintToString(c.from)));
        send_request(dev, c.method, c.from, call_id);
        osip_message_t* m = final_answer(dev, call_id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->status_code, c.status);
        osip_message_free(m);
    }
}

// A REGISTER that does not say which device it is is refused at once (400), so it holds no place of the
// port; nothing about any device changes.
TEST(GbsServerRouting, RegisterWithoutDeviceIdIsRefused) {
    UdpPeer dev;
    // The From URI has no user part, only a host, so the request names no device.
    dev.send_to(
        World::get()->sip_port,
        "REGISTER sip:" + std::string(kPlatformId) +
            "@127.0.0.1 SIP/2.0\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" +
            std::to_string(dev.port()) +
            ";rport;branch=z9hG4bKnoid1\n"
            "From: <sip:3402000000>;tag=n1\n"
            "To: <sip:" +
            kPlatformId +
            "@3402000000>\n"
            "Call-ID: noid1\nCSeq: 1 REGISTER\nExpires: 3600\nMax-Forwards: 70\nContent-Length: 0\n\n");
    // The first message back is expected to be the final 400, with no provisional answer before
    // it.
    osip_message_t* answer = dev.receive_message(1000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status_code, 400);
    osip_message_free(answer);
}

// ---------------------------------------------------------------------------------------------------
// Challenge table

TEST(RegisterChallenges, BoundToDeviceAndLifetime) {
    // Challenges live for 10 seconds, and the table holds at most 100 of them.
    RegisterChallenges table(std::chrono::seconds(10), 100);
    auto now = RegisterChallenges::Clock::now();
    // The clock is injected, so the time steps below are exact.
    table.set_clock([&now] { return now; });
    table.issue("n1", "dev-a");
    EXPECT_TRUE(table.valid("n1", "dev-a"));
    EXPECT_TRUE(table.valid("n1", "dev-a"));  // looking does not spend it
    EXPECT_FALSE(table.valid("n1", "dev-b"));
    EXPECT_FALSE(table.valid("n2", "dev-a"));
    now += std::chrono::seconds(9);
    EXPECT_TRUE(table.valid("n1", "dev-a"));
    now += std::chrono::seconds(1);
    // At exactly 10 seconds the nonce is no longer valid, so the lifetime bound is exclusive.
    EXPECT_FALSE(table.valid("n1", "dev-a"));
    // The failed lookup also drops the expired entry.
    EXPECT_EQ(table.size(), 0u);  // expired entries are dropped

    table.issue("r1", "dev-a");
    // A take naming the wrong device fails and leaves the nonce in place for the right one.
    EXPECT_FALSE(table.take("r1", "dev-b"));
    EXPECT_TRUE(table.take("r1", "dev-a"));
    EXPECT_FALSE(table.take("r1", "dev-a"));
}

// A nonce registers once; with qop once per strictly increasing nonce count.
TEST(RegisterChallenges, UseSpendsTheNonce) {
    RegisterChallenges table(std::chrono::seconds(10), 100);
    table.issue("once", "dev");
    // A use naming the wrong device fails and spends nothing.
    EXPECT_FALSE(table.use("once", "other", 0));
    // A count of 0 means no qop: the first use spends the nonce outright.
    EXPECT_TRUE(table.use("once", "dev", 0));
    EXPECT_FALSE(table.valid("once", "dev"));
    EXPECT_FALSE(table.use("once", "dev", 0));

    table.issue("counted", "dev");
    // With counts, the nonce stays valid. Each count must be greater than the last one accepted; 1
    // to 3 skips a count and is accepted, while 1 again, or 2 after 3, is refused.
    EXPECT_TRUE(table.use("counted", "dev", 1));
    EXPECT_FALSE(table.use("counted", "dev", 1));
    EXPECT_TRUE(table.use("counted", "dev", 3));
    EXPECT_FALSE(table.use("counted", "dev", 2));
    EXPECT_TRUE(table.valid("counted", "dev"));
}

// A flood of challenges keeps the table at its bound; the oldest go first.
TEST(RegisterChallenges, BoundedInSize) {
    RegisterChallenges table(std::chrono::seconds(300), 3);
    // Five issues into a capacity of 3 evict the two oldest, a and b.
    for (const char* v : {"a", "b", "c", "d", "e"}) table.issue(v, "dev");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.valid("a", "dev"));
    EXPECT_FALSE(table.valid("b", "dev"));
    for (const char* v : {"c", "d", "e"}) EXPECT_TRUE(table.valid(v, "dev")) << v;
}

TEST(RegisterChallenges, ReissuedValueKeepsItsNewTime) {
    RegisterChallenges table(std::chrono::seconds(10), 100);
    auto now = RegisterChallenges::Clock::now();
    table.set_clock([&now] { return now; });
    table.issue("n", "dev");
    now += std::chrono::seconds(8);
    // Reissuing at 8 seconds restarts the lifetime. At 13 seconds, 5 seconds after the reissue, it
    // is valid; at 18 seconds, 10 seconds after, it is not.
    table.issue("n", "dev");
    now += std::chrono::seconds(5);
    EXPECT_TRUE(table.valid("n", "dev"));
    now += std::chrono::seconds(5);
    EXPECT_FALSE(table.valid("n", "dev"));
}

// A signature is refused again for as long as its Date could still pass (twice the window), and the
// memory of them is bounded.
TEST(SignedMessageWindow, DateWindowAndReplays) {
    // The window is 300 seconds and holds at most 3 signatures. The clock is fixed at a chosen
    // second.
    SignedMessageWindow window(std::chrono::seconds(300), 3);
    time_t now = 1700000000;
    window.set_clock([&now] { return now; });
    // Both edges, exactly 300 seconds back and ahead, are accepted.
    EXPECT_TRUE(window.date_acceptable(now - 300));
    EXPECT_TRUE(window.date_acceptable(now + 300));
    EXPECT_FALSE(window.date_acceptable(now - 301));
    EXPECT_FALSE(window.date_acceptable(now + 301));

    EXPECT_TRUE(window.first_use("sig1"));
    EXPECT_FALSE(window.first_use("sig1"));
    now += 600;
    // A signature is still refused 600 seconds later, twice the window.
    EXPECT_FALSE(window.first_use("sig1"));
    now += 1;
    // At 601 seconds the signature has been forgotten and is accepted again.
    EXPECT_TRUE(window.first_use("sig1"));

    // Four more new signatures after sig1 leave the memory at its bound of 3.
    for (const char* sig : {"s2", "s3", "s4", "s5"}) EXPECT_TRUE(window.first_use(sig));
    EXPECT_EQ(window.size(), 3u);
}
