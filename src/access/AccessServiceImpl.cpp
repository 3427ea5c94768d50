/*
 * Implements the access service's RPC methods and registers them with the RPC server. Registration
 * builds the HTTP path mapping by joining the prefix with each fixed entry. Each method marks the
 * answer as HTTP JSON, wraps done in a ClosureGuard and branches on op. Branches that finish
 * inline answer through the guard when the method returns. Branches that answer later release the
 * guard and pass done to KqAccess, which then owns completion. Operations with no work here answer
 * success or a fixed error code.
 */
#include "access/AccessServiceImpl.h"

#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include "access/KqAccess.h"
#include "common/jz_response.h"
#include "common/kq_log.h"
#include "gbs/GbsService.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

namespace {

// Every entry but the last ends with a comma, so the entries joined in sequence form one
// comma-separated mapping text.
const char* const kPathEntries[] = {
    "/device => DeviceOperation,",
    "/device/timesync => TimeSync,",
    "/channel => ChannelOperation,",
    "/channel/ptz => PtzControl,",
    "/pusher => GetPusher,",
    "/broadcast => Broadcast,",
    "/device/channels => GetDeviceChannels,",
    "/push_stream => AccessPushStreamOperation,",
    "/device_record => RecordOperation",
};

// KqAccess is fetched through its static accessor on each call rather than held as a member.
KqAccess* access() { return KqAccess::constructor(); }

// Works for any response type that has a context field; status is written into that context.
template <typename Response>
void answer(Response* response, const SStatus& status) {
    set_kq_access_error(response->mutable_context(), status);
}

}  // namespace

std::string AccessServiceImpl::path_mapping(const std::string& prefix) {
    std::string mapping;
    // With prefix "/v1" the text starts "/v1/device => DeviceOperation,/v1/device/timesync =>
    // TimeSync," and ends with "/v1/device_record => RecordOperation".
    for (const char* entry : kPathEntries) mapping += prefix + entry;
    return mapping;
}

SStatus AccessServiceImpl::add_to_service(rpc::Server* server, const std::string& prefix) {
    // A null server stops the process instead of returning an error status.
    CHECK(server != nullptr) << "add access service without a server";
    // Created on the heap because the server takes ownership of it on success.
    auto* service = new AccessServiceImpl();
    const int ret = server->add_service(service, rpc::ServiceOwnership::kServerOwnsService, path_mapping(prefix), false);
    if (ret != 0) {
        delete service;  // not taken by the server on failure
        LOG(ERROR) << "add access service fail, ret: " << ret;
        return SStatus(-1, "add access service fail");
    }
    return SStatus();
}

void AccessServiceImpl::DeviceOperation(google::protobuf::RpcController* controller,
                                        const kq::access::DeviceOpRequest* request,
                                        kq::access::DeviceOpResponse* response, google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    // The guard runs done when the method returns unless release() has passed it on. Every branch
    // below either answers inline or releases it.
    rpc::ClosureGuard done_guard(done);
    // Declared after the done guard, so it is destroyed first, before done runs.
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "DeviceOperation", request, response);
    // Only OP_UPDATE does work. Add, remove and query answer success without acting, and any other
    // op gets code 1.
    switch (request->op()) {
        case kq::access::OP_UPDATE:
            access()->_update_device(request, response);
            break;
        case kq::access::OP_ADD:
        case kq::access::OP_REMOVE:
        case kq::access::OP_QUERY:
            answer(response, SStatus());
            break;
        default:
            answer(response, SStatus(1, "error op"));
            break;
    }
}

void AccessServiceImpl::ChannelOperation(google::protobuf::RpcController* controller,
                                         const kq::access::ChannelOpRequest* request,
                                         kq::access::ChannelOpResponse* response, google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "ChannelOperation", request, response);
    switch (request->op()) {
        case kq::access::OP_ADD:
        case kq::access::OP_UPDATE:
        case kq::access::OP_REMOVE:
        case kq::access::OP_QUERY:
            answer(response, SStatus());
            break;
        case kq::access::OP_START:
            // Each branch here that releases done also clears the log guard, since the response it
            // would cover is filled only after this method returns.
            api_log_guard.clear();
            // Channel start is the only call that is also given the controller.
            access()->_start_channel(request, response, done_guard.release(), controller);
            break;
        case kq::access::OP_STOP:
            api_log_guard.clear();
            access()->_stop_channel(request, response, done_guard.release());
            break;
        case kq::access::OP_STATUS:
            api_log_guard.clear();
            access()->_channel_status(request, response, done_guard.release());
            break;
        default:
            answer(response, SStatus(1, "error op"));
            break;
    }
}

void AccessServiceImpl::PtzControl(google::protobuf::RpcController* controller,
                                   const kq::access::PtzControlRequest* request,
                                   kq::access::PtzControlResponse* response, google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "PtzControl", request, response);
    // PTZ is answered inline: _ptz_control must fill response before it returns, because the guard
    // runs done right afterwards.
    access()->_ptz_control(request, response);
}

void AccessServiceImpl::Broadcast(google::protobuf::RpcController* controller,
                                  const kq::access::BroadcastRequest* request, kq::access::BroadcastResponse* response,
                                  google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    // No log guard is set up here, and done is always passed to KqAccess, so completion of every
    // broadcast depends on it.
    access()->_broadcast(request, response, done_guard.release());
}

void AccessServiceImpl::TimeSync(google::protobuf::RpcController* controller,
                                 const kq::access::TimeSyncRequest* request, kq::access::TimeSyncResponse* response,
                                 google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "TimeSync", request, response);
    // Time sync answers success without any action.
    answer(response, SStatus());
}

void AccessServiceImpl::GetPusher(google::protobuf::RpcController* controller,
                                  const kq::access::GetPusherRequest* request, kq::access::GetPusherResponse* response,
                                  google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "GetPusher", request, response);
}

void AccessServiceImpl::GetDeviceChannels(google::protobuf::RpcController* controller,
                                          const kq::access::GetDeviceChannelsRequest* request,
                                          kq::access::GetDeviceChannelsResponse* response,
                                          google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "GetDeviceChannels", request, response);
    // Every request gets code 5 with the text "not implement".
    answer(response, SStatus(5, "not implement"));
}

void AccessServiceImpl::AccessPushStreamOperation(google::protobuf::RpcController* controller,
                                                  const kq::access::AccessPushStreamOpRequest* request,
                                                  kq::access::AccessPushStreamOpResponse* response,
                                                  google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "AccessPushStreamOperation", request, response);
    // Start answers later and clears the log guard. Stop answers inline, so its response is logged
    // and done runs on return. Any other op gets code 2.
    switch (request->op()) {
        case kq::access::OP_START:
            api_log_guard.clear();
            access()->_start_push_channel(request, response, done_guard.release());
            break;
        case kq::access::OP_STOP:
            access()->_stop_push_channel(request, response);
            break;
        default:
            answer(response, SStatus(2, "不支持的操作"));
            break;
    }
}

void AccessServiceImpl::RecordOperation(google::protobuf::RpcController* controller,
                                        const kq::access::RecordOpRequest* request,
                                        kq::access::RecordOpResponse* response, google::protobuf::Closure* done) {
    set_http_json_answer(controller);
    rpc::ClosureGuard done_guard(done);
    // Each of the four recognised ops passes done to KqAccess, so all of them complete later. No
    // log guard is set up for this method. Unknown ops get code 2 inline.
    switch (request->op()) {
        case kq::access::OP_QUERY:
            access()->_query_channel_record(request, response, done_guard.release());
            break;
        case kq::access::OP_START:
            access()->_start_record_query(request, response, done_guard.release());
            break;
        case kq::access::OP_STOP:
            access()->_stop_record_query(request, response, done_guard.release());
            break;
        case kq::access::OP_STATUS:
            access()->_record_query_status(request, response, done_guard.release());
            break;
        default:
            answer(response, SStatus(2, "不支持的操作"));
            break;
    }
}
