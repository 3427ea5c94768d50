// The media-server registry: configuration at start-up, heartbeats, the periodic checks, selection.
#include "gbs/GbsMediaManager.h"

#include <gflags/gflags.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/kq_log.h"
#include "config/config.h"
#include "gbs/MediaInviteLegs.h"

// Read once by init, which multiplies it by 1000 for the timer period in milliseconds; the default
// 30 gives a check every 30000 ms.
DEFINE_int32(service_check_interval_s, 30, "check service platform info, interval(s)");
// Compared with a strict greater-than, so a heartbeat with exactly 20000 streams is accepted and
// one with 20001 is refused.
DEFINE_int32(heartbeat_max_streams, 20000,
             "streams one media-server heartbeat may report; a heartbeat reporting more is refused");

namespace {

// Streams of one heartbeat whose lines are written one by one.
constexpr int kHeartbeatLoggedStreams = 100;

// Which manager may be used by work that outlives the call that started it.
std::shared_mutex g_lifetime_mutex;
// Set by the constructor and cleared by the destructor under the exclusive lock; with_instance
// reads it under the shared lock, so a destructor waits for any fn still running.
GbsMediaManager* g_instance = nullptr;

// Returns the fallback for empty text, text with no digits, trailing characters, a range error or
// a value outside int32. For example, "8080" gives 8080, "80x" gives the fallback, and " 80" gives
// 80 because strtol skips leading blanks.
int32_t to_int(const std::string& text, int32_t fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    // strtol only sets errno on failure, so it is cleared first; a value left over from an earlier
    // call would otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The int32 bounds matter where long is 64 bits: "3000000000" parses without error but still
    // falls back.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int32_t>(value);
}

}  // namespace

GbsMediaManager::GbsMediaManager() {
    // The gauge's function captures this and reads _sessions under the session lock, so it must
    // not outlive the table; the destructor resets it explicitly.
    _session_count = std::make_unique<runtime::Gauge>("media_session", "count", [this] {
        ReadLockGuard lock(&_session_lock);
        return static_cast<int64_t>(_sessions.size());
    });
    std::unique_lock<std::shared_mutex> lock(g_lifetime_mutex);
    // When two managers are constructed, the later one is the one with_instance hands out.
    g_instance = this;
}

GbsMediaManager::~GbsMediaManager() {
    {
        std::unique_lock<std::shared_mutex> lock(g_lifetime_mutex);
        // Clears the pointer only when it still names this manager, so a manager constructed later
        // stays registered.
        if (g_instance == this) g_instance = nullptr;
    }
    _session_count.reset();
}

bool GbsMediaManager::with_instance(const std::function<void(GbsMediaManager*)>& fn) {
    std::shared_lock<std::shared_mutex> lock(g_lifetime_mutex);
    if (g_instance == nullptr) return false;
    // fn runs while the shared lock is held, so it must not construct or destroy a manager: that
    // needs the exclusive lock and would deadlock.
    fn(g_instance);
    return true;
}

SStatus GbsMediaManager::init() {
    const kestrolan::kq::SMSConfigInfo& sms = *SingleT<Config>::constructor()->getSMSConfig();
    jz::MediaService record;
    record.set_id(sms.id());
    // The same id and private address are used for the server record and its SIP configuration.
    record.set_ip(sms.private_ip());
    record.set_port(to_int(sms.port(), 9911));
    record.set_healthy(true);

    jz::media::SipConfig sip;
    sip.set_id(sms.id());
    sip.set_realm(sms.domain());
    sip.set_ip(sms.private_ip());
    sip.set_port(to_int(sms.sip_port(), 5070));

    jz::media::ConfigInfo config;
    // The WAN address falls back to the private one when no public address is configured.
    config.set_wan_ip(sms.public_ip().empty() ? sms.private_ip() : sms.public_ip());
    config.set_http_port(to_int(sms.http_port(), 80));
    config.set_rtmp_port(to_int(sms.rtmp_port(), 1935));
    config.set_rtsp_port(to_int(sms.rtsp_port(), 554));

    {
        WriteLockGuard lock(&_service_lock);
        // operator[] replaces an entry with the same id, unlike add_media_service, which refuses
        // it; a second init replaces the server.
        _services[record.id()] = std::make_shared<MediaService>(record, sip, config);
    }
    LOG(INFO) << "add media service: " << record.ShortDebugString();
    register_this(FLAGS_service_check_interval_s * 1000);
    return SStatus();
}

void GbsMediaManager::release() {
    std::map<std::string, std::shared_ptr<MediaSessionBase>> sessions;
    {
        WriteLockGuard lock(&_session_lock);
        // The table is swapped out under the lock, so stop runs without the lock held, and later
        // lookups find an empty table.
        sessions.swap(_sessions);
    }
    // What is still open at shutdown, for whoever watches the gateway stop: once every view has been
    // stopped (and the far ends have answered), all of it is zero.
    std::printf("media at shutdown: sessions %zu, legs %lld (waiting for a final answer %zu), closures %lld\n",
                sessions.size(), static_cast<long long>(VideoInviteLeg::live()), VideoInviteLeg::lingering(),
                static_cast<long long>(GbsMediaClosure::open_count()));
    std::fflush(stdout);
    // Each session is stopped with a null completion.
    for (const auto& entry : sessions) entry.second->stop(nullptr);
}

size_t GbsMediaManager::cancel_pending_starts() {
    std::map<std::string, std::shared_ptr<MediaSessionBase>> sessions;
    {
        ReadLockGuard lock(&_session_lock);
        // Works on a copy; sessions stopped or replaced meanwhile are handled by _fail_start and
        // by the identity check in _stop_session.
        sessions = _sessions;
    }
    size_t cancelled = 0;
    for (const auto& entry : sessions) {
        // Answered first, so the caller hears why; a set-up that ends meanwhile finds no start to finish.
        if (!entry.second->_fail_start(SStatus(100, "网关正在关闭，媒体请求已取消"))) continue;
        ++cancelled;
        _stop_session(entry.first, entry.second);
    }
    if (cancelled > 0) LOG(INFO) << "media starts answered and cancelled at shutdown: " << cancelled;
    return cancelled;
}

SStatus GbsMediaManager::add_media_service(const std::shared_ptr<MediaService>& service) {
    WriteLockGuard lock(&_service_lock);
    // emplace leaves an existing entry untouched and reports it through `.second`.
    if (!_services.emplace(service->id(), service).second) return SStatus(3, "exist");
    return SStatus();
}

std::shared_ptr<MediaService> GbsMediaManager::find_media_service(const std::string& id) {
    ReadLockGuard lock(&_service_lock);
    auto it = _services.find(id);
    return it == _services.end() ? nullptr : it->second;
}

SStatus GbsMediaManager::heartbeat(const jz::media::HeartbeatInfo& info, jz::media::HeartbeatInfoRes* res) {
    const std::string& sid = info.sys().sid();
    KQLOG_DEBUG << "heartbeat, sid: " << sid;
    if (sid.empty()) {
        LOG(ERROR) << "heartbeat fail, sid is empty";
        return SStatus(2, "no sid");
    }
    if (info.media_size() > FLAGS_heartbeat_max_streams) {
        // Refused before anything is done with it: no server is marked alive and no stream looked up.
        LOG(WARNING) << "heartbeat refused, " << info.media_size() << " streams, at most "
                     << FLAGS_heartbeat_max_streams;
        return SStatus(2, "too many streams in one heartbeat: " + std::to_string(info.media_size()) +
                              ", at most " + std::to_string(FLAGS_heartbeat_max_streams));
    }
    {
        // Only a read lock is held while the server's own heartbeat and configuration calls run,
        // so no server can be added or replaced during them.
        ReadLockGuard lock(&_service_lock);
        auto it = _services.find(sid);
        if (it == _services.end()) return SStatus(4, "service not exist");
        MediaService& service = *it->second;
        service.heartbeat(info.sys().pid());
        // Until the SIP configuration is complete, both configuration requests are sent again on
        // every heartbeat, with null arguments.
        if (!service.is_sip_config_complete()) {
            service.sip_config_operation(nullptr, nullptr, nullptr);
            service.config_operation(nullptr, nullptr, nullptr);
        }
    }
    KQLOG_DEBUG << "heartbeat, 媒体流大小 " << info.media_size();
    {
        // Every running session's key on standard output is for a person watching a few streams; with
        // many it is only written when asked for (verbose logging).
        std::vector<std::string> keys = session_keys();
        std::printf("\33[32m[INFO %s:%d %s()] => 当前媒体流[size:%zu]\33[0m\r\n", __FILE__, __LINE__, "heartbeat",
                    keys.size());
        if (VLOG_IS_ON(2)) {
            for (const auto& key : keys) {
                std::printf("\33[32m[INFO %s:%d %s()] => stream: %s\33[0m\r\n", __FILE__, __LINE__, "heartbeat",
                            key.c_str());
            }
        }
        std::fflush(stdout);
    }
    // The lines of each stream are written for the first streams of a heartbeat only; the rest are
    // counted in one line, so a server reporting many streams does not flood the logs.
    int index = 0;
    int unlogged_closed = 0;
    for (const auto& tuple : info.media()) {
        const std::string key =
            _make_stream_key(tuple.device_id(), tuple.channel_id(), tuple.ssrc(), tuple.download(), tuple.audio());
        // With 150 streams, index 0 to 99 log their own lines and the remaining 50 are only
        // counted.
        const bool log = index++ < kHeartbeatLoggedStreams;
        if (log) KQLOG_INFO << "media heartbeat, key: " << key;
        std::shared_ptr<MediaSessionBase> session = find_session(key);
        // The lambda captures by reference and runs only within this iteration; it adds the
        // stream's tuple to the answer with close set.
        auto close = [&] {
            auto* entry = res->add_media();
            *entry->mutable_tuple() = tuple;
            entry->set_close(true);
            if (!log) ++unlogged_closed;
        };
        if (!session) {
            if (log) KQLOG_WARN << "media heartbeat, session not exist, key: " << key;
            close();
            continue;
        }
        std::shared_ptr<MediaService> owner = session->get_service();
        // A session without a server is neither touched nor answered with close.
        if (!owner) {
            if (log) KQLOG_INFO << "media heartbeat, service not exist, key: " << key;
            continue;
        }
        if (owner->id() != sid) {
            // Another server carries this session: its report says nothing about our stream.
            if (log) KQLOG_WARN << "media heartbeat, service is other, key: " << key;
            close();
            continue;
        }
        if (log) KQLOG_INFO << "media heartbeat, session exist, key: " << key;
        // Touching the session is the only effect a matching report has on it.
        session->touch();
        if (log) KQLOG_INFO << "media heartbeat, service is self, key: " << key;
    }
    // With 150 streams, unlogged is 50; the summary line is a warning when any of those 50 were
    // answered with close.
    if (const int unlogged = info.media_size() - kHeartbeatLoggedStreams; unlogged > 0) {
        KQLOG(unlogged_closed > 0 ? KqLogWrapper::kWarn : KqLogWrapper::kInfo)
            << "media heartbeat, " << unlogged << " more streams not logged one by one, " << unlogged_closed
            << " of them answered with close";
    }
    return SStatus();
}

void GbsMediaManager::timer_callback() {
    VLOG(2) << "media, timer callback...";
    _check_media_service();
    _check_media_session();
}

void GbsMediaManager::_check_media_service() {
    std::vector<std::shared_ptr<MediaService>> services;
    {
        ReadLockGuard lock(&_service_lock);
        for (const auto& entry : _services) services.push_back(entry.second);
    }
    for (const auto& service : services) {
        // Only unhealthy servers are asked to update their platform information; healthy ones are
        // skipped.
        if (!service->healthy()) service->update_platform();
    }
}

void GbsMediaManager::_check_media_session() {
    std::map<std::string, std::shared_ptr<MediaSessionBase>> sessions;
    {
        ReadLockGuard lock(&_session_lock);
        sessions = _sessions;
    }
    for (const auto& entry : sessions) {
        if (entry.second->healthy()) continue;
        if (!_erase_session(entry.first, entry.second)) continue;  // stopped or replaced meanwhile
        // Stopped only after its own entry was erased, outside the lock, with no completion.
        entry.second->stop(nullptr);
        KQLOG_INFO << "media session remove, key: " << entry.first;
    }
}

void GbsMediaManager::set_selection_hook(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(_hook_mutex);
    _selection_hook = std::move(fn);
}

std::shared_ptr<MediaService> GbsMediaManager::_select_media_service() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(_hook_mutex);
        // The hook is copied under its mutex and run outside it, so a hook that blocks does not
        // stop set_selection_hook or other selections from reading it.
        hook = _selection_hook;
    }
    if (hook) hook();
    ReadLockGuard lock(&_service_lock);
    std::shared_ptr<MediaService> candidate;
    for (const auto& entry : _services) {
        const std::shared_ptr<MediaService>& service = entry.second;
        if (!service->is_sip_config_complete() || !service->healthy()) continue;
        // use_count counts every holder of the server, including the table entry and each session
        // it was set on. With counts of 3 and 5, the 5 wins; on a tie the earlier one in the
        // unordered robin_map iteration stays.
        if (!candidate || service.use_count() > candidate.use_count()) candidate = service;
    }
    return candidate;
}
