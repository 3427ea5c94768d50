// KqAccess and KqAccessNotify against recording stand-ins of the platform's services.
#include <glog/logging.h>

#include <thread>

#include "access/KqAccess.h"
#include "access/KqAccessNotify.h"
#include "gbs/ChannelNotify.h"
#include "platform_stand_in.h"

using namespace access_test;

namespace {

jz::GbsChannel channel(const std::string& device, const std::string& id) {
    jz::GbsChannel c;
    c.set_device_id(device);
    c.set_id(id);
    return c;
}

}  // namespace

TEST(KqAccessNotify, ChannelEventTable) {
    struct Case {
        NotifyEvent change;
        bool has_status;
        int errcode;
        const char* message;
    };
    const Case cases[] = {
        {NOTIFY_ADD, false, 0, ""},         {NOTIFY_UPDATE, false, 0, ""},
        {NOTIFY_DEL, true, 12, "通道离线"}, {NOTIFY_ON, true, 11, "通道上线"},
        {NOTIFY_OFF, true, 12, "通道离线"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ChannelNotify::notify_event_name(c.change));
        kq::access::Event e = KqAccessNotify::channel_event(channel("dev1", "ch1"), c.change);
        EXPECT_EQ(e.type(), kq::access::EVENT_CHANNEL);
        EXPECT_EQ(e.device_id(), "dev1");
        EXPECT_EQ(e.channel_id(), "ch1");
        EXPECT_EQ(e.has_status(), c.has_status);
        EXPECT_EQ(e.status().errcode(), c.errcode);
        EXPECT_EQ(e.status().message(), c.message);
        EXPECT_EQ(e.streamtype(), 0);
        EXPECT_EQ(e.sid(), "");
    }
}

TEST(KqAccess, HeartbeatsCountFromTheFirst) {
    FLAGS_sid = "";
    KqAccess* access = SingleT<KqAccess>::constructor();
    size_t before = Platform::get()->notify.heartbeats.size();
    access->timer_callback();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    FLAGS_sid = "gw-7";
    access->timer_callback();
    auto beats = Platform::get()->notify.heartbeats.wait(before + 2);
    ASSERT_EQ(beats.size(), before + 2);
    EXPECT_EQ(beats[before].sys().running_time(), 0);
    EXPECT_EQ(beats[before].sys().sid(), "");
    EXPECT_EQ(beats[before].access().device_count(), 0);
    EXPECT_FALSE(beats[before].has_context());
    EXPECT_EQ(beats[before + 1].sys().running_time(), 1);
    EXPECT_EQ(beats[before + 1].sys().sid(), "gw-7");
    FLAGS_sid = "";
}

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
    EXPECT_EQ(got[before].event().SerializeAsString(), device_event.SerializeAsString());

    // Channel changes published after init are reported; after release they are not.
    ChannelNotify::notify_channel(channel("34020000001320000001", "34020000001310000001"), NOTIFY_OFF);
    got = events.wait(before + 2);
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before + 1].event().type(), kq::access::EVENT_CHANNEL);
    EXPECT_EQ(got[before + 1].event().channel_id(), "34020000001310000001");
    EXPECT_EQ(got[before + 1].event().status().errcode(), 12);

    access->release();
    ChannelNotify::notify_channel(channel("34020000001320000001", "34020000001310000002"), NOTIFY_ON);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), before + 2);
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
    EXPECT_EQ(got[before].info().SerializeAsString(), info.SerializeAsString());
    EXPECT_FALSE(got[before].has_context());
}
