/*
 * Holds the simulator's shared state behind one mutex. init loads or generates the SM2 keys and
 * stores the configuration and the scripted faults, and the accessors hand out copies taken under
 * the lock. Each service call goes through begin_call, which picks the first matching fault and
 * may refuse the call as busy. Otherwise begin_call appends the request (through the caller's
 * callback) and a RecordedCall in the same locked step. counts later walks those records, pairing
 * each call with its request by position, while set_faults and reset_recorded replace the script
 * or clear the record.
 */
#include "sim_state.h"

#include <glog/logging.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "relay.h"

namespace platform_sim {
namespace {

// Local wall-clock time as year-month-day hours:minutes:seconds; the 19 characters fit the 32-byte
// buffer.
std::string now_text() {
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof(buf), "%F %T", &tm);
    return buf;
}

// Truncates and rewrites the file; the stream state is checked after writing, so a failed open and
// a failed write both set *err.
bool write_file(const std::string& path, const std::string& text, std::string* err) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

// A fault names a method in full, by its last component alone, or "*" for all: "Heartbeat" matches
// "kq.access.AccessNotifyService.Heartbeat" because only the text after the last dot is compared.
bool fault_matches(const Fault& f, const std::string& full_method) {
    if (f.method() == full_method || f.method() == "*") return true;
    const auto dot = full_method.rfind('.');
    return dot != std::string::npos && f.method() == full_method.substr(dot + 1);
}

}  // namespace

bool SimState::init(const SimConfig& config, std::string* err) {
    const CertConfig& cert = config.cert();
    sm2_id_ = cert.sm2_id().empty() ? kDefaultSm2Id : cert.sm2_id();
    // A named platform key must hold the private half; without one a fresh pair is made, and its
    // private PEM is written only when write_platform_key names a file.
    if (!cert.platform_key().empty()) {
        platform_key_ = Sm2Key::load_pem(cert.platform_key(), err);
        if (!platform_key_) return false;
        if (!platform_key_->has_private()) {
            *err = cert.platform_key() + ": the platform key must be a private key";
            return false;
        }
    } else {
        platform_key_ = Sm2Key::generate(err);
        if (!platform_key_) return false;
        if (!cert.write_platform_key().empty() &&
            !write_file(cert.write_platform_key(), platform_key_->private_pem(), err)) {
            return false;
        }
    }
    if (!cert.write_platform_public_key().empty() &&
        !write_file(cert.write_platform_public_key(), platform_key_->public_pem(), err)) {
        return false;
    }
    // Device keys are loaded before the lock is taken; the first unreadable file stops init with
    // its error.
    for (const auto& [id, path] : cert.device_keys()) {
        auto key = Sm2Key::load_pem(path, err);
        if (!key) return false;
        device_keys_[id] = key;
    }
    if (!cert.default_device_key().empty()) {
        default_device_key_ = Sm2Key::load_pem(cert.default_device_key(), err);
        if (!default_device_key_) return false;
    }
    // Only the configuration and the fault script are guarded by mu_; the keys above are set here
    // and read later by device_key without the lock.
    std::lock_guard<std::mutex> lk(mu_);
    config_ = config;
    faults_.clear();
    // A times of zero or less becomes -1, an unlimited fault; a positive count is the number of
    // calls it applies to.
    for (const auto& f : config.faults()) faults_.push_back({f, f.times() > 0 ? f.times() : -1});
    return true;
}

kestrolan::kq::GBConfigInfo SimState::gb() const {
    std::lock_guard<std::mutex> lk(mu_);
    return config_.gb();
}

kestrolan::kq::SMSConfigInfo SimState::sms() const {
    std::lock_guard<std::mutex> lk(mu_);
    return config_.sms();
}

std::vector<kestrolan::kq::DeviceInfo> SimState::devices() const {
    std::lock_guard<std::mutex> lk(mu_);
    return {config_.devices().begin(), config_.devices().end()};
}

SimState::Call SimState::begin_call(const std::string& full_method, const std::string& peer,
                                    const std::function<void(Recorded*)>& keep) {
    std::lock_guard<std::mutex> lk(mu_);
    Call call;
    // Faults are tried in script order and only the first match applies.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!fault_matches(it->fault, full_method)) continue;
        call.fault = it->fault;
        const int limit = it->fault.max_in_flight();
        // A fault that is already busy refuses without taking a place. With a limit of 2 and two
        // calls being served, a third is turned into a busy refusal; below the limit the call
        // takes a place that the Call carries back to the caller.
        if (limit > 0 && !it->fault.busy()) {
            // Counted under mu_, given back without it: a place can only free up meanwhile.
            if (it->serving->load() >= limit) {
                call.fault->set_busy(true);
                if (call.fault->rpc_error_text().empty()) {
                    call.fault->set_rpc_error_text("server is at its limit of " + std::to_string(limit) +
                                                   " concurrent calls");
                }
            } else {
                it->serving->fetch_add(1);
                call.place = it->serving;
            }
        }
        // The use is taken even when the call is refused at the limit; a fault reaching zero
        // leaves the script, and erasing is harmless because the loop stops right after.
        if (it->left > 0 && --it->left == 0) faults_.erase(it);
        break;
    }
    // Busy refusals are counted but leave no record, neither request nor call.
    if (call.fault && call.fault->busy()) {
        ++busy_refused_;
        return call;
    }
    // The request before its call: whoever reads both finds each call's request.
    if (keep) keep(&recorded_);
    RecordedCall* c = recorded_.add_calls();
    c->set_method(full_method);
    c->set_at(now_text());
    c->set_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
    c->set_peer(peer);
    return call;
}

void SimState::drop_connections() {
    if (relay_ != nullptr) relay_->drop_all();
}

Recorded SimState::recorded() const {
    std::lock_guard<std::mutex> lk(mu_);
    return recorded_;
}

Counts SimState::counts() const {
    std::lock_guard<std::mutex> lk(mu_);
    Counts out;
    // Requests are told apart by their bytes.
    std::unordered_set<std::string> seen;
    // One seen set serves every tally: recorded always grows, distinct only for a byte string not
    // met before, and last_at_ms ends at the latest call because calls are walked in order.
    auto count = [&seen](const google::protobuf::Message& m, int64_t at_ms, Tally* t) {
        t->set_recorded(t->recorded() + 1);
        if (seen.insert(m.SerializeAsString()).second) t->set_distinct(t->distinct() + 1);
        t->set_last_at_ms(at_ms);
    };
    // Each request was recorded with its call, in the same order.
    int heartbeats = 0, events = 0, ops = 0;
    // The size checks keep each index within its request list when fewer requests than calls were
    // kept.
    for (const auto& c : recorded_.calls()) {
        if (c.method() == "kq.access.AccessNotifyService.Heartbeat" &&
            heartbeats < recorded_.heartbeats_size()) {
            count(recorded_.heartbeats(heartbeats++), c.at_ms(), out.mutable_heartbeats());
        } else if (c.method() == "kq.access.AccessNotifyService.Event" && events < recorded_.events_size()) {
            const auto& r = recorded_.events(events++);
            // Event tallies are keyed by the status message, so events with different messages
            // land in separate tallies.
            count(r, c.at_ms(), &(*out.mutable_events())[r.event().status().message()]);
        } else if (c.method() == "kestrolan.kq.DiscoveryService.GBDeviceOperation" &&
                   ops < recorded_.gb_device_ops_size()) {
            count(recorded_.gb_device_ops(ops++), c.at_ms(), out.mutable_gb_device_ops());
        }
    }
    out.set_calls(recorded_.calls_size());
    out.set_busy_refused(busy_refused_);
    // Per channel, which came first: its first change or its first ON.
    struct Seen {
        bool added = false, on = false, on_first = false;
    };
    std::unordered_map<std::string, Seen> channels;
    for (const auto& r : recorded_.events()) {
        const auto& e = r.event();
        // A channel event without a status counts as a change, one whose status errcode is 11
        // counts as ON, and other channel events are skipped.
        const bool change = !e.has_status();
        const bool on = e.status().errcode() == 11;
        if (e.type() != kq::access::EVENT_CHANNEL || (!change && !on)) continue;
        Seen& s = channels[e.device_id() + "/" + e.channel_id()];
        // on_first is fixed at the channel's first ON: true when no change had been seen yet. For
        // events ON then change, on_first becomes true and the later change sets added, so the
        // channel counts in both totals below.
        if (on && !s.on) s.on_first = !s.added;
        s.added = s.added || change;
        s.on = s.on || on;
    }
    for (const auto& [key, s] : channels) {
        if (!s.added || !s.on) continue;
        out.set_channels_added_and_on(out.channels_added_and_on() + 1);
        if (s.on_first) out.set_channels_on_before_add(out.channels_on_before_add() + 1);
    }
    // Heartbeat call times are listed in recording order, including heartbeats whose requests were
    // not kept.
    for (const auto& c : recorded_.calls())
        if (c.method() == "kq.access.AccessNotifyService.Heartbeat") out.add_heartbeats_at_ms(c.at_ms());
    return out;
}

void SimState::reset_recorded() {
    std::lock_guard<std::mutex> lk(mu_);
    recorded_.Clear();
    // The fault script and any places held by calls in flight are left untouched.
    busy_refused_ = 0;
}

void SimState::set_faults(const std::vector<Fault>& faults) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.clear();
    // Replacing the script drops the old entries, but calls still holding a place keep their
    // shared counter alive and give back to it; the new faults start from fresh counters.
    for (const auto& f : faults) faults_.push_back({f, f.times() > 0 ? f.times() : -1});
}

std::shared_ptr<Sm2Key> SimState::device_key(const std::string& gb_id) const {
    auto it = device_keys_.find(gb_id);
    // An unknown gb_id gets the default device key, which is null when none was configured.
    return it != device_keys_.end() ? it->second : default_device_key_;
}

}  // namespace platform_sim
