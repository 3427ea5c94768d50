// The RPC methods a media server serves the gateway, as the simulator answers them, and the test
// control under /sim/. Each call is recorded by method name. Every method is safe to run concurrently;
// GetMediaList may block for its wait_ready_ms.
#pragma once

#include <mutex>

#include "heartbeat.h"
#include "jz_gbs_media.pb.h"
#include "kq_media.pb.h"
#include "media_sim.pb.h"
#include "sim_state.h"
#include "sip_agent.h"

namespace media_sim {

using google::protobuf::Closure;
using google::protobuf::RpcController;

// What ConfigOperation and SipConfigOperation report (and OP_UPDATE replaces).
struct ServerRecords {
    std::mutex mu;
    jz::media::ConfigInfo config;
    jz::media::SipConfig sip;
};

class GbsMediaService : public jz::media::GbsMediaService {
public:
    GbsMediaService(SimState* s, ServerRecords* r, Heartbeater* hb) : s_(s), r_(r), hb_(hb) {}
    void Version(RpcController* c, const jz::media::VersionRequest* req, jz::media::VersionResponse* resp,
                 Closure* done) override;
    // The live streams under param "stream" (every live stream when absent) that received RTP, for app
    // "rtp"; with "wait_ready_ms" the answer waits until one is there or the wait ends.
    void GetMediaList(RpcController* c, const jz::media::GetMediaListRequest* req,
                      jz::media::GetMediaListResponse* resp, Closure* done) override;
    void SipConfigOperation(RpcController* c, const jz::media::SipConfigOpRequest* req,
                            jz::media::SipConfigOpResponse* resp, Closure* done) override;
    // Takes sid and config_addr (where heartbeats go) and sends a heartbeat at once.
    void PlatformOperation(RpcController* c, const jz::media::PlatformOpRequest* req,
                           jz::media::PlatformOpResponse* resp, Closure* done) override;
    void ConfigOperation(RpcController* c, const jz::media::ConfigOpRequest* req, jz::media::ConfigOpResponse* resp,
                         Closure* done) override;

private:
    SimState* s_;
    ServerRecords* r_;
    Heartbeater* hb_;
};

class PushService : public kq::media::MediaService {
public:
    explicit PushService(SimState* s) : s_(s) {}
    // Echoes info with errcode 0, or the scripted push_errcode.
    void MediaPushStreamOperation(RpcController* c, const kq::media::PushStreamOpRequest* req,
                                  kq::media::PushStreamOpResponse* resp, Closure* done) override;

private:
    SimState* s_;
};

class ControlService : public SimControl {
public:
    ControlService(SimState* s, SipAgent* a) : s_(s), a_(a) {}
    void GetState(RpcController* c, const Empty* req, State* resp, Closure* done) override;
    void SetFaults(RpcController* c, const Faults* req, Empty* resp, Closure* done) override;
    // BYE in the dialog of call_id, or of the live stream so named; fails for neither.
    void Bye(RpcController* c, const ByeRequest* req, Empty* resp, Closure* done) override;
    void Reset(RpcController* c, const Empty* req, Empty* resp, Closure* done) override;

private:
    SimState* s_;
    SipAgent* a_;
};

}  // namespace media_sim
