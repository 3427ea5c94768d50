// MANSCDP bodies the gateway sends to devices: queries, the PTZ control, the voice broadcast notification
// and the three subscription queries.
//
//   XmlQuery<QueryCatalog> q;      // or QueryDeviceInfo, QueryDeviceStatus, QueryRecordInfo, ...
//   q.SN = sn;
//   q.DeviceID = channel_id;
//   std::string body = q.to_string();
//
// to_xml writes the elements in the fixed order given with each body; from_xml reads them back (a device
// simulator uses it). Plain copyable values.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "manscdp/xml_root.h"

// Catalog, DeviceInfo and DeviceStatus queries: CmdType, SN, DeviceID.
struct QueryDeviceBody {
    std::string CmdType;
    uint64_t SN = 1;
    std::string DeviceID;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);

protected:
    explicit QueryDeviceBody(const char* cmd_type) : CmdType(cmd_type) {}
};

struct QueryCatalog : QueryDeviceBody {
    QueryCatalog() : QueryDeviceBody("Catalog") {}
};

struct QueryDeviceInfo : QueryDeviceBody {
    QueryDeviceInfo() : QueryDeviceBody("DeviceInfo") {}
};

struct QueryDeviceStatus : QueryDeviceBody {
    QueryDeviceStatus() : QueryDeviceBody("DeviceStatus") {}
};

// CmdType, SN, DeviceID, StartTime, EndTime, FilePath, Address, Secrecy, Type, RecorderID, IndistinctQuery,
// every one written even when empty.
struct QueryRecordInfo {
    std::string CmdType = "RecordInfo";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string StartTime;
    std::string EndTime;
    std::string FilePath;
    std::string Address;
    uint32_t Secrecy = 0;
    std::string Type = "all";
    std::string RecorderID;
    std::string IndistinctQuery;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

struct DeviceControlInfo {
    uint32_t ControlPriority = 0;
};

// CmdType, SN, DeviceID; RecordCmd and PTZCmd only when set (in that order); then Info/ControlPriority.
struct ControlDeviceControl {
    std::string CmdType = "DeviceControl";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string PTZCmd;  // 16 upper-case hexadecimal digits
    DeviceControlInfo Info;
    std::string RecordCmd;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// CmdType, SN, SourceID, TargetID: no DeviceID.
struct NotifyBroadcast {
    std::string CmdType = "Broadcast";
    uint64_t SN = 1;
    std::string SourceID;
    std::string TargetID;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// Alarm subscription: CmdType, SN, DeviceID, StartAlarmPriority, EndAlarmPriority, AlarmMethod, StartTime,
// EndTime, all written.
struct QueryAlarm {
    std::string CmdType = "Alarm";
    uint64_t SN = 1;
    std::string DeviceID;
    int32_t StartAlarmPriority = 1;
    int32_t EndAlarmPriority = 4;
    int32_t AlarmMethod = 0;
    std::string StartTime;
    std::string EndTime;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// Mobile-position subscription: CmdType, SN, DeviceID, Interval.
struct QueryMobilePosition {
    std::string CmdType = "MobilePosition";
    uint64_t SN = 1;
    std::string DeviceID;
    int32_t Interval = 5;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// Catalog subscription: CmdType, SN, DeviceID; StartTime and EndTime only when set.
struct QueryCatalogSubscribe {
    std::string CmdType = "Catalog";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string StartTime;
    std::string EndTime;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};
