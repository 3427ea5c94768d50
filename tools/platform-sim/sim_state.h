#pragma once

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

    // The fault to apply to this call of `full_method` ("pkg.Service.Method"), if one is scripted;
    // also records the call, and its request through `keep` (may be empty) in the same step, unless a
    // busy fault refuses it unread. Takes one use of a fault with a count.
    std::optional<Fault> begin_call(const std::string& full_method, const std::string& peer,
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
