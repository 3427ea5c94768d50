/*
 * Keeps one lock-guarded record per registered device, plus a map of them that registrations,
 * removals and expiry sweeps maintain. A registration creates a record or updates it in place,
 * while a heartbeat only refreshes the record's context and heartbeat time. A device is alive
 * until the earlier of two deadlines: its last heartbeat plus device_heartbeat_timeout_s, and its
 * registration time plus expires. check_device scans under a shared lock, re-checks each lapsed
 * record under short exclusive holds, then runs the offline callback outside any lock.
 * hold_device_connection turns a record's remaining lifetime into a connection hold in
 * milliseconds.
 */
#include "gbs/DeviceStatus.h"

#include <assert.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "common/kq_log.h"
#include "runtime/bthread_task.h"

// With the default, a device registered for 3600 s that stops sending heartbeats stays alive only
// 180 s past its last one.
DEFINE_int32(device_heartbeat_timeout_s, 180, "device heartbeat timeout(s)");

namespace {
// The protocol value get_transport reports as "tcp"; any other value, or no live context, reads as
// "udp".
constexpr int32_t kTcpProtocol = 6;
}

// register_time_ is initialised from last_heartbeat_, so both deadlines start at the same steady
// instant; this relies on last_heartbeat_ being declared before it. The system-clock copy is used
// only for get_register_time.
DeviceStatus::DeviceStatus(const std::string& device_id, const std::string& ip, uint16_t port,
                           int32_t expires, KqSipContext::WPtr context)
    : device_id_(device_id),
      ip_(ip),
      port_(port),
      expires_(expires),
      context_(std::move(context)),
      last_heartbeat_(Clock::now()),
      register_time_(last_heartbeat_),
      register_system_time_(std::chrono::system_clock::now()) {}

// Both times are reset, so a re-registration restarts both deadlines even when the last heartbeat
// was long ago.
void DeviceStatus::update(const std::string& ip, uint16_t port, int32_t expires, KqSipContext::WPtr context) {
    std::lock_guard<std::mutex> guard(mutex_);
    ip_ = ip;
    port_ = port;
    expires_ = expires;
    context_ = std::move(context);
    last_heartbeat_ = Clock::now();
    register_time_ = last_heartbeat_;
    register_system_time_ = std::chrono::system_clock::now();
}

// Only the heartbeat deadline moves, so heartbeats cannot outlast the registration's expires.
void DeviceStatus::updateHeartbeat(KqSipContext::WPtr context) {
    std::lock_guard<std::mutex> guard(mutex_);
    context_ = std::move(context);
    last_heartbeat_ = Clock::now();
}

bool DeviceStatus::is_alive() const { return is_alive_at(Clock::now()); }

bool DeviceStatus::is_alive_at(Clock::time_point now) const { return alive_for(now) > Clock::duration::zero(); }

// Example: expires 60, timeout 180, heartbeat 10 s ago, registered 50 s ago; the heartbeat
// deadline is now+170, the register deadline is now+10, and the result is 10 s. An expires of 0 or
// less gives zero at once.
DeviceStatus::Clock::duration DeviceStatus::alive_for(Clock::time_point now) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (expires_ <= 0) {
        return Clock::duration::zero();
    }
    const auto heartbeat_deadline = last_heartbeat_ + std::chrono::seconds(FLAGS_device_heartbeat_timeout_s);
    const auto register_deadline = register_time_ + std::chrono::seconds(expires_);
    const auto end = std::min(heartbeat_deadline, register_deadline);
    // An end equal to now gives zero, so a device is already not alive at the exact deadline.
    return end > now ? end - now : Clock::duration::zero();
}

std::string DeviceStatus::get_sip_uri() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return "sip:" + device_id_ + "@" + ip_ + ":" + std::to_string(port_);
}

std::string DeviceStatus::get_ip() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ip_;
}

uint16_t DeviceStatus::get_port() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return port_;
}

int32_t DeviceStatus::get_expires() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return expires_;
}

DeviceStatus::Clock::time_point DeviceStatus::get_last_heartbeat() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_heartbeat_;
}

KqSipContext::WPtr DeviceStatus::get_sip_context() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return context_;
}

std::string DeviceStatus::get_transport() const {
    // A context that has gone away locks to null and falls through to "udp".
    auto context = get_sip_context().lock();
    return context && context->getProtocol() == kTcpProtocol ? "tcp" : "udp";
}

std::string DeviceStatus::get_status() const { return is_alive() ? "ON" : "OFF"; }

std::string DeviceStatus::get_register_time() const {
    // The time is copied under the lock and formatted outside it, so the conversion never holds
    // mutex_.
    std::chrono::system_clock::time_point when;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        when = register_system_time_;
    }
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        return "";
    }
    // 32 bytes holds the 19 characters of the format plus the terminator; strftime returns 0 when
    // it does not fit, which gives "".
    char text[32];
    if (strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "";
    }
    return text;
}

void hold_device_connection(const std::shared_ptr<KqSipEvent>& event, const DeviceStatus* status) {
    // A null event or a zero connection id means there is no connection to hold.
    const uint64_t conn = event ? event->getEventConnection() : 0;
    if (conn == 0) return;
    std::shared_ptr<KqSipContext> context = event->getSipContext().lock();
    if (!context) return;
    // A null status or a record that is no longer alive gives zero. The millisecond cast
    // truncates, so 9.9996 s becomes 9999.
    const auto left = status ? status->alive_for(DeviceStatus::Clock::now()) : DeviceStatus::Clock::duration::zero();
    context->holdConnection(conn, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

void DeviceStatusManager::set_offline_callback(OfflineCallback callback) {
    std::lock_guard<std::mutex> guard(callback_mutex_);
    offline_callback_ = std::move(callback);
}

void DeviceStatusManager::set_clock(std::function<DeviceStatus::Clock::time_point()> now) {
    std::lock_guard<std::mutex> guard(callback_mutex_);
    clock_ = std::move(now);
}

DeviceStatus::Clock::time_point DeviceStatusManager::now() {
    std::lock_guard<std::mutex> guard(callback_mutex_);
    // With no test clock set, this is the steady clock.
    return clock_ ? clock_() : DeviceStatus::Clock::now();
}

// Returns a copy, so the callback runs without callback_mutex_ held.
DeviceStatusManager::OfflineCallback DeviceStatusManager::callback() {
    std::lock_guard<std::mutex> guard(callback_mutex_);
    return offline_callback_;
}

void DeviceStatusManager::update_device_status(const std::string& device_id, const std::string& ip,
                                               uint16_t port, int32_t expires, KqSipContext::WPtr context) {
    // These asserts vanish under NDEBUG, so release builds accept empty values.
    assert(!device_id.empty());
    assert(!ip.empty());
    assert(port > 0);
    KQLOG_DEBUG << "update device status: " << device_id;
    // Exclusive, because inserting into robin_map may move every entry.
    std::unique_lock<std::shared_mutex> guard(lock_);
    auto it = map_.find(device_id);
    if (it == map_.end()) {
        map_.emplace(device_id, std::make_shared<DeviceStatus>(device_id, ip, port, expires, std::move(context)));
    } else {
        it->second->update(ip, port, expires, std::move(context));
    }
}

void DeviceStatusManager::update_heartbeat(const std::string& device_id, KqSipContext::WPtr context) {
    assert(!device_id.empty());
    KQLOG_DEBUG << "update device status: " << device_id;
    // A shared hold is enough: the map is not changed, and the record's own mutex serialises the
    // field writes.
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = map_.find(device_id);
    if (it != map_.end()) {
        it->second->updateHeartbeat(std::move(context));
    }
}

std::shared_ptr<DeviceStatus> DeviceStatusManager::get_device_status(const std::string& device_id) {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = map_.find(device_id);
    // The returned pointer keeps the record usable after a later erase.
    return it == map_.end() ? nullptr : it->second;
}

void DeviceStatusManager::remove_device_status(const std::string& device_id) {
    KQLOG_DEBUG << "remove device status: " << device_id;
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        map_.erase(device_id);
    }
    // Erased before the callback is started, so a registration that arrives after this call is never
    // reported offline by it.
    OfflineCallback notify = callback();
    if (notify) {
        // The task captures this, so the manager must outlive it. The lookup runs when the task
        // does, not when it is started.
        BthreadTask::start([this, notify, device_id] {
            if (!get_device_status(device_id)) {
                notify(device_id);
            }
        });
    }
}

void DeviceStatusManager::check_device() {
    std::vector<std::shared_ptr<DeviceStatus>> expired;
    {
        // The time is read before lock_ is taken, so a test clock is never called under lock_.
        const auto now = this->now();
        std::shared_lock<std::shared_mutex> guard(lock_);
        for (const auto& entry : map_) {
            // The shared_ptrs keep each record valid after the shared hold ends.
            if (!entry.second->is_alive_at(now)) expired.push_back(entry.second);
        }
    }
    if (expired.empty()) return;

    // A heartbeat or registration that came in since the scan keeps its record; so does a record that
    // was replaced meanwhile. Batches keep each exclusive hold short when many devices lapse at once.
    constexpr size_t kEraseBatch = 256;
    std::vector<std::shared_ptr<DeviceStatus>> erased;
    erased.reserve(expired.size());
    // Example: 600 lapsed records give three exclusive holds, covering 0–255, 256–511 and 512–599.
    for (size_t begin = 0; begin < expired.size(); begin += kEraseBatch) {
        const size_t end = std::min(expired.size(), begin + kEraseBatch);
        // The time is read again for each batch, so a heartbeat that arrived during the scan keeps
        // its record.
        const auto now = this->now();
        std::unique_lock<std::shared_mutex> guard(lock_);
        for (size_t i = begin; i < end; ++i) {
            auto it = map_.find(expired[i]->get_device_id());
            // A record removed and registered again is a new object and fails the identity test. A
            // record updated in place stays the same object, and only the liveness check keeps it.
            if (it == map_.end() || it->second != expired[i] || it->second->is_alive_at(now)) continue;
            erased.push_back(std::move(expired[i]));
            map_.erase(it);
        }
    }
    // Logged after all holds are released.
    for (const auto& status : erased) CGLOG_WARN("[%s] erase", status->get_device_id().c_str());
    OfflineCallback notify = callback();
    if (!notify) {
        return;
    }
    for (const auto& status : erased) {
        if (get_device_status(status->get_device_id())) {
            continue;  // registered again since the sweep
        }
        // Runs on the calling thread, once per erased record.
        notify(status->get_device_id());
    }
}

size_t DeviceStatusManager::size() {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return map_.size();
}
