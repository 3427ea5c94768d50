/*
 * Checks how runtime::connection_cap combines a configured connection count with a divisor's share
 * of the open-file limit, and that runtime::open_file_limit reports the process's soft
 * RLIMIT_NOFILE. The table pins each edge: a non-positive flag or a zero limit drops that side, a
 * share of zero still allows one, and an oversized share clamps to INT_MAX.
 */
#include "runtime/descriptor_share.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>

namespace {

TEST(ConnectionCap, FlagAndShareOfTheOpenFileLimit) {
    struct Case {
        const char* name;
        int wanted;
        uint64_t open_files;
        int divisor;
        int cap;
    } cases[] = {
        {"flag over a quarter of 20,000", 16384, 20000, 4, 5000},
        {"flag under its quarter", 4096, 20000, 4, 4096},
        {"flag over half of 20,000", 16384, 20000, 2, 10000},
        {"flag under its half", 8192, 20000, 2, 8192},
        {"flag at its share exactly", 5000, 20000, 4, 5000},
        {"no cap of its own: the share", 0, 20000, 4, 5000},
        {"negative flag: the share", -1, 20000, 4, 5000},
        {"no open-file limit: the flag", 16384, 0, 4, 16384},
        {"neither: no cap", 0, 0, 4, 0},
        {"a share that rounds to nothing still lets one in", 16384, 3, 4, 1},
        {"a huge limit without a flag stays an int", 0, uint64_t{1} << 40, 4, INT_MAX},
    };
    for (const Case& c : cases) {
        // Names the failing row, since every row runs inside one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime::connection_cap(c.wanted, c.open_files, c.divisor), c.cap);
    }
}

TEST(ConnectionCap, OpenFileLimitIsTheSoftLimitOfTheProcess) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // An unlimited soft limit is expected as 0, the value connection_cap treats as no limit.
    const uint64_t expected = saved.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(saved.rlim_cur);
    EXPECT_EQ(runtime::open_file_limit(), expected);
    rlimit lower = saved;
    lower.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    EXPECT_EQ(runtime::open_file_limit(), 512u);
    // 512 / 4 = 128, which is below the flag of 16384, so the share wins.
    EXPECT_EQ(runtime::connection_cap(16384, runtime::open_file_limit(), 4), 128);
    // Puts the original limit back so later tests in the process see it unchanged.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
