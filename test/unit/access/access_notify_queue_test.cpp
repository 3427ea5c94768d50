// The queue that keeps the reports to the platform while it does not take them: order, the probe,
// periodic reports, the bound and the log lines, with the sends completed by hand.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "access/KqAccessNotifyQueue.h"

namespace {

PlatformReport event(const std::string& name) {
    kq::access::Event e;
    e.set_type(kq::access::EVENT_DEVICE);
    e.set_device_id(name);
    return e;
}

PlatformReport device(const std::string& name) {
    kestrolan::kq::GBDeviceInfo info;
    info.set_id(name);
    return info;
}

std::string name_of(const PlatformReport& r) {
    if (auto* e = std::get_if<kq::access::Event>(&r)) return e->device_id();
    return "info:" + std::get<kestrolan::kq::GBDeviceInfo>(r).id();
}

// Stands in for the RPC: keeps each send until the test says how it ended; what the platform took, in
// the order it took it.
class Platform {
public:
    // A queue of `max` reports that sends here.
    std::shared_ptr<KqAccessNotifyQueue> queue(size_t max) {
        return std::make_shared<KqAccessNotifyQueue>(sender(), max);
    }
    KqAccessNotifyQueue::Sender sender() {
        return [this](PlatformReport report, KqAccessNotifyQueue::Done done) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.push_back(name_of(report));
            flight_.push_back({std::move(report), std::move(done)});
        };
    }
    // Ends the send in flight of that name.
    void answer(const std::string& name, bool taken) {
        Flight f;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = flight_.begin();
            while (it != flight_.end() && name_of(it->report) != name) ++it;
            ASSERT_NE(it, flight_.end()) << name << " is not in flight";
            f = std::move(*it);
            flight_.erase(it);
            if (taken) taken_.push_back(name);
        }
        f.done(taken, taken ? "" : "connection refused", std::move(f.report));
    }
    void take(const std::string& name) { answer(name, true); }
    void fail(const std::string& name) { answer(name, false); }
    std::vector<std::string> in_flight() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& f : flight_) out.push_back(name_of(f.report));
        return out;
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mu_);
        return taken_;
    }

private:
    struct Flight {
        PlatformReport report;
        KqAccessNotifyQueue::Done done;
    };
    std::mutex mu_;
    std::vector<Flight> flight_;
    std::vector<std::string> sent_;
    std::vector<std::string> taken_;
};

using Names = std::vector<std::string>;

TEST(KqAccessNotifyQueue, ReportsGoOutAtOnceWhileThePlatformTakesThem) {
    Platform platform;
    auto queue = platform.queue(10);
    queue->send(event("e1"));
    queue->send(device("d1"));
    queue->send(event("k1"), /*periodic=*/true);
    EXPECT_EQ(platform.in_flight(), (Names{"e1", "info:d1", "k1"}));
    platform.take("info:d1");
    platform.take("k1");
    platform.take("e1");
    EXPECT_EQ(queue->queued(), 0u);
    EXPECT_FALSE(queue->in_outage());
    queue->send(event("e2"));
    EXPECT_EQ(platform.in_flight(), (Names{"e2"}));
}

TEST(KqAccessNotifyQueue, FailedReportsWaitAndGoOutAgainInTheirOrder) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("e1"));
    queue->send(device("d2"));
    queue->send(event("e3"));
    // The failures come back out of order; each goes to its place.
    platform.fail("info:d2");
    platform.fail("e1");
    EXPECT_TRUE(queue->in_outage());
    // During the outage new reports wait behind, and a keepalive's event is not sent at all.
    queue->send(event("e4"));
    queue->send(event("k5"), /*periodic=*/true);
    platform.fail("e3");
    EXPECT_EQ(platform.in_flight(), Names{});
    EXPECT_EQ(queue->queued(), 4u);
    EXPECT_EQ(logs.matching("sending to the platform failed [connection refused]").size(), 1u);

    // The probe sends the first one only; the rest follow one at a time as each is taken.
    queue->platform_answered();
    queue->send(event("e6"));
    queue->platform_answered();
    EXPECT_EQ(platform.in_flight(), Names{"e1"});
    platform.take("e1");
    EXPECT_FALSE(queue->in_outage());
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 1u);
    EXPECT_EQ(platform.in_flight(), Names{"info:d2"});
    platform.take("info:d2");
    // The platform goes again: the resend waits for the next probe, at its place.
    platform.fail("e3");
    EXPECT_TRUE(queue->in_outage());
    EXPECT_EQ(platform.in_flight(), Names{});
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 2u);
    queue->platform_answered();
    for (const char* next : {"e3", "e4", "e6"}) {
        ASSERT_EQ(platform.in_flight(), Names{next});
        platform.take(next);
    }
    EXPECT_EQ(queue->queued(), 0u);
    EXPECT_EQ(platform.taken(), (Names{"e1", "info:d2", "e3", "e4", "e6"}));
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 2u);
    EXPECT_EQ(queue->dropped(), 0u);

    // Nothing waits: reports go out at once again, keepalives too.
    queue->send(event("e7"));
    queue->send(event("k8"), /*periodic=*/true);
    EXPECT_EQ(platform.in_flight(), (Names{"e7", "k8"}));
}

TEST(KqAccessNotifyQueue, ALateAnswerToAnEarlierSendStartsTheResending) {
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("e1"));
    queue->send(event("e2"));
    platform.fail("e1");
    queue->send(event("e3"));
    // e2 went out before the outage began: it does not end the outage, but the platform answered, so
    // what waits goes out without waiting for a probe.
    platform.take("e2");
    EXPECT_TRUE(queue->in_outage());
    EXPECT_EQ(platform.in_flight(), Names{"e1"});
    platform.take("e1");
    EXPECT_FALSE(queue->in_outage());
    platform.take("e3");
    EXPECT_EQ(platform.taken(), (Names{"e2", "e1", "e3"}));
}

TEST(KqAccessNotifyQueue, AFailedKeepaliveEventBeginsAnOutageButIsNotHeld) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("k1"), /*periodic=*/true);
    platform.fail("k1");
    EXPECT_TRUE(queue->in_outage());
    EXPECT_EQ(queue->queued(), 0u);
    queue->send(event("e2"));
    EXPECT_EQ(queue->queued(), 1u);
    queue->platform_answered();
    platform.take("e2");
    EXPECT_FALSE(queue->in_outage());
    // With nothing held, the probe alone ends an outage.
    queue->send(event("k3"), /*periodic=*/true);
    platform.fail("k3");
    EXPECT_TRUE(queue->in_outage());
    queue->platform_answered();
    EXPECT_FALSE(queue->in_outage());
    EXPECT_EQ(platform.taken(), Names{"e2"});
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 2u);
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 2u);
}

TEST(KqAccessNotifyQueue, PastTheBoundTheOldestAreDroppedCountedAndLoggedOnce) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(3);
    queue->send(event("e1"));
    queue->send(event("e2"));
    platform.fail("e1");
    platform.fail("e2");
    for (int i = 3; i <= 7; ++i) queue->send(event("e" + std::to_string(i)));
    EXPECT_EQ(queue->queued(), 3u);
    EXPECT_EQ(queue->dropped(), 4u);
    std::vector<LogCapture::Record> full;
    for (const auto& r : logs.records())
        if (r.text.find("platform report queue full (3)") != std::string::npos) full.push_back(r);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].severity, google::GLOG_ERROR);

    queue->platform_answered();
    for (const char* next : {"e5", "e6", "e7"}) {
        ASSERT_EQ(platform.in_flight(), Names{next});
        platform.take(next);
    }
    const auto resumed = logs.matching("sending to the platform resumed");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_NE(resumed[0].find("7 reports held, 4 of them dropped, 2 to resend"), std::string::npos)
        << resumed[0];

    // A later overflow is a new run: it is logged again.
    queue->send(event("e8"));
    platform.fail("e8");
    for (int i = 9; i <= 12; ++i) queue->send(event("e" + std::to_string(i)));
    EXPECT_EQ(queue->dropped(), 6u);
    EXPECT_EQ(logs.matching("platform report queue full (3)").size(), 2u);
}

}  // namespace
