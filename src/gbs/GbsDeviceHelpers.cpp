// The parts of the device manager that are pure text and data: subscription Event ids, PTZ bytes, the
// conversion of received catalog items into channel rows and the masking of secrets for logs.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/pb_json.h"
#include "gbs/GbsDeviceManager.h"

namespace {

// Standard unsigned conversion in base 10; 0 when the text does not start with a number or is out of
// range.
int32_t to_int32(const std::string& text) {
    // std::stoul skips leading whitespace and stops at the first non-digit, so " 42" gives 42 and
    // "7a" gives 7; its invalid_argument and out_of_range exceptions both come back as 0.
    try {
        return static_cast<int32_t>(std::stoul(text, nullptr, 10));
    } catch (...) {
        return 0;
    }
}

// An empty parent puts the channel at the top of the tree: a ParentID equal to its own device or
// to the platform is dropped, and any other ParentID is kept as it is.
std::string parent_of(const std::string& parent_id, const std::string& device_id,
                      const std::string& platform_id) {
    if (parent_id == device_id || parent_id == platform_id) return std::string();
    return parent_id;
}

}  // namespace

// Helpers

std::string make_subscribe_event(int32_t type) {
    // Shared by all calls and threads, hence the mutex. Types 1 to 3 draw the next id; the wrap
    // comes before the increment, so ids run 1001 to 65536 and then start again at 1001. Other
    // types return "presence" and draw none. Example: the first Catalog call gives
    // "Catalog;id=1001".
    static std::mutex counter_mutex;
    static int32_t counter = 1000;
    const char* name = nullptr;
    switch (type) {
        case 1:
            name = "Catalog";
            break;
        case 2:
            name = "Alarm";
            break;
        case 3:
            name = "MobilePosition";
            break;
        default:
            return "presence";
    }
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(counter_mutex);
        if (counter > 65535) counter = 1000;
        id = ++counter;
    }
    return std::string(name) + ";id=" + std::to_string(id);
}

GbsClientSubscribeHandle::GbsClientSubscribeHandle(int32_t type_, const std::string& device_id_,
                                                   const std::string& name_)
    : device_id(device_id_), name(name_), type(type_) {
    reset();
}

// Ids of -1 hold no transaction or dialog, an expire_ms of 0 makes the next expiry check send an
// initial SUBSCRIBE, and a fresh event id sets the new subscription apart from the old one. The
// sending flag is left as it is.
void GbsClientSubscribeHandle::reset() {
    sid = -1;
    did = -1;
    expire_ms = 0;
    in_progress = false;
    event = make_subscribe_event(type);
    place = DevicePlace();
}

// Bytes 3 to 6 depend on code and stay 0 for unknown codes; byte 7 is the low eight bits of the
// sum of bytes 0 to 6. For each byte, snprintf with size 3 writes two uppercase hex digits and a
// terminator, the last terminator landing in text[16]. Example: code 0 sums 0xA5+0x0F+0x01 = 0xB5,
// giving "A50F0100000000B5".
std::string make_ptz_cmd(int32_t code) {
    uint8_t b[8] = {0xA5, 0x0F, 0x01, 0, 0, 0, 0, 0};
    switch (code) {
        case 1:
            b[3] = 0x08;
            b[5] = 0x81;
            break;
        case 2:
            b[3] = 0x04;
            b[5] = 0x81;
            break;
        case 3:
            b[3] = 0x02;
            b[4] = 0x81;
            break;
        case 4:
            b[3] = 0x01;
            b[4] = 0x81;
            break;
        case 5:
            b[3] = 0x10;
            b[6] = 0x10;
            break;
        case 6:
            b[3] = 0x20;
            b[6] = 0x10;
            break;
        case 7:
            b[3] = 0x42;
            b[4] = 0x81;
            break;
        case 8:
            b[3] = 0x41;
            b[4] = 0x81;
            break;
        case 9:
            b[3] = 0x44;
            b[5] = 0x81;
            break;
        case 10:
            b[3] = 0x48;
            b[5] = 0x81;
            break;
        default:
            break;  // stop
    }
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) sum += b[i];
    b[7] = static_cast<uint8_t>(sum % 256);
    char text[17];
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", b[i]);
    return std::string(text, 16);
}

// Numeric fields arrive as text and go through to_int32, so text that is not a number stores 0;
// channel fields not set here keep their protobuf defaults.
jz::GbsChannel catalog_item_to_channel(const CatalogItem& item, const std::string& device_id,
                                       const std::string& platform_id) {
    jz::GbsChannel c;
    c.set_device_id(device_id);
    c.set_parent_id(parent_of(item.ParentID, device_id, platform_id));
    c.set_src_id(item.SourceID);
    c.set_id(item.DeviceID);
    c.set_name(item.Name);
    c.set_manufacturer(item.Manufacturer);
    c.set_model(item.Model);
    c.set_owner(item.Owner);
    c.set_civil_code(item.CivilCode);
    c.set_block(item.Block);
    c.set_address(item.Address);
    c.set_parental(to_int32(item.Parental));
    c.set_safety_way(to_int32(item.SafetyWay));
    c.set_secrecy(to_int32(item.Secrecy));
    c.set_port(to_int32(item.Port));
    c.set_cert_num(item.CertNum);
    c.set_ip_address(item.IPAddress);
    c.set_password(item.Password);
    c.set_status(item.Status);
    return c;
}

// Numeric fields are already numbers and are only cast; no source id, block, port, certificate, IP
// address or password is set.
jz::GbsChannel catalog_notify_item_to_channel(const CatalogNotifyItem& item, const std::string& device_id,
                                              const std::string& platform_id) {
    jz::GbsChannel c;
    c.set_device_id(device_id);
    c.set_parent_id(parent_of(item.ParentID, device_id, platform_id));
    c.set_id(item.DeviceID);
    c.set_name(item.Name);
    c.set_manufacturer(item.Manufacturer);
    c.set_model(item.Model);
    c.set_owner(item.Owner);
    c.set_civil_code(item.CivilCode);
    c.set_address(item.Address);
    c.set_status(item.Status);
    c.set_parental(static_cast<int32_t>(item.Parental));
    c.set_register_way(static_cast<int32_t>(item.RegisterWay));
    c.set_secrecy(static_cast<int32_t>(item.Secrecy));
    return c;
}

// Secret fields are masked, so a whole row can be logged.
std::string loggable_row(const google::protobuf::Message& row) {
    PbJsonOptions options;
    options.mask_secrets = true;
    std::string out;
    pb_to_json(row, &out, options);
    return out;
}

// Copies the body tag by tag. After an opening tag whose lowercased name, cut at its first
// whitespace, is a secret field or contains "password", "key" or "vkek", the text up to the next
// '<' becomes "******": "<Password>abc</Password>" logs as "<Password>******</Password>". A '<'
// with no later '>' stops the scan, and the rest is copied unchanged.
std::string loggable_body(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        const size_t open = body.find('<', i);
        if (open == std::string::npos) break;
        const size_t close = body.find('>', open);
        if (close == std::string::npos) break;
        out.append(body, i, close + 1 - i);
        i = close + 1;
        // An opening tag (no "/", "?", "!" and not self-closed) whose name is a secret: its text goes.
        std::string name = body.substr(open + 1, close - open - 1);
        if (name.empty() || name[0] == '/' || name[0] == '?' || name[0] == '!' || name.back() == '/') continue;
        name = name.substr(0, name.find_first_of(" \t\r\n"));
        std::string lower;
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool secret = pb_json_is_secret_field(lower) || lower.find("password") != std::string::npos ||
                            lower.find("key") != std::string::npos || lower.find("vkek") != std::string::npos;
        if (!secret) continue;
        const size_t end = body.find('<', i);
        out += "******";
        i = end == std::string::npos ? body.size() : end;
    }
    out.append(body, std::min(i, body.size()), std::string::npos);
    return out;
}
