// The MANSCDP documents a simulated device reads (queries, controls, notifications from the platform)
// and writes (its answers, keepalives and catalog notifications). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// What the device needs from a received document. Elements that are absent stay empty.
struct Incoming {
    std::string root;  // Query, Control, Notify, Response
    std::string cmd;   // CmdType
    uint64_t sn = 0;
    bool has_sn = false;
    std::string device_id;
    std::string start_time, end_time;  // RecordInfo
    std::string ptz_cmd;               // DeviceControl
    std::string source_id, target_id;  // Broadcast
};
// False for text that is not well-formed XML or has no root element.
bool read_incoming(std::string_view body, Incoming* out);

struct ChannelDesc {
    std::string id;
    std::string name;
    std::string status = "ON";
    // When set, the content of the channel's Name or Manufacturer element in catalog answers exactly
    // as written here, XML character references included (a device may write "&#13;&#10;").
    std::string name_xml, manufacturer_xml;
};

struct RecordDesc {
    std::string device_id, name, file_path, start_time, end_time, type = "time", record_id;
    uint64_t file_size = 0;
};

struct DeviceDesc {
    std::string id, name, manufacturer, model, firmware;
};

std::string write_keepalive(uint64_t sn, const std::string& device_id);
// One part of a catalog answer: items [first, first+count) of channels, SumNum = channels.size(), the
// document's DeviceID doc_id (the queried target), the items' parent dev.
std::string write_catalog(uint64_t sn, const std::string& doc_id, const DeviceDesc& dev,
                          const std::vector<ChannelDesc>& channels, size_t first, size_t count);
std::string write_device_info(uint64_t sn, const DeviceDesc& dev, size_t channels);
std::string write_device_status(uint64_t sn, const std::string& device_id, const std::string& device_time);
// One part of a record answer: records [first, first+count), SumNum = records.size().
std::string write_record_info(uint64_t sn, const std::string& channel_id, const std::string& name,
                              const std::vector<RecordDesc>& records, size_t first, size_t count);
// A Result-only answer (DeviceControl, Broadcast).
std::string write_result(const std::string& cmd, uint64_t sn, const std::string& device_id,
                         const std::string& result);
// A catalog notification of one channel change; details only for ADD and UPDATE.
std::string write_catalog_notify(uint64_t sn, const DeviceDesc& dev, const std::string& event,
                                 const ChannelDesc& ch);

}  // namespace devsim
