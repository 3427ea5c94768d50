// The stack's state lock: nested holds on one thread, exclusion of every other thread.
#include "sipstack/state_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace sipstack {
namespace {

bool other_thread_gets(StateLock& lock) {
    bool got = false;
    std::thread([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
    }).join();
    return got;
}

TEST(StateLock, NestedHoldsEndOnlyWithTheOutermostUnlock) {
    StateLock lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());  // the holder again: nests instead of failing or deadlocking
    lock.lock();
    EXPECT_FALSE(other_thread_gets(lock));
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(other_thread_gets(lock));
    lock.unlock();
    EXPECT_TRUE(other_thread_gets(lock));
    // Once another thread's hold came and went, this thread takes the lock afresh and alone.
    lock.lock();
    EXPECT_FALSE(other_thread_gets(lock));
    lock.unlock();
}

TEST(StateLock, ThreadsExcludeEachOtherUnderContention) {
    StateLock lock;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;  // plain on purpose: only the lock keeps the increments whole
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<StateLock> outer(lock);
                if (inside.fetch_add(1) != 0) overlapped = true;
                if ((i + t) % 3 == 0) {
                    std::lock_guard<StateLock> nested(lock);
                    ++counter;
                } else {
                    ++counter;
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace sipstack
