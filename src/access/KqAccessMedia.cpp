// The access operations on media sessions: channel start, stop and status, push start and stop.
#include <glog/logging.h>

#include "access/KqAccess.h"
#include "common/jz_response.h"
#include "rpc/closure_guard.h"

namespace {
// Media sessions are not part of the gateway yet; each media operation says so at once.
const SStatus kNoMedia(100, "media sessions not available");
}  // namespace

void KqAccess::_start_channel(const kq::access::ChannelOpRequest*, kq::access::ChannelOpResponse* response,
                              google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_kq_access_error(response->mutable_context(), kNoMedia);
}

void KqAccess::_stop_channel(const kq::access::ChannelOpRequest*, kq::access::ChannelOpResponse* response,
                             google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_kq_access_error(response->mutable_context(), kNoMedia);
}

void KqAccess::_channel_status(const kq::access::ChannelOpRequest*, kq::access::ChannelOpResponse* response,
                               google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_kq_access_error(response->mutable_context(), kNoMedia);
}

void KqAccess::_start_push_channel(const kq::access::AccessPushStreamOpRequest*,
                                   kq::access::AccessPushStreamOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_kq_access_error(response->mutable_context(), kNoMedia);
}

void KqAccess::_stop_push_channel(const kq::access::AccessPushStreamOpRequest*,
                                  kq::access::AccessPushStreamOpResponse* response) {
    set_kq_access_error(response->mutable_context(), kNoMedia);
}
