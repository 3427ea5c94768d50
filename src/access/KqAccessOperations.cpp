// The operations of the access service that need no media session: device update, PTZ, broadcast and
// the record queries.
#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <algorithm>

#include "access/AccessClosures.h"
#include "access/AccessTables.h"
#include "access/KqAccess.h"
#include "common/jz_response.h"
#include "common/jz_time.h"
#include "common/kq_log.h"
#include "common/wire_text.h"
#include "gbs/GbsDeviceManager.h"
#include "rpc/closure_guard.h"

DEFINE_int32(ptz_max_duration_ms, 3600000, "longest PTZ move (ms); a longer duration is cut to it");
DEFINE_int32(ptz_max_pending_per_device, 64,
             "most channels of one device with a PTZ stop pending; a move of a further channel is refused");

namespace {

// Shortest PTZ move; a shorter duration (0 included) is stretched to it.
constexpr uint32_t kMinPtzDurationMs = 500;
// Control priority written into the device control of every PTZ command.
constexpr int32_t kPtzPriority = 5;
// Channels with a PTZ stop pending at once, over all devices. Far above what operators drive by hand;
// the share of one device is the flag above.
constexpr size_t kMaxPendingPtzStops = 10000;

GbsDeviceManager* manager() { return GbsDeviceManager::constructor(); }

template <typename Response>
void answer(Response* response, const SStatus& status) {
    set_kq_access_error(response->mutable_context(), status);
}

// Checks of the two record queries (waiting and asynchronous); on success the two times in the form
// the device expects.
SStatus check_record_request(const kq::access::RecordOpRequest* request, std::string* start, std::string* end) {
    if (request->device_id().empty()) return SStatus(4, "device_id is empty");
    if (request->channel_id().empty()) return SStatus(4, "channel_id is empty");
    if (request->start_time().empty()) return SStatus(4, "start_time is empty");
    if (request->end_time().empty()) return SStatus(4, "end_time is empty");
    if (!wire_text::is_sip_id(request->device_id())) return SStatus(2, "device_id format error");
    if (!wire_text::is_sip_id(request->channel_id())) return SStatus(2, "channel_id format error");
    *start = device_record_time(request->start_time());
    *end = device_record_time(request->end_time());
    if (!ParsedTime(*start).valid() || !ParsedTime(*end).valid()) return SStatus(2, "time format error");
    return SStatus();
}

}  // namespace

PtzStopScheduler& KqAccess::ptz_stops() {
    std::call_once(ptz_once_, [this] {
        ptz_stops_ = std::make_unique<PtzStopScheduler>(
            &manager()->timers(), kMaxPendingPtzStops,
            static_cast<size_t>(std::max(1, FLAGS_ptz_max_pending_per_device)),
            [](const std::string& device_id, const std::string& channel_id) {
                manager()->ptz_control(device_id, channel_id, 0, kPtzPriority);
            });
        ptz_made_.store(true, std::memory_order_release);
    });
    return *ptz_stops_;
}

void KqAccess::_update_device(const kq::access::DeviceOpRequest* request, kq::access::DeviceOpResponse* response) {
    manager()->set_stream_mode(request->device().id(), access_stream_mode_name(request->device().stream_mode()));
    answer(response, SStatus());
}

void KqAccess::_ptz_control(const kq::access::PtzControlRequest* request, kq::access::PtzControlResponse* response) {
    const std::string& device_id = request->device_id();
    const std::string& channel_id = request->control().channel_id();
    if (device_id.empty()) return answer(response, SStatus(2, "device_id is empty"));
    if (channel_id.empty()) return answer(response, SStatus(2, "channel_id is empty"));
    if (!wire_text::is_sip_id(device_id)) return answer(response, SStatus(2, "device_id format error"));
    if (!wire_text::is_sip_id(channel_id)) return answer(response, SStatus(2, "channel_id format error"));
    // A caller's duration holds the stop's place in the table, so it is cut to the flag's longest move.
    const uint32_t longest =
        static_cast<uint32_t>(std::max<int32_t>(FLAGS_ptz_max_duration_ms, kMinPtzDurationMs));
    const uint32_t duration = std::min(std::max(request->control().duration(), kMinPtzDurationMs), longest);
    const int32_t code = ptz_device_code(request->control().command());
    if (code < 0) return answer(response, SStatus(2, "not support"));
    // A move for a device that is not registered goes nowhere: it schedules no stop, and the caller hears
    // 8 "device offline".
    const SStatus status =
        ptz_stops().schedule(device_id, channel_id, duration, [&device_id, &channel_id, code] {
            return manager()->ptz_control(device_id, channel_id, code, kPtzPriority);
        });
    answer(response, status);
}

void KqAccess::_broadcast(const kq::access::BroadcastRequest* request, kq::access::BroadcastResponse* response,
                          google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    // The channel id goes into the Broadcast sent to the device. Empty ids are left to the device
    // manager, which answers them as it answers any device that is not online.
    if (!wire_text::is_sip_id(request->device_id())) return answer(response, SStatus(2, "device_id format error"));
    if (!wire_text::is_sip_id(request->channel_id())) return answer(response, SStatus(2, "channel_id format error"));
    // The device manager answers: the talk websocket address and audio parameters, or its error.
    manager()->start_talk(request->device_id(), request->channel_id(), response, done_guard.release());
}

void KqAccess::_query_channel_record(const kq::access::RecordOpRequest* request,
                                     kq::access::RecordOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    std::string start;
    std::string end;
    const SStatus checked = check_record_request(request, &start, &end);
    if (!checked.ok()) return answer(response, checked);

    // The device manager collects into a response of its own, which this call owns; the proxy maps it
    // into the access answer and frees it when the query completes. Record parts arriving after that
    // are dropped by the device manager, so nothing writes into either response once done has run.
    auto* records = new jz::ChannelRecordQueryResponse();
    RecordOperationProxyClosure* proxy = record_query_proxy(response, done_guard.release(), records);
    manager()->channel_record_query(request->device_id(), request->channel_id(), start, end, records, proxy);
}

void KqAccess::_start_record_query(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                                   google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    std::string start;
    std::string end;
    const SStatus checked = check_record_request(request, &start, &end);
    if (!checked.ok()) return answer(response, checked);
    XmlQuery<QueryRecordInfo> query;
    query.StartTime = start;
    query.EndTime = end;
    answer(response, manager()->channel_record_query_start(request->device_id(), request->channel_id(), query, response));
}

void KqAccess::_record_query_status(const kq::access::RecordOpRequest* request,
                                    kq::access::RecordOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    answer(response, manager()->channel_record_query_status(request->request_id(), response));
}

void KqAccess::_stop_record_query(const kq::access::RecordOpRequest* request, kq::access::RecordOpResponse* response,
                                  google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    answer(response, manager()->channel_record_query_stop(request->request_id()));
}
