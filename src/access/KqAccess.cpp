#include "access/KqAccess.h"

#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include "gbs/GbsDeviceManager.h"

DEFINE_string(sid, "", "service sid");

namespace {

// Hands the device manager's reports to the access singleton. The manager sits below this module, so
// it only knows the sink interface.
class AccessEventSink : public GbsDeviceEventSink {
public:
    explicit AccessEventSink(KqAccess* access) : access_(access) {}
    void on_event(const kq::access::Event& event) override { access_->on_event(event); }
    SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info) override {
        return access_->gb_device_operation(info);
    }

private:
    KqAccess* access_;
};

}  // namespace

KqAccess::~KqAccess() = default;

SStatus KqAccess::init() {
    notify_.init();
    GbsDeviceManager::set_event_sink(std::make_shared<AccessEventSink>(this));
    register_this(5000);
    return SStatus();
}

void KqAccess::release() {
    // Cameras still moving get their stop now, while the SIP side can still reach them; the timer thread
    // that would have sent it stops later in the shutdown and drops what is pending.
    if (ptz_made_.load(std::memory_order_acquire)) {
        if (const size_t sent = ptz_stops_->shutdown(); sent > 0) LOG(INFO) << "sent " << sent << " pending ptz stops";
    }
    notify_.release();
    GbsDeviceManager::set_event_sink(nullptr);
}

void KqAccess::timer_callback() {
    std::call_once(start_once_, [this] { start_ = std::chrono::steady_clock::now(); });
    auto running =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    kq::access::AccessInfo access;
    access.set_device_count(0);
    kq::access::SystemInfo sys;
    sys.set_sid(FLAGS_sid);
    sys.set_running_time(static_cast<int32_t>(running.count()));
    notify_.heartbeat(access, sys);
}

void KqAccess::on_event(const kq::access::Event& event) { notify_.send_event(event); }

SStatus KqAccess::gb_device_operation(const kestrolan::kq::GBDeviceInfo& info) {
    return notify_.gb_device_operation(info);
}
