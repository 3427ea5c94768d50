// KqAccessNotify: the gateway's reports to the platform — heartbeats, device and channel events to
// kq.access.AccessNotifyService and device information to kestrolan.kq.DiscoveryService — all sent
// asynchronously over the configuration client's channel.
//
// Nothing waits for an answer: each call's closure logs the outcome and deletes itself, on an RPC
// thread. Everything goes through one queue (KqAccessNotifyQueue): events and device reports that the
// platform did not take wait in it, bounded (`access_report_queue_max`), and go out again, in order
// for each device: fewer at a time when the platform refused them as busy, once it answers again when
// it was down. The heartbeat goes ahead of the waiting reports and is sent again after a short pause
// when refused as busy, but is not held (the next one follows); its answer is what finds the platform
// back. Its busy refusals are logged as the reports' are, by the queue: a WARNING for the first and
// every 1000th after; any other failure of it is an ERROR. Every operation is safe from any thread and
// returns success before the call has been answered.
#pragma once

#include <gflags/gflags_declare.h>
#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>

#include "access/KqAccessNotifyQueue.h"
#include "common/sstatus.h"
#include "gbs/ChannelNotify.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "rpc/controller.h"

DECLARE_int32(access_report_queue_max);

class HeartbeatClosure : public google::protobuf::Closure {
public:
    // `done` (may be empty) learns the outcome and gets the request back.
    explicit HeartbeatClosure(kq::access::HeartbeatRequest request, KqAccessNotifyQueue::Done done = nullptr);
    void Run() override;

    rpc::Controller controller;
    kq::access::HeartbeatRequest request;
    kq::access::HeartbeatResponse response;
    KqAccessNotifyQueue::Done done;
};

class EventClosure : public google::protobuf::Closure {
public:
    // `done` (may be empty) learns the outcome and gets the event back.
    explicit EventClosure(kq::access::Event event, KqAccessNotifyQueue::Done done = nullptr);
    void Run() override;

    rpc::Controller controller;
    kq::access::EventRequest request;
    kq::access::EventResponse response;
    KqAccessNotifyQueue::Done done;
};

class GBDeviceOperationClosure : public google::protobuf::Closure {
public:
    using Callback = std::function<void(const GBDeviceOperationClosure&)>;
    GBDeviceOperationClosure(Callback callback, const kestrolan::kq::GBDeviceOpRequest& request)
        : callback(std::move(callback)), request(request) {}
    void Run() override;

    Callback callback;
    rpc::Controller controller;
    kestrolan::kq::GBDeviceOpRequest request;
    kestrolan::kq::GBDeviceOpResponse response;
};

class KqAccessNotify : public NotifyBase {
public:
    // The queue's bound is the flag `access_report_queue_max` as it is now.
    KqAccessNotify();

    // Starts listening to channel changes. Always success.
    SStatus init();
    // Stops listening to channel changes and ends sending; names the reports not delivered (one WARNING
    // line, when there are any) and logs the reports' figures since start (one INFO line).
    void release();

    // Sends ahead of the waiting reports as soon as a call may go; again after a pause when refused as
    // busy, until taken or the next heartbeat comes.
    SStatus heartbeat(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys);
    // A device keepalive's event is periodic: not held when the platform does not take it.
    SStatus send_event(const kq::access::Event& event);
    // Reports one device to the discovery service (op OP_ADD).
    SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info);
    // The reports that wait for the platform (their count, drops, outage and back-off state).
    KqAccessNotifyQueue& queue() { return *queue_; }

    // One channel event: ADD and UPDATE without status, ON 11 "通道上线", OFF and DEL 12 "通道离线".
    void on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) override;
    // The event on_channel_notify sends.
    static kq::access::Event channel_event(const jz::GbsChannel& channel, NotifyEvent event);

private:
    std::shared_ptr<KqAccessNotifyQueue> queue_;
};
