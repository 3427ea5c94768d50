/*
 * Answers the discovery service's device operation. A query walks every device in the process-wide
 * store and appends one discovery record per device to the response. Any other op is refused. In
 * both cases the status is written into the response context before the call completes.
 */
#include "access/KqDiscoveryServiceImpl.h"

#include "cache/db_impl.h"
#include "common/jz_response.h"
#include "common/kq_log.h"
#include "rpc/closure_guard.h"

const char kDiscoveryServiceMapping[] = "/gbs/dev/gb_device => GBDeviceOperation";

kestrolan::kq::GBDeviceInfo KqDiscoveryServiceImpl::device_info(const jz::GbsDevice& device) {
    kestrolan::kq::GBDeviceInfo info;
    info.set_id(device.id());
    info.set_ip(device.remote_ip());
    // Fixed for every device; the stored device carries no transport.
    info.set_protocol("udp");
    info.set_port(device.remote_port());
    info.set_status(device.online() ? "ON" : "OFF");
    info.set_name(device.name());
    info.set_manufacturer(device.manufacturer());
    info.set_model(device.model());
    info.set_firmware(device.firmware());
    info.set_last_register_time(device.last_register_at());
    return info;
}

void KqDiscoveryServiceImpl::GBDeviceOperation(google::protobuf::RpcController*,
                                               const kestrolan::kq::GBDeviceOpRequest* request,
                                               kestrolan::kq::GBDeviceOpResponse* response,
                                               google::protobuf::Closure* done) {
    // Runs `done` when the function returns, so every path completes the call after the context is
    // set.
    rpc::ClosureGuard done_guard(done);
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, "GBDeviceOperation", request, response);
    SStatus status;
    if (request->op() == kestrolan::kq::OP_QUERY) {
        status = SingleT<DBImpl>::constructor()->query_devices(
            [response](jz::GbsDevice& device) { *response->add_devices() = device_info(device); },
            DeviceQueryWhere());
    } else {
        // Status 1 for every op other than OP_QUERY; the response then lists no devices.
        status = SStatus(1, "不支持的操作类型!");
    }
    set_kq_error(response->mutable_context(), status);
    KQLOG(KqLogWrapper::kV1) << "gb device op, op: " << request->op() << " msg: " << status.message();
}
