// AccessServiceImpl: kq.access.AccessService, the platform's main way into the gateway. Reached over
// binary RPC by method name and over HTTP (JSON) only under the nine paths below its prefix. Each
// method sets up the HTTP answer, guards the call's completion, logs request and answer and hands the
// request to KqAccess by its operation code. Stateless; any number of calls at once.
#pragma once

#include "common/singleton.h"
#include "common/sstatus.h"
#include "kq_access.pb.h"

namespace rpc {
class Server;
}

class AccessServiceImpl : public kq::access::AccessService, public SingleT<AccessServiceImpl> {
public:
    // Adds a new service object to `server` (which owns it from then on) under `prefix`, default URLs
    // off. SStatus(-1, "add access service fail") when the server refuses it.
    static SStatus add_to_service(rpc::Server* server, const std::string& prefix);
    // The path mapping text for `prefix`.
    static std::string path_mapping(const std::string& prefix);

    void DeviceOperation(google::protobuf::RpcController* controller, const kq::access::DeviceOpRequest* request,
                         kq::access::DeviceOpResponse* response, google::protobuf::Closure* done) override;
    void ChannelOperation(google::protobuf::RpcController* controller, const kq::access::ChannelOpRequest* request,
                          kq::access::ChannelOpResponse* response, google::protobuf::Closure* done) override;
    void PtzControl(google::protobuf::RpcController* controller, const kq::access::PtzControlRequest* request,
                    kq::access::PtzControlResponse* response, google::protobuf::Closure* done) override;
    void Broadcast(google::protobuf::RpcController* controller, const kq::access::BroadcastRequest* request,
                   kq::access::BroadcastResponse* response, google::protobuf::Closure* done) override;
    void TimeSync(google::protobuf::RpcController* controller, const kq::access::TimeSyncRequest* request,
                  kq::access::TimeSyncResponse* response, google::protobuf::Closure* done) override;
    void GetPusher(google::protobuf::RpcController* controller, const kq::access::GetPusherRequest* request,
                   kq::access::GetPusherResponse* response, google::protobuf::Closure* done) override;
    void GetDeviceChannels(google::protobuf::RpcController* controller,
                           const kq::access::GetDeviceChannelsRequest* request,
                           kq::access::GetDeviceChannelsResponse* response, google::protobuf::Closure* done) override;
    void AccessPushStreamOperation(google::protobuf::RpcController* controller,
                                   const kq::access::AccessPushStreamOpRequest* request,
                                   kq::access::AccessPushStreamOpResponse* response,
                                   google::protobuf::Closure* done) override;
    void RecordOperation(google::protobuf::RpcController* controller, const kq::access::RecordOpRequest* request,
                         kq::access::RecordOpResponse* response, google::protobuf::Closure* done) override;
};
