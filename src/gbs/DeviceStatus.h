#pragma once

#include <gflags/gflags_declare.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <tsl/robin_map.h>

#include "sip/KqSipContext.h"
#include "sip/KqSipEvent.h"

DECLARE_int32(device_heartbeat_timeout_s);

// Runtime state of one registered device: where it was last heard from, through which SIP context,
// when it registered and for how long, and when it last sent a heartbeat.
//
// Always held by std::shared_ptr; a holder may keep a record after the manager has dropped it. Every
// accessor is safe from any thread: the fields are guarded by the record's own mutex.
class DeviceStatus {
public:
    using Clock = std::chrono::steady_clock;

    DeviceStatus(const std::string& device_id, const std::string& ip, uint16_t port, int32_t expires,
                 KqSipContext::WPtr context);

    // A new registration: address, expiry and context replaced; all three times reset.
    void update(const std::string& ip, uint16_t port, int32_t expires, KqSipContext::WPtr context);
    // A heartbeat: context and heartbeat time are refreshed. The address stays the one of the last
    // registration, and the registration never gets longer through heartbeats.
    void updateHeartbeat(KqSipContext::WPtr context);

    // expires > 0, the heartbeat is younger than device_heartbeat_timeout_s and the registration has
    // not run out (both bounds strict).
    bool is_alive() const;
    bool is_alive_at(Clock::time_point now) const;
    // How long from `now` the device stays alive without another heartbeat or registration; zero when
    // it is not alive.
    Clock::duration alive_for(Clock::time_point now) const;

    const std::string& get_device_id() const { return device_id_; }
    // "sip:<id>@<ip>:<port>"
    std::string get_sip_uri() const;
    std::string get_ip() const;
    uint16_t get_port() const;
    int32_t get_expires() const;
    KqSipContext::WPtr get_sip_context() const;
    Clock::time_point get_last_heartbeat() const;
    // "tcp" for a live TCP context, otherwise "udp".
    std::string get_transport() const;
    // "ON" or "OFF".
    std::string get_status() const;
    // Local wall-clock time of the last registration, "%Y-%m-%d %H:%M:%S"; "" when it cannot be converted.
    std::string get_register_time() const;

private:
    const std::string device_id_;
    mutable std::mutex mutex_;
    std::string ip_;
    uint16_t port_;
    int32_t expires_;
    KqSipContext::WPtr context_;
    Clock::time_point last_heartbeat_;
    Clock::time_point register_time_;
    std::chrono::system_clock::time_point register_system_time_;
};

// `event`'s request is the registered device's own, accepted (never call it for a refused one): over
// TCP, the connection it came on starts its idle time again and stays open, whatever the SIP port's idle
// time-out, for as long as `status` stays alive without another heartbeat (a registered device keeps
// alive on it once a minute or so). Null or a status no longer alive ends the hold. Nothing over UDP.
void hold_device_connection(const std::shared_ptr<KqSipEvent>& event, const DeviceStatus* status);

// The runtime records of all registered devices, by device id. The device manager is its only writer.
// Safe from any thread.
class DeviceStatusManager {
public:
    using OfflineCallback = std::function<void(const std::string& device_id)>;

    void set_offline_callback(OfflineCallback callback);

    // Records a registration (id and ip not empty, port > 0): inserts a record or updates the existing
    // one in place, so every holder sees the new values.
    void update_device_status(const std::string& device_id, const std::string& ip, uint16_t port,
                              int32_t expires, KqSipContext::WPtr context);
    // Refreshes the heartbeat of a recorded device; an unknown id is ignored.
    void update_heartbeat(const std::string& device_id, KqSipContext::WPtr context);
    // Empty when the id has no record.
    std::shared_ptr<DeviceStatus> get_device_status(const std::string& device_id);
    // Erases the record and runs the offline callback on a background task, also when there was no
    // record. The callback is skipped when the device has registered again by the time it would run.
    void remove_device_status(const std::string& device_id);
    // Erases every record that is no longer alive, then runs the offline callback for each on the
    // calling thread (outside the lock), skipping a device that has registered again meanwhile.
    // Heartbeats go on while the records are scanned; the ones found expired are erased afterwards
    // in short batches, each only if it is still the same record and still not alive.
    void check_device();

    size_t size();

    // For tests: the steady clock check_device reads.
    void set_clock(std::function<DeviceStatus::Clock::time_point()> now);

private:
    OfflineCallback callback();
    DeviceStatus::Clock::time_point now();

    // Shared for lookups and heartbeats (a record guards its own fields), exclusive for inserting and
    // erasing, so the sweep over every record never stalls the keepalives.
    std::shared_mutex lock_;
    tsl::robin_map<std::string, std::shared_ptr<DeviceStatus>> map_;
    std::mutex callback_mutex_;
    OfflineCallback offline_callback_;
    std::function<DeviceStatus::Clock::time_point()> clock_;
};
