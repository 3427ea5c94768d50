// The media library's pure pieces: RTP framing, SSRC text, ini text, the logger's runs of repeats,
// the notice centre and the pollers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mediakit/ini.h"
#include "mediakit/logger.h"
#include "mediakit/notice.h"
#include "mediakit/poller.h"
#include "mediakit/rtp.h"

namespace {

using mediakit::RtpPacketizer;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;

// The arrival time of every frame of the cases below that are not about timing.
const RtpPacketizer::Clock::time_point kT0{std::chrono::hours(1)};

struct Packet {
    size_t framed_len;
    int version;
    bool marker;
    int pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    std::string payload;
};

// Splits RFC 4571 framed bytes back into packets; fails the test on a short or bad frame.
std::vector<Packet> unframe(const std::string& bytes) {
    std::vector<Packet> out;
    size_t off = 0;
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    while (off < bytes.size()) {
        EXPECT_LE(off + 2, bytes.size());
        // The length prefix is big-endian, so a prefix of 0x01 0x4c gives 332, a 12-byte header
        // plus a 320-byte payload; u8 reads bytes as unsigned so bytes of 0x80 and above do not
        // sign-extend in the shifts.
        const size_t len = (u8(off) << 8) | u8(off + 1);
        EXPECT_GE(len, 12u);
        EXPECT_LE(off + 2 + len, bytes.size());
        // The EXPECTs above only report the problem; stopping here keeps the loop from reading
        // past the end or treating fewer than 12 bytes as a header.
        if (off + 2 + len > bytes.size() || len < 12) break;
        const size_t p = off + 2;
        Packet k;
        k.framed_len = len;
        // The version is the top two bits of the first byte, so a first byte of 0x80 gives version
        // 2.
        k.version = u8(p) >> 6;
        // The second byte holds the marker in its high bit and the payload type in its low seven
        // bits.
        k.marker = (u8(p + 1) & 0x80) != 0;
        k.pt = u8(p + 1) & 0x7f;
        k.seq = static_cast<uint16_t>((u8(p + 2) << 8) | u8(p + 3));
        k.ts = (uint32_t(u8(p + 4)) << 24) | (uint32_t(u8(p + 5)) << 16) | (uint32_t(u8(p + 6)) << 8) | u8(p + 7);
        k.ssrc = (uint32_t(u8(p + 8)) << 24) | (uint32_t(u8(p + 9)) << 16) | (uint32_t(u8(p + 10)) << 8) | u8(p + 11);
        // The low six bits are the padding bit, the extension bit and the four-bit CSRC count;
        // when all are clear the header is exactly 12 bytes, so the payload starts at p + 12.
        EXPECT_EQ(u8(p) & 0x3f, 0) << "padding, extension and CSRC count must be clear";
        k.payload = bytes.substr(p + 12, len - 12);
        out.push_back(k);
        // Step past the two-byte prefix and the packet to the next frame.
        off += 2 + len;
    }
    return out;
}

// Makes n counting bytes, which wrap at 256; passing the count fed so far as first lets successive
// frames continue one sequence, so the joined payloads can be compared with everything fed.
std::string bytes_of(size_t n, uint8_t first = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
    return s;
}

TEST(RtpPacketizer, FramesSplitIntoPacketsWithAdvancingHeaders) {
    struct Case {
        const char* name;
        std::vector<size_t> frames;
        size_t max_payload;
        size_t bytes_per_sample;
        std::vector<size_t> payload_sizes;
    };
    const Case cases[] = {
        {"one small frame", {160}, 320, 1, {160}},
        {"exactly the maximum", {320}, 320, 1, {320}},
        {"one byte over", {321}, 320, 1, {320, 1}},
        {"a websocket-sized frame", {1000}, 320, 1, {320, 320, 320, 40}},
        {"several frames keep counting", {100, 200, 50}, 320, 1, {100, 200, 50}},
        {"stereo advances by half the bytes", {400}, 320, 2, {320, 80}},
        {"empty frame makes nothing", {0, 10}, 320, 1, {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are payload type 8, the SSRC, first sequence 100, first timestamp 5000,
        // the case's largest payload and its bytes per sample, as the checks below bear out.
        RtpPacketizer p(8, 1234567890u, 100, 5000, c.max_payload, c.bytes_per_sample);
        std::string framed;
        std::string fed;
        for (size_t n : c.frames) {
            const std::string f = bytes_of(n, static_cast<uint8_t>(fed.size()));
            fed += f;
            // Every frame arrives at kT0, so no pause is ever seen and only the very first packet
            // carries the marker.
            p.packetize(reinterpret_cast<const uint8_t*>(f.data()), f.size(), &framed, kT0);
        }
        const auto packets = unframe(framed);
        ASSERT_EQ(packets.size(), c.payload_sizes.size());
        std::string joined;
        // The expected timestamp advances by samples, not bytes: in the stereo case 320 bytes / 2
        // = 160 samples, so the second packet has 5160.
        uint32_t ts = 5000;
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& k = packets[i];
            EXPECT_EQ(k.version, 2);
            EXPECT_EQ(k.pt, 8);
            EXPECT_EQ(k.ssrc, 1234567890u);
            EXPECT_EQ(k.marker, i == 0);
            EXPECT_EQ(k.seq, 100 + i);
            EXPECT_EQ(k.ts, ts);
            EXPECT_EQ(k.payload.size(), c.payload_sizes[i]);
            EXPECT_EQ(k.framed_len, 12 + c.payload_sizes[i]);
            ts += static_cast<uint32_t>(k.payload.size() / c.bytes_per_sample);
            joined += k.payload;
        }
        EXPECT_EQ(joined, fed) << "payloads joined give back the audio";
        // These are the values the next packet would take, so they must follow on from the last
        // packet sent.
        EXPECT_EQ(p.nextSequence(), 100 + packets.size());
        EXPECT_EQ(p.nextTimestamp(), ts);
    }
}

TEST(RtpPacketizer, SequenceAndTimestampWrapAndSkipLeavesAGap) {
    // The sequence starts at its last value and the timestamp 256 samples below the 32-bit wrap,
    // with 160-byte packets of one byte per sample.
    RtpPacketizer p(8, 1, 65535, 0xffffff00u, 160, 1);
    std::string framed;
    const std::string a = bytes_of(320);
    p.packetize(reinterpret_cast<const uint8_t*>(a.data()), a.size(), &framed, kT0);
    // skip consumes one sequence number and 160 samples: after two packets the next sequence is 1
    // and the timestamp is 0xffffff00 + 320 = 0x40, so the third packet gets 2 and 0x40 + 160 =
    // 0xe0.
    p.skip(160);
    p.packetize(reinterpret_cast<const uint8_t*>(a.data()), 160, &framed, kT0);
    const auto k = unframe(framed);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].seq, 65535);
    EXPECT_EQ(k[1].seq, 0);
    EXPECT_EQ(k[1].ts, 0xffffffa0u);
    EXPECT_EQ(k[2].seq, 2) << "the skipped packet leaves a gap";
    EXPECT_EQ(k[2].ts, 0x000000e0u) << "timestamp wraps and counts the skipped samples";
}

// Frames arriving at given times: contiguous audio advances the timestamp by its samples exactly,
// whatever its pace within a packet's duration; a longer pause is counted in and starts a talkspurt.
TEST(RtpPacketizer, TimestampsFollowTheSamplingClockAndTalkspurtsGetTheMarker) {
    struct Frame {
        size_t bytes;
        Us at;
    };
    struct Want {
        uint32_t ts;  // from the first packet's
        bool marker;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<Want> packets;
    };
    // 320-byte packets: a packet's duration is 40 ms (320 samples).
    const Case cases[] = {
        {"frames at the pace of the clock", {{160, Ms(0)}, {160, Ms(20)}, {160, Ms(40)}, {160, Ms(60)}},
         {{0, true}, {160, false}, {320, false}, {480, false}}},
        {"a burst ahead of the clock, then a frame before the burst would have ended",
         {{160, Ms(0)}, {160, Ms(0)}, {160, Ms(0)}, {160, Ms(0)}, {160, Ms(100)}},
         {{0, true}, {160, false}, {320, false}, {480, false}, {640, false}}},
        {"late by exactly a packet's duration", {{160, Ms(0)}, {160, Ms(60)}}, {{0, true}, {160, false}}},
        {"late by a sample more", {{160, Ms(0)}, {160, Ms(60) + Us(125)}}, {{0, true}, {481, true}}},
        {"lateness that is caught up does not add up", {{160, Ms(0)}, {160, Ms(55)}, {160, Ms(60)}, {160, Ms(95)}},
         {{0, true}, {160, false}, {320, false}, {480, false}}},
        {"a second's pause, then the pace of the clock again", {{160, Ms(0)}, {160, Ms(20)}, {160, Ms(1040)}, {160, Ms(1060)}},
         {{0, true}, {160, false}, {8320, true}, {8480, false}}},
        {"a frame of several packets after a pause: the marker on its first only", {{800, Ms(0)}, {800, Ms(2000)}},
         {{0, true}, {320, false}, {640, false}, {16000, true}, {16320, false}, {16640, false}}},
        {"an empty frame changes nothing", {{160, Ms(0)}, {0, Ms(500)}, {160, Ms(20)}}, {{0, true}, {160, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first timestamp 4000000000 lies near the 32-bit limit; expected values are
        // differences from the first packet, so a wrap would not change them.
        RtpPacketizer p(8, 9, 0, 4000000000u, 320, 1);
        std::string framed;
        // One buffer as long as the largest frame; each frame takes its first f.bytes bytes.
        const std::string audio = bytes_of(800);
        for (const auto& f : c.frames) {
            // A trace of one case: 320 samples last 40 ms, so 8 samples per ms. In "late by a
            // sample more", 160 samples starting at 0 ms end at 20 ms; the next frame at 60.125 ms
            // is more than a packet's 40 ms late, so its timestamp counts the elapsed 60.125 × 8 =
            // 481 samples and it carries the marker. Arriving at exactly 60 ms is not past the
            // limit, so it continues at 160.
            p.packetize(reinterpret_cast<const uint8_t*>(audio.data()), f.bytes, &framed, kT0 + f.at);
        }
        const auto packets = unframe(framed);
        ASSERT_EQ(packets.size(), c.packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            // The subtraction is unsigned, so the difference stays right even if a timestamp
            // wraps.
            EXPECT_EQ(packets[i].ts - packets[0].ts, c.packets[i].ts) << "packet " << i;
            EXPECT_EQ(packets[i].marker, c.packets[i].marker) << "packet " << i;
            // Unlike skip, a pause moves only the timestamp; the sequence number still advances by
            // one per packet.
            EXPECT_EQ(packets[i].seq, i) << "sequence numbers never jump";
        }
    }
}

TEST(RtpPacketizer, PayloadTypeIsSevenBits) {
    // A payload type of 0xff is cut to its low seven bits, 0x7f; five bytes fit in one 10-byte
    // packet, which is the first and so has the marker.
    RtpPacketizer p(0xff, 7, 0, 0, 10, 1);
    std::string framed;
    const std::string a = bytes_of(5);
    p.packetize(reinterpret_cast<const uint8_t*>(a.data()), a.size(), &framed, kT0);
    EXPECT_EQ(unframe(framed).at(0).pt, 0x7f);
    EXPECT_TRUE(unframe(framed).at(0).marker);
}

TEST(ParseSsrc, Table) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // Only decimal digits are taken, at most ten of them (a leading zero is allowed within ten),
    // up to 4294967295; empty text, a sign, spaces and eleven digits fail.
    const Case cases[] = {
        {"0100000001", true, 100000001u}, {"4294967295", true, 4294967295u}, {"0", true, 0},
        {"4294967296", false, 0},         {"", false, 0},                     {"12a", false, 0},
        {"-1", false, 0},                 {"00000000001", false, 0},          {" 12", false, 0},
    };
    for (const auto& c : cases) {
        // v is preset to 99 and checked only on success, so what parsing leaves in it on failure
        // is not asserted.
        uint32_t v = 99;
        EXPECT_EQ(mediakit::parseSsrc(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Ini, ParseTable) {
    const auto m = mediakit::parseIni(
        "top=1\n"
        "; comment\n"
        "# another\n"
        "[websocket]\n"
        "  max_message_bytes = 1024  \r\n"
        "broken line\n"
        "=novalue\n"
        "[ rtp ]\n"
        "max_payload_bytes=160\n"
        "empty=\n"
        "[unclosed\n"
        "after=x\n");
    // Keys under a section get "section." in front, and spaces around keys, values and section
    // names are trimmed, as is the CR of a CRLF ending. Comment lines, lines without '=' and an
    // empty key are dropped. "[unclosed" is no header, so "after" stays in the rtp section.
    const std::map<std::string, std::string> want = {
        {"top", "1"},
        {"websocket.max_message_bytes", "1024"},
        {"rtp.max_payload_bytes", "160"},
        {"rtp.empty", ""},
        {"rtp.after", "x"},
    };
    EXPECT_EQ(m, want);
}

TEST(Ini, MissingFileKeepsSettingsAndNumbersAreChecked) {
    EXPECT_FALSE(mediakit::loadIniConfig("/nonexistent/dir/config.ini"));
    // A failed load leaves the settings as they were, here the default of 65536.
    EXPECT_EQ(mediakit::configInt(mediakit::Setting::kWebSocketMaxMessage), 65536);
    mediakit::setConfig("test.n", "12x");
    // Text with trailing junk falls back to the given default; a leading minus sign is accepted.
    EXPECT_EQ(mediakit::getConfigInt("test.n", 7), 7);
    mediakit::setConfig("test.n", "-12");
    EXPECT_EQ(mediakit::getConfigInt("test.n", 7), -12);
}

// A channel that keeps what it was given.
class KeepChannel : public toolkit::LogChannel {
public:
    // The name "keep" is what del removes it by; at LDebug, LTrace records are filtered out before
    // they reach it.
    KeepChannel() : toolkit::LogChannel("keep", toolkit::LDebug) {}
    // Each record is copied, so its fields can be checked after the logger is flushed.
    void write(const toolkit::Logger&, const toolkit::LogContext& c) override { records.push_back(c); }
    std::vector<toolkit::LogContext> records;
};

TEST(Logger, RunsOfRepeatsAreWrittenOnceThenSummedAndLevelsFiltered) {
    toolkit::Logger logger("unit");
    auto keep = std::make_shared<KeepChannel>();
    logger.add(keep);
    for (int i = 0; i < 3; ++i) toolkit::LogContextCapture(logger, toolkit::LInfo, "f.cc", "fn", 10) << "same";
    toolkit::LogContextCapture(logger, toolkit::LWarn, "f.cc", "fn", 11, "flag") << "other " << 5;
    toolkit::LogContextCapture(logger, toolkit::LTrace, "f.cc", "fn", 12) << "below the channel";
    toolkit::LogContextCapture(logger, toolkit::LError, "f.cc", "fn", 13) << "x";
    toolkit::LogContextCapture(logger, toolkit::LError, "f.cc", "fn", 13) << "x";
    logger.flush();
    struct Want {
        const char* text;
        size_t repeat;
        toolkit::LogLevel level;
    };
    // A run's first record is written at once with repeat 1. When a different record arrives or
    // flush is called, a record with the run's total count follows, but only for runs longer than
    // one: "same" gives 1 then 3, "other 5" just 1, and "x" gets its count of 2 only from flush.
    const Want want[] = {{"same", 1, toolkit::LInfo},    {"same", 3, toolkit::LInfo}, {"other 5", 1, toolkit::LWarn},
                         {"x", 1, toolkit::LError},      {"x", 2, toolkit::LError}};
    ASSERT_EQ(keep->records.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(keep->records[i].text, want[i].text) << i;
        EXPECT_EQ(keep->records[i].repeat, want[i].repeat) << i;
        EXPECT_EQ(keep->records[i].level, want[i].level) << i;
    }
    EXPECT_EQ(keep->records[2].flag, "flag");
    EXPECT_EQ(keep->records[2].line, 11);
    EXPECT_EQ(keep->records[2].function, "fn");
    // Channels are removed by name; after this, nothing reaches keep.
    logger.del("keep");
    toolkit::LogContextCapture(logger, toolkit::LError, "f.cc", "fn", 14) << "after del";
    EXPECT_EQ(keep->records.size(), std::size(want));
}

TEST(NoticeCenter, ListenersOfTheNameAndTypeAreCalledAndRemovedByTag) {
    auto& nc = toolkit::NoticeCenter::Instance();
    int a = 0, b = 0, wrong = 0;
    // The tags serve only as addresses; listeners are keyed by tag, event name and signature.
    int tag1 = 0, tag2 = 0;
    nc.addListener<void(int)>(&tag1, "unit.ev", [&](int v) { a += v; });
    nc.addListener<void(int)>(&tag2, "unit.ev", [&](int v) { b += v; });
    nc.addListener<void(std::string)>(&tag2, "unit.ev", [&](std::string) { ++wrong; });
    // emitEvent returns how many listeners it called; the void(std::string) listener under the
    // same name is not among them, since its signature differs.
    EXPECT_EQ(nc.emitEvent<void(int)>("unit.ev", 2), 2u);
    EXPECT_EQ(nc.emitEvent<void(int)>("unit.other", 2), 0u);
    // Removing by tag and name drops only tag1's listener; removing by tag alone below drops every
    // listener of tag2.
    nc.delListener(&tag1, "unit.ev");
    EXPECT_EQ(nc.emitEvent<void(int)>("unit.ev", 3), 1u);
    nc.delListener(&tag2);
    EXPECT_EQ(nc.emitEvent<void(int)>("unit.ev", 3), 0u);
    EXPECT_EQ(a, 2);
    // b got 2 from the first emit and 3 from the second; a got only the first, 2.
    EXPECT_EQ(b, 5);
    EXPECT_EQ(wrong, 0);
}

TEST(Pollers, ProcessPoolIsMadeOnFirstUse) {
    // ctest runs each case in a process of its own, where nothing has used the pool yet.
    if (toolkit::EventPollerPool::instanceMade()) GTEST_SKIP() << "an earlier case in this process used the pool";
    // The default size is the hardware concurrency, but at least 1, because hardware_concurrency
    // may return 0.
    const size_t size = toolkit::EventPollerPool::Instance().size();
    EXPECT_TRUE(toolkit::EventPollerPool::instanceMade());
    EXPECT_EQ(size, std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Pollers, PoolSizeSyncAsyncAndShutdown) {
    // A size of 0 falls back to the same default as the process pool.
    EXPECT_EQ(toolkit::EventPollerPool(0, false).size(), std::max(1u, std::thread::hardware_concurrency()));
    toolkit::EventPollerPool pool(2, false, "unit");
    ASSERT_EQ(pool.size(), 2u);
    auto p = pool.getPoller(0);
    std::string name;
    bool on_thread = false;
    EXPECT_TRUE(p->sync([&] {
        // Poller threads are named after the pool's prefix and the poller's index, as "unit 0".
        name = toolkit::getThreadName();
        on_thread = p->isCurrentThread();
        // From its own thread, getPoller gives the same poller and sync runs inline.
        EXPECT_EQ(pool.getPoller(), p);
        bool inner = false;
        p->sync([&] { inner = true; });
        EXPECT_TRUE(inner);
    }));
    EXPECT_EQ(name, "unit 0");
    EXPECT_TRUE(on_thread);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) p->async([&] { ++ran; });
    // The empty sync returns once the poller reaches it, by which point all 100 earlier async
    // tasks are expected to have run.
    p->sync([] {});
    EXPECT_EQ(ran.load(), 100);
    pool.shutdown();
    // After shutdown, sync reports false and runs nothing, and async tasks are dropped, so the
    // count stays at 100.
    EXPECT_FALSE(p->sync([&] { ++ran; }));
    p->async([&] { ++ran; });
    EXPECT_EQ(ran.load(), 100);
}

// Pinned pollers run each on one CPU, the i-th on the i-th CPU the process may use (modulo their
// number); unpinned ones on every CPU the process may use.
TEST(Pollers, CpuAffinity) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    // The CPU indices this process may run on, in ascending order.
    std::vector<size_t> allowed;
    for (size_t c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    }
    auto cpus_of = [](const toolkit::EventPoller::Ptr& p) {
        std::vector<size_t> out;
        // The affinity is read inside sync, so pthread_self names the poller's thread rather than
        // the test's.
        p->sync([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
            for (size_t c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &set)) out.push_back(c);
            }
        });
        return out;
    };
    // One more poller than CPUs: the last one shares the first CPU.
    toolkit::EventPollerPool pinned(allowed.size() + 1, true, "pin");
    for (size_t i = 0; i < pinned.size(); ++i) {
        // With, for example, four allowed CPUs, poller 4 wraps to allowed[0].
        EXPECT_EQ(cpus_of(pinned.getPoller(i)), std::vector<size_t>{allowed[i % allowed.size()]}) << "poller " << i;
    }
    toolkit::EventPollerPool free_pool(1, false, "free");
    // An unpinned poller keeps the process's whole mask.
    EXPECT_EQ(cpus_of(free_pool.getPoller(0)), allowed);
}

}  // namespace
