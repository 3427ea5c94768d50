/*
 * Tests for DeviceStatus, a device record that stays alive while both its registration expiry and
 * the heartbeat time-out hold, and for DeviceStatusManager, which keeps one shared record per
 * device id and reports devices going offline through a callback. HeartbeatTimeout overrides the
 * global heartbeat flag for one scope, and OfflineRecorder gathers callback ids that may arrive on
 * other threads. The manager tests cover registration and removal, the check_device sweep, a
 * callback that re-registers a device during the sweep, and sweeps that run while registrations
 * and heartbeats keep arriving on other threads.
 */
#include "gbs/DeviceStatus.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = DeviceStatus::Clock;

// Sets FLAGS_device_heartbeat_timeout_s for its own scope and restores the saved value on
// destruction, so a failing test cannot leave another test with the changed time-out.
class HeartbeatTimeout {
public:
    explicit HeartbeatTimeout(int32_t seconds) : saved_(FLAGS_device_heartbeat_timeout_s) {
        FLAGS_device_heartbeat_timeout_s = seconds;
    }
    ~HeartbeatTimeout() { FLAGS_device_heartbeat_timeout_s = saved_; }

private:
    int32_t saved_;
};

// The table expects a record to be alive while `after` is below both the expiry and the time-out,
// and alive_for to be the smaller bound minus `after`, never below zero: expires 60, time-out 180,
// after 59 gives min(60, 180) - 59 = 1s.
TEST(DeviceStatusTest, LivenessBounds) {
    struct Case {
        const char* name;
        int32_t expires;
        int32_t timeout_s;
        Clock::duration after;
        bool alive;
        Clock::duration left;  // alive_for: how long it stays alive from then on (a TCP connection's hold)
    };
    const Case cases[] = {
        {"fresh registration", 3600, 180, seconds(0), true, seconds(180)},
        {"expiry 0 is never alive", 0, 180, seconds(0), false, seconds(0)},
        {"negative expiry", -5, 180, seconds(0), false, seconds(0)},
        {"just before the heartbeat time-out", 3600, 180, seconds(179), true, seconds(1)},
        {"heartbeat time-out is strict", 3600, 180, seconds(180), false, seconds(0)},
        {"long past it", 3600, 180, seconds(900), false, seconds(0)},
        {"registration runs out before the heartbeat", 60, 180, seconds(60), false, seconds(0)},
        {"registration just inside", 60, 180, seconds(59), true, seconds(1)},
        {"registration shorter than the heartbeat time-out", 60, 180, seconds(0), true, seconds(60)},
    };
    for (const Case& c : cases) {
        // Scoped to each iteration, so every case runs with its own time-out and the flag is
        // restored before the next case.
        HeartbeatTimeout timeout(c.timeout_s);
        DeviceStatus status("34020000001320000001", "127.0.0.1", 5060, c.expires, {});
        // Evaluated from the record's own registration and heartbeat time, so the strict bounds are
        // met exactly.
        const auto registered = status.get_last_heartbeat();
        EXPECT_EQ(status.is_alive_at(registered + c.after), c.alive) << c.name;
        EXPECT_EQ(status.alive_for(registered + c.after), c.left) << c.name;
    }
}

TEST(DeviceStatusTest, HeartbeatsNeverExtendTheRegistration) {
    // A time-out this large leaves the registration expiry as the only bound that can end
    // liveness.
    HeartbeatTimeout timeout(1000000);
    DeviceStatus status("dev", "127.0.0.1", 5060, 3600, {});
    const auto registered = status.get_last_heartbeat();
    status.updateHeartbeat({});
    EXPECT_TRUE(status.is_alive_at(registered + seconds(3599)));
    EXPECT_FALSE(status.is_alive_at(registered + seconds(3601)));
    status.update("127.0.0.1", 5060, 7200, {});  // only a new registration extends it
    // The new 7200-second expiry counts from the re-registration, so 3601 seconds after the first
    // registration now falls inside it.
    EXPECT_TRUE(status.is_alive_at(registered + seconds(3601)));
}

TEST(DeviceStatusTest, AddressAndTextAccessors) {
    DeviceStatus status("34020000001320000001", "10.1.2.3", 5060, 0, {});
    EXPECT_EQ(status.get_sip_uri(), "sip:34020000001320000001@10.1.2.3:5060");
    EXPECT_EQ(status.get_status(), "OFF");
    EXPECT_EQ(status.get_transport(), "udp");  // no context
    EXPECT_TRUE(std::regex_match(status.get_register_time(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    // Only a registration moves the device; heartbeats refresh the time alone.
    const auto before = status.get_last_heartbeat();
    // The pause makes the refreshed heartbeat time strictly later than `before`, even on a coarse
    // clock.
    std::this_thread::sleep_for(milliseconds(2));
    status.updateHeartbeat({});
    EXPECT_GT(status.get_last_heartbeat(), before);
    EXPECT_EQ(status.get_sip_uri(), "sip:34020000001320000001@10.1.2.3:5060");
    status.update("10.1.2.4", 15060, 60, {});
    EXPECT_EQ(status.get_sip_uri(), "sip:34020000001320000001@10.1.2.4:15060");
}

// Collects the ids passed to the offline callback under a mutex, because the callback may run on
// another thread.
class OfflineRecorder {
public:
    DeviceStatusManager::OfflineCallback callback() {
        return [this](const std::string& id) {
            std::lock_guard<std::mutex> guard(mutex_);
            ids_.push_back(id);
        };
    }
    // Polls every 5 ms until n ids have arrived or 5 seconds pass, then returns whatever has been
    // collected, so a failing assertion shows the ids that did arrive.
    std::vector<std::string> wait_for(size_t n) {
        const auto deadline = Clock::now() + seconds(5);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (ids_.size() >= n || Clock::now() > deadline) return ids_;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ids_;
};

TEST(DeviceStatusManagerTest, RegistrationKeepsOneSharedRecord) {
    DeviceStatusManager manager;
    manager.update_device_status("dev", "127.0.0.1", 5060, 3600, {});
    auto held = manager.get_device_status("dev");
    ASSERT_TRUE(held);
    manager.update_device_status("dev", "127.0.0.2", 5070, 60, {});
    EXPECT_EQ(manager.size(), 1u);
    // Re-registering updates the existing record in place, so the pointer held earlier still sees
    // the new address and expiry.
    EXPECT_EQ(manager.get_device_status("dev"), held);
    EXPECT_EQ(held->get_sip_uri(), "sip:dev@127.0.0.2:5070");  // a holder sees the new address
    EXPECT_EQ(held->get_expires(), 60);

    // A heartbeat for an unknown id must not create a record.
    manager.update_heartbeat("nobody", {});
    EXPECT_FALSE(manager.get_device_status("nobody"));
    EXPECT_EQ(manager.size(), 1u);
}

TEST(DeviceStatusManagerTest, RemoveRunsTheCallbackEvenWithoutRecord) {
    DeviceStatusManager manager;
    OfflineRecorder recorder;
    manager.set_offline_callback(recorder.callback());
    manager.update_device_status("dev", "127.0.0.1", 5060, 3600, {});
    manager.remove_device_status("dev");
    EXPECT_FALSE(manager.get_device_status("dev"));
    // Removing an id that was never registered still reports it offline, so two ids are expected.
    // They are sorted because the test does not depend on the order in which they are delivered.
    manager.remove_device_status("never-registered");
    auto ids = recorder.wait_for(2);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"dev", "never-registered"}));
}

TEST(DeviceStatusManagerTest, CheckDeviceErasesExpiredAndReportsEach) {
    DeviceStatusManager manager;
    OfflineRecorder recorder;
    manager.set_offline_callback(recorder.callback());
    manager.update_device_status("live", "127.0.0.1", 5060, 3600, {});
    // An expiry of 0 is never alive, so the first sweep erases only this record.
    manager.update_device_status("expired", "127.0.0.1", 5061, 0, {});
    manager.check_device();
    EXPECT_TRUE(manager.get_device_status("live"));
    EXPECT_FALSE(manager.get_device_status("expired"));
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"expired"});

    // Heartbeats alone do not bring an erased device back.
    manager.update_heartbeat("expired", {});
    EXPECT_FALSE(manager.get_device_status("expired"));

    // With a zero time-out, no heartbeat age is strictly below the bound, so the sweep erases
    // "live" as well. The recorder keeps both reports in arrival order.
    HeartbeatTimeout timeout(0);  // every heartbeat is now too old
    manager.check_device();
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"expired", "live"}));
}

TEST(DeviceStatusManagerTest, OfflineCallbackSkipsADeviceThatRegisteredAgain) {
    DeviceStatusManager manager;
    std::atomic<int> calls{0};
    DeviceStatusManager* m = &manager;
    // The first callback re-registers the second device before the manager reaches it.
    manager.set_offline_callback([&](const std::string& id) {
        ++calls;
        // Whichever device the sweep reports first re-registers the other one with a 3600-second
        // expiry. When the sweep reaches that device it is alive again, so it is skipped, which
        // gives one call and one remaining record.
        if (id == "a" || id == "b") m->update_device_status(id == "a" ? "b" : "a", "127.0.0.1", 5060, 3600, {});
    });
    manager.update_device_status("a", "127.0.0.1", 5060, 0, {});
    manager.update_device_status("b", "127.0.0.1", 5060, 0, {});
    manager.check_device();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(manager.size(), 1u);
}

// A sweep over many records while heartbeats and registrations keep arriving: exactly the lapsed
// devices are erased and reported, each once; a device kept alive meanwhile is never reported, and
// one that lapsed but registers again during the sweep keeps its new record.
TEST(DeviceStatusManagerTest, SweepAmidHeartbeatsErasesExactlyTheLapsed) {
    constexpr int kEach = 3000;
    // A one-second time-out, combined with the 1100 ms sleep below, leaves every device without
    // heartbeats past its bound when the sweep starts.
    HeartbeatTimeout timeout(1);
    DeviceStatusManager manager;
    std::mutex reported_mutex;
    std::vector<std::string> reported;
    manager.set_offline_callback([&](const std::string& id) {
        std::lock_guard<std::mutex> guard(reported_mutex);
        reported.push_back(id);
    });
    auto id = [](const char* kind, int i) { return std::string(kind) + std::to_string(i); };
    for (int i = 0; i < kEach; ++i) {
        manager.update_device_status(id("lapsed", i), "127.0.0.1", 5060, 3600, {});
        manager.update_device_status(id("live", i), "127.0.0.1", 5060, 3600, {});
        manager.update_device_status(id("back", i), "127.0.0.1", 5060, 3600, {});
    }
    // Past the one-second heartbeat time-out, with heartbeats for the "live" devices all along.
    std::atomic<bool> stop{false};
    std::thread heartbeats([&] {
        while (!stop.load()) {
            for (int i = 0; i < kEach; ++i) manager.update_heartbeat(id("live", i), {});
        }
    });
    std::this_thread::sleep_for(milliseconds(1100));
    // These re-registrations race with the sweep, so a "back" device may or may not be reported.
    // Either way it must end with a record, so only the "lapsed" count is checked exactly.
    std::thread registrations([&] {
        for (int i = 0; i < kEach; ++i) manager.update_device_status(id("back", i), "127.0.0.1", 5060, 3600, {});
    });
    manager.check_device();
    registrations.join();
    stop = true;
    heartbeats.join();

    for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(manager.get_device_status(id("lapsed", i))) << i;
        EXPECT_TRUE(manager.get_device_status(id("live", i))) << i;
        EXPECT_TRUE(manager.get_device_status(id("back", i))) << i;
    }
    std::sort(reported.begin(), reported.end());
    // After sorting, any duplicate report sits next to its twin, which adjacent_find finds.
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end()) << "reported twice";
    int lapsed = 0;
    for (const auto& r : reported) {
        // rfind(prefix, 0) == 0 is a prefix test on the reported id.
        ASSERT_NE(r.rfind("live", 0), 0u) << r << " was kept alive by heartbeats";
        if (r.rfind("lapsed", 0) == 0) ++lapsed;
    }
    EXPECT_EQ(lapsed, kEach);
}

TEST(DeviceStatusManagerTest, ConcurrentRegistrationsHeartbeatsAndChecks) {
    DeviceStatusManager manager;
    std::atomic<int> offline{0};
    manager.set_offline_callback([&](const std::string&) { ++offline; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads map their iterations onto 64 shared ids, so they collide on the same
        // records, while i % 4 interleaves registration, heartbeat, read and sweep. No record is
        // expected to lapse under the default time-out.
        threads.emplace_back([&manager, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string id = "dev" + std::to_string((t * 7 + i) % 64);
                switch (i % 4) {
                    case 0: manager.update_device_status(id, "127.0.0.1", 5060, 3600, {}); break;
                    case 1: manager.update_heartbeat(id, {}); break;
                    case 2: if (auto s = manager.get_device_status(id)) (void)s->get_sip_uri(); break;
                    default: manager.check_device(); break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(offline.load(), 0);  // every record stayed alive
    // Only 64 distinct ids are ever used, so the map can hold at most 64 records.
    EXPECT_LE(manager.size(), 64u);
}

}  // namespace
