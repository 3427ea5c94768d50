// The queue that keeps the reports to the platform while it does not take them: order, one report of a
// device at a time, the probe, busy refusals, the window of reports in flight and the back-off, periodic
// reports, the heartbeat ahead of the reports, the bound and the log lines, the end at exit, with the
// sends completed by hand; a platform that answers in random order; the cost of keeping the order; a
// platform that takes two at a time; and the queue under many threads against a platform that is often
// busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// A report about `device` told apart from its others by `what`: named "device/what".
PlatformReport about(const std::string& device, const std::string& what) {
    kq::access::Event e;
    e.set_type(kq::access::EVENT_CHANNEL);
    e.set_device_id(device);
    e.set_channel_id(what);
    return e;
}

// The heartbeat of that running time: named "beat<seconds>".
PlatformReport beat(int seconds) {
    kq::access::HeartbeatRequest r;
    r.mutable_sys()->set_running_time(seconds);
    return r;
}

std::string name_of(const PlatformReport& r) {
    if (auto* e = std::get_if<kq::access::Event>(&r))
        return e->channel_id().empty() ? e->device_id() : e->device_id() + "/" + e->channel_id();
    if (auto* b = std::get_if<kq::access::HeartbeatRequest>(&r))
        return "beat" + std::to_string(b->sys().running_time());
    return "info:" + std::get<kestrolan::kq::GBDeviceInfo>(r).id();
}

using Outcome = KqAccessNotifyQueue::Outcome;

// Stands in for the RPC: keeps each send until the test says how it ended; what the platform took, in
// the order it took it. Back-offs wait until the test lets them end.
class Platform {
public:
    // A queue of `max` reports that sends here.
    std::shared_ptr<KqAccessNotifyQueue> queue(size_t max) {
        return std::make_shared<KqAccessNotifyQueue>(sender(), later(), max);
    }
    KqAccessNotifyQueue::Sender sender() {
        return [this](PlatformReport report, KqAccessNotifyQueue::Done done) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.push_back(name_of(report));
            flight_.push_back({name_of(report), std::move(report), std::move(done)});
        };
    }
    KqAccessNotifyQueue::Later later() {
        return [this](int64_t ms, std::function<void()> fn) {
            std::lock_guard<std::mutex> lock(mu_);
            pauses_.push_back(ms);
            pending_.push_back(std::move(fn));
        };
    }
    // Ends the send in flight of that name.
    void answer(const std::string& name, Outcome outcome) {
        Flight f;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = flight_.begin();
            while (it != flight_.end() && it->name != name) ++it;
            ASSERT_NE(it, flight_.end()) << name << " is not in flight";
            f = std::move(*it);
            flight_.erase(it);
            if (outcome == Outcome::kTaken) taken_.push_back(name);
        }
        const char* error = outcome == Outcome::kBusy
                                ? "server is more than 20 ms behind reading this connection"
                            : outcome == Outcome::kFailed ? "connection refused"
                                                          : "";
        f.done(outcome, error, std::move(f.report));
    }
    void take(const std::string& name) { answer(name, Outcome::kTaken); }
    void fail(const std::string& name) { answer(name, Outcome::kFailed); }
    void busy(const std::string& name) { answer(name, Outcome::kBusy); }
    // Takes what is in flight, oldest first, until nothing is.
    void take_all() {
        for (auto names = in_flight(); !names.empty(); names = in_flight())
            for (const auto& n : names) take(n);
    }
    // Takes everything, ending the back-offs on the way, until nothing is in flight or waits a pause.
    void drain() {
        do take_all();
        while (end_pauses() > 0 || !in_flight().empty());
    }
    // Ends the back-offs that wait; how many there were.
    size_t end_pauses() {
        std::vector<std::function<void()>> fns;
        {
            std::lock_guard<std::mutex> lock(mu_);
            fns.swap(pending_);
        }
        for (auto& fn : fns) fn();
        return fns.size();
    }
    // Every back-off asked for, in ms.
    std::vector<int64_t> pauses() {
        std::lock_guard<std::mutex> lock(mu_);
        return pauses_;
    }
    std::vector<std::string> in_flight() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& f : flight_) out.push_back(f.name);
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
        std::string name;
        PlatformReport report;
        KqAccessNotifyQueue::Done done;
    };
    std::mutex mu_;
    std::list<Flight> flight_;
    std::vector<std::string> sent_;
    std::vector<std::string> taken_;
    std::vector<std::function<void()>> pending_;
    std::vector<int64_t> pauses_;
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

    // The probe sends the first one only; once the platform took it, the rest go out together, in
    // their order.
    queue->platform_answered();
    queue->send(event("e6"));
    queue->platform_answered();
    EXPECT_EQ(platform.in_flight(), Names{"e1"});
    platform.take("e1");
    EXPECT_FALSE(queue->in_outage());
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 1u);
    EXPECT_EQ(platform.in_flight(), (Names{"info:d2", "e3", "e4", "e6"}));
    platform.take("info:d2");
    // The platform goes again: the failed resend waits for the next probe, at its place, and so do
    // those that fail after it.
    platform.fail("e3");
    platform.fail("e6");
    platform.fail("e4");
    EXPECT_TRUE(queue->in_outage());
    EXPECT_EQ(platform.in_flight(), Names{});
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 2u);
    queue->platform_answered();
    EXPECT_EQ(platform.in_flight(), Names{"e3"});
    platform.take("e3");
    EXPECT_EQ(platform.in_flight(), (Names{"e4", "e6"}));
    platform.take_all();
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
    ASSERT_EQ(platform.in_flight(), Names{"e5"});
    platform.take("e5");
    ASSERT_EQ(platform.in_flight(), (Names{"e6", "e7"}));
    platform.take_all();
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

TEST(KqAccessNotifyQueue, ABusyRefusalHalvesTheReportsInFlightWithoutAnOutageOrAPause) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    const size_t full = KqAccessNotifyQueue::kResendWindow;
    queue->send(event("e1"));
    queue->send(event("e2"));
    queue->send(device("d3"));
    platform.busy("e2");
    // The platform asked for fewer at once, not for a pause: the refused report goes out again at once.
    EXPECT_FALSE(queue->in_outage());
    EXPECT_FALSE(queue->backing_off());
    EXPECT_EQ(queue->counts().window, full / 2);
    EXPECT_EQ(platform.in_flight(), (Names{"e1", "info:d3", "e2"}));
    // e1 was sent with e2's first try, against the larger window: its refusal halves nothing more.
    platform.busy("e1");
    EXPECT_EQ(queue->counts().window, full / 2);
    EXPECT_EQ(platform.in_flight(), (Names{"info:d3", "e2", "e1"}));
    queue->send(event("e4"));
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"info:d3", "e2", "e1", "e4"}));
    // d3 went out before the halving: only the three sent since grow the window.
    EXPECT_EQ(queue->counts().window, full / 2 + 3);
    EXPECT_TRUE(platform.pauses().empty());

    // Not an outage: no failure and no resumption logged; one warning for the refusals.
    EXPECT_TRUE(logs.matching("sending to the platform failed").empty());
    EXPECT_TRUE(logs.matching("sending to the platform resumed").empty());
    const auto warned = logs.matching("the platform refused a report as busy");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("server is more than 20 ms behind"), std::string::npos) << warned[0];
    const auto c = queue->counts();
    EXPECT_EQ(c.handed_in, 4u);
    EXPECT_EQ(c.taken, 4u);
    EXPECT_EQ(c.busy, 2u);
    EXPECT_EQ(c.failed, 0u);
    EXPECT_EQ(c.waiting, 0u);
}

// Refuses the one report in flight until the window is down to `limit` (a power of two's share of
// the full window), never pausing on the way.
void shrink_window(Platform* platform, KqAccessNotifyQueue* queue, size_t limit) {
    while (queue->counts().window > limit) {
        const Names flying = platform->in_flight();
        ASSERT_EQ(flying.size(), 1u);
        platform->busy(flying[0]);
    }
    ASSERT_EQ(queue->counts().window, limit);
    ASSERT_TRUE(platform->pauses().empty());
}

TEST(KqAccessNotifyQueue, ReportsBeyondTheWindowWaitTheirTurnInOrder) {
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("x"));
    shrink_window(&platform, queue.get(), KqAccessNotifyQueue::kResendWindow >> 8);  // 3
    platform.take("x");
    ASSERT_EQ(queue->counts().window, 4u);
    for (int i = 1; i <= 6; ++i) queue->send(event("a" + std::to_string(i)));
    queue->send(event("k"), /*periodic=*/true);  // no room: skipped
    EXPECT_EQ(platform.in_flight(), (Names{"a1", "a2", "a3", "a4"}));
    EXPECT_EQ(queue->queued(), 2u);
    // Each taken report makes room for two: the one it leaves and one more.
    platform.take("a2");
    EXPECT_EQ(platform.in_flight(), (Names{"a1", "a3", "a4", "a5", "a6"}));
    queue->send(event("a7"));
    EXPECT_EQ(queue->queued(), 1u);
    platform.take("a1");
    EXPECT_EQ(platform.in_flight(), (Names{"a3", "a4", "a5", "a6", "a7"}));
    platform.take_all();
    EXPECT_EQ(queue->counts().waiting, 0u);
    EXPECT_EQ(platform.sent(),
              (Names{"x", "x", "x", "x", "x", "x", "x", "x", "x", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}));
}

TEST(KqAccessNotifyQueue, OnlyARefusalOfOneAtATimePausesAndThePauseDoublesUntilATakenReport) {
    Platform platform;
    auto queue = platform.queue(100);
    // Each row: how the report in flight ends, then the window and the pause asked for (0: none).
    struct Step {
        Outcome outcome;
        size_t window;
        int64_t pause_ms;
    };
    const Step steps[] = {
        {Outcome::kBusy, 384, 0},  {Outcome::kBusy, 192, 0},  {Outcome::kBusy, 96, 0},
        {Outcome::kBusy, 48, 0},   {Outcome::kBusy, 24, 0},   {Outcome::kBusy, 12, 0},
        {Outcome::kBusy, 6, 0},    {Outcome::kBusy, 3, 0},    {Outcome::kBusy, 1, 0},
        {Outcome::kBusy, 1, 20},   {Outcome::kBusy, 1, 40},   {Outcome::kBusy, 1, 80},
        {Outcome::kBusy, 1, 160},  {Outcome::kBusy, 1, 320},  {Outcome::kBusy, 1, 640},
        {Outcome::kBusy, 1, 1000}, {Outcome::kBusy, 1, 1000}, {Outcome::kTaken, 2, 0},
        {Outcome::kBusy, 1, 0},    {Outcome::kBusy, 1, 20},   {Outcome::kTaken, 2, 0},
    };
    queue->send(event("e0"));
    int n = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        ASSERT_EQ(platform.in_flight().size(), 1u);
        const size_t pauses = platform.pauses().size();
        platform.answer(platform.in_flight()[0], step.outcome);
        EXPECT_EQ(queue->counts().window, step.window);
        if (step.pause_ms == 0) {
            EXPECT_EQ(platform.pauses().size(), pauses);
            EXPECT_FALSE(queue->backing_off());
        } else {
            ASSERT_EQ(platform.pauses().size(), pauses + 1);
            EXPECT_EQ(platform.pauses().back(), step.pause_ms);
            // Nothing goes out until the pause ends by itself.
            EXPECT_TRUE(queue->backing_off());
            EXPECT_EQ(platform.in_flight(), Names{});
            platform.end_pauses();
        }
        // A taken report makes room for the next.
        if (step.outcome == Outcome::kTaken) queue->send(event("e" + std::to_string(n++)));
    }
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"e0", "e1", "e2"}));
    EXPECT_FALSE(queue->in_outage());
}

TEST(KqAccessNotifyQueue, DuringAPauseLaterReportsWaitBehindAndAHeartbeatDoesNotCutItShort) {
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("e1"));
    shrink_window(&platform, queue.get(), 1);
    platform.busy("e1");
    ASSERT_TRUE(queue->backing_off());
    queue->send(event("e2"));
    queue->send(event("k3"), /*periodic=*/true);
    queue->platform_answered();
    EXPECT_EQ(platform.in_flight(), Names{});
    EXPECT_EQ(queue->queued(), 2u);
    ASSERT_EQ(platform.end_pauses(), 1u);
    EXPECT_FALSE(queue->backing_off());
    EXPECT_EQ(platform.in_flight(), Names{"e1"});
    platform.take("e1");
    EXPECT_EQ(platform.in_flight(), Names{"e2"});
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"e1", "e2"}));
    EXPECT_FALSE(queue->in_outage());
}

TEST(KqAccessNotifyQueue, WaitingReportsGoOutSeveralAtATimeInTheirOrder) {
    Platform platform;
    auto queue = platform.queue(10000);
    const size_t window = KqAccessNotifyQueue::kResendWindow;
    const size_t total = window + 100;
    queue->send(event("r0"));
    platform.fail("r0");
    for (size_t i = 1; i < total; ++i) queue->send(event("r" + std::to_string(i)));
    EXPECT_EQ(queue->queued(), total);
    // The probe sends one; once it is taken the window fills, in order; each answer lets the next go.
    queue->platform_answered();
    ASSERT_EQ(platform.in_flight(), Names{"r0"});
    platform.take("r0");
    auto flying = platform.in_flight();
    ASSERT_EQ(flying.size(), window);
    EXPECT_EQ(flying.front(), "r1");
    EXPECT_EQ(flying.back(), "r" + std::to_string(window));
    platform.take("r3");
    platform.take("r1");
    EXPECT_EQ(platform.in_flight().size(), window);
    EXPECT_EQ(platform.in_flight().back(), "r" + std::to_string(window + 2));
    // A new report waits behind those still queued.
    queue->send(event("late"));
    platform.take_all();
    EXPECT_EQ(queue->queued(), 0u);
    EXPECT_EQ(queue->dropped(), 0u);
    // Each was sent once after its failure, in the order handed in.
    Names expected{"r0"};
    for (size_t i = 0; i < total; ++i) expected.push_back("r" + std::to_string(i));
    expected.push_back("late");
    EXPECT_EQ(platform.sent(), expected);
    EXPECT_EQ(platform.taken().size(), total + 1);
}

TEST(KqAccessNotifyQueue, ABusyRefusalDuringAnOutageSendsTheFirstReportAloneAgain) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(event("e1"));
    platform.fail("e1");
    queue->send(event("e2"));
    queue->platform_answered();
    // The platform is back, but busy: it answered, so the first report goes again, still alone.
    platform.busy("e1");
    EXPECT_TRUE(queue->in_outage());
    EXPECT_EQ(platform.in_flight(), Names{"e1"});
    platform.take("e1");
    EXPECT_FALSE(queue->in_outage());
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"e1", "e2"}));
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 1u);
    EXPECT_EQ(logs.matching("sending to the platform resumed").size(), 1u);
}

TEST(KqAccessNotifyQueue, ABusyPlatformStillFillsTheBoundAndDropsTheOldest) {
    Platform platform;
    auto queue = platform.queue(3);
    queue->send(event("e1"));
    shrink_window(&platform, queue.get(), 1);
    platform.busy("e1");
    ASSERT_TRUE(queue->backing_off());
    for (int i = 2; i <= 6; ++i) queue->send(event("e" + std::to_string(i)));
    EXPECT_EQ(queue->queued(), 3u);
    EXPECT_EQ(queue->dropped(), 3u);
    platform.end_pauses();
    EXPECT_EQ(platform.in_flight(), Names{"e4"});
    platform.take("e4");
    EXPECT_EQ(platform.in_flight(), (Names{"e5", "e6"}));
}

TEST(KqAccessNotifyQueue, ADevicesNextReportGoesOnlyOnceItsLastWasTakenWhileOtherDevicesGoOn) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(about("a", "add"));
    queue->send(about("a", "on"));
    queue->send(about("b", "add"));
    queue->send(device("a"));
    queue->send(about("b", "on"));
    // One report of a device in flight at a time; another device's goes beside it.
    EXPECT_EQ(platform.in_flight(), (Names{"a/add", "b/add"}));
    // Refused as busy: it goes again, still ahead of its device's next.
    platform.busy("a/add");
    EXPECT_EQ(platform.in_flight(), (Names{"b/add", "a/add"}));
    platform.take("b/add");
    EXPECT_EQ(platform.in_flight(), (Names{"a/add", "b/on"}));
    platform.take("a/add");
    EXPECT_EQ(platform.in_flight(), (Names{"b/on", "a/on"}));
    // A failure: the device's next waits behind the failed one through the outage, and the probe sends
    // the oldest alone.
    queue->send(about("c", "add"));
    platform.fail("a/on");
    EXPECT_TRUE(queue->in_outage());
    platform.fail("b/on");
    queue->platform_answered();
    EXPECT_EQ(platform.in_flight(), Names{"a/on"});
    platform.take("a/on");
    EXPECT_EQ(platform.in_flight(), (Names{"info:a", "b/on", "c/add"}));
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"b/add", "a/add", "a/on", "info:a", "b/on", "c/add"}));
    EXPECT_EQ(queue->counts().waiting, 0u);

    // A report that went out at once holds its device's next too, wherever that one waits.
    queue->send(about("d", "add"));
    queue->send(about("d", "on"));
    EXPECT_EQ(platform.in_flight(), Names{"d/add"});
    EXPECT_EQ(queue->queued(), 1u);
    platform.busy("d/add");
    EXPECT_EQ(platform.in_flight(), Names{"d/add"});
    platform.take("d/add");
    EXPECT_EQ(platform.in_flight(), Names{"d/on"});
    platform.take("d/on");
    EXPECT_EQ(logs.matching("sending to the platform failed").size(), 1u);
}

// A platform that answers the sends in flight in random order, taking some, refusing some as busy and
// failing others, with probes, back-offs and heartbeats between, while reports of a few devices keep
// coming: never two reports of a device in flight at once, each device's reports taken in the order
// handed in (those dropped at the bound left out), each report taken once or dropped, and the figures
// add up.
TEST(KqAccessNotifyQueue, EachDevicesReportsAreTakenInTheirOrderWhateverOrderThePlatformAnswersIn) {
    for (const size_t bound : {size_t{10000}, size_t{12}}) {
        SCOPED_TRACE(bound);
        Platform platform;
        auto queue = platform.queue(bound);
        std::mt19937 rng(static_cast<uint32_t>(bound));
        const int kDevices = 7;
        std::map<std::string, std::vector<std::string>> handed;  // by device, in order
        int next = 0;
        int beats = 0;
        auto device_in = [](const std::string& name) { return name.substr(0, name.find('/')); };
        for (int step = 0; step < 6000; ++step) {
            const Names flying = platform.in_flight();
            std::set<std::string> devices;
            for (const auto& name : flying) {
                if (name.rfind("beat", 0) == 0) continue;
                ASSERT_TRUE(devices.insert(device_in(name)).second)
                    << "two of " << name << "'s device in flight";
            }
            const uint32_t roll = rng() % 20;
            if (roll < 6 && next < 2000) {
                const std::string d = "dev" + std::to_string(rng() % kDevices);
                const std::string what = std::to_string(++next);
                handed[d].push_back(d + "/" + what);
                queue->send(about(d, what));
            } else if (roll < 16 && !flying.empty()) {
                const std::string& name = flying[rng() % flying.size()];
                const uint32_t how = rng() % 10;
                platform.answer(name, how < 6   ? Outcome::kTaken
                                      : how < 9 ? Outcome::kBusy
                                                : Outcome::kFailed);
            } else if (roll < 17) {
                queue->platform_answered();
            } else if (roll < 18) {
                queue->heartbeat(beat(++beats));
            } else {
                platform.end_pauses();
            }
        }
        // The platform comes back for good and takes everything.
        for (int i = 0; i < 100 && (queue->counts().waiting > 0 || !platform.in_flight().empty()); ++i) {
            queue->platform_answered();
            platform.drain();
        }
        const auto c = queue->counts();
        EXPECT_EQ(c.waiting + c.in_flight, 0u);
        EXPECT_EQ(c.handed_in, uint64_t(next));
        EXPECT_EQ(c.taken + c.dropped, c.handed_in);
        if (bound > uint64_t(next)) {
            EXPECT_EQ(c.dropped, 0u);
        }
        EXPECT_GT(c.busy, 0u);
        EXPECT_GT(c.failed, 0u);
        std::map<std::string, std::vector<std::string>> taken;
        std::set<std::string> once;
        for (const auto& name : platform.taken()) {
            if (name.rfind("beat", 0) == 0) continue;
            ASSERT_TRUE(once.insert(name).second) << name << " taken twice";
            taken[device_in(name)].push_back(name);
        }
        EXPECT_EQ(once.size(), c.taken);
        for (const auto& [d, mine] : taken) {
            // What the device's reports were, less those dropped: in the same order.
            std::vector<std::string> want;
            for (const auto& name : handed[d])
                if (once.count(name)) want.push_back(name);
            EXPECT_EQ(mine, want) << d;
        }
    }
}

TEST(KqAccessNotifyQueue, TheHeartbeatTakesTheFirstFreePlaceAheadOfTheWaitingReports) {
    Platform platform;
    auto queue = platform.queue(100);
    // Nothing waits: it goes at once.
    queue->heartbeat(beat(0));
    EXPECT_EQ(platform.in_flight(), Names{"beat0"});
    platform.take("beat0");

    queue->send(event("x"));
    shrink_window(&platform, queue.get(), 1);
    queue->send(event("a"));
    queue->send(event("b"));
    // The window is full: it waits for the first free place, and takes it before the reports.
    queue->heartbeat(beat(5));
    EXPECT_EQ(platform.in_flight(), Names{"x"});
    platform.take("x");
    ASSERT_FALSE(platform.in_flight().empty());
    EXPECT_EQ(platform.in_flight().front(), "beat5");
    platform.take_all();
    EXPECT_EQ(platform.taken(), (Names{"beat0", "x", "beat5", "a", "b"}));

    // During a pause after the platform refused even one report at a time, and during an outage, where
    // it is the probe: taken, it sends the first waiting report alone.
    queue->send(event("c"));
    shrink_window(&platform, queue.get(), 1);
    ASSERT_EQ(platform.in_flight(), Names{"c"});
    platform.busy("c");
    ASSERT_TRUE(queue->backing_off());
    queue->heartbeat(beat(10));
    EXPECT_EQ(platform.in_flight(), Names{"beat10"});
    platform.take("beat10");
    EXPECT_EQ(platform.in_flight(), Names{});
    platform.end_pauses();
    platform.fail("c");
    ASSERT_TRUE(queue->in_outage());
    queue->send(event("d"));
    queue->heartbeat(beat(15));
    EXPECT_EQ(platform.in_flight(), Names{"beat15"});
    platform.take("beat15");
    EXPECT_EQ(platform.in_flight(), Names{"c"});
    platform.take("c");
    EXPECT_FALSE(queue->in_outage());
    platform.take_all();
    EXPECT_EQ(queue->counts().waiting, 0u);
}

TEST(KqAccessNotifyQueue, AHeartbeatRefusedAsBusyGoesAgainAfterAPauseUntilTakenOrReplaced) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->heartbeat(beat(5));
    platform.busy("beat5");
    // It waits its pause; reports go on meanwhile.
    EXPECT_EQ(platform.pauses(), std::vector<int64_t>{KqAccessNotifyQueue::kFirstBackoffMs});
    EXPECT_EQ(platform.in_flight(), Names{});
    queue->send(event("a"));
    EXPECT_EQ(platform.in_flight(), Names{"a"});
    platform.end_pauses();
    EXPECT_EQ(platform.in_flight(), (Names{"a", "beat5"}));
    platform.busy("beat5");
    EXPECT_EQ(platform.pauses().back(), 2 * KqAccessNotifyQueue::kFirstBackoffMs);
    // The next heartbeat replaces it: it goes at once, and the old one's pause ends in nothing.
    queue->heartbeat(beat(10));
    EXPECT_EQ(platform.in_flight(), (Names{"a", "beat10"}));
    platform.end_pauses();
    EXPECT_EQ(platform.in_flight(), (Names{"a", "beat10"}));
    platform.take_all();
    // One that failed is not sent again and begins no outage: the next heartbeat follows.
    queue->heartbeat(beat(15));
    platform.fail("beat15");
    EXPECT_EQ(platform.end_pauses(), 0u);
    EXPECT_FALSE(queue->in_outage());
    EXPECT_EQ(platform.sent(), (Names{"beat5", "a", "beat5", "beat10", "beat15"}));
    // Heartbeats count as no report, and log no report's lines.
    const auto c = queue->counts();
    EXPECT_EQ(c.handed_in, 1u);
    EXPECT_EQ(c.busy + c.failed, 0u);
    EXPECT_TRUE(logs.matching("the platform refused a report as busy").empty());
    EXPECT_TRUE(logs.matching("sending to the platform failed").empty());
}

// Busy refusals of the heartbeat are logged as the reports' are: the heartbeat's failure line as a
// WARNING, for the first and every 1000th after, counted apart from the reports'. (Its other failures
// are its sender's to log.)
TEST(KqAccessNotifyQueue, BusyRefusalsOfTheHeartbeatWarnAtTheFirstAndEvery1000th) {
    struct Case {
        int beat_refusals;
        int report_refusals;
        std::vector<std::string> beat_counts;  // the counts the heartbeat's lines give, in order
        size_t report_lines;
    };
    const Case cases[] = {
        {1, 0, {"1"}, 0},
        {999, 0, {"1"}, 0},
        {1000, 0, {"1"}, 0},
        {1001, 0, {"1", "1001"}, 0},
        {2001, 0, {"1", "1001", "2001"}, 0},
        {0, 1, {}, 1},
        {1001, 1, {"1", "1001"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.beat_refusals) + " heartbeat and " + std::to_string(c.report_refusals) +
                     " report refusals");
        LogCapture logs;
        Platform platform;
        auto queue = platform.queue(100);
        if (c.report_refusals > 0) {
            queue->send(event("a"));
            platform.busy("a");
            platform.drain();
        }
        queue->heartbeat(beat(5));
        for (int i = 0; i < c.beat_refusals; ++i) {
            ASSERT_EQ(platform.in_flight(), Names{"beat5"}) << i;
            platform.busy("beat5");
            platform.end_pauses();
        }
        platform.drain();
        EXPECT_EQ(platform.taken().back(), "beat5");

        std::vector<std::string> beat_counts;
        size_t report_lines = 0;
        for (const auto& r : logs.records()) {
            if (r.text.find("the platform refused a report as busy") != std::string::npos) ++report_lines;
            if (r.text.find("心跳请求发送失败") == std::string::npos) continue;
            EXPECT_EQ(r.severity, google::GLOG_WARNING) << r.text;
            EXPECT_NE(
                r.text.find("心跳请求发送失败 [server is more than 20 ms behind reading this connection]"),
                std::string::npos)
                << r.text;
            const size_t at = r.text.rfind(": ");
            beat_counts.push_back(r.text.substr(at + 2, r.text.find(')', at) - at - 2));
        }
        EXPECT_EQ(beat_counts, c.beat_counts);
        EXPECT_EQ(report_lines, c.report_lines);
        EXPECT_EQ(queue->counts().busy, static_cast<uint64_t>(c.report_refusals));
    }
}

TEST(KqAccessNotifyQueue, AtCloseNothingMoreGoesOutAndWhatIsNotDeliveredIsCountedWithoutAnOutage) {
    LogCapture logs;
    Platform platform;
    auto queue = platform.queue(100);
    queue->send(about("a", "1"));
    queue->send(about("a", "2"));
    queue->send(about("b", "1"));
    queue->send(about("c", "1"));
    queue->send(about("d", "1"));
    platform.take("c/1");
    platform.busy("d/1");
    // In flight: a/1, b/1, d/1; waiting: a/2.
    const auto c = queue->close();
    EXPECT_EQ(c.handed_in, 5u);
    EXPECT_EQ(c.taken, 1u);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.waiting, 1u);
    EXPECT_EQ(c.in_flight, 3u);
    // The channel closes under what is in flight: no outage, nothing sent again, nothing more sent.
    platform.fail("a/1");
    platform.busy("b/1");
    platform.take("d/1");
    queue->send(event("e"));
    queue->heartbeat(beat(5));
    queue->platform_answered();
    EXPECT_EQ(platform.end_pauses(), 0u);
    EXPECT_EQ(platform.in_flight(), Names{});
    EXPECT_FALSE(queue->in_outage());
    EXPECT_TRUE(logs.matching("sending to the platform failed").empty());
    const auto after = queue->counts();
    EXPECT_EQ(after.taken, 2u);
    EXPECT_EQ(after.waiting, 4u);
    EXPECT_EQ(after.in_flight, 0u);
    EXPECT_EQ(after.handed_in, after.taken + after.dropped + after.waiting + after.in_flight);
}

// Refused resends go back to their place among the waiting reports at a cost that does not grow with
// how many wait: a short queue and a long one, of reports of as many devices or of four each (so that
// most wait behind their device's report in flight), each refusing its resends newest first (the far
// end from their place) until 1,500 went back.
TEST(KqAccessNotifyQueue, RefusedResendsGoBackToTheirPlaceAtACostThatDoesNotGrowWithTheQueue) {
    for (const size_t per_device : {size_t{1}, size_t{4}}) {
        for (const size_t length : {size_t{1000}, size_t{100000}}) {
            SCOPED_TRACE(std::to_string(length) + " reports, " + std::to_string(per_device) + " a device");
            auto report = [per_device](size_t i) {
                return about("d" + std::to_string(i / per_device), std::to_string(i));
            };
            Platform platform;
            auto queue = platform.queue(length);
            queue->send(report(0));
            platform.fail("d0/0");
            for (size_t i = 1; i < length; ++i) queue->send(report(i));
            queue->platform_answered();
            platform.take("d0/0");
            ASSERT_FALSE(queue->in_outage());
            const auto before = queue->counts();
            const size_t sent_before = platform.sent().size();
            while (queue->counts().busy - before.busy < 1500) {
                const auto flying = platform.in_flight();
                if (flying.empty()) {
                    ASSERT_GT(platform.end_pauses(), 0u) << "nothing in flight and no pause";
                    continue;
                }
                for (auto it = flying.rbegin(); it != flying.rend(); ++it) platform.busy(*it);
            }
            const auto after = queue->counts();
            // Each refusal puts one back and each resend takes one out: a few comparisons apiece (heaps
            // and trees of the devices), where a walk through the queue costs thousands.
            const uint64_t operations = (after.busy - before.busy) + (platform.sent().size() - sent_before);
            EXPECT_LE(after.compared - before.compared, 32 * operations)
                << "per operation: " << (after.compared - before.compared) / operations;
            // Nothing was lost or repeated on the way, and the order held.
            platform.drain();
            const auto c = queue->counts();
            EXPECT_EQ(c.taken, length);
            EXPECT_EQ(c.dropped, 0u);
            EXPECT_EQ(c.waiting, 0u);
            const Names taken = platform.taken();
            ASSERT_EQ(taken.size(), length);
            EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), length);
        }
    }
}

// A platform that takes two reports at a time and refuses the rest unread, as an RPC server at its
// concurrency limit does: everything arrives once, and once the number in flight has adapted (the
// second half), refusals stay below the reports taken, instead of hundreds for each.
TEST(KqAccessNotifyQueue, APlatformThatTakesTwoAtATimeGetsEveryReportWithFewRefusals) {
    Platform platform;
    auto queue = platform.queue(10000);
    // Serves what arrives while it holds fewer than two, refuses the rest; takes the oldest it holds.
    auto run = [&] {
        Names serving;
        for (;;) {
            for (bool arrived = true; arrived;) {
                arrived = false;
                for (const auto& name : platform.in_flight()) {
                    if (std::find(serving.begin(), serving.end(), name) != serving.end()) continue;
                    arrived = true;
                    if (serving.size() < 2) {
                        serving.push_back(name);
                    } else {
                        platform.busy(name);
                    }
                }
            }
            if (!serving.empty()) {
                platform.take(serving.front());
                serving.erase(serving.begin());
            } else if (platform.end_pauses() == 0) {
                return;
            }
        }
    };
    constexpr int kHalf = 300;
    for (int i = 0; i < kHalf; ++i) queue->send(event("a" + std::to_string(i)));
    run();
    const auto first = queue->counts();
    EXPECT_EQ(first.taken, uint64_t{kHalf});
    for (int i = 0; i < kHalf; ++i) queue->send(event("b" + std::to_string(i)));
    run();
    const auto second = queue->counts();
    EXPECT_EQ(second.taken, uint64_t{2 * kHalf});
    EXPECT_EQ(second.dropped, 0u);
    EXPECT_EQ(second.waiting, 0u);
    EXPECT_LT(second.busy - first.busy, second.taken - first.taken)
        << "refusals in the first half: " << first.busy;
    const Names taken = platform.taken();
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), size_t{2 * kHalf});
}

// Many threads hand in reports, five of each device, and another the heartbeat, while the platform, on
// threads of its own, refuses every fifth send as busy and takes the rest: every report arrives once,
// each device's in their order, none is dropped, nothing stays behind, and heartbeats get through.
TEST(KqAccessNotifyQueue, UnderLoadABusyPlatformGetsEveryReportOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    struct Call {
        PlatformReport report;
        KqAccessNotifyQueue::Done done;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Call> calls;
    bool stop = false;
    std::map<std::string, int> arrived;
    std::map<std::string, std::vector<int>> order;  // by device
    int beats_taken = 0;
    std::atomic<uint64_t> sends{0};
    auto sender = [&](PlatformReport report, KqAccessNotifyQueue::Done done) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back({std::move(report), std::move(done)});
        cv.notify_one();
    };
    // Pauses a tenth as long as asked, each on a thread of its own.
    std::mutex pauses_mu;
    std::vector<std::thread> pauses;
    auto later = [&](int64_t ms, std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(pauses_mu);
        pauses.emplace_back([ms, fn = std::move(fn)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
            fn();
        });
    };
    std::vector<std::thread> platform;
    for (int i = 0; i < 2; ++i) {
        platform.emplace_back([&] {
            for (;;) {
                Call call;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return stop || !calls.empty(); });
                    if (calls.empty()) return;
                    call = std::move(calls.front());
                    calls.pop_front();
                }
                const bool busy = ++sends % 5 == 0;
                if (!busy) {
                    std::lock_guard<std::mutex> lock(mu);
                    if (const auto* e = std::get_if<kq::access::Event>(&call.report)) {
                        ++arrived[name_of(call.report)];
                        order[e->device_id()].push_back(std::stoi(e->channel_id()));
                    } else {
                        ++beats_taken;
                    }
                }
                call.done(busy ? Outcome::kBusy : Outcome::kTaken, busy ? "busy" : "",
                          std::move(call.report));
            }
        });
    }
    auto queue = std::make_shared<KqAccessNotifyQueue>(sender, later, kThreads * kPerThread);
    std::vector<std::thread> devices;
    for (int t = 0; t < kThreads; ++t) {
        devices.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                queue->send(about(std::to_string(t) + "-" + std::to_string(i / 5), std::to_string(i)));
        });
    }
    std::atomic<bool> devices_done{false};
    std::thread heart([&] {
        for (int k = 0; !devices_done; ++k) {
            queue->heartbeat(beat(k));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& d : devices) d.join();
    devices_done = true;
    heart.join();
    for (int i = 0; i < 1000 && queue->counts().taken < kThreads * kPerThread; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
    }
    for (auto& p : platform) p.join();
    {
        std::lock_guard<std::mutex> lock(pauses_mu);
        for (auto& p : pauses) p.join();
    }
    const auto c = queue->counts();
    EXPECT_EQ(c.handed_in, uint64_t{kThreads * kPerThread});
    EXPECT_EQ(c.taken, uint64_t{kThreads * kPerThread});
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_GT(c.busy, 0u);
    EXPECT_FALSE(queue->in_outage());
    EXPECT_EQ(arrived.size(), size_t{kThreads * kPerThread});
    for (const auto& [name, times] : arrived) ASSERT_EQ(times, 1) << name;
    for (const auto& [device, got] : order) EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << device;
    EXPECT_GT(beats_taken, 0);
}

}  // namespace
