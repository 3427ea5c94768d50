// The device and channel store through the process-wide facade, one fresh store per test.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cache/db_impl.h"
#include "common/jz_time.h"
#include "common/pb_json.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// This is the message device operations return, with code -1, when the device id they name is not
// stored.
const char kMissingDevice[] = "device不存在";

// Every test starts from an empty store: SetUp inits the process-wide instance and TearDown
// uninits it, so rows never carry over from one test to the next.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db()->init().ok()); }
    void TearDown() override { db()->uninit(); }

    // constructor hands back the same instance on every call, so the static helpers and the tests
    // share one store.
    static DBImpl* db() { return DBImpl::constructor(); }

    // A minimal record: only the id and online flag, with every other field left at its default.
    static jz::GbsDevice device(const std::string& id, bool online = false) {
        jz::GbsDevice d;
        d.set_id(id);
        d.set_online(online);
        return d;
    }

    static jz::GbsChannel channel(const std::string& device_id, const std::string& id,
                                  const std::string& status = "ON") {
        jz::GbsChannel c;
        c.set_device_id(device_id);
        c.set_id(id);
        c.set_status(status);
        return c;
    }

    // A copy of the stored row; fails the test when the row is absent.
    static jz::GbsDevice stored(const std::string& id) {
        jz::GbsDevice copy;
        int found = 0;
        DeviceQueryWhere where;
        where.id = id;
        // The comma operator copies the row, then counts it. A count other than one fails the
        // test, and the last match is the one returned.
        EXPECT_TRUE(db()->query_devices([&](jz::GbsDevice& row) { copy = row, ++found; }, where).ok());
        EXPECT_EQ(found, 1) << id;
        return copy;
    }

    // A row as a JSON answer prints it: compact, every field.
    static std::string json_of(const jz::GbsDevice& row) {
        PbJsonOptions opt;
        // This prints fields at their default value as well, so the text shows every primitive
        // field, not only those that were set.
        opt.always_print_primitive_fields = true;
        std::string text;
        EXPECT_TRUE(pb_to_json(row, &text, opt));
        return text;
    }

    // The listing paged the way the service pages it: start rows skipped, then limit taken (0 or less:
    // all), counted among the rows that match.
    static std::vector<std::string> paged_listing(const DeviceQueryWhere& where) {
        std::vector<std::string> all;
        EXPECT_TRUE(db()->query_devices([&](jz::GbsDevice& row) { all.push_back(row.id()); }, where).ok());
        // Worked example: 40 matching rows with start=35 and limit=10 give from=35 and
        // to=min(40,45)=40, five rows. start=-5 clamps to 0, and start=1000 clamps to 40, an empty
        // page.
        const size_t from = std::min(all.size(), static_cast<size_t>(std::max(where.start, 0)));
        size_t to = all.size();
        // A limit of zero or below leaves to at the end, so start=7 with limit=-1 over 40 rows
        // yields 33.
        if (where.limit > 0) to = std::min(to, from + static_cast<size_t>(where.limit));
        return std::vector<std::string>(all.begin() + from, all.begin() + to);
    }

    // The same page walked by the store.
    static std::vector<std::string> page_walk(const DeviceQueryWhere& where) {
        std::vector<std::string> ids;
        EXPECT_TRUE(db()->query_device_page([&](jz::GbsDevice& row) { ids.push_back(row.id()); }, where).ok());
        return ids;
    }

    // Collects one device's channels in listing order. The tests below show these are copies, not
    // the stored rows.
    static std::vector<jz::GbsChannel> channels_of(const std::string& device_id) {
        std::vector<jz::GbsChannel> rows;
        ChannelQueryWhere where;
        where.device_id = device_id;
        EXPECT_TRUE(db()->query_channels([&](jz::GbsChannel& row) { rows.push_back(row); }, where).ok());
        return rows;
    }

    // The online filter is a string, and an empty one counts every device. n starts at -1 so an
    // unwritten count shows up.
    static int32_t device_count(const std::string& online = "") {
        DeviceQueryWhere where;
        where.online = online;
        int32_t n = -1;
        EXPECT_TRUE(db()->count_devices(where, &n).ok());
        return n;
    }

    // An empty device id here counts every channel, unlike query_channels, which then matches only
    // rows whose device id is empty.
    static int32_t channel_count(const std::string& device_id = "") {
        ChannelQueryWhere where;
        where.device_id = device_id;
        int32_t n = -1;
        EXPECT_TRUE(db()->count_channels(where, &n).ok());
        return n;
    }
};

// ---------------------------------------------------------------------------------------------
// Devices

TEST_F(StoreTest, OperationsOnAMissingDeviceFailAndChangeNothing) {
    // This stored device must come out exactly as it went in, so a failing call that still wrote
    // somewhere is caught.
    ASSERT_TRUE(db()->add_device(device("other")).ok());
    // Each entry names a device that is not stored. The last entry names a stored device with an
    // unknown channel, and that also answers with the missing-device message.
    const std::vector<std::pair<const char*, std::function<SStatus()>>> rows = {
        {"set_device_stream_mode", [] { return db()->set_device_stream_mode("none", 1); }},
        {"set_device_auth_type", [] { return db()->set_device_auth_type("none", 2); }},
        {"update_device_info", [] { return db()->update_device_info(device("none")); }},
        {"set_device_online", [] { return db()->set_device_online(device("none")); }},
        {"device_keepalive", [] { return db()->device_keepalive(device("none")); }},
        {"update_device_catalog", [] { return db()->update_device_catalog(device("none")); }},
        {"set_device_subscribe", [] { return db()->set_device_subscribe(device("none")); }},
        {"get_device_stream_mode",
         [] {
             // The output starts at 77 so a getter that writes on failure is caught.
             int32_t mode = 77;
             SStatus s = db()->get_device_stream_mode("none", &mode);
             EXPECT_EQ(mode, 77);
             return s;
         }},
        {"get_device_auth_type",
         [] {
             int32_t type = 77;
             SStatus s = db()->get_device_auth_type("none", &type);
             EXPECT_EQ(type, 77);
             return s;
         }},
        {"set_channel_status of an unknown channel",
         [] { return db()->set_channel_status("other", "none", "OFF"); }},
    };
    const jz::GbsDevice before = stored("other");
    for (const auto& row : rows) {
        SStatus s = row.second();
        EXPECT_EQ(s.code(), -1) << row.first;
        EXPECT_EQ(s.message(), kMissingDevice) << row.first;
    }
    // Failed calls must not create a row for the absent id.
    EXPECT_EQ(device_count(), 1);
    EXPECT_TRUE(MessageDifferencer::Equals(stored("other"), before));
}

TEST_F(StoreTest, AddDeviceStoresEveryFieldOfANewRecord) {
    // A new id is stored with every field as given, including the online flag, the timestamps and
    // the nested catalog_sync. The read-back therefore compares equal field by field.
    jz::GbsDevice d = device("34020000001110000001", true);
    d.set_name("cam");
    d.set_manufacturer("maker");
    d.set_model("m1");
    d.set_firmware("v1");
    d.set_channel(4);
    d.set_remote_ip("10.0.0.1");
    d.set_remote_port(5060);
    d.set_encoding("GB2312");
    d.set_last_register_at("2026-01-01 00:00:00");
    d.set_last_keepalive_at("2026-01-01 00:01:00");
    d.set_stream_mode(jz::STREAM_TCP_ACTIVE);
    d.set_transport_mode(jz::TRANSPORT_TCP);
    d.set_catalog_subscribe(true);
    d.set_alarm_subscribe(true);
    d.set_position_subscribe(true);
    d.mutable_catalog_sync()->set_current(1);
    d.mutable_catalog_sync()->set_sum(2);
    d.set_created_at("c");
    d.set_updated_at("u");
    d.set_auth_type(jz::AUTH_TYPE_BIDIRECTION);
    ASSERT_TRUE(db()->add_device(d).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(stored(d.id()), d));
}

TEST_F(StoreTest, AddDeviceForAStoredIdOnlyRefreshesTheDescriptiveFields) {
    jz::GbsDevice first = device("d1", false);
    first.set_name("old");
    first.set_manufacturer("maker");
    first.set_firmware("v1");
    first.set_channel(8);
    first.set_remote_ip("10.0.0.1");
    first.set_remote_port(5060);
    first.set_transport_mode(jz::TRANSPORT_TCP);
    first.set_stream_mode(jz::STREAM_TCP_PASSIVE);
    first.set_auth_type(jz::AUTH_TYPE_DIGEST);
    first.set_catalog_subscribe(true);
    first.set_last_keepalive_at("k");
    ASSERT_TRUE(db()->add_device(first).ok());

    jz::GbsDevice again = device("d1", false);
    again.set_name("new");
    again.set_firmware("v2");
    again.set_channel(1);
    again.set_remote_ip("10.9.9.9");
    again.set_remote_port(6000);
    again.set_last_register_at("r");
    ASSERT_TRUE(db()->add_device(again).ok());

    // The expected row is the first record with name, firmware and last_register_at taken from the
    // second. Online becomes true although the second record says false. Channel, remote_ip,
    // remote_port, subscribe, stream and auth stay as first stored.
    jz::GbsDevice want = first;
    want.set_online(true);
    want.set_name("new");
    want.set_firmware("v2");
    want.set_last_register_at("r");
    EXPECT_TRUE(MessageDifferencer::Equals(stored("d1"), want)) << stored("d1").ShortDebugString();
    // Re-adding the same id updates the existing row and never adds a second one.
    EXPECT_EQ(device_count(), 1);
}

TEST_F(StoreTest, UpdatesCopyOnlyTheirNonEmptyFieldsAndSetOnline) {
    jz::GbsDevice base = device("d1", false);
    base.set_name("n0");
    base.set_manufacturer("m0");
    base.set_model("o0");
    base.set_firmware("f0");
    base.set_encoding("e0");
    base.set_last_register_at("r0");
    base.set_channel(3);

    struct Row {
        const char* what;
        std::function<SStatus(const jz::GbsDevice&)> op;
        std::function<void(jz::GbsDevice*)> change;  // applied to the update record
        std::function<void(jz::GbsDevice*)> expect;  // applied to the base for the expected row
    };
    // Row two sends channel 9 and remote_ip "x" but does not expect them, so update_device_info
    // copies only the descriptive fields. The catalog rows copy name, manufacturer and model and
    // drop firmware.
    const std::vector<Row> rows = {
        {"info: empty name keeps the name", [](const jz::GbsDevice& d) { return db()->update_device_info(d); },
         [](jz::GbsDevice* d) { d->set_firmware("f1"); }, [](jz::GbsDevice* d) { d->set_firmware("f1"); }},
        {"info: every descriptive field", [](const jz::GbsDevice& d) { return db()->update_device_info(d); },
         [](jz::GbsDevice* d) {
             d->set_name("n1"), d->set_manufacturer("m1"), d->set_model("o1"), d->set_firmware("f1");
             d->set_encoding("e1"), d->set_last_register_at("r1"), d->set_channel(9), d->set_remote_ip("x");
         },
         [](jz::GbsDevice* d) {
             d->set_name("n1"), d->set_manufacturer("m1"), d->set_model("o1"), d->set_firmware("f1");
             d->set_encoding("e1"), d->set_last_register_at("r1");
         }},
        {"catalog: name, manufacturer and model only",
         [](const jz::GbsDevice& d) { return db()->update_device_catalog(d); },
         [](jz::GbsDevice* d) { d->set_name("n1"), d->set_model("o1"), d->set_firmware("f1"); },
         [](jz::GbsDevice* d) { d->set_name("n1"), d->set_model("o1"); }},
        {"catalog: empty fields keep", [](const jz::GbsDevice& d) { return db()->update_device_catalog(d); },
         [](jz::GbsDevice*) {}, [](jz::GbsDevice*) {}},
        {"set_device_online", [](const jz::GbsDevice& d) { return db()->set_device_online(d); },
         [](jz::GbsDevice* d) { d->set_name("ignored"); }, [](jz::GbsDevice*) {}},
    };
    for (const auto& row : rows) {
        // init runs again for each row. The expectations rely on it leaving only base behind: the
        // empty catalog row expects base unchanged right after the previous row renamed the
        // device.
        ASSERT_TRUE(db()->init().ok());
        ASSERT_TRUE(db()->add_device(base).ok());
        // The update holds only the id plus what the row changes, so its empty fields test the
        // keep-when-empty rule.
        jz::GbsDevice update = device("d1");
        row.change(&update);
        EXPECT_TRUE(row.op(update).ok()) << row.what;
        jz::GbsDevice want = base;
        // Every operation in the table also marks the device online, so the expected row is base
        // with online set.
        want.set_online(true);
        row.expect(&want);
        EXPECT_TRUE(MessageDifferencer::Equals(stored("d1"), want)) << row.what << ": " << stored("d1").ShortDebugString();
    }
}

TEST_F(StoreTest, KeepaliveSetsOnlineAndTheLocalTime) {
    ASSERT_TRUE(db()->add_device(device("d1")).ok());
    // The store's clock (time() reads a coarser one, up to a tick behind it across a second's turn).
    const time_t before = nowSeconds(0);
    ASSERT_TRUE(db()->device_keepalive(device("d1")).ok());
    const time_t after = nowSeconds(0);
    const jz::GbsDevice row = stored("d1");
    EXPECT_TRUE(row.online());
    ASSERT_TRUE(std::regex_match(row.last_keepalive_at(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << row.last_keepalive_at();
    struct tm tm = {};
    // strptime fills a tm from the stamp. tm_isdst=-1 lets mktime work out daylight saving itself,
    // giving seconds comparable with nowSeconds.
    strptime(row.last_keepalive_at().c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    const time_t stamped = mktime(&tm);
    // The stamp has whole-second resolution, and bracketing it between the two reads checks it was
    // taken during the call.
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(StoreTest, SubscribeCopiesAllThreeFlagsFalseIncluded) {
    jz::GbsDevice d = device("d1");
    d.set_catalog_subscribe(true);
    d.set_alarm_subscribe(true);
    ASSERT_TRUE(db()->add_device(d).ok());
    jz::GbsDevice flags = device("d1");
    flags.set_position_subscribe(true);
    // The update carries catalog and alarm as false, and both stored true flags are overwritten.
    // Here false is a value to store, not a signal to keep the old one.
    ASSERT_TRUE(db()->set_device_subscribe(flags).ok());
    const jz::GbsDevice row = stored("d1");
    EXPECT_FALSE(row.catalog_subscribe());
    EXPECT_FALSE(row.alarm_subscribe());
    EXPECT_TRUE(row.position_subscribe());
    EXPECT_FALSE(row.online());  // subscriptions say nothing about presence
}

TEST_F(StoreTest, StreamModeAndAuthTypeRoundTrip) {
    ASSERT_TRUE(db()->add_device(device("d1")).ok());
    int32_t mode = -1, type = -1;
    ASSERT_TRUE(db()->get_device_stream_mode("d1", &mode).ok());
    ASSERT_TRUE(db()->get_device_auth_type("d1", &type).ok());
    // A device added without these fields reads back STREAM_UDP and AUTH_TYPE_NONE.
    EXPECT_EQ(mode, jz::STREAM_UDP);
    EXPECT_EQ(type, jz::AUTH_TYPE_NONE);
    ASSERT_TRUE(db()->set_device_stream_mode("d1", jz::STREAM_TCP_ACTIVE).ok());
    ASSERT_TRUE(db()->set_device_auth_type("d1", jz::AUTH_TYPE_UNIDIRECTION).ok());
    ASSERT_TRUE(db()->get_device_stream_mode("d1", &mode).ok());
    ASSERT_TRUE(db()->get_device_auth_type("d1", &type).ok());
    EXPECT_EQ(mode, jz::STREAM_TCP_ACTIVE);
    EXPECT_EQ(type, jz::AUTH_TYPE_UNIDIRECTION);
}

TEST_F(StoreTest, SetDeviceOfflineOneOrEvery) {
    // An empty id means every device. On an empty store, or for an id that is not stored, the call
    // still succeeds rather than reporting a missing device.
    EXPECT_TRUE(db()->set_device_offline("").ok());  // empty store
    EXPECT_TRUE(db()->set_device_offline("nobody").ok());
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db()->add_device(device(id, true)).ok());
    ASSERT_TRUE(db()->set_device_offline("b").ok());
    EXPECT_TRUE(stored("a").online());
    EXPECT_FALSE(stored("b").online());
    EXPECT_TRUE(stored("c").online());
    // With an empty id and three online rows, all three go offline.
    ASSERT_TRUE(db()->set_device_offline("").ok());
    EXPECT_EQ(device_count("true"), 0);
    EXPECT_EQ(device_count("false"), 3);
}

TEST_F(StoreTest, QueryAndCountDevicesApplyIdAndExactOnlineFilter) {
    for (const char* id : {"on1", "on2"}) ASSERT_TRUE(db()->add_device(device(id, true)).ok());
    for (const char* id : {"off1", "off2", "off3"}) ASSERT_TRUE(db()->add_device(device(id, false)).ok());
    struct Row {
        const char* id;
        const char* online;
        int want;
    };
    // Only the exact strings "true" and "false" filter. "TRUE", "False", "1" and "true " with a
    // trailing space all act as no filter and return all five.
    const std::vector<Row> rows = {
        {"", "", 5},        {"", "true", 2},    {"", "false", 3},  {"", "TRUE", 5},   {"", "False", 5},
        {"", "1", 5},       {"", "true ", 5},   {"on1", "", 1},    {"on1", "true", 1}, {"on1", "false", 0},
        {"off2", "false", 1}, {"nobody", "", 0},
    };
    for (const auto& row : rows) {
        DeviceQueryWhere where;
        where.id = row.id;
        where.online = row.online;
        where.query = "ignored";
        where.limit = 1;  // carried, not applied
        int calls = 0;
        EXPECT_TRUE(db()->query_devices(
                            [&](jz::GbsDevice& d) {
                                ++calls;
                                if (std::string(row.online) == "true") {
                                    EXPECT_TRUE(d.online());
                                } else if (std::string(row.online) == "false") {
                                    EXPECT_FALSE(d.online());
                                }
                            },
                            where)
                        .ok());
        // Starting at 99 means an unwritten count fails.
        int32_t count = 99;
        EXPECT_TRUE(db()->count_devices(where, &count).ok());
        EXPECT_EQ(calls, row.want) << "id=" << row.id << " online=" << row.online;
        EXPECT_EQ(count, row.want) << "id=" << row.id << " online=" << row.online;
    }
    // No callback: nothing to call, still success.
    EXPECT_TRUE(db()->query_devices(nullptr, DeviceQueryWhere()).ok());
}

TEST_F(StoreTest, CountOnAnEmptyStoreIsZero) {
    // Starting at 42 means the count must actually be written as zero.
    int32_t count = 42;
    EXPECT_TRUE(db()->count_devices(DeviceQueryWhere(), &count).ok());
    EXPECT_EQ(count, 0);
    count = 42;
    EXPECT_TRUE(db()->count_channels(ChannelQueryWhere(), &count).ok());
    EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, QueryCallbackWorksOnTheStoredRow) {
    ASSERT_TRUE(db()->add_device(device("d1")).ok());
    // The callback gets the stored row itself, so its edit shows in the next query. Channel
    // listings hand out copies instead.
    ASSERT_TRUE(db()->query_devices([](jz::GbsDevice& row) { row.set_name("changed"); }, DeviceQueryWhere()).ok());
    EXPECT_EQ(stored("d1").name(), "changed");
}

// The device list's page walk gives exactly what paging the full listing gives: the same rows in the
// same order, whatever the filter, offset and page size, also after rows were erased and added back
// (which moves rows about in the hash map).
TEST_F(StoreTest, DevicePageWalkMatchesPagingTheFullListing) {
    // Forty devices, every third one (ids 0, 3, ..., 39) online: 14 online and 26 offline, the
    // basis of the filtered expectations below.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(db()->add_device(device("dev" + std::to_string(i), i % 3 == 0)).ok());

    // The same page as printed text, and what printing those rows one by one gives.
    auto page_json = [](const DeviceQueryWhere& where) {
        // The starting text shows the page is appended after the caller's text. printed builds the
        // same prefix so the two strings compare whole.
        std::string text = "unchanged";
        int32_t rows = -1;
        EXPECT_TRUE(db()->device_page_json(where, &text, &rows).ok());
        return std::to_string(rows) + ":" + text;
    };
    auto printed = [](const std::vector<std::string>& ids) {
        std::string text = "unchanged";
        // Rows are joined by commas with no enclosing brackets and prefixed with the row count,
        // matching page_json's "rows:text" form.
        for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + json_of(stored(ids[i]));
        return std::to_string(ids.size()) + ":" + text;
    };
    struct Case {
        const char* id;
        const char* online;
        int32_t start;
        int32_t limit;
        size_t want;  // rows on the page
    };
    // Worked cases: "true" from start 12 keeps 14-12=2 rows, and "false" from 20 with no limit
    // keeps 26-20=6. "TRUE" is no filter, so start 30 over 40 rows gives a full four. dev3 is
    // online and dev4 offline, and dev4's start of -2 clamps to 0.
    const std::vector<Case> cases = {
        {"", "", 0, 0, 40},          {"", "", 0, 10, 10},         {"", "", 10, 10, 10},
        {"", "", 35, 10, 5},         {"", "", 39, 1, 1},          {"", "", 40, 10, 0},
        {"", "", 1000, 10, 0},       {"", "", -5, 3, 3},          {"", "", 7, -1, 33},
        {"", "", 0, 1000, 40},       {"", "true", 0, 5, 5},       {"", "true", 5, 5, 5},
        {"", "true", 12, 5, 2},      {"", "true", 14, 5, 0},      {"", "false", 20, 0, 6},
        {"", "false", 25, 100, 1},   {"", "TRUE", 30, 4, 4},      {"", "1", 38, 4, 2},
        {"dev3", "", 0, 1, 1},       {"dev3", "true", 0, 0, 1},   {"dev3", "false", 0, 1, 0},
        {"dev3", "", 1, 1, 0},       {"dev4", "", -2, 0, 1},      {"nobody", "", 0, 10, 0},
    };
    auto check_all = [&](const char* when) {
        for (const Case& c : cases) {
            DeviceQueryWhere where;
            where.id = c.id;
            where.online = c.online;
            where.start = c.start;
            where.limit = c.limit;
            // paged_listing is the reference, and checking its size against the table pins the
            // reference as well as the walk.
            const std::vector<std::string> want = paged_listing(where);
            EXPECT_EQ(want.size(), c.want) << when << " id=" << c.id << " online=" << c.online
                                           << " start=" << c.start << " limit=" << c.limit;
            EXPECT_EQ(page_walk(where), want) << when << " id=" << c.id << " online=" << c.online
                                              << " start=" << c.start << " limit=" << c.limit;
            EXPECT_EQ(page_json(where), printed(want)) << when << " id=" << c.id << " online=" << c.online
                                                       << " start=" << c.start << " limit=" << c.limit;
        }
    };
    check_all("as added");
    // Ids 0, 4, ..., 36 (ten rows) are removed and added back with the same online flag. The
    // table's counts stay valid while those rows may change place.
    for (int i = 0; i < 40; i += 4) ASSERT_TRUE(db()->remove_device("dev" + std::to_string(i)).ok());
    for (int i = 0; i < 40; i += 4) ASSERT_TRUE(db()->add_device(device("dev" + std::to_string(i), i % 3 == 0)).ok());
    check_all("after removals and additions");

    // The pages one after the other cover the listing once, in its order.
    std::vector<std::string> walked;
    // Starts 0, 7, ..., 35 give six pages of up to seven rows; the last holds five.
    for (int32_t start = 0; start < 40; start += 7) {
        DeviceQueryWhere where;
        where.start = start;
        where.limit = 7;
        for (const std::string& id : page_walk(where)) walked.push_back(id);
    }
    // The pages joined together must equal the unpaged listing exactly, in order and without
    // repeats.
    EXPECT_EQ(walked, paged_listing(DeviceQueryWhere()));

    // The callback gets the stored row, as query_devices does; no callback is still success.
    DeviceQueryWhere one;
    one.id = "dev5";
    // query_device_page also hands over the stored row, so the rename persists.
    ASSERT_TRUE(db()->query_device_page([](jz::GbsDevice& row) { row.set_name("changed"); }, one).ok());
    EXPECT_EQ(stored("dev5").name(), "changed");
    EXPECT_TRUE(db()->query_device_page(nullptr, DeviceQueryWhere()).ok());

    // Without a store it fails like every other operation and calls nothing.
    db()->uninit();
    std::string text;
    int32_t rows = -1;
    EXPECT_EQ(db()->device_page_json(DeviceQueryWhere(), &text, &rows).code(), DBImpl::missing_store().code());
    // A failed call leaves the caller's text empty.
    EXPECT_EQ(text, "");
    int calls = 0;
    const SStatus s = db()->query_device_page([&](jz::GbsDevice&) { ++calls; }, DeviceQueryWhere());
    EXPECT_EQ(s.code(), DBImpl::missing_store().code());
    EXPECT_EQ(s.message(), DBImpl::missing_store().message());
    EXPECT_EQ(calls, 0);
}

// Pages far into a long list start from marks kept in the map's order; rows added or erased move
// rows about, and the pages after such a change are still those of the listing as it now stands.
TEST_F(StoreTest, PagesFarIntoTheListFollowAdditionsAndRemovals) {
    // Three hundred devices. The starts probe each side of 64 and 128 and both ends of the list,
    // while 300 and 1000 lie past its end.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(db()->add_device(device("dev" + std::to_string(i))).ok());
    auto check = [](const char* when) {
        for (int32_t start : {0, 1, 63, 64, 65, 127, 128, 129, 250, 296, 299, 300, 1000}) {
            DeviceQueryWhere where;
            where.start = start;
            where.limit = 5;
            EXPECT_EQ(page_walk(where), paged_listing(where)) << when << " start=" << start;
        }
    };
    check("as added");
    // Ids 0, 3, ..., 297 go: 100 rows removed and 200 left, so starts 250 and beyond now give
    // empty pages.
    for (int i = 0; i < 300; i += 3) ASSERT_TRUE(db()->remove_device("dev" + std::to_string(i)).ok());
    check("after erasing a third");
    // Four hundred more ids bring the count to 600.
    for (int i = 300; i < 700; ++i) ASSERT_TRUE(db()->add_device(device("dev" + std::to_string(i))).ok());
    check("after the map grew");
    ASSERT_TRUE(db()->remove_device("dev1").ok());
    ASSERT_TRUE(db()->add_device(device("new1")).ok());
    check("after one erase and one addition");
}

// The printed text kept with a row follows every change of the row: each write below is made after
// the row was printed once, and the page printed again must be the row as it now stands.
TEST_F(StoreTest, PrintedRowsFollowEveryChangeOfTheirRow) {
    jz::GbsDevice full = device("d1", true);
    // Quotes in the name make the printed text depend on escaping.
    full.set_name("cam \"north\"");
    full.set_remote_ip("10.0.0.1");
    full.set_last_keepalive_at("2020-01-01 00:00:00");
    ASSERT_TRUE(db()->add_device(full).ok());
    ASSERT_TRUE(db()->add_device(device("d2", false)).ok());
    jz::GbsDevice refresh = device("d1");
    refresh.set_model("M2");
    jz::GbsDevice subscribed = device("d1");
    subscribed.set_catalog_subscribe(true);
    // Order matters because each write must change what d1 prints. set_device_online follows
    // set_device_offline, and keepalive follows the all-devices offline, each turning the flag
    // back on.
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"add_device again", [&] { db()->add_device(refresh); }},
        {"update_device_info", [&] { jz::GbsDevice d = device("d1"); d.set_firmware("F9"); db()->update_device_info(d); }},
        {"update_device_catalog", [&] { jz::GbsDevice d = device("d1"); d.set_name("renamed"); db()->update_device_catalog(d); }},
        {"set_device_offline", [] { db()->set_device_offline("d1"); }},
        {"set_device_online", [] { db()->set_device_online(device("d1")); }},
        {"set_device_offline (all)", [] { db()->set_device_offline(""); }},
        {"device_keepalive", [] { db()->device_keepalive(device("d1")); }},
        {"set_device_subscribe", [&] { db()->set_device_subscribe(subscribed); }},
        {"set_device_stream_mode", [] { db()->set_device_stream_mode("d1", 2); }},
        {"set_device_auth_type", [] { db()->set_device_auth_type("d1", 1); }},
        {"query_devices callback", [] { db()->query_devices([](jz::GbsDevice& r) { r.set_encoding("H265"); }, {}); }},
        {"query_device_page callback", [] { db()->query_device_page([](jz::GbsDevice& r) { r.set_channel(7); }, {}); }},
        {"remove and add", [&] { db()->remove_device("d1"); db()->add_device(device("d1", true)); }},
    };
    // Filtering by id narrows every page to d1, so each page holds one row.
    DeviceQueryWhere where;
    where.id = "d1";
    for (const auto& write : writes) {
        std::string before;
        int32_t rows = 0;
        ASSERT_TRUE(db()->device_page_json(where, &before, &rows).ok());
        ASSERT_EQ(before, json_of(stored("d1"))) << write.first;
        write.second();
        std::string after;
        ASSERT_TRUE(db()->device_page_json(where, &after, &rows).ok());
        EXPECT_EQ(rows, 1) << write.first;
        EXPECT_EQ(after, json_of(stored("d1"))) << write.first;
        // A write that changed nothing would let a stale printed text pass, so each write must be
        // visible.
        EXPECT_NE(after, before) << write.first << " changed nothing the test could see";
    }
    // Text is appended: a caller's text before it stays.
    std::string text = "[";
    int32_t rows = 0;
    // Both devices are printed after the caller's "[", separated by "},{".
    ASSERT_TRUE(db()->device_page_json(DeviceQueryWhere(), &text, &rows).ok());
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(text.substr(0, 2), "[{");
    EXPECT_NE(text.find("},{"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST_F(StoreTest, AddChannelKeepsTheFirstRowOfAnId) {
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1", "ON")).ok());
    // The second add for c1 keeps the first row, so its status stays "ON".
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1", "OFF")).ok());
    // A second device reporting the same channel id shares the first device's row.
    ASSERT_TRUE(db()->add_channel(channel("d2", "c1", "OFF")).ok());
    const auto rows = channels_of("d1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status(), "ON");
    // d2 gets no row of its own for c1, and one row exists in total.
    EXPECT_TRUE(channels_of("d2").empty());
    EXPECT_EQ(channel_count(), 1);
}

// A catalog's channel: new ids are added, the owner's row takes what the channel carries in place
// (its place in the device's listing included), and another device's row of that id stays.
TEST_F(StoreTest, RefreshChannelAddsOrUpdatesItsOwnRowInPlace) {
    jz::GbsChannel first = channel("d1", "c2", "ON");
    first.set_name("old");
    first.set_address("kept");
    // Three channels of d1 are refreshed in order c1, c2, c3, the order the listing must keep.
    for (const jz::GbsChannel& c : {channel("d1", "c1"), first, channel("d1", "c3")}) {
        ASSERT_TRUE(db()->refresh_channel(c).ok());
    }
    jz::GbsChannel update = channel("d1", "c2", "OFF");
    update.set_name("new");
    // The update carries no address. The checks below expect status and name replaced, the stored
    // address kept, and c2 still in second place.
    ASSERT_TRUE(db()->refresh_channel(update).ok());
    jz::GbsChannel foreign = channel("d2", "c1", "OFF");
    foreign.set_name("foreign");
    // This refresh names d2 for an id d1 already owns: d1's c1 must stay unchanged, and d2 gains
    // no c1 row.
    ASSERT_TRUE(db()->refresh_channel(foreign).ok());
    // d2's new id c4 is added normally.
    ASSERT_TRUE(db()->refresh_channel(channel("d2", "c4")).ok());

    const auto rows = channels_of("d1");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id(), "c1");
    EXPECT_EQ(rows[0].status(), "ON");
    EXPECT_EQ(rows[0].name(), "");
    EXPECT_EQ(rows[1].id(), "c2");
    EXPECT_EQ(rows[1].status(), "OFF");
    EXPECT_EQ(rows[1].name(), "new");
    EXPECT_EQ(rows[1].address(), "kept");
    EXPECT_EQ(rows[2].id(), "c3");
    const auto others = channels_of("d2");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].id(), "c4");
}

// Every channel list asks the device for its catalog again, so listings run while its rows are
// refreshed: none may find a row missing.
TEST_F(StoreTest, ListingsDuringRefreshesSeeEveryRow) {
    for (const char* id : {"c1", "c2", "c3", "c4"}) ASSERT_TRUE(db()->refresh_channel(channel("d1", id)).ok());
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Statuses alternate between rounds so every refresh changes the row.
            for (const char* id : {"c1", "c2", "c3", "c4"}) db()->refresh_channel(channel("d1", id, i % 2 ? "ON" : "OFF"));
        }
    });
    size_t short_listings = 0;
    for (int i = 0; i < 20000; ++i) {
        // Any listing with other than four rows is short, and all 20000 must see four.
        if (channels_of("d1").size() != 4u) ++short_listings;
    }
    stop = true;
    refresher.join();
    EXPECT_EQ(short_listings, 0u);
}

TEST_F(StoreTest, QueryChannelsMatchesTheDeviceIdExactlyWhileCountEmptyMeansAll) {
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1")).ok());
    ASSERT_TRUE(db()->add_channel(channel("d1", "c2")).ok());
    ASSERT_TRUE(db()->add_channel(channel("d2", "c3")).ok());
    // c4 has an empty device id.
    ASSERT_TRUE(db()->add_channel(channel("", "c4")).ok());
    struct Row {
        const char* device_id;
        size_t queried;
        int32_t counted;
    };
    // With an empty device id, query_channels returns only c4, whose device id is empty, while
    // count_channels returns all four.
    for (const Row& row : std::vector<Row>{{"d1", 2, 2}, {"d2", 1, 1}, {"", 1, 4}, {"d9", 0, 0}}) {
        EXPECT_EQ(channels_of(row.device_id).size(), row.queried) << row.device_id;
        EXPECT_EQ(channel_count(row.device_id), row.counted) << row.device_id;
    }
    EXPECT_EQ(channels_of("")[0].id(), "c4");
}

TEST_F(StoreTest, OneDevicesListingFollowsEveryChangeOfItsChannels) {
    // Each step changes the channel table; afterwards each device lists exactly its own ids.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> d1, d2;
    } steps[] = {
        {"added", [] { for (const char* id : {"c1", "c2"}) db()->add_channel(channel("d1", id)); db()->add_channel(channel("d2", "c3")); },
         {"c1", "c2"}, {"c3"}},
        {"same id reported by another device", [] { db()->add_channel(channel("d2", "c1")); }, {"c1", "c2"}, {"c3"}},
        {"removed naming another device", [] { db()->remove_channel(channel("d2", "c1")); }, {"c2"}, {"c3"}},
        {"the freed id taken by the other device", [] { db()->add_channel(channel("d2", "c1")); }, {"c2"}, {"c1", "c3"}},
        {"device removed", [] { db()->remove_device("d1"); }, {}, {"c1", "c3"}},
        {"its id added again", [] { db()->add_channel(channel("d1", "c2")); }, {"c2"}, {"c1", "c3"}},
    };
    // Steps run in order, each on the table the previous step left. The remove names d2 but
    // deletes d1's c1, because removal goes by channel id alone, and only then can d2 take c1.
    // Removing d1 takes c2 with it, and adding c2 again gives it back to d1.
    for (const auto& step : steps) {
        step.change();
        for (const auto& want : {std::make_pair("d1", step.d1), std::make_pair("d2", step.d2)}) {
            std::vector<std::string> ids;
            for (const auto& row : channels_of(want.first)) {
                EXPECT_EQ(row.device_id(), want.first) << step.name;
                ids.push_back(row.id());
            }
            // Sorted because the test fixes the set of ids, not their order.
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, want.second) << step.name << ", " << want.first;
            // Each device's count must match the length of its listing.
            EXPECT_EQ(channel_count(want.first), static_cast<int32_t>(want.second.size())) << step.name;
        }
    }
}

TEST_F(StoreTest, ListedChannelsAreCopiesStampedWithTheDevicesFlag) {
    ASSERT_TRUE(db()->add_device(device("d1", true)).ok());
    jz::GbsChannel stored_row = channel("d1", "c1", "ON");
    // The stored channel says offline while its device is online, and readers must see the
    // device's flag.
    stored_row.set_device_online(false);
    ASSERT_TRUE(db()->add_channel(stored_row).ok());
    ChannelQueryWhere where;
    where.device_id = "d1";
    ASSERT_TRUE(db()->query_channels(
                        [](jz::GbsChannel& row) {
                            EXPECT_TRUE(row.device_online());
                            row.set_status("changed by a reader");
                        },
                        where)
                    .ok());
    // The reader worked on a copy: the stored row is unchanged.
    EXPECT_EQ(channels_of("d1")[0].status(), "ON");
    std::string owner;
    // The channel's stored owner is reported by channel id alone.
    ASSERT_TRUE(db()->get_channel_device_id("c1", &owner).ok());
    EXPECT_EQ(owner, "d1");
}

TEST_F(StoreTest, SetChannelStatusNeedsTheOwningDevice) {
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1", "ON")).ok());
    // Naming a device that does not own c1 fails with the missing-device message and leaves the
    // status untouched.
    SStatus s = db()->set_channel_status("d2", "c1", "OFF");
    EXPECT_EQ(s.code(), -1);
    EXPECT_EQ(s.message(), kMissingDevice);
    EXPECT_EQ(channels_of("d1")[0].status(), "ON");
    EXPECT_TRUE(db()->set_channel_status("d1", "c1", "OFF").ok());
    EXPECT_EQ(channels_of("d1")[0].status(), "OFF");
}

TEST_F(StoreTest, RemoveChannelAndRemoveDevice) {
    ASSERT_TRUE(db()->add_device(device("d1")).ok());
    ASSERT_TRUE(db()->add_device(device("d2")).ok());
    for (const char* id : {"c1", "c2", "c3"}) ASSERT_TRUE(db()->add_channel(channel("d1", id)).ok());
    ASSERT_TRUE(db()->add_channel(channel("d2", "c4")).ok());

    EXPECT_TRUE(db()->remove_channel(channel("", "c2")).ok());  // keyed by the channel id alone
    // Removing a channel id that is not stored still succeeds.
    EXPECT_TRUE(db()->remove_channel(channel("d1", "nothing")).ok());
    EXPECT_EQ(channel_count("d1"), 2);

    // Removing d1 takes its remaining two channels, while d2's channel stays.
    EXPECT_TRUE(db()->remove_device("d1").ok());
    EXPECT_EQ(device_count(), 1);
    EXPECT_EQ(channel_count("d1"), 0);
    EXPECT_EQ(channel_count("d2"), 1);
    // Removing an id that was never stored succeeds and changes nothing.
    EXPECT_TRUE(db()->remove_device("never-stored").ok());
    EXPECT_EQ(channel_count(), 1);
}

TEST_F(StoreTest, HandedOutChannelsCarryTheDevicesOnlineFlag) {
    ASSERT_TRUE(db()->add_device(device("d1", true)).ok());
    jz::GbsChannel c = channel("d1", "c1");
    c.set_device_online(false);
    ASSERT_TRUE(db()->add_channel(c).ok());
    ASSERT_TRUE(db()->add_channel(channel("ghost", "c2")).ok());

    // The flag is taken from the device row at read time. It follows set_device_offline and
    // keepalive without any write to the channel.
    EXPECT_TRUE(channels_of("d1")[0].device_online());
    jz::GbsChannel one = channel("d1", "c1", "");
    ASSERT_TRUE(db()->get_channel(&one).ok());
    EXPECT_TRUE(one.device_online());

    ASSERT_TRUE(db()->set_device_offline("d1").ok());
    EXPECT_FALSE(channels_of("d1")[0].device_online());
    one = channel("d1", "c1", "");
    ASSERT_TRUE(db()->get_channel(&one).ok());
    EXPECT_FALSE(one.device_online());

    ASSERT_TRUE(db()->device_keepalive(device("d1")).ok());
    EXPECT_TRUE(channels_of("d1")[0].device_online());
    // A channel whose device is not stored reads offline.
    EXPECT_FALSE(channels_of("ghost")[0].device_online());
}

TEST_F(StoreTest, GetChannelFillsFromTheStoredRowOfThatDevice) {
    ASSERT_TRUE(db()->add_device(device("d1", true)).ok());
    jz::GbsChannel row = channel("d1", "c1");
    row.set_name("gate");
    row.set_manufacturer("maker");
    row.set_ptz_type(1);
    ASSERT_TRUE(db()->add_channel(row).ok());

    struct Case {
        const char* what;
        std::string device_id;
        std::string channel_id;
        bool filled;
    };
    // The third case names a device that does not own c1, so the lookup needs both ids to match a
    // stored row.
    for (const Case& c : std::vector<Case>{{"stored", "d1", "c1", true},
                                           {"absent channel", "d1", "c9", false},
                                           {"row of another device", "d2", "c1", false}}) {
        jz::GbsChannel asked;
        asked.set_device_id(c.device_id);
        asked.set_id(c.channel_id);
        // info marks the caller's record. A miss must leave it as it was, and a hit replaces the
        // record with the stored row plus the device's online flag, clearing info because the
        // stored row has none.
        asked.set_info("caller");
        const jz::GbsChannel before = asked;
        EXPECT_TRUE(db()->get_channel(&asked).ok()) << c.what;
        if (c.filled) {
            jz::GbsChannel want = row;
            want.set_device_online(true);
            EXPECT_TRUE(MessageDifferencer::Equals(asked, want)) << c.what << ": " << asked.ShortDebugString();
        } else {
            EXPECT_TRUE(MessageDifferencer::Equals(asked, before)) << c.what << ": " << asked.ShortDebugString();
        }
    }
}

TEST_F(StoreTest, GetChannelDeviceIdFromTheStoredRow) {
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1")).ok());
    // A channel that is not stored leaves the output unchanged, and the call still succeeds.
    std::string device_id = "unchanged";
    EXPECT_TRUE(db()->get_channel_device_id("c9", &device_id).ok());
    EXPECT_EQ(device_id, "unchanged");
    EXPECT_TRUE(db()->get_channel_device_id("c1", &device_id).ok());
    EXPECT_EQ(device_id, "d1");
}

// ---------------------------------------------------------------------------------------------
// Operations without effect, and the store's lifetime

std::vector<std::pair<std::string, std::function<SStatus(DB*)>>> no_effect_operations() {
    // Each entry calls through a DB pointer, so these operations are reached through the base
    // type.
    std::vector<std::pair<std::string, std::function<SStatus(DB*)>>> ops;
    ops.push_back({"set_channel_snap_url", [](DB* db) { return db->set_channel_snap_url("d1", "c1", "/snap"); }});
    ops.push_back({"save_media_service", [](DB* db) {
                       jz::MediaService m;
                       m.set_id("m1");
                       return db->save_media_service(m);
                   }});
    ops.push_back({"remove_media_service", [](DB* db) { return db->remove_media_service("m1"); }});
    ops.push_back({"update_media_service_sip_config",
                   [](DB* db) { return db->update_media_service_sip_config("m1", jz::media::SipConfig()); }});
    ops.push_back({"update_media_service_config",
                   [](DB* db) { return db->update_media_service_config("m1", jz::media::ConfigInfo()); }});
// RESERVED(n) pushes an entry named reservedn that calls db->reservedn with arbitrary arguments,
// the last being the db pointer cast to intptr_t.
#define RESERVED(n) \
    ops.push_back({"reserved" #n, [](DB* db) { return db->reserved##n(1, -1, 0, reinterpret_cast<intptr_t>(db)); }});
    // Five reserved calls are written out here, and AMB_DB_RESERVED_TAIL applies RESERVED to the
    // rest.
    RESERVED(26) RESERVED(27) RESERVED(28) RESERVED(29) RESERVED(32)
    AMB_DB_RESERVED_TAIL(RESERVED)
#undef RESERVED
    return ops;
}

TEST_F(StoreTest, ReservedAndMediaServerOperationsSucceedWithoutEffect) {
    ASSERT_TRUE(db()->add_device(device("d1", true)).ok());
    ASSERT_TRUE(db()->add_channel(channel("d1", "c1")).ok());
    const jz::GbsDevice device_before = stored("d1");
    const jz::GbsChannel channel_before = channels_of("d1")[0];
    const auto ops = no_effect_operations();
    // The list holds 51 entries: the ten pushed explicitly plus 41 from the tail macro. A change
    // in either count fails here.
    EXPECT_EQ(ops.size(), 5u + 4u + 1u + 41u);
    for (const auto& op : ops) {
        SStatus s = op.second(db());
        EXPECT_TRUE(s.ok()) << op.first;
        // Success carries the message "ok".
        EXPECT_EQ(s.message(), "ok") << op.first;
    }
    // Neither the stored device nor the channel changes, and no row is added.
    EXPECT_TRUE(MessageDifferencer::Equals(stored("d1"), device_before));
    EXPECT_TRUE(MessageDifferencer::Equals(channels_of("d1")[0], channel_before));
    EXPECT_EQ(device_count(), 1);
    EXPECT_EQ(channel_count(), 1);
}

TEST_F(StoreTest, WithoutAStoreEveryOperationFailsAndTouchesNothing) {
    ASSERT_TRUE(db()->add_device(device("d1", true)).ok());
    db()->uninit();
    // A second uninit on a store that is already gone must not fail or crash.
    db()->uninit();  // twice is harmless

    int calls = 0;
    int32_t number = 77;
    std::string text = "unchanged";
    jz::GbsChannel asked = channel("d1", "c1");
    const jz::GbsChannel asked_before = asked;
    // These are the 21 core operations. Each one that writes back does so through an output the
    // checks below watch: calls, number, text or asked.
    std::vector<std::pair<std::string, std::function<SStatus(DB*)>>> ops = {
        {"add_device", [](DB* db) { return db->add_device(device("d1")); }},
        {"remove_device", [](DB* db) { return db->remove_device("d1"); }},
        {"query_devices", [&](DB* db) { return db->query_devices([&](jz::GbsDevice&) { ++calls; }, {}); }},
        {"count_devices", [&](DB* db) { return db->count_devices({}, &number); }},
        {"set_device_stream_mode", [](DB* db) { return db->set_device_stream_mode("d1", 1); }},
        {"set_device_auth_type", [](DB* db) { return db->set_device_auth_type("d1", 1); }},
        {"get_device_stream_mode", [&](DB* db) { return db->get_device_stream_mode("d1", &number); }},
        {"get_device_auth_type", [&](DB* db) { return db->get_device_auth_type("d1", &number); }},
        {"update_device_info", [](DB* db) { return db->update_device_info(device("d1")); }},
        {"set_device_online", [](DB* db) { return db->set_device_online(device("d1")); }},
        {"device_keepalive", [](DB* db) { return db->device_keepalive(device("d1")); }},
        {"update_device_catalog", [](DB* db) { return db->update_device_catalog(device("d1")); }},
        {"set_device_offline", [](DB* db) { return db->set_device_offline(""); }},
        {"set_device_subscribe", [](DB* db) { return db->set_device_subscribe(device("d1")); }},
        {"add_channel", [](DB* db) { return db->add_channel(channel("d1", "c1")); }},
        {"remove_channel", [](DB* db) { return db->remove_channel(channel("d1", "c1")); }},
        {"query_channels", [&](DB* db) { return db->query_channels([&](jz::GbsChannel&) { ++calls; }, {}); }},
        {"count_channels", [&](DB* db) { return db->count_channels({}, &number); }},
        {"get_channel", [&](DB* db) { return db->get_channel(&asked); }},
        {"get_channel_device_id", [&](DB* db) { return db->get_channel_device_id("c1", &text); }},
        {"set_channel_status", [](DB* db) { return db->set_channel_status("d1", "c1", "ON"); }},
    };
    for (auto& op : no_effect_operations()) ops.push_back(op);
    // The 21 core operations plus the 51 without effect make 72.
    ASSERT_EQ(ops.size(), 21u + 51u);  // every operation but init and uninit
    const SStatus missing = DBImpl::missing_store();
    for (const auto& op : ops) {
        SStatus s = op.second(db());
        // Every call, reserved ones included, returns missing_store's code and message exactly.
        EXPECT_EQ(s.code(), missing.code()) << op.first;
        EXPECT_EQ(s.message(), missing.message()) << op.first;
    }
    // missing_store is a failure status, so callers checking ok() see the failure.
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(calls, 0);
    // Callbacks never ran, and every output kept its starting value.
    EXPECT_EQ(number, 77);
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(MessageDifferencer::Equals(asked, asked_before));

    // init creates a fresh, empty store.
    ASSERT_TRUE(db()->init().ok());
    // The earlier d1 is gone, so init started a fresh, empty store.
    EXPECT_EQ(device_count(), 0);
}

TEST(StoreSingleton, OneInstanceAndInitIgnoresItsParameter) {
    DBImpl* db = DBImpl::constructor();
    // Repeated calls return the same pointer.
    EXPECT_EQ(db, DBImpl::constructor());
    jz::GbsDBParam param;
    param.set_type("mysql");
    param.set_host("db.invalid");
    param.set_port(3306);
    // The parameterised init is reached through the DB base. It succeeds with "ok" whatever the
    // parameter names, and the store then accepts writes.
    SStatus s = static_cast<DB*>(db)->init(param);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.message(), "ok");
    jz::GbsDevice d;
    d.set_id("x");
    EXPECT_TRUE(db->add_device(d).ok());
    db->uninit();
}

}  // namespace
