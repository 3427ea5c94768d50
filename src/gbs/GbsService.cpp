#include "gbs/GbsService.h"

#include <gflags/gflags.h>
#include <algorithm>
#include <cstdint>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include "cache/db_impl.h"
#include "common/jz_request_param.h"
#include "common/jz_response.h"
#include "common/kq_log.h"
#include "common/pb_json.h"
#include "common/wire_text.h"
#include "gbs/CatalogRefresh.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsMediaManager.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

DEFINE_string(snap_dir, "snap", "device channel snap directory");

const char kGbsServiceMapping[] = "/gbs/device => DeviceOperation,/gbs/channel => ChannelOperation,";

namespace {

GbsDeviceManager* manager() { return GbsDeviceManager::constructor(); }
DB* db() { return DBImpl::constructor(); }

std::string param(const google::protobuf::Map<std::string, std::string>& map, const char* key) {
    return ParamHelper::get_value(map, key);
}

// Paging numbers outside int32 count as 0 (no paging) rather than wrapping around.
int32_t param_int(const google::protobuf::Map<std::string, std::string>& map, const char* key) {
    const long v = ParamHelper::get_long(map, key, 0);
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

// A page of a listing: `start` rows are skipped, then at most `limit` taken (0 or less: all). The
// store carries the two numbers without applying them, so the service pages what the store lists.
class Page {
public:
    Page(int32_t start, int32_t limit) : skip_(start > 0 ? start : 0), left_(limit > 0 ? limit : -1) {}
    bool take() {
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (left_ == 0) return false;
        if (left_ > 0) --left_;
        return true;
    }

private:
    int32_t skip_;
    int32_t left_;
};

}  // namespace

namespace {

// The controller of a call whose answer the server would print as JSON with every field, while the
// API log (which prints the answer message) is off; otherwise null.
rpc::Controller* json_answer(google::protobuf::RpcController* controller) {
    auto* cntl = dynamic_cast<rpc::Controller*>(controller);
    if (cntl == nullptr || cntl->request_protocol() != rpc::Protocol::kHttp || !cntl->http_answer_is_json() ||
        !cntl->always_print_primitive_fields() || VLOG_IS_ON(2)) {
        return nullptr;
    }
    return cntl;
}

}  // namespace

void set_http_json_answer(google::protobuf::RpcController* controller) {
    auto* cntl = dynamic_cast<rpc::Controller*>(controller);
    if (cntl == nullptr || cntl->request_protocol() != rpc::Protocol::kHttp) return;
    cntl->set_always_print_primitive_fields(true);
    cntl->http_response().set_content_type("application/json");
}

// ---------------------------------------------------------------------------------------------------
// ChannelMediaClosure

ChannelMediaClosure::ChannelMediaClosure(jz::ChannelOpResponse* response, google::protobuf::Closure* done,
                                         ChannelMediaQuery query)
    : response_(response), done_(done), query_(std::move(query)) {
    CHECK(done_ != nullptr) << "ChannelMediaClosure without done";
}

void ChannelMediaClosure::Run() {
    if (!started_) {
        started_ = true;
        if (response_->context().err_code() != 0 || !query_) {
            done_->Run();
            delete this;
            return;
        }
        const int n = response_->channel_size();
        pending_.store(n);
        media_answers_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // A child may run this closure before the loop ends; it only writes its own slot, and none of
            // them can be the last run while this one has not counted itself down below.
            query_(response_->channel(i), &media_answers_[static_cast<size_t>(i)], this);
        }
    }
    if (pending_.fetch_sub(1) - 1 >= 0) return;
    for (int j = 0; j < response_->channel_size(); ++j) {
        jz::MediaOpResponse& answer = media_answers_[static_cast<size_t>(j)];
        if (answer.context().err_code() == 0 && answer.has_info()) {
            response_->mutable_channel(j)->mutable_media_info()->Swap(answer.mutable_info());
        }
    }
    done_->Run();
    delete this;
}

// ---------------------------------------------------------------------------------------------------
// GbsServiceImpl

namespace {
std::shared_ptr<CatalogRefresh> make_catalog_refresh() {
    return std::make_shared<CatalogRefresh>([](const std::string& device_id, google::protobuf::Closure* done) {
        manager()->send_dev_cmd(device_id, device_id, "Catalog", nullptr, done);
    });
}
}  // namespace

GbsServiceImpl::GbsServiceImpl() : media_query_(live_media_query()), catalog_refresh_(make_catalog_refresh()) {}

GbsServiceImpl::GbsServiceImpl(ChannelMediaQuery query)
    : media_query_(std::move(query)), catalog_refresh_(make_catalog_refresh()) {}

void GbsServiceImpl::DeviceOperation(google::protobuf::RpcController* controller, const jz::DeviceOpRequest* request,
                                     jz::DeviceOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_http_json_answer(controller);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "DeviceOperation", request, response);
    switch (request->op()) {
        case jz::OP_UPDATE:
            api_log_guard.clear();
            _update_device(request, response, done_guard.release());
            break;
        case jz::OP_REMOVE:
            _remove_device(request, response);
            break;
        case jz::OP_QUERY:
            _query_device(request, response, json_answer(controller));
            break;
        default:
            set_error(response->mutable_context(), SStatus(1, "error op"));
            break;
    }
}

void GbsServiceImpl::ChannelOperation(google::protobuf::RpcController* controller,
                                      const jz::ChannelOpRequest* request, jz::ChannelOpResponse* response,
                                      google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    set_http_json_answer(controller);
    switch (request->op()) {
        case jz::OP_UPDATE:
            _update_channel(request, response, done_guard.release());
            break;
        case jz::OP_QUERY:
            _query_channel(request, response, done_guard.release());
            break;
        default:
            set_error(response->mutable_context(), SStatus(1, "error op"));
            break;
    }
}

void GbsServiceImpl::_remove_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response) {
    std::string id = request->dev().id();
    if (id.empty()) id = param(request->param(), "device_id");
    if (id.empty()) {
        set_error(response->mutable_context(), SStatus(2, "dev.id or device_id is empty"));
        return;
    }
    set_error(response->mutable_context(), manager()->remove_device(id));
}

void GbsServiceImpl::_query_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response,
                                   rpc::Controller* json_answer) {
    DeviceQueryWhere where;
    where.query = param(request->param(), "query");
    where.online = param(request->param(), "online");
    where.start = param_int(request->param(), "start");
    where.limit = param_int(request->param(), "limit");
    int32_t count = 0;
    SStatus status = db()->count_devices(where, &count);
    if (!status.ok()) {
        set_error(response->mutable_context(), status);
        return;
    }
    response->set_total_count(count);
    if (json_answer != nullptr) {
        // The answer is printed with its list empty, and the rows' kept text goes between the list's
        // brackets: the same bytes as printing the rows, without copying and printing each of them.
        PbJsonOptions opt;
        opt.always_print_primitive_fields = true;
        set_error(response->mutable_context(), SStatus());
        std::string frame;
        static const char kEmptyList[] = "\"device\":[]";
        // A key is the only place where the quoted name is followed by a colon: quotes inside printed
        // strings are escaped.
        const size_t at = pb_to_json(*response, &frame, opt) ? frame.find(kEmptyList) : std::string::npos;
        if (at != std::string::npos) {
            const size_t split = at + sizeof(kEmptyList) - 2;  // before the closing bracket
            std::string* body = json_answer->http_response().mutable_body();
            // Room for the page at about half a kilobyte a row; no more rows than the store holds.
            const int32_t expected = where.limit > 0 ? std::min(where.limit, count) : count;
            body->reserve(frame.size() + static_cast<size_t>(std::max(expected, 0)) * 512);
            body->assign(frame, 0, split);
            int32_t listed = 0;
            status = DBImpl::constructor()->device_page_json(where, body, &listed);
            if (status.ok()) {
                body->append(frame, split, std::string::npos);
                return;
            }
            // The store went away between the count and the page: the message answers the error.
            body->clear();
        }
    }
    // The store walks the page itself (same rows, same order as paging its whole listing) and stops
    // once the page is full, instead of handing every row to a page filter here.
    auto* rows = response->mutable_device();
    if (where.limit > 0) rows->Reserve(std::min(where.limit, count));
    status = DBImpl::constructor()->query_device_page(
        [rows](jz::GbsDevice& device) { *rows->Add() = device; }, where);
    set_error(response->mutable_context(), status);
}

void GbsServiceImpl::_update_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response,
                                    google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    if (request->has_dev()) {
        set_error(response->mutable_context(), manager()->update_device(request->dev()));
        return;
    }
    const std::string device_id = param(request->param(), "device_id");
    if (device_id.empty()) {
        set_error(response->mutable_context(), SStatus(2, "dev.id or device_id is empty"));
        return;
    }
    const std::string command = param(request->param(), "device_cmd_type");
    if (command.empty()) {
        const std::string mode = param(request->param(), "device_stream_mode");
        if (mode.empty()) {
            set_error(response->mutable_context(), SStatus(2, "error param"));
            return;
        }
        set_error(response->mutable_context(), manager()->set_stream_mode(device_id, mode));
        return;
    }
    // The id becomes the query's DeviceID, sent to the device.
    if (!wire_text::is_sip_id(device_id)) {
        set_error(response->mutable_context(), SStatus(2, "device_id format error"));
        return;
    }
    manager()->send_dev_cmd(device_id, device_id, command, response->mutable_context(), done_guard.release());
}

void GbsServiceImpl::_update_channel(const jz::ChannelOpRequest* request, jz::ChannelOpResponse* response,
                                     google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    const std::string device_id = param(request->param(), "device_id");
    const std::string channel_id = param(request->param(), "channel_id");
    const std::string command = param(request->param(), "device_cmd_type");
    if (device_id.empty()) {
        set_error(response->mutable_context(), SStatus(2, "device_id is empty"));
        return;
    }
    if (channel_id.empty()) {
        set_error(response->mutable_context(), SStatus(2, "channel_id is empty"));
        return;
    }
    if (command.empty()) {
        set_error(response->mutable_context(), SStatus(2, "param not supported"));
        return;
    }
    if (!wire_text::is_sip_id(device_id)) {
        set_error(response->mutable_context(), SStatus(2, "device_id format error"));
        return;
    }
    if (!wire_text::is_sip_id(channel_id)) {
        set_error(response->mutable_context(), SStatus(2, "channel_id format error"));
        return;
    }
    manager()->send_dev_cmd(device_id, channel_id, command, response->mutable_context(), done_guard.release());
}

void GbsServiceImpl::_query_channel(const jz::ChannelOpRequest* request, jz::ChannelOpResponse* response,
                                    google::protobuf::Closure* done) {
    // Runs the closure's first round when this returns: the stream lookups start once the list is final.
    rpc::ClosureGuard media_guard(new ChannelMediaClosure(response, done, media_query_));
    const std::string device_id = param(request->param(), "device_id");
    const std::string channel_id = param(request->param(), "channel_id");

    if (!device_id.empty() && !channel_id.empty()) {
        jz::GbsChannel channel;
        channel.set_device_id(device_id);
        channel.set_id(channel_id);
        const SStatus status = db()->get_channel(&channel);
        if (status.ok()) {
            if (!channel.device_online()) channel.set_status("OFF");
            *response->add_channel() = channel;
        }
        set_error(response->mutable_context(), status);
        return;
    }

    // The device is asked for its catalog (unless a list's query is still in flight); the list answers
    // from the store without waiting for it.
    if (!device_id.empty()) catalog_refresh_->ask(device_id);
    ChannelQueryWhere where;
    where.device_id = device_id;
    where.of_device = !device_id.empty();
    where.parent_id = param(request->param(), "parent_id");
    where.channel_type = param(request->param(), "channel_type");
    where.online = param(request->param(), "online");
    where.query = param(request->param(), "query");
    where.start = param_int(request->param(), "start");
    where.limit = param_int(request->param(), "limit");
    int32_t count = 0;
    SStatus status = db()->count_channels(where, &count);
    if (!status.ok()) {
        set_error(response->mutable_context(), status);
        return;
    }
    response->set_total_count(count);
    Page page(where.start, where.limit);
    status = db()->query_channels(
        [response, &page](jz::GbsChannel& channel) {
            if (!page.take()) return;
            jz::GbsChannel* row = response->add_channel();
            *row = channel;
            if (!row->device_online()) row->set_status("OFF");
        },
        where);
    set_error(response->mutable_context(), status);
}

ChannelMediaQuery GbsServiceImpl::live_media_query() {
    return [](const jz::GbsChannel& channel, jz::MediaOpResponse* answer, google::protobuf::Closure* done) {
        GbsMediaManager::constructor()->query_media_video(channel.device_id(), channel.id(), "", false, false,
                                                          new GbsMediaClosure(answer, done));
    };
}
