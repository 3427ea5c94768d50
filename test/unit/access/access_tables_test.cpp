// The translation tables of the access operations.
#include <gtest/gtest.h>

#include "access/AccessTables.h"

namespace {

// Only the two exact lowercase texts select a TCP mode; anything else, case variants and empty
// text included, falls back to STREAM_UDP.
TEST(AccessTables, StreamModeTexts) {
    const struct {
        const char* text;
        const char* mode;
    } cases[] = {
        {"tcp_passive", "STREAM_TCP_PASSIVE"},
        {"tcp_active", "STREAM_TCP_ACTIVE"},
        {"TCP_PASSIVE", "STREAM_UDP"},  // exact texts only
        {"udp", "STREAM_UDP"},
        {"", "STREAM_UDP"},
    };
    for (const auto& c : cases) EXPECT_EQ(access_stream_mode_name(c.text), c.mode) << c.text;
}

// The ten commands from up to iris close map to device codes 1 to 10 in order; every other command
// listed, and values outside the enum such as 15 and -3, give -1.
TEST(AccessTables, PtzCommands) {
    const struct {
        int command;
        int code;
    } cases[] = {
        {kq::access::PTZ_UP, 1},          {kq::access::PTZ_DOWN, 2},      {kq::access::PTZ_LEFT, 3},
        {kq::access::PTZ_RIGHT, 4},       {kq::access::PTZ_ZOOM_IN, 5},   {kq::access::PTZ_ZOOM_OUT, 6},
        {kq::access::PTZ_FOCUS_NEAR, 7},  {kq::access::PTZ_FOCUS_FAR, 8}, {kq::access::PTZ_IRIS_OPEN, 9},
        {kq::access::PTZ_IRIS_CLOSE, 10}, {kq::access::PTZ_POSITION, -1}, {kq::access::PTZ_UP_LEFT, -1},
        {kq::access::PTZ_DOWN_RIGHT, -1}, {kq::access::PTZ_LIGHT_PWRON, -1}, {kq::access::PTZ_WIPER_PWROFF, -1},
        {kq::access::PTZ_STOP, -1},       {15, -1},                       {-3, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ptz_device_code(c.command), c.code) << c.command;
}

TEST(AccessTables, PushTransport) {
    // Each access transport maps to the media transport of the same name; NONE and an unknown
    // value such as 42 both fall back to UDP.
    EXPECT_EQ(push_transport_mode(kq::access::STREAM_TRANSPORT_TCP_PASSIVE), kq::media::STREAM_TRANSPORT_TCP_PASSIVE);
    EXPECT_EQ(push_transport_mode(kq::access::STREAM_TRANSPORT_TCP_ACTIVE), kq::media::STREAM_TRANSPORT_TCP_ACTIVE);
    EXPECT_EQ(push_transport_mode(kq::access::STREAM_TRANSPORT_UDP), kq::media::STREAM_TRANSPORT_UDP);
    EXPECT_EQ(push_transport_mode(kq::access::STREAM_TRANSPORT_NONE), kq::media::STREAM_TRANSPORT_UDP);
    EXPECT_EQ(push_transport_mode(42), kq::media::STREAM_TRANSPORT_UDP);
}

// Without single_port the ssrc is the third '_'-separated field, empty when there are fewer than
// three or that field is empty, later fields ignored; with single_port the text is read as hex and
// written as ten decimal digits, e.g. "FF" → 255 → "0000000255".
TEST(AccessTables, SsrcFromStream) {
    const struct {
        const char* stream;
        bool single_port;
        const char* ssrc;
    } cases[] = {
        {"", false, ""},
        {"a_b", false, ""},
        {"a_b_c", false, "c"},
        {"a_b_", false, ""},
        {"a_b_c_d", false, "c"},
        {"1", true, "0000000001"},
        {"FF", true, "0000000255"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssrc_from_stream(c.stream, c.single_port), c.ssrc) << c.stream << " " << c.single_port;
    }
}

TEST(AccessTables, RecordTimesForTheDevice) {
    // The blank between date and time becomes 'T'; text that already has the 'T' passes through
    // unchanged.
    EXPECT_EQ(device_record_time("2024-01-01 00:00:00"), "2024-01-01T00:00:00");
    EXPECT_EQ(device_record_time("2024-01-01T00:00:00"), "2024-01-01T00:00:00");
    EXPECT_EQ(device_record_time("2024-01-01  00:00:00"), "2024-01-01T 00:00:00");  // the first blank only
}

TEST(AccessTables, RecordMapping) {
    jz::ChannelRecord in;
    in.set_deviceid("34020000001310000001");
    in.set_name("rec-1");
    in.set_filepath("/r/1");
    in.set_address("here");
    in.set_starttime("2024-01-01T10:00:00");
    in.set_endtime("2024-01-01T10:30:00");
    in.set_secrecy(1);
    in.set_type("time");
    in.set_recordid("r1");
    in.set_filesize("1024");
    // Field names differ between the two records, and the original is also kept whole in
    // gbs_record_info.
    const kq::access::Record out = access_record(in);
    EXPECT_EQ(out.filename(), "rec-1");
    EXPECT_EQ(out.path(), "/r/1");
    // The start time goes the other way: its 'T' becomes a blank for the access record.
    EXPECT_EQ(out.start_time(), "2024-01-01 10:00:00");
    // From 10:00:00 to 10:30:00 is 30 × 60 = 1800 seconds.
    EXPECT_EQ(out.duration_s(), 1800);
    EXPECT_EQ(out.play_path(), "");
    const kq::access::GBRecordInfo& info = out.gbs_record_info();
    EXPECT_EQ(info.deviceid(), in.deviceid());
    EXPECT_EQ(info.name(), in.name());
    EXPECT_EQ(info.filepath(), in.filepath());
    EXPECT_EQ(info.address(), in.address());
    EXPECT_EQ(info.starttime(), in.starttime());
    EXPECT_EQ(info.endtime(), in.endtime());
    EXPECT_EQ(info.secrecy(), 1u);
    EXPECT_EQ(info.type(), "time");
    EXPECT_EQ(info.recordid(), "r1");
    EXPECT_EQ(info.filesize(), "1024");

    // An end time that does not parse counts as 0.
    in.set_endtime("later");
    // With the end at 0 the duration is 0 minus the start, so it only has to come out negative.
    EXPECT_LT(access_record(in).duration_s(), 0);
}

}  // namespace
