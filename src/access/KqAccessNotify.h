// KqAccessNotify: the gateway's reports to the platform — heartbeats, device and channel events to
// kq.access.AccessNotifyService and device information to kestrolan.kq.DiscoveryService — all sent
// asynchronously over the configuration client's channel.
//
// Nothing waits for an answer: each call's closure logs the outcome and deletes itself, on an RPC
// thread. No state; every operation is safe from any thread and returns success before the call has
// been answered.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>

#include "common/sstatus.h"
#include "gbs/ChannelNotify.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "rpc/controller.h"

class HeartbeatClosure : public google::protobuf::Closure {
public:
    HeartbeatClosure(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys);
    void Run() override;

    rpc::Controller controller;
    kq::access::HeartbeatRequest request;
    kq::access::HeartbeatResponse response;
};

class EventClosure : public google::protobuf::Closure {
public:
    explicit EventClosure(const kq::access::Event& event);
    void Run() override;

    rpc::Controller controller;
    kq::access::EventRequest request;
    kq::access::EventResponse response;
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
    // Starts listening to channel changes. Always success.
    SStatus init();
    // Stops listening to channel changes.
    void release();

    SStatus heartbeat(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys);
    SStatus send_event(const kq::access::Event& event);
    // Reports one device to the discovery service (op OP_ADD).
    SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info);

    // One channel event: ADD and UPDATE without status, ON 11 "通道上线", OFF and DEL 12 "通道离线".
    void on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) override;
    // The event on_channel_notify sends.
    static kq::access::Event channel_event(const jz::GbsChannel& channel, NotifyEvent event);
};
