/*
 * Holds the simulator's shared record of SIP dialogs, call recordings and scripted faults, all
 * behind one mutex. Dialogs live in streams_ keyed by an arrival sequence, with by_call_ mapping
 * Call-ID to that sequence and by_name_ mapping stream and hex names to a Call-ID once media
 * flows. live_ counts dialogs whose state is neither "closed" nor "failed"; add_stream and update
 * keep it in step, and trim_locked uses it to keep every live dialog while forgetting old ended
 * ones. count_packet wakes ready_streams waiters through ready_cv_, and the take_* methods count
 * scripted faults down as they are used.
 */
#include "sim_state.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace media_sim {
namespace {

// Keeps empty fields and always returns at least one element: "a::b" gives ["a","","b"] and ""
// gives [""], which stream_id_from relies on when it indexes sender[0].
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t e = s.find(sep, at);
        out.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos) return out;
        at = e + 1;
    }
}

// The single test for liveness that live_, by_name_, trimming and every listing share.
bool live(const Stream& s) { return s.state() != "closed" && s.state() != "failed"; }

// Recorded lists grow with every call; past this many the oldest half goes.
constexpr int kMaxRecorded = 4096;
template <typename R>
void bound(R* r) {
    // At 4097 entries the first 2048 are removed, leaving the newest 2049.
    if (r->size() > kMaxRecorded) r->DeleteSubrange(0, r->size() / 2);
}

}  // namespace

// Example: header "playback:D:C:1234" with subject "X:99,P:0" gives device D, channel C, ssrc
// 1234. With header "stream:D:C" the ssrc comes from the subject instead, giving 99.
StreamId stream_id_from(const std::string& header, const std::string& subject) {
    StreamId id;
    id.key = header;
    auto parts = split(header, ':');
    if (parts.size() >= 3 && (parts[0] == "stream" || parts[0] == "audio")) {
        id.device_id = parts[1];
        id.channel_id = parts[2];
    } else if (parts.size() >= 4 && (parts[0] == "playback" || parts[0] == "download")) {
        id.device_id = parts[1];
        id.channel_id = parts[2];
        id.ssrc = parts[3];
        id.download = parts[0] == "download";
    }
    // Subject: "<channel>:<ssrc>,<platform>:0"
    auto sender = split(split(subject, ',')[0], ':');
    // Subject only fills what the header left empty. An empty subject still yields one element, so
    // sender[0] is always readable.
    if (id.channel_id.empty()) id.channel_id = sender[0];
    if (id.ssrc.empty() && sender.size() > 1) id.ssrc = sender[1];
    return id;
}

std::string stream_name(const StreamId& id) {
    std::string name = id.device_id + "_" + id.channel_id;
    // Only an SSRC starting with '1' extends the name. For example D, C, "1000" gives D_C_1000, or
    // D_C_1000_1 for a download, while "0100" gives just D_C.
    if (!id.ssrc.empty() && id.ssrc[0] == '1') {
        name += "_" + id.ssrc;
        if (id.download) name += "_1";
    }
    return name;
}

std::string hex_stream_name(const std::string& ssrc) {
    uint64_t v = 0;
    // The whole string must parse as a decimal number. Example: "100000001" reads as 0x5F5E101 and
    // prints as "05F5E101", padded to eight digits.
    auto r = std::from_chars(ssrc.data(), ssrc.data() + ssrc.size(), v);
    if (r.ec != std::errc() || r.ptr != ssrc.data() + ssrc.size() || v == 0) return {};
    char buf[24];
    snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    return buf;
}

Stream* SimState::find_locked(const std::string& call_id) {
    auto it = by_call_.find(call_id);
    if (it == by_call_.end()) return nullptr;
    // The pointer stays valid while the lock is held, since std::map nodes do not move when other
    // entries are inserted or erased.
    return &streams_.at(it->second);
}

bool SimState::add_stream(const Stream& s) {
    std::lock_guard<std::mutex> g(mu_);
    // A repeated Call-ID is refused, so by_call_ keeps exactly one entry per Call-ID.
    if (by_call_.count(s.call_id())) return false;
    const uint64_t id = ++seq_;
    streams_[id] = s;
    by_call_[s.call_id()] = id;
    // A stream added already ended is stored but not counted, so live_ stays equal to the number
    // of live entries in streams_.
    if (live(s)) ++live_;
    trim_locked();
    return true;
}

bool SimState::update(const std::string& call_id, const std::function<void(Stream*)>& fn) {
    std::lock_guard<std::mutex> g(mu_);
    Stream* s = find_locked(call_id);
    if (!s) return false;
    // live_ and the name index change only on a live-to-ended transition; fn cannot bring an ended
    // stream back into the count.
    const bool was = live(*s);
    fn(s);
    if (was && !live(*s)) {
        --live_;
        unindex_locked(*s);
    }
    return true;
}

void SimState::unindex_locked(const Stream& s) {
    for (const auto* n : {&s.stream(), &s.hex_stream()}) {
        auto it = by_name_.find(*n);
        // A name is removed only if it still points at this dialog. A newer dialog that took the
        // name over in count_packet keeps it.
        if (it != by_name_.end() && it->second == s.call_id()) by_name_.erase(it);
    }
}

void SimState::end(const std::string& call_id, const std::string& state, const std::string& why) {
    update(call_id, [&](Stream* s) {
        // Ending twice keeps the first state and ended_by.
        if (!live(*s)) return;
        s->set_state(state);
        s->set_ended_by(why);
    });
}

void SimState::count_packet(const std::string& call_id, size_t bytes, uint32_t ssrc, uint32_t pt,
                            const std::string& peer) {
    bool first = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        Stream* s = find_locked(call_id);
        // Packets for unknown or ended dialogs are dropped without being counted.
        if (!s || !live(*s)) return;
        first = s->packets() == 0;
        s->set_packets(s->packets() + 1);
        s->set_bytes(s->bytes() + bytes);
        s->set_rtp_ssrc(ssrc);
        s->set_rtp_payload_type(pt);
        if (first) {
            s->set_rtp_peer(peer);
            // A newer dialog under the same name takes the name over once its media flows.
            by_name_[s->stream()] = call_id;
            if (!s->hex_stream().empty()) by_name_[s->hex_stream()] = call_id;
        }
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    if (first) ready_cv_.notify_all();
}

size_t SimState::live_streams() const {
    std::lock_guard<std::mutex> g(mu_);
    return live_;
}

// An empty name collects every live stream that has packets; otherwise only the dialog by_name_
// holds, and a name enters by_name_ only with its first packet. The loop re-checks after each
// wakeup, so spurious or unrelated notifications just wait again until the deadline. On timeout it
// collects once more before returning.
std::vector<Stream> SimState::ready_streams(const std::string& name, int wait_ms) {
    std::unique_lock<std::mutex> g(mu_);
    auto collect = [&] {
        std::vector<Stream> out;
        if (name.empty()) {
            for (const auto& [id, s] : streams_)
                if (live(s) && s.packets() > 0) out.push_back(s);
            return out;
        }
        auto it = by_name_.find(name);
        if (it == by_name_.end()) return out;
        const Stream* s = &streams_.at(by_call_.at(it->second));
        if (live(*s) && s->packets() > 0) out.push_back(*s);
        return out;
    };
    // A negative wait_ms is clamped to zero here, and the loop then returns after the first
    // collect.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        auto out = collect();
        if (!out.empty() || wait_ms <= 0) return out;
        if (ready_cv_.wait_until(g, deadline) == std::cv_status::timeout) return collect();
    }
}

std::vector<Stream> SimState::carried() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Stream> out;
    for (const auto& [id, s] : streams_)
        if (live(s) && s.answer_status() == 200) out.push_back(s);
    return out;
}

std::vector<std::string> SimState::find(const jz::media::MediaTuple& t) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : streams_)
        if (live(s) && s.device_id() == t.device_id() && s.channel_id() == t.channel_id() && s.ssrc() == t.ssrc() &&
            s.download() == t.download())
            out.push_back(s.call_id());
    return out;
}

std::string SimState::call_of(const std::string& name) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_name_.find(name);
    if (it != by_name_.end()) return it->second;
    // by_name_ gains a name only at the first packet, so a dialog that is named but has no media
    // is found by this scan. The scan runs newest first, so the latest such dialog wins.
    for (auto s = streams_.rbegin(); s != streams_.rend(); ++s)  // named but no media yet
        if (live(s->second) && (s->second.stream() == name || s->second.hex_stream() == name))
            return s->second.call_id();
    return {};
}

void SimState::trim_locked() {
    // Forget the oldest ended dialogs past the history bound; live ones are never dropped.
    for (auto it = streams_.begin(); streams_.size() > history_ + live_ && it != streams_.end();) {
        if (live(it->second)) {
            ++it;
            continue;
        }
        by_call_.erase(it->second.call_id());
        it = streams_.erase(it);
    }
}

void SimState::record_call(const std::string& method) {
    std::lock_guard<std::mutex> g(mu_);
    st_.add_calls(method);
    bound(st_.mutable_calls());
}

void SimState::record_media_list(const jz::media::GetMediaListRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    *st_.add_media_list_requests() = r;
    bound(st_.mutable_media_list_requests());
}

void SimState::record_platform(const jz::media::PlatformOpRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    *st_.add_platform_requests() = r;
    bound(st_.mutable_platform_requests());
}

void SimState::record_heartbeat(const jz::media::HeartbeatRequest& req, const jz::media::HeartbeatResponse* resp,
                                const std::string& error) {
    std::lock_guard<std::mutex> g(mu_);
    auto* h = st_.mutable_heartbeats();
    h->set_sent(h->sent() + 1);
    *h->mutable_last_request() = req;
    if (resp) {
        h->set_ok(h->ok() + 1);
        *h->mutable_last_response() = *resp;
    } else {
        h->set_failed(h->failed() + 1);
        h->set_last_error(error);
    }
}

void SimState::record_closed(const jz::media::MediaTuple& t) {
    std::lock_guard<std::mutex> g(mu_);
    *st_.add_closed() = t;
    bound(st_.mutable_closed());
}

void SimState::set_faults(const Faults& f) {
    std::lock_guard<std::mutex> g(mu_);
    *st_.mutable_faults() = f;
}

Faults SimState::faults() const {
    std::lock_guard<std::mutex> g(mu_);
    return st_.faults();
}

std::string SimState::take_invite_fault(int* bye_after_ms, int* answer_after_ms) {
    std::lock_guard<std::mutex> g(mu_);
    auto* f = st_.mutable_faults();
    std::string fault = f->invite();
    *bye_after_ms = f->bye_after_ms();
    if (answer_after_ms) *answer_after_ms = f->answer_after_ms();
    if (!fault.empty() && f->invite_times() > 0) {
        f->set_invite_times(f->invite_times() - 1);
        // A positive invite_times counts down and clears the fault at zero; with invite_times 0
        // the fault stays in force for every INVITE. Example: "silent" with times 2 makes two
        // INVITEs silent, then normal answers resume.
        if (f->invite_times() == 0) f->clear_invite();
    }
    // "ok" can be scripted with a count to make that many INVITEs answer normally; callers see it
    // as "".
    return fault == "ok" ? std::string() : fault;
}

int SimState::take_media_list_error() {
    std::lock_guard<std::mutex> g(mu_);
    auto* f = st_.mutable_faults();
    const int code = f->get_media_list_error();
    // Counted down like the INVITE fault: a code with times 0 fails every GetMediaList until
    // faults change.
    if (code != 0 && f->get_media_list_times() > 0) {
        f->set_get_media_list_times(f->get_media_list_times() - 1);
        if (f->get_media_list_times() == 0) f->clear_get_media_list_error();
    }
    return code;
}

void SimState::set_platform(const std::string& sid, const std::string& gateway) {
    std::lock_guard<std::mutex> g(mu_);
    if (!sid.empty()) st_.set_sid(sid);
    if (!gateway.empty()) st_.set_gateway(gateway);
}

std::string SimState::sid() const {
    std::lock_guard<std::mutex> g(mu_);
    return st_.sid();
}

std::string SimState::gateway() const {
    std::lock_guard<std::mutex> g(mu_);
    return st_.gateway();
}

void SimState::set_ports(int sip, int rpc) {
    std::lock_guard<std::mutex> g(mu_);
    st_.set_sip_port(sip);
    st_.set_rpc_port(rpc);
}

void SimState::set_pid(int pid) {
    std::lock_guard<std::mutex> g(mu_);
    st_.set_pid(pid);
}

int SimState::reported_pid() const {
    std::lock_guard<std::mutex> g(mu_);
    // A non-zero pid in the faults overrides the real one.
    return st_.faults().pid() != 0 ? st_.faults().pid() : st_.pid();
}

State SimState::snapshot() const {
    std::lock_guard<std::mutex> g(mu_);
    State out = st_;
    // Streams are added in arrival order because streams_ is keyed by the increasing seq_.
    for (const auto& [id, s] : streams_) *out.add_streams() = s;
    return out;
}

void SimState::reset() {
    std::lock_guard<std::mutex> g(mu_);
    // Ended dialogs and the recordings go; live dialogs stay, they still have sockets behind them.
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (live(it->second)) {
            ++it;
            continue;
        }
        // Only ended dialogs are erased here, and update has already removed their names from
        // by_name_.
        by_call_.erase(it->second.call_id());
        it = streams_.erase(it);
    }
    st_.clear_calls();
    st_.clear_media_list_requests();
    st_.clear_platform_requests();
    st_.clear_heartbeats();
    st_.clear_closed();
    st_.clear_faults();
}

}  // namespace media_sim
