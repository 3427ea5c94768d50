#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/sstatus.h"
#include "jz_gbs_channel.pb.h"
#include "jz_gbs_db.pb.h"
#include "jz_gbs_device.pb.h"
#include "jz_gbs_media.pb.h"
#include "jz_gbs_media_service.pb.h"

// The reserved slots 35 to 75, for declaring and defining them in one line each.
#define AMB_DB_RESERVED_TAIL(X)                                                                   \
    X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) X(49) X(50) \
    X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) X(62) X(63) X(64) X(65) X(66) \
    X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74) X(75)

// Conditions of the store's queries. Only the conditions documented on each operation are applied;
// the others are carried for stores that keep more than memory.
struct QueryWhere {
    std::string reserved_a;
    std::string reserved_b;
    std::string query;  // free search text
    int32_t start = 0;  // first row of a page
    int32_t limit = 0;  // page size
};

struct DeviceQueryWhere : QueryWhere {
    std::string id;      // one device, or empty for all
    std::string online;  // exactly "true" or "false" filters; anything else does not
};

struct ChannelQueryWhere : QueryWhere {
    std::string online;
    std::string channel_type;
    std::string device_id;  // the owning device: the condition the memory store applies
    std::string parent_id;
    bool of_device = false;  // set when one device's channels are listed
};

// The device and channel store. Every operation returns its status; the only failure of the memory
// store is a missing device, SStatus(-1, "device不存在").
//
// The virtual table is a fixed layout: the destructor, then one slot per operation in declaration
// order (2 to 75). Reserved slots answer success and do nothing.
class DB {
public:
    using DeviceFn = std::function<void(jz::GbsDevice&)>;
    using ChannelFn = std::function<void(jz::GbsChannel&)>;

    virtual ~DB() {}

    virtual SStatus init(const jz::GbsDBParam& param) = 0;                                     // 2
    virtual void uninit() = 0;                                                                 // 3
    virtual SStatus add_device(const jz::GbsDevice& device) = 0;                               // 4
    virtual SStatus remove_device(const std::string& device_id) = 0;                           // 5
    virtual SStatus query_devices(const DeviceFn& fn, const DeviceQueryWhere& where) = 0;      // 6
    virtual SStatus count_devices(const DeviceQueryWhere& where, int32_t* count) = 0;          // 7
    virtual SStatus set_device_stream_mode(const std::string& device_id, int32_t mode) = 0;    // 8
    virtual SStatus set_device_auth_type(const std::string& device_id, int32_t type) = 0;      // 9
    virtual SStatus get_device_stream_mode(const std::string& device_id, int32_t* mode) = 0;   // 10
    virtual SStatus get_device_auth_type(const std::string& device_id, int32_t* type) = 0;     // 11
    virtual SStatus update_device_info(const jz::GbsDevice& device) = 0;                       // 12
    virtual SStatus set_device_online(const jz::GbsDevice& device) = 0;                        // 13
    virtual SStatus device_keepalive(const jz::GbsDevice& device) = 0;                         // 14
    virtual SStatus update_device_catalog(const jz::GbsDevice& device) = 0;                    // 15
    virtual SStatus set_device_offline(const std::string& device_id) = 0;                      // 16
    virtual SStatus set_device_subscribe(const jz::GbsDevice& device) = 0;                     // 17
    virtual SStatus add_channel(const jz::GbsChannel& channel) = 0;                            // 18
    virtual SStatus remove_channel(const jz::GbsChannel& channel) = 0;                         // 19
    virtual SStatus query_channels(const ChannelFn& fn, const ChannelQueryWhere& where) = 0;   // 20
    virtual SStatus count_channels(const ChannelQueryWhere& where, int32_t* count) = 0;        // 21
    virtual SStatus get_channel(jz::GbsChannel* channel) = 0;                                  // 22
    virtual SStatus get_channel_device_id(const std::string& channel_id, std::string* device_id) = 0;  // 23
    virtual SStatus set_channel_snap_url(const std::string& device_id, const std::string& channel_id,
                                         const std::string& url) = 0;                          // 24
    virtual SStatus set_channel_status(const std::string& device_id, const std::string& channel_id,
                                       const std::string& status) = 0;                         // 25
    virtual SStatus reserved26(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    virtual SStatus reserved27(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    virtual SStatus reserved28(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    virtual SStatus reserved29(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    virtual SStatus save_media_service(const jz::MediaService& service) = 0;                   // 30
    virtual SStatus remove_media_service(const std::string& service_id) = 0;                   // 31
    virtual SStatus reserved32(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    virtual SStatus update_media_service_sip_config(const std::string& service_id,
                                                    const jz::media::SipConfig& sip) = 0;      // 33
    virtual SStatus update_media_service_config(const std::string& service_id,
                                                const jz::media::ConfigInfo& config) = 0;      // 34
#define AMB_DB_DECLARE_RESERVED(n) virtual SStatus reserved##n(intptr_t, intptr_t, intptr_t, intptr_t) = 0;
    AMB_DB_RESERVED_TAIL(AMB_DB_DECLARE_RESERVED)  // 35 to 75
#undef AMB_DB_DECLARE_RESERVED
};
