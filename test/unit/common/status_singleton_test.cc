/*
 * Tests for SStatus, ScopeGuard, the SingleT/SingleC singleton registry, SharedSingleT and
 * ParamHelper. The singleton tests share SingleC's process-wide registry. Each ends with
 * SingleC::ReleaseAll or registers nothing, so the exact registered_count a later test asserts is
 * not offset by earlier instances. The race tests give every thread its own pre-sized slot in a
 * vector, so no lock is needed. Static atomic counters record constructions and destructions
 * because the instances outlive the threads that made them.
 */
#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/jz_request_param.h"
#include "common/scope_guard.h"
#include "common/singleton.h"
#include "common/sstatus.h"

TEST(SStatus, DefaultIsOkAndCarriesCodeAndMessage) {
    SStatus s;
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(0, s.code());
    EXPECT_EQ("ok", s.message());

    // Any nonzero code makes the status not ok; the message is kept byte for byte, UTF-8 included.
    SStatus e(5, "设备不在线");
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(5, e.code());
    EXPECT_EQ("设备不在线", e.message());

    // The move constructor takes the code and message. The check below relies on the source's
    // message being left empty.
    SStatus moved(std::move(e));
    EXPECT_EQ(5, moved.code());
    EXPECT_EQ("设备不在线", moved.message());
    EXPECT_EQ("", e.message());  // NOLINT: the moved-from message is documented as empty

    SStatus assigned;
    // Move-assignment from a temporary replaces both the code and the message of a default status.
    assigned = SStatus(8, "x");
    EXPECT_EQ(8, assigned.code());
    EXPECT_EQ("x", assigned.message());
}

TEST(ScopeGuard, RunsUnlessDismissed) {
    int runs = 0;
    { ScopeGuard g([&] { ++runs; }); }
    EXPECT_EQ(1, runs);
    {
        ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    EXPECT_EQ(1, runs);
}

namespace {

std::atomic<int> g_race_constructed{0};
std::atomic<int> g_race_destroyed{0};

class RaceSingleton : public SingleT<RaceSingleton> {
public:
    RaceSingleton() {
        // Widen the window in which a second creator could slip in.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++g_race_constructed;
    }
    ~RaceSingleton() override { ++g_race_destroyed; }
    int untouched;  // left to the zero fill
};

}  // namespace

TEST(SingleT, CreatedOnceWhen16ThreadsRace) {
    std::atomic<bool> go{false};
    // One slot per thread. A nullptr left in slot 0 would mean that thread never got an instance.
    std::vector<RaceSingleton*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Every thread spins on go until all 16 exist, so the constructor() calls overlap. The
            // 20 ms sleep in the constructor keeps the first creation in progress while the others
            // arrive.
            seen[i] = RaceSingleton::constructor();
        });
    }
    // Set only after every thread is created, so no thread starts creating early.
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(nullptr, seen[0]);
    for (auto* p : seen) EXPECT_EQ(seen[0], p);
    EXPECT_EQ(1, g_race_constructed.load());
    // The test expects constructor() to hand out zero-filled storage, because the int member is
    // never initialised in code.
    EXPECT_EQ(0, seen[0]->untouched);

    // Destroys the single shared instance and empties the registry, so the next test counts from
    // zero.
    SingleC::ReleaseAll();
    EXPECT_EQ(1, g_race_destroyed.load());
    EXPECT_EQ(0u, SingleC::registered_count());
}

namespace {

std::atomic<int> g_owned_destroyed{0};
std::atomic<int> g_lazy_destroyed{0};

// Like a service created with new and owned by the RPC server.
class OwnedElsewhere : public SingleT<OwnedElsewhere> {
public:
    ~OwnedElsewhere() override { ++g_owned_destroyed; }
};

class Lazy : public SingleT<Lazy> {
public:
    ~Lazy() override { ++g_lazy_destroyed; }
};

class Throwing : public SingleT<Throwing> {
public:
    Throwing() { throw std::runtime_error("no"); }
};

}  // namespace

TEST(SingleC, ReleaseAllSkipsExternallyDeletedAndDestroysEachOnce) {
    // An instance made with plain new is still registered; registered_count below reaches 2 with
    // the lazily built Lazy.
    auto* owned = new OwnedElsewhere;
    Lazy* lazy = Lazy::constructor();
    ASSERT_EQ(lazy, Lazy::constructor());
    EXPECT_EQ(2u, SingleC::registered_count());

    delete owned;  // its owner is gone before ReleaseAll
    // Deleting it directly also removes it from the registry (count drops to 1). That is why
    // ReleaseAll must not destroy it a second time.
    EXPECT_EQ(1, g_owned_destroyed.load());
    EXPECT_EQ(1u, SingleC::registered_count());

    SingleC::ReleaseAll();  // ASan would report a use after free here
    EXPECT_EQ(1, g_owned_destroyed.load());
    EXPECT_EQ(1, g_lazy_destroyed.load());
    EXPECT_EQ(0u, SingleC::registered_count());

    SingleC::ReleaseAll();  // a second call finds nothing to do
    EXPECT_EQ(1, g_lazy_destroyed.load());

    // destructor() forgot the instance, so a new one can be made and released.
    Lazy* again = Lazy::constructor();
    ASSERT_NE(nullptr, again);
    SingleC::ReleaseAll();
    EXPECT_EQ(2, g_lazy_destroyed.load());
}

TEST(SingleT, ThrowingConstructorLeavesNoInstance) {
    // A constructor that throws must leave no stored instance. The second call therefore
    // constructs again and throws again, rather than returning a half-built object.
    EXPECT_THROW(Throwing::constructor(), std::runtime_error);
    EXPECT_THROW(Throwing::constructor(), std::runtime_error);
    // Nothing was registered by either failed attempt.
    EXPECT_EQ(0u, SingleC::registered_count());
}

namespace {

std::atomic<int> g_shared_constructed{0};

class SharedThing : public SharedSingleT<SharedThing> {
public:
    SharedThing() { ++g_shared_constructed; }
};

}  // namespace

// SharedSingleT hands out shared_ptr owners and keeps its instance out of SingleC's registry, as
// the zero count below shows.
TEST(SharedSingleT, CreatedOnceUnderRaceAndNotRegistered) {
    std::vector<std::shared_ptr<SharedThing>> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = SharedThing::constructor(); });
    for (auto& t : threads) t.join();
    for (auto& p : seen) EXPECT_EQ(seen[0].get(), p.get());
    EXPECT_EQ(1, g_shared_constructed.load());
    EXPECT_EQ(0u, SingleC::registered_count());
    // shared_from_this must give back the same owner that constructor() returned, so constructor()
    // creates the instance inside a shared_ptr.
    EXPECT_EQ(seen[0], seen[0]->shared_from_this());
}

// get_long returns the parsed value only when the whole text is a decimal long. Trailing letters,
// an empty value, a lone minus, a hex prefix, an absent key and values one beyond the 64-bit long
// range all fall back to the default 99.
TEST(ParamHelper, GetLongAndGetValue) {
    ParamHelper::Map map;
    map["n"] = "42";
    map["neg"] = "-17";
    map["trail"] = "12ab";
    map["empty"] = "";
    map["minus"] = "-";
    map["hex"] = "0x10";
    map["max"] = std::to_string(LONG_MAX);
    map["min"] = std::to_string(LONG_MIN);
    map["over"] = "9223372036854775808";
    map["under"] = "-9223372036854775809";
    struct Case {
        const char* key;
        long want;
    } cases[] = {
        {"n", 42},   {"neg", -17},   {"trail", 99},       {"empty", 99},       {"minus", 99},
        {"hex", 99}, {"absent", 99}, {"max", LONG_MAX},   {"min", LONG_MIN},   {"over", 99},
        {"under", 99},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, ParamHelper::get_long(map, c.key, 99)) << c.key;

    EXPECT_EQ("42", ParamHelper::get_value(map, "n"));
    // A missing key gives an empty string, the same as a key present with an empty value.
    EXPECT_EQ("", ParamHelper::get_value(map, "absent"));
}
