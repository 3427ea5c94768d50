// GbsMediaClosure: the completion of every RPC that starts, stops or looks up a media stream. The RPC
// front creates one per request with new and hands it down (device manager, media manager, media
// service client); those fill it while the session is set up and its stream is checked, and the last
// holder runs it. Run completes the request (runs `done`) once and deletes the closure.
//
// Two variants: the access variant answers a kq.access.ChannelOpResponse (play URLs written by
// fill_play_urls from the gateway's own address), the GBS-service variant a jz.MediaOpResponse (URLs
// built from the media server's address and configuration once all three inputs have arrived).
//
// Not synchronised: the calls for one closure come one after another (first on the RPC thread, then
// on the task that checks the stream). The response messages belong to the caller and must outlive
// the closure.
#pragma once

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <string>

#include "common/sstatus.h"
#include "jz_gbs_channel_media.pb.h"
#include "jz_gbs_media.pb.h"
#include "jz_gbs_media_service.pb.h"
#include "kq_access.pb.h"

class GbsMediaClosure : public google::protobuf::Closure {
public:
    using OnError = std::function<void()>;

    // The access variant. `done` may be null.
    GbsMediaClosure(kq::access::ChannelOpResponse* response, google::protobuf::Closure* done);
    // The GBS-service variant. `done` may be null.
    GbsMediaClosure(jz::MediaOpResponse* response, google::protobuf::Closure* done);
    ~GbsMediaClosure() override;
    GbsMediaClosure(const GbsMediaClosure&) = delete;
    GbsMediaClosure& operator=(const GbsMediaClosure&) = delete;

    // Writes the status into the response's context. A failure also drops the GBS answer's `info`
    // (access: empties `channels`, keeps the play URLs) and starts the on-error function, when one is
    // set, on a background task of its own (not waited for).
    void set_error(const SStatus& status);
    // GBS variant only: `stream_mode` and `stream_ssrc` of the answer's info.
    void set_stream_info(int mode, const std::string& ssrc);
    void set_media_address(const jz::MediaAddress& address);
    void set_config_info(const jz::media::ConfigInfo& config);
    // GBS variant only: the stream the media server reported.
    void set_media_info(const jz::media::MediaInfo& media);
    // Replaces the function run on each failing status. It may run after the closure is gone, so it
    // must capture by value what it needs.
    void set_on_error(OnError fn);
    // The controller of the call this closure answers (may be null; it must stay valid until Run). A
    // start that succeeds after its caller gave up (RpcController::IsCanceled) is turned into a failure
    // at Run, 100 "调用方已放弃，媒体流已停止": its on-error function stops the session it set up, which
    // no caller would ever use or stop. A start whose caller still waits is answered as it stands.
    void set_caller(const google::protobuf::RpcController* caller) { caller_ = caller; }

    // Logs the answer, runs done (when set) and deletes the closure.
    void Run() override;

    kq::access::ChannelOpResponse* access_response() const { return access_response_; }
    // Closures created and not yet run (and deleted), in the whole process.
    static int64_t open_count();
    jz::MediaOpResponse* media_response() const { return media_response_; }

private:
    // Writes the six GBS-service URLs once address, configuration and stream info are all present.
    void update_media_urls();

    kq::access::ChannelOpResponse* access_response_ = nullptr;
    bool config_ready_ = false;
    bool address_ready_ = false;
    jz::MediaAddress media_address_;
    jz::media::ConfigInfo media_config_;
    jz::MediaOpResponse* media_response_ = nullptr;
    google::protobuf::Closure* done_ = nullptr;
    OnError on_error_;
    const google::protobuf::RpcController* caller_ = nullptr;
    bool failed_ = false;  // a failing status was set
};

// Access variant only (nothing otherwise): the nine play URLs of `app`/`stream` on the gateway's
// address (flag `ip`) with the port texts of the SMS configuration, as they stand.
void fill_play_urls(GbsMediaClosure* closure, const std::string& app, const std::string& stream);
