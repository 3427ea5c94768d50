// Completion objects of the access operations that answer later. Each is created with new, run once
// and deletes itself at the end of Run.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>

#include "jz_gbs_channel_record.pb.h"
#include "kq_access.pb.h"

namespace google {
namespace protobuf {
class RpcController;
}
}  // namespace google

// Stands between the device manager's record query and the access call: when the query completes it
// runs the callback (which fills the access response from the device manager's answer), then the
// call's done. Nothing touches the response after done has run.
class RecordOperationProxyClosure : public google::protobuf::Closure {
public:
    using Callback = std::function<void(const RecordOperationProxyClosure&)>;

    // response and done are required (a null one stops the process); controller and request may be
    // null.
    RecordOperationProxyClosure(google::protobuf::RpcController* controller, const kq::access::RecordOpRequest* request,
                                kq::access::RecordOpResponse* response, google::protobuf::Closure* done,
                                Callback callback);
    void Run() override;

    google::protobuf::RpcController* controller() const { return controller_; }
    const kq::access::RecordOpRequest* request() const { return request_; }
    kq::access::RecordOpResponse* response() const { return response_; }

private:
    google::protobuf::RpcController* controller_;
    const kq::access::RecordOpRequest* request_;
    kq::access::RecordOpResponse* response_;
    google::protobuf::Closure* done_;
    Callback callback_;
};

// The completion of a waiting record query: `records` (created with new, owned by the closure from
// here) is what the device manager fills; when it completes, its status and records are mapped into
// `response` (by the record table), `records` is deleted and `done` runs.
RecordOperationProxyClosure* record_query_proxy(kq::access::RecordOpResponse* response, google::protobuf::Closure* done,
                                                jz::ChannelRecordQueryResponse* records);

// Runs a function once the live stream that a push needs has been started (or has failed to start):
// the done of that start's media closure.
class PushStreamGbsMediaClosure : public google::protobuf::Closure {
public:
    explicit PushStreamGbsMediaClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override;

private:
    std::function<void()> fn_;
};
