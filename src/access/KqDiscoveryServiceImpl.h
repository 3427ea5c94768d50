// KqDiscoveryServiceImpl: kestrolan.kq.DiscoveryService for the platform — lists every GB/T 28181
// device in the store (GBDeviceOperation with OP_QUERY). The other methods keep the generated "not
// implemented" failure. Calls run on RPC threads; the service has no state of its own.
#pragma once

#include "common/singleton.h"
#include "jz_gbs_device.pb.h"
#include "kq_discovery.pb.h"

class KqDiscoveryServiceImpl : public kestrolan::kq::DiscoveryService,
                               public SingleT<KqDiscoveryServiceImpl> {
public:
    void GBDeviceOperation(google::protobuf::RpcController* controller,
                           const kestrolan::kq::GBDeviceOpRequest* request,
                           kestrolan::kq::GBDeviceOpResponse* response,
                           google::protobuf::Closure* done) override;

    // The discovery record of one stored device.
    static kestrolan::kq::GBDeviceInfo device_info(const jz::GbsDevice& device);
};

// The HTTP mapping the RPC server adds the service with (default URLs kept as well).
extern const char kDiscoveryServiceMapping[];
