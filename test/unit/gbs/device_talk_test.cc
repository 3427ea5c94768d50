// What voice talk asks of the device manager: whether a request in a device's name comes from where
// the device registered, and word of a device going offline, so that its talks end.
#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sip/sip_test_util.h"
#include "cache/db_impl.h"
#include "gbs/GbsDeviceManager.h"
#include "runtime/task_pool.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"
#include "sipstack/feed.h"

namespace {

GbsDeviceManager* manager() { return GbsDeviceManager::constructor(); }

KqSipContext::WPtr context_of(int protocol) {
    auto* contexts = KqSipContextManager::constructor();
    // Another suite of this program may have made it already.
    if (contexts->findSipContext(protocol, 0).expired()) contexts->create(protocol, 0);
    return contexts->findSipContext(protocol, 0);
}

// A request in the name of `device_id` that came from ip:port, as the transport saw it, and whose top
// Via names 127.0.0.1:via_port without rport, as a sender may write it whatever socket it sends from.
std::shared_ptr<KqSipEvent> request_from(const std::string& method, const std::string& device_id,
                                         const std::string& ip, uint16_t port, uint16_t via_port,
                                         KqSipContext::WPtr context) {
    const std::string text =
        method + " sip:34020000002000000001@3402000000 SIP/2.0\n" +
        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(via_port) + ";branch=z9hG4bK" + method +
        std::to_string(port) + "\nFrom: <sip:" + device_id + "@3402000000>;tag=t\nTo: <sip:" + device_id +
        "@3402000000>\nCall-ID: " + method + device_id + "\nCSeq: 1 " + method + "\nContent-Length: 0\n\n";
    auto event =
        make_event(method == "INVITE" ? sipstack::EventType::kCallInvite : sipstack::EventType::kMessageNew,
                   text, "", true, std::move(context));
    event->getEvent()->source = sipstack::ipv4_address(ip.c_str(), port);
    return event;
}

class DeviceTalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DBImpl::constructor()->init(jz::GbsDBParam()).ok()); }
    // The SIP contexts' threads must not run on while the process tears down their stacks.
    static void TearDownTestSuite() {
        KqSipContextManager::constructor()->stop_contexts();
        runtime::wait_tasks_idle(5000);
    }
    void TearDown() override {
        GbsDeviceManager::set_talk_offline_handler(nullptr);
        runtime::wait_tasks_idle(5000);
    }

    // A device registered (expires > 0) or with a lapsed registration (0) at 127.0.0.1:port.
    static void registered(const std::string& id, int protocol, uint16_t port, int32_t expires = 3600) {
        manager()->status_manager().update_device_status(id, "127.0.0.1", port, expires,
                                                         context_of(protocol));
    }
};

// One rule for every request in a device's name: over the transport it registered on, from its
// registered address as the transport saw it, whatever the request's Via names; over TCP the IP alone,
// as a device may open a new connection. A key does not stand in for the address here: nobody checked
// a signature of these requests.
TEST_F(DeviceTalkTest, OnlyTheRegisteredSourceSpeaksForADevice) {
    constexpr int kUdp = 17, kTcp = 6;
    const std::string udp_device = "34020000001320000701";
    const std::string tcp_device = "34020000001320000702";
    const std::string keyed = "34020000001320000703";
    const std::string lapsed = "34020000001320000704";
    registered(udp_device, kUdp, 5070);
    registered(tcp_device, kTcp, 5071);
    registered(keyed, kUdp, 5072);
    KqSipSender::constructor()->set_device_vkek(keyed, "0123456789abcdef");
    registered(lapsed, kUdp, 5073, 0);
    struct Case {
        const char* name;
        std::string device;
        int protocol;
        const char* ip;
        uint16_t port;
        uint16_t via_port;  // the port the request's Via names, without rport
        bool accepted;
    };
    const Case cases[] = {
        {"udp: its address", udp_device, kUdp, "127.0.0.1", 5070, 5070, true},
        {"udp: its address, its Via naming another port", udp_device, kUdp, "127.0.0.1", 5070, 5074, true},
        {"udp: another port of its host", udp_device, kUdp, "127.0.0.1", 5074, 5074, false},
        {"udp: another port of its host, its Via naming the device's", udp_device, kUdp, "127.0.0.1", 5074,
         5070, false},
        {"udp: another host", udp_device, kUdp, "127.0.0.2", 5070, 5070, false},
        {"udp device: over tcp from its host", udp_device, kTcp, "127.0.0.1", 5070, 5070, false},
        {"tcp: its address", tcp_device, kTcp, "127.0.0.1", 5071, 5071, true},
        {"tcp: a new connection of its host", tcp_device, kTcp, "127.0.0.1", 40001, 40001, true},
        {"tcp: another host", tcp_device, kTcp, "127.0.0.2", 5071, 5071, false},
        {"tcp device: over udp from its address", tcp_device, kUdp, "127.0.0.1", 5071, 5071, false},
        {"keyed: its address", keyed, kUdp, "127.0.0.1", 5072, 5072, true},
        {"keyed: another port of its host", keyed, kUdp, "127.0.0.1", 5074, 5072, false},
        {"registration lapsed", lapsed, kUdp, "127.0.0.1", 5073, 5073, false},
        {"never registered", "34020000001320000705", kUdp, "127.0.0.1", 5070, 5070, false},
    };
    for (const auto& c : cases) {
        const auto request =
            request_from("INVITE", c.device, c.ip, c.port, c.via_port, context_of(c.protocol));
        EXPECT_EQ(manager()->from_device_source(request, c.device), c.accepted) << c.name;
    }
    // An event that holds no request from the network speaks for nobody.
    auto unplaced = request_from("INVITE", udp_device, "127.0.0.1", 5070, 5070, context_of(kUdp));
    unplaced->getEvent()->source = sockaddr_in{};
    EXPECT_FALSE(manager()->from_device_source(unplaced, udp_device));
    KqSipSender::constructor()->set_device_vkek(keyed, "");
    for (const auto& id : {udp_device, tcp_device, keyed, lapsed})
        manager()->status_manager().remove_device_status(id);
}

// Every way a device goes offline reaches the talk module once, with the device's id: unregistration
// and a lapsed registration or heartbeat (the sweep). A device that registered again before the
// offline action ran keeps its talks.
TEST_F(DeviceTalkTest, EveryWayOfflineEndsTheDevicesTalks) {
    std::mutex mu;
    std::vector<std::string> ended;
    GbsDeviceManager::set_talk_offline_handler([&](const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        ended.push_back(id);
    });
    auto ended_for = [&](const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<int>(std::count(ended.begin(), ended.end(), id));
    };
    auto& statuses = manager()->status_manager();
    // As the manager's init wires it.
    statuses.set_offline_callback([](const std::string& id) { manager()->on_device_offline(id); });

    const std::string unregistering = "34020000001320000711";
    registered(unregistering, 17, 5080);
    ASSERT_TRUE(manager()->handle_register(
        request_from("REGISTER", unregistering, "127.0.0.1", 5080, 5080, context_of(17)), "127.0.0.1", 5080,
        0, jz::AUTH_TYPE_DIGEST));
    runtime::wait_tasks_idle(5000);
    EXPECT_EQ(ended_for(unregistering), 1) << "unregistration";

    const std::string lapsing = "34020000001320000712";
    registered(lapsing, 17, 5081);
    statuses.set_clock([] { return DeviceStatus::Clock::now() + std::chrono::hours(2); });
    statuses.check_device();
    statuses.set_clock(nullptr);
    EXPECT_EQ(ended_for(lapsing), 1) << "registration or heartbeat lapsed";

    const std::string back = "34020000001320000713";
    registered(back, 17, 5082);
    manager()->on_device_offline(back);
    EXPECT_EQ(ended_for(back), 0) << "registered again before the offline action";
    statuses.set_offline_callback(nullptr);
    statuses.remove_device_status(back);
}

}  // namespace
