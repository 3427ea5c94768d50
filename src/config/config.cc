/*
 * Fetches the gateway's GB and SMS configuration and the platform's "gbs" devices over one RPC
 * channel, and copies the devices into the local store. init opens the channel from the flags,
 * then runs syncGBConfig and syncSMSConfig in that order and stops at the first failure. Each
 * query is a synchronous stub call; call_status folds its controller and response context into one
 * SStatus, and only a success replaces the cached record. syncGbsDevices hands each returned
 * record to _add_device, which updates a stored device or inserts a new one.
 */
#include "config/config.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "cache/db_impl.h"
#include "common/jz_time.h"
#include "common/kq_log.h"
#include "jz_gbs_device.pb.h"
#include "rpc/controller.h"

DEFINE_string(config_addr, "127.0.0.1:10000", "config addr");
DEFINE_int32(config_timeout_ms, 1000, "config timeout timeout_ms");
DEFINE_int32(config_connect_timeout_ms, 200, "config connect timeout_ms");

namespace {

// The error of a platform call: the controller's failure, else the service's own err_code. `what` is
// the text callers match ("GBConfigOperation Failed!"); the cause follows it in brackets: the method
// called, the address, and the RPC error or the service's err_code.
SStatus call_status(const rpc::Controller& cntl, const kestrolan::kq::ResponseContext& ctx, const std::string& what,
                    const google::protobuf::MethodDescriptor* method) {
    const std::string where = method->full_name() + " at " + FLAGS_config_addr;
    // A transport failure is checked first: the response context is then not read at all, since
    // the service may never have filled it.
    if (cntl.Failed()) {
        return SStatus(-1, what + " (" + where + ": RPC error " + std::to_string(cntl.error_code()) + ": " + cntl.ErrorText() + ")");
    }
    // The service answered but refused; its err_msg goes before the brackets, its err_code inside
    // them.
    if (ctx.err_code() != 0) {
        return SStatus(-1, what + " msg: " + ctx.err_msg() + " (" + where + ": err_code " + std::to_string(ctx.err_code()) + ")");
    }
    return SStatus();
}

}  // namespace

SStatus Config::init() {
    rpc::ChannelOptions options;
    options.connect_timeout_ms = FLAGS_config_connect_timeout_ms;
    options.timeout_ms = FLAGS_config_timeout_ms;
    // A non-zero result from channel init means no query is attempted and both records keep their
    // defaults.
    if (channel_.init(FLAGS_config_addr, &options) != 0) {
        LOG(ERROR) << "init config channel fail, addr: " << FLAGS_config_addr;
        return SStatus(5, "init config channel fail");
    }
    // GB comes first; when it fails, SMS is never queried and sms_config_ stays
    // default-constructed.
    SStatus st = syncGBConfig();
    if (!st.ok()) return st;
    return syncSMSConfig();
}

SStatus Config::syncGBConfig() {
    kestrolan::kq::GBConfigOpRequest request;
    kestrolan::kq::GBConfigOpResponse response;
    request.set_op(kestrolan::kq::OP_QUERY);
    rpc::Controller cntl;
    // A null done closure makes the call block, so the response and controller can be read on the
    // next lines.
    kestrolan::kq::KqConfigService_Stub(&channel_).GBConfigOperation(&cntl, &request, &response, nullptr);
    // Both sides are logged whatever the outcome; on failure the logged response may be empty.
    api_log(__FILE__, __LINE__, "syncGBConfig", "syncGBConfig[REQ]", &request);
    api_log(__FILE__, __LINE__, "syncGBConfig", "syncGBConfig[RES]", &response);
    SStatus st = call_status(cntl, response.context(), "GBConfigOperation Failed!",
                             kestrolan::kq::KqConfigService::descriptor()->FindMethodByName("GBConfigOperation"));
    // Copying only on success means a failed refresh keeps the record from the last good query.
    if (st.ok()) gb_config_ = response.gb();
    return st;
}

SStatus Config::syncSMSConfig() {
    kestrolan::kq::SMSConfigOpRequest request;
    kestrolan::kq::SMSConfigOpResponse response;
    request.set_op(kestrolan::kq::OP_QUERY);
    rpc::Controller cntl;
    kestrolan::kq::KqConfigService_Stub(&channel_).SMSConfigOperation(&cntl, &request, &response, nullptr);
    api_log(__FILE__, __LINE__, "syncSMSConfig", "Config::syncSMSConfig[REQ]", &request);
    api_log(__FILE__, __LINE__, "syncSMSConfig", "Config::syncSMSConfig[RES]", &response);
    SStatus st = call_status(cntl, response.context(), "SMSConfigOperation Failed!",
                             kestrolan::kq::KqConfigService::descriptor()->FindMethodByName("SMSConfigOperation"));
    if (st.ok()) sms_config_ = response.sms();
    return st;
}

// The match is exact and case-sensitive: "TCP_PASSIVE", "udp" or "" all fall through to
// STREAM_UDP.
int32_t Config::stream_mode_of(const std::string& mode) {
    if (mode == "tcp_passive") return jz::STREAM_TCP_PASSIVE;
    if (mode == "tcp_active") return jz::STREAM_TCP_ACTIVE;
    return jz::STREAM_UDP;
}

// The same exact matching applies: any text other than the three listed, "" included, gives
// AUTH_TYPE_NONE.
int32_t Config::auth_type_of(const std::string& type) {
    if (type == "digest") return jz::AUTH_TYPE_DIGEST;
    if (type == "unidirection") return jz::AUTH_TYPE_UNIDIRECTION;
    if (type == "bidirection") return jz::AUTH_TYPE_BIDIRECTION;
    return jz::AUTH_TYPE_NONE;
}

SStatus Config::syncGbsDevices(const std::string& gb_id) {
    kestrolan::kq::DeviceOpRequest request;
    kestrolan::kq::DeviceOpResponse response;
    request.set_op(kestrolan::kq::OP_QUERY);
    // An empty gb_id still leaves the protocol filter, so the service is asked for every "gbs"
    // device.
    request.mutable_device()->set_protocol("gbs");
    request.mutable_device()->set_gb_id(gb_id);
    rpc::Controller cntl;
    kestrolan::kq::DeviceService_Stub(&channel_).DeviceOperation(&cntl, &request, &response, nullptr);
    SStatus st = call_status(cntl, response.context(), "DeviceOperation Failed!",
                             kestrolan::kq::DeviceService::descriptor()->FindMethodByName("DeviceOperation"));
    if (!st.ok()) return st;
    // Each device's status is discarded; the call reports success once the query itself succeeded.
    for (const auto& info : response.devices()) _add_device(info);
    return SStatus();
}

SStatus Config::_add_device(const kestrolan::kq::DeviceInfo& info) {
    DB* db = SingleT<DBImpl>::constructor();
    DeviceQueryWhere where;
    where.id = info.gb_id();
    int32_t count = 0;
    // count starts at 0, so only a non-zero count from the store takes the known-device branch.
    db->count_devices(where, &count);
    const int32_t stream_mode = stream_mode_of(info.stream_transport_mode());
    const int32_t auth_type = auth_type_of(info.gb_auth_type());
    // For a known device, the address, online state and timestamps stay as stored; only the two
    // modes follow the platform.
    if (count != 0) {
        db->set_device_stream_mode(info.gb_id(), stream_mode);
        db->set_device_auth_type(info.gb_id(), auth_type);
        return SStatus();
    }
    jz::GbsDevice device;
    device.set_id(info.gb_id());
    device.set_online(false);
    device.set_remote_ip(info.host());
    device.set_remote_port(info.port());
    // Signalling transport always starts as UDP, independent of the record's
    // stream_transport_mode, which sets only stream_mode.
    device.set_transport_mode(jz::TRANSPORT_UDP);
    // One timestamp is taken, so last_keepalive_at and last_register_at start equal.
    const std::string now = nowString();
    device.set_last_keepalive_at(now);
    device.set_last_register_at(now);
    device.set_catalog_subscribe(true);
    device.set_stream_mode(static_cast<jz::StreamMode>(stream_mode));
    // A device with no auth type is logged as an error but still stored below, with
    // AUTH_TYPE_NONE.
    if (auth_type == jz::AUTH_TYPE_NONE) {
        KqHollines::cglog(__FILE__, __LINE__, "_add_device", KqHollines::kError,
                          "[%s]本版本不支持黑名单功能，程序进入异常逻辑", info.gb_id().c_str());
    }
    device.set_auth_type(static_cast<jz::AuthType>(auth_type));
    db->add_device(device);
    return SStatus();
}
