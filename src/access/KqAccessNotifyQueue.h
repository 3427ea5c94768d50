// KqAccessNotifyQueue: the order keeper of the gateway's reports to the platform (access events, and
// device reports for its discovery service), so that a platform that was down or busy learns everything
// that happened meanwhile, once and in order.
//
// While the platform takes every report, each goes out at once, many in flight together. A send ends in
// one of three ways:
// - taken: the platform answered (an answer carrying an error code counts too, since sending it again
//   would only be refused again);
// - busy: the platform refused it unread because it is overloaded (the RPC server's limit refusal). The
//   report and every later one wait, in order, for a short back-off (`kFirstBackoffMs`, doubling while
//   the refusals go on, at most `kMaxBackoffMs`), then go out again by themselves. Not an outage: the
//   platform answers, it only asked for a pause;
// - failed (refused connection, time-out, lost connection): an outage begins. The report and every
//   later one wait, in order, until a probe finds the platform answering (`platform_answered`: the
//   heartbeat's answer) or a report sent earlier is taken; then the first waiting report is sent alone,
//   and once it is taken the outage is over.
// Waiting reports go out in their order with up to `kResendWindow` of them in flight, so that resending
// keeps up with reports arriving at tens of thousands a second; reports handed in meanwhile wait behind
// them. Once nothing waits, reports go out at once again. Reports in flight together may be taken in
// any order, as direct sends are: one that fails goes back to its place among those still waiting.
//
// Periodic reports (the event of each device keepalive) are state that the next one repeats: they go
// out only while nothing waits and are never held, so they cannot crowd out the others.
//
// Bounded: at most `max_queued` reports wait; past that the oldest is dropped and counted, with an
// ERROR line for the first drop since the queue was last empty (and every 1000th after). One ERROR line
// when an outage begins, with the failure, and one INFO line when sending resumes, with the outage's
// counts; a WARNING line for the first busy refusal and every 1000th after.
//
// Never blocks: sends are asynchronous and run outside the lock. Safe from any thread; completions may
// run on the RPC channel's I/O thread. Held by shared pointer: sends in flight and a pending back-off
// keep the queue alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kq_access.pb.h"
#include "kq_discovery.pb.h"

// One report for the platform: an access event, or a device for the discovery service.
using PlatformReport = std::variant<kq::access::Event, kestrolan::kq::GBDeviceInfo>;

class KqAccessNotifyQueue : public std::enable_shared_from_this<KqAccessNotifyQueue> {
public:
    enum class Outcome {
        kTaken,
        kBusy,    // refused unread: the platform is overloaded for now
        kFailed,  // not answered: the platform is unreachable or down
    };
    // The outcome of one send; `error` the failure's text. The report is handed back, so that a report
    // that must wait can do so without having been copied.
    using Done = std::function<void(Outcome outcome, const std::string& error, PlatformReport report)>;
    // Sends one report asynchronously and runs `done` exactly once, later and never inside this call.
    using Sender = std::function<void(PlatformReport report, Done done)>;
    // Runs `fn` once, `ms` milliseconds from now, on any thread and never inside this call.
    using Later = std::function<void(int64_t ms, std::function<void()> fn)>;

    // Waiting reports in flight at once, outside an outage: enough to keep a platform busy at tens of
    // thousands of reports a second and a round trip of tens of ms, and below the 1024 requests our RPC
    // server reads ahead on one connection before it stops reading it (and, once it reads again, finds
    // itself behind and refuses what comes).
    static constexpr size_t kResendWindow = 768;
    // The first pause after a busy refusal: the RPC server refuses while it is 20 ms behind reading a
    // connection, and refusing costs it so little that it catches up within about that.
    static constexpr int64_t kFirstBackoffMs = 20;
    static constexpr int64_t kMaxBackoffMs = 1000;

    // Figures since start, for the log and tests. Periodic reports count only as `busy` and `failed`.
    struct Counts {
        uint64_t handed_in = 0;  // reports that must arrive
        uint64_t taken = 0;      // of them, taken by the platform
        uint64_t dropped = 0;    // of them, dropped at a full queue
        uint64_t busy = 0;       // busy refusals, resends included
        uint64_t failed = 0;     // failed sends, resends included
        size_t waiting = 0;      // held now, or resent and not yet answered
    };

    // `max_queued` is at least 1.
    KqAccessNotifyQueue(Sender sender, Later later, size_t max_queued);

    KqAccessNotifyQueue(const KqAccessNotifyQueue&) = delete;
    KqAccessNotifyQueue& operator=(const KqAccessNotifyQueue&) = delete;

    // Sends the report now, or queues it behind the reports that wait. A periodic report that would have
    // to wait is not sent at all.
    void send(PlatformReport report, bool periodic = false);
    // A probe found the platform answering: during an outage, resends the first waiting report (unless
    // one is in flight), or, with nothing waiting, ends the outage.
    void platform_answered();

    // Reports waiting now; reports dropped at a full queue since start; whether an outage is on; whether
    // sending pauses after a busy refusal.
    size_t queued();
    uint64_t dropped();
    bool in_outage();
    bool backing_off();
    Counts counts();

private:
    struct Held {
        uint64_t seq;
        PlatformReport report;
    };
    // What a send carries to its completion.
    struct Sent {
        uint64_t seq;
        uint64_t era;  // `era_` when it was sent
        bool periodic;
        bool resend;  // it was one of the queue's reports
    };
    using Batch = std::vector<std::pair<Sent, PlatformReport>>;
    // Lines to log once the lock is let go.
    struct Notes {
        std::string failed;  // non-empty: an outage began with this failure
        std::string busy;    // non-empty: log this busy refusal
        uint64_t busy_count = 0;
        bool resumed = false;
        uint64_t held = 0, dropped = 0;
        size_t waiting = 0;
        int64_t outage_ms = 0;
        uint64_t overflow = 0;  // non-zero: log a drop
    };

    void dispatch(const Sent& sent, PlatformReport report);
    void completed(const Sent& sent, Outcome outcome, const std::string& error, PlatformReport report);
    // Sends what may go now of the waiting reports, in order; `answered`: the platform was just heard
    // from. One thread sends at a time, so that none overtakes another's batch.
    void pump(bool answered);
    void backoff_over();
    // The following run under `mutex_`.
    // Puts the report in its place by sequence and keeps the bound; `fresh`: not a resend that failed.
    void hold(uint64_t seq, PlatformReport report, bool fresh, Notes* notes);
    // Moves to `batch` the first waiting reports that may be in flight now.
    void take(bool answered, Batch* batch);
    // Starts the back-off after a busy refusal, unless one runs; the pause in ms, or 0.
    int64_t begin_backoff();
    void begin_outage(const std::string& error, Notes* notes);
    void end_outage(Notes* notes);
    void log(const Notes& notes) const;

    const Sender sender_;
    const Later later_;
    const size_t max_queued_;

    std::mutex mutex_;
    std::deque<Held> queue_;  // by sequence
    uint64_t next_seq_ = 0;
    size_t resending_ = 0;   // the queue's reports in flight
    bool pumping_ = false;   // a thread is sending the queue's reports
    bool answered_ = false;  // heard from the platform since the last take
    bool outage_ = false;
    bool backoff_ = false;  // a back-off runs: nothing of the queue goes out until it ends
    int backoff_step_ = 0;  // back-offs since a report was last taken
    // Counts the beginnings and ends of outages: a send's outcome speaks for the platform only about
    // the era it was sent in.
    uint64_t era_ = 0;
    Counts counts_;
    uint64_t overflow_run_ = 0;  // drops since the queue was last empty
    uint64_t outage_held_ = 0;
    uint64_t outage_dropped_ = 0;
    std::chrono::steady_clock::time_point outage_began_;
};
