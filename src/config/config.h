#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <string>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "kq_config.pb.h"
#include "kq_device.pb.h"
#include "rpc/channel.h"

DECLARE_string(config_addr);
DECLARE_int32(config_timeout_ms);
DECLARE_int32(config_connect_timeout_ms);

// The gateway's client of the platform's configuration service.
//
// init (main thread, start-up) opens one channel to --config_addr and copies the GB and SMS
// configuration records; they never change afterwards and are read without a lock. The same channel
// carries every other platform call of the gateway (device, access-notification, discovery and
// certificate services); it is safe for concurrent calls. syncGbsDevices may run on any thread.
class Config : public SingleT<Config> {
public:
    // Opens the channel and fetches both records. SStatus(5, "init config channel fail") when the
    // address cannot be used; the failing query's status otherwise (code -1). No retry.
    SStatus init();
    void release() {}

    // One synchronous query each; on success the record is replaced.
    // Failure, code -1: "GBConfigOperation Failed!" (SMS: "SMSConfigOperation Failed!"), + " msg: " + the
    // service's err_msg when it answered an error; then, in brackets, the method's full name, the
    // configuration address and the RPC error (code and text) or the service's err_code.
    SStatus syncGBConfig();
    SStatus syncSMSConfig();

    // Loads the platform's devices of protocol "gbs" (all of them when gb_id is empty) into the store.
    // Failure as for syncGBConfig, worded "DeviceOperation Failed!"; one device that cannot be stored is
    // skipped.
    SStatus syncGbsDevices(const std::string& gb_id);
    // Known device: only its stream mode and auth type follow the record. New device: stored offline
    // with the record's address. Always the default status.
    SStatus _add_device(const kestrolan::kq::DeviceInfo& info);

    // Text of the platform's device record → value of jz.GbsDevice (unknown texts map to 0).
    static int32_t stream_mode_of(const std::string& stream_transport_mode);
    static int32_t auth_type_of(const std::string& gb_auth_type);

    // The channel to the platform; valid for the life of the process once init ran.
    rpc::Channel* getChannel() { return &channel_; }
    const kestrolan::kq::GBConfigInfo* getGBConfig() const { return &gb_config_; }
    const kestrolan::kq::SMSConfigInfo* getSMSConfig() const { return &sms_config_; }

private:
    rpc::Channel channel_;
    kestrolan::kq::GBConfigInfo gb_config_;
    kestrolan::kq::SMSConfigInfo sms_config_;
};
