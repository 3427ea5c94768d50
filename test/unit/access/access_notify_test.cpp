// KqAccess and KqAccessNotify against recording stand-ins of the platform's services.
#include <glog/logging.h>

#include <algorithm>
#include <thread>

#include "../common/log_capture.h"
#include "access/KqAccess.h"
#include "access/KqAccessNotify.h"
#include "gbs/ChannelNotify.h"
#include "gbs/GbsDeviceManager.h"
#include "platform_stand_in.h"

using namespace access_test;

namespace {

// Builds a channel carrying only the device and channel ids, the two fields that channel_event is
// checked to copy into the event.
jz::GbsChannel channel(const std::string& device, const std::string& id) {
    jz::GbsChannel c;
    c.set_device_id(device);
    c.set_id(id);
    return c;
}

// Builds a device event with the given status; the tests pass it to on_event or send_event and
// recognise its arrival by the id alone.
kq::access::Event device_event(const std::string& id, int errcode, const std::string& message) {
    kq::access::Event e;
    e.set_type(kq::access::EVENT_DEVICE);
    e.set_device_id(id);
    e.mutable_status()->set_errcode(errcode);
    e.mutable_status()->set_message(message);
    return e;
}

// Polls `cond` for up to five seconds.
template <typename Cond>
bool eventually(Cond cond) {
    // 500 tries 10 ms apart give the five seconds; the extra check after the loop lets a condition
    // that turned true during the last sleep still count.
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Waits until the platform answered every report handed to the queue so far (each is then also among
// the arrivals), so that a test counts only its own.
bool settled(KqAccessNotifyQueue& queue) {
    // Holds once taken plus dropped catches up with handed_in: 7 handed in, 6 taken and 1 dropped
    // settles, while 7, 6, 0 keeps polling and gives false after five seconds.
    return eventually([&] {
        const auto c = queue.counts();
        return c.taken + c.dropped == c.handed_in;
    });
}

}  // namespace

TEST(KqAccessNotify, ChannelEventTable) {
    struct Case {
        NotifyEvent change;
        bool has_status;
        int errcode;
        const char* message;
    };
    // Added and updated channels are expected to carry no status at all (has_status false, errcode
    // 0, empty message); deletion and going offline share one status, coming online another.
    const Case cases[] = {
        {NOTIFY_ADD, false, 0, ""},         {NOTIFY_UPDATE, false, 0, ""},
        {NOTIFY_DEL, true, 12, "通道离线"}, {NOTIFY_ON, true, 11, "通道上线"},
        {NOTIFY_OFF, true, 12, "通道离线"},
    };
    for (const Case& c : cases) {
        // Every case uses the same channel, so the change's name is what tells a failing case
        // apart in the output.
        SCOPED_TRACE(ChannelNotify::notify_event_name(c.change));
        kq::access::Event e = KqAccessNotify::channel_event(channel("dev1", "ch1"), c.change);
        EXPECT_EQ(e.type(), kq::access::EVENT_CHANNEL);
        EXPECT_EQ(e.device_id(), "dev1");
        EXPECT_EQ(e.channel_id(), "ch1");
        EXPECT_EQ(e.has_status(), c.has_status);
        EXPECT_EQ(e.status().errcode(), c.errcode);
        EXPECT_EQ(e.status().message(), c.message);
        // The stream type and sid are expected to stay at their defaults for every kind of channel
        // event.
        EXPECT_EQ(e.streamtype(), 0);
        EXPECT_EQ(e.sid(), "");
    }
}

TEST(KqAccess, HeartbeatsCountFromTheFirst) {
    // The sid flag is read when each heartbeat is built; it is cleared first so the first beat's
    // empty sid can be checked, and cleared again at the end so later tests don't inherit "gw-7".
    FLAGS_sid = "";
    KqAccess* access = SingleT<KqAccess>::constructor();
    size_t before = Platform::get()->notify.heartbeats.size();
    access->timer_callback();
    // Sleeping just over a second between the two beats is what makes the second report
    // running_time 1 while the first reports 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    FLAGS_sid = "gw-7";
    access->timer_callback();
    auto beats = Platform::get()->notify.heartbeats.wait(before + 2);
    // Catches a wait that returned before both beats came, before indexing into them.
    ASSERT_EQ(beats.size(), before + 2);
    EXPECT_EQ(beats[before].sys().running_time(), 0);
    EXPECT_EQ(beats[before].sys().sid(), "");
    EXPECT_EQ(beats[before].access().device_count(), 0);
    EXPECT_FALSE(beats[before].has_context());
    EXPECT_EQ(beats[before + 1].sys().running_time(), 1);
    EXPECT_EQ(beats[before + 1].sys().sid(), "gw-7");
    FLAGS_sid = "";
}

TEST(KqAccess, DeviceInfoGoesToDiscovery) {
    KqAccess* access = SingleT<KqAccess>::constructor();
    auto& reports = Platform::get()->discovery.reports;
    size_t before = reports.size();
    kestrolan::kq::GBDeviceInfo info;
    info.set_id("34020000001320000001");
    info.set_manufacturer("Acme");
    EXPECT_TRUE(access->gb_device_operation(info).ok());
    auto got = reports.wait(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got[before].op(), kestrolan::kq::OP_ADD);
    // Comparing serialized bytes checks that the info is forwarded with every field unchanged.
    EXPECT_EQ(got[before].info().SerializeAsString(), info.SerializeAsString());
    EXPECT_FALSE(got[before].has_context());
}

TEST(KqAccess, WhatThePlatformMissedWhileDownReachesItOnceInOrder) {
    LogCapture logs;
    KqAccess* access = SingleT<KqAccess>::constructor();
    KqAccessNotifyQueue& queue = access->access_notify().queue();
    // Reports left by earlier tests are let through first, so none of them is counted among this
    // test's arrivals.
    ASSERT_TRUE(settled(queue));
    auto& events = Platform::get()->notify.events;
    const size_t before = arrivals().size();
    const size_t events_before = events.size();

    platform_down() = true;
    access->on_event(device_event("dev-registered", 2, "国标设备注册处理"));
    ASSERT_TRUE(eventually([&] { return queue.in_outage(); }));
    access->access_notify().on_channel_notify(channel("dev-channel", "ch-on"), NOTIFY_ON);
    kestrolan::kq::GBDeviceInfo info;
    info.set_id("dev-report");
    access->gb_device_operation(info);
    // The keepalive event is expected not to be held, so of these five calls only four are queued:
    // registered, channel, report and offline.
    access->on_event(device_event("dev-keepalive", 2, kKeepaliveEventMessage));
    access->on_event(device_event("dev-offline", 3, "设备离线"));
    EXPECT_EQ(queue.queued(), 4u);
    access->timer_callback();  // the heartbeat fails too: nothing goes out
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queue.queued(), 4u);
    // Nothing at all reached the platform while it was down, not even the heartbeat.
    EXPECT_EQ(arrivals().size(), before);

    platform_down() = false;
    access->timer_callback();  // its answer finds the platform back
    const auto got = arrivals().wait(before + 4);
    ASSERT_EQ(got.size(), before + 4);
    // The first held goes alone; once the platform took it, the rest go out together, in their order,
    // and may be taken in any.
    std::vector<std::string> mine(got.begin() + before, got.end());
    // Only the first arrival's place is fixed; the rest are sorted and compared as a set because
    // the platform may take them in any order.
    EXPECT_EQ(mine.front(), "event:dev-registered");
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{"event:dev-channel", "event:dev-offline",
                                              "event:dev-registered", "report:dev-report"}));
    bool channel_on = false;
    // The channel change arrives as "event:dev-channel"; scanning the three events (the report
    // goes to discovery instead) also checks that its channel id survived being held.
    for (const auto& e : events.wait(events_before + 3))
        channel_on =
            channel_on || (e.event().device_id() == "dev-channel" && e.event().channel_id() == "ch-on");
    EXPECT_TRUE(channel_on);
    // Once each: nothing more comes, and the keepalive's event, periodic state, was not held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(arrivals().size(), before + 4);
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_FALSE(queue.in_outage());
    // One failure line and one resume line cover the whole outage, however many sends failed
    // during it.
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 1u);
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 1u);

    // Sending goes on directly.
    access->on_event(device_event("dev-after", 2, "国标设备注册处理"));
    // After the outage a new event arrives next, with no queue in front of it.
    EXPECT_EQ(arrivals().wait(before + 5).back(), "event:dev-after");
}

TEST(KqAccess, ReportsThePlatformRefusesAsBusyReachItOnceWithoutAnOutage) {
    LogCapture logs;
    KqAccess* access = SingleT<KqAccess>::constructor();
    KqAccessNotifyQueue& queue = access->access_notify().queue();
    ASSERT_TRUE(settled(queue));
    const auto counts_before = queue.counts();
    const size_t before = arrivals().size();
    constexpr int kReports = 60;

    // The first few calls are refused unread; no heartbeat is answered meanwhile.
    platform_busy_for() = 5;
    std::vector<std::string> expected;
    for (int i = 0; i < kReports; ++i) {
        const std::string id = "dev-busy-" + std::to_string(i);
        // Every third report (i = 2, 5, 8, …) is a discovery report, the rest device events, 20
        // and 40 of them, so both kinds share the busy period.
        if (i % 3 == 2) {
            kestrolan::kq::GBDeviceInfo info;
            info.set_id(id);
            access->gb_device_operation(info);
            expected.push_back("report:" + id);
        } else {
            access->on_event(device_event(id, 2, "国标设备注册处理"));
            expected.push_back("event:" + id);
        }
    }
    // The longer ten-second bound leaves time for the refused reports to be sent again.
    auto got = arrivals().wait(before + kReports, 10000);
    ASSERT_EQ(got.size(), before + kReports) << "some reports never reached the platform";
    // Once each: nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Waiting for none with no timeout just reads every arrival so far, including any duplicate
    // the sleep let in.
    got = arrivals().wait(0, 0);
    std::vector<std::string> mine(got.begin() + before, got.end());
    // Sorting both sides compares them as multisets: retries may reorder reports, but a lost or
    // duplicated one still fails.
    std::sort(mine.begin(), mine.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mine, expected);

    EXPECT_EQ(platform_busy_for().load(), 0);
    ASSERT_TRUE(settled(queue));
    const auto counts = queue.counts();
    // Exactly the five refusals count as busy and each of the 60 reports is taken once; busy
    // refusals neither drop a report nor start an outage.
    EXPECT_EQ(counts.busy - counts_before.busy, 5u);
    EXPECT_EQ(counts.taken - counts_before.taken, uint64_t{kReports});
    EXPECT_EQ(counts.dropped, counts_before.dropped);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_FALSE(queue.in_outage());
    EXPECT_TRUE(logs.matching("sending to the platform failed").empty());
    // A single busy line stands for all five refusals.
    EXPECT_EQ(logs.matching("the platform refused a report as busy").size(), 1u);
}

// At exit the reports that did not reach the platform are named in one WARNING line, the figures add
// up, and what is still in flight then is no outage.
TEST(KqAccessNotify, AtReleaseTheReportsNotDeliveredAreNamedInOneWarning) {
    LogCapture logs;
    KqAccessNotify notify;
    notify.init();
    platform_down() = true;
    // This first send fails and starts the outage; the two after it then wait in the queue unsent,
    // hence "3 waiting, 0 sent and not answered".
    notify.send_event(device_event("exit-1", 2, "国标设备注册处理"));
    ASSERT_TRUE(eventually([&] { return notify.queue().in_outage(); }));
    notify.send_event(device_event("exit-2", 3, "设备离线"));
    kestrolan::kq::GBDeviceInfo info;
    info.set_id("exit-3");
    notify.gb_device_operation(info);
    // Released while the platform is still down so nothing can be delivered; the flag is cleared
    // only afterwards, so later tests find the platform up.
    notify.release();
    platform_down() = false;

    std::vector<LogCapture::Record> warned;
    for (const auto& r : logs.records())
        if (r.text.find("not delivered to the platform at exit") != std::string::npos) warned.push_back(r);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].severity, google::GLOG_WARNING);
    EXPECT_NE(
        warned[0].text.find("3 reports not delivered to the platform at exit: 3 waiting, 0 sent and not "
                            "answered"),
        std::string::npos)
        << warned[0].text;
    const auto figures = logs.matching("platform reports since start");
    ASSERT_EQ(figures.size(), 1u);
    // The figures must add up: 3 handed in equals 0 taken plus 0 dropped plus 3 not delivered.
    EXPECT_NE(figures[0].find("3 handed in, 0 taken, 0 dropped, 3 not delivered"), std::string::npos)
        << figures[0];
    // The exit itself logs no failure line beyond the one that began the outage.
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 1u);
}

// A heartbeat the platform refuses as busy goes again until taken: its failure line is a WARNING (the
// first refusal's only, as the reports' busy lines); a heartbeat that fails otherwise logs it as an
// ERROR.
TEST(KqAccessNotify, TheHeartbeatsBusyRefusalsWarnAndItsOtherFailuresAreErrors) {
    struct Case {
        const char* name;
        int busy;
        bool down;
        size_t warnings;
        size_t errors;
    };
    const Case cases[] = {
        {"refused as busy three times, then taken", 3, false, 1, 0},
        {"the platform down", 0, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture and notifier for each case, so the counts below see only that case's
        // lines.
        LogCapture logs;
        KqAccessNotify notify;
        auto& beats = Platform::get()->notify.heartbeats;
        const size_t before = beats.size();
        platform_busy_for() = c.busy;
        platform_down() = c.down;
        // Empty access and system info are enough; only how the send turns out matters here.
        notify.heartbeat(kq::access::AccessInfo(), kq::access::SystemInfo());
        if (c.down) {
            // With the platform down no heartbeat arrives to wait for, so the test waits for the
            // failure line instead.
            EXPECT_TRUE(eventually([&] { return !logs.matching("心跳请求发送失败").empty(); }));
            platform_down() = false;
        } else {
            EXPECT_EQ(beats.wait(before + 1, 5000).size(), before + 1);
            // The busy count back at zero shows that all three refusals were spent before the beat
            // was taken.
            EXPECT_EQ(platform_busy_for().load(), 0);
        }
        size_t warnings = 0, errors = 0;
        for (const auto& r : logs.records()) {
            if (r.text.find("心跳请求发送失败") == std::string::npos) continue;
            if (r.severity == google::GLOG_WARNING) ++warnings;
            // Counting severities from ERROR upward means an ERROR or anything higher counts.
            if (r.severity >= google::GLOG_ERROR) ++errors;
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(errors, c.errors);
    }
}

// Last in this file: after release the singleton sends nothing more.
TEST(KqAccess, DeviceAndChannelEventsReachTheService) {
    KqAccess* access = SingleT<KqAccess>::constructor();
    ASSERT_TRUE(access->init().ok());
    auto& events = Platform::get()->notify.events;
    size_t before = events.size();

    kq::access::Event device_event;
    device_event.set_type(kq::access::EVENT_DEVICE);
    device_event.set_device_id("34020000001320000001");
    device_event.mutable_status()->set_errcode(2);
    device_event.mutable_status()->set_message("设备注册");
    access->on_event(device_event);
    auto got = events.wait(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    // The device event is expected to reach the service byte for byte as it was given.
    EXPECT_EQ(got[before].event().SerializeAsString(), device_event.SerializeAsString());

    // Channel changes published after init are reported; after release they are not.
    ChannelNotify::notify_channel(channel("34020000001320000001", "34020000001310000001"), NOTIFY_OFF);
    got = events.wait(before + 2);
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before + 1].event().type(), kq::access::EVENT_CHANNEL);
    EXPECT_EQ(got[before + 1].event().channel_id(), "34020000001310000001");
    // NOTIFY_OFF is expected to give errcode 12, as in the event table.
    EXPECT_EQ(got[before + 1].event().status().errcode(), 12);

    access->release();
    ChannelNotify::notify_channel(channel("34020000001320000001", "34020000001310000002"), NOTIFY_ON);
    // The pause gives a sender that is still subscribed time to deliver; the count must stay at
    // two.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), before + 2);
}
