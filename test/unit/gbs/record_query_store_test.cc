// The asynchronous record-query entries: parts, progress, failures, removal and the hour of idleness.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gbs/GbsDeviceManager.h"

namespace {

// Builds one answer document for an SN: SumNum as given and count items named rec<first+i>. Each
// item carries its own DeviceID, which the test below shows is replaced by the document's.
ResponseRecordInfo part(int32_t sn, uint32_t sum, int count, int first = 0) {
    ResponseRecordInfo doc;
    doc.SN = static_cast<uint64_t>(sn);
    doc.DeviceID = "34020000001310000001";
    doc.SumNum = sum;
    for (int i = 0; i < count; ++i) {
        RecordItem item;
        item.DeviceID = "item-device";
        item.Name = "rec" + std::to_string(first + i);
        item.StartTime = "2024-01-01T10:00:00";
        item.EndTime = "2024-01-01T11:00:00";
        item.FileSize = "1024";
        doc.RecordList.push_back(item);
    }
    return doc;
}

class RecordQueryStoreTest : public ::testing::Test {
protected:
    // The store is a process-wide singleton, so each test installs a fake clock that reads now,
    // gives its entries distinct SNs and removes them by id.
    void SetUp() override {
        now = 1700000000;
        store().set_clock([this] { return now.load(); });
    }
    // nullptr hands the singleton back its default clock for the next test.
    void TearDown() override { store().set_clock(nullptr); }
    static RecordQueryStore& store() { return RecordQueryStore::instance(); }

    std::atomic<time_t> now{0};
};

TEST_F(RecordQueryStoreTest, ThreePartsReportProgress) {
    const std::string id = store().add(7001, "ch");
    ASSERT_FALSE(id.empty());

    RecordQueryProgress p;
    std::vector<std::string> names;
    auto collect = [&names](const kq::access::GBRecordInfo& r) { names.push_back(r.name()); };
    // Right after start: success and zeros.
    ASSERT_TRUE(store().progress(id, &p, collect).ok());
    EXPECT_EQ(p.received, 0);
    EXPECT_EQ(p.total, 0);
    EXPECT_FLOAT_EQ(p.ratio, 0);
    EXPECT_FALSE(p.finished);
    EXPECT_TRUE(names.empty());

    EXPECT_FALSE(store().on_response(part(7001, 250, 100, 0)));
    ASSERT_TRUE(store().progress(id, &p, collect).ok());
    EXPECT_EQ(p.received, 100);
    EXPECT_EQ(p.total, 250);
    // 100 received of 250 gives a ratio of 0.4.
    EXPECT_FLOAT_EQ(p.ratio, 0.4f);
    EXPECT_FALSE(p.finished);
    ASSERT_EQ(names.size(), 100u);

    EXPECT_FALSE(store().on_response(part(7001, 250, 100, 100)));
    // on_response returns true only for the part that completes the entry: 100 + 100 + 50 = 250 =
    // SumNum.
    EXPECT_TRUE(store().on_response(part(7001, 250, 50, 200)));
    names.clear();
    ASSERT_TRUE(store().progress(id, &p, collect).ok());
    EXPECT_EQ(p.received, 250);
    EXPECT_TRUE(p.finished);
    EXPECT_FLOAT_EQ(p.ratio, 1.0f);
    // Each progress call replays every record received so far in arrival order, hence 250 names
    // after the clear, rec0 through rec249.
    ASSERT_EQ(names.size(), 250u);
    EXPECT_EQ(names.front(), "rec0");
    EXPECT_EQ(names.back(), "rec249");
    EXPECT_TRUE(store().remove(id).ok());
}

TEST_F(RecordQueryStoreTest, RecordsTakeTheDocumentsDeviceId) {
    const std::string id = store().add(7002, "ch");
    EXPECT_TRUE(store().on_response(part(7002, 1, 1)));
    std::vector<kq::access::GBRecordInfo> got;
    RecordQueryProgress p;
    ASSERT_TRUE(store().progress(id, &p, [&got](const kq::access::GBRecordInfo& r) { got.push_back(r); }).ok());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].deviceid(), "34020000001310000001");
    EXPECT_EQ(got[0].filesize(), "1024");
    store().remove(id);
}

TEST_F(RecordQueryStoreTest, EmptyAnswerFinishes) {
    const std::string id = store().add(7003, "ch");
    // SumNum 0 with no items finishes at once, and the ratio is 0 rather than the result of
    // dividing 0 by 0.
    EXPECT_TRUE(store().on_response(part(7003, 0, 0)));
    RecordQueryProgress p;
    ASSERT_TRUE(store().progress(id, &p, nullptr).ok());
    EXPECT_EQ(p.total, 0);
    EXPECT_EQ(p.received, 0);
    EXPECT_FLOAT_EQ(p.ratio, 0);
    EXPECT_TRUE(p.finished);
    store().remove(id);
}

TEST_F(RecordQueryStoreTest, UnknownIdsFailedQueriesAndRemoval) {
    const std::string a = store().add(7004, "a");
    const std::string b = store().add(7005, "b");
    RecordQueryProgress p;
    EXPECT_TRUE(store().on_response(part(7005, 1, 1)));
    ASSERT_TRUE(store().remove(a).ok());
    const SStatus gone = store().remove(a);
    // Removing, querying or setting a status on an unknown id all give code 150.
    EXPECT_EQ(gone.code(), 150);
    EXPECT_EQ(gone.message(), "录像查询ID无效");
    EXPECT_EQ(store().progress(a, &p, nullptr).code(), 150);
    EXPECT_EQ(store().set_status(a, SStatus(2, "x")).code(), 150);
    // The other entry is still found by its id.
    ASSERT_TRUE(store().progress(b, &p, nullptr).ok());
    EXPECT_EQ(p.received, 1);

    int calls = 0;
    ASSERT_TRUE(store().set_status(b, SStatus(2, "发送失败")).ok());
    // Once a failure status is set, progress returns it and skips the callback, although one
    // record had been received.
    const SStatus failed = store().progress(b, &p, [&calls](const kq::access::GBRecordInfo&) { ++calls; });
    EXPECT_EQ(failed.code(), 2);
    EXPECT_EQ(failed.message(), "发送失败");
    EXPECT_EQ(calls, 0);
    store().remove(b);
}

TEST_F(RecordQueryStoreTest, IdleEntriesArePurgedAfterAnHour) {
    const std::string kept = store().add(7006, "a");
    const std::string dropped = store().add(7007, "b");
    now += 1000;
    // Trace: kept is last active at 1000 s; both are then checked at 3600 s, when dropped has been
    // idle 3600 s and kept 2600 s.
    store().on_response(part(7006, 5, 1));  // last part 1000 s after creation
    now += 2600;                             // dropped: 3600 s idle; kept: 2600 s
    // The test relies on add to purge idle entries.
    store().add(7008, "c");
    RecordQueryProgress p;
    // An idle time of exactly 3600 s survives; only more than 3600 s is purged.
    EXPECT_TRUE(store().progress(dropped, &p, nullptr).ok()) << "exactly 3600 s idle stays";
    now += 1;
    const std::string last = store().add(7009, "d");
    EXPECT_EQ(store().progress(dropped, &p, nullptr).code(), 150);
    EXPECT_TRUE(store().progress(kept, &p, nullptr).ok());
    for (const auto& id : {kept, last}) store().remove(id);
}

}  // namespace

namespace {

// The times devices write, in a fixed zone: fractions and zones are read; what cannot be read leaves
// the start empty and the length 0 instead of the epoch and a huge negative length.
TEST(RecordSpan, TimesAsDevicesWriteThem) {
    const char* saved = getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    // The POSIX zone "CST-8" is 8 hours ahead of UTC, so 02:00Z prints as 10:00 local.
    setenv("TZ", "CST-8", 1);
    tzset();
    struct Case {
        const char* start;
        const char* end;
        const char* start_text;
        int32_t duration;
    } cases[] = {
        {"2024-01-01T10:00:00", "2024-01-01T11:00:00", "2024-01-01 10:00:00", 3600},
        {"2024-01-01T10:00:00.500", "2024-01-01T10:00:30.250", "2024-01-01 10:00:00", 30},
        {"2024-01-01T02:00:00Z", "2024-01-01T03:00:00Z", "2024-01-01 10:00:00", 3600},
        {"2024-01-01T10:00:00+08:00", "2024-01-01T02:30:00Z", "2024-01-01 10:00:00", 1800},
        {"2024-01-01 10:00:00", "2024-01-01 10:01:00", "2024-01-01 10:00:00", 60},
        {"2024-01-01T10:00:00", "", "2024-01-01 10:00:00", 0},
        {"2024-01-01T10:00:00", "2024-01-01T09:00:00", "2024-01-01 10:00:00", 0},
        {"", "2024-01-01T11:00:00", "", 0},
        {"yesterday", "2024-01-01T11:00:00", "", 0},
        {"2024-01-01T10:00:00 junk", "2024-01-01T11:00:00", "", 0},
    };
    for (const auto& c : cases) {
        // The sentinels prove that record_span writes both outputs in every case, failures
        // included.
        std::string start = "unset";
        int32_t duration = -1;
        record_span(c.start, c.end, &start, &duration);
        EXPECT_EQ(start, c.start_text) << c.start << " / " << c.end;
        EXPECT_EQ(duration, c.duration) << c.start << " / " << c.end;
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace

TEST_F(RecordQueryStoreTest, SumNumBeyondTheSignedRangeIsClamped) {
    const std::string id = store().add(7301, "ch");
    // 3,000,000,000 exceeds INT32_MAX (2,147,483,647), so the total is clamped. With 2 received
    // the ratio is positive but tiny (about 9.3e-10), and the entry is not finished.
    EXPECT_FALSE(store().on_response(part(7301, 3000000000u, 2)));
    RecordQueryProgress p;
    ASSERT_TRUE(store().progress(id, &p, nullptr).ok());
    EXPECT_EQ(p.total, INT32_MAX);
    EXPECT_EQ(p.received, 2);
    EXPECT_FALSE(p.finished);
    EXPECT_GT(p.ratio, 0.0f);
    EXPECT_TRUE(store().remove(id).ok());
}
