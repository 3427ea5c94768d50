// The number of reports in flight to the platform, adapted to what it takes (ReportWindow), and the
// store that keeps the waiting reports in order, one of each device at a time, whatever order they come
// back in (HeldReports).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/HeldReports.h"
#include "access/ReportWindow.h"

namespace {

TEST(ReportWindow, GrowsByOneForEachTakenReportAndHalvesOncePerRoundOfRefusals) {
    // What happened to a send of this round, or of the round before.
    enum Op { kTaken, kTakenEarlier, kBusyNow, kBusyEarlier };
    struct Step {
        Op op;
        size_t limit;  // after the step
        bool pause;
    };
    const Step steps[] = {
        {kBusyNow, 4, false},
        // Sent together with the refused one, against the larger window: no second halving.
        {kBusyEarlier, 4, false},
        // Sent before the halving, while the platform was already full: no growth either.
        {kTakenEarlier, 4, false},
        {kTaken, 5, false},
        {kBusyNow, 2, false},
        {kBusyNow, 1, false},
        // Refused even one at a time: the platform wants a pause, each time.
        {kBusyNow, 1, true},
        {kBusyNow, 1, true},
        {kBusyEarlier, 1, false},
        {kTaken, 2, false},
        {kTaken, 3, false},
        {kTaken, 4, false},
        {kTaken, 5, false},
        {kTaken, 6, false},
        {kTaken, 7, false},
        {kTaken, 8, false},
        // At the ceiling.
        {kTaken, 8, false},
        {kBusyNow, 4, false},
    };
    ReportWindow window(8);
    EXPECT_EQ(window.limit(), 8u);
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        const uint64_t round = window.round();
        bool pause = false;
        switch (step.op) {
            case kTaken:
                window.taken(round);
                EXPECT_EQ(window.round(), round);
                break;
            case kTakenEarlier:
                ASSERT_GT(round, 0u);
                window.taken(round - 1);
                EXPECT_EQ(window.round(), round);
                break;
            case kBusyNow:
                pause = window.busy(round);
                EXPECT_EQ(window.round(), round + 1);
                break;
            case kBusyEarlier:
                ASSERT_GT(round, 0u);
                pause = window.busy(round - 1);
                EXPECT_EQ(window.round(), round);
                break;
        }
        EXPECT_EQ(window.limit(), step.limit);
        EXPECT_EQ(pause, step.pause);
    }
}

TEST(ReportWindow, AWindowOfOneNeverGrowsOrShrinks) {
    ReportWindow window(0);
    EXPECT_EQ(window.limit(), 1u);
    window.taken(window.round());
    EXPECT_EQ(window.limit(), 1u);
    EXPECT_TRUE(window.busy(window.round()));
    EXPECT_EQ(window.limit(), 1u);
}

PlatformReport about(const std::string& device) {
    kq::access::Event e;
    e.set_device_id(device);
    return e;
}

enum Op {
    kHold,        // hold `seq` of `device`
    kHoldBehind,  // the same, the device having a report in flight that went at once
    kPop,         // pop_ready gives `seq` (of `device`)
    kNoneReady,   // ready() is 0
    kLanded,      // the device's report in flight was taken
    kBack,        // `seq` of `device` came back untaken
    kDrop,        // drop_oldest gives `seq` (of `device`)
};
struct Step {
    Op op;
    const char* device;
    uint64_t seq;
};

void run(const std::vector<Step>& steps, HeldReports* held) {
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++n);
        switch (s.op) {
            case kHold:
            case kHoldBehind:
                held->hold({s.seq, about(s.device)}, s.op == kHoldBehind);
                break;
            case kBack:
                held->put_back({s.seq, about(s.device)});
                break;
            case kLanded:
                held->landed(s.device);
                break;
            case kNoneReady:
                ASSERT_EQ(held->ready(), 0u);
                break;
            case kPop:
            case kDrop: {
                ASSERT_FALSE(held->empty());
                if (s.op == kPop) {
                    ASSERT_GT(held->ready(), 0u);
                }
                const HeldReports::Held h = s.op == kPop ? held->pop_ready() : held->drop_oldest();
                EXPECT_EQ(h.seq, s.seq);
                EXPECT_EQ(device_of(h.report), s.device);
                break;
            }
        }
    }
}

// Reports of as many devices: whatever order they come back in, the oldest goes first.
TEST(HeldReports, GivesTheOldestFirstWhateverOrderTheyCameBackIn) {
    struct Case {
        const char* name;
        std::vector<uint64_t> held;       // in the order they are held
        std::vector<uint64_t> taken_out;  // then taken out (sent): the oldest
        std::vector<uint64_t> back;       // then held again (came back), in this order
        std::vector<uint64_t> later;      // then held (handed in)
    };
    const Case cases[] = {
        {"in order", {1, 2, 3}, {}, {}, {4, 5}},
        {"back newest first", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4}, {4, 3, 2, 1}, {7}},
        {"back in no order", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, {3, 5, 1, 4, 2}, {7, 8}},
        {"back while nothing else waits", {1, 2}, {1, 2}, {2, 1}, {3}},
        {"a few back, the rest still out", {1, 2, 3, 4}, {1, 2, 3}, {3, 1}, {5}},
    };
    auto of = [](uint64_t seq) { return HeldReports::Held{seq, about("d" + std::to_string(seq))}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldReports held;
        for (uint64_t seq : c.held) held.hold(of(seq), false);
        for (uint64_t want : c.taken_out) ASSERT_EQ(held.pop_ready().seq, want);
        for (uint64_t seq : c.back) held.put_back(of(seq));
        for (uint64_t seq : c.later) held.hold(of(seq), false);
        std::vector<uint64_t> expected;
        for (uint64_t seq : c.held)
            if (std::find(c.taken_out.begin(), c.taken_out.end(), seq) == c.taken_out.end())
                expected.push_back(seq);
        expected.insert(expected.end(), c.back.begin(), c.back.end());
        expected.insert(expected.end(), c.later.begin(), c.later.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held.size(), expected.size());
        std::vector<uint64_t> out;
        while (held.ready() > 0) out.push_back(held.pop_ready().seq);
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(held.empty());
    }
}

TEST(HeldReports, OneReportOfADeviceAtATimeTheOldestReadyFirstAndTheBoundDropsTheOldest) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a device's next goes only once its last was taken",
         {{kHold, "a", 1},
          {kHold, "a", 2},
          {kHold, "a", 3},
          {kPop, "a", 1},
          {kNoneReady, "", 0},
          {kLanded, "a", 0},
          {kPop, "a", 2},
          {kLanded, "a", 0},
          {kPop, "a", 3},
          {kNoneReady, "", 0}}},
        {"one that came back goes first again among its device's",
         {{kHold, "a", 1},
          {kHold, "a", 2},
          {kPop, "a", 1},
          {kHold, "a", 3},
          {kBack, "a", 1},
          {kPop, "a", 1},
          {kNoneReady, "", 0},
          {kLanded, "a", 0},
          {kPop, "a", 2},
          {kBack, "a", 2},
          {kPop, "a", 2}}},
        {"other devices pass one whose report is in flight",
         {{kHold, "a", 1},
          {kHold, "a", 2},
          {kHold, "b", 3},
          {kHold, "a", 4},
          {kHold, "c", 5},
          {kPop, "a", 1},
          {kPop, "b", 3},
          {kPop, "c", 5},
          {kNoneReady, "", 0},
          {kLanded, "c", 0},
          {kLanded, "a", 0},
          {kPop, "a", 2},
          {kLanded, "b", 0},
          {kLanded, "a", 0},
          {kPop, "a", 4}}},
        {"back in no order, each device's at its place",
         {{kHold, "a", 1}, {kHold, "b", 2}, {kHold, "c", 3}, {kHold, "d", 4},     {kHold, "a", 5},
          {kHold, "e", 6}, {kPop, "a", 1},  {kPop, "b", 2},  {kPop, "c", 3},      {kPop, "d", 4},
          {kBack, "c", 3}, {kBack, "a", 1}, {kBack, "d", 4}, {kLanded, "b", 0},   {kPop, "a", 1},
          {kPop, "c", 3},  {kPop, "d", 4},  {kPop, "e", 6},  {kNoneReady, "", 0}, {kLanded, "a", 0},
          {kPop, "a", 5}}},
        {"a device whose report went at once waits for it",
         {{kHoldBehind, "b", 1},
          {kHold, "a", 2},
          {kHoldBehind, "a", 3},
          {kPop, "a", 2},
          {kNoneReady, "", 0},
          {kLanded, "b", 0},
          {kPop, "b", 1},
          {kLanded, "a", 0},
          {kPop, "a", 3}}},
        {"the bound drops the oldest, behind a report in flight or not",
         {{kHold, "a", 1},
          {kHold, "a", 2},
          {kHold, "b", 3},
          {kHold, "b", 4},
          {kHold, "c", 5},
          {kPop, "a", 1},
          {kDrop, "a", 2},
          {kDrop, "b", 3},
          {kBack, "a", 1},
          {kDrop, "a", 1},
          {kPop, "b", 4},
          {kDrop, "c", 5}}},
        {"a device in flight whose waiting reports were all dropped still waits for its answer",
         {{kHold, "a", 1},
          {kHold, "a", 2},
          {kPop, "a", 1},
          {kDrop, "a", 2},
          {kHold, "a", 3},
          {kNoneReady, "", 0},
          {kLanded, "a", 0},
          {kPop, "a", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldReports held;
        run(c.steps, &held);
    }
}

// Random steps on a few devices against a plain model (per device: its reports and whether one is in
// flight): the same report comes out of every pop and drop, and the counts agree.
TEST(HeldReports, AgreesWithAPlainModelOverRandomSteps) {
    struct Model {
        std::map<std::string, std::deque<uint64_t>> waiting;
        std::map<std::string, uint64_t> flying;  // seq in flight, by device
        std::map<uint64_t, std::string> device;
        // The oldest first report of the devices that may send (ready), or of all.
        std::pair<uint64_t, std::string> oldest(bool ready) const {
            std::pair<uint64_t, std::string> best{UINT64_MAX, ""};
            for (const auto& [d, q] : waiting)
                if (!q.empty() && (!ready || !flying.count(d)) && q.front() < best.first)
                    best = {q.front(), d};
            return best;
        }
        size_t size() const {
            size_t n = 0;
            for (const auto& [d, q] : waiting) n += q.size();
            return n;
        }
    };
    std::mt19937 rng(20261214);
    HeldReports held;
    Model m;
    uint64_t next = 0;
    const std::string devices[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 20000; ++i) {
        SCOPED_TRACE(i);
        const int op = static_cast<int>(rng() % 5);
        if (op == 0 || op == 1) {
            const std::string& d = devices[rng() % 5];
            held.hold({++next, about(d)}, false);
            m.waiting[d].push_back(next);
        } else if (op == 2) {
            const auto want = m.oldest(true);
            ASSERT_EQ(held.ready() > 0, want.first != UINT64_MAX);
            if (want.first == UINT64_MAX) continue;
            const auto h = held.pop_ready();
            ASSERT_EQ(h.seq, want.first);
            m.waiting[want.second].pop_front();
            m.flying[want.second] = h.seq;
        } else if (op == 3 && !m.flying.empty()) {
            auto it = m.flying.begin();
            std::advance(it, rng() % m.flying.size());
            const std::string d = it->first;
            if (rng() % 2) {
                held.landed(d);
            } else {
                held.put_back({it->second, about(d)});
                m.waiting[d].push_front(it->second);
            }
            m.flying.erase(it);
        } else if (op == 4 && rng() % 4 == 0 && !held.empty()) {
            const auto want = m.oldest(false);
            const auto h = held.drop_oldest();
            ASSERT_EQ(h.seq, want.first);
            m.waiting[want.second].pop_front();
        }
        ASSERT_EQ(held.size(), m.size());
    }
}

}  // namespace
