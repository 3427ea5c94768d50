/*
 * RPC handlers of the simulated media server. Each GbsMediaService call is first recorded in
 * SimState. The config and SIP records are read and replaced in ServerRecords under its mutex, and
 * media lists are built from SimState's ready streams. Scripted faults in SimState turn calls into
 * failures or duplicate answers. PlatformOperation moves the heartbeat target and pokes the
 * Heartbeater, and ControlService lets tests read the state, set faults, end dialogs with BYE and
 * reset. Every handler holds a ClosureGuard, so done runs on each return path.
 */
#include "services.h"

#include <charconv>
#include <ctime>

#include "rpc/closure_guard.h"
#include "rpc/controller.h"

namespace media_sim {
namespace {

void fail(RpcController* c, int code, const std::string& text) {
    // An rpc::Controller can carry a numeric code; any other controller gets only the text.
    if (auto* rc = dynamic_cast<rpc::Controller*>(c)) rc->SetFailed(code, text);
    else c->SetFailed(text);
}

// Second resolution scaled to milliseconds.
uint64_t now_ms_epoch() { return static_cast<uint64_t>(time(nullptr)) * 1000; }

jz::media::MediaInfo media_info(const Stream& s, const std::string& schema) {
    jz::media::MediaInfo m;
    m.set_schema(schema.empty() ? "rtmp" : schema);
    m.set_vhost("__defaultVhost__");
    m.set_app("rtp");
    m.set_stream(s.stream());
    m.set_createstamp(now_ms_epoch() / 1000);
    m.set_origintype(3);
    m.set_origintypestr("rtp_push");
    m.set_originurl("rtp://" + s.rtp_peer());
    auto* sock = m.mutable_originsock();
    sock->set_identifier(s.call_id());
    sock->set_local_port(s.rtp_port());
    sock->set_peer_ip(s.rtp_peer().substr(0, s.rtp_peer().rfind(':')));
    auto* t = m.add_tracks();
    t->set_codec_id(0);
    t->set_codec_id_name("H264");
    t->set_ready(true);
    t->set_frames(s.packets());
    return m;
}

}  // namespace

void GbsMediaService::Version(RpcController*, const jz::media::VersionRequest*, jz::media::VersionResponse* resp,
                              Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("Version");
    auto* v = resp->mutable_version();
    v->set_architecture("media-sim");
    v->set_version("1.0");
    v->set_runtime(0);
}

void GbsMediaService::GetMediaList(RpcController* c, const jz::media::GetMediaListRequest* req,
                                   jz::media::GetMediaListResponse* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("GetMediaList");
    // The request is recorded before the scripted error, so a failed call still shows up in the
    // state.
    s_->record_media_list(*req);
    if (const int code = s_->take_media_list_error()) return fail(c, code, "media-sim: scripted GetMediaList failure");
    auto param = [&](const char* k) {
        auto it = req->param().find(k);
        return it == req->param().end() ? std::string() : it->second;
    };
    const std::string app = param("app"), wait = param("wait_ready_ms");
    int wait_ms = 0;
    // from_chars leaves wait_ms unchanged on bad input, so a non-numeric value means no wait.
    if (!wait.empty()) std::from_chars(wait.data(), wait.data() + wait.size(), wait_ms);
    // An app other than "rtp" gets a successful, empty list.
    if (!app.empty() && app != "rtp") return;  // we carry nothing else
    const bool twice = s_->faults().get_media_list_twice();
    for (const Stream& s : s_->ready_streams(param("stream"), wait_ms)) {
        *resp->add_media() = media_info(s, param("schema"));
        // A fault that makes every stream appear twice in the answer.
        if (twice) *resp->add_media() = media_info(s, param("schema"));
    }
}

void GbsMediaService::SipConfigOperation(RpcController*, const jz::media::SipConfigOpRequest* req,
                                         jz::media::SipConfigOpResponse* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("SipConfigOperation");
    std::lock_guard<std::mutex> l(r_->mu);
    // Only OP_UPDATE with a SIP record replaces it; every op returns the record as it now stands.
    if (req->op() == jz::OP_UPDATE && req->has_sip()) r_->sip = req->sip();
    *resp->mutable_sip() = r_->sip;
}

void GbsMediaService::PlatformOperation(RpcController*, const jz::media::PlatformOpRequest* req,
                                        jz::media::PlatformOpResponse* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("PlatformOperation");
    s_->record_platform(*req);
    s_->set_platform(req->platform().sid(), req->platform().config_addr());
    *resp->mutable_platform() = req->platform();
    // The first heartbeat to a newly named gateway goes out at once instead of after the interval.
    hb_->poke();
}

void GbsMediaService::ConfigOperation(RpcController*, const jz::media::ConfigOpRequest* req,
                                      jz::media::ConfigOpResponse* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("ConfigOperation");
    std::lock_guard<std::mutex> l(r_->mu);
    if (req->op() == jz::OP_UPDATE && req->has_config()) r_->config = req->config();
    *resp->mutable_config() = r_->config;
}

void PushService::MediaPushStreamOperation(RpcController*, const kq::media::PushStreamOpRequest* req,
                                           kq::media::PushStreamOpResponse* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->record_call("MediaPushStreamOperation");
    // A scripted failure is reported in the response context while the RPC itself succeeds.
    // Otherwise the request's info and param are echoed back.
    if (const int code = s_->faults().push_errcode()) {
        resp->mutable_context()->set_errcode(code);
        resp->mutable_context()->set_errmsg("media-sim: scripted push failure");
        return;
    }
    *resp->mutable_info() = req->info();
    *resp->mutable_param() = req->param();
}

void ControlService::GetState(RpcController*, const Empty*, State* resp, Closure* done) {
    rpc::ClosureGuard g(done);
    *resp = s_->snapshot();
}

void ControlService::SetFaults(RpcController*, const Faults* req, Empty*, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->set_faults(*req);
}

void ControlService::Bye(RpcController* c, const ByeRequest* req, Empty*, Closure* done) {
    rpc::ClosureGuard g(done);
    // An explicit call_id wins; otherwise the dialog is looked up by stream name.
    const std::string call_id = !req->call_id().empty() ? req->call_id() : s_->call_of(req->stream());
    bool known = false;
    if (!call_id.empty())
        s_->update(call_id, [&](Stream* s) { known = s->state() == "answered" || s->state() == "acked"; });
    // Only dialogs in the "answered" or "acked" state can be ended; any other call_id or stream
    // fails with code 2001.
    if (!known) return fail(c, 2001, "no answered dialog " + req->call_id() + req->stream());
    a_->bye(call_id, "bye-sent");
}

void ControlService::Reset(RpcController*, const Empty*, Empty*, Closure* done) {
    rpc::ClosureGuard g(done);
    s_->reset();
}

}  // namespace media_sim
