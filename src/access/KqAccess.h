// KqAccess: the access singleton. Sends a heartbeat to the platform every 5000 ms, forwards the device
// events that the device manager raises, and reports device information to the discovery service,
// through its KqAccessNotify. It also carries the operations of the access service: each checks its
// request, calls the device or media manager and answers in the response's context. An operation
// handed a `done` owns it and runs it exactly once, before it returns or later from another thread.
// Safe from any thread; the timer callback never overlaps itself.
#pragma once

#include <gflags/gflags_declare.h>

#include <google/protobuf/stubs/callback.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "access/KqAccessNotify.h"
#include "access/PtzStopScheduler.h"
#include "common/singleton.h"
#include "common/sstatus.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "runtime/repeated_timer.h"

DECLARE_string(sid);
DECLARE_int32(ptz_max_duration_ms);
DECLARE_int32(ptz_max_pending_per_device);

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
    // Sends the pending PTZ stops and refuses later moves; stops listening to channel changes and device
    // events; the heartbeat stops with the timer scan.
    void release();

    void timer_callback() override;
    void on_event(const kq::access::Event& event) override;
    SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info);

    KqAccessNotify& access_notify() { return notify_; }

    // ---- operations of the access service ----
    // Device add, remove and query and every channel operation below 5 answer 0 "ok" without effect.
    void _update_device(const kq::access::DeviceOpRequest* request, kq::access::DeviceOpResponse* response);
    // `caller` (may be null): the call's controller; a stream set up after its caller gave up is stopped
    // again (see GbsMediaClosure::set_caller).
    void _start_channel(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                        google::protobuf::Closure* done, const google::protobuf::RpcController* caller = nullptr);
    void _stop_channel(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                       google::protobuf::Closure* done);
    void _channel_status(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                         google::protobuf::Closure* done);
    // Starts the move at once and stops it after the duration (at least 500 ms, at most
    // ptz_max_duration_ms) on the timer thread; a newer move of the channel replaces the pending stop. A
    // move for a device that is not registered is answered "ok" and schedules nothing.
    void _ptz_control(const kq::access::PtzControlRequest* request, kq::access::PtzControlResponse* response);
    void _broadcast(const kq::access::BroadcastRequest* request, kq::access::BroadcastResponse* response,
                    google::protobuf::Closure* done);
    void _start_push_channel(const kq::access::AccessPushStreamOpRequest* request,
                             kq::access::AccessPushStreamOpResponse* response, google::protobuf::Closure* done);
    void _stop_push_channel(const kq::access::AccessPushStreamOpRequest* request,
                            kq::access::AccessPushStreamOpResponse* response);
    // Waits for the device's whole record list (or the query's failure or time-out).
    void _query_channel_record(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                               google::protobuf::Closure* done);
    // The asynchronous record query: start answers its request_id; status answers its progress.
    void _start_record_query(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                             google::protobuf::Closure* done);
    void _stop_record_query(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                            google::protobuf::Closure* done);
    void _record_query_status(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                              google::protobuf::Closure* done);

private:
    PtzStopScheduler& ptz_stops();

    KqAccessNotify notify_;
    std::once_flag ptz_once_;
    std::unique_ptr<PtzStopScheduler> ptz_stops_;
    std::atomic<bool> ptz_made_{false};  // ptz_stops_ is set
    std::once_flag start_once_;
    std::chrono::steady_clock::time_point start_;
};
