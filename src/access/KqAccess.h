// KqAccess: the access singleton. Sends a heartbeat to the platform every 5000 ms, forwards the device
// events that the device manager raises, and reports device information to the discovery service,
// through its KqAccessNotify. Safe from any thread; the timer callback never overlaps itself.
#pragma once

#include <gflags/gflags_declare.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "access/KqAccessNotify.h"
#include "common/singleton.h"
#include "common/sstatus.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "runtime/repeated_timer.h"

DECLARE_string(sid);

// The sink of device events.
class KqDelegate {
public:
    virtual ~KqDelegate() = default;
    virtual void on_event(const kq::access::Event& event) = 0;
};

class KqAccess : public RepeatedTimerBase, public KqDelegate, public SingleT<KqAccess> {
public:
    KqAccess() = default;
    ~KqAccess() override;

    // Listens to channel changes, takes the device manager's events and registers the 5000 ms
    // heartbeat. Always success.
    SStatus init();
    // Stops listening to channel changes and device events; the heartbeat stops with the timer scan.
    void release();

    void timer_callback() override;
    void on_event(const kq::access::Event& event) override;
    SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info);

    KqAccessNotify& access_notify() { return notify_; }

private:
    KqAccessNotify notify_;
    std::once_flag start_once_;
    std::chrono::steady_clock::time_point start_;
};
