#include "access/KqAccessNotifyQueue.h"

#include <algorithm>
#include <utility>

#include "common/kq_log.h"

KqAccessNotifyQueue::KqAccessNotifyQueue(Sender sender, size_t max_queued)
    : sender_(std::move(sender)), max_queued_(std::max<size_t>(max_queued, 1)) {}

void KqAccessNotifyQueue::send(PlatformReport report, bool periodic) {
    Sent sent{};
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t seq = ++next_seq_;
        if (outage_ || resending_ || !queue_.empty()) {
            // Behind what waits, never past it; the next keepalive repeats a skipped one.
            if (!periodic) hold(seq, std::move(report), true, &notes);
        } else {
            sent = Sent{seq, era_, periodic, false};
        }
    }
    log(notes);
    if (sent.seq != 0) dispatch(sent, std::move(report));
}

void KqAccessNotifyQueue::platform_answered() {
    Held next{};
    Sent sent{};
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!take_next(&next, &sent) && outage_ && !resending_ && queue_.empty()) end_outage(&notes);
    }
    log(notes);
    if (sent.seq != 0) dispatch(sent, std::move(next.report));
}

size_t KqAccessNotifyQueue::queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

uint64_t KqAccessNotifyQueue::dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool KqAccessNotifyQueue::in_outage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outage_;
}

void KqAccessNotifyQueue::dispatch(const Sent& sent, PlatformReport report) {
    sender_(std::move(report),
            [self = shared_from_this(), sent](bool taken, const std::string& error, PlatformReport back) {
                self->completed(sent, taken, error, std::move(back));
            });
}

void KqAccessNotifyQueue::completed(const Sent& sent, bool taken, const std::string& error,
                                    PlatformReport report) {
    Held next{};
    Sent again{};
    Notes notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sent.resend) resending_ = false;
        if (taken) {
            // Only a send made during this outage proves the platform back; an older one taken late
            // still starts the resending, as a probe would.
            if (outage_ && sent.era == era_) end_outage(&notes);
            take_next(&next, &again);
        } else {
            if (!outage_ && sent.era == era_) {
                outage_ = true;
                ++era_;
                outage_held_ = 0;
                outage_dropped_ = 0;
                outage_began_ = std::chrono::steady_clock::now();
                notes.failed = error.empty() ? "unknown error" : error;
            }
            if (!sent.periodic) hold(sent.seq, std::move(report), !sent.resend, &notes);
            // A send from before the last resumption failing late: the platform answered since, so the
            // queue goes on at once rather than at the next probe.
            if (!outage_) take_next(&next, &again);
        }
    }
    log(notes);
    if (again.seq != 0) dispatch(again, std::move(next.report));
}

void KqAccessNotifyQueue::hold(uint64_t seq, PlatformReport report, bool fresh, Notes* notes) {
    // Failures of sends made together come back in any order; each goes back to its place.
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->seq > seq) --at;
    queue_.insert(at, Held{seq, std::move(report)});
    if (fresh) ++outage_held_;
    if (queue_.size() > max_queued_) {
        queue_.pop_front();
        ++dropped_;
        ++outage_dropped_;
        // One line per thousand drops shows a long outage without feeding the log.
        if (++overflow_run_ % 1000 == 1) notes->overflow = dropped_;
    }
}

bool KqAccessNotifyQueue::take_next(Held* next, Sent* sent) {
    if (resending_ || queue_.empty()) return false;
    *next = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) overflow_run_ = 0;
    resending_ = true;
    *sent = Sent{next->seq, era_, false, true};
    return true;
}

void KqAccessNotifyQueue::end_outage(Notes* notes) {
    outage_ = false;
    ++era_;
    notes->resumed = true;
    notes->held = outage_held_;
    notes->dropped = outage_dropped_;
    notes->waiting = queue_.size() + (resending_ ? 1 : 0);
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
