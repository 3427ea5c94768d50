// The number of reports in flight to the platform, adapted to what it takes (ReportWindow), and the
// store that keeps the waiting reports in order whatever order they come back in (HeldReports).
#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<uint64_t> pop_all(HeldReports* held) {
    std::vector<uint64_t> out;
    while (!held->empty()) out.push_back(held->pop_oldest().seq);
    return out;
}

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldReports held;
        for (uint64_t seq : c.held) held.hold(seq, PlatformReport{});
        for (uint64_t want : c.taken_out) ASSERT_EQ(held.pop_oldest().seq, want);
        for (uint64_t seq : c.back) held.hold(seq, PlatformReport{});
        for (uint64_t seq : c.later) held.hold(seq, PlatformReport{});
        std::vector<uint64_t> expected;
        for (uint64_t seq : c.held)
            if (std::find(c.taken_out.begin(), c.taken_out.end(), seq) == c.taken_out.end())
                expected.push_back(seq);
        expected.insert(expected.end(), c.back.begin(), c.back.end());
        expected.insert(expected.end(), c.later.begin(), c.later.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held.size(), expected.size());
        EXPECT_EQ(pop_all(&held), expected);
    }
}

}  // namespace
