#include "access/KqAccessNotifyQueue.h"

#include <algorithm>
#include <utility>

#include "common/kq_log.h"

KqAccessNotifyQueue::KqAccessNotifyQueue(Sender sender, Later later, size_t max_queued)
    : sender_(std::move(sender)), later_(std::move(later)), max_queued_(std::max<size_t>(max_queued, 1)) {}

void KqAccessNotifyQueue::send(PlatformReport report, bool periodic) {
    Sent sent{};
    Notes notes;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t seq = ++next_seq_;
        if (!periodic) ++counts_.handed_in;
        if (outage_ || backoff_ || pumping_ || !queue_.empty()) {
            // Behind what waits, never past it; the next keepalive repeats a skipped one.
            if (!periodic) {
                hold(seq, std::move(report), true, &notes);
                held = true;
            }
        } else {
            sent = Sent{seq, era_, periodic, false};
        }
    }
    log(notes);
    if (sent.seq != 0) {
        dispatch(sent, std::move(report));
    } else if (held) {
        pump(false);
    }
}

void KqAccessNotifyQueue::platform_answered() {
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outage_ && resending_ == 0 && queue_.empty()) end_outage(&notes);
    }
    log(notes);
    pump(true);
}

size_t KqAccessNotifyQueue::queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

uint64_t KqAccessNotifyQueue::dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_.dropped;
}

bool KqAccessNotifyQueue::in_outage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outage_;
}

bool KqAccessNotifyQueue::backing_off() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backoff_;
}

KqAccessNotifyQueue::Counts KqAccessNotifyQueue::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts out = counts_;
    out.waiting = queue_.size() + resending_;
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
        if (sent.resend) --resending_;
        switch (outcome) {
            case Outcome::kTaken:
                if (!sent.periodic) ++counts_.taken;
                backoff_step_ = 0;
                // Only a send made during this outage proves the platform back; an older one taken late
                // still starts the resending, as a probe would.
                if (outage_ && sent.era == era_) end_outage(&notes);
                break;
            case Outcome::kBusy:
                // The platform is there but asks for a pause: the report waits at its place, with
                // every later one, and the back-off's end sends them again.
                if (++counts_.busy % 1000 == 1) {
                    notes.busy = error.empty() ? "busy" : error;
                    notes.busy_count = counts_.busy;
                }
                if (!sent.periodic) hold(sent.seq, std::move(report), !sent.resend, &notes);
                pause_ms = begin_backoff();
                break;
            case Outcome::kFailed:
                ++counts_.failed;
                if (!outage_ && sent.era == era_) begin_outage(error, &notes);
                if (!sent.periodic) hold(sent.seq, std::move(report), !sent.resend, &notes);
                break;
        }
        waiting = !queue_.empty();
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = answered_ || answered;
        // The thread that sends now takes the signal with what is left.
        if (pumping_) return;
        take(std::exchange(answered_, false), &batch);
        if (batch.empty()) return;
        pumping_ = true;
    }
    for (;;) {
        for (auto& [sent, report] : batch) dispatch(sent, std::move(report));
        batch.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        take(std::exchange(answered_, false), &batch);
        if (batch.empty()) {
            pumping_ = false;
            return;
        }
    }
}

void KqAccessNotifyQueue::backoff_over() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backoff_ = false;
    }
    pump(true);
}

void KqAccessNotifyQueue::hold(uint64_t seq, PlatformReport report, bool fresh, Notes* notes) {
    // Failures of sends made together come back in any order; each goes back to its place.
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->seq > seq) --at;
    queue_.insert(at, Held{seq, std::move(report)});
    if (fresh) ++outage_held_;
    if (queue_.size() > max_queued_) {
        queue_.pop_front();
        ++counts_.dropped;
        ++outage_dropped_;
        // One line per thousand drops shows a long outage without feeding the log.
        if (++overflow_run_ % 1000 == 1) notes->overflow = counts_.dropped;
    }
}

void KqAccessNotifyQueue::take(bool answered, Batch* batch) {
    if (backoff_) return;
    size_t window = kResendWindow;
    if (outage_) {
        // A platform that was down gets one report until it takes one.
        if (!answered) return;
        window = 1;
    }
    while (resending_ < window && !queue_.empty()) {
        Held& next = queue_.front();
        batch->emplace_back(Sent{next.seq, era_, false, true}, std::move(next.report));
        queue_.pop_front();
        ++resending_;
    }
    if (queue_.empty()) overflow_run_ = 0;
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
    ++era_;
    outage_held_ = 0;
    outage_dropped_ = 0;
    outage_began_ = std::chrono::steady_clock::now();
    notes->failed = error.empty() ? "unknown error" : error;
}

void KqAccessNotifyQueue::end_outage(Notes* notes) {
    outage_ = false;
    ++era_;
    notes->resumed = true;
    notes->held = outage_held_;
    notes->dropped = outage_dropped_;
    notes->waiting = queue_.size() + resending_;
    notes->outage_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - outage_began_)
                           .count();
}

void KqAccessNotifyQueue::log(const Notes& notes) const {
    if (!notes.failed.empty()) {
        CGLOG_ERROR(
            "sending to the platform failed [%s]: holding reports until it answers again (at most %zu)",
            notes.failed.c_str(), max_queued_);
    }
    if (!notes.busy.empty()) {
        CGLOG_WARN(
            "the platform refused a report as busy [%s]: reports wait a moment and go out again, in "
            "order (busy refusals since start: %llu)",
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
