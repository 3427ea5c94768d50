/*
 * Implements the process-wide store as a thin forwarder. Each operation takes its own owning copy
 * of the current KqCache, fails with missing_store() when there is none, and otherwise returns the
 * same-named cache call. init installs a fresh empty cache and uninit installs an empty pointer,
 * both through atomic shared_ptr stores. The reserved slots are generated by macro and forwarded
 * like the rest.
 */
#include "cache/db_impl.h"

#include <atomic>

#include "cache/kq_cache.h"

DBImpl::~DBImpl() {}

// Start-up entry point: passes a default-constructed parameter to the overriding init, which
// ignores it, so the result is always success.
SStatus DBImpl::init() {
    jz::GbsDBParam param;
    return init(param);
}

SStatus DBImpl::init(const jz::GbsDBParam&) {
    // atomic_store makes the new cache visible to concurrent callers of current(). Calling init
    // again drops the earlier cache's contents, while calls already holding it finish against the
    // old one.
    std::atomic_store(&cache, std::make_shared<KqCache>());
    return SStatus();
}

// After this every operation returns missing_store(); the old cache is destroyed only when the
// last running call releases its copy.
void DBImpl::uninit() { std::atomic_store(&cache, std::shared_ptr<KqCache>()); }

// Returns an owning copy, not a reference; that copy keeps the cache alive through a call that
// races with uninit.
std::shared_ptr<KqCache> DBImpl::current() const { return std::atomic_load(&cache); }

// Forwards one operation to the current cache, or fails when there is none.
#define AMB_FORWARD(call)                                   \
    do {                                                    \
        std::shared_ptr<KqCache> store = current();         \
        if (!store) return missing_store();                 \
        return store->call;                                 \
    } while (0)

// Each forwarder returns the cache's status unchanged. The macro returns inside its do-while on
// both paths, so no path falls off the end.
SStatus DBImpl::add_device(const jz::GbsDevice& device) { AMB_FORWARD(add_device(device)); }

SStatus DBImpl::add_registered_device(const jz::GbsDevice& device) {
    AMB_FORWARD(add_registered_device(device));
}

SStatus DBImpl::remove_device(const std::string& device_id) { AMB_FORWARD(remove_device(device_id)); }

SStatus DBImpl::query_devices(const DeviceFn& fn, const DeviceQueryWhere& where) {
    AMB_FORWARD(query_devices(fn, where));
}

// Outside DB's virtual table, yet forwarded the same way, so before init or after uninit it also
// fails with missing_store().
SStatus DBImpl::query_device_page(const DeviceFn& fn, const DeviceQueryWhere& where) {
    AMB_FORWARD(query_device_page(fn, where));
}

SStatus DBImpl::device_page_json(const DeviceQueryWhere& where, std::string* out, int32_t* rows) {
    AMB_FORWARD(device_page_json(where, out, rows));
}

SStatus DBImpl::count_devices(const DeviceQueryWhere& where, int32_t* count) {
    AMB_FORWARD(count_devices(where, count));
}

SStatus DBImpl::set_device_stream_mode(const std::string& device_id, int32_t mode) {
    AMB_FORWARD(set_device_stream_mode(device_id, mode));
}

SStatus DBImpl::set_device_auth_type(const std::string& device_id, int32_t type) {
    AMB_FORWARD(set_device_auth_type(device_id, type));
}

SStatus DBImpl::get_device_stream_mode(const std::string& device_id, int32_t* mode) {
    AMB_FORWARD(get_device_stream_mode(device_id, mode));
}

SStatus DBImpl::get_device_auth_type(const std::string& device_id, int32_t* type) {
    AMB_FORWARD(get_device_auth_type(device_id, type));
}

SStatus DBImpl::update_device_info(const jz::GbsDevice& device) { AMB_FORWARD(update_device_info(device)); }

SStatus DBImpl::set_device_online(const jz::GbsDevice& device) { AMB_FORWARD(set_device_online(device)); }

SStatus DBImpl::device_keepalive(const jz::GbsDevice& device) { AMB_FORWARD(device_keepalive(device)); }

SStatus DBImpl::update_device_catalog(const jz::GbsDevice& device) {
    AMB_FORWARD(update_device_catalog(device));
}

SStatus DBImpl::set_device_offline(const std::string& device_id) { AMB_FORWARD(set_device_offline(device_id)); }

SStatus DBImpl::set_device_subscribe(const jz::GbsDevice& device) { AMB_FORWARD(set_device_subscribe(device)); }

SStatus DBImpl::add_channel(const jz::GbsChannel& channel) { AMB_FORWARD(add_channel(channel)); }

// Unlike add_channel, this is not a virtual slot, so callers that reach the store through a DB
// pointer cannot call it.
SStatus DBImpl::refresh_channel(const jz::GbsChannel& channel) { AMB_FORWARD(refresh_channel(channel)); }

SStatus DBImpl::remove_channel(const jz::GbsChannel& channel) { AMB_FORWARD(remove_channel(channel)); }

SStatus DBImpl::query_channels(const ChannelFn& fn, const ChannelQueryWhere& where) {
    AMB_FORWARD(query_channels(fn, where));
}

SStatus DBImpl::count_channels(const ChannelQueryWhere& where, int32_t* count) {
    AMB_FORWARD(count_channels(where, count));
}

SStatus DBImpl::get_channel(jz::GbsChannel* channel) { AMB_FORWARD(get_channel(channel)); }

SStatus DBImpl::set_channel_status(const std::string& device_id, const std::string& channel_id,
                                   const std::string& status) {
    AMB_FORWARD(set_channel_status(device_id, channel_id, status));
}

SStatus DBImpl::get_channel_device_id(const std::string& channel_id, std::string* device_id) {
    AMB_FORWARD(get_channel_device_id(channel_id, device_id));
}

SStatus DBImpl::set_channel_snap_url(const std::string& device_id, const std::string& channel_id,
                                     const std::string& url) {
    AMB_FORWARD(set_channel_snap_url(device_id, channel_id, url));
}

SStatus DBImpl::save_media_service(const jz::MediaService& service) { AMB_FORWARD(save_media_service(service)); }

SStatus DBImpl::remove_media_service(const std::string& service_id) {
    AMB_FORWARD(remove_media_service(service_id));
}

SStatus DBImpl::update_media_service_sip_config(const std::string& service_id, const jz::media::SipConfig& sip) {
    AMB_FORWARD(update_media_service_sip_config(service_id, sip));
}

SStatus DBImpl::update_media_service_config(const std::string& service_id, const jz::media::ConfigInfo& config) {
    AMB_FORWARD(update_media_service_config(service_id, config));
}

// Defines each reserved slot as a pass-through of its four intptr_t arguments, so what a slot does
// is decided by KqCache.
#define AMB_DBIMPL_RESERVED(n)                                                     \
    SStatus DBImpl::reserved##n(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { \
        AMB_FORWARD(reserved##n(a, b, c, d));                                      \
    }
// Slots 26 to 29 and 32 lie between named operations and are listed by hand. The tail macro
// expands to 35 through 75, so every reserved slot of DB gets a definition.
AMB_DBIMPL_RESERVED(26)
AMB_DBIMPL_RESERVED(27)
AMB_DBIMPL_RESERVED(28)
AMB_DBIMPL_RESERVED(29)
AMB_DBIMPL_RESERVED(32)
AMB_DB_RESERVED_TAIL(AMB_DBIMPL_RESERVED)
#undef AMB_DBIMPL_RESERVED
#undef AMB_FORWARD
