#include "access/KqAccessNotify.h"

#include <memory>

#include "common/kq_log.h"
#include "common/singleton.h"
#include "config/config.h"

namespace {

google::protobuf::RpcChannel* platform_channel() { return SingleT<Config>::constructor()->getChannel(); }

}  // namespace

HeartbeatClosure::HeartbeatClosure(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys) {
    *request.mutable_access() = access;
    *request.mutable_sys() = sys;
}

void HeartbeatClosure::Run() {
    API_LOG("HeartbeatClosure[REQ]", &request);
    API_LOG("HeartbeatClosure[RES]", &response);
    std::unique_ptr<HeartbeatClosure> self(this);
    if (controller.Failed()) {
        CGLOG_ERROR("心跳请求发送失败 [%s]", controller.ErrorText().c_str());
    } else if (response.context().errcode() != 0) {
        CGLOG_ERROR("心跳请求错误响应");
    } else {
        CGLOG_INFO("心跳成功响应[runtime:%d]", request.sys().running_time());
    }
}

EventClosure::EventClosure(const kq::access::Event& event) {
    *request.mutable_event() = event;
    // Run only logs the call and frees it: one per keepalive needs no task of its own.
    controller.set_done_in_place(true);
}

void EventClosure::Run() {
    API_LOG("EventClosure[REQ]", &request);
    API_LOG("EventClosure[RES]", &response);
    delete this;
}

void GBDeviceOperationClosure::Run() {
    std::unique_ptr<GBDeviceOperationClosure> self(this);
    if (callback) callback(*this);
}

SStatus KqAccessNotify::init() {
    ChannelNotify::add_listener(this);
    return SStatus();
}

void KqAccessNotify::release() { ChannelNotify::remove_listener(this); }

SStatus KqAccessNotify::heartbeat(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys) {
    auto* closure = new HeartbeatClosure(access, sys);
    kq::access::AccessNotifyService_Stub stub(platform_channel());
    stub.Heartbeat(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

SStatus KqAccessNotify::send_event(const kq::access::Event& event) {
    auto* closure = new EventClosure(event);
    kq::access::AccessNotifyService_Stub stub(platform_channel());
    stub.Event(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

SStatus KqAccessNotify::gb_device_operation(const kestrolan::kq::GBDeviceInfo& info) {
    kestrolan::kq::GBDeviceOpRequest request;
    request.set_op(kestrolan::kq::OP_ADD);
    *request.mutable_info() = info;
    auto* closure = new GBDeviceOperationClosure(nullptr, request);
    kestrolan::kq::DiscoveryService_Stub stub(platform_channel());
    stub.GBDeviceOperation(&closure->controller, &closure->request, &closure->response, closure);
    return SStatus();
}

kq::access::Event KqAccessNotify::channel_event(const jz::GbsChannel& channel, NotifyEvent event) {
    kq::access::Event out;
    out.set_type(kq::access::EVENT_CHANNEL);
    out.set_device_id(channel.device_id());
    out.set_channel_id(channel.id());
    switch (event) {
        case NOTIFY_ON:
            out.mutable_status()->set_errcode(11);
            out.mutable_status()->set_message("通道上线");
            break;
        case NOTIFY_OFF:
        case NOTIFY_DEL:
            out.mutable_status()->set_errcode(12);
            out.mutable_status()->set_message("通道离线");
            break;
        default:
            break;
    }
    return out;
}

void KqAccessNotify::on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) {
    send_event(channel_event(channel, event));
}
