// Bringing pending SIP timers forward at shutdown: each runs once, on the timer thread, at once; a
// removed or replaced timer does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gbs/TimerManager.h"

namespace {

TEST(TimerFireNow, PendingTimersRunOnceNowAndRemovedOnesNever) {
    TimerManager timers;
    ASSERT_TRUE(timers.start().ok());
    std::atomic<int> a{0}, b{0}, removed{0}, replaced{0}, replacement{0};
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    timers.add_sip_timer("dev", 1, 60000, [&] {
        ++a;
        if (std::this_thread::get_id() == caller) on_caller = true;
    });
    timers.add_sip_timer("dev", 2, 60000, [&] { ++b; });
    timers.add_sip_timer("dev", 3, 60000, [&] { ++removed; });
    timers.add_sip_timer("dev", 4, 60000, [&] { ++replaced; });
    timers.add_sip_timer("dev", 4, 60000, [&] { ++replacement; });
    timers.remove_sip_timer("dev", 3);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(timers.fire_all_now(), 3u);
    while ((a == 0 || b == 0 || replacement == 0) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(replacement, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(replaced, 0);
    EXPECT_FALSE(on_caller);
    EXPECT_EQ(timers.size(), 0u);
    // Nothing left to bring forward, and nothing runs twice.
    EXPECT_EQ(timers.fire_all_now(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a, 1);
    timers.stop();
}

}  // namespace
