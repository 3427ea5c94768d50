#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tsl/robin_map.h>

#include "cache/db.h"
#include "common/rwlock.h"

// The in-memory store: devices by GB id and channels by GB id (not paired with the device id), each
// map behind its own lock; no operation holds both at once. Channels are also indexed by their
// device, so one device's listing costs its own channels only. Query callbacks run under the lock of
// their half and must not call the store (the locks are not re-entrant).
class KqCache : public DB {
public:
    KqCache() = default;
    ~KqCache() override = default;

    SStatus init(const jz::GbsDBParam& param) override;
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
    SStatus get_channel_device_id(const std::string& channel_id, std::string* device_id) override;
    SStatus set_channel_snap_url(const std::string& device_id, const std::string& channel_id,
                                 const std::string& url) override;
    SStatus set_channel_status(const std::string& device_id, const std::string& channel_id,
                               const std::string& status) override;
    SStatus reserved26(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    SStatus reserved27(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    SStatus reserved28(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    SStatus reserved29(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    SStatus save_media_service(const jz::MediaService& service) override;
    SStatus remove_media_service(const std::string& service_id) override;
    SStatus reserved32(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    SStatus update_media_service_sip_config(const std::string& service_id,
                                            const jz::media::SipConfig& sip) override;
    SStatus update_media_service_config(const std::string& service_id,
                                        const jz::media::ConfigInfo& config) override;
#define AMB_CACHE_RESERVED(n) \
    SStatus reserved##n(intptr_t, intptr_t, intptr_t, intptr_t) override { return SStatus(); }
    AMB_DB_RESERVED_TAIL(AMB_CACHE_RESERVED)
#undef AMB_CACHE_RESERVED

    // One page of the device list: the rows query_devices would call back for, in the same order,
    // with the first `where.start` of them skipped (0 or less: none) and at most `where.limit` called
    // back (0 or less: all). The walk stops once the page is full, so an early page costs its own rows
    // only. Not part of the DB interface: the memory store's listing fast path.
    SStatus query_device_page(const DeviceFn& fn, const DeviceQueryWhere& where);
    // The same page as JSON objects separated by commas, appended to *out; *rows is how many. Each
    // row is printed compactly with every field (defaults included), exactly as a JSON answer prints
    // it; the text is kept with the row until the row changes, so a listing asked again copies text
    // instead of printing it again.
    SStatus device_page_json(const DeviceQueryWhere& where, std::string* out, int32_t* rows);
    // A channel from a device's catalog: a new id is added; the row of an id that `channel.device_id()`
    // owns takes the fields the channel carries, its status included, in place and in one step, so a
    // listing never finds it missing or half written; a row another device owns stays as it is. Not
    // part of the DB interface, like the page walks.
    SStatus refresh_channel(const jz::GbsChannel& channel);
    // A device's accepted registration: as add_device, except that a stored row also takes the
    // record's remote_ip, remote_port and transport_mode, so that it shows where the device registered
    // from last. Always success. Not part of the DB interface, like the page walks.
    SStatus add_registered_device(const jz::GbsDevice& device);

private:
    // add_device, and add_registered_device with `registered`.
    void put_device(const jz::GbsDevice& device, bool registered);
    // Under the channel write lock: stores a new id's row and returns null, or returns the row
    // already stored under the id.
    jz::GbsChannel* emplace_channel(const jz::GbsChannel& channel);

    // A stored device and its printed text (see device_page_json); empty text means not printed
    // since the row last changed.
    struct DeviceEntry {
        explicit DeviceEntry(const jz::GbsDevice& device) : row(device) {}
        jz::GbsDevice row;
        std::string json;
    };
    // Every change of a row goes through here, which drops its printed text. Callbacks that get the
    // stored row may change it, so they get it through here too.
    static jz::GbsDevice& writable(DeviceEntry& entry) {
        entry.json.clear();
        return entry.row;
    }
    template <typename Visit>
    void walk_device_page(const DeviceQueryWhere& where, Visit&& visit);

    // The owning device's current online flag; false when the device is not stored.
    bool device_online(const std::string& device_id);

    // Rows live on the heap, one allocation each: a hash table keeps a good share of its slots empty,
    // and slots the size of a whole message would cost more than the rows themselves.
    RWLock device_lock;
    tsl::robin_map<std::string, std::unique_ptr<DeviceEntry>> devices;
    // Where every kMarkEvery-th row sits in the map's order, so that a page far into the list starts
    // near its first row; built by the first such page after a row was added or erased (either can
    // move rows in the map), under device_lock like the map: readers of that lock exclude one another,
    // so a page may build them.
    static constexpr int64_t kMarkEvery = 64;
    std::vector<tsl::robin_map<std::string, std::unique_ptr<DeviceEntry>>::iterator> marks;
    bool marks_stale = true;
    RWLock channel_lock;
    tsl::robin_map<std::string, std::unique_ptr<jz::GbsChannel>> channels;
    // The rows of each device (owned by `channels`) in the order they were added; kept with
    // `channels` under channel_lock.
    tsl::robin_map<std::string, std::vector<const jz::GbsChannel*>> channels_by_device;
};
