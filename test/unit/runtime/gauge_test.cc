/*
 * Exercises runtime::Gauge, a named value computed by a callback and kept in a process-wide
 * registry. Gauge::read and Gauge::snapshot look gauges up by name and call their functions at
 * read time. A gauge leaves the registry when destroyed, and a second gauge with a taken name does
 * not replace the first.
 */
#include "runtime/gauge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using runtime::Gauge;

TEST(Gauge, ReadsTheFunctionWhenAskedAndLeavesTheRegistryOnDestruction) {
    std::atomic<int64_t> size{3};
    int64_t v = -1;
    {
        Gauge g("test_table_size", [&] { return size.load(); });
        // The two-part form registers under both parts joined by an underscore, here
        // media_session_count.
        Gauge p("media_session", "count", [] { return int64_t{42}; });
        EXPECT_EQ(g.value(), 3);
        size = 9;
        ASSERT_TRUE(Gauge::read("test_table_size", &v));
        EXPECT_EQ(v, 9);
        ASSERT_TRUE(Gauge::read("media_session_count", &v));
        EXPECT_EQ(v, 42);

        auto all = Gauge::snapshot();
        std::vector<std::pair<std::string, int64_t>> mine;
        for (auto& kv : all)
            if (kv.first == "media_session_count" || kv.first == "test_table_size") mine.push_back(kv);
        // Filtering keeps snapshot order, so this expects entries listed by name.
        EXPECT_EQ(mine, (std::vector<std::pair<std::string, int64_t>>{{"media_session_count", 42},
                                                                      {"test_table_size", 9}}));
    }
    EXPECT_FALSE(Gauge::read("test_table_size", &v));
    EXPECT_FALSE(Gauge::read("media_session_count", &v));
}

TEST(Gauge, FirstOfTwoSameNamedGaugesWins) {
    Gauge a("dup_gauge", [] { return int64_t{1}; });
    int64_t v = 0;
    {
        Gauge b("dup_gauge", [] { return int64_t{2}; });
        ASSERT_TRUE(Gauge::read("dup_gauge", &v));
        EXPECT_EQ(v, 1);
    }
    // Destroying the duplicate must not remove the first gauge's entry.
    ASSERT_TRUE(Gauge::read("dup_gauge", &v));
    EXPECT_EQ(v, 1);
}

// Readers and gauges coming and going at once: a reader never calls a destroyed gauge's function.
TEST(Gauge, ConcurrentReadAndDestroy) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) Gauge::snapshot();
    });
    for (int i = 0; i < 2000; ++i) {
        auto owned = std::make_shared<int64_t>(i);
        // Seven names are reused, so registration and removal of the same name race the reader's
        // snapshot; the shared_ptr lets a call into a destroyed gauge show up under a sanitizer.
        Gauge g("churn_" + std::to_string(i % 7), [owned] { return *owned; });
        EXPECT_EQ(g.value(), i);
    }
    stop = true;
    reader.join();
}

}  // namespace
