/*
 * Represents one media server. Its service record, SIP config and media config sit under one
 * recursive mutex, heartbeats decide its health, and every call to it goes over one RPC channel.
 * Asynchronous calls use MediaCallClosure, which owns its messages and deletes itself after its
 * callback. Callbacks keep only a weak pointer, so a service destroyed meanwhile is skipped.
 * Configs returned by the server go through update_config and update_sip_config, which store and
 * persist them only when they changed. check_stream moves the blocking stream lookup onto a
 * bthread and finishes the caller's closure there.
 */
#include "gbs/MediaService.h"

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <utility>

#include "cache/db_impl.h"
#include "common/jz_response.h"
#include "common/kq_log.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/MediaKeys.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "runtime/bthread_task.h"

DEFINE_int32(check_stream_timeout_ms, 10000, "wait for stream data");
DEFINE_int32(service_timeout_ms, 30000, "media service timeout ms");
DEFINE_int32(service_heartbeat_healthy_ms, 20000,
             "a media server counts as available for this many ms after its last heartbeat");
DEFINE_bool(service_use_http, false, "not read: media servers are called over binary RPC whatever it says");
DEFINE_bool(single_port_mode, false, "enable single port mode for receiving GB streams");

DECLARE_string(ip);
DECLARE_int32(port);

namespace {

// One asynchronous call to a media server: owns its controller, request and response, runs `then`
// once the answer (or the failure) is in, and deletes itself.
template <typename Request, typename Response>
class MediaCallClosure : public google::protobuf::Closure {
public:
    using Then = std::function<void(MediaCallClosure&)>;
    // Run() takes ownership of the closure itself, so it is deleted when `then` returns. Run must
    // therefore be called exactly once.
    explicit MediaCallClosure(Then then) : then_(std::move(then)) {}
    void Run() override {
        std::unique_ptr<MediaCallClosure> self(this);
        if (then_) then_(*this);
    }
    rpc::Controller controller;
    Request request;
    Response response;

private:
    Then then_;
};

// Unset fields and fields set to their default count as equal, so such a difference triggers no
// update and no database write.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equivalent(a, b);
}

bool sip_complete(const jz::media::SipConfig& sip) {
    return !sip.id().empty() && !sip.realm().empty() && !sip.ip().empty() && sip.port() > 0;
}

}  // namespace

// The timeout is read once here and applies to every call on this channel.
MediaService::MediaService(const jz::MediaService& service, const jz::media::SipConfig& sip,
                           const jz::media::ConfigInfo& config)
    : _service(service), _sip_config(sip), _config(config) {
    rpc::ChannelOptions options;
    options.timeout_ms = FLAGS_service_timeout_ms;
    _channel.init(service.ip() + ":" + std::to_string(service.port()), &options);
}

std::string MediaService::id() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _service.id();
}

bool MediaService::is_sip_config_complete() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return sip_complete(_sip_config);
}

// Example with the default 20000 ms: a heartbeat at t keeps the server healthy until just before t
// + 20 s.
bool MediaService::healthy() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return Clock::now() < _last_heartbeat + std::chrono::milliseconds(FLAGS_service_heartbeat_healthy_ms);
}

void MediaService::heartbeat(int32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _last_heartbeat = Clock::now();
    // A changed pid marks the cached media config stale, so _media_config queries the server
    // again.
    if (pid != _pid) {
        _pid = pid;
        _config_stale = true;
    }
}

jz::MediaService MediaService::to_message() {
    jz::MediaService copy;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        copy = _service;
    }
    copy.set_healthy(healthy());
    return copy;
}

jz::media::SipConfig MediaService::get_sip_config() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _sip_config;
}

jz::media::ConfigInfo MediaService::get_config() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _config;
}

bool MediaService::config_stale() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _config_stale;
}

jz::MediaAddress MediaService::get_media_address() {
    jz::MediaAddress address;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        address.set_ip(_service.ip());
        address.set_port(_service.port());
    }
    // A loopback address is replaced by this process's own --ip value before it is handed out.
    if (address.ip() == "127.0.0.1" || address.ip() == "localhost") address.set_ip(FLAGS_ip);
    return address;
}

std::string MediaService::get_sip_uri() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Built as "sip:<id>@<ip>:<port>" without checking the fields; is_sip_config_complete tells
    // whether they are set.
    return "sip:" + _sip_config.id() + "@" + _sip_config.ip() + ":" + std::to_string(_sip_config.port());
}

void MediaService::update_config(const jz::media::ConfigInfo& config) {
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Comparing and storing happen under the lock. The database write runs after the lock is
        // released, and only when the config changed.
        if (same(_config, config)) return;
        _config = config;
        id = _service.id();
    }
    DBImpl::constructor()->update_media_service_config(id, config);
}

void MediaService::update_sip_config(const jz::media::SipConfig& sip) {
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (same(_sip_config, sip)) return;
        // A partial answer never replaces a configuration that can already address the server.
        if (sip_complete(_sip_config) && !sip_complete(sip)) {
            LOG(WARNING) << "media sip config incomplete, kept the current one: " << sip.ShortDebugString();
            return;
        }
        _sip_config = sip;
        id = _service.id();
    }
    DBImpl::constructor()->update_media_service_sip_config(id, sip);
}

void MediaService::update_platform() {
    using Call = MediaCallClosure<jz::media::PlatformOpRequest, jz::media::PlatformOpResponse>;
    // The callback holds only a weak pointer. After a successful update it queries the SIP config
    // with no caller messages, and that answer is applied through update_sip_config.
    std::weak_ptr<MediaService> weak = shared_from_this();
    auto* call = new Call([weak](Call& c) {
        API_LOG("PlatformRequestClosure[REQ]", &c.request);
        API_LOG("PlatformRequestClosure[RES]", &c.response);
        if (c.controller.Failed()) {
            CGLOG_ERROR("update media platform fail:%s", c.controller.ErrorText().c_str());
            return;
        }
        if (c.response.context().err_code() != 0) {
            LOG(ERROR) << "update media platform fail, response fail, " << c.response.ShortDebugString();
            return;
        }
        VLOG(2) << "media update media platform: " << c.request.platform().ShortDebugString();
        if (auto service = weak.lock()) service->sip_config_operation(nullptr, nullptr, nullptr);
    });
    call->request.set_op(jz::OP_UPDATE);
    call->request.mutable_platform()->set_sid(id());
    call->request.mutable_platform()->set_config_addr(FLAGS_ip + ":" + std::to_string(FLAGS_port));
    jz::media::GbsMediaService_Stub stub(&_channel);
    stub.PlatformOperation(&call->controller, &call->request, &call->response, call);
}

std::string MediaService::check_stream_name(const std::string& device_id, const std::string& channel_id,
                                            const std::string& ssrc, bool download) {
    // Example: device D, channel C gives "D_C" for a live stream, "D_C_<ssrc>" for an SSRC
    // beginning with 1, and "D_C_<ssrc>_1" for a download. In single-port mode only the SSRC's hex
    // id counts.
    if (FLAGS_single_port_mode) return ssrc_to_stream_id(ssrc);
    std::string name = device_id + "_" + channel_id;
    if (ssrc_is_history(ssrc)) {
        name += "_" + ssrc;
        if (download) name += "_1";
    }
    return name;
}

void MediaService::check_stream(const std::string& device_id, const std::string& channel_id, GbsMediaClosure* done,
                                jz::StreamMode mode, const std::string& ssrc, bool download, bool wait) {
    // The stream info and address are put on the closure before the task starts, so they are set
    // even when the check fails.
    if (done != nullptr) {
        done->set_stream_info(mode, ssrc);
        done->set_media_address(get_media_address());
    }
    std::weak_ptr<MediaService> weak = shared_from_this();
    BthreadTask::start([weak, device_id, channel_id, ssrc, done, download, wait] {
        // When the service is gone, the guard runs `done` as the task ends. Otherwise release()
        // passes ownership of `done` to _check_stream.
        rpc::ClosureGuard guard(done);
        auto service = weak.lock();
        if (!service) {
            if (done != nullptr) done->set_error(SStatus(100, "媒体播放已终止"));
            return;
        }
        service->_check_stream(device_id, channel_id, ssrc, static_cast<GbsMediaClosure*>(guard.release()),
                               download, wait);
    });
}

void MediaService::_check_stream(const std::string& device_id, const std::string& channel_id,
                                 const std::string& ssrc, GbsMediaClosure* done, bool download, bool wait) {
    if (done == nullptr) return;
    rpc::ClosureGuard guard(done);
    // Single-port stream names come from the SSRC alone, so an empty SSRC cannot be looked up.
    if (FLAGS_single_port_mode && ssrc.empty()) {
        done->set_error(SStatus(100, "单端口模式下，SSRC不能为空"));
        return;
    }
    jz::media::GetMediaListRequest request;
    auto& param = *request.mutable_param();
    param["schema"] = "rtmp";
    param["app"] = "rtp";
    param["stream"] = check_stream_name(device_id, channel_id, ssrc, download);
    if (wait) param["wait_ready_ms"] = std::to_string(FLAGS_check_stream_timeout_ms);

    jz::media::GetMediaListResponse response;
    rpc::Controller controller;
    jz::media::GbsMediaService_Stub stub(&_channel);
    // No closure is passed and the response is read right after, so this call blocks the task
    // until the server answers or the channel times out.
    stub.GetMediaList(&controller, &request, &response, nullptr);
    API_LOG("GetMediaList[REQ]", &request);
    API_LOG("GetMediaList[RES]", &response);
    if (controller.Failed()) {
        KQLOG_ERROR << "get media list fail, request: " << request.ShortDebugString() << ", "
                   << controller.ErrorText();
        done->set_error(SStatus(100, "请求媒体服务失败"));
        return;
    }
    // Exactly one entry is required. None (as when the wait ran out) or more than one are both
    // reported as a timeout.
    if (response.media_size() != 1) {
        done->set_error(SStatus(100, "媒体流接收超时"));
        return;
    }
    VLOG(2) << "get media list, request: " << request.ShortDebugString()
            << ", response: " << response.ShortDebugString();
    done->set_error(SStatus());
    done->set_media_info(response.media(0));
    jz::media::ConfigInfo config;
    // The media config is optional: when it cannot be obtained, the check still succeeds without
    // it.
    if (_media_config(&config)) done->set_config_info(config);
}

bool MediaService::_media_config(jz::media::ConfigInfo* out) {
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // The cache is used only when no pid change is pending and it holds an HTTP port.
        // Otherwise the server is asked, and the lock is not held during that call.
        if (!_config_stale && _config.http_port() > 0) {
            *out = _config;
            return true;
        }
    }
    jz::media::ConfigOpRequest request;
    request.set_op(jz::OP_QUERY);
    jz::media::ConfigOpResponse response;
    rpc::Controller controller;
    jz::media::GbsMediaService_Stub stub(&_channel);
    stub.ConfigOperation(&controller, &request, &response, nullptr);
    API_LOG("ConfigOperation[REQ]", &request);
    API_LOG("ConfigOperation[RES]", &response);
    if (controller.Failed() || response.context().err_code() != 0) return false;
    // A successful query is persisted when it differs and clears the stale flag. A failed one
    // leaves the flag set, so the next check asks again.
    update_config(response.config());
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _config_stale = false;
    }
    *out = response.config();
    return true;
}

namespace {

// The two configuration queries (media and SIP) differ only in their messages, their record and texts.
template <typename Request, typename Response, typename CallerRequest, typename CallerResponse, typename Record>
struct ConfigQuery {
    const char* label;  // "ConfigOperationClosure"
    const char* fail;   // "media config request fail"
    // Pointers to members let one send() drive both queries: the stub method, the record accessors
    // on the server's answer and request, and those on the caller's messages.
    void (jz::media::GbsMediaService_Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                                    google::protobuf::Closure*);
    const Record& (Response::*record)() const;
    Record* (Request::*request_record)();
    const Record& (CallerRequest::*caller_record)() const;
    Record* (CallerResponse::*caller_response_record)();
    void (MediaService::*update)(const Record&);

    void send(rpc::Channel* channel, std::weak_ptr<MediaService> weak, const CallerRequest* request,
              CallerResponse* response, google::protobuf::Closure* done) const {
        using Call = MediaCallClosure<Request, Response>;
        // The lambda holds its own copy of the query's pointers and texts.
        const ConfigQuery q = *this;
        auto* call = new Call([q, weak, response, done](Call& c) {
            // `done` runs when the callback returns, on every path. A null response, as from
            // update_platform, skips only the caller's fields.
            rpc::ClosureGuard guard(done);
            API_LOG(std::string(q.label) + "[REQ]", &c.request);
            API_LOG(std::string(q.label) + "[RES]", &c.response);
            if (c.controller.Failed()) {
                KQLOG_ERROR << q.fail << ", request: " << c.request.ShortDebugString() << ", " << c.controller.ErrorText();
                if (response) set_error(response->mutable_context(), SStatus(100, q.fail));
                return;
            }
            if (c.response.context().err_code() != 0) {
                KQLOG_ERROR << q.fail << ", request: " << c.request.ShortDebugString() << ", "
                           << c.response.ShortDebugString();
                if (response) set_error(response->mutable_context(), SStatus(100, c.response.context().err_msg()));
                return;
            }
            const Record& got = (c.response.*q.record)();
            // A service destroyed meanwhile is not updated, yet the caller still receives the
            // record.
            if (auto service = weak.lock()) ((*service).*q.update)(got);
            if (response) {
                *(response->*q.caller_response_record)() = got;
                set_error(response->mutable_context(), SStatus());
            }
        });
        // Without a caller request the server is sent a plain query; otherwise the caller's op and
        // record are forwarded unchanged.
        if (request != nullptr) {
            call->request.set_op(request->op());
            *(call->request.*request_record)() = (request->*caller_record)();
        } else {
            call->request.set_op(jz::OP_QUERY);
        }
        jz::media::GbsMediaService_Stub stub(channel);
        (stub.*method)(&call->controller, &call->request, &call->response, call);
    }
};

}  // namespace

void MediaService::config_operation(const jz::MediaServiceConfigOpRequest* request,
                                    jz::MediaServiceConfigOpResponse* response, google::protobuf::Closure* done) {
    // Built once on first use and shared by every service.
    static const ConfigQuery<jz::media::ConfigOpRequest, jz::media::ConfigOpResponse, jz::MediaServiceConfigOpRequest,
                             jz::MediaServiceConfigOpResponse, jz::media::ConfigInfo>
        query{"ConfigOperationClosure",
              "media config request fail",
              &jz::media::GbsMediaService_Stub::ConfigOperation,
              &jz::media::ConfigOpResponse::config,
              &jz::media::ConfigOpRequest::mutable_config,
              &jz::MediaServiceConfigOpRequest::config,
              &jz::MediaServiceConfigOpResponse::mutable_config,
              &MediaService::update_config};
    query.send(&_channel, shared_from_this(), request, response, done);
}

void MediaService::sip_config_operation(const jz::MediaServiceSipOpRequest* request,
                                        jz::MediaServiceSipOpResponse* response, google::protobuf::Closure* done) {
    static const ConfigQuery<jz::media::SipConfigOpRequest, jz::media::SipConfigOpResponse, jz::MediaServiceSipOpRequest,
                             jz::MediaServiceSipOpResponse, jz::media::SipConfig>
        query{"SipOperationClosure",
              "media sip request fail",
              &jz::media::GbsMediaService_Stub::SipConfigOperation,
              &jz::media::SipConfigOpResponse::sip,
              &jz::media::SipConfigOpRequest::mutable_sip,
              &jz::MediaServiceSipOpRequest::sip,
              &jz::MediaServiceSipOpResponse::mutable_sip,
              &MediaService::update_sip_config};
    query.send(&_channel, shared_from_this(), request, response, done);
}

SStatus MediaService::push_stream_operation(const int& op, kq::media::PushStreamInfo& info) {
    kq::media::PushStreamOpRequest request;
    request.set_op(static_cast<kq::media::Operation>(op));
    *request.mutable_info() = info;
    kq::media::PushStreamOpResponse response;
    rpc::Controller controller;
    kq::media::MediaService_Stub stub(&_channel);
    stub.MediaPushStreamOperation(&controller, &request, &response, nullptr);
    // A transport failure gives code 5; a server error passes its own code and message through.
    if (controller.Failed()) return SStatus(5, "MediaPushStreamOperation Failed!");
    if (response.context().errcode() != 0) {
        return SStatus(response.context().errcode(),
                       "MediaPushStreamOperation Failed! msg: " + response.context().errmsg());
    }
    // On success the caller's info is replaced by the server's answer.
    info = response.info();
    return SStatus();
}
