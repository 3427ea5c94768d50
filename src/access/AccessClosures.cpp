/*
 * Completes access calls whose answer arrives after the handler returns. Each closure takes
 * ownership of itself at the start of Run, so it is freed on every way out of Run. The
 * record-query proxy fills the access response in its callback before running the caller's done,
 * so the response is complete when done answers.
 */
#include "access/AccessClosures.h"

#include <glog/logging.h>

#include <memory>

#include "access/AccessTables.h"
#include "common/jz_response.h"

RecordOperationProxyClosure::RecordOperationProxyClosure(google::protobuf::RpcController* controller,
                                                         const kq::access::RecordOpRequest* request,
                                                         kq::access::RecordOpResponse* response,
                                                         google::protobuf::Closure* done, Callback callback)
    : controller_(controller), request_(request), response_(response), done_(done), callback_(std::move(callback)) {
    CHECK(response_ != nullptr) << "RecordOperationProxyClosure without response";
    CHECK(done_ != nullptr) << "RecordOperationProxyClosure without done";
}

void RecordOperationProxyClosure::Run() {
    std::unique_ptr<RecordOperationProxyClosure> self(this);
    // The callback receives this closure while it is still alive, so it can read response(). An
    // empty callback leaves the response as the caller set it.
    if (callback_) callback_(*this);
    done_->Run();
}

void PushStreamGbsMediaClosure::Run() {
    std::unique_ptr<PushStreamGbsMediaClosure> self(this);
    if (fn_) fn_();
}

RecordOperationProxyClosure* record_query_proxy(kq::access::RecordOpResponse* response, google::protobuf::Closure* done,
                                                jz::ChannelRecordQueryResponse* records) {
    return new RecordOperationProxyClosure(
        nullptr, nullptr, response, done, [records](const RecordOperationProxyClosure& self) {
            // Taking ownership here frees records on both the error return and the normal path.
            std::unique_ptr<jz::ChannelRecordQueryResponse> owned(records);
            kq::access::RecordOpResponse* out = self.response();
            // A nonzero err_code is copied as the access error and no records are added. Otherwise
            // success is set and each device record is converted in order, so three device records
            // give three access records.
            if (records->context().err_code() != 0) {
                set_kq_access_error(out->mutable_context(),
                                    SStatus(records->context().err_code(), records->context().err_msg()));
                return;
            }
            set_kq_access_error(out->mutable_context(), SStatus());
            for (const jz::ChannelRecord& record : records->record()) *out->add_record() = access_record(record);
        });
}
