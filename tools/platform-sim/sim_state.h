#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_sim.pb.h"
#include "sm2.h"

// Everything the simulator's services share: the configured records, the keys, the scripted faults and
// what was recorded. Thread-safe.
namespace platform_sim {

class Relay;

class SimState {
public:
    // Loads keys named in config.cert (generating the platform key when none is named). false and *err
    // when a named file cannot be used.
    bool init(const SimConfig& config, std::string* err);
    void set_relay(Relay* relay) { relay_ = relay; }

    kestrolan::kq::GBConfigInfo gb() const;
    kestrolan::kq::SMSConfigInfo sms() const;
    std::vector<kestrolan::kq::DeviceInfo> devices() const;

    struct Call {
        std::optional<Fault> fault;  // the fault to apply, if one is scripted
        // Set while the call holds one of its fault's `max_in_flight` places: the caller gives it back
        // (decrements it) once the call was served.
        std::shared_ptr<std::atomic<int>> place;
    };
    // The fault to apply to this call of `full_method` ("pkg.Service.Method"); also records the call,
    // and its request through `keep` (may be empty) in the same step, unless the fault refuses it
    // unread (a busy fault, or one whose `max_in_flight` calls are all being served: then the fault
    // returned is busy, with the text of a server at its limit). Takes one use of a fault with a count.
    Call begin_call(const std::string& full_method, const std::string& peer,
                    const std::function<void(Recorded*)>& keep = nullptr);
    // Closes every caller connection (a dropped-connection fault).
    void drop_connections();

    Recorded recorded() const;
    Counts counts() const;
    void reset_recorded();
    void set_faults(const std::vector<Fault>& faults);

    std::shared_ptr<Sm2Key> platform_key() const { return platform_key_; }
    // The device's public key, or null for an unknown device.
    std::shared_ptr<Sm2Key> device_key(const std::string& gb_id) const;
    const std::string& sm2_id() const { return sm2_id_; }

private:
    mutable std::mutex mu_;
    SimConfig config_;
    struct Scripted {
        Fault fault;
        int left;  // uses left; <0 = unlimited
        // Calls being served under `fault.max_in_flight`; shared with them, so that a call outlives
        // the fault being replaced.
        std::shared_ptr<std::atomic<int>> serving = std::make_shared<std::atomic<int>>(0);
    };
    std::vector<Scripted> faults_;
    Recorded recorded_;
    uint32_t busy_refused_ = 0;

    std::shared_ptr<Sm2Key> platform_key_;
    std::map<std::string, std::shared_ptr<Sm2Key>> device_keys_;
    std::shared_ptr<Sm2Key> default_device_key_;
    std::string sm2_id_;
    Relay* relay_ = nullptr;
};

}  // namespace platform_sim
