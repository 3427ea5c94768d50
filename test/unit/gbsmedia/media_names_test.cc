// How streams are named: SSRC forms and the sequence, session keys, stream names, the play URLs of both
// completion variants, and what a failing status leaves in each answer.
#include <gflags/gflags_declare.h>

#include "gbs/GbsMediaClosure.h"
#include "gbs/MediaKeys.h"
#include "gbs/MediaService.h"
#include "gbs/MediaSessionVideo.h"
#include "common/jz_time.h"
#include "media_world.h"
#include "runtime/task_pool.h"

// Makes FLAGS_ip usable here; the access play-URL test writes it and later clears it.
DECLARE_string(ip);

namespace media_test {
namespace {

TEST(SsrcSequence, FormsAndWrap) {
    SsrcSequence seq;
    struct Case {
        bool live;
        std::string platform;
        std::string want;
    } cases[] = {
        {true, "34020000002000000001", "0200000001"},
        {false, "34020000002000000001", "1200000002"},
        {true, "3402", "0    20003"},  // a short id is padded on the left by "%5s"
        {true, "340", "0     0004"},
    };
    for (const auto& c : cases) {
        const std::string ssrc = seq.take(c.live, c.platform);
        EXPECT_EQ(ssrc, c.want) << c.platform;
        EXPECT_EQ(ssrc.size(), 10u);
        seq.release(ssrc);
    }
    seq.reset(9998);
    EXPECT_EQ(seq.take(true, kPlatformId), "0200009999");
    // reset(9998) makes the next value 9999, and after that the counter wraps to 0001, never 0000.
    EXPECT_EQ(seq.take(true, kPlatformId), "0200000001") << "after 9999 the sequence starts again at 0001";
}

TEST(SsrcSequence, SkipsValuesStillHeldAndReusesReleasedOnes) {
    SsrcSequence seq;
    const std::string a = seq.take(true, kPlatformId);  // 0001, held by a running session
    const std::string b = seq.take(true, kPlatformId);  // 0002
    seq.release(b);
    seq.reset(0);  // the counter comes round again
    // Held values are tracked by the counter digits, not the full string: the live 0001 blocks a
    // history 0001 too, so the released 0002 is used.
    EXPECT_EQ(seq.take(false, kPlatformId), "1200000002") << "0001 is still held";
    EXPECT_EQ(seq.held(), 2u);
    seq.release(a);
    seq.reset(0);
    EXPECT_EQ(seq.take(true, kPlatformId), "0200000001") << "a released value is free again";
    seq.release("not an ssrc");
    // Releasing a string that is not held changes nothing.
    EXPECT_EQ(seq.held(), 2u);
}

TEST(StreamKey, Forms) {
    struct Case {
        std::string ssrc;
        bool download, audio;
        std::string want;
    } cases[] = {
        {"0200000001", false, false, "stream:D:C"},
        {"", false, false, "stream:D:C"},
        {"0200000001", true, false, "stream:D:C"},  // a live SSRC ignores the download flag
        {"", false, true, "audio:D:C"},
        {"1200000001", false, false, "playback:D:C:1200000001"},
        {"1200000001", true, false, "download:D:C:1200000001"},
        {"1200000001", false, true, "playback:D:C:1200000001"},
    };
    // Each case is checked against both the free function and the manager's static one, which must
    // agree. A history SSRC (leading 1) gets playback or download plus the SSRC; a live or empty
    // one gets stream or audio.
    for (const auto& c : cases) {
        EXPECT_EQ(make_stream_key("D", "C", c.ssrc, c.download, c.audio), c.want) << c.ssrc;
        EXPECT_EQ(GbsMediaManager::_make_stream_key("D", "C", c.ssrc, c.download, c.audio), c.want);
    }
}

TEST(StreamId, FromSsrc) {
    struct Case {
        std::string ssrc, want;
    } cases[] = {
        {"255", "000000FF"}, {"0200000001", "0BEBC201"}, {"4294967295", "FFFFFFFF"}, {"99999999999", "174876E7FF"},
        {"0", ""},           {"", ""},                   {"abc", ""},                {"12ab", ""},
    };
    // Decimal SSRCs become uppercase hex padded to 8 digits. Larger values grow longer:
    // 99999999999 needs 10 digits. Zero, empty or non-digit input gives an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(ssrc_to_stream_id(c.ssrc), c.want) << c.ssrc;
        EXPECT_EQ(MediaSessionBase::ssrc_to_stream_id(c.ssrc), c.want);
    }
}

// The stream name a session announces and the one the check asks the media server for agree.
TEST(StreamName, SessionAndCheckAgree) {
    struct Case {
        std::string ssrc;
        bool download;
        bool single_port;
        std::string want;
    } cases[] = {
        {"0200000001", false, false, "D_C"},
        {"1200000007", false, false, "D_C_1200000007"},
        {"1200000007", true, false, "D_C_1200000007_1"},
        {"255", false, true, "000000FF"},
    };
    // The name is D_C for live and D_C_<ssrc> for history, with _1 added for download; single-port
    // mode uses the hex form. The flag is global and is cleared at the end.
    for (const auto& c : cases) {
        FLAGS_single_port_mode = c.single_port;
        jz::GbsChannel channel;
        channel.set_device_id("D");
        channel.set_id("C");
        const std::string key = make_stream_key("D", "C", c.ssrc, c.download, false);
        MediaSessionVideo session(nullptr, channel, 0, c.ssrc, key, 0, 0);
        EXPECT_EQ(session.get_app(), "rtp");
        EXPECT_EQ(session.get_stream(), c.want) << c.ssrc;
        EXPECT_EQ(MediaService::check_stream_name("D", "C", c.ssrc, c.download), c.want);
    }
    // In single-port mode an SSRC that is not a number keeps the device and channel form.
    FLAGS_single_port_mode = true;
    jz::GbsChannel channel;
    channel.set_device_id("D");
    channel.set_id("C");
    MediaSessionVideo session(nullptr, channel, 0, "x1", "stream:D:C", 0, 0);
    EXPECT_EQ(session.get_stream(), "D_C");
    FLAGS_single_port_mode = false;
}

TEST(MediaInviteHeaders, ByModeAndKind) {
    jz::GbsChannel channel;
    channel.set_device_id("D");
    channel.set_id("C");
    channel.set_name("gate");
    channel.set_manufacturer("maker");
    struct Case {
        int mode;
        std::string ssrc;
        std::map<std::string, std::string> want;
    } cases[] = {
        {0, "0200000001", {{"Manufacture", "maker"}, {"Sender-Name", "gate"}, {"Stream-ID", "stream:D:C"}}},
        {1, "0200000001",
         {{"Manufacture", "maker"}, {"Sender-Name", "gate"}, {"Stream-ID", "stream:D:C"}, {"Transport", "TCP"}}},
        {2, "0200000001",
         {{"Manufacture", "maker"},
          {"Sender-Name", "gate"},
          {"Stream-ID", "stream:D:C"},
          {"Transport", "TCP"},
          {"TransportMode", "active"}}},
        {0, "1200000001",
         {{"Manufacture", "maker"},
          {"Playback-End", FormattedTime(1700003600, 'T').date_time()},
          {"Playback-Start", FormattedTime(1700000000, 'T').date_time()},
          {"Sender-Name", "gate"},
          {"Stream-ID", "playback:D:C:1200000001"}}},
    };
    // Mode 1 adds Transport TCP, and mode 2 also adds TransportMode active. A history SSRC adds
    // Playback-Start and Playback-End from the session's start and end times, in the 'T' form that
    // is 19 characters long.
    for (const auto& c : cases) {
        const std::string key = make_stream_key("D", "C", c.ssrc, false, false);
        const bool history = c.ssrc[0] == '1';
        MediaSessionVideo session(nullptr, channel, c.mode, c.ssrc, key, history ? 1700000000 : 0,
                                  history ? 1700003600 : 0);
        EXPECT_EQ(session.media_invite_headers(), c.want) << c.mode << " " << c.ssrc;
    }
    EXPECT_EQ(FormattedTime(1700000000, 'T').date_time().size(), 19u);
    EXPECT_EQ(FormattedTime(1700000000, 'T').date_time()[10], 'T');
}

TEST(PlayUrls, AccessVariantWritesNineFromGatewayAddress) {
    FLAGS_ip = "192.168.9.9";
    Call call;
    GbsMediaClosure* done = call.access();
    // The host comes from FLAGS_ip, with fixed ports: 554 for RTSP, 1935 for RTMP and 80 for HTTP
    // and WS.
    fill_play_urls(done, "rtp", "D_C");
    const auto& info = call.access_response.info();
    EXPECT_EQ(info.app(), "rtp");
    EXPECT_EQ(info.stream(), "D_C");
    EXPECT_EQ(info.rtsp_url(), "rtsp://192.168.9.9:554/rtp/D_C");
    EXPECT_EQ(info.rtmp_url(), "rtmp://192.168.9.9:1935/rtp/D_C");
    EXPECT_EQ(info.hls_url(), "http://192.168.9.9:80/rtp/D_C/hls.m3u8");
    EXPECT_EQ(info.http_flv_url(), "http://192.168.9.9:80/rtp/D_C.live.flv");
    EXPECT_EQ(info.ws_flv_url(), "ws://192.168.9.9:80/rtp/D_C.live.flv");
    EXPECT_EQ(info.http_ts_url(), "http://192.168.9.9:80/rtp/D_C.live.ts");
    EXPECT_EQ(info.ws_ts_url(), "ws://192.168.9.9:80/rtp/D_C.live.ts");
    EXPECT_EQ(info.http_fmp4_url(), "http://192.168.9.9:80/rtp/D_C.live.mp4");
    EXPECT_EQ(info.ws_fmp4_url(), "ws://192.168.9.9:80/rtp/D_C.live.mp4");
    EXPECT_EQ(info.src_url(), "");
    // The access variant ignores what belongs to the GBS-service answer.
    done->set_stream_info(1, "0200000001");
    jz::media::MediaInfo media;
    media.set_app("rtp");
    done->set_media_info(media);
    FLAGS_ip = "";
    fill_play_urls(done, "rtp", "x");
    EXPECT_EQ(info.rtsp_url(), "rtsp://:554/rtp/x") << "an empty ip leaves the scheme followed by the colon";
    // The closure runs once, as run_count confirms.
    done->Run();
    EXPECT_EQ(call.run_count(), 1);
}

TEST(PlayUrls, MediaVariantWritesSixOnceAllThreeInputsArrived) {
    jz::MediaAddress address;
    address.set_ip("10.1.2.3");
    jz::media::ConfigInfo config;
    config.set_http_port(8080);
    config.set_rtmp_port(1935);
    config.set_rtsp_port(554);
    jz::media::MediaInfo media;
    media.set_app("rtp");
    media.set_stream("a_b");
    // Every order of the three inputs: the URLs appear exactly when the third arrives.
    int order[] = {0, 1, 2};
    // The loop covers all six orders of the three inputs, and the URLs must appear only when the
    // last of them arrives.
    do {
        Call call;
        GbsMediaClosure* done = call.media();
        // The media variant builds its URLs from the address IP, the config ports and the media
        // app and stream, not from these arguments.
        fill_play_urls(done, "rtp", "a_b");  // nothing for this variant
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(call.media_response.info().flv(), "") << "after " << i << " inputs";
            if (order[i] == 0) done->set_media_address(address);
            if (order[i] == 1) done->set_config_info(config);
            if (order[i] == 2) done->set_media_info(media);
        }
        const auto& info = call.media_response.info();
        EXPECT_EQ(info.flv(), "http://10.1.2.3:8080/rtp/a_b.live.flv");
        EXPECT_EQ(info.ws_flv(), "ws://10.1.2.3:8080/rtp/a_b.live.flv");
        EXPECT_EQ(info.fmp4(), "http://10.1.2.3:8080/rtp/a_b.live.mp4");
        EXPECT_EQ(info.rtmp(), "rtmp://10.1.2.3:1935/rtp/a_b");
        EXPECT_EQ(info.rtsp(), "rtsp://10.1.2.3:554/rtp/a_b");
        EXPECT_EQ(info.hls(), "http://10.1.2.3:8080/rtp/a_b/hls.m3u8");
        // WebRTC and download URLs are never written.
        EXPECT_EQ(info.webrtc(), "");
        EXPECT_EQ(info.download_url(), "");
        EXPECT_FALSE(call.access_response.has_info());
        done->Run();
    } while (std::next_permutation(order, order + 3));
}

TEST(MediaClosure, FailingStatusPerVariant) {
    {
        Call call;
        GbsMediaClosure* done = call.access();
        fill_play_urls(done, "rtp", "D_C");
        call.access_response.add_channels();
        // The access answer takes the code and message and loses its channels but keeps its play
        // URLs.
        done->set_error(SStatus(100, "媒体流接收超时"));
        done->Run();
        EXPECT_EQ(call.code(), 100);
        EXPECT_EQ(call.message(), "媒体流接收超时");
        EXPECT_EQ(call.access_response.channels_size(), 0);
        EXPECT_EQ(call.access_response.info().stream(), "D_C") << "the play URLs stay in the answer";
    }
    {
        Call call;
        GbsMediaClosure* done = call.media();
        done->set_stream_info(2, "0200000001");
        // The media answer records the error before Run and has no info even after
        // set_stream_info.
        done->set_error(SStatus(4, "stream is not exist"));
        EXPECT_EQ(call.media_response.context().err_code(), 4);
        EXPECT_EQ(call.media_response.context().err_msg(), "stream is not exist");
        EXPECT_FALSE(call.media_response.has_info());
        done->Run();
    }
    {
        Call call;
        GbsMediaClosure* done = call.media();
        // An ok status writes code 0 and "ok".
        done->set_error(SStatus());
        EXPECT_EQ(call.media_response.context().err_code(), 0);
        EXPECT_EQ(call.media_response.context().err_msg(), "ok");
        done->Run();
    }
}

TEST(MediaClosure, OnErrorRunsOncePerFailingStatusOnly) {
    Call call;
    std::atomic<int> runs{0};
    GbsMediaClosure* done = call.access();
    done->set_on_error([&runs] { ++runs; });
    done->set_error(SStatus());
    done->set_error(SStatus(100, "a"));
    done->set_error(SStatus(100, "b"));
    done->Run();
    // on_error runs asynchronously, once for each failing set_error and never for ok, so 2 runs
    // are expected.
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    // After the task pool goes idle, no further run can be pending, so the exact count of 2 is
    // final.
    ASSERT_TRUE(runtime::wait_tasks_idle(5000));
    EXPECT_EQ(runs.load(), 2);
    // A closure without done deletes itself quietly.
    (new GbsMediaClosure(static_cast<jz::MediaOpResponse*>(nullptr), nullptr))->Run();
}

}  // namespace
}  // namespace media_test
