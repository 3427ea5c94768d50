// The media-server registry: heartbeats and their close lists, health and selection, the periodic
// checks, sessions erased by identity, the media server's configuration records, the leg filter and
// the notification service.
#include "gbs/GbsMediaServiceImpl.h"
#include "gbs/MediaInviteLegs.h"
#include "gbs/MediaSessionVideo.h"
#include "media_world.h"
#include "unit/common/log_capture.h"
#include "unit/sip/sip_test_util.h"

// Tests set FLAGS_ip to choose the gateway address that appears in configuration addresses and
// player URLs, and reset it to "" afterwards so later tests see the default again.
DECLARE_string(ip);

namespace media_test {
namespace {

// Every test shares this one scripted user agent, which plays the media server's SIP side. A mode
// set by one test persists until the fixture's SetUp puts it back to answering.
ScriptedUa& media_ua() { return *World::get()->media_ua; }

// These five fields make up a stream key, as passed to _make_stream_key. The defaults give a live
// video tuple with no SSRC, which is the key of a channel's live view.
jz::media::MediaTuple tuple(const std::string& device, const std::string& channel, const std::string& ssrc = "",
                            bool download = false, bool audio = false) {
    jz::media::MediaTuple t;
    t.set_device_id(device);
    t.set_channel_id(channel);
    t.set_ssrc(ssrc);
    t.set_download(download);
    t.set_audio(audio);
    return t;
}

// A second media server known to the registry; without a SIP configuration it is never selected, so
// every session runs on the configured one.
std::shared_ptr<MediaService> other_server() {
    // The function-local static runs the lambda once per process, so the server is added to the
    // manager only on the first call. Every later call returns the same pointer and adds nothing.
    static std::shared_ptr<MediaService> other = [] {
        jz::MediaService record;
        record.set_id("other-media");
        record.set_ip("127.0.0.1");
        record.set_port(1);
        auto s = std::make_shared<MediaService>(record);
        EXPECT_TRUE(manager()->add_media_service(s).ok());
        return s;
    }();
    return other;
}

// SetUp makes each test start with an answering media server, a stream list that reports one
// stream, and a fresh heartbeat, so the configured server is healthy and can be selected. TearDown
// restores both health windows, which some tests shrink, and waits up to 5000 ms for queued tasks.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        media_ua().set_mode(ScriptedUa::Mode::kAnswer);
        World::get()->media_rpc.list = MediaRpcStandIn::List::kOne;
        World::get()->heartbeat();
    }
    void TearDown() override {
        FLAGS_session_heartbeat_healthy_ms = 20000;
        FLAGS_service_heartbeat_healthy_ms = 20000;
        runtime::wait_tasks_idle(5000);
    }
    // A running live session of a new device.
    std::unique_ptr<TestDevice> running(const std::string& id) {
        auto dev = std::make_unique<TestDevice>(id);
        Call start;
        manager()->start_media_video(dev->status, dev->channel, 0, 0, false, jz::STREAM_UDP, start.access());
        EXPECT_TRUE(start.wait());
        EXPECT_EQ(start.code(), 0) << start.message();
        return dev;
    }
};

// Heartbeat validation runs in this order: an empty sid gives code 2 first, then an unknown sid
// gives code 4, before any stream is looked at.
TEST_F(RegistryTest, HeartbeatStatusAndCloseList) {
    SStatus st;
    World::get()->heartbeat({}, "", &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "no sid");
    World::get()->heartbeat({}, "nobody", &st);
    EXPECT_EQ(st.code(), 4);
    EXPECT_EQ(st.message(), "service not exist");

    auto dev = running("34020000001120000001");
    const std::string d = dev->channel.device_id(), c = dev->channel.id();
    struct Case {
        jz::media::MediaTuple t;
        bool close;
    } cases[] = {
        {tuple(d, c), false},                           // our running live view
        {tuple(d, c, "0200009999"), false},             // a live SSRC still means the live key
        {tuple(d, "34020000001310009999"), true},       // a stream we never started
        {tuple(d, c, "", false, true), true},           // audio: no such session here
        {tuple(d, c, "1200000001"), true},              // a playback we do not run
        {tuple(d, c, "1200000001", true), true},        // nor a download
    };
    std::vector<jz::media::MediaTuple> tuples;
    for (const auto& cs : cases) tuples.push_back(cs.t);
    // The default heartbeat comes from the configured server. Only the cases marked close should
    // come back, each flagged close and in the order they were sent.
    jz::media::HeartbeatInfoRes res = World::get()->heartbeat(tuples, kMediaId, &st);
    EXPECT_TRUE(st.ok());
    std::vector<std::string> closed;
    // Each answered tuple is turned back into its stream key, so the vector comparison below
    // checks both which streams come back and their order.
    for (const auto& r : res.media()) {
        EXPECT_TRUE(r.close());
        closed.push_back(GbsMediaManager::_make_stream_key(r.tuple().device_id(), r.tuple().channel_id(),
                                                           r.tuple().ssrc(), r.tuple().download(), r.tuple().audio()));
    }
    std::vector<std::string> want;
    for (const auto& cs : cases)
        if (cs.close)
            want.push_back(GbsMediaManager::_make_stream_key(cs.t.device_id(), cs.t.channel_id(), cs.t.ssrc(),
                                                             cs.t.download(), cs.t.audio()));
    EXPECT_EQ(closed, want);
    // A null closure stops the session without anything waiting for an answer.
    manager()->stop_media(dev->key(), nullptr);
}

// A heartbeat past `heartbeat_max_streams` is refused before anything is done with it; under the bound
// the lines of each stream are written for the first 100 streams and the rest counted in one line.
TEST_F(RegistryTest, HeartbeatBoundsItsStreamsAndItsLines) {
    const std::string device = "34020000001120009999";
    // The saved value is written back at the end. The bound of 150 makes 150 streams the largest
    // heartbeat that is accepted, and 151 the smallest that is refused.
    const int32_t saved = FLAGS_heartbeat_max_streams;
    FLAGS_heartbeat_max_streams = 150;
    struct Case {
        int streams;
        int code;
        int logged_streams;  // streams whose two lines (key, no session) are written
        const char* summary; // the line that counts the rest, "" for none
    } cases[] = {
        {100, 0, 100, ""},
        {101, 0, 100, "media heartbeat, 1 more streams not logged one by one, 1 of them answered with close"},
        {150, 0, 100, "media heartbeat, 50 more streams not logged one by one, 50 of them answered with close"},
        {151, 2, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streams);
        std::vector<jz::media::MediaTuple> tuples;
        for (int i = 0; i < c.streams; ++i) {
            char channel[32];
            // The seven-digit suffix gives each stream its own channel, and none of them runs, so
            // every accepted stream is answered with close. For example, i = 99 gives channel
            // 34020000001310000099.
            std::snprintf(channel, sizeof channel, "3402000000131%07d", i);
            tuples.push_back(tuple(device, channel));
        }
        LogCapture logs;
        SStatus st;
        jz::media::HeartbeatInfoRes res = World::get()->heartbeat(tuples, kMediaId, &st);
        EXPECT_EQ(st.code(), c.code);
        // A refused heartbeat answers no stream at all, not even with close.
        EXPECT_EQ(res.media_size(), c.code == 0 ? c.streams : 0);
        const std::vector<std::string> lines = logs.matching("media heartbeat, ");
        std::vector<std::string> per_stream;
        // Only the per-stream lines contain the device id. The summary line does not, so this
        // filter keeps it out of the count.
        for (const auto& l : lines) {
            if (l.find(device) != std::string::npos) per_stream.push_back(l);
        }
        // Each logged stream writes two lines, its key and "session not exist". So 100 logged
        // streams give 200 lines, whether the heartbeat carried 101 or 150 streams.
        EXPECT_EQ(per_stream.size(), static_cast<size_t>(2 * c.logged_streams));
        if (c.logged_streams > 0) {
            // The last per-stream line belongs to index 99, the 100th stream. This shows that
            // logging stops exactly after the first 100.
            EXPECT_NE(per_stream.back().find("session not exist, key: stream:" + device + ":34020000001310000099"),
                      std::string::npos)
                << per_stream.back();
        }
        const std::vector<std::string> summary = logs.matching("more streams not logged");
        // An empty summary text in the table means no summary line may be written at all.
        if (*c.summary == '\0') {
            EXPECT_TRUE(summary.empty());
        } else {
            ASSERT_EQ(summary.size(), 1u);
            EXPECT_NE(summary[0].find(c.summary), std::string::npos) << summary[0];
            for (const auto& r : logs.records()) {  // streams answered with close are worth a warning
                if (r.text.find("more streams not logged") != std::string::npos) {
                    EXPECT_EQ(r.severity, google::GLOG_WARNING);
                }
            }
        }
        if (c.code != 0) {
            EXPECT_EQ(st.message(), "too many streams in one heartbeat: 151, at most 150");
            EXPECT_EQ(logs.matching("heartbeat refused, 151 streams, at most 150").size(), 1u);
        }
    }
    FLAGS_heartbeat_max_streams = saved;
}

// A server reporting a stream whose session runs on another server is told to close it, and its report
// does not keep our session alive.
TEST_F(RegistryTest, HeartbeatOfAnotherServerNeverTouchesOurSession) {
    // The first call registers the second server; this heartbeat marks it healthy. Its reports are
    // then answered, not refused as coming from an unknown sid.
    other_server()->heartbeat(1);
    auto dev = running("34020000001120000002");
    std::shared_ptr<MediaSessionBase> session = manager()->find_session(dev->key());
    ASSERT_NE(session, nullptr);
    // Five reports 60 ms apart span about 300 ms, well past the 200 ms window. So the session
    // stays healthy only if the other server's reports wrongly refresh it.
    FLAGS_session_heartbeat_healthy_ms = 200;
    const auto t = tuple(dev->channel.device_id(), dev->channel.id());
    for (int i = 0; i < 5; ++i) {
        jz::media::HeartbeatInfoRes res = World::get()->heartbeat({t}, "other-media");
        ASSERT_EQ(res.media_size(), 1);
        EXPECT_TRUE(res.media(0).close());
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_FALSE(session->healthy()) << "another server's report kept the session alive";
    // A report from the configured server refreshes the session and asks nothing to be closed. The
    // short window stays in force until TearDown restores it.
    jz::media::HeartbeatInfoRes res = World::get()->heartbeat({t});
    EXPECT_EQ(res.media_size(), 0);
    EXPECT_TRUE(session->healthy());
    manager()->stop_media(dev->key(), nullptr);
}

TEST_F(RegistryTest, SessionCheckStopsOnlyUnreportedSessions) {
    auto kept = running("34020000001120000003");
    auto dropped = running("34020000001120000004");
    // Both sessions are older than the 150 ms window after the 200 ms sleep. The heartbeat then
    // refreshes only "kept", so the check stops just "dropped" and sends BYE to its device.
    FLAGS_session_heartbeat_healthy_ms = 150;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    World::get()->heartbeat({tuple(kept->channel.device_id(), kept->channel.id())});
    manager()->_check_media_session();
    EXPECT_NE(manager()->find_session(kept->key()), nullptr);
    EXPECT_EQ(manager()->find_session(dropped->key()), nullptr);
    EXPECT_TRUE(dropped->ua.wait_for("BYE", 1));
    EXPECT_EQ(kept->ua.count("BYE"), 0u);
    int64_t count = -1;
    // The gauge has to follow the table: after the drop it must equal the count of remaining
    // sessions.
    ASSERT_TRUE(runtime::Gauge::read("media_session_count", &count));
    EXPECT_EQ(count, static_cast<int64_t>(manager()->session_count()));
    manager()->stop_media(kept->key(), nullptr);
}

// A stop that belongs to an old session never removes a newer one under the same key.
TEST_F(RegistryTest, SessionsAreErasedByIdentity) {
    auto dev = running("34020000001120000005");
    std::shared_ptr<MediaSessionBase> current = manager()->find_session(dev->key());
    // The stale session has the same key but is a different object. Erasing and stopping compare
    // the stored pointer, not just the key, so neither touches the current session, and no BYE
    // goes out within 200 ms.
    auto stale = std::make_shared<MediaSessionVideo>(dev->status, dev->channel, 0, "0200000042", dev->key(), 0, 0);
    EXPECT_FALSE(manager()->_erase_session(dev->key(), stale));
    manager()->_stop_session(dev->key(), stale);
    EXPECT_EQ(manager()->find_session(dev->key()), current);
    EXPECT_TRUE(dev->ua.stays_at("BYE", 0, 200));
    // The current session is taken out of the table by hand, so stopping it here is what sends the
    // BYE.
    EXPECT_TRUE(manager()->_erase_session(dev->key(), current));
    EXPECT_EQ(manager()->find_session(dev->key()), nullptr);
    current->stop(nullptr);
    EXPECT_TRUE(dev->ua.wait_for("BYE", 1));
}

TEST_F(RegistryTest, SilentServerIsUnselectableUntilItsNextHeartbeat) {
    // With a 1 ms window, the heartbeat from SetUp is already too old after a 5 ms sleep, so no
    // server can be selected. The start then fails with code 100 before any INVITE is sent.
    FLAGS_service_heartbeat_healthy_ms = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(manager()->_select_media_service(), nullptr);
    TestDevice dev("34020000001120000006");
    Call start;
    {
        LogCapture log;
        manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, start.access());
        ASSERT_TRUE(start.wait());
        // The session never entered the table; the line that says so is still written.
        EXPECT_EQ(log.matching("#### 删除StreamSession(没有媒体服务): [key: " + dev.key() + "]").size(), 1u);
        EXPECT_EQ(log.matching("#### 插入StreamSession [key: " + dev.key() + "]").size(), 0u);
    }
    EXPECT_EQ(start.code(), 100);
    EXPECT_EQ(start.message(), "未发现可用的媒体服务");
    EXPECT_EQ(manager()->find_session(dev.key()), nullptr);
    EXPECT_EQ(dev.ua.count("INVITE"), 0u);

    // The periodic check registers the gateway again with every silent server.
    FLAGS_ip = "127.0.0.9";
    // The registration is sent asynchronously. So the test counts requests before the check, then
    // waits under the mutex until a new one arrives.
    const size_t before = World::get()->media_rpc.platform_requests.size();
    manager()->_check_media_service();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(World::get()->media_rpc.mutex);
        return World::get()->media_rpc.platform_requests.size() > before;
    }));
    {
        std::lock_guard<std::mutex> lock(World::get()->media_rpc.mutex);
        const auto& req = World::get()->media_rpc.platform_requests.back();
        EXPECT_EQ(req.op(), jz::OP_UPDATE);
        EXPECT_EQ(req.platform().sid(), kMediaId);
        EXPECT_EQ(req.platform().config_addr(), "127.0.0.9:8813");
    }
    FLAGS_ip = "";

    // Restoring the window and sending a heartbeat makes the server selectable again. The same
    // device then starts normally, which shows the failed start left nothing behind.
    FLAGS_service_heartbeat_healthy_ms = 20000;
    World::get()->heartbeat();
    ASSERT_NE(manager()->_select_media_service(), nullptr);
    Call again;
    manager()->start_media_video(dev.status, dev.channel, 0, 0, false, jz::STREAM_UDP, again.access());
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.code(), 0) << again.message();
    manager()->stop_media(dev.key(), nullptr);
    EXPECT_TRUE(dev.ua.wait_for("BYE", 1));
}

// While no media server can be chosen, a start of a channel whose live view runs still joins it.
TEST_F(RegistryTest, RunningViewIsJoinedWhileNoServerIsSelectable) {
    auto dev = running("34020000001120000011");
    // Selection now fails, but joining a live view that is already running needs no server choice.
    // The second start succeeds, and the device still sees exactly one INVITE.
    FLAGS_service_heartbeat_healthy_ms = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(manager()->_select_media_service(), nullptr);
    Call join;
    manager()->start_media_video(dev->status, dev->channel, 0, 0, false, jz::STREAM_UDP, join.access());
    ASSERT_TRUE(join.wait());
    EXPECT_EQ(join.code(), 0) << join.message();
    EXPECT_EQ(dev->ua.count("INVITE"), 1u);
    // These two lines restore the window and a fresh heartbeat before the stop, so later tests
    // find a selectable server.
    FLAGS_service_heartbeat_healthy_ms = 20000;
    World::get()->heartbeat();
    manager()->stop_media(dev->key(), nullptr);
    EXPECT_TRUE(dev->ua.wait_for("BYE", 1));
}

// A new record is unhealthy until its first heartbeat. Its SIP URI is built from the SIP
// configuration's id, ip and port, not from the record's address.
TEST(MediaServiceRecords, AddressHealthAndConfiguration) {
    jz::MediaService record;
    record.set_id("m1");
    record.set_ip("127.0.0.1");
    record.set_port(1);
    jz::media::SipConfig complete;
    complete.set_id("m1");
    complete.set_realm("r");
    complete.set_ip("10.0.0.1");
    complete.set_port(5070);
    auto service = std::make_shared<MediaService>(record, complete);
    EXPECT_FALSE(service->healthy()) << "no heartbeat yet";
    service->heartbeat(7);
    EXPECT_TRUE(service->healthy());
    EXPECT_TRUE(service->to_message().healthy());

    FLAGS_ip = "192.168.1.5";
    EXPECT_EQ(service->get_media_address().ip(), "192.168.1.5");
    EXPECT_EQ(service->get_sip_uri(), "sip:m1@10.0.0.1:5070");

    // An answer that lacks a field never replaces a configuration that can address the server.
    jz::media::SipConfig partial = complete;
    // Without a realm the update is ignored and "r" stays. A complete answer that only moves the
    // port to 5080 is accepted.
    partial.clear_realm();
    service->update_sip_config(partial);
    EXPECT_TRUE(service->is_sip_config_complete());
    EXPECT_EQ(service->get_sip_config().realm(), "r");
    jz::media::SipConfig moved = complete;
    moved.set_port(5080);
    service->update_sip_config(moved);
    EXPECT_EQ(service->get_sip_config().port(), 5080);

    // A new pid makes the media configuration stale; the same pid does not.
    EXPECT_TRUE(service->config_stale());
    FLAGS_ip = "";
}

TEST_F(RegistryTest, MediaConfigurationIsQueriedOnlyWhenStale) {
    std::shared_ptr<MediaService> service = manager()->find_media_service(kMediaId);
    ASSERT_NE(service, nullptr);
    auto dev = running("34020000001120000007");
    FLAGS_ip = "127.0.0.5";
    // The RTMP URL is built from FLAGS_ip and port 1935. The first check fetches the configuration
    // because it is stale; every later check reuses it until it becomes stale again.
    auto check = [&] {
        Call q;
        manager()->query_media_video(dev->channel.device_id(), dev->channel.id(), "", false, false, q.media());
        EXPECT_TRUE(q.wait());
        EXPECT_EQ(q.media_response.info().rtmp(),
                  "rtmp://127.0.0.5:1935/rtp/" + dev->channel.device_id() + "_" + dev->channel.id());
    };
    check();
    EXPECT_FALSE(service->config_stale());
    const int queries = World::get()->media_rpc.config_queries.load();
    check();
    EXPECT_EQ(World::get()->media_rpc.config_queries.load(), queries) << "a fresh configuration is reused";
    World::get()->heartbeat();  // same pid
    EXPECT_FALSE(service->config_stale());
    // The heartbeat is built by hand so it can carry pid 777. The world's helper always sends the
    // usual pid, which leaves the configuration fresh.
    jz::media::HeartbeatInfo info;
    info.mutable_sys()->set_sid(kMediaId);
    info.mutable_sys()->set_pid(777);
    jz::media::HeartbeatInfoRes res;
    manager()->heartbeat(info, &res);
    EXPECT_TRUE(service->config_stale());
    check();
    // Exactly one more query was made: the stale configuration is fetched once more.
    EXPECT_EQ(World::get()->media_rpc.config_queries.load(), queries + 1);
    // The usual pid makes the configuration stale for one more fetch, and later tests expect that
    // pid.
    World::get()->heartbeat();  // back to the usual pid for the other tests
    FLAGS_ip = "";
    manager()->stop_media(dev->key(), nullptr);
}

// The configuration queries answer a caller's response with the server's record, or the failure.
TEST_F(RegistryTest, ConfigurationQueriesAnswerTheCaller) {
    std::shared_ptr<MediaService> service = manager()->find_media_service(kMediaId);
    {
        // The prepared answer carries only an id, so it is partial. The caller still receives it,
        // while the stored configuration stays the complete one.
        World::get()->media_rpc.sip_answer.set_id(kMediaId);
        jz::MediaServiceSipOpResponse response;
        Call call;
        service->sip_config_operation(nullptr, &response, &call.done);
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(response.context().err_code(), 0);
        EXPECT_EQ(response.sip().id(), kMediaId);
        EXPECT_TRUE(service->is_sip_config_complete()) << "a partial answer left the configuration alone";
        // The answer is cleared so later SIP queries get the default answer again.
        World::get()->media_rpc.sip_answer.Clear();
    }
    {
        jz::MediaServiceConfigOpRequest request;
        request.set_op(jz::OP_QUERY);
        jz::MediaServiceConfigOpResponse response;
        Call call;
        service->config_operation(&request, &response, &call.done);
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(response.context().err_code(), 0);
        // The queried http_port of 8080 is both returned to the caller and stored on the server
        // record.
        EXPECT_EQ(response.config().http_port(), 8080);
        EXPECT_EQ(service->get_config().http_port(), 8080);
    }
    {
        jz::MediaServiceConfigOpResponse response;
        Call call;
        // The second server's port 1 has no listener. The RPC fails, and the caller gets code 100
        // with the fixed message.
        other_server()->config_operation(nullptr, &response, &call.done);  // nobody listens there
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(response.context().err_code(), 100);
        EXPECT_EQ(response.context().err_msg(), "media config request fail");
    }
}

TEST(VideoInviteLegFilter, OnlyItsOwnCallOnItsOwnContext) {
    KqSipContext::WPtr ctx = World::get()->context;
    // The leg has no session, as the null first argument shows. So a call answered on it is
    // confirmed and then ended, because nothing will use it.
    auto leg = std::make_shared<MediaVideoInviteSession>(nullptr, ctx, "C");
    auto event = [&](int cid, KqSipContext::WPtr from) {
        auto ev = std::make_unique<sipstack::Event>(sipstack::EventType::kCallAnswered);
        ev->cid = cid;
        return std::make_shared<KqSipEvent>(from, std::move(ev));
    };
    // Before any INVITE the leg has no call id, so even call id 0 on its own context must not
    // match.
    EXPECT_FALSE(leg->sip_message_filter(event(0, ctx))) << "a leg without a call takes no call id 0";
    EXPECT_FALSE(leg->sip_message_filter(event(5, ctx)));
    // A real call: the media server answers, and a leg without a session confirms and ends it.
    media_ua().set_mode(ScriptedUa::Mode::kAnswer);
    const size_t byes = media_ua().count("BYE");
    const std::string to = std::string("sip:") + kMediaId + "@127.0.0.1:" + std::to_string(media_ua().port());
    const std::string from = std::string("sip:") + kPlatformId + "@127.0.0.1:5060";
    const int cid = leg->send_invite(to, from, "", "C:0200000001", "", {});
    ASSERT_GT(cid, 0);
    EXPECT_EQ(leg->cid(), cid);
    // A match needs both the leg's own call id and its own context. A different call id, an empty
    // context or call id 0 each fail.
    EXPECT_TRUE(leg->sip_message_filter(event(cid, ctx)));
    EXPECT_FALSE(leg->sip_message_filter(event(cid + 1, ctx)));
    EXPECT_FALSE(leg->sip_message_filter(event(cid, KqSipContext::WPtr())));
    EXPECT_FALSE(leg->sip_message_filter(event(0, ctx)));
    EXPECT_TRUE(media_ua().wait_for("BYE", byes + 1)) << "an answered call nobody wants is ended";
    leg->close();
    // Once the call has ended, closing the leg sends no second BYE.
    EXPECT_TRUE(media_ua().stays_at("BYE", byes + 1)) << "closing an ended call sends nothing more";
}

TEST(GbsMediaServiceImplTest, HeartbeatStatusAndEmptyRecordQuery) {
    GbsMediaServiceImpl impl;
    jz::media::HeartbeatRequest request;
    jz::media::HeartbeatResponse response;
    Call call;
    // Each call to Heartbeat or QueryRecord runs the done closure once, so after three calls
    // run_count reaches 3. An empty sid is refused with code 2, just as on the manager.
    impl.Heartbeat(nullptr, &request, &response, &call.done);
    EXPECT_EQ(call.run_count(), 1);
    EXPECT_EQ(response.context().err_code(), 2);
    EXPECT_EQ(response.context().err_msg(), "no sid");
    request.mutable_info()->mutable_sys()->set_sid(kMediaId);
    *request.mutable_info()->add_media() = tuple("34020000001120009999", "34020000001310000001");
    impl.Heartbeat(nullptr, &request, &response, &call.done);
    EXPECT_EQ(response.context().err_code(), 0);
    ASSERT_EQ(response.res().media_size(), 1);
    EXPECT_TRUE(response.res().media(0).close());

    jz::media::QueryRecordRequest q;
    q.mutable_query()->set_device_id("x");
    jz::media::QueryRecordResponse r;
    // A record query is answered with no context and no records; only its done closure runs.
    impl.QueryRecord(nullptr, &q, &r, &call.done);
    EXPECT_EQ(call.run_count(), 3);
    EXPECT_FALSE(r.has_context());
    EXPECT_EQ(r.record_size(), 0);
}

// The media server of the SMS configuration: port texts that do not convert take their defaults, and an
// empty public address leaves the private one for players.
TEST_F(RegistryTest, SmsTextsThatDoNotConvertTakeTheirDefaults) {
    struct Case {
        const char* port;
        const char* sip_port;
        const char* http_port;
        const char* rtmp_port;
        const char* rtsp_port;
        const char* public_ip;
        int32_t want_port, want_sip_port, want_http, want_rtmp, want_rtsp;
        const char* want_wan_ip;
    } cases[] = {
        {"abc", "", "8o", "1936x", "55a", "", 9911, 5070, 80, 1935, 554, "127.0.0.1"},
        {"9000", "5072", "8081", "1936", "5540", "10.9.8.7", 9000, 5072, 8081, 1936, 5540, "10.9.8.7"},
    };
    // Rebuilding destroys the manager, so no session may exist when it happens.
    ASSERT_EQ(manager()->session_count(), 0u);
    const kestrolan::kq::SMSConfigInfo saved = World::get()->sms();
    // The sync's queued tasks are drained before the old manager is destroyed and a new one is
    // built from the updated SMS configuration.
    auto rebuild = [] {
        ASSERT_TRUE(SingleT<Config>::constructor()->syncSMSConfig().ok());
        ASSERT_TRUE(runtime::wait_tasks_idle(5000));
        SingleT<GbsMediaManager>::constructor()->destructor();
        ASSERT_TRUE(GbsMediaManager::constructor()->init().ok());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto& sms = World::get()->sms();
        sms.set_port(c.port);
        sms.set_sip_port(c.sip_port);
        sms.set_http_port(c.http_port);
        sms.set_rtmp_port(c.rtmp_port);
        sms.set_rtsp_port(c.rtsp_port);
        sms.set_public_ip(c.public_ip);
        rebuild();
        std::shared_ptr<MediaService> service = manager()->find_media_service(kMediaId);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->to_message().ip(), "127.0.0.1");
        EXPECT_EQ(service->to_message().port(), c.want_port);
        EXPECT_EQ(service->get_sip_config().port(), c.want_sip_port);
        // The realm comes out as "3402000000" whatever the port texts are.
        EXPECT_EQ(service->get_sip_config().realm(), "3402000000");
        EXPECT_EQ(service->get_config().http_port(), c.want_http);
        EXPECT_EQ(service->get_config().rtmp_port(), c.want_rtmp);
        EXPECT_EQ(service->get_config().rtsp_port(), c.want_rtsp);
        EXPECT_EQ(service->get_config().wan_ip(), c.want_wan_ip);
    }
    // The rebuilt manager's server record has had no heartbeat, so it is unhealthy. This heartbeat
    // makes it selectable for the tests that follow.
    World::get()->sms() = saved;
    rebuild();
    World::get()->heartbeat();
}

// What was handed out to run later (a start's error function, a failed set-up's removal) goes through
// with_instance, which never reaches a manager that is gone and never makes a new one.
TEST_F(RegistryTest, WorkHandedOutDoesNothingOnceTheManagerIsGone) {
    // The manager is destroyed here, so it must hold no session, and no queued task may still be
    // reaching it.
    ASSERT_EQ(manager()->session_count(), 0u);
    ASSERT_TRUE(runtime::wait_tasks_idle(5000));
    SingleT<GbsMediaManager>::constructor()->destructor();  // as at the end of the process
    bool ran = false;
    // With no manager, with_instance returns false, never runs the callback and does not construct
    // a new manager.
    EXPECT_FALSE(GbsMediaManager::with_instance([&](GbsMediaManager*) { ran = true; }));
    EXPECT_FALSE(ran);
    // The tests that follow in this process get a manager again.
    ASSERT_TRUE(GbsMediaManager::constructor()->init().ok());
    World::get()->heartbeat();
    // After init, with_instance runs the callback on the same instance that manager() returns.
    EXPECT_TRUE(GbsMediaManager::with_instance([&](GbsMediaManager* m) { ran = m == manager(); }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace media_test
