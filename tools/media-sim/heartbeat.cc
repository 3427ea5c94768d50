/*
 * Runs heartbeats to the gateway on a thread of their own. loop() sleeps under mu_ until the
 * interval ends, poke() or stop(); stopping_ and poked_ are shared under that mutex. beat() reuses
 * one RPC channel until the gateway address changes and reports its sid, pid, uptime and carried
 * streams. It records the outcome in SimState and sends BYE for every call on a tuple the reply
 * marks close. start() is called once; stop() can also be called without start.
 */
#include "heartbeat.h"

#include <unistd.h>

#include <chrono>

#include "jz_gbs_media.pb.h"
#include "rpc/controller.h"

namespace media_sim {

void Heartbeater::start() {
    thread_ = std::thread([this] { loop(); });
}

void Heartbeater::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A Heartbeater that was never started has no joinable thread, so stop() from the destructor
    // just returns.
    if (thread_.joinable()) thread_.join();
}

void Heartbeater::poke() {
    {
        std::lock_guard<std::mutex> g(mu_);
        poked_ = true;
    }
    cv_.notify_all();
}

void Heartbeater::loop() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stopping_) {
        // The predicate lets a poke or stop end the wait early, and the timeout still gives one
        // beat per interval.
        cv_.wait_for(g, std::chrono::milliseconds(interval_ms_), [this] { return stopping_ || poked_; });
        if (stopping_) break;
        // Cleared before the beat, so a poke that arrives during the RPC causes one more beat
        // straight after.
        poked_ = false;
        // The lock is released during the RPC, so poke() and stop() never wait on the network.
        g.unlock();
        beat();
        g.lock();
    }
}

void Heartbeater::beat() {
    const std::string gateway = state_->gateway();
    if (gateway.empty() || state_->faults().heartbeat_pause()) return;
    if (gateway != channel_addr_) {
        auto ch = std::make_unique<rpc::Channel>();
        rpc::ChannelOptions opt;
        opt.timeout_ms = timeout_ms_;
        opt.max_retry = 0;
        // On a failed init the old channel and address stay, so the next beat tries the new
        // gateway again.
        if (ch->init(gateway, &opt) != 0) return;
        channel_ = std::move(ch);
        channel_addr_ = gateway;
    }
    jz::media::HeartbeatRequest req;
    auto* sys = req.mutable_info()->mutable_sys();
    sys->set_sid(state_->sid());
    sys->set_pid(state_->reported_pid());
    // Whole seconds since this object was built.
    sys->set_running_time(static_cast<int32_t>(time(nullptr) - started_));
    for (const Stream& s : state_->carried()) {
        auto* t = req.mutable_info()->add_media();
        t->set_device_id(s.device_id());
        t->set_channel_id(s.channel_id());
        t->set_ssrc(s.ssrc());
        t->set_download(s.download());
    }
    jz::media::HeartbeatResponse resp;
    rpc::Controller cntl;
    jz::media::GbsMediaNotifyService_Stub stub(channel_.get());
    stub.Heartbeat(&cntl, &req, &resp, nullptr);
    if (cntl.Failed()) {
        // A failed call is recorded with its error text, and no close handling follows.
        state_->record_heartbeat(req, nullptr, cntl.ErrorText());
        return;
    }
    state_->record_heartbeat(req, &resp, {});
    for (const auto& r : resp.res().media()) {
        if (!r.close()) continue;
        state_->record_closed(r.tuple());
        // Each closed tuple can map to several calls, and every one of them gets a BYE.
        for (const auto& call_id : state_->find(r.tuple())) agent_->bye(call_id, "close");
    }
}

}  // namespace media_sim
