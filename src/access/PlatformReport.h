// PlatformReport: one report for the platform, an access event or a device for its discovery service.
#pragma once

#include <variant>

#include "kq_access.pb.h"
#include "kq_discovery.pb.h"

using PlatformReport = std::variant<kq::access::Event, kestrolan::kq::GBDeviceInfo>;
