/*
 * Keeps devices and channels in memory behind the DB interface. Devices live in one hash map of
 * heap entries under device_lock, and each entry caches its printed JSON. Channels live in a
 * second map under channel_lock, with a per-device index that holds pointers to those same rows.
 * Every device write goes through writable, which drops the cached text, and adding or erasing a
 * device marks the page-walk marks stale. Channel reads that need a device's online flag take
 * device_lock and channel_lock one after the other, never both at once. The media-service and
 * snap-url calls store nothing and return success.
 */
#include "cache/kq_cache.h"

#include <algorithm>
#include <memory>

#include "common/jz_time.h"
#include "common/pb_json.h"
#include "common/kq_log.h"

namespace {

// The status (code -1) that every setter and getter keyed by a device id returns for an id not
// stored; queries, counts and removals answer success instead.
SStatus missing_device() { return SStatus(-1, "device不存在"); }

// Fields that registrations and DeviceInfo answers refresh; an empty value never clears one.
void refresh_info(jz::GbsDevice& row, const jz::GbsDevice& d) {
    // Any refresh marks the device online, even a record that carries no other field; address,
    // modes, subscriptions and keepalive time are not touched here.
    row.set_online(true);
    if (!d.name().empty()) row.set_name(d.name());
    if (!d.manufacturer().empty()) row.set_manufacturer(d.manufacturer());
    if (!d.model().empty()) row.set_model(d.model());
    if (!d.firmware().empty()) row.set_firmware(d.firmware());
    if (!d.encoding().empty()) row.set_encoding(d.encoding());
    if (!d.last_register_at().empty()) row.set_last_register_at(d.last_register_at());
}

enum class OnlineFilter { kNone, kOnline, kOffline };

OnlineFilter online_filter(const DeviceQueryWhere& where) {
    // Only the exact strings "true" and "false" filter; any other value, "TRUE" or "1" included,
    // lists rows whatever their flag.
    if (where.online == "true") return OnlineFilter::kOnline;
    if (where.online == "false") return OnlineFilter::kOffline;
    return OnlineFilter::kNone;
}

// The id condition is checked before the online flag, and a filter value outside the three cases
// falls through to a match.
bool matches(const jz::GbsDevice& row, const DeviceQueryWhere& where, OnlineFilter filter) {
    if (!where.id.empty() && where.id != row.id()) return false;
    switch (filter) {
        case OnlineFilter::kOnline: return row.online();
        case OnlineFilter::kOffline: return !row.online();
        case OnlineFilter::kNone: return true;
    }
    return true;
}

}  // namespace

// The parameter is ignored: everything lives in memory, so there is nothing to open.
SStatus KqCache::init(const jz::GbsDBParam&) { return SStatus(); }

void KqCache::uninit() {}

SStatus KqCache::add_device(const jz::GbsDevice& device) {
    API_LOG("add_device", &device);
    put_device(device, false);
    return SStatus();
}

SStatus KqCache::add_registered_device(const jz::GbsDevice& device) {
    API_LOG("add_registered_device", &device);
    put_device(device, true);
    return SStatus();
}

void KqCache::put_device(const jz::GbsDevice& device, bool registered) {
    WriteLockGuard guard(&device_lock);
    // try_emplace inserts an empty slot only for a new key, so an existing id costs one lookup and
    // is refreshed in place below.
    auto inserted = devices.try_emplace(device.id());
    if (inserted.second) {
        // A new key can rehash the map and move rows, so the saved iterators in marks no longer
        // point at the right rows.
        marks_stale = true;
        inserted.first.value() = std::make_unique<DeviceEntry>(device);
        return;
    }
    // An existing row keeps its address, modes, subscriptions and heartbeat time, except that a
    // registration moves the address to where it came from.
    jz::GbsDevice& row = writable(*inserted.first.value());
    refresh_info(row, device);
    if (registered) {
        row.set_remote_ip(device.remote_ip());
        row.set_remote_port(device.remote_port());
        row.set_transport_mode(device.transport_mode());
    }
}

SStatus KqCache::remove_device(const std::string& device_id) {
    {
        WriteLockGuard guard(&device_lock);
        // Erasing an absent id leaves the marks valid, so only a real erase marks them stale.
        if (devices.erase(device_id) > 0) marks_stale = true;
    }
    // The device lock is released at the end of the block above before this lock is taken, so the
    // two are never held together.
    WriteLockGuard guard(&channel_lock);
    auto owned = channels_by_device.find(device_id);
    if (owned == channels_by_device.end()) return SStatus();
    for (const jz::GbsChannel* row : owned->second) {
        const std::string id = row->id();  // the key outlives the row erase destroys
        channels.erase(id);
    }
    channels_by_device.erase(owned);
    return SStatus();
}

// An id condition is answered with one lookup instead of a walk. A null fn still returns success,
// and each visited row goes through writable, so its cached JSON is dropped even if the callback
// changes nothing.
SStatus KqCache::query_devices(const DeviceFn& fn, const DeviceQueryWhere& where) {
    const OnlineFilter filter = online_filter(where);
    ReadLockGuard guard(&device_lock);
    if (!where.id.empty()) {
        auto it = devices.find(where.id);
        if (it != devices.end() && matches(it->second->row, where, filter) && fn) fn(writable(*it.value()));
        return SStatus();
    }
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (matches(it->second->row, where, filter) && fn) fn(writable(*it.value()));
    }
    return SStatus();
}

template <typename Visit>
void KqCache::walk_device_page(const DeviceQueryWhere& where, Visit&& visit) {
    const OnlineFilter filter = online_filter(where);
    // A start of 0 or less skips nothing, and a limit of 0 or less becomes -1, which counts as no
    // limit because left is only decremented while positive.
    int64_t skip = where.start > 0 ? where.start : 0;
    int64_t left = where.limit > 0 ? where.limit : -1;
    if (!where.id.empty()) {
        auto it = devices.find(where.id);
        // With an id, the single row can only be on a page that starts at 0.
        if (it != devices.end() && matches(it->second->row, where, filter) && skip == 0 && left != 0) {
            visit(*it.value());
        }
        return;
    }
    // Without a filter every row matches: the walk starts from the nearest mark at or before the
    // page and steps over the few rows between unread.
    auto it = devices.begin();
    if (filter == OnlineFilter::kNone) {
        // A page starting past the last row is empty. This return also keeps the marks index and
        // the stepping below within the map: skip < size guarantees skip / 64 < ceil(size / 64).
        if (skip >= static_cast<int64_t>(devices.size())) return;
        if (skip >= kMarkEvery) {
            if (marks_stale) {
                marks.clear();
                size_t n = 0;
                for (auto m = devices.begin(); m != devices.end(); ++m, ++n) {
                    if (n % kMarkEvery == 0) marks.push_back(m);
                }
                marks_stale = false;
            }
            // For example, with skip 130, marks[2] is the row at position 128, skip becomes 2, and
            // the loop below steps two rows on to position 130.
            it = marks[static_cast<size_t>(skip / kMarkEvery)];
            skip %= kMarkEvery;
        }
        // After this step skip is 0, so with no filter the loop below skips nothing. With a
        // filter, skip is instead consumed only on matching rows.
        for (; skip > 0; --skip) ++it;
    }
    for (; it != devices.end() && left != 0; ++it) {
        if (!matches(it->second->row, where, filter)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (left > 0) --left;
        visit(*it.value());
    }
}

SStatus KqCache::query_device_page(const DeviceFn& fn, const DeviceQueryWhere& where) {
    ReadLockGuard guard(&device_lock);
    walk_device_page(where, [&fn](DeviceEntry& entry) {
        if (fn) fn(writable(entry));
    });
    return SStatus();
}

SStatus KqCache::device_page_json(const DeviceQueryWhere& where, std::string* out, int32_t* rows) {
    *rows = 0;
    PbJsonOptions opt;
    opt.always_print_primitive_fields = true;
    // The read lock excludes every other caller, so a row's text can be filled in here.
    ReadLockGuard guard(&device_lock);
    walk_device_page(where, [&](DeviceEntry& entry) {
        // Text is printed only when the cache is empty, and a failed print is cleared so that no
        // partial text stays. Such a row is tried again on every listing. The text is stored
        // directly, not through writable, because filling the cache is not a change of the row.
        if (entry.json.empty() && !pb_to_json(entry.row, &entry.json, opt)) entry.json.clear();
        if (entry.json.empty()) return;  // not printable: left out, as it could not be printed either
        // A comma goes before every row except the first printed one, so rows left out leave no
        // empty slot.
        if (*rows > 0) out->push_back(',');
        out->append(entry.json);
        ++*rows;
    });
    return SStatus();
}

SStatus KqCache::count_devices(const DeviceQueryWhere& where, int32_t* count) {
    *count = 0;
    const OnlineFilter filter = online_filter(where);
    ReadLockGuard guard(&device_lock);
    if (!where.id.empty()) {
        auto it = devices.find(where.id);
        if (it != devices.end() && matches(it->second->row, where, filter)) *count = 1;
        return SStatus();
    }
    // Without a condition every row counts: the device list asks this on every page.
    if (filter == OnlineFilter::kNone) {
        *count = static_cast<int32_t>(devices.size());
        return SStatus();
    }
    for (const auto& kv : devices) {
        if (matches(kv.second->row, where, filter)) ++*count;
    }
    return SStatus();
}

SStatus KqCache::set_device_stream_mode(const std::string& device_id, int32_t mode) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device_id);
    if (it == devices.end()) return missing_device();
    // The mode number is cast to the enum as it stands.
    writable(*it.value()).set_stream_mode(static_cast<jz::StreamMode>(mode));
    return SStatus();
}

SStatus KqCache::set_device_auth_type(const std::string& device_id, int32_t type) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device_id);
    if (it == devices.end()) return missing_device();
    writable(*it.value()).set_auth_type(static_cast<jz::AuthType>(type));
    return SStatus();
}

SStatus KqCache::get_device_stream_mode(const std::string& device_id, int32_t* mode) {
    ReadLockGuard guard(&device_lock);
    auto it = devices.find(device_id);
    if (it == devices.end()) return missing_device();
    *mode = it->second->row.stream_mode();
    return SStatus();
}

SStatus KqCache::get_device_auth_type(const std::string& device_id, int32_t* type) {
    ReadLockGuard guard(&device_lock);
    auto it = devices.find(device_id);
    if (it == devices.end()) return missing_device();
    *type = it->second->row.auth_type();
    return SStatus();
}

SStatus KqCache::update_device_info(const jz::GbsDevice& device) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device.id());
    if (it == devices.end()) return missing_device();
    refresh_info(writable(*it.value()), device);
    return SStatus();
}

SStatus KqCache::set_device_online(const jz::GbsDevice& device) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device.id());
    if (it == devices.end()) return missing_device();
    writable(*it.value()).set_online(true);
    return SStatus();
}

SStatus KqCache::device_keepalive(const jz::GbsDevice& device) {
    // The time string is formed before the lock is taken, so the held section covers only the
    // lookup and the two setters.
    const std::string now = nowString();
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device.id());
    if (it == devices.end()) return missing_device();
    writable(*it.value()).set_online(true);
    writable(*it.value()).set_last_keepalive_at(now);
    return SStatus();
}

SStatus KqCache::update_device_catalog(const jz::GbsDevice& device) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device.id());
    if (it == devices.end()) return missing_device();
    // Unlike refresh_info, a catalog answer refreshes only name, manufacturer and model, each only
    // when non-empty.
    jz::GbsDevice& row = writable(*it.value());
    row.set_online(true);
    if (!device.name().empty()) row.set_name(device.name());
    if (!device.manufacturer().empty()) row.set_manufacturer(device.manufacturer());
    if (!device.model().empty()) row.set_model(device.model());
    return SStatus();
}

SStatus KqCache::set_device_offline(const std::string& device_id) {
    WriteLockGuard guard(&device_lock);
    // An empty id takes every device offline; an unknown id is not an error here.
    if (!device_id.empty()) {
        auto it = devices.find(device_id);
        if (it != devices.end()) writable(*it.value()).set_online(false);
        return SStatus();
    }
    for (auto it = devices.begin(); it != devices.end(); ++it) writable(*it.value()).set_online(false);
    return SStatus();
}

SStatus KqCache::set_device_subscribe(const jz::GbsDevice& device) {
    WriteLockGuard guard(&device_lock);
    auto it = devices.find(device.id());
    if (it == devices.end()) return missing_device();
    jz::GbsDevice& row = writable(*it.value());
    // All three flags are copied as they stand, so a record's false clears a stored subscription.
    row.set_catalog_subscribe(device.catalog_subscribe());
    row.set_alarm_subscribe(device.alarm_subscribe());
    row.set_position_subscribe(device.position_subscribe());
    return SStatus();
}

bool KqCache::device_online(const std::string& device_id) {
    ReadLockGuard guard(&device_lock);
    auto it = devices.find(device_id);
    return it != devices.end() && it->second->row.online();
}

jz::GbsChannel* KqCache::emplace_channel(const jz::GbsChannel& channel) {
    auto inserted = channels.try_emplace(channel.id());
    // An existing id returns its stored row unchanged and the index is not touched, so each row
    // appears once in its device's list.
    if (!inserted.second) return inserted.first->second.get();
    inserted.first.value() = std::make_unique<jz::GbsChannel>(channel);
    channels_by_device[channel.device_id()].push_back(inserted.first->second.get());
    return nullptr;
}

SStatus KqCache::add_channel(const jz::GbsChannel& channel) {
    WriteLockGuard guard(&channel_lock);
    // An existing row stays exactly as it was, whichever device reports the id again.
    emplace_channel(channel);
    return SStatus();
}

SStatus KqCache::refresh_channel(const jz::GbsChannel& channel) {
    WriteLockGuard guard(&channel_lock);
    jz::GbsChannel* row = emplace_channel(channel);
    // A new id returned null and was stored whole. An id owned by another device is left alone.
    if (row != nullptr && row->device_id() == channel.device_id()) {
        row->MergeFrom(channel);
        // Status is set explicitly after the merge, so the row ends with the record's status
        // whatever the merge did with that field.
        row->set_status(channel.status());
    }
    return SStatus();
}

SStatus KqCache::remove_channel(const jz::GbsChannel& channel) {
    WriteLockGuard guard(&channel_lock);
    auto it = channels.find(channel.id());
    if (it == channels.end()) return SStatus();
    // The index entry is the stored row's device, whatever device the caller names.
    auto owned = channels_by_device.find(it->second->device_id());
    if (owned != channels_by_device.end()) {
        auto& rows = owned.value();
        auto row = std::find(rows.begin(), rows.end(), it->second.get());
        if (row != rows.end()) rows.erase(row);
        if (rows.empty()) channels_by_device.erase(owned);
    }
    channels.erase(it);
    return SStatus();
}

SStatus KqCache::query_channels(const ChannelFn& fn, const ChannelQueryWhere& where) {
    // Read before the channel lock is taken: the two locks are never held together.
    const bool online = device_online(where.device_id);
    ReadLockGuard guard(&channel_lock);
    auto owned = channels_by_device.find(where.device_id);
    // An unknown device or a null fn returns success with no calls. The online flag read above may
    // have changed since device_lock was released.
    if (owned == channels_by_device.end() || !fn) return SStatus();
    for (const jz::GbsChannel* stored : owned->second) {
        // The copy carries the device's current online flag; the stored row is not written.
        jz::GbsChannel row = *stored;
        row.set_device_online(online);
        fn(row);
    }
    return SStatus();
}

SStatus KqCache::count_channels(const ChannelQueryWhere& where, int32_t* count) {
    *count = 0;
    ReadLockGuard guard(&channel_lock);
    // An empty device id counts every channel of every device.
    if (where.device_id.empty()) {
        *count = static_cast<int32_t>(channels.size());
        return SStatus();
    }
    auto owned = channels_by_device.find(where.device_id);
    if (owned != channels_by_device.end()) *count = static_cast<int32_t>(owned->second.size());
    return SStatus();
}

SStatus KqCache::get_channel(jz::GbsChannel* channel) {
    {
        ReadLockGuard guard(&channel_lock);
        auto it = channels.find(channel->id());
        // A row of the same id under another device is not this device's channel.
        if (it == channels.end() || (!channel->device_id().empty() && it->second->device_id() != channel->device_id())) {
            // On a miss or a device mismatch the status is still success and *channel stays as the
            // caller filled it.
            return SStatus();
        }
        *channel = *it->second;
    }
    // Read after the channel lock is released, so no two locks are held together.
    channel->set_device_online(device_online(channel->device_id()));
    return SStatus();
}

SStatus KqCache::get_channel_device_id(const std::string& channel_id, std::string* device_id) {
    ReadLockGuard guard(&channel_lock);
    auto it = channels.find(channel_id);
    // An unknown channel leaves *device_id untouched and still returns success.
    if (it != channels.end()) *device_id = it->second->device_id();
    return SStatus();
}

// The url is not stored.
SStatus KqCache::set_channel_snap_url(const std::string&, const std::string&, const std::string&) {
    return SStatus();
}

SStatus KqCache::set_channel_status(const std::string& device_id, const std::string& channel_id,
                                    const std::string& status) {
    WriteLockGuard guard(&channel_lock);
    auto it = channels.find(channel_id);
    // An unknown channel and a channel owned by another device both return the missing-device
    // status.
    if (it == channels.end() || it->second->device_id() != device_id) return missing_device();
    it.value()->set_status(status);
    return SStatus();
}

// Media services are not kept in this store; these calls succeed without effect.
SStatus KqCache::save_media_service(const jz::MediaService&) { return SStatus(); }

SStatus KqCache::remove_media_service(const std::string&) { return SStatus(); }

SStatus KqCache::update_media_service_sip_config(const std::string&, const jz::media::SipConfig&) {
    return SStatus();
}

SStatus KqCache::update_media_service_config(const std::string&, const jz::media::ConfigInfo&) {
    return SStatus();
}
