#include "access/KqAccessNotifyQueue.h"

#include <algorithm>
#include <utility>

#include "common/kq_log.h"

KqAccessNotifyQueue::KqAccessNotifyQueue(Sender sender, Later later, size_t max_queued)
    : sender_(std::move(sender)), later_(std::move(later)), max_queued_(std::max<size_t>(max_queued, 1)) {}

void KqAccessNotifyQueue::send(PlatformReport report, bool periodic) {
    Sent sent{};
    Notes notes;
    bool direct = false;
    bool full_intake = false;
    {
        std::lock_guard<std::mutex> lock(intake_mu_);
        const uint64_t seq = ++next_seq_;
        if (!periodic) ++counts_.handed_in;
        // A report goes at once only while none of its device's is in flight or in the intake (the
        // check marks its device in flight); a periodic one only while nothing waits at all.
        const std::string& device = device_of(report);
        if (gate_open_ && in_flight_ < window_.limit() &&
            (periodic ? intake_.empty()
                      : intake_devices_.count(device) == 0 && flying_.insert(device).second)) {
            ++in_flight_;
            if (!periodic) ++reports_in_flight_;
            sent = Sent{seq, era_, window_.round(), periodic ? Kind::kPeriodic : Kind::kReport, false, 0};
            direct = true;
        } else if (!periodic) {
            // Behind what waits, never past it; the next keepalive repeats a skipped one. The queue's
            // side moves the intake at its next step, which is due: a send in flight, a pause or an
            // outage keeps reports waiting. An intake that alone fills the bound drops its oldest
            // here: every report the queue holds is older still and goes once the intake is moved.
            if (intake_.size() >= max_queued_) {
                if (auto it = intake_devices_.find(device_of(intake_.front().report)); --it->second == 0)
                    intake_devices_.erase(it);
                intake_.pop_front();
                count_drops(1, &notes);
            }
            ++intake_devices_[device];
            intake_.push_back(Held{seq, std::move(report)});
            ++intake_held_;
            full_intake = intake_.size() >= kIntakeChunk;
        }
    }
    if (direct) {
        dispatch(sent, std::move(report));
        return;
    }
    if (full_intake) {
        // Never waits: if the queue's side holds its lock, it moves the intake at its next step.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            collect(&notes);
            update_gate();
        }
    }
    log(notes);
}

void KqAccessNotifyQueue::heartbeat(PlatformReport beat) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        ++beat_;
        beat_waiting_ = std::move(beat);
        beat_paused_ = false;
        beat_step_ = 0;
        update_gate();
    }
    pump(false);
}

void KqAccessNotifyQueue::platform_answered() {
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&notes);
        answered(&notes);
        update_gate();
    }
    log(notes);
    pump(true);
}

KqAccessNotifyQueue::Counts KqAccessNotifyQueue::close() {
    Notes notes;
    Counts out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&notes);
        closed_ = true;
        beat_waiting_.reset();
        update_gate();
        out = snapshot();
    }
    log(notes);
    return out;
}

size_t KqAccessNotifyQueue::queued() {
    Notes notes;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&notes);
        update_gate();
        n = held_.size();
    }
    log(notes);
    return n;
}

uint64_t KqAccessNotifyQueue::dropped() { return counts().dropped; }

bool KqAccessNotifyQueue::in_outage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outage_;
}

bool KqAccessNotifyQueue::backing_off() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backoff_;
}

KqAccessNotifyQueue::Counts KqAccessNotifyQueue::counts() {
    Notes notes;
    Counts out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&notes);
        update_gate();
        out = snapshot();
    }
    log(notes);
    return out;
}

KqAccessNotifyQueue::Counts KqAccessNotifyQueue::snapshot() {
    std::lock_guard<std::mutex> intake(intake_mu_);
    Counts out = counts_;
    out.waiting = held_.size() + intake_.size();
    out.in_flight = reports_in_flight_;
    out.window = window_.limit();
    out.compared = held_.comparisons();
    return out;
}

void KqAccessNotifyQueue::dispatch(const Sent& sent, PlatformReport report) {
    sender_(std::move(report), [self = shared_from_this(), sent](Outcome outcome, const std::string& error,
                                                                 PlatformReport back) {
        self->completed(sent, outcome, error, std::move(back));
    });
}

void KqAccessNotifyQueue::completed(const Sent& sent, Outcome outcome, const std::string& error,
                                    PlatformReport report) {
    Notes notes;
    int64_t backoff_ms = 0;
    int64_t beat_pause_ms = 0;
    bool go_on = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool pause = false;
        {
            std::lock_guard<std::mutex> intake(intake_mu_);
            --in_flight_;
            if (sent.kind == Kind::kReport) {
                --reports_in_flight_;
                if (!sent.resend) flying_.erase(device_of(report));
                if (outcome == Outcome::kTaken) ++counts_.taken;
            }
            if (!closed_) {
                switch (outcome) {
                    case Outcome::kTaken:
                        window_.taken(sent.round);
                        break;
                    case Outcome::kBusy:
                        if (sent.kind == Kind::kHeartbeat) {
                            count_busy(&beat_busy_, error, &notes.beat_busy);
                        } else {
                            count_busy(&counts_.busy, error, &notes.busy);
                        }
                        pause = window_.busy(sent.round);
                        break;
                    case Outcome::kFailed:
                        if (sent.kind != Kind::kHeartbeat) ++counts_.failed;
                        break;
                }
                // The report goes back to wait: nothing handed in from now on may pass it.
                if (outcome != Outcome::kTaken) gate_open_ = false;
            }
        }
        if (sent.resend) --resending_;
        if (closed_) {
            // At exit an answer changes nothing: what was not taken waits, not delivered, and none of
            // it is an outage.
            if (sent.kind != Kind::kReport) return;
            if (outcome == Outcome::kTaken) {
                held_.landed(device_of(report));
            } else {
                held_.put_back(Held{sent.seq, std::move(report)});
            }
            return;
        }
        if (outcome == Outcome::kTaken) backoff_step_ = 0;
        if (pause) backoff_ms = begin_backoff();
        switch (sent.kind) {
            case Kind::kReport:
                report_back(sent, outcome, error, std::move(report), &notes);
                break;
            case Kind::kPeriodic:
                if (outcome == Outcome::kTaken && outage_ && sent.era == era_) end_outage(&notes);
                if (outcome == Outcome::kFailed && !outage_ && sent.era == era_) begin_outage(error, &notes);
                break;
            case Kind::kHeartbeat:
                if (outcome == Outcome::kTaken) {
                    collect(&notes);
                    answered(&notes);
                } else if (outcome == Outcome::kBusy && sent.beat == beat_) {
                    // Still the latest: it goes again after a pause, ahead of the reports again.
                    beat_waiting_ = std::move(report);
                    beat_paused_ = true;
                    beat_pause_ms = pause_ms(beat_step_++);
                }
                break;
        }
        go_on = update_gate() || (beat_waiting_ && !beat_paused_);
    }
    log(notes);
    if (backoff_ms > 0) {
        later_(backoff_ms, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->backoff_over();
        });
    }
    if (beat_pause_ms > 0) {
        later_(beat_pause_ms, [weak = weak_from_this(), beat = sent.beat] {
            if (auto self = weak.lock()) self->heartbeat_pause_over(beat);
        });
    }
    // A taken report makes room for the next; so does a failure of a send from before the last
    // resumption: the platform answered since, so the queue goes on at once rather than at the next
    // probe. Any answer, a busy refusal too, shows the platform is there.
    if (go_on || (sent.kind == Kind::kHeartbeat && outcome == Outcome::kTaken))
        pump(outcome != Outcome::kFailed);
}

void KqAccessNotifyQueue::report_back(const Sent& sent, Outcome outcome, const std::string& error,
                                      PlatformReport report, Notes* notes) {
    switch (outcome) {
        case Outcome::kTaken:
            held_.landed(device_of(report));
            // Only a send made during this outage proves the platform back; an older one taken late
            // still starts the resending, as a probe would.
            if (outage_ && sent.era == era_) end_outage(notes);
            return;
        case Outcome::kBusy:
            // The platform is there but asks for fewer reports at once: the report waits at its
            // place, first of its device's, and goes out again as the window allows.
            break;
        case Outcome::kFailed:
            if (!outage_ && sent.era == era_) begin_outage(error, notes);
            break;
    }
    held_.put_back(Held{sent.seq, std::move(report)});
    if (!sent.resend) ++outage_held_;
    keep_bound(notes);
}

void KqAccessNotifyQueue::pump(bool answered) {
    Batch batch;
    bool mine = false;  // this thread is the one that sends
    for (;;) {
        Notes notes;
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answered_ = answered_ || std::exchange(answered, false);
            // The thread that sends now takes the signal with what is left.
            if (pumping_ && !mine) return;
            again = step(&batch, &notes);
            mine = pumping_;
        }
        log(notes);
        if (batch.empty() && !again) return;
        for (auto& [sent, report] : batch) dispatch(sent, std::move(report));
        batch.clear();
    }
}

bool KqAccessNotifyQueue::step(Batch* batch, Notes* notes) {
    collect(notes);
    take(std::exchange(answered_, false), batch);
    pumping_ = !batch->empty();
    const bool waiting = update_gate();
    if (!batch->empty() || !waiting) return false;
    // Reports wait and none went: an answer, a pause's end or a probe is due to move them, unless they
    // were handed in after `collect` while nothing was in flight.
    std::lock_guard<std::mutex> intake(intake_mu_);
    return in_flight_ == 0 && !intake_.empty() && !backoff_ && !outage_ && !closed_;
}

void KqAccessNotifyQueue::backoff_over() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backoff_ = false;
        update_gate();
    }
    pump(true);
}

void KqAccessNotifyQueue::heartbeat_pause_over(uint64_t beat) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A newer heartbeat replaced it, or it was sent meanwhile.
        if (beat != beat_ || !beat_paused_) return;
        beat_paused_ = false;
        update_gate();
    }
    pump(false);
}

void KqAccessNotifyQueue::collect(Notes* notes) {
    std::deque<Held> fresh;
    std::unordered_map<std::string, size_t> fresh_devices;
    {
        std::lock_guard<std::mutex> intake(intake_mu_);
        // Dropped in the intake or not, each was held.
        outage_held_ += std::exchange(intake_held_, 0);
        if (intake_.empty()) return;
        fresh.swap(intake_);
        fresh_devices.swap(intake_devices_);
        gate_open_ = false;
    }
    for (Held& h : fresh) {
        bool in_flight = false;
        if (!held_.tracks(device_of(h.report))) {
            // Its device's last report may have gone at once and still be in flight (it lands only on
            // this side, under this lock).
            std::lock_guard<std::mutex> intake(intake_mu_);
            in_flight = flying_.count(device_of(h.report)) != 0;
        }
        held_.hold(std::move(h), in_flight);
    }
    keep_bound(notes);
}

void KqAccessNotifyQueue::keep_bound(Notes* notes) {
    size_t n = 0;
    for (; held_.size() > max_queued_; ++n) held_.drop_oldest();
    if (n == 0) return;
    std::lock_guard<std::mutex> intake(intake_mu_);
    count_drops(n, notes);
}

void KqAccessNotifyQueue::count_drops(size_t n, Notes* notes) {
    for (size_t i = 0; i < n; ++i) {
        ++counts_.dropped;
        ++outage_dropped_;
        // One line per thousand drops shows a long outage without feeding the log.
        if (++overflow_run_ % 1000 == 1) notes->overflow = counts_.dropped;
    }
}

void KqAccessNotifyQueue::take(bool answered, Batch* batch) {
    if (closed_) return;
    const bool beat = beat_waiting_ && !beat_paused_;
    bool beat_goes = false;
    size_t n = 0;
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> intake(intake_mu_);
        size_t room = window_.limit() > in_flight_ ? window_.limit() - in_flight_ : 0;
        // The heartbeat takes the first place that frees up, whatever the reports wait for.
        if (beat && room > 0) {
            beat_goes = true;
            --room;
            ++in_flight_;
        }
        if (!backoff_ && held_.ready() > 0) {
            if (outage_) {
                // A platform that was down gets one report until it takes one.
                n = answered && resending_ == 0 ? 1 : 0;
            } else {
                n = std::min(held_.ready(), room);
            }
        }
        in_flight_ += n;
        reports_in_flight_ += n;
        round = window_.round();
    }
    if (beat_goes) {
        batch->emplace_back(Sent{0, era_, round, Kind::kHeartbeat, false, beat_}, std::move(*beat_waiting_));
        beat_waiting_.reset();
    }
    for (size_t i = 0; i < n; ++i) {
        Held next = held_.pop_ready();
        batch->emplace_back(Sent{next.seq, era_, round, Kind::kReport, true, 0}, std::move(next.report));
    }
    resending_ += n;
}

bool KqAccessNotifyQueue::update_gate() {
    std::lock_guard<std::mutex> intake(intake_mu_);
    const bool empty = held_.empty() && intake_.empty();
    if (empty) overflow_run_ = 0;
    // While the queue's reports are in flight, their devices' next reports must wait for them here.
    gate_open_ = held_.empty() && resending_ == 0 && !outage_ && !backoff_ && !pumping_ && !closed_ &&
                 !(beat_waiting_ && !beat_paused_);
    return !empty;
}

int64_t KqAccessNotifyQueue::begin_backoff() {
    if (backoff_) return 0;
    backoff_ = true;
    return pause_ms(backoff_step_++);
}

void KqAccessNotifyQueue::begin_outage(const std::string& error, Notes* notes) {
    outage_ = true;
    outage_held_ = 0;
    outage_began_ = std::chrono::steady_clock::now();
    notes->failed = error.empty() ? "unknown error" : error;
    std::lock_guard<std::mutex> intake(intake_mu_);
    ++era_;
    intake_held_ = 0;  // held before the outage began
    outage_dropped_ = 0;
    gate_open_ = false;
}

void KqAccessNotifyQueue::end_outage(Notes* notes) {
    outage_ = false;
    notes->resumed = true;
    notes->held = outage_held_;
    notes->waiting = held_.size() + resending_;
    notes->outage_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - outage_began_)
                           .count();
    std::lock_guard<std::mutex> intake(intake_mu_);
    ++era_;
    notes->dropped = outage_dropped_;
}

void KqAccessNotifyQueue::answered(Notes* notes) {
    if (outage_ && resending_ == 0 && held_.empty()) end_outage(notes);
}

void KqAccessNotifyQueue::log(const Notes& notes) const {
    if (!notes.failed.empty()) {
        CGLOG_ERROR(
            "sending to the platform failed [%s]: holding reports until it answers again (at most %zu)",
            notes.failed.c_str(), max_queued_);
    }
    if (!notes.busy.error.empty()) {
        CGLOG_WARN(
            "the platform refused a report as busy [%s]: reports go out again, in order, fewer at a time "
            "(busy refusals since start: %llu)",
            notes.busy.error.c_str(), static_cast<unsigned long long>(notes.busy.count));
    }
    if (!notes.beat_busy.error.empty()) {
        // The heartbeat's failure line, a warning only: refused as busy it goes again after a pause.
        CGLOG_WARN("心跳请求发送失败 [%s] (busy refusals of the heartbeat since start: %llu)",
                   notes.beat_busy.error.c_str(), static_cast<unsigned long long>(notes.beat_busy.count));
    }
    if (notes.overflow != 0) {
        CGLOG_ERROR("platform report queue full (%zu): the oldest report dropped, %llu dropped in all",
                    max_queued_, static_cast<unsigned long long>(notes.overflow));
    }
    if (notes.resumed) {
        CGLOG_INFO(
            "sending to the platform resumed after %lld ms: %llu reports held, %llu of them dropped, %zu to "
            "resend",
            static_cast<long long>(notes.outage_ms), static_cast<unsigned long long>(notes.held),
            static_cast<unsigned long long>(notes.dropped), notes.waiting);
    }
}
