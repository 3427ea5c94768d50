// GbsMediaServiceImpl: the service the media servers call back: Heartbeat (which streams to close) and
// QueryRecord (answered empty). Stateless; safe from any number of RPC threads.
#pragma once

#include "jz_gbs_media.pb.h"

class GbsMediaServiceImpl : public jz::media::GbsMediaNotifyService {
public:
    void Heartbeat(google::protobuf::RpcController* controller, const jz::media::HeartbeatRequest* request,
                   jz::media::HeartbeatResponse* response, google::protobuf::Closure* done) override;
    void QueryRecord(google::protobuf::RpcController* controller, const jz::media::QueryRecordRequest* request,
                     jz::media::QueryRecordResponse* response, google::protobuf::Closure* done) override;
};
