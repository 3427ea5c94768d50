/*
 * Answers the callbacks of the media servers. Heartbeat passes the request's info to the media
 * manager, which fills the streams to close in the response, and writes the returned status into
 * the response context. QueryRecord only completes. In both, the ClosureGuard runs done when the
 * method returns.
 */
#include "gbs/GbsMediaServiceImpl.h"

#include "common/jz_response.h"
#include "common/kq_log.h"
#include "gbs/GbsMediaManager.h"
#include "rpc/closure_guard.h"

void GbsMediaServiceImpl::Heartbeat(google::protobuf::RpcController* /*controller*/,
                                    const jz::media::HeartbeatRequest* request, jz::media::HeartbeatResponse* response,
                                    google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    ApiLogGuard log(__FILE__, __LINE__, __func__, "Heartbeat", request, response);
    SStatus st = GbsMediaManager::constructor()->heartbeat(request->info(), response->mutable_res());
    set_error(response->mutable_context(), st);
}

void GbsMediaServiceImpl::QueryRecord(google::protobuf::RpcController* /*controller*/,
                                      const jz::media::QueryRecordRequest* /*request*/,
                                      jz::media::QueryRecordResponse* /*response*/, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
}
