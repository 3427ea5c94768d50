/*
 * Turns each report for the platform into an asynchronous RPC over the configuration's channel:
 * heartbeats and events go to the access notify service, device information goes to the discovery
 * service. Each closure deletes itself in Run and passes the outcome, the error text and the
 * report back through the queue's Done, so the queue can decide whether the report waits again.
 * KqAccessNotify owns that queue and feeds it heartbeats, events and device reports. After init
 * registers it as a listener, it also turns channel changes into events.
 */
#include "access/KqAccessNotify.h"

#include <gflags/gflags.h>

#include <memory>
#include <utility>

#include "common/kq_log.h"
#include "common/singleton.h"
#include "config/config.h"
#include "gbs/GbsDeviceManager.h"
#include "rpc/error_code.h"
#include "runtime/task_pool.h"

// The constructor raises a zero or negative value to 1, so the queue always holds at least one
// report.
DEFINE_int32(access_report_queue_max, 100000,
             "most access events and device reports held for the platform while it does not take them; "
             "past it the oldest are dropped");

namespace {

google::protobuf::RpcChannel* platform_channel() { return SingleT<Config>::constructor()->getChannel(); }

// Such an event is handed to the queue as periodic: it is not counted as handed in, and it is not
// held when the platform does not take it.
bool is_keepalive_event(const kq::access::Event& event) {
    return event.type() == kq::access::EVENT_DEVICE && event.status().message() == kKeepaliveEventMessage;
}

// How a call to the platform ended, for the queue: the RPC server's limit refusal means busy, not down.
KqAccessNotifyQueue::Outcome outcome_of(const rpc::Controller& controller) {
    if (!controller.Failed()) return KqAccessNotifyQueue::Outcome::kTaken;
    if (controller.error_code() == rpc::kLimit) return KqAccessNotifyQueue::Outcome::kBusy;
    return KqAccessNotifyQueue::Outcome::kFailed;
}

// The queue's back-off: a task that sleeps through it (one at a time, and rare).
void run_later(int64_t ms, std::function<void()> fn) {
    // Each delay costs one task, which sleeps for ms and then runs fn on that same task.
    runtime::start_task([ms, fn = std::move(fn)] {
        runtime::task_sleep_ms(ms);
        fn();
    });
}

// The queue's sender: one asynchronous call per report or heartbeat.
void send_report(PlatformReport report, KqAccessNotifyQueue::Done done) {
    // A report holds one of three kinds: a heartbeat, an event or device information. The first
    // two are checked here, and whatever remains is treated as device information.
    if (auto* beat = std::get_if<kq::access::HeartbeatRequest>(&report)) {
        auto* closure = new HeartbeatClosure(std::move(*beat), std::move(done));
        kq::access::AccessNotifyService_Stub stub(platform_channel());
        stub.Heartbeat(&closure->controller, &closure->request, &closure->response, closure);
        return;
    }
    if (auto* event = std::get_if<kq::access::Event>(&report)) {
        auto* closure = new EventClosure(std::move(*event), std::move(done));
        kq::access::AccessNotifyService_Stub stub(platform_channel());
        stub.Event(&closure->controller, &closure->request, &closure->response, closure);
        return;
    }
    kestrolan::kq::GBDeviceOpRequest request;
    request.set_op(kestrolan::kq::OP_ADD);
    *request.mutable_info() = std::move(std::get<kestrolan::kq::GBDeviceInfo>(report));
    // The closure keeps its own copy of the request. Its callback rebuilds the report from that
    // copy, so a refused device report can wait in the queue again.
    auto* closure = new GBDeviceOperationClosure(
        [done = std::move(done)](const GBDeviceOperationClosure& self) {
            done(outcome_of(self.controller), self.controller.ErrorText(),
                 PlatformReport(self.request.info()));
        },
        request);
    kestrolan::kq::DiscoveryService_Stub stub(platform_channel());
    stub.GBDeviceOperation(&closure->controller, &closure->request, &closure->response, closure);
}

}  // namespace

HeartbeatClosure::HeartbeatClosure(kq::access::HeartbeatRequest request, KqAccessNotifyQueue::Done done)
    : request(std::move(request)), done(std::move(done)) {}

void HeartbeatClosure::Run() {
    API_LOG("HeartbeatClosure[REQ]", &request);
    API_LOG("HeartbeatClosure[RES]", &response);
    // Owning this here deletes the closure on every branch, after done has run.
    std::unique_ptr<HeartbeatClosure> self(this);
    const KqAccessNotifyQueue::Outcome outcome = outcome_of(controller);
    if (outcome == KqAccessNotifyQueue::Outcome::kBusy) {
        // The queue logs a busy refusal (it sends the heartbeat again), as seldom as the reports'.
    } else if (controller.Failed()) {
        CGLOG_ERROR("心跳请求发送失败 [%s]", controller.ErrorText().c_str());
    } else if (response.context().errcode() != 0) {
        CGLOG_ERROR("心跳请求错误响应");
    } else {
        CGLOG_INFO("心跳成功响应[runtime:%d]", request.sys().running_time());
    }
    // The request is moved out last, because the success log line above still reads request.sys().
    if (done) done(outcome, controller.ErrorText(), PlatformReport(std::move(request)));
}

EventClosure::EventClosure(kq::access::Event event, KqAccessNotifyQueue::Done done) : done(std::move(done)) {
    *request.mutable_event() = std::move(event);
    // Run only logs the call and hands the outcome to the queue, which never blocks: one per keepalive
    // needs no task of its own.
    controller.set_done_in_place(true);
}

void EventClosure::Run() {
    API_LOG("EventClosure[REQ]", &request);
    API_LOG("EventClosure[RES]", &response);
    // Deleted when Run returns; the event is moved into the report that goes back to the queue.
    std::unique_ptr<EventClosure> self(this);
    if (done)
        done(outcome_of(controller), controller.ErrorText(),
             PlatformReport(std::move(*request.mutable_event())));
}

// The callback sees the filled controller and request before the closure is deleted.
void GBDeviceOperationClosure::Run() {
    std::unique_ptr<GBDeviceOperationClosure> self(this);
    if (callback) callback(*this);
}

SStatus KqAccessNotify::init() {
    ChannelNotify::add_listener(this);
    return SStatus();
}

// The listener is removed before the queue closes, so channel changes no longer feed it. Reports
// still waiting and reports sent but unanswered both count as lost; for example, 3 waiting and 2
// in flight log 5.
void KqAccessNotify::release() {
    ChannelNotify::remove_listener(this);
    // What is still in flight fails once the channel closes, which is no outage of the platform.
    const KqAccessNotifyQueue::Counts c = queue_->close();
    const size_t lost = c.waiting + c.in_flight;
    if (lost > 0) {
        CGLOG_WARN(
            "%zu reports not delivered to the platform at exit: %zu waiting, %zu sent and not answered", lost,
            c.waiting, c.in_flight);
    }
    CGLOG_INFO(
        "platform reports since start: %llu handed in, %llu taken, %llu dropped, %zu not delivered; %llu "
        "busy refusals, %llu failed sends",
        static_cast<unsigned long long>(c.handed_in), static_cast<unsigned long long>(c.taken),
        static_cast<unsigned long long>(c.dropped), lost, static_cast<unsigned long long>(c.busy),
        static_cast<unsigned long long>(c.failed));
}

// The flag is read only once, here; changing it later does not resize the queue.
KqAccessNotify::KqAccessNotify()
    : queue_(std::make_shared<KqAccessNotifyQueue>(
          send_report, run_later, static_cast<size_t>(std::max(1, FLAGS_access_report_queue_max)))) {}

// Success only means the heartbeat was queued, not that the platform got it.
SStatus KqAccessNotify::heartbeat(const kq::access::AccessInfo& access, const kq::access::SystemInfo& sys) {
    // Its answer is also the probe that starts sending what waits.
    kq::access::HeartbeatRequest request;
    *request.mutable_access() = access;
    *request.mutable_sys() = sys;
    queue_->heartbeat(std::move(request));
    return SStatus();
}

SStatus KqAccessNotify::send_event(const kq::access::Event& event) {
    queue_->send(event, is_keepalive_event(event));
    return SStatus();
}

SStatus KqAccessNotify::gb_device_operation(const kestrolan::kq::GBDeviceInfo& info) {
    queue_->send(info);
    return SStatus();
}

// Only ON, OFF and DEL set a status: ON gets errcode 11, and OFF or DEL get 12. Every other event
// leaves the status empty.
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

// Runs for each channel change once init has added this object as a listener.
void KqAccessNotify::on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) {
    send_event(channel_event(channel, event));
}
