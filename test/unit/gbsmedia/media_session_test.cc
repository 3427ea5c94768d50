// Media sessions end to end inside one process: the manager, the two SIP legs on a real SIP context,
// the media server's RPC stand-in and scripted user agents for the media server and the devices.
#include <random>
#include <set>

#include <gflags/gflags_declare.h>

#include "gbs/GbsDeviceManager.h"
#include "gbs/MediaInviteLegs.h"
#include "gbs/MediaSessionVideo.h"
#include "sip/KqSipSender.h"
#include "common/jz_time.h"
#include "common/scope_guard.h"
#include "media_world.h"
#include "unit/common/log_capture.h"
#include "unit/sip/sip_test_util.h"

DECLARE_string(ip);

namespace media_test {
namespace {

ScriptedUa& media_ua() { return *World::get()->media_ua; }

// Requests of `method` whose Call-ID is one of the calls that `ua` was invited to since `from`.
std::set<std::string> call_ids(ScriptedUa& ua, const std::string& method) {
    std::set<std::string> ids;
    for (const auto& r : ua.requests(method)) ids.insert(r.header("Call-ID"));
    return ids;
}

// Runs the session check as it runs once no heartbeat has reported a session for a while: it drops
// every session older than 100 ms.
void drop_sessions_no_heartbeat_reports() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    FLAGS_session_heartbeat_healthy_ms = 100;
    manager()->_check_media_session();
    FLAGS_session_heartbeat_healthy_ms = 20000;
}

class MediaSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        media_ua().set_mode(ScriptedUa::Mode::kAnswer);
        media_ua().set_cancel_answer(487);
        World::get()->media_rpc.list = MediaRpcStandIn::List::kOne;
        World::get()->heartbeat();
        invites_before_ = media_ua().count("INVITE");
        byes_before_ = media_ua().count("BYE");
    }
    void TearDown() override {
        runtime::wait_tasks_idle(5000);
        EXPECT_TRUE(eventually([] { return VideoInviteLeg::lingering() == 0; }, 8000))
            << "a leg still waits for its final answer";
        // Every test ends what it started: no session, no leg and no request left open.
        EXPECT_TRUE(eventually([] { return manager()->session_count() == 0; })) << manager()->session_count();
        EXPECT_TRUE(eventually([] { return VideoInviteLeg::live() == 0; })) << VideoInviteLeg::live();
        EXPECT_TRUE(eventually([] { return GbsMediaClosure::open_count() == 0; })) << GbsMediaClosure::open_count();
    }
    size_t media_invites() { return media_ua().count("INVITE") - invites_before_; }
    size_t media_byes() { return media_ua().count("BYE") - byes_before_; }

    size_t invites_before_ = 0;
    size_t byes_before_ = 0;
};

TEST_F(MediaSessionTest, LiveViewSetsUpBothLegsJoinsAndStops) {
    TestDevice dev("34020000001110000001");
    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_TCP_ACTIVE, start.access());
    ASSERT_TRUE(start.wait());
    EXPECT_EQ(start.code(), 0) << start.message();
    EXPECT_EQ(start.access_response.info().stream(), dev.channel.device_id() + "_" + dev.channel.id());
    EXPECT_NE(start.access_response.info().http_flv_url().find("/rtp/" + dev.channel.device_id() + "_"),
              std::string::npos);

    // Media leg: an INVITE without a body, the extension headers in name order, the subject.
    ASSERT_EQ(media_invites(), 1u);
    const SipText invite = media_ua().requests("INVITE").back();
    EXPECT_EQ(invite.body(), "");
    EXPECT_EQ(invite.header("Content-Type"), "");
    std::vector<std::string> ext;
    for (const auto& name : invite.header_names())
        if (name == "Manufacture" || name == "Sender-Name" || name == "Stream-ID" || name == "Transport" ||
            name == "TransportMode" || name == "Playback-Start")
            ext.push_back(name);
    EXPECT_EQ(ext, (std::vector<std::string>{"Manufacture", "Sender-Name", "Stream-ID", "Transport", "TransportMode"}));
    EXPECT_EQ(invite.header("Stream-ID"), dev.key());
    EXPECT_EQ(invite.header("TransportMode"), "active");
    const std::string ssrc = manager()->find_session(dev.key())->get_ssrc();
    EXPECT_EQ(invite.header("Subject"), dev.channel.id() + ":" + ssrc + "," + kPlatformId + ":0");
    EXPECT_EQ(invite.start_line().rfind(std::string("INVITE sip:") + kMediaId + "@127.0.0.1:", 0), 0u);

    // Device leg: the media server's offer unchanged; then the media ACK carries the device's answer.
    ASSERT_EQ(dev.ua.count("INVITE"), 1u);
    const SipText dinvite = dev.ua.requests("INVITE").back();
    EXPECT_EQ(dinvite.body(), kMediaSdp);
    EXPECT_EQ(dinvite.header("Subject"), invite.header("Subject"));
    EXPECT_EQ(dinvite.start_line().rfind("INVITE sip:" + dev.channel.id() + "@127.0.0.1:", 0), 0u);
    ASSERT_TRUE(media_ua().wait_for("ACK", 1));
    EXPECT_EQ(media_ua().requests("ACK").back().body(), kDeviceSdp);
    ASSERT_TRUE(dev.ua.wait_for("ACK", 1));
    EXPECT_EQ(dev.ua.requests("ACK").back().body(), "");

    // The stream check waited for the stream under its live name.
    const auto lists = World::get()->media_rpc.list_snapshot();
    ASSERT_FALSE(lists.empty());
    const auto& param = lists.back().param();
    EXPECT_EQ(param.at("stream"), dev.channel.device_id() + "_" + dev.channel.id());
    EXPECT_EQ(param.at("app"), "rtp");
    EXPECT_EQ(param.at("schema"), "rtmp");
    EXPECT_EQ(param.at("wait_ready_ms"), "500");

    // A second viewer joins: no INVITE on either side, answered after a stream check.
    Call join;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_TCP_ACTIVE, join.access());
    ASSERT_TRUE(join.wait());
    EXPECT_EQ(join.code(), 0) << join.message();
    EXPECT_EQ(join.access_response.info().stream(), start.access_response.info().stream());
    EXPECT_EQ(media_invites(), 1u);
    EXPECT_EQ(dev.ua.count("INVITE"), 1u);
    EXPECT_EQ(World::get()->media_rpc.list_snapshot().size(), lists.size() + 1);

    // A query checks without waiting; the GBS-service answer gets the media server's URLs, on the
    // gateway's address since the server is registered on loopback.
    FLAGS_ip = "127.0.0.5";
    Call query;
    manager()->query_media_video(dev.channel.device_id(), dev.channel.id(), "", false, false, query.media());
    ASSERT_TRUE(query.wait());
    EXPECT_EQ(query.media_response.context().err_code(), 0);
    EXPECT_EQ(World::get()->media_rpc.list_snapshot().back().param().count("wait_ready_ms"), 0u);
    EXPECT_EQ(query.media_response.info().stream_ssrc(), ssrc);
    EXPECT_EQ(query.media_response.info().stream_mode(), jz::STREAM_TCP_ACTIVE);
    EXPECT_EQ(query.media_response.info().rtsp(),
              "rtsp://127.0.0.5:554/rtp/" + dev.channel.device_id() + "_" + dev.channel.id());
    FLAGS_ip = "";

    // Stop: BYE to both, the session gone, the stop answered.
    Call stop;
    manager()->stop_media(dev.channel.device_id(), dev.channel.id(), "", false, false, stop.access());
    ASSERT_TRUE(stop.wait());
    EXPECT_EQ(stop.code(), 0) << stop.message();
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
    EXPECT_TRUE(media_ua().wait_for("BYE", byes_before_ + 1));
    EXPECT_EQ(manager()->find_session(dev.key()), nullptr);
    EXPECT_EQ(start.run_count(), 1);
    EXPECT_EQ(join.run_count(), 1);

    // Nothing left to stop or query.
    Call again;
    manager()->stop_media(dev.channel.device_id(), dev.channel.id(), "", false, false, again.access());
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.code(), 4);
    EXPECT_EQ(again.message(), "stream is not exist");
    Call gone;
    manager()->query_media_video(dev.channel.device_id(), dev.channel.id(), "", false, false, gone.media());
    ASSERT_TRUE(gone.wait());
    EXPECT_EQ(gone.media_response.context().err_code(), 4);
}

// Viewers of one channel who start at the same moment all get its one live view. The first start's
// choice of media server is held until every start has reached a choice of its own (or 3 s passed): a
// start that finds the session in the table before its server is set, and so never chooses, is seen
// failing meanwhile.
TEST_F(MediaSessionTest, SimultaneousStartsOfOneChannelAllJoinOneSetUp) {
    constexpr int kViewers = 10;
    TestDevice dev("34020000001110000021");
    std::mutex mutex;
    std::condition_variable cv;
    int choosing = 0;
    manager()->set_selection_hook([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++choosing;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return choosing >= kViewers; });
    });
    ScopeGuard unhook([] { manager()->set_selection_hook(nullptr); });
    std::vector<std::unique_ptr<Call>> calls;
    std::vector<std::thread> threads;
    for (int i = 0; i < kViewers; ++i) {
        calls.push_back(std::make_unique<Call>());
        threads.emplace_back([&dev, call = calls.back().get()] {
            manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP,
                                         call->access());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kViewers; ++i) {
        ASSERT_TRUE(calls[i]->wait()) << i;
        EXPECT_EQ(calls[i]->code(), 0) << i << " " << calls[i]->message();
        EXPECT_EQ(calls[i]->access_response.info().stream(), dev.channel.device_id() + "_" + dev.channel.id())
            << i;
        EXPECT_EQ(calls[i]->run_count(), 1) << i;
    }
    EXPECT_EQ(media_invites(), 1u);
    EXPECT_EQ(dev.ua.count("INVITE"), 1u);
    Call stop;
    manager()->stop_media(dev.key(), stop.access());
    ASSERT_TRUE(stop.wait());
    EXPECT_EQ(stop.code(), 0) << stop.message();
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

// A channel's name and maker come from its device's catalog: a CR LF the device put there (as
// "&#13;&#10;") goes into neither INVITE as a header of its own, and the view still comes up.
TEST_F(MediaSessionTest, CatalogTextOfTheDeviceAddsNoHeader) {
    TestDevice dev("34020000001110000009");
    dev.channel.set_name("cam\r\nX-Injected: 1");
    dev.channel.set_manufacturer("maker\nX-Injected: 2\r\n");
    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(start.wait());
    EXPECT_EQ(start.code(), 0) << start.message();
    ASSERT_EQ(media_invites(), 1u);
    const SipText invite = media_ua().requests("INVITE").back();
    EXPECT_EQ(invite.header("X-Injected"), "") << invite.text;
    EXPECT_EQ(invite.header("Sender-Name"), "camX-Injected: 1");
    EXPECT_EQ(invite.header("Manufacture"), "makerX-Injected: 2");
    EXPECT_EQ(invite.header("Stream-ID"), dev.key());
    ASSERT_EQ(dev.ua.count("INVITE"), 1u);
    EXPECT_EQ(dev.ua.requests("INVITE").back().header("X-Injected"), "");

    Call stop;
    manager()->stop_media(dev.channel.device_id(), dev.channel.id(), "", false, false, stop.access());
    ASSERT_TRUE(stop.wait());
    EXPECT_EQ(stop.code(), 0) << stop.message();
}

// The device INVITE of a device holding a GB 35114 key is signed (Date and Note); the media server's
// never is.
TEST_F(MediaSessionTest, DeviceInviteIsSignedForAKeyedDevice) {
    TestDevice dev("34020000001110000011");
    KqSipSender::constructor()->set_device_vkek(dev.channel.device_id(), "0123456789abcdef");
    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(start.wait());
    KqSipSender::constructor()->set_device_vkek(dev.channel.device_id(), "");
    EXPECT_EQ(start.code(), 0) << start.message();
    const SipText device_invite = dev.ua.requests("INVITE").at(0);
    EXPECT_NE(device_invite.header("Note"), "");
    EXPECT_NE(device_invite.header("Date"), "");
    const SipText media_invite = media_ua().requests("INVITE").back();
    EXPECT_EQ(media_invite.header("Stream-ID"), dev.key());
    EXPECT_EQ(media_invite.header("Note"), "");
    EXPECT_EQ(media_invite.header("Date"), "");
    manager()->stop_media(dev.key(), nullptr);
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

TEST_F(MediaSessionTest, PlaybackAndDownloadAreSessionsOfTheirOwn) {
    TestDevice dev("34020000001110000002");
    const int64_t begin = 1700000000, end = 1700003600;
    Call a, b, c;
    manager()->start_media_video(dev.status, dev.channel, begin, end, false, jz::STREAM_UDP, a.access());
    manager()->start_media_video(dev.status, dev.channel, begin, end, false, jz::STREAM_UDP, b.access());
    manager()->start_media_video(dev.status, dev.channel, begin, end, true, jz::STREAM_UDP, c.access());
    ASSERT_TRUE(a.wait() && b.wait() && c.wait());
    EXPECT_EQ(a.code(), 0);
    EXPECT_EQ(b.code(), 0);
    EXPECT_EQ(c.code(), 0);
    EXPECT_EQ(media_invites(), 3u);
    std::set<std::string> ids;
    for (const auto& inv : media_ua().requests("INVITE")) {
        const std::string id = inv.header("Stream-ID");
        if (id.find(dev.channel.device_id()) == std::string::npos) continue;
        ids.insert(id);
        EXPECT_EQ(inv.header("Playback-Start"), FormattedTime(begin, 'T').date_time());
        EXPECT_EQ(inv.header("Playback-End"), FormattedTime(end, 'T').date_time());
        EXPECT_EQ(inv.header("Transport"), "") << "a UDP device sends no transport header";
    }
    ASSERT_EQ(ids.size(), 3u);
    int downloads = 0;
    for (const auto& id : ids) {
        std::shared_ptr<MediaSessionBase> s = manager()->find_session(id);
        ASSERT_NE(s, nullptr) << id;
        EXPECT_EQ(s->get_ssrc()[0], '1');
        const std::string base = dev.channel.device_id() + "_" + dev.channel.id() + "_" + s->get_ssrc();
        if (id.rfind("download:", 0) == 0) {
            ++downloads;
            EXPECT_EQ(s->get_stream(), base + "_1");
        } else {
            EXPECT_EQ(s->get_stream(), base);
        }
        manager()->stop_media(id, nullptr);
    }
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(media_ua().wait_for("BYE", byes_before_ + 3));
}

// Every way the set-up can fail answers the start once, with the status of the failing step, ends
// every call that was answered, and leaves no session behind.
TEST_F(MediaSessionTest, SetupFailuresTable) {
    struct Case {
        const char* name;
        ScriptedUa::Mode media, device;
        MediaRpcStandIn::List list;
        int code;
        const char* message;
        size_t device_invites;
        size_t media_byes;   // the media call was answered and must be ended
        size_t device_byes;  // the device call was answered and must be ended
    } cases[] = {
        {"device busy", ScriptedUa::Mode::kAnswer, ScriptedUa::Mode::kBusy, MediaRpcStandIn::List::kOne, 100,
         "媒体请求响应错误", 1, 1, 0},
        {"media busy", ScriptedUa::Mode::kBusy, ScriptedUa::Mode::kAnswer, MediaRpcStandIn::List::kOne, 100,
         "媒体请求响应错误", 0, 0, 0},
        {"media 200 without SDP", ScriptedUa::Mode::kNoSdp, ScriptedUa::Mode::kAnswer, MediaRpcStandIn::List::kOne,
         100, "媒体请求响应错误", 0, 1, 0},
        {"device 200 without SDP", ScriptedUa::Mode::kAnswer, ScriptedUa::Mode::kNoSdp,
         MediaRpcStandIn::List::kOne, 100, "媒体请求响应错误", 1, 1, 1},
        {"stream never arrives", ScriptedUa::Mode::kAnswer, ScriptedUa::Mode::kAnswer, MediaRpcStandIn::List::kNone,
         100, "媒体流接收超时", 1, 1, 1},
        {"two streams listed", ScriptedUa::Mode::kAnswer, ScriptedUa::Mode::kAnswer, MediaRpcStandIn::List::kTwo,
         100, "媒体流接收超时", 1, 1, 1},
        {"stream list fails", ScriptedUa::Mode::kAnswer, ScriptedUa::Mode::kAnswer, MediaRpcStandIn::List::kFail,
         100, "请求媒体服务失败", 1, 1, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice dev("3402000000111000010" + std::to_string(n++));
        media_ua().set_mode(c.media);
        dev.ua.set_mode(c.device);
        World::get()->media_rpc.list = c.list;
        const size_t media_acks = media_ua().count("ACK");
        const size_t media_byes_before = media_ua().count("BYE");
        Call start;
        const auto t0 = std::chrono::steady_clock::now();
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(start.wait());
        // Far sooner than the session check would have ended a waiting set-up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(start.code(), c.code);
        EXPECT_EQ(start.message(), c.message);
        EXPECT_EQ(dev.ua.count("INVITE"), c.device_invites);
        EXPECT_TRUE(media_ua().wait_for("BYE", media_byes_before + c.media_byes));
        EXPECT_TRUE(dev.ua.wait_for("BYE", c.device_byes));
        if (c.media_byes > 0) {
            EXPECT_GT(media_ua().count("ACK"), media_acks) << "an answered call is ACKed first";
        }
        EXPECT_TRUE(eventually([&] { return manager()->find_session(dev.key()) == nullptr; }));
        EXPECT_TRUE(media_ua().stays_at("BYE", media_byes_before + c.media_byes, 200)) << "one BYE per call";
        EXPECT_EQ(dev.ua.count("BYE"), c.device_byes);
        EXPECT_EQ(start.run_count(), 1);
    }
}

// An INVITE the SIP stack will not send fails the start at once (not at the next session check), on
// either leg; a media call already answered is ACKed and ended.
TEST_F(MediaSessionTest, InviteThatCannotBeSentFailsTheStartAtOnce) {
    struct Case {
        const char* name;
        bool no_context;       // the device's SIP context is gone: the media INVITE cannot be sent
        const char* device_ip;  // an address no request URI can be made of: the device INVITE cannot be sent
        size_t media_invites, media_byes;
    } cases[] = {
        {"media leg", true, "127.0.0.1", 0, 0},
        {"device leg", false, "", 1, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice dev("3402000000111000080" + std::to_string(n++));
        dev.status = std::make_shared<DeviceStatus>(dev.channel.device_id(), c.device_ip, dev.ua.port(), 3600,
                                                    c.no_context ? KqSipContext::WPtr() : World::get()->context);
        const size_t invites = media_ua().count("INVITE");
        const size_t byes = media_ua().count("BYE");
        const size_t acks = media_ua().count("ACK");
        Call start;
        const auto t0 = std::chrono::steady_clock::now();
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(start.wait());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(start.code(), 100);
        EXPECT_EQ(start.message(), "媒体请求响应错误");
        EXPECT_TRUE(eventually([&] { return manager()->find_session(dev.key()) == nullptr; }));
        EXPECT_EQ(media_ua().count("INVITE"), invites + c.media_invites);
        EXPECT_TRUE(media_ua().wait_for("BYE", byes + c.media_byes));
        EXPECT_TRUE(media_ua().stays_at("BYE", byes + c.media_byes, 200));
        EXPECT_EQ(media_ua().count("ACK"), acks + c.media_byes) << "an answered call is ACKed before its BYE";
        EXPECT_EQ(dev.ua.count("INVITE"), 0u);
        EXPECT_EQ(start.run_count(), 1);
    }
}

// A start still waiting when the session check drops its session (no heartbeat reported it, as when the
// media server was down) is answered then. The call the media server has not answered yet is cancelled
// once it rang; one that got no answer at all cannot be: when its 200 comes after all, it is
// acknowledged and the call ended with BYE, a retransmission of that 200 gets the ACK again, and nothing
// is logged as failing.
TEST_F(MediaSessionTest, StartPendingWhenTheSessionCheckDropsItsSession) {
    struct Case {
        const char* name;
        ScriptedUa::Mode mode;
        const char* device;
    };
    const Case cases[] = {
        {"ringing", ScriptedUa::Mode::kRing, "34020000001110000851"},
        {"silent, answering late", ScriptedUa::Mode::kSilent, "34020000001110000856"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice dev(c.device);
        media_ua().set_mode(c.mode);
        const size_t cancels = media_ua().count("CANCEL");
        const size_t acks = media_ua().count("ACK");
        const size_t byes = media_ua().count("BYE");
        Call start;
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(media_ua().wait_for("INVITE", invites_before_ + 1));
        invites_before_ = media_ua().count("INVITE");
        drop_sessions_no_heartbeat_reports();  // a 180 is in by then
        ASSERT_TRUE(start.wait(3000)) << "the start was left unanswered";
        EXPECT_EQ(start.code(), 100);
        EXPECT_EQ(start.message(), "媒体流已终止");
        EXPECT_EQ(manager()->find_session(dev.key()), nullptr);
        EXPECT_EQ(start.run_count(), 1);
        EXPECT_EQ(dev.ua.count("INVITE"), 0u);
        if (c.mode == ScriptedUa::Mode::kRing) {
            EXPECT_TRUE(media_ua().wait_for("CANCEL", cancels + 1));
            continue;
        }
        LogCapture log;
        media_ua().answer_held(200);
        ASSERT_TRUE(media_ua().wait_for("ACK", acks + 1)) << "the late 200 was not acknowledged";
        ASSERT_TRUE(media_ua().wait_for("BYE", byes + 1)) << "the late 200 was not ended";
        const std::vector<SipText> after = media_ua().requests();
        std::vector<std::string> order;
        for (size_t i = after.size() - 2; i < after.size(); ++i) order.push_back(after[i].method());
        EXPECT_EQ(order, (std::vector<std::string>{"ACK", "BYE"}));
        media_ua().answer_held(200);  // as if our ACK was lost
        EXPECT_TRUE(media_ua().wait_for("ACK", acks + 2)) << "the retransmitted 200 was not acknowledged";
        EXPECT_TRUE(media_ua().stays_at("BYE", byes + 1));
        EXPECT_EQ(media_ua().count("CANCEL"), cancels);
        EXPECT_EQ(log.matching("ACK 构建失败"), std::vector<std::string>{});
    }
}

// At shutdown every start still waiting on its set-up is answered at once and its calls ended: the one
// the media server has not answered is cancelled there, the one the device has not answered is
// cancelled at the device and ended with BYE at the media server. A running view is left to the
// release that follows.
TEST_F(MediaSessionTest, CancelPendingStartsAnswersOnlyTheWaitingOnes) {
    TestDevice running("34020000001110000861"), device_rings("34020000001110000862"),
        media_rings("34020000001110000863");
    Call run, on_device, on_media;
    manager()->start_media_video(running.status, running.channel, 0, 0, false, jz::STREAM_UDP, run.access());
    ASSERT_TRUE(run.wait());
    ASSERT_EQ(run.code(), 0) << run.message();
    device_rings.ua.set_mode(ScriptedUa::Mode::kRing);
    manager()->start_media_video(device_rings.status, device_rings.channel, 0, 0, false, jz::STREAM_UDP,
                                 on_device.access());
    ASSERT_TRUE(device_rings.ua.wait_for("INVITE", 1));
    media_ua().set_mode(ScriptedUa::Mode::kRing);
    const size_t cancels = media_ua().count("CANCEL");
    const size_t byes = media_ua().count("BYE");
    manager()->start_media_video(media_rings.status, media_rings.channel, 0, 0, false, jz::STREAM_UDP,
                                 on_media.access());
    ASSERT_TRUE(media_ua().wait_for("INVITE", invites_before_ + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // both 180s are in

    EXPECT_EQ(manager()->cancel_pending_starts(), 2u);
    for (Call* start : {&on_device, &on_media}) {
        ASSERT_TRUE(start->wait(1000)) << "a waiting start was not answered at once";
        EXPECT_EQ(start->code(), 100);
        EXPECT_EQ(start->message(), "网关正在关闭，媒体请求已取消");
        EXPECT_EQ(start->run_count(), 1);
    }
    EXPECT_EQ(manager()->find_session(device_rings.key()), nullptr);
    EXPECT_EQ(manager()->find_session(media_rings.key()), nullptr);
    EXPECT_TRUE(media_ua().wait_for("CANCEL", cancels + 1));
    EXPECT_TRUE(device_rings.ua.wait_for("CANCEL", 1));
    EXPECT_TRUE(media_ua().wait_for("BYE", byes + 1)) << "the answered media call of the ringing device";
    EXPECT_EQ(media_rings.ua.count("INVITE"), 0u);
    // The running view is untouched, and nothing is left to cancel.
    EXPECT_NE(manager()->find_session(running.key()), nullptr);
    EXPECT_EQ(running.ua.count("BYE"), 0u);
    EXPECT_EQ(manager()->cancel_pending_starts(), 0u);
    Call stop;
    manager()->stop_media(running.key(), stop.access());
    ASSERT_TRUE(stop.wait());
}

// A leg given up before its final answer is cancelled; a 200 that crossed the CANCEL is still ACKed
// and ended with BYE.
TEST_F(MediaSessionTest, StopBeforeTheMediaAnswerCancelsAndEndsALateOk) {
    for (int late_status : {487, 200}) {
        SCOPED_TRACE(late_status);
        TestDevice dev(late_status == 200 ? "34020000001110000201" : "34020000001110000202");
        media_ua().set_mode(ScriptedUa::Mode::kRing);
        media_ua().set_cancel_answer(late_status);
        const size_t cancels = media_ua().count("CANCEL");
        const size_t byes = media_ua().count("BYE");
        const size_t acks = media_ua().count("ACK");
        Call start, stop;
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(media_ua().wait_for("INVITE", invites_before_ + 1));
        invites_before_ = media_ua().count("INVITE");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the 180 is in
        manager()->stop_media(dev.key(), stop.access());
        ASSERT_TRUE(start.wait());
        ASSERT_TRUE(stop.wait());
        EXPECT_EQ(start.code(), 100);
        EXPECT_EQ(stop.code(), 0);
        EXPECT_TRUE(media_ua().wait_for("CANCEL", cancels + 1));
        if (late_status == 200) {
            EXPECT_TRUE(media_ua().wait_for("ACK", acks + 1));
            EXPECT_TRUE(media_ua().wait_for("BYE", byes + 1)) << "the late 200 must be ended";
        } else {
            EXPECT_TRUE(media_ua().stays_at("BYE", byes));
        }
        EXPECT_EQ(dev.ua.count("INVITE"), 0u);
        EXPECT_TRUE(eventually([] { return VideoInviteLeg::lingering() == 0; }));
        EXPECT_EQ(start.run_count(), 1);
        EXPECT_EQ(stop.run_count(), 1);
    }
}

TEST_F(MediaSessionTest, StopWhileTheDeviceRingsCancelsItAndByesTheMediaServer) {
    TestDevice dev("34020000001110000301");
    dev.ua.set_mode(ScriptedUa::Mode::kRing);
    Call start, stop;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(dev.ua.wait_for("INVITE", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    manager()->stop_media(dev.key(), stop.access());
    ASSERT_TRUE(start.wait());
    ASSERT_TRUE(stop.wait());
    EXPECT_EQ(start.code(), 100);
    EXPECT_EQ(start.message(), "媒体流已终止");
    EXPECT_TRUE(dev.ua.wait_for("CANCEL", 1));
    EXPECT_TRUE(media_ua().wait_for("BYE", byes_before_ + 1));
    EXPECT_EQ(dev.ua.count("BYE"), 0u);
}

// A repeated 2xx of the media leg (a retransmission reported twice) never invites the device again.
TEST_F(MediaSessionTest, SecondMediaAnswerSendsNoSecondDeviceInvite) {
    TestDevice dev("34020000001110000351");
    media_ua().set_mode(ScriptedUa::Mode::kSilent);
    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(media_ua().wait_for("INVITE", invites_before_ + 1));
    auto session = std::static_pointer_cast<MediaSessionVideo>(manager()->find_session(dev.key()));
    ASSERT_NE(session, nullptr);
    std::shared_ptr<MediaVideoInviteSession> leg = session->media_leg();
    ASSERT_NE(leg, nullptr);
    const std::string ok = std::string("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n") +
                           "From: <sip:a@b>;tag=1\nTo: <sip:c@d>;tag=2\nCall-ID: x\nCSeq: 1 INVITE\n" +
                           "Content-Type: application/sdp\nContent-Length: " + std::to_string(strlen(kMediaSdp)) +
                           "\n\n" + kMediaSdp;
    auto answered = [&] {
        auto ev = std::make_unique<sipstack::Event>(sipstack::EventType::kCallAnswered);
        ev->cid = leg->cid();
        ev->set_message(sipstack::Part::kResponse, parse_sip(ok));
        return std::make_shared<KqSipEvent>(World::get()->context, std::move(ev));
    };
    leg->on_exosip_call_answered(answered());
    leg->on_exosip_call_answered(answered());
    ASSERT_TRUE(start.wait());
    EXPECT_EQ(start.code(), 0) << start.message();
    EXPECT_TRUE(dev.ua.stays_at("INVITE", 1));
    manager()->stop_media(dev.key(), nullptr);
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

TEST_F(MediaSessionTest, ByeFromEitherSideEndsTheOtherAndTheSession) {
    for (bool from_device : {true, false}) {
        SCOPED_TRACE(from_device ? "device BYE" : "media server BYE");
        TestDevice dev(from_device ? "34020000001110000401" : "34020000001110000402");
        const size_t media_byes = media_ua().count("BYE");
        Call start;
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(start.wait());
        ASSERT_EQ(start.code(), 0);
        ASSERT_TRUE(dev.ua.wait_for("ACK", 1));
        if (from_device) {
            dev.ua.send_bye();
            EXPECT_TRUE(media_ua().wait_for("BYE", media_byes + 1));
            EXPECT_TRUE(dev.ua.stays_at("BYE", 0));
        } else {
            media_ua().send_bye();
            EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
            EXPECT_TRUE(media_ua().stays_at("BYE", media_byes));
        }
        EXPECT_TRUE(eventually([&] { return manager()->find_session(dev.key()) == nullptr; }));
    }
}

// Every other request the peers send inside the two calls gets its final answer, and changes nothing.
TEST_F(MediaSessionTest, RequestsInsideTheCallsAreAnsweredAndChangeNothing) {
    TestDevice dev("34020000001110000403");
    const size_t media_byes = media_ua().count("BYE");
    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(start.wait());
    ASSERT_EQ(start.code(), 0);
    ASSERT_TRUE(dev.ua.wait_for("ACK", 1));
    const struct {
        const char* method;
        int status;
    } cases[] = {{"INFO", 200}, {"MESSAGE", 200}, {"INVITE", 488}, {"OPTIONS", 501}, {"UPDATE", 501}};
    for (ScriptedUa* ua : {&dev.ua, &media_ua()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ua == &dev.ua ? "device: " : "media server: ") + c.method);
            EXPECT_EQ(ua->send_in_dialog(c.method), c.status);
        }
    }
    EXPECT_TRUE(dev.ua.stays_at("BYE", 0));
    EXPECT_TRUE(media_ua().stays_at("BYE", media_byes));
    EXPECT_NE(manager()->find_session(dev.key()), nullptr);
    Call stop;
    manager()->stop_media(dev.channel.device_id(), dev.channel.id(), "", false, false, stop.access());
    ASSERT_TRUE(stop.wait());
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

// Stops in every phase of the set-up: each start and stop answered exactly once, every call that
// reached a user agent ended with BYE or CANCEL, no session left.
TEST_F(MediaSessionTest, StopsRacingTheSetUp) {
    constexpr int kRounds = 24;
    std::mt19937 rng(12345);
    std::vector<std::unique_ptr<TestDevice>> devs;
    std::vector<std::unique_ptr<Call>> starts, stops;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRounds; ++i) {
        char id[32];
        std::snprintf(id, sizeof(id), "340200000011900%05d", i);
        devs.push_back(std::make_unique<TestDevice>(id));
        if (i % 3 == 1) devs.back()->ua.set_mode(ScriptedUa::Mode::kRing);
        starts.push_back(std::make_unique<Call>());
        stops.push_back(std::make_unique<Call>());
        const int delay_us = std::uniform_int_distribution<int>(0, 30000)(rng);
        TestDevice* dev = devs.back().get();
        Call* start = starts.back().get();
        Call* stop = stops.back().get();
        threads.emplace_back([dev, start, stop, delay_us] {
            manager()->start_media_video(dev->status, dev->channel, 0, 0, false, jz::STREAM_UDP, start->access());
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            manager()->stop_media(dev->key(), stop->access());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(starts[i]->wait()) << i;
        ASSERT_TRUE(stops[i]->wait()) << i;
    }
    ASSERT_TRUE(runtime::wait_tasks_idle(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late answers and their BYEs
    // A BYE answering a late 200 can take longer on a loaded machine: wait (bounded) until every
    // INVITE, a device's or the media server's, was ended, then check each.
    auto ended_calls = [](ScriptedUa& ua) {
        std::set<std::string> ended = call_ids(ua, "BYE");
        for (const auto& id : call_ids(ua, "CANCEL")) ended.insert(id);
        return ended;
    };
    auto all_ended = [&] {
        for (auto& d : devs) {
            const std::set<std::string> ended = ended_calls(d->ua);
            for (const auto& id : call_ids(d->ua, "INVITE"))
                if (ended.count(id) == 0) return false;
        }
        const std::set<std::string> ended = ended_calls(media_ua());
        for (const auto& inv : media_ua().requests("INVITE")) {
            if (inv.header("Stream-ID").find("340200000011900") != std::string::npos &&
                ended.count(inv.header("Call-ID")) == 0)
                return false;
        }
        return true;
    };
    eventually(all_ended);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(starts[i]->run_count(), 1) << i;
        EXPECT_EQ(stops[i]->run_count(), 1) << i;
        EXPECT_EQ(manager()->find_session(devs[i]->key()), nullptr) << i;
        // Each device call ended: BYE or CANCEL for every INVITE it got.
        std::set<std::string> ended = call_ids(devs[i]->ua, "BYE");
        for (const auto& id : call_ids(devs[i]->ua, "CANCEL")) ended.insert(id);
        for (const auto& id : call_ids(devs[i]->ua, "INVITE")) {
            EXPECT_EQ(ended.count(id), 1u) << i << " " << id << " ring " << (i % 3 == 1) << " start "
                                           << starts[i]->code() << " " << starts[i]->message();
        }
    }
    std::set<std::string> ended = call_ids(media_ua(), "BYE");
    for (const auto& id : call_ids(media_ua(), "CANCEL")) ended.insert(id);
    for (const auto& inv : media_ua().requests("INVITE")) {
        if (inv.header("Stream-ID").find("340200000011900") == std::string::npos) continue;
        EXPECT_EQ(ended.count(inv.header("Call-ID")), 1u) << inv.header("Stream-ID");
    }
}

TEST_F(MediaSessionTest, StartChannelOfflineDeviceAndStreamModeFromTheStore) {
    Call offline;
    GbsDeviceManager::constructor()->start_channel("34020000001110000601", "34020000001310000001", offline.access(),
                                                   0, 0, false);
    ASSERT_TRUE(offline.wait());
    EXPECT_EQ(offline.code(), 8);
    EXPECT_EQ(offline.message(), "设备[34020000001110000601]不在线,请稍后尝试");

    TestDevice dev("34020000001110000602");
    jz::GbsDevice row;
    row.set_id(dev.channel.device_id());
    ASSERT_TRUE(DBImpl::constructor()->add_device(row).ok());
    ASSERT_TRUE(DBImpl::constructor()->set_device_stream_mode(row.id(), jz::STREAM_TCP_PASSIVE).ok());
    GbsDeviceManager::constructor()->status_manager().update_device_status(row.id(), "127.0.0.1", dev.ua.port(), 3600,
                                                                            World::get()->context);
    Call start;
    GbsDeviceManager::constructor()->start_channel(row.id(), dev.channel.id(), start.access(), 0, 0, false);
    ASSERT_TRUE(start.wait());
    EXPECT_EQ(start.code(), 0) << start.message();
    const SipText invite = media_ua().requests("INVITE").back();
    EXPECT_EQ(invite.header("Transport"), "TCP");
    EXPECT_EQ(invite.header("TransportMode"), "");
    manager()->stop_media(dev.key(), nullptr);
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

TEST_F(MediaSessionTest, PushOperationGoesToTheLiveSessionsServer) {
    TestDevice dev("34020000001110000701");
    kq::media::PushStreamInfo info;
    SStatus st = manager()->push_channel_operation(dev.channel.device_id(), dev.channel.id(), kq::media::OP_START, info);
    EXPECT_EQ(st.code(), 4);
    EXPECT_EQ(st.message(), "stream is not exist");

    Call start;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
    ASSERT_TRUE(start.wait());
    ASSERT_EQ(start.code(), 0);
    st = manager()->push_channel_operation(dev.channel.device_id(), dev.channel.id(), kq::media::OP_STOP, info);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(info.app(), "rtp");
    EXPECT_EQ(info.stream(), dev.channel.device_id() + "_" + dev.channel.id());
    EXPECT_EQ(info.host(), "pushed") << "the server's answer replaces the info";
    World::get()->media_rpc.push_refuse = true;
    st = manager()->push_channel_operation(dev.key(), kq::media::OP_START, info);
    World::get()->media_rpc.push_refuse = false;
    EXPECT_EQ(st.code(), 7);
    EXPECT_EQ(st.message(), "MediaPushStreamOperation Failed! msg: no way");
    manager()->stop_media(dev.key(), nullptr);
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

}  // namespace
}  // namespace media_test
