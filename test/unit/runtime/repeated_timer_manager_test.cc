#include "common/repeated_timer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;

// The manager's life as main drives it: modules register, init starts the scan, release stops it and
// waits, then the singleton registry deletes the manager.
class Ticker : public RepeatedTimerBase {
public:
    void timer_callback() override {
        running = true;
        std::this_thread::sleep_for(milliseconds(200));
        ++runs;
        running = false;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> running{false};
};

TEST(RepeatedTimerManager, InitScansAndReleaseStopsBeforeModulesGo) {
    auto ticker = std::make_unique<Ticker>();
    ticker->register_this(100);
    RepeatedTimerManager* m = SingleT<RepeatedTimerManager>::constructor();
    EXPECT_TRUE(m->init().ok());
    const auto deadline = steady_clock::now() + seconds(5);
    while (!ticker->running && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(ticker->running) << "no callback within 5 s of init";
    EXPECT_TRUE(m->release().ok());
    EXPECT_FALSE(ticker->running) << "release returned while the callback still ran";
    const int runs = ticker->runs;
    ticker.reset();
    SingleC::ReleaseAll();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(runs, 1);
}

}  // namespace
