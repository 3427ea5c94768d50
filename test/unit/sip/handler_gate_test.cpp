#include "sip/handler_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sip_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Passes are granted until the close, none after; the closer's wait ends when the last pass granted
// before it is given back, or at its limit while one is still held.
TEST(HandlerGate, ClosingRefusesNewPassesAndWaitsForHeldOnes) {
    HandlerGate gate;
    {
        const HandlerGate::Pass pass(gate);
        EXPECT_TRUE(pass);
        EXPECT_FALSE(gate.closed());
    }
    Counter holding, release;
    std::thread holder([&] {
        const HandlerGate::Pass pass(gate);
        holding.add();
        release.wait_for(1);
    });
    ASSERT_TRUE(holding.wait_for(1));
    EXPECT_FALSE(gate.close_and_wait(std::chrono::milliseconds(50)));
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(HandlerGate::Pass(gate)) << "a pass granted after the close";

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.add();
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(gate.close_and_wait(std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the wait outlived the last pass";
    holder.join();
    releaser.join();
    EXPECT_TRUE(gate.close_and_wait(std::chrono::milliseconds(0))) << "nothing is held any more";
}

// Threads take passes as fast as they can while the gate closes: once the close has returned true no
// pass is held and none is granted afterwards, whatever the interleaving.
TEST(HandlerGate, NoPassOutlivesASuccessfulClose) {
    for (int round = 0; round < 20; ++round) {
        HandlerGate gate;
        std::atomic<int> inside{0};
        std::atomic<bool> close_returned{false};
        std::atomic<int> granted_after{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> takers;
        for (int t = 0; t < 6; ++t) {
            takers.emplace_back([&] {
                while (!stop.load()) {
                    const HandlerGate::Pass pass(gate);
                    if (!pass) continue;
                    if (close_returned.load()) granted_after.fetch_add(1);
                    inside.fetch_add(1);
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(gate.close_and_wait(std::chrono::seconds(10))) << "round " << round;
        close_returned.store(true);
        const int inside_at_close = inside.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.store(true);
        for (auto& t : takers) t.join();
        EXPECT_EQ(inside_at_close, 0) << "round " << round;
        EXPECT_EQ(granted_after.load(), 0) << "round " << round;
    }
}

}  // namespace
