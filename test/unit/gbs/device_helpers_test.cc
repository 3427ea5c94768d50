// PTZ instruction bytes, subscription Event ids and the conversion of received catalog items.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gbs/GbsDeviceManager.h"

namespace {

const char kDevice[] = "34020000001320000001";
const char kPlatform[] = "34020000002000000001";

// Independent check of the eight bytes: A5 0F 01, the command byte, the three speeds, then the sum.
std::string ptz_bytes(int cmd, int b4, int b5, int b6) {
    // The last byte is the low byte of the sum of the first seven. For code 0 that is 0xA5 + 0x0F
    // + 0x01 = 0xB5; for code 1 it is 0xB5 + 0x08 + 0x81 = 0x13E, which keeps 0x3E.
    const int bytes[8] = {0xA5, 0x0F, 0x01, cmd, b4, b5, b6, (0xA5 + 0x0F + 0x01 + cmd + b4 + b5 + b6) & 0xFF};
    std::string out;
    // Two hex digits plus the terminator; sizeof hex keeps snprintf inside the buffer.
    char hex[3];
    for (int b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

// Pan and tilt codes put speed 0x81 in byte 4 or 5, and zoom codes 5 and 6 put 0x10 in byte 6.
// Code 11 and the out-of-range codes -1 and 1000 all give the all-zero stop instruction.
TEST(PtzCommand, EveryCodeHasItsBytes) {
    struct Case {
        int code;
        int cmd, b4, b5, b6;
    } cases[] = {
        {0, 0x00, 0, 0, 0},     {1, 0x08, 0, 0x81, 0},  {2, 0x04, 0, 0x81, 0},  {3, 0x02, 0x81, 0, 0},
        {4, 0x01, 0x81, 0, 0},  {5, 0x10, 0, 0, 0x10},  {6, 0x20, 0, 0, 0x10},  {7, 0x42, 0x81, 0, 0},
        {8, 0x41, 0x81, 0, 0},  {9, 0x44, 0, 0x81, 0},  {10, 0x48, 0, 0x81, 0}, {11, 0x00, 0, 0, 0},
        {-1, 0x00, 0, 0, 0},    {1000, 0x00, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The code is streamed so a failure names the case that broke.
        EXPECT_EQ(make_ptz_cmd(c.code), ptz_bytes(c.cmd, c.b4, c.b5, c.b6)) << "code " << c.code;
    }
}

TEST(PtzCommand, KnownInstructions) {
    // Literal strings pin the exact text independently of ptz_bytes, so a shared mistake in both
    // cannot pass.
    EXPECT_EQ(make_ptz_cmd(0), "A50F0100000000B5");
    EXPECT_EQ(make_ptz_cmd(1), "A50F01080081003E");
    // The zoom speed sits in the high nibble of byte 6.
    EXPECT_EQ(make_ptz_cmd(5), "A50F0110000010D5");
}

// Reads the decimal number after the first "id=", so "Catalog;id=1005" gives 1005.
int event_id(const std::string& event) { return std::stoi(event.substr(event.find("id=") + 3)); }

// Codes 1 to 3 give Catalog, Alarm and MobilePosition with an id, while 0 and 4 give plain
// "presence". Every kind draws from one counter shared across calls.
TEST(SubscribeEvent, NamesAndIdsAndWrap) {
    const std::string catalog = make_subscribe_event(1);
    ASSERT_EQ(catalog.rfind("Catalog;id=", 0), 0u) << catalog;
    EXPECT_EQ(make_subscribe_event(2).rfind("Alarm;id=", 0), 0u);
    EXPECT_EQ(make_subscribe_event(3).rfind("MobilePosition;id=", 0), 0u);
    const int before = event_id(make_subscribe_event(1));
    EXPECT_EQ(make_subscribe_event(0), "presence");
    EXPECT_EQ(make_subscribe_event(4), "presence");
    // "presence" does not use up an id.
    EXPECT_EQ(event_id(make_subscribe_event(1)), before + 1);

    // Run the counter up to 65536; the next id is 1001 again.
    int id = before + 1;
    // The counter is process-wide, so its start depends on earlier calls. The guard caps the loop
    // at 70000 calls, so a counter that never reaches 65536 fails the assert instead of hanging.
    int guard = 0;
    while (id != 65536 && guard++ < 70000) {
        id = event_id(make_subscribe_event(2));
        ASSERT_GE(id, 1001);
        ASSERT_LE(id, 65536);
    }
    ASSERT_EQ(id, 65536);
    // After 65536 the next id is 1001 whatever the event kind, here MobilePosition after a run of
    // Alarm ids.
    EXPECT_EQ(make_subscribe_event(3), "MobilePosition;id=1001");
}

// A new handle starts with sid and did at -1 and expire_ms at 0. reset() restores these and draws
// a fresh id for the same event kind.
TEST(SubscribeHandle, ResetClearsIdsAndTakesAFreshEvent) {
    GbsClientSubscribeHandle handle(1, kDevice, "Catalog");
    EXPECT_EQ(handle.sid, -1);
    EXPECT_EQ(handle.did, -1);
    EXPECT_EQ(handle.expire_ms, 0);
    const std::string first = handle.event;
    handle.sid = 3;
    handle.did = 4;
    handle.expire_ms = 99;
    handle.reset();
    EXPECT_EQ(handle.sid, -1);
    EXPECT_EQ(handle.did, -1);
    EXPECT_EQ(handle.expire_ms, 0);
    EXPECT_NE(handle.event, first);
    EXPECT_EQ(handle.event.rfind("Catalog;id=", 0), 0u);
}

// Every field gets distinct text so each converted field can be told apart. The Name is non-ASCII
// to check it passes through unchanged.
CatalogItem full_item() {
    CatalogItem item;
    item.DeviceID = "34020000001320000101";
    item.Name = "门口";
    item.Manufacturer = "maker";
    item.Model = "m1";
    item.Owner = "owner";
    item.CivilCode = "3402000000";
    item.Block = "blk";
    item.Address = "addr";
    item.Parental = "1";
    item.ParentID = "34020000001320000999";
    item.SafetyWay = "2";
    item.RegisterWay = "1";
    item.CertNum = "cert";
    item.Secrecy = "0";
    item.IPAddress = "10.0.0.9";
    item.Port = "5060";
    item.Password = "pw";
    item.Status = "ON";
    item.Longitude = "120.1";
    item.Latitude = "30.2";
    item.SourceID = "src";
    item.BusinessGroupID = "bg";
    return item;
}

TEST(CatalogItemConversion, FieldsAreTaken) {
    // The channel's device id comes from the kDevice argument, not from the item's own DeviceID.
    const jz::GbsChannel c = catalog_item_to_channel(full_item(), kDevice, kPlatform);
    EXPECT_EQ(c.device_id(), kDevice);
    EXPECT_EQ(c.id(), "34020000001320000101");
    EXPECT_EQ(c.parent_id(), "34020000001320000999");
    EXPECT_EQ(c.src_id(), "src");
    EXPECT_EQ(c.name(), "门口");
    EXPECT_EQ(c.manufacturer(), "maker");
    EXPECT_EQ(c.model(), "m1");
    EXPECT_EQ(c.owner(), "owner");
    EXPECT_EQ(c.civil_code(), "3402000000");
    EXPECT_EQ(c.block(), "blk");
    EXPECT_EQ(c.address(), "addr");
    EXPECT_EQ(c.parental(), 1);
    EXPECT_EQ(c.safety_way(), 2);
    EXPECT_EQ(c.secrecy(), 0);
    EXPECT_EQ(c.port(), 5060);
    EXPECT_EQ(c.cert_num(), "cert");
    EXPECT_EQ(c.ip_address(), "10.0.0.9");
    EXPECT_EQ(c.password(), "pw");
    EXPECT_EQ(c.status(), "ON");
    // Not taken.
    EXPECT_EQ(c.register_way(), 0);
    EXPECT_EQ(c.longitude(), 0);
    EXPECT_EQ(c.info(), "");
}

// Numeric text accepts leading spaces, a sign and leading digits; anything else gives 0. For
// example, "12abc" gives 12, while "abc", "" and the 23-digit value, which overflows int32_t, all
// give 0.
TEST(CatalogItemConversion, NumbersAndParent) {
    struct Case {
        const char* text;
        int32_t value;
    } numbers[] = {
        {"5060", 5060}, {" 42", 42}, {"+7", 7}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& n : numbers) {
        CatalogItem item = full_item();
        // Port and Parental get the same text, so one table checks both numeric fields.
        item.Port = n.text;
        item.Parental = n.text;
        const jz::GbsChannel c = catalog_item_to_channel(item, kDevice, kPlatform);
        EXPECT_EQ(c.port(), n.value) << "'" << n.text << "'";
        EXPECT_EQ(c.parental(), n.value) << "'" << n.text << "'";
    }
    struct Parent {
        std::string given;
        std::string stored;
    } parents[] = {{kDevice, ""}, {kPlatform, ""}, {"", ""}, {"34020000001320000555", "34020000001320000555"}};
    // A ParentID equal to the device id, the platform id or empty is stored as empty; any other id
    // is kept. The catalog item and the notify item conversions follow the same rule.
    for (const auto& p : parents) {
        CatalogItem item = full_item();
        item.ParentID = p.given;
        EXPECT_EQ(catalog_item_to_channel(item, kDevice, kPlatform).parent_id(), p.stored) << p.given;
        CatalogNotifyItem notify;
        notify.DeviceID = "34020000001320000101";
        notify.ParentID = p.given;
        EXPECT_EQ(catalog_notify_item_to_channel(notify, kDevice, kPlatform).parent_id(), p.stored) << p.given;
    }
}

TEST(CatalogItemConversion, NotifyItem) {
    // Unlike CatalogItem, the notify item already holds Parental, RegisterWay and Secrecy as
    // integers.
    CatalogNotifyItem item;
    item.DeviceID = "34020000001320000102";
    item.Event = "UPDATE";
    item.Name = "n";
    item.Manufacturer = "ma";
    item.Model = "mo";
    item.Owner = "o";
    item.CivilCode = "cc";
    item.Address = "a";
    item.Parental = 1;
    item.RegisterWay = 3;
    item.Secrecy = 1;
    item.Status = "OFF";
    const jz::GbsChannel c = catalog_notify_item_to_channel(item, kDevice, kPlatform);
    EXPECT_EQ(c.device_id(), kDevice);
    EXPECT_EQ(c.id(), "34020000001320000102");
    EXPECT_EQ(c.name(), "n");
    EXPECT_EQ(c.manufacturer(), "ma");
    EXPECT_EQ(c.model(), "mo");
    EXPECT_EQ(c.owner(), "o");
    EXPECT_EQ(c.civil_code(), "cc");
    EXPECT_EQ(c.address(), "a");
    EXPECT_EQ(c.status(), "OFF");
    EXPECT_EQ(c.parental(), 1);
    EXPECT_EQ(c.register_way(), 3);
    EXPECT_EQ(c.secrecy(), 1);
    // Defaults of an item without details.
    const jz::GbsChannel bare = catalog_notify_item_to_channel(CatalogNotifyItem(), kDevice, kPlatform);
    EXPECT_EQ(bare.parental(), 0);
    // A bare notify item yields register_way 1, whereas the CatalogItem conversion leaves
    // register_way at 0 even when the item says "1".
    EXPECT_EQ(bare.register_way(), 1);
    EXPECT_EQ(bare.secrecy(), 0);
}

}  // namespace

namespace {

// Element text of Password in either case, ONVIFPassword, VKEK and Key becomes six asterisks.
// Attributes and all other elements are kept, and a self-closing secret element has no text, so it
// stays as written.
TEST(LogMasking, BodiesKeepEverythingButSecretText) {
    struct Case {
        const char* body;
        const char* logged;
    } cases[] = {
        {"<Item><DeviceID>1</DeviceID><Password>pw1</Password></Item>",
         "<Item><DeviceID>1</DeviceID><Password>******</Password></Item>"},
        {"<Item><password attr=\"x\">pw2</password><Name>cam</Name></Item>",
         "<Item><password attr=\"x\">******</password><Name>cam</Name></Item>"},
        {"<a><ONVIFPassword>pw3</ONVIFPassword><VKEK>k</VKEK><Key>k2</Key></a>",
         "<a><ONVIFPassword>******</ONVIFPassword><VKEK>******</VKEK><Key>******</Key></a>"},
        // Cut short: what follows an opened secret element is masked to the end.
        {"<Item><Password>pw4", "<Item><Password>******"},
        {"<Password/><Name>n</Name>", "<Password/><Name>n</Name>"},
        {"no markup at all", "no markup at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(loggable_body(c.body), c.logged) << c.body;
}

TEST(LogMasking, RowsMaskTheirPassword) {
    jz::GbsChannel channel;
    channel.set_id("34020000001310000001");
    channel.set_password("row-secret");
    const std::string text = loggable_row(channel);
    // Checks only that the secret is absent and the id is present, so the row's exact log format
    // may change freely.
    EXPECT_EQ(text.find("row-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("34020000001310000001"), std::string::npos) << text;
}

}  // namespace
