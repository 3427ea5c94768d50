#pragma once

#include "kq_access.pb.h"
#include "kq_cert.pb.h"
#include "kq_config.pb.h"
#include "kq_device.pb.h"
#include "kq_discovery.pb.h"
#include "platform_sim.pb.h"
#include "sim_state.h"

// The platform services that the gateway calls, as the simulator answers them. Each call first
// passes through the scripted faults (SimState::begin_call). Every method is safe to run concurrently.
namespace platform_sim {

using google::protobuf::Closure;
using google::protobuf::RpcController;

class ConfigService : public kestrolan::kq::KqConfigService {
public:
    explicit ConfigService(SimState* s) : s_(s) {}
    void GBConfigOperation(RpcController* c, const kestrolan::kq::GBConfigOpRequest* req,
                           kestrolan::kq::GBConfigOpResponse* resp, Closure* done) override;
    void SMSConfigOperation(RpcController* c, const kestrolan::kq::SMSConfigOpRequest* req,
                            kestrolan::kq::SMSConfigOpResponse* resp, Closure* done) override;

private:
    SimState* s_;
};

class DeviceService : public kestrolan::kq::DeviceService {
public:
    explicit DeviceService(SimState* s) : s_(s) {}
    // OP_QUERY: the configured devices whose protocol (when asked) and gb_id (when asked) match.
    void DeviceOperation(RpcController* c, const kestrolan::kq::DeviceOpRequest* req,
                         kestrolan::kq::DeviceOpResponse* resp, Closure* done) override;

private:
    SimState* s_;
};

class CertService : public kestrolan::kq::KqCertService {
public:
    explicit CertService(SimState* s) : s_(s) {}
    // SM2 with SM3 over `data` (or the decoded data_base64) under the device's public key.
    void Verify(RpcController* c, const kestrolan::kq::VerifyRequest* req, kestrolan::kq::VerifyResponse* resp,
                Closure* done) override;
    // SM2 encryption for the device (DER C1C3C2, Base64).
    void Encrypt(RpcController* c, const kestrolan::kq::EncryptRequest* req, kestrolan::kq::EncryptResponse* resp,
                 Closure* done) override;
    // The platform's SM2 signature (DER, Base64).
    void Sign(RpcController* c, const kestrolan::kq::SignRequest* req, kestrolan::kq::SignResponse* resp,
              Closure* done) override;

private:
    SimState* s_;
};

class AccessNotifyService : public kq::access::AccessNotifyService {
public:
    explicit AccessNotifyService(SimState* s) : s_(s) {}
    void Heartbeat(RpcController* c, const kq::access::HeartbeatRequest* req, kq::access::HeartbeatResponse* resp,
                   Closure* done) override;
    void Event(RpcController* c, const kq::access::EventRequest* req, kq::access::EventResponse* resp,
               Closure* done) override;

private:
    SimState* s_;
};

class DiscoveryService : public kestrolan::kq::DiscoveryService {
public:
    explicit DiscoveryService(SimState* s) : s_(s) {}
    void GBDeviceOperation(RpcController* c, const kestrolan::kq::GBDeviceOpRequest* req,
                           kestrolan::kq::GBDeviceOpResponse* resp, Closure* done) override;

private:
    SimState* s_;
};

class ControlService : public SimControl {
public:
    explicit ControlService(SimState* s) : s_(s) {}
    void GetRecorded(RpcController* c, const Empty* req, Recorded* resp, Closure* done) override;
    void GetCounts(RpcController* c, const Empty* req, Counts* resp, Closure* done) override;
    void SetFaults(RpcController* c, const FaultList* req, Empty* resp, Closure* done) override;
    void Reset(RpcController* c, const Empty* req, Empty* resp, Closure* done) override;

private:
    SimState* s_;
};

}  // namespace platform_sim
