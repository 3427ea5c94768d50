// Voice talk's own pieces: the talk id and secret of a websocket request, the media log line, talk
// ids and secrets, who the talk websocket admits, the one call of a talk, the idle and RTP-connection
// rules of the talk table, a device's talks ending with the device and the addresses RTP may come
// from.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "media/KqMediaManager.h"
#include "media/KqTalkManager.h"
#include "media/websocket/KqTalkWebSocketServer.h"
#include "media/websocket/KqTalkWebSocketSession.h"

namespace {

// Each case pairs a request path with the talk id expected from it. A single trailing "/" is
// dropped, then the text after the last "/" is the id, so "/talk//" gives "" and "/talk/" gives
// "talk". A path with no "/" at all gives an empty id.
TEST(TalkIdFromPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/talk/44030000001360000001", "44030000001360000001"},
        {"/talk/44030000001360000001/", "44030000001360000001"},
        {"/a/b/c/talk/test", "test"},
        {"/test", "test"},
        {"/talk/", "talk"},  // one trailing "/" is dropped, then the last segment counts
        {"/talk//", ""},
        {"/", ""},
        {"", ""},
        {"noslash", ""},
    };
    // The streamed path names the failing case in the gtest output.
    for (const auto& c : cases) EXPECT_EQ(talk_id_from_path(c.first), c.second) << c.first;
}

// The value of the first parameter named exactly "secret" wins. The name is case-sensitive and
// must not be the end of a longer name. Empty pieces between "&" are passed over, and a bare
// "secret" or "secret=" both yield an empty value.
TEST(TalkSecretFromQuery, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"secret=Ab3", "Ab3"},
        {"a=1&secret=Ab3&b=2", "Ab3"},
        {"a=1&secret=Ab3", "Ab3"},
        {"secret=first&secret=second", "first"},
        {"secret=", ""},
        {"secret", ""},
        {"xsecret=Ab3", ""},
        {"Secret=Ab3", ""},
        {"&&secret=Ab3&", "Ab3"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(talk_secret_from_query(c.first), c.second) << c.first;
}

// Every case fixes the file, line, function, thread name and text, and varies only the flag and
// the repeat count. The 42 passed to media_log_line appears before the thread name in the second
// brackets. A repeat count above one adds, after CRLF, a line that names the count.
TEST(MediaLogLine, FormatTable) {
    toolkit::Logger logger("mediakit");
    struct Case {
        const char* name;
        const char* flag;
        size_t repeat;
        const char* want;
    };
    const Case cases[] = {
        {"flag in the first brackets", "rtp", 1, "[rtp] [42-poller 0] src/x.cc:7 fn | hello"},
        {"no flag: the logger's name", "", 1, "[mediakit] [42-poller 0] src/x.cc:7 fn | hello"},
        {"repeats", "", 3,
         "[mediakit] [42-poller 0] src/x.cc:7 fn | hello\r\n    Last message repeated 3 times"},
    };
    for (const auto& c : cases) {
        toolkit::LogContext ctx;
        ctx.file = "src/x.cc";
        ctx.line = 7;
        ctx.function = "fn";
        ctx.thread_name = "poller 0";
        ctx.flag = c.flag;
        ctx.repeat = c.repeat;
        ctx.text = "hello";
        EXPECT_EQ(media_log_line(logger, ctx, 42), c.want) << c.name;
    }
}

// Trace and debug map to -2 and -1, and info, warning and error map to their glog severities. A
// level outside the known ones, 17 here, falls back to -1 like debug.
TEST(MediaLogLine, LevelTargets) {
    EXPECT_EQ(media_log_target(toolkit::LTrace), -2);
    EXPECT_EQ(media_log_target(toolkit::LDebug), -1);
    EXPECT_EQ(media_log_target(toolkit::LInfo), google::GLOG_INFO);
    EXPECT_EQ(media_log_target(toolkit::LWarn), google::GLOG_WARNING);
    EXPECT_EQ(media_log_target(toolkit::LError), google::GLOG_ERROR);
    EXPECT_EQ(media_log_target(17), -1);
}

// Fixture that gives each talk test a manager whose time is the member `now`, which the test moves
// by hand.
class TalkTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr = KqTalkManager::constructor();
        // The manager reads time through this lambda, so a test moves time by changing `now` and
        // then calling timer_callback, without waiting.
        mgr->set_clock([this] { return now; });
    }
    // Four steps of 1000 seconds, each with a timer run, give talks a test left behind the chance
    // to expire through the idle rule. The clock is cleared last because the lambda captures this
    // fixture, which ends with the test.
    void TearDown() override {
        for (int i = 0; i < 4; ++i) {
            now += 1000;
            mgr->timer_callback();
        }
        mgr->set_clock(nullptr);
    }
    std::shared_ptr<KqTalkManager> mgr;
    int64_t now = 1700000000;
};

TEST_F(TalkTasksTest, IdsCountUpInTheirLastSixDigitsAndReserveTheWebsocket) {
    const std::string a = mgr->addTalkTask("34020000001320000001", "34020000001310000001");
    const std::string b = mgr->addTalkTask("34020000001320000001", "34020000001310000001");
    // An id is 20 characters: a 14-character prefix set by the domain and net flag (see
    // TalkIdSettings), then a counter in the last six, which goes up by one from one id to the
    // next.
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.substr(0, 14), "44030000001360");
    EXPECT_EQ(b.substr(0, 14), a.substr(0, 14));
    EXPECT_EQ(std::stoi(b.substr(14)), std::stoi(a.substr(14)) + 1);
    // Adding a talk also reserves its id on the websocket server singleton, before any client has
    // connected.
    EXPECT_TRUE(SingleT<KqTalkWebSocketServer>::constructor()->reserved(a));
    EXPECT_FALSE(SingleT<KqTalkWebSocketServer>::constructor()->connected(a));
    const auto t = mgr->getTalkTask(a, false);
    EXPECT_EQ(t.device_id, "34020000001320000001");
    EXPECT_EQ(t.channel_id, "34020000001310000001");
    EXPECT_FALSE(t.ws_connected);
    // An unknown id yields a task whose talk_id is empty; the tests use that to mean "no such
    // talk".
    EXPECT_TRUE(mgr->getTalkTask("nope", true).talk_id.empty());
    mgr->removeTalkTask(a);
    // Each test removes its talks, so the shared server keeps no reservations across tests.
    EXPECT_FALSE(SingleT<KqTalkWebSocketServer>::constructor()->reserved(a)) << "removal drops the reservation";
}

// Builds the request that the talk websocket server's onConnect sees for an upgrade to /talk/<id>
// with the given query string.
mediakit::Parser upgrade(const std::string& talk_id, const std::string& query) {
    mediakit::Parser p;
    p.method_ = "GET";
    p.url_ = "/talk/" + talk_id;
    p.query_ = query;
    return p;
}

// Each talk gets a secret of its own, 32 characters of [0-9A-Za-z] (about 190 bits); a connection
// without exactly that secret is refused and leaves the talk as it was.
TEST_F(TalkTasksTest, EachTalkHasItsOwnSecretAndNothingElseOpensIt) {
    auto* server = SingleT<KqTalkWebSocketServer>::constructor();
    std::string secret, other;
    const std::string a = mgr->addTalkTask("d", "c", &secret);
    const std::string b = mgr->addTalkTask("d", "c", &other);
    ASSERT_EQ(secret.size(), 32u);
    // isalnum takes unsigned char values, and the cast keeps a char with its high bit set from
    // arriving as a negative number.
    for (const char ch : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << secret;
    EXPECT_NE(secret, other);
    // Refused queries: no query, an empty secret, the other talk's secret, one character short,
    // one character over, the right value under another name, and 32 capitals.
    const std::string refused[] = {"", "secret=", "secret=" + other, "secret=" + secret.substr(0, 31),
                                   "secret=" + secret + "x", "key=" + secret, "secret=" + std::string(32, 'A')};
    for (const auto& query : refused) {
        // A refusal comes back as a null session pointer.
        EXPECT_FALSE(server->onConnect(upgrade(a, query), toolkit::SockInfo())) << query;
    }
    EXPECT_TRUE(server->reserved(a));
    EXPECT_FALSE(server->connected(a));
    EXPECT_FALSE(mgr->getTalkTask(a, false).ws_connected) << "nothing reached the talk";
    mgr->removeTalkTask(a);
    // Both talks are removed so the singleton server holds no reservation for them afterwards.
    mgr->removeTalkTask(b);
}

// A reservation without a secret (the test id's) admits any first connection; while it lasts, a
// second one is refused, also with a secret that matches: a talk keeps the connection it has.
TEST(TalkWebSocketServer, ALiveTalkKeepsItsConnection) {
    // The server is the same singleton the fixture tests use, so each entry takes its reservation
    // away at the end.
    auto* server = SingleT<KqTalkWebSocketServer>::constructor();
    const struct {
        const char* id;
        const char* secret;
    } entries[] = {{"t-open", ""}, {"t-locked", "S3cret"}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.id);
        server->addWebsocket(e.id, e.secret);
        const std::string query = std::string("secret=") + e.secret;
        // The session is kept in `first` so that its connection is still alive when the second
        // attempt comes.
        auto first = server->onConnect(upgrade(e.id, query), toolkit::SockInfo());
        ASSERT_TRUE(first);
        EXPECT_TRUE(server->connected(e.id));
        EXPECT_FALSE(server->onConnect(upgrade(e.id, query), toolkit::SockInfo()));
        server->removeWebSocket(e.id);
        EXPECT_FALSE(server->reserved(e.id));
    }
}

// The test id serves one client at a time, any number of times: a client's own end frees it for the
// next, while a talk's entry goes with its client.
TEST(TalkWebSocketServer, TheTestIdServesOneClientAfterAnother) {
    auto* server = SingleT<KqTalkWebSocketServer>::constructor();
    const struct {
        const char* id;
        bool test_id;
    } entries[] = {{"t-test", true}, {"t-talk", false}};
    // The test id is tried with three clients in turn. The talk id is tried once, since its
    // reservation is gone after its first client leaves.
    for (const auto& e : entries) {
        SCOPED_TRACE(e.id);
        if (e.test_id) {
            server->addTestWebsocket(e.id);
        } else {
            server->addWebsocket(e.id, "S3cret");
        }
        const std::string query = e.test_id ? "" : "secret=S3cret";
        for (int client = 0; client < (e.test_id ? 3 : 1); ++client) {
            auto session = std::dynamic_pointer_cast<KqTalkWebSocketSession>(
                server->onConnect(upgrade(e.id, query), toolkit::SockInfo()));
            ASSERT_TRUE(session) << "client " << client;
            EXPECT_FALSE(server->onConnect(upgrade(e.id, query), toolkit::SockInfo())) << "one client at a time";
            // An EOF error on the session is how a client's own end reaches the server.
            session->onError(toolkit::SockException(toolkit::SockException::kEof, "client left"));
            // After the client leaves, only the test id keeps its reservation.
            EXPECT_EQ(server->reserved(e.id), e.test_id);
            EXPECT_FALSE(server->connected(e.id));
        }
        server->removeWebSocket(e.id);
    }
}

// A device gone offline takes its talks with it, called or not, and leaves other devices' talks.
TEST_F(TalkTasksTest, ADeviceGoneOfflineEndsItsOwnTalks) {
    auto* server = SingleT<KqTalkWebSocketServer>::constructor();
    // Only `called` gets a call (call id 31, dialog 32). `called` and `uncalled` both belong to
    // the device that goes offline, so a call makes no difference to its ending.
    const std::string called = mgr->addTalkTask("d-offline", "c1");
    const std::string uncalled = mgr->addTalkTask("d-offline", "c2");
    const std::string other = mgr->addTalkTask("d-online", "c1");
    ASSERT_TRUE(mgr->setTaskSsrc(called, "0100000001", KqSipContext::WPtr(), 31, 32));
    mgr->onDeviceOffline("d-offline");
    for (const auto& t : {called, uncalled}) {
        EXPECT_TRUE(mgr->getTalkTask(t, false).talk_id.empty()) << t;
        EXPECT_FALSE(server->reserved(t)) << t;
    }
    // The other device's talk keeps both its entry and its reservation. It is removed by hand at
    // the end.
    EXPECT_FALSE(mgr->getTalkTask(other, false).talk_id.empty());
    EXPECT_TRUE(server->reserved(other));
    mgr->removeTalkTask(other);
}

TEST_F(TalkTasksTest, IdleTasksGoAfterTheTimeoutAndActivityKeepsThem) {
    // Three talks, and only `active` gets a call.
    const std::string idle = mgr->addTalkTask("d", "c");
    const std::string active = mgr->addTalkTask("d", "c");
    const std::string uncalled = mgr->addTalkTask("d", "c");
    ASSERT_TRUE(mgr->setTaskSsrc(active, "0100000001", KqSipContext::WPtr(), 7, 9));
    // After exactly the idle timeout the timer keeps the talk. A talk goes only once it has been
    // idle strictly longer.
    now += FLAGS_talk_idle_timeout_s;
    mgr->timer_callback();
    EXPECT_FALSE(mgr->getTalkTask(idle, false).talk_id.empty()) << "exactly the timeout: kept";
    // A refresh counts only for a talk with a call. `uncalled` is refreshed here, yet it is gone
    // one second later together with `idle`.
    mgr->refreshTalk(active);
    mgr->refreshTalk(uncalled);
    now += 1;
    mgr->timer_callback();
    EXPECT_TRUE(mgr->getTalkTask(idle, false).talk_id.empty()) << "one second more: gone";
    EXPECT_FALSE(mgr->getTalkTask(active, false).talk_id.empty()) << "audio refreshed it";
    EXPECT_TRUE(mgr->getTalkTask(uncalled, false).talk_id.empty()) << "audio keeps no talk its device never called";
    EXPECT_FALSE(SingleT<KqTalkWebSocketServer>::constructor()->reserved(idle));
    // A recorded sender port does not spare a task whose audio stopped.
    mgr->setTasklocalport(active, 40000);
    // setTasklocalport records the port, but the next step shows it does not keep the talk alive.
    EXPECT_EQ(mgr->getTalkTask(active, false).local_port, 40000);
    // No refresh came since, so after the idle timeout plus one second `active` is dropped, port
    // 40000 and all.
    now += FLAGS_talk_idle_timeout_s + 1;
    mgr->timer_callback();
    EXPECT_TRUE(mgr->getTalkTask(active, false).talk_id.empty());
}

TEST_F(TalkTasksTest, CallIdLookupAndSsrc) {
    const std::string a = mgr->addTalkTask("d", "c");
    // Binds call id 7 and dialog 9 to the talk. getTalkTaskFromCid finds a talk by call id alone,
    // and a call id never bound, such as 8, gives the empty task.
    EXPECT_TRUE(mgr->setTaskSsrc(a, "0100000001", KqSipContext::WPtr(), 7, 9));
    const auto t = mgr->getTalkTaskFromCid(7);
    EXPECT_EQ(t.talk_id, a);
    EXPECT_EQ(t.ssrc, "0100000001");
    EXPECT_EQ(t.dialog_id, 9);
    EXPECT_TRUE(mgr->getTalkTaskFromCid(8).talk_id.empty());
    // A talk id that is not in the table is refused.
    EXPECT_FALSE(mgr->setTaskSsrc("nope", "0100000001", KqSipContext::WPtr(), 7, 9));
    // onBye removes the whole talk, not only its call.
    mgr->onBye(a);
    EXPECT_TRUE(mgr->getTalkTask(a, false).talk_id.empty());
}

TEST_F(TalkTasksTest, ATalkHasOneCall) {
    const std::string a = mgr->addTalkTask("d", "c");
    ASSERT_TRUE(mgr->setTaskSsrc(a, "0100000001", KqSipContext::WPtr(), 7, 9));
    // While call 7 holds the talk, another call's setTaskSsrc is refused. Repeating call 7's own
    // values is accepted and changes nothing.
    EXPECT_FALSE(mgr->setTaskSsrc(a, "0100000002", KqSipContext::WPtr(), 8, 10)) << "a second call is busy";
    EXPECT_TRUE(mgr->setTaskSsrc(a, "0100000001", KqSipContext::WPtr(), 7, 9)) << "the same call again";
    auto t = mgr->getTalkTask(a, false);
    EXPECT_EQ(t.ssrc, "0100000001");
    EXPECT_EQ(t.call_id, 7);
    EXPECT_EQ(t.dialog_id, 9);
    // Only the call that holds the task gives it back; then the next INVITE may take it.
    mgr->dropTaskCall(a, 8);
    // dropTaskCall with call id 8, which does not hold the talk, has left call 7 in place.
    EXPECT_EQ(mgr->getTalkTask(a, false).call_id, 7);
    mgr->dropTaskCall(a, 7);
    t = mgr->getTalkTask(a, false);
    // Once the holding call is dropped, ssrc is empty and call_id is 0, so call 8 can bind and be
    // found by its id.
    EXPECT_TRUE(t.ssrc.empty());
    EXPECT_EQ(t.call_id, 0);
    EXPECT_TRUE(mgr->setTaskSsrc(a, "0100000002", KqSipContext::WPtr(), 8, 10));
    EXPECT_EQ(mgr->getTalkTaskFromCid(8).talk_id, a);
}

// An answered talk whose device has no RTP connection for longer than the idle time ends, while its
// audio still flows; the connection coming back in time keeps it.
TEST_F(TalkTasksTest, AnsweredTalkWithoutAnRtpConnectionEnds) {
    const int idle = FLAGS_talk_idle_timeout_s;
    // Each step moves the clock one second and refreshes every talk before the timer runs. Audio
    // idleness therefore never ends a called talk here, and only the RTP-connection rule or the
    // never-called rule can end one.
    auto tick = [&](int seconds, const std::vector<std::string>& talks) {
        for (int i = 0; i < seconds; ++i) {
            ++now;
            for (const auto& t : talks) mgr->refreshTalk(t);  // the client keeps sending
            mgr->timer_callback();
        }
    };
    auto alive = [&](const std::string& t) { return !mgr->getTalkTask(t, false).talk_id.empty(); };
    const std::string never = mgr->addTalkTask("d", "c");
    const std::string lost = mgr->addTalkTask("d", "c");
    const std::string back = mgr->addTalkTask("d", "c");
    const std::string unanswered = mgr->addTalkTask("d", "c");
    const std::vector<std::string> all = {never, lost, back, unanswered};
    int cid = 100;
    // The three answered talks get call ids 101, 102 and 103, which also serve as dialog ids, and
    // local port 40000. `unanswered` gets neither.
    for (const auto& t : {never, lost, back}) {
        ++cid;
        ASSERT_TRUE(mgr->setTaskSsrc(t, "0100000001", KqSipContext::WPtr(), cid, cid));
        mgr->setTasklocalport(t, 40000);
    }
    // A true report means an RTP connection is up for the talk's ssrc.
    mgr->onRtpPeer(lost, "0100000001", true);
    mgr->onRtpPeer(back, "0100000001", true);
    mgr->onRtpPeer(back, "0100000009", false);  // another sender's report changes nothing
    tick(idle, all);
    EXPECT_TRUE(alive(never)) << "exactly the idle time without a connection: kept";
    tick(1, all);
    EXPECT_FALSE(alive(never)) << "never connected within the idle time";
    EXPECT_TRUE(alive(lost));
    EXPECT_TRUE(alive(back));
    EXPECT_FALSE(alive(unanswered)) << "never called: ended by the idle rule, however long the client sends";

    mgr->onRtpPeer(lost, "0100000001", false);
    mgr->onRtpPeer(back, "0100000001", false);
    tick(idle, all);
    mgr->onRtpPeer(back, "0100000001", true);
    tick(1, all);
    EXPECT_FALSE(alive(lost)) << "lost and not back within the idle time";
    EXPECT_TRUE(alive(back)) << "came back in time";
    // With its connection up, `back` survives three idle times of steady ticking.
    tick(3 * idle, all);
    EXPECT_TRUE(alive(back));
    EXPECT_FALSE(SingleT<KqTalkWebSocketServer>::constructor()->reserved(lost)) << "ended through task removal";
}

// rtpPeers puts the registered address first. It then adds the offer's address if that is a
// literal IPv4 or IPv6 address different from the first. A host name, a trailing space, an octet
// over 255 or a prefix length leaves only the registered address.
TEST(TalkRtpPeers, RegisteredAddressAndTheOffersLiteralAddress) {
    struct Case {
        const char* registered;
        const char* offer;
        std::vector<std::string> peers;
    };
    const Case cases[] = {
        {"192.168.1.64", "192.168.1.64", {"192.168.1.64"}},
        {"192.168.1.64", "10.0.0.7", {"192.168.1.64", "10.0.0.7"}},
        {"192.168.1.64", "2001:db8::7", {"192.168.1.64", "2001:db8::7"}},
        {"192.168.1.64", "", {"192.168.1.64"}},
        {"192.168.1.64", "camera.example", {"192.168.1.64"}},
        {"192.168.1.64", "10.0.0.7 ", {"192.168.1.64"}},
        {"192.168.1.64", "10.0.0.256", {"192.168.1.64"}},
        {"192.168.1.64", "10.0.0.7/24", {"192.168.1.64"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KqTalkManager::rtpPeers(c.registered, c.offer), c.peers) << c.registered << " / " << c.offer;
    }
}

// A domain must be exactly ten digits and a net flag exactly one digit; 0 means accepted and -1
// refused. Refused calls keep the last accepted values, "1234567890" and "9". The id prefix is
// therefore the domain, then "136", then the flag: "12345678901369".
TEST(TalkIdSettings, DomainAndNetFlagTable) {
    auto mgr = KqTalkManager::constructor();
    const std::pair<const char*, int> domains[] = {
        {"4403000000", 0}, {"1234567890", 0}, {"440300000", -1}, {"44030000001", -1}, {"44030000a0", -1}, {"", -1}};
    for (const auto& d : domains) EXPECT_EQ(mgr->setDomain(d.first), d.second) << d.first;
    const std::pair<const char*, int> flags[] = {{"0", 0}, {"9", 0}, {"a", -1}, {"10", -1}, {"", -1}};
    for (const auto& f : flags) EXPECT_EQ(mgr->setNetFlag(f.first), f.second) << f.first;
    EXPECT_EQ(mgr->_genAudoInputDeviceID().substr(0, 14), "12345678901369");
    // Puts back domain "4403000000" and flag "0", which give the prefix "44030000001360" that the
    // id test checks.
    mgr->setDomain("4403000000");
    mgr->setNetFlag("0");
}

}  // namespace
