#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rwlock.h"

// Built twice: as shipped and with NDEBUG, where assert() compiles away; the
// counters must behave the same in both.
#ifdef NDEBUG
#define RWLOCK_SUITE RWLockRelease
#else
#define RWLOCK_SUITE RWLock
#endif

TEST(RWLOCK_SUITE, CountersTrackHoldersAndExcludeEachOther) {
    RWLock lock;
    {
        WriteLockGuard w(&lock);
        EXPECT_EQ(1, lock.write_count());
        EXPECT_EQ(0, lock.read_count());
    }
    EXPECT_EQ(0, lock.write_count());
    {
        ReadLockGuard r(&lock);
        EXPECT_EQ(1, lock.read_count());
    }
    EXPECT_EQ(0, lock.read_count());

    // Readers and writers from many threads: the protected counter is never torn.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 2000; ++k) {
                if (i % 2) {
                    WriteLockGuard w(&lock);
                    ++counter;
                } else {
                    ReadLockGuard r(&lock);
                    EXPECT_EQ(0, lock.write_count());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(4 * 2000, counter);
    EXPECT_EQ(0, lock.write_count());
    EXPECT_EQ(0, lock.read_count());
}

