// Many threads on one store: every operation mixed, rows owned per thread so the end state is known,
// and the store dropped and recreated under running callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/db_impl.h"

namespace {

// Sixteen threads run 400 rounds each, and every thread works only on its own eight device ids.
// That way the final state of each row depends only on its own thread's last loop.
constexpr int kThreads = 16;
constexpr int kRounds = 400;

// Ids embed the thread number: thread 3's device 5 is "dev-3-5" and its channel 1 is
// "dev-3-5-ch1". No two threads write the same row, except the shared channel below.
std::string device_id(int thread, int i) { return "dev-" + std::to_string(thread) + "-" + std::to_string(i); }
std::string channel_id(int thread, int i, int c) { return device_id(thread, i) + "-ch" + std::to_string(c); }

TEST(StoreStress, MixedOperationsFromManyThreadsKeepEveryRowConsistent) {
    DBImpl* db = DBImpl::constructor();
    ASSERT_TRUE(db->init().ok());
    // Every worker increments this, hence atomic. The main thread checks it is still zero once all
    // threads have joined.
    std::atomic<int> failures{0};

    auto worker = [&](int t) {
        // Seeded with the thread number, so each thread draws the same sequence of operations on
        // every run, even though the interleaving between threads varies.
        std::mt19937 rng(t);
        for (int round = 0; round < kRounds; ++round) {
            // Rounds cycle over the thread's eight devices, so rounds 0 and 8 both touch device 0.
            const int i = round % 8;
            jz::GbsDevice d;
            d.set_id(device_id(t, i));
            d.set_name("n" + std::to_string(round));
            if (!db->add_device(d).ok()) ++failures;
            for (int c = 0; c < 3; ++c) {
                jz::GbsChannel ch;
                ch.set_device_id(d.id());
                ch.set_id(channel_id(t, i, c));
                ch.set_status("ON");
                if (!db->add_channel(ch).ok()) ++failures;
            }
            // A channel id every thread reports: one row survives, owned by whoever came first.
            jz::GbsChannel shared;
            shared.set_device_id(d.id());
            shared.set_id("shared-channel");
            // The result is not checked. The row may already belong to another thread's device,
            // and the test in the store suite shows a repeated id keeps its first owner.
            db->add_channel(shared);

            // Eight outcomes for seven writes, so outcome 7 adds no extra write. Removal (6) takes
            // the device's channels with it, and the next round for that index adds them back.
            switch (rng() % 8) {
                case 0: db->device_keepalive(d); break;
                case 1: db->set_device_offline(d.id()); break;
                case 2: db->set_device_stream_mode(d.id(), static_cast<int32_t>(rng() % 3)); break;
                case 3: db->set_channel_status(d.id(), channel_id(t, i, 1), "OFF"); break;
                case 4: db->update_device_catalog(d); break;
                case 5: db->set_device_subscribe(d); break;
                case 6: db->remove_device(d.id()); break;
                default: break;
            }
            // Readers: whole scans, lookups and counts.
            DeviceQueryWhere all;
            int32_t n = 0;
            db->query_devices([&](jz::GbsDevice& row) {
                // A row with an empty id would mean a reader saw a row that was not fully written.
                if (row.id().empty()) ++failures;
            }, all);
            db->count_devices(all, &n);
            ChannelQueryWhere mine;
            mine.device_id = d.id();
            db->query_channels([&](jz::GbsChannel& row) {
                // The listing filters by exact device id, so a row naming another device here
                // counts as a failure.
                if (row.device_id() != d.id()) ++failures;
            }, mine);
            jz::GbsChannel one;
            one.set_device_id(d.id());
            one.set_id(channel_id(t, i, 0));
            db->get_channel(&one);
            std::string owner;
            db->get_channel_device_id(one.id(), &owner);
            // An empty owner is allowed: if this round removed the device, its channel 0 went with
            // it.
            if (!owner.empty() && owner != d.id()) ++failures;
        }
        // Leave a known end state: devices 0..3 of this thread stored with 3 channels each.
        for (int i = 0; i < 4; ++i) {
            jz::GbsDevice d;
            d.set_id(device_id(t, i));
            db->add_device(d);
            // The keepalive marks these four devices online, which the final check expects to see
            // on their channels.
            db->device_keepalive(d);
            for (int c = 0; c < 3; ++c) {
                jz::GbsChannel ch;
                ch.set_device_id(d.id());
                ch.set_id(channel_id(t, i, c));
                db->add_channel(ch);
            }
        }
        // Devices 4..7 are removed last, so their count and channel listing must be zero whatever
        // the random writes did.
        for (int i = 4; i < 8; ++i) db->remove_device(device_id(t, i));
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < 8; ++i) {
            DeviceQueryWhere where;
            where.id = device_id(t, i);
            // Starting at -1 means a count that never writes n fails the check.
            int32_t n = -1;
            ASSERT_TRUE(db->count_devices(where, &n).ok());
            EXPECT_EQ(n, i < 4 ? 1 : 0) << where.id;
            ChannelQueryWhere of;
            of.device_id = where.id;
            int rows = 0;
            ASSERT_TRUE(db->query_channels(
                              [&](jz::GbsChannel& row) {
                                  // The shared channel is left out of the count because it belongs
                                  // to whichever device added it first. When listed under devices
                                  // 0..3, it still carries that device's online flag.
                                  if (row.id() != "shared-channel") ++rows;
                                  EXPECT_EQ(row.device_online(), i < 4) << row.id();
                              },
                              of)
                            .ok());
            EXPECT_EQ(rows, i < 4 ? 3 : 0) << where.id;
        }
    }
    db->uninit();
}

// Eight callers loop until stopped. Meanwhile the main thread cycles uninit and init for about 800
// ms, pausing 200 µs between steps.
TEST(StoreStress, CallersRunningWhileTheStoreIsDroppedAndRecreated) {
    DBImpl* db = DBImpl::constructor();
    ASSERT_TRUE(db->init().ok());
    std::atomic<bool> stop{false};
    std::atomic<long> ok_calls{0}, missing_calls{0}, other{0};
    const SStatus missing = DBImpl::missing_store();

    // A status that is neither success nor exactly missing_store (same code and same message)
    // counts as other, which must stay zero. A call made during a swap either reaches a live store
    // or is told there is none.
    auto count = [&](const SStatus& s) {
        if (s.ok()) {
            ++ok_calls;
        } else if (s.code() == missing.code() && s.message() == missing.message()) {
            ++missing_calls;
        } else {
            ++other;
        }
    };
    auto caller = [&](int t) {
        int i = 0;
        while (!stop.load()) {
            jz::GbsDevice d;
            d.set_id(device_id(t, i % 16));
            count(db->add_device(d));
            jz::GbsChannel ch;
            ch.set_device_id(d.id());
            ch.set_id(channel_id(t, i % 16, 0));
            count(db->add_channel(ch));
            int32_t n = 0;
            count(db->count_devices(DeviceQueryWhere(), &n));
            ChannelQueryWhere of;
            of.device_id = d.id();
            count(db->query_channels([](jz::GbsChannel&) {}, of));
            count(db->get_channel(&ch));
            // A reserved operation is included so operations without effect are also exercised
            // across swaps.
            count(db->reserved40(0, 0, 0, 0));
            ++i;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(caller, t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    int cycles = 0;
    while (std::chrono::steady_clock::now() < until) {
        db->uninit();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(db->init().ok());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++cycles;
    }
    stop = true;
    for (auto& th : threads) th.join();
    db->uninit();

    EXPECT_EQ(other.load(), 0);
    // At least one success shows the callers did reach a live store between swaps.
    EXPECT_GT(ok_calls.load(), 0);
    // Cycles and counts are printed for information only; they are not asserted.
    std::printf("cycles=%d ok=%ld missing=%ld\n", cycles, ok_calls.load(), missing_calls.load());
}

}  // namespace
