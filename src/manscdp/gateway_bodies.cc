/*
 * Writes and reads the bodies the gateway sends to devices, each as flat child elements under the
 * root node that XmlDocument supplies. Every to_xml appends children in a fixed order through the
 * shared add_* helpers, and every from_xml looks each element up by name. A reader therefore
 * accepts any element order and keeps a member's current value when its element is missing, empty
 * or not a valid number. Each from_xml returns true whatever the input holds.
 */
#include "manscdp/gateway_bodies.h"

#include "manscdp/xml_field.h"

using manscdp::add_number;
using manscdp::add_signed;
using manscdp::add_text;
using manscdp::add_text_if_set;
using manscdp::read_number;
using manscdp::read_text;

// Shared by QueryCatalog, QueryDeviceInfo and QueryDeviceStatus; the CmdType each subclass set in
// its constructor is the one written.
void QueryDeviceBody::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
}

bool QueryDeviceBody::from_xml(pugi::xml_node node) {
    // A CmdType in the document replaces the constructed one, so a QueryCatalog read from a
    // DeviceInfo query ends with CmdType "DeviceInfo".
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    return true;
}

// Empty strings are still written as empty elements, and Type goes out as "all" unless changed.
void QueryRecordInfo::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
    add_text(node, "StartTime", StartTime);
    add_text(node, "EndTime", EndTime);
    add_text(node, "FilePath", FilePath);
    add_text(node, "Address", Address);
    add_number(node, "Secrecy", Secrecy);
    add_text(node, "Type", Type);
    add_text(node, "RecorderID", RecorderID);
    add_text(node, "IndistinctQuery", IndistinctQuery);
}

bool QueryRecordInfo::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "StartTime", StartTime);
    read_text(node, "EndTime", EndTime);
    read_text(node, "FilePath", FilePath);
    read_text(node, "Address", Address);
    // Secrecy goes through the uint32_t reader, so a negative value or one above 4294967295 keeps
    // the previous Secrecy.
    read_number(node, "Secrecy", Secrecy);
    read_text(node, "Type", Type);
    read_text(node, "RecorderID", RecorderID);
    read_text(node, "IndistinctQuery", IndistinctQuery);
    return true;
}

void ControlDeviceControl::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
    add_text_if_set(node, "RecordCmd", RecordCmd);
    add_text_if_set(node, "PTZCmd", PTZCmd);
    // Info with ControlPriority is always appended last, after the optional commands, even when
    // the priority is 0.
    add_number(node.append_child("Info"), "ControlPriority", Info.ControlPriority);
}

bool ControlDeviceControl::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    read_text(node, "PTZCmd", PTZCmd);
    // The priority is read only inside an Info element; a ControlPriority directly under the root
    // is ignored.
    if (pugi::xml_node info = node.child("Info")) read_number(info, "ControlPriority", Info.ControlPriority);
    read_text(node, "RecordCmd", RecordCmd);
    return true;
}

void NotifyBroadcast::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "SourceID", SourceID);
    add_text(node, "TargetID", TargetID);
}

bool NotifyBroadcast::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "SourceID", SourceID);
    read_text(node, "TargetID", TargetID);
    return true;
}

void QueryAlarm::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
    // The priorities and method go through the signed writer so negative values stay negative;
    // reading uses the int32_t overload, which refuses anything outside the 32-bit signed range.
    add_signed(node, "StartAlarmPriority", StartAlarmPriority);
    add_signed(node, "EndAlarmPriority", EndAlarmPriority);
    add_signed(node, "AlarmMethod", AlarmMethod);
    add_text(node, "StartTime", StartTime);
    add_text(node, "EndTime", EndTime);
}

bool QueryAlarm::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    read_number(node, "StartAlarmPriority", StartAlarmPriority);
    read_number(node, "EndAlarmPriority", EndAlarmPriority);
    read_number(node, "AlarmMethod", AlarmMethod);
    read_text(node, "StartTime", StartTime);
    read_text(node, "EndTime", EndTime);
    return true;
}

void QueryMobilePosition::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
    // Interval is written in signed decimal; reading it back accepts decimal or 0x-hexadecimal
    // within int32_t.
    add_signed(node, "Interval", Interval);
}

bool QueryMobilePosition::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    read_number(node, "Interval", Interval);
    return true;
}

void QueryCatalogSubscribe::to_xml(pugi::xml_node node) const {
    add_text(node, "CmdType", CmdType);
    add_number(node, "SN", SN);
    add_text(node, "DeviceID", DeviceID);
    // Empty times are left out, unlike QueryAlarm's, which are always written.
    add_text_if_set(node, "StartTime", StartTime);
    add_text_if_set(node, "EndTime", EndTime);
}

bool QueryCatalogSubscribe::from_xml(pugi::xml_node node) {
    read_text(node, "CmdType", CmdType);
    read_number(node, "SN", SN);
    read_text(node, "DeviceID", DeviceID);
    // An absent time leaves StartTime and EndTime as they were, so a reused object keeps times
    // from an earlier read.
    read_text(node, "StartTime", StartTime);
    read_text(node, "EndTime", EndTime);
    return true;
}
