#pragma once

#include <memory>
#include <string>

#include "cache/db.h"
#include "common/singleton.h"

class KqCache;

// The process-wide store every module calls: forwards each operation to the cache that init creates.
// Before init and after uninit every operation fails with missing_store() and touches no output.
class DBImpl : public SingleT<DBImpl>, public DB {
public:
    static SStatus missing_store() { return SStatus(-1, "db not init"); }

    DBImpl() = default;
    ~DBImpl() override;

    // Start-up: init with a default parameter.
    SStatus init();

    void uninit() override;
    SStatus add_device(const jz::GbsDevice& device) override;
    SStatus remove_device(const std::string& device_id) override;
    SStatus query_devices(const DeviceFn& fn, const DeviceQueryWhere& where) override;
    SStatus count_devices(const DeviceQueryWhere& where, int32_t* count) override;
    SStatus set_device_stream_mode(const std::string& device_id, int32_t mode) override;
    SStatus set_device_auth_type(const std::string& device_id, int32_t type) override;
    SStatus get_device_stream_mode(const std::string& device_id, int32_t* mode) override;
    SStatus get_device_auth_type(const std::string& device_id, int32_t* type) override;
    SStatus update_device_info(const jz::GbsDevice& device) override;
    SStatus set_device_online(const jz::GbsDevice& device) override;
    SStatus device_keepalive(const jz::GbsDevice& device) override;
    SStatus update_device_catalog(const jz::GbsDevice& device) override;
    SStatus set_device_offline(const std::string& device_id) override;
    SStatus set_device_subscribe(const jz::GbsDevice& device) override;
    SStatus add_channel(const jz::GbsChannel& channel) override;
    SStatus remove_channel(const jz::GbsChannel& channel) override;
    SStatus query_channels(const ChannelFn& fn, const ChannelQueryWhere& where) override;
    SStatus count_channels(const ChannelQueryWhere& where, int32_t* count) override;
    SStatus get_channel(jz::GbsChannel* channel) override;
    SStatus set_channel_status(const std::string& device_id, const std::string& channel_id,
                               const std::string& status) override;
    SStatus reserved26(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    SStatus reserved28(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    SStatus reserved27(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    SStatus reserved29(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    SStatus get_channel_device_id(const std::string& channel_id, std::string* device_id) override;
    SStatus set_channel_snap_url(const std::string& device_id, const std::string& channel_id,
                                 const std::string& url) override;
    SStatus save_media_service(const jz::MediaService& service) override;
    SStatus remove_media_service(const std::string& service_id) override;
    SStatus reserved32(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    SStatus update_media_service_sip_config(const std::string& service_id,
                                            const jz::media::SipConfig& sip) override;
    SStatus update_media_service_config(const std::string& service_id,
                                        const jz::media::ConfigInfo& config) override;
#define AMB_DBIMPL_RESERVED(n) SStatus reserved##n(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    AMB_DB_RESERVED_TAIL(AMB_DBIMPL_RESERVED)
#undef AMB_DBIMPL_RESERVED

    // Ignores the parameter and creates an empty cache.
    SStatus init(const jz::GbsDBParam& param) override;

    // One page of the device list, walked by the cache itself (KqCache::query_device_page); not a
    // virtual operation, so the interface's table stays as it is.
    SStatus query_device_page(const DeviceFn& fn, const DeviceQueryWhere& where);
    // The same page as printed JSON rows (KqCache::device_page_json).
    SStatus device_page_json(const DeviceQueryWhere& where, std::string* out, int32_t* rows);
    // A channel from a device's catalog, added or refreshed in place (KqCache::refresh_channel).
    SStatus refresh_channel(const jz::GbsChannel& channel);
    // A device's accepted registration: added, or its row refreshed with where it registered from
    // (KqCache::add_registered_device).
    SStatus add_registered_device(const jz::GbsDevice& device);

private:
    // The cache of this moment; callers keep it alive for the length of one operation, so uninit on
    // another thread never pulls it from under a running call.
    std::shared_ptr<KqCache> current() const;

    std::shared_ptr<KqCache> cache;
};
