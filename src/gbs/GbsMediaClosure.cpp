/*
 * Gathers the answer to one media start into whichever of two responses it was built with (an
 * access ChannelOpResponse or a MediaOpResponse) and answers it once, in Run. The media side feeds
 * it through the setters; the play URLs of a MediaOpResponse are built only when the media
 * address, the media config and the media info have all arrived, in any order. Run deletes the
 * closure after running the caller's done, and stops the stream through the on-error function when
 * the caller gave up on a start that succeeded. fill_play_urls fills an access response's URLs
 * from the process's own address and SMS ports.
 */
#include "gbs/GbsMediaClosure.h"

#include <gflags/gflags_declare.h>

#include <atomic>
#include <memory>

#include "common/jz_response.h"
#include "common/kq_log.h"
#include "common/singleton.h"
#include "config/config.h"
#include "runtime/bthread_task.h"

DECLARE_string(ip);

namespace {

// Closures built and not yet destroyed, counted by both constructors and the destructor;
// open_count reads it.
std::atomic<int64_t> g_open_closures{0};

}  // namespace

GbsMediaClosure::GbsMediaClosure(kq::access::ChannelOpResponse* response, google::protobuf::Closure* done)
    : access_response_(response), done_(done) {
    ++g_open_closures;
}

GbsMediaClosure::GbsMediaClosure(jz::MediaOpResponse* response, google::protobuf::Closure* done)
    : media_response_(response), done_(done) {
    ++g_open_closures;
}

GbsMediaClosure::~GbsMediaClosure() { --g_open_closures; }

int64_t GbsMediaClosure::open_count() { return g_open_closures.load(); }

void GbsMediaClosure::set_error(const SStatus& status) {
    // Remembered so that Run does not treat a caller's cancel as a further failure of a start that
    // already failed.
    if (!status.ok()) failed_ = true;
    if (!status.ok() && on_error_) {
        OnError fn = on_error_;
        // The function is copied into the task, so the task does not depend on this closure, which
        // Run deletes; each failing call starts it again.
        BthreadTask::start([fn] { fn(); });
    }
    if (media_response_ != nullptr) {
        ::set_error(media_response_->mutable_context(), status);
        // A failure drops any info set so far, so the caller gets no half-filled stream
        // description; an OK status only writes the context.
        if (!status.ok()) media_response_->clear_info();
    }
    if (access_response_ != nullptr) {
        set_kq_access_error(access_response_->mutable_context(), status);
        if (!status.ok()) access_response_->clear_channels();
    }
}

void GbsMediaClosure::set_stream_info(int mode, const std::string& ssrc) {
    // Only a MediaOpResponse carries stream mode and SSRC; for an access response this does
    // nothing.
    if (media_response_ == nullptr) return;
    auto* info = media_response_->mutable_info();
    info->set_stream_mode(static_cast<jz::StreamMode>(mode));
    info->set_stream_ssrc(ssrc);
}

void GbsMediaClosure::set_media_address(const jz::MediaAddress& address) {
    media_address_ = address;
    address_ready_ = true;
    update_media_urls();
}

void GbsMediaClosure::set_config_info(const jz::media::ConfigInfo& config) {
    media_config_ = config;
    config_ready_ = true;
    update_media_urls();
}

void GbsMediaClosure::set_media_info(const jz::media::MediaInfo& media) {
    if (media_response_ == nullptr) return;
    *media_response_->mutable_info()->mutable_media() = media;
    update_media_urls();
}

void GbsMediaClosure::set_on_error(OnError fn) { on_error_ = std::move(fn); }

namespace {

std::string url(const char* scheme, const std::string& host, const std::string& port, const std::string& app,
                const std::string& stream, const char* suffix) {
    return scheme + host + ":" + port + "/" + app + "/" + stream + suffix;
}

}  // namespace

void GbsMediaClosure::update_media_urls() {
    // Called by each of the three setters, so only the last of them to arrive gets past here:
    // address, then config, then media info leaves the first two calls returning early and the
    // third filling the URLs.
    if (media_response_ == nullptr || !config_ready_ || !address_ready_) return;
    if (!media_response_->has_info() || !media_response_->info().has_media()) return;
    jz::MediaInfo* info = media_response_->mutable_info();
    const std::string& host = media_address_.ip();
    const std::string& app = info->media().app();
    const std::string& stream = info->media().stream();
    const std::string http = std::to_string(media_config_.http_port());
    const std::string rtmp = std::to_string(media_config_.rtmp_port());
    const std::string rtsp = std::to_string(media_config_.rtsp_port());
    info->set_flv(url("http://", host, http, app, stream, ".live.flv"));
    info->set_ws_flv(url("ws://", host, http, app, stream, ".live.flv"));
    info->set_fmp4(url("http://", host, http, app, stream, ".live.mp4"));
    info->set_rtmp(url("rtmp://", host, rtmp, app, stream, ""));
    info->set_rtsp(url("rtsp://", host, rtsp, app, stream, ""));
    info->set_hls(url("http://", host, http, app, stream, "/hls.m3u8"));
    info->set_webrtc("");
}

void GbsMediaClosure::Run() {
    // Owning itself here deletes the closure on the way out, after done_ has run, whatever path
    // Run takes.
    std::unique_ptr<GbsMediaClosure> self(this);
    // Only a start that set its session up has an on-error function: a viewer who joined a running
    // session and gave up leaves it to the others.
    if (!failed_ && on_error_ && caller_ != nullptr && caller_->IsCanceled()) {
        KQLOG_WARN << "media start answered after its caller gave up: the stream is stopped";
        // Failing the answer also starts the on-error task, which stops the stream nobody will
        // watch.
        set_error(SStatus(100, "调用方已放弃，媒体流已停止"));
    }
    if (access_response_ != nullptr) API_LOG("GbsMediaClosure[RES]", access_response_);
    if (media_response_ != nullptr) API_LOG("GbsMediaClosure[RES]", media_response_);
    if (done_ != nullptr) done_->Run();
}

void fill_play_urls(GbsMediaClosure* closure, const std::string& app, const std::string& stream) {
    // Does nothing without a closure or for a closure built with a MediaOpResponse.
    if (closure == nullptr || closure->access_response() == nullptr) return;
    kq::access::PlayUrlInfo* info = closure->access_response()->mutable_info();
    info->set_app(app);
    info->set_stream(stream);
    const kestrolan::kq::SMSConfigInfo* sms = SingleT<Config>::constructor()->getSMSConfig();
    // The host is the ip flag, and the ports are the configured SMS ones as they are, not those a
    // media server reported.
    const std::string& host = FLAGS_ip;
    info->set_rtsp_url(url("rtsp://", host, sms->rtsp_port(), app, stream, ""));
    info->set_rtmp_url(url("rtmp://", host, sms->rtmp_port(), app, stream, ""));
    info->set_hls_url(url("http://", host, sms->http_port(), app, stream, "/hls.m3u8"));
    info->set_http_flv_url(url("http://", host, sms->http_port(), app, stream, ".live.flv"));
    info->set_ws_flv_url(url("ws://", host, sms->http_port(), app, stream, ".live.flv"));
    info->set_http_ts_url(url("http://", host, sms->http_port(), app, stream, ".live.ts"));
    info->set_ws_ts_url(url("ws://", host, sms->http_port(), app, stream, ".live.ts"));
    info->set_http_fmp4_url(url("http://", host, sms->http_port(), app, stream, ".live.mp4"));
    info->set_ws_fmp4_url(url("ws://", host, sms->http_port(), app, stream, ".live.mp4"));
}
