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
        if (gate_open_ && intake_.empty() && in_flight_ < window_.limit()) {
            ++in_flight_;
            sent = Sent{seq, era_, window_.round(), periodic, false};
            direct = true;
        } else if (!periodic) {
            // Behind what waits, never past it; the next keepalive repeats a skipped one. The queue's
            // side moves the intake at its next step, which is due: a send in flight, a pause or an
            // outage keeps reports waiting. An intake that alone fills the bound drops its oldest
            // here: every report the queue holds is older still and goes once the intake is moved.
            if (intake_.size() >= max_queued_) {
                intake_.pop_front();
                count_drops(1, &notes);
            }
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

void KqAccessNotifyQueue::platform_answered() {
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&notes);
        if (outage_ && resending_ == 0 && held_.empty()) end_outage(&notes);
        update_gate();
    }
    log(notes);
    pump(true);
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
        std::lock_guard<std::mutex> intake(intake_mu_);
        out = counts_;
        out.waiting = held_.size() + resending_;
        out.window = window_.limit();
        out.compared = held_.comparisons();
    }
    log(notes);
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
    int64_t pause_ms = 0;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool pause = false;
        {
            std::lock_guard<std::mutex> intake(intake_mu_);
            --in_flight_;
            switch (outcome) {
                case Outcome::kTaken:
                    if (!sent.periodic) ++counts_.taken;
                    window_.taken(sent.round);
                    break;
                case Outcome::kBusy:
                    if (++counts_.busy % 1000 == 1) {
                        notes.busy = error.empty() ? "busy" : error;
                        notes.busy_count = counts_.busy;
                    }
                    pause = window_.busy(sent.round);
                    break;
                case Outcome::kFailed:
                    ++counts_.failed;
                    break;
            }
            // The report goes back to wait: nothing handed in from now on may pass it.
            if (outcome != Outcome::kTaken) gate_open_ = false;
        }
        if (sent.resend) --resending_;
        switch (outcome) {
            case Outcome::kTaken:
                backoff_step_ = 0;
                // Only a send made during this outage proves the platform back; an older one taken late
                // still starts the resending, as a probe would.
                if (outage_ && sent.era == era_) end_outage(&notes);
                break;
            case Outcome::kBusy:
                // The platform is there but asks for fewer reports at once: the report waits at its
                // place, with every later one, and goes out again as the window allows; a pause only
                // when even one at a time was refused.
                if (!sent.periodic) hold_again(sent.seq, std::move(report), !sent.resend, &notes);
                if (pause) pause_ms = begin_backoff();
                break;
            case Outcome::kFailed:
                if (!outage_ && sent.era == era_) begin_outage(error, &notes);
                if (!sent.periodic) hold_again(sent.seq, std::move(report), !sent.resend, &notes);
                break;
        }
        waiting = update_gate();
    }
    log(notes);
    if (pause_ms > 0) {
        later_(pause_ms, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->backoff_over();
        });
    }
    // A taken report makes room for the next; so does a failure of a send from before the last
    // resumption: the platform answered since, so the queue goes on at once rather than at the next
    // probe.
    if (waiting) pump(outcome != Outcome::kFailed);
}

void KqAccessNotifyQueue::pump(bool answered) {
    Batch batch;
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = answered_ || answered;
        // The thread that sends now takes the signal with what is left.
        if (pumping_) return;
        collect(&notes);
        take(std::exchange(answered_, false), &batch);
        pumping_ = !batch.empty();
        update_gate();
    }
    log(notes);
    while (!batch.empty()) {
        for (auto& [sent, report] : batch) dispatch(sent, std::move(report));
        batch.clear();
        Notes more;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            collect(&more);
            take(std::exchange(answered_, false), &batch);
            pumping_ = !batch.empty();
            update_gate();
        }
        log(more);
    }
}

void KqAccessNotifyQueue::backoff_over() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backoff_ = false;
        update_gate();
    }
    pump(true);
}

void KqAccessNotifyQueue::collect(Notes* notes) {
    std::deque<Held> fresh;
    {
        std::lock_guard<std::mutex> intake(intake_mu_);
        // Dropped in the intake or not, each was held.
        outage_held_ += std::exchange(intake_held_, 0);
        if (intake_.empty()) return;
        fresh.swap(intake_);
        gate_open_ = false;
    }
    for (Held& h : fresh) held_.hold(h.seq, std::move(h.report));
    keep_bound(notes);
}

void KqAccessNotifyQueue::hold_again(uint64_t seq, PlatformReport report, bool fresh, Notes* notes) {
    // Sends made together come back in any order; each goes back to its place.
    held_.hold(seq, std::move(report));
    if (fresh) ++outage_held_;
    keep_bound(notes);
}

void KqAccessNotifyQueue::keep_bound(Notes* notes) {
    size_t n = 0;
    for (; held_.size() > max_queued_; ++n) held_.pop_oldest();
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
    if (backoff_ || held_.empty()) return;
    size_t n = 0;
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> intake(intake_mu_);
        if (outage_) {
            // A platform that was down gets one report until it takes one.
            n = answered && resending_ == 0 ? 1 : 0;
        } else if (in_flight_ < window_.limit()) {
            n = std::min(held_.size(), window_.limit() - in_flight_);
        }
        in_flight_ += n;
        round = window_.round();
    }
    for (size_t i = 0; i < n; ++i) {
        Held next = held_.pop_oldest();
        batch->emplace_back(Sent{next.seq, era_, round, false, true}, std::move(next.report));
    }
    resending_ += n;
}

bool KqAccessNotifyQueue::update_gate() {
    std::lock_guard<std::mutex> intake(intake_mu_);
    const bool empty = held_.empty() && intake_.empty();
    if (empty) overflow_run_ = 0;
    gate_open_ = held_.empty() && !outage_ && !backoff_ && !pumping_;
    return !empty;
}

int64_t KqAccessNotifyQueue::begin_backoff() {
    if (backoff_) return 0;
    backoff_ = true;
    const int64_t ms = std::min(kMaxBackoffMs, kFirstBackoffMs << std::min(backoff_step_, 16));
    ++backoff_step_;
    return ms;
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

void KqAccessNotifyQueue::log(const Notes& notes) const {
    if (!notes.failed.empty()) {
        CGLOG_ERROR(
            "sending to the platform failed [%s]: holding reports until it answers again (at most %zu)",
            notes.failed.c_str(), max_queued_);
    }
    if (!notes.busy.empty()) {
        CGLOG_WARN(
            "the platform refused a report as busy [%s]: reports go out again, in order, fewer at a time "
            "(busy refusals since start: %llu)",
            notes.busy.c_str(), static_cast<unsigned long long>(notes.busy_count));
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
