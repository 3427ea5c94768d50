/*
 * Turns MANSCDP message bodies into pugixml elements and back, one to_xml and from_xml pair per
 * body type, all built on the manscdp field helpers. Top-level bodies (keepalive, catalog notify
 * and response, device info, status, control, record info) open with the CmdType, SN, DeviceID
 * triple; nested entries such as catalog items, alarm status items and record items carry no
 * triple and travel inside lists through add_list and read_list. Every from_xml shown returns true
 * whatever elements are present, so a caller learns nothing about missing fields from the return
 * value; the Result-bearing responses instead keep read_text's return in result_present.
 */
#include "manscdp/device_bodies.h"

#include "manscdp/xml_field.h"

using manscdp::add_list;
using manscdp::add_number;
using manscdp::add_text;
using manscdp::add_text_if_set;
using manscdp::read_list;
using manscdp::read_number;
using manscdp::read_text;

namespace {

// The element triple every body starts with.
template <typename Body>
void add_header(pugi::xml_node node, const Body& body) {
    // The order is fixed and always comes ahead of every body-specific element, since each to_xml
    // calls this first.
    add_text(node, "CmdType", body.CmdType);
    add_number(node, "SN", body.SN);
    add_text(node, "DeviceID", body.DeviceID);
}

// Works for any body type with CmdType, SN and DeviceID members; SN goes through the number
// reader, the other two through the text reader.
template <typename Body>
void read_header(pugi::xml_node node, Body& body) {
    read_text(node, "CmdType", body.CmdType);
    read_number(node, "SN", body.SN);
    read_text(node, "DeviceID", body.DeviceID);
}

// Case-sensitive: only "ADD" and "UPDATE" carry details, so "add" or any other event is handled as
// a bare DeviceID and Event pair.
bool has_details(const std::string& event) { return event == "ADD" || event == "UPDATE"; }

}  // namespace

void NotifyKeepalive::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    add_text(node, "Status", Status);
    // Num is written from the vector's size, and each Item wraps a single DeviceID element.
    pugi::xml_node list = node.append_child("Info");
    list.append_attribute("Num").set_value(static_cast<unsigned long long>(Info.size()));
    for (const std::string& id : Info) add_text(list.append_child("Item"), "DeviceID", id);
}

bool NotifyKeepalive::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    read_text(node, "Status", Status);
    // The Num attribute is ignored: every element child of Info counts whatever its name, text and
    // comment nodes are skipped, and a child without DeviceID adds an empty string. Entries are
    // appended, and Info is not cleared first.
    for (pugi::xml_node child : node.child("Info").children()) {
        if (child.type() != pugi::node_element) continue;
        Info.emplace_back(child.child("DeviceID").text().get());
    }
    return true;
}

void CatalogNotifyItem::to_xml(pugi::xml_node node) const {
    add_text(node, "DeviceID", DeviceID);
    add_text(node, "Event", Event);
    // Detail fields are not written for other events even when they hold values.
    if (!has_details(Event)) return;
    add_text(node, "Name", Name);
    add_text(node, "Manufacturer", Manufacturer);
    add_text(node, "Model", Model);
    add_text(node, "Owner", Owner);
    add_text(node, "CivilCode", CivilCode);
    add_text(node, "Address", Address);
    add_number(node, "Parental", Parental);
    // Parental, RegisterWay and Secrecy go out as numbers here, while CatalogItem keeps the same
    // three as text written only when set.
    add_text(node, "ParentID", ParentID);
    add_number(node, "RegisterWay", RegisterWay);
    add_number(node, "Secrecy", Secrecy);
    add_text(node, "Status", Status);
}

bool CatalogNotifyItem::from_xml(pugi::xml_node node) {
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "Event", Event);
    // For events without details the detail fields keep whatever they held before the call.
    if (!has_details(Event)) return true;
    read_text(node, "Name", Name);
    read_text(node, "Manufacturer", Manufacturer);
    read_text(node, "Model", Model);
    read_text(node, "Owner", Owner);
    read_text(node, "CivilCode", CivilCode);
    read_text(node, "Address", Address);
    read_number(node, "Parental", Parental);
    read_text(node, "ParentID", ParentID);
    read_number(node, "RegisterWay", RegisterWay);
    read_number(node, "Secrecy", Secrecy);
    read_text(node, "Status", Status);
    return true;
}

void NotifyCatalog::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    // SumNum is written as stored, not taken from DeviceList's size; the caller keeps the two
    // consistent.
    add_number(node, "SumNum", SumNum);
    add_list(node, "DeviceList", DeviceList);
}

bool NotifyCatalog::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    read_number(node, "SumNum", SumNum);
    read_list(node, "DeviceList", DeviceList);
    return true;
}

void CatalogItemInfo::to_xml(pugi::xml_node node) const {
    // Unlike the notify item, an unset field produces no element at all, so the Info element may
    // come out empty.
    add_text_if_set(node, "PTZType", PTZType);
    add_text_if_set(node, "PositionType", PositionType);
    add_text_if_set(node, "RoomType", RoomType);
    add_text_if_set(node, "UseType", UseType);
    add_text_if_set(node, "SupplyLightType", SupplyLightType);
    add_text_if_set(node, "DirectionType", DirectionType);
    add_text_if_set(node, "Resolution", Resolution);
    add_text_if_set(node, "BusinessGroupID", BusinessGroupID);
    add_text_if_set(node, "DownloadSpeed", DownloadSpeed);
    add_text_if_set(node, "SVCSpaceSupportMode", SVCSpaceSupportMode);
    add_text_if_set(node, "SVCTimeSupportMode", SVCTimeSupportMode);
}

bool CatalogItemInfo::from_xml(pugi::xml_node node) {
    read_text(node, "PTZType", PTZType);
    read_text(node, "PositionType", PositionType);
    read_text(node, "RoomType", RoomType);
    read_text(node, "UseType", UseType);
    read_text(node, "SupplyLightType", SupplyLightType);
    read_text(node, "DirectionType", DirectionType);
    read_text(node, "Resolution", Resolution);
    read_text(node, "BusinessGroupID", BusinessGroupID);
    read_text(node, "DownloadSpeed", DownloadSpeed);
    read_text(node, "SVCSpaceSupportMode", SVCSpaceSupportMode);
    read_text(node, "SVCTimeSupportMode", SVCTimeSupportMode);
    return true;
}

void CatalogItem::to_xml(pugi::xml_node node) const {
    add_text_if_set(node, "DeviceID", DeviceID);
    add_text_if_set(node, "SourceID", SourceID);
    add_text_if_set(node, "Name", Name);
    add_text_if_set(node, "ParentID", ParentID);
    add_text_if_set(node, "BusinessGroupID", BusinessGroupID);
    add_text_if_set(node, "Manufacturer", Manufacturer);
    add_text_if_set(node, "Model", Model);
    add_text_if_set(node, "Owner", Owner);
    add_text_if_set(node, "CivilCode", CivilCode);
    add_text_if_set(node, "RegisterWay", RegisterWay);
    add_text_if_set(node, "Secrecy", Secrecy);
    add_text_if_set(node, "Address", Address);
    add_text_if_set(node, "Block", Block);
    add_text_if_set(node, "Parental", Parental);
    add_text_if_set(node, "SafetyWay", SafetyWay);
    add_text_if_set(node, "CertNum", CertNum);
    add_text_if_set(node, "Certifiable", Certifiable);
    add_text_if_set(node, "ErrCode", ErrCode);
    add_text_if_set(node, "EndTime", EndTime);
    add_text_if_set(node, "IPAddress", IPAddress);
    add_text_if_set(node, "Port", Port);
    add_text_if_set(node, "Password", Password);
    add_text_if_set(node, "Status", Status);
    add_text_if_set(node, "Longitude", Longitude);
    add_text_if_set(node, "Latitude", Latitude);
    // from_xml below fills Info without setting has_info, so has_info alone decides whether an
    // Info element is written.
    if (has_info) Info.to_xml(node.append_child("Info"));
}

bool CatalogItem::from_xml(pugi::xml_node node) {
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "SourceID", SourceID);
    read_text(node, "Name", Name);
    read_text(node, "Manufacturer", Manufacturer);
    read_text(node, "Model", Model);
    read_text(node, "Owner", Owner);
    read_text(node, "CivilCode", CivilCode);
    read_text(node, "Block", Block);
    read_text(node, "Address", Address);
    read_text(node, "Parental", Parental);
    read_text(node, "ParentID", ParentID);
    read_text(node, "SafetyWay", SafetyWay);
    read_text(node, "RegisterWay", RegisterWay);
    read_text(node, "CertNum", CertNum);
    read_text(node, "Certifiable", Certifiable);
    read_text(node, "ErrCode", ErrCode);
    read_text(node, "EndTime", EndTime);
    read_text(node, "Secrecy", Secrecy);
    read_text(node, "IPAddress", IPAddress);
    read_text(node, "Port", Port);
    read_text(node, "Password", Password);
    read_text(node, "Status", Status);
    read_text(node, "Longitude", Longitude);
    read_text(node, "Latitude", Latitude);
    // An absent Info child converts to false, leaving Info untouched.
    if (pugi::xml_node info = node.child("Info")) Info.from_xml(info);
    return true;
}

void ResponseCatalog::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    add_number(node, "SumNum", SumNum);
    add_list(node, "DeviceList", DeviceList);
}

bool ResponseCatalog::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    read_number(node, "SumNum", SumNum);
    read_list(node, "DeviceList", DeviceList);
    return true;
}

void ResponseDeviceInfo::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    add_text(node, "DeviceName", DeviceName);
    // Result is always written here; only the reader tracks whether it was present.
    add_text(node, "Result", Result);
    add_text(node, "Manufacturer", Manufacturer);
    add_text(node, "Model", Model);
    add_text(node, "Firmware", Firmware);
    add_number(node, "Channel", Channel);
}

bool ResponseDeviceInfo::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    read_text(node, "DeviceName", DeviceName);
    // result_present keeps read_text's return for Result, which callers can consult apart from
    // Result's text.
    result_present = read_text(node, "Result", Result);
    read_text(node, "Manufacturer", Manufacturer);
    read_text(node, "Model", Model);
    read_text(node, "Firmware", Firmware);
    read_number(node, "Channel", Channel);
    return true;
}

void AlarmStatusItem::to_xml(pugi::xml_node node) const {
    add_text(node, "DeviceID", DeviceID);
    add_text(node, "DutyStatus", DutyStatus);
}

bool AlarmStatusItem::from_xml(pugi::xml_node node) {
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "DutyStatus", DutyStatus);
    return true;
}

void ResponseDeviceStatus::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    add_text(node, "Result", Result);
    add_text(node, "Online", Online);
    add_text(node, "Status", Status);
    add_text(node, "Reason", Reason);
    add_text(node, "Encode", Encode);
    add_text(node, "Record", Record);
    add_text(node, "DeviceTime", DeviceTime);
    // The list element is spelled "Alarmstatus" in both directions, so a body using another
    // spelling would not fill the list.
    add_list(node, "Alarmstatus", Alarmstatus);
}

bool ResponseDeviceStatus::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    // Same presence flag as in the device-info reply, taken from read_text's return for Result.
    result_present = read_text(node, "Result", Result);
    read_text(node, "Online", Online);
    read_text(node, "Status", Status);
    read_text(node, "Reason", Reason);
    read_text(node, "Encode", Encode);
    read_text(node, "Record", Record);
    read_text(node, "DeviceTime", DeviceTime);
    read_list(node, "Alarmstatus", Alarmstatus);
    return true;
}

void ResponseDeviceControl::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    // A control reply carries only the header and Result.
    add_text(node, "Result", Result);
}

bool ResponseDeviceControl::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    result_present = read_text(node, "Result", Result);
    return true;
}

void RecordItem::to_xml(pugi::xml_node node) const {
    add_text(node, "DeviceID", DeviceID);
    add_text(node, "Name", Name);
    add_text(node, "FilePath", FilePath);
    add_text(node, "Address", Address);
    add_text(node, "StartTime", StartTime);
    add_text(node, "EndTime", EndTime);
    // Secrecy is numeric in record items, while FileSize and the times stay text.
    add_number(node, "Secrecy", Secrecy);
    add_text(node, "Type", Type);
    add_text(node, "RecordID", RecordID);
    add_text(node, "FileSize", FileSize);
}

bool RecordItem::from_xml(pugi::xml_node node) {
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "Name", Name);
    read_text(node, "FilePath", FilePath);
    read_text(node, "Address", Address);
    read_text(node, "StartTime", StartTime);
    read_text(node, "EndTime", EndTime);
    read_number(node, "Secrecy", Secrecy);
    read_text(node, "Type", Type);
    read_text(node, "RecordID", RecordID);
    read_text(node, "FileSize", FileSize);
    return true;
}

void ResponseRecordInfo::to_xml(pugi::xml_node node) const {
    add_header(node, *this);
    add_text(node, "Name", Name);
    // As in the catalog reply, SumNum is independent of RecordList's length and is written exactly
    // as stored.
    add_number(node, "SumNum", SumNum);
    add_list(node, "RecordList", RecordList);
}

bool ResponseRecordInfo::from_xml(pugi::xml_node node) {
    read_header(node, *this);
    read_text(node, "Name", Name);
    read_number(node, "SumNum", SumNum);
    // read_list fills RecordList from the "RecordList" element by the same name that to_xml
    // writes.
    read_list(node, "RecordList", RecordList);
    return true;
}
