// PlatformReport: one call to the platform: a report (an access event, or a device for its discovery
// service) or the gateway's heartbeat.
#pragma once

#include <string>
#include <variant>

#include "kq_access.pb.h"
#include "kq_discovery.pb.h"

using PlatformReport =
    std::variant<kq::access::Event, kestrolan::kq::GBDeviceInfo, kq::access::HeartbeatRequest>;

// The device a report is about: an event's device id (a channel's event carries its device's), a device
// report's id; empty for the heartbeat.
inline const std::string& device_of(const PlatformReport& report) {
    if (const auto* event = std::get_if<kq::access::Event>(&report)) return event->device_id();
    if (const auto* info = std::get_if<kestrolan::kq::GBDeviceInfo>(&report)) return info->id();
    static const std::string none;
    return none;
}
