// MANSCDP bodies devices send to the gateway: keepalive and catalog notifications and the answers to the
// gateway's queries and commands.
//
// Reading (the gateway): route by parse_manscdp_header, then
//   XmlResponse<ResponseCatalog> r;
//   if (!r.from_string(body)) { /* not well-formed XML */ }
// Reader rules: a missing element, or one without text, keeps the member's constructed value; a number that
// is not a number or out of the member's range keeps it too; a list takes every child element of its list
// element, whatever its name, and its Num attribute is ignored; unknown elements are ignored.
//
// Writing (a device simulator): fill the members and call to_string(). Every element the reader takes is
// written, empty ones included, and a list as <List Num="n"><Item>...</Item>...</List>; a CatalogNotifyItem
// writes its details only for "ADD" and "UPDATE", a CatalogItem only its non-empty members.
//
// Plain copyable values.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "manscdp/xml_root.h"

// Keepalive: CmdType, SN, DeviceID, Status, Info (one DeviceID per Item).
struct NotifyKeepalive {
    std::string CmdType = "Keepalive";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string Status = "OK";
    std::vector<std::string> Info;  // device identifiers

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// One channel change of a catalog notification. Only DeviceID and Event are read unless Event is exactly
// "ADD" or "UPDATE".
struct CatalogNotifyItem {
    std::string DeviceID;
    std::string Event;
    std::string Name;
    std::string Manufacturer;
    std::string Model;
    std::string Owner;
    std::string CivilCode;
    std::string Address;
    uint32_t Parental = 0;
    std::string ParentID;
    uint32_t RegisterWay = 1;
    uint32_t Secrecy = 0;
    std::string Status;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// Catalog notification: CmdType, SN, DeviceID, SumNum, DeviceList.
struct NotifyCatalog {
    std::string CmdType = "Catalog";
    uint64_t SN = 1;
    std::string DeviceID;
    uint32_t SumNum = 0;
    std::vector<CatalogNotifyItem> DeviceList;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// The Info element inside a catalog item.
struct CatalogItemInfo {
    std::string PTZType;
    std::string PositionType;
    std::string RoomType;
    std::string UseType;
    std::string SupplyLightType;
    std::string DirectionType;
    std::string Resolution;
    std::string BusinessGroupID;
    std::string DownloadSpeed;
    std::string SVCSpaceSupportMode;
    std::string SVCTimeSupportMode;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// One channel of a catalog answer; every value stays text. The item-level BusinessGroupID is written but
// never read (only the one inside Info is); Info is read when the item has one and written when has_info.
struct CatalogItem {
    std::string DeviceID;
    std::string Name;
    std::string Manufacturer;
    std::string Model;
    std::string Owner;
    std::string CivilCode;
    std::string Block;
    std::string Address;
    std::string BusinessGroupID;
    std::string Parental;
    std::string ParentID;
    std::string SafetyWay;
    std::string RegisterWay;
    std::string CertNum;
    std::string Certifiable;
    std::string ErrCode;
    std::string EndTime;
    std::string Secrecy;
    std::string IPAddress;
    std::string Port;
    std::string Password;
    std::string Status;
    std::string Longitude;
    std::string Latitude;
    std::string SourceID;
    CatalogItemInfo Info;
    bool has_info = false;  // write Info; reading never sets it

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// Catalog answer (one of possibly several parts): CmdType, SN, DeviceID, SumNum, DeviceList.
struct ResponseCatalog {
    std::string CmdType = "Catalog";
    uint64_t SN = 1;
    std::string DeviceID;
    uint32_t SumNum = 0;
    std::vector<CatalogItem> DeviceList;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// CmdType, SN, DeviceID, DeviceName, Result, Manufacturer, Model, Firmware, Channel.
struct ResponseDeviceInfo {
    std::string CmdType = "DeviceInfo";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string DeviceName;
    std::string Result = "OK";
    std::string Manufacturer;
    std::string Model;
    std::string Firmware;
    uint32_t Channel = 0;
    bool result_present = false;  // set by from_xml when the document gave Result a text; not written

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

struct AlarmStatusItem {
    std::string DeviceID;
    std::string DutyStatus;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// CmdType, SN, DeviceID, Result, Online, Status, Reason, Encode, Record, DeviceTime, Alarmstatus.
struct ResponseDeviceStatus {
    std::string CmdType = "DeviceStatus";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string Result = "OK";
    std::string Online = "ONLINE";
    std::string Status = "OK";
    std::string Reason;
    std::string Encode;
    std::string Record;
    std::string DeviceTime;
    std::vector<AlarmStatusItem> Alarmstatus;
    bool result_present = false;  // set by from_xml when the document gave Result a text; not written

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// The answer to DeviceControl and to Broadcast (CmdType then reads "Broadcast"): CmdType, SN, DeviceID,
// Result. Result reads "OK" when the device sent none: check result_present before taking it as success.
struct ResponseDeviceControl {
    std::string CmdType = "DeviceControl";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string Result = "OK";
    bool result_present = false;  // set by from_xml when the document gave Result a text; not written

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

struct RecordItem {
    std::string DeviceID;
    std::string Name;
    std::string FilePath;
    std::string Address;
    std::string StartTime;
    std::string EndTime;
    uint32_t Secrecy = 0;
    std::string Type;
    std::string RecordID;
    std::string FileSize;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};

// CmdType, SN, DeviceID, Name, SumNum, RecordList.
struct ResponseRecordInfo {
    std::string CmdType = "RecordInfo";
    uint64_t SN = 1;
    std::string DeviceID;
    std::string Name;
    uint32_t SumNum = 0;
    std::vector<RecordItem> RecordList;

    void to_xml(pugi::xml_node node) const;
    bool from_xml(pugi::xml_node node);
};
