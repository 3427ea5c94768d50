// The access operations on media sessions: channel start, stop and status, push start and stop.
#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <atomic>
#include <memory>

#include "access/AccessClosures.h"
#include "access/AccessTables.h"
#include "access/KqAccess.h"
#include "common/jz_response.h"
#include "common/jz_time.h"
#include "common/kq_log.h"
#include "common/wire_text.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsMediaManager.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"
#include "runtime/bthread_task.h"

namespace {

// A push to the receiver the request names is tried this often, this far apart, while the media
// server refuses it (the live stream may still be settling on the server).
constexpr int kPushTries = 16;
constexpr int64_t kPushRetryMs = 500;

GbsDeviceManager* manager() { return GbsDeviceManager::constructor(); }
GbsMediaManager* media() { return GbsMediaManager::constructor(); }

template <typename Response>
void answer(Response* response, const SStatus& status) {
    set_kq_access_error(response->mutable_context(), status);
}

// One push-stream start, from the live start's completion to its answer. Each try runs on a task of
// its own; the wait between tries is a timer, so no thread sleeps through them.
class PushAttempt : public std::enable_shared_from_this<PushAttempt> {
public:
    PushAttempt(std::string device_id, std::string channel_id, const kq::access::AccessPushStreamOpRequest* request,
                kq::access::AccessPushStreamOpResponse* response, google::protobuf::Closure* done)
        : device_id_(std::move(device_id)),
          channel_id_(std::move(channel_id)),
          request_(request),
          response_(response),
          done_(done) {}

    // Only when the attempt was dropped before its answer (a retry timer or the live start's completion
    // freed unrun, as when the timer thread stops at shutdown): the call is still answered, never left
    // open.
    ~PushAttempt() {
        if (done_ != nullptr) {
            KQLOG_WARN << "push stream [" << device_id_ << "][" << channel_id_ << "] dropped before its answer";
            *response_->mutable_info() = request_->info();
            finish(SStatus(2, "push stream not completed"));
        }
    }

    // The live start has completed; `live` is its answer (play URLs with app and stream when the live
    // view runs). A failed start is answered as it is: there is no stream to push.
    void on_live(const kq::access::ChannelOpResponse& live) {
        if (live.context().errcode() != 0) {
            *response_->mutable_info() = request_->info();
            finish(SStatus(live.context().errcode(), live.context().errmsg()));
            return;
        }
        info_.set_app(live.info().app());
        info_.set_stream(live.info().stream());
        info_.set_ssrc(request_->info().ssrc());
        info_.set_host(request_->info().host());
        info_.set_port(request_->info().port());
        info_.set_mode(push_transport_mode(request_->info().mode()));
        try_once();
    }

private:
    void try_once() {
        kq::media::PushStreamInfo info = info_;
        const SStatus status = media()->push_channel_operation(device_id_, channel_id_, kq::access::OP_START, info);
        ++tries_;
        // Once the gateway is asked to quit, the last refusal is the answer: more retries would outlast
        // the server that has to send it.
        if (status.ok() || tries_ >= kPushTries || rpc::asked_to_quit()) {
            if (status.ok()) info_ = info;  // the media server's address for the receiver
            kq::access::AccessPushStreamInfo* out = response_->mutable_info();
            *out = request_->info();
            out->set_host(info_.host());
            out->set_port(info_.port());
            finish(status);
            return;
        }
        KQLOG_WARN << "push stream [" << device_id_ << "][" << channel_id_ << "] try " << tries_ << " failed: "
                   << status.message();
        // The timer only hands the next try to a task: a try is an RPC to the media server, which must
        // not hold the timer thread.
        auto self = shared_from_this();
        manager()->timers().add_sip_timer(timer_key(), 0, kPushRetryMs, [self] {
            BthreadTask::start([self] { self->try_once(); });
        });
    }

    std::string timer_key() const { return "push:" + std::to_string(reinterpret_cast<uintptr_t>(this)); }

    void finish(const SStatus& status) {
        answer(response_, status);
        google::protobuf::Closure* done = done_;
        done_ = nullptr;
        if (done) done->Run();
    }

    const std::string device_id_;
    const std::string channel_id_;
    const kq::access::AccessPushStreamOpRequest* request_;
    kq::access::AccessPushStreamOpResponse* response_;
    google::protobuf::Closure* done_;
    kq::media::PushStreamInfo info_;
    int tries_ = 0;
};

}  // namespace

void KqAccess::_start_channel(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                              google::protobuf::Closure* done, const google::protobuf::RpcController* caller) {
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, "_start_channel", "_start_channel", request, response);
    const std::string& device_id = request->device_id();
    const std::string& channel_id = request->channel().id();
    if (device_id.empty()) return answer(response, SStatus(2, "设备ID不能为空"));
    if (channel_id.empty()) return answer(response, SStatus(2, "通道ID不能为空"));
    // Both ids go into the INVITEs (request URI, Subject, Stream-ID): only ids go.
    if (!wire_text::is_sip_id(device_id)) return answer(response, SStatus(2, "设备ID格式错误"));
    if (!wire_text::is_sip_id(channel_id)) return answer(response, SStatus(2, "通道ID格式错误"));
    CGLOG_INFO("播放通道[device_id:%s][channel_id:%s]", device_id.c_str(), channel_id.c_str());

    int64_t start = 0;
    int64_t end = 0;
    if (!request->start_time().empty() || !request->end_time().empty()) {
        const ParsedTime begin_time(request->start_time());
        const ParsedTime end_time(request->end_time());
        if (!begin_time.valid() || !end_time.valid()) return answer(response, SStatus(2, "开始时间或结束时间格式错误"));
        if (begin_time.time() >= end_time.time()) return answer(response, SStatus(2, "开始时间不能大于结束时间"));
        start = begin_time.time();
        end = end_time.time();
    }
    API_LOG("GbsMediaClosure[REQ]", request);
    api_log_guard.clear();
    auto* closure = new GbsMediaClosure(response, done_guard.release());
    closure->set_caller(caller);
    manager()->start_channel(device_id, channel_id, closure, start, end, false);
}

void KqAccess::_stop_channel(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                             google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    const std::string& device_id = request->device_id();
    const std::string& channel_id = request->channel().id();
    if (device_id.empty()) return answer(response, SStatus(2, "设备ID不能为空"));
    if (channel_id.empty()) return answer(response, SStatus(2, "通道ID不能为空"));
    const std::string ssrc = ssrc_from_stream(request->stream(), FLAGS_single_port_mode);
    KQLOG_INFO << "stop_media() 停止播放通道[device_id:" << device_id << "][channel_id:" << channel_id
               << "[ssrc:" << ssrc << "]";
    media()->stop_media(device_id, channel_id, ssrc, false, false, new GbsMediaClosure(response, done_guard.release()));
}

void KqAccess::_channel_status(const kq::access::ChannelOpRequest* request, kq::access::ChannelOpResponse* response,
                               google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    const std::string& device_id = request->device_id();
    const std::string& channel_id = request->channel().id();
    if (device_id.empty()) return answer(response, SStatus(2, "device_id is empty"));
    if (channel_id.empty()) return answer(response, SStatus(2, "channel id is empty"));
    media()->query_media_video(device_id, channel_id, "", false, false,
                               new GbsMediaClosure(response, done_guard.release()));
}

void KqAccess::_start_push_channel(const kq::access::AccessPushStreamOpRequest* request,
                                   kq::access::AccessPushStreamOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    const std::string& device_id = request->info().device_id();
    const std::string& channel_id = request->info().camera_id();
    if (device_id.empty()) return answer(response, SStatus(2, "device_id is empty"));
    if (channel_id.empty()) return answer(response, SStatus(2, "channel id is empty"));
    if (!wire_text::is_sip_id(device_id)) return answer(response, SStatus(2, "device_id format error"));
    if (!wire_text::is_sip_id(channel_id)) return answer(response, SStatus(2, "channel id format error"));
    CGLOG_INFO("播放通道[device_id:%s][channel_id:%s]", device_id.c_str(), channel_id.c_str());

    auto attempt = std::make_shared<PushAttempt>(device_id, channel_id, request, response, done_guard.release());
    auto live = std::make_shared<kq::access::ChannelOpResponse>();
    auto* then = new PushStreamGbsMediaClosure([attempt, live] { attempt->on_live(*live); });
    manager()->start_channel(device_id, channel_id, new GbsMediaClosure(live.get(), then), 0, 0, false);
}

void KqAccess::_stop_push_channel(const kq::access::AccessPushStreamOpRequest* request,
                                  kq::access::AccessPushStreamOpResponse* response) {
    const std::string& device_id = request->info().device_id();
    const std::string& channel_id = request->info().camera_id();
    if (device_id.empty()) return answer(response, SStatus(2, "device_id is empty"));
    if (channel_id.empty()) return answer(response, SStatus(2, "channel id is empty"));
    if (request->info().ssrc().empty()) return answer(response, SStatus(2, "ssrc is empty"));
    CGLOG_INFO("停止推流[device_id:%s][channel_id:%s]", device_id.c_str(), channel_id.c_str());
    kq::media::PushStreamInfo info;
    info.set_ssrc(request->info().ssrc());
    media()->push_channel_operation(device_id, channel_id, kq::access::OP_STOP, info);
    answer(response, SStatus());
}
