// KqAccessNotifyQueue: the order keeper of the gateway's reports to the platform (access events, and
// device reports for its discovery service), so that a platform that was down learns everything that
// happened meanwhile, once and in order.
//
// While the platform takes every report, each goes out at once, many in flight together. The first send
// that fails (the call itself failed: refused, timed out, connection lost; an answer carrying an error
// code counts as taken, since sending it again would only be refused again) begins an outage: the failed
// report and every later one wait in the queue, in the order they were handed in. The queue is sent one
// report at a time, each once the previous was taken, starting when a probe finds the platform answering
// (`platform_answered`: the heartbeat's answer) or a report sent earlier is taken; a resend that fails
// waits for the next probe. Once the queue is empty, reports go out at once again. Reports already in
// flight when the outage began may still reach the platform before the failed ones.
//
// Periodic reports (the event of each device keepalive) are state that the next one repeats: they go
// out only while nothing waits and are never held, so they cannot crowd out the others.
//
// Bounded: at most `max_queued` reports wait; past that the oldest is dropped and counted, with an
// ERROR line for the first drop since the queue was last empty (and every 1000th after). One ERROR line
// when an outage begins, with the failure, and one INFO line when sending resumes, with the outage's
// counts.
//
// Never blocks: sends are asynchronous and run outside the lock, and each completion sends at most one
// further report. Safe from any thread; completions may run on the RPC channel's I/O thread. Held by
// shared pointer: sends in flight keep the queue alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "kq_access.pb.h"
#include "kq_discovery.pb.h"

// One report for the platform: an access event, or a device for the discovery service.
using PlatformReport = std::variant<kq::access::Event, kestrolan::kq::GBDeviceInfo>;

class KqAccessNotifyQueue : public std::enable_shared_from_this<KqAccessNotifyQueue> {
public:
    // The outcome of one send: `taken` when the platform answered; `error` the failure's text otherwise.
    // The report is handed back, so that a failed one can wait without having been copied.
    using Done = std::function<void(bool taken, const std::string& error, PlatformReport report)>;
    // Sends one report asynchronously and runs `done` exactly once, later and never inside this call.
    using Sender = std::function<void(PlatformReport report, Done done)>;

    // `max_queued` is at least 1.
    KqAccessNotifyQueue(Sender sender, size_t max_queued);

    KqAccessNotifyQueue(const KqAccessNotifyQueue&) = delete;
    KqAccessNotifyQueue& operator=(const KqAccessNotifyQueue&) = delete;

    // Sends the report now, or queues it behind the reports that wait. A periodic report that would have
    // to wait is not sent at all.
    void send(PlatformReport report, bool periodic = false);
    // A probe found the platform answering: resends the first waiting report (unless one is in flight),
    // or, with nothing waiting, ends the outage.
    void platform_answered();

    // Reports waiting now; reports dropped at a full queue since start; whether an outage is on.
    size_t queued();
    uint64_t dropped();
    bool in_outage();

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
        bool resend;  // it was the queue's report in flight
    };
    // Lines to log once the lock is let go.
    struct Notes {
        std::string failed;  // non-empty: an outage began with this failure
        bool resumed = false;
        uint64_t held = 0, dropped = 0;
        size_t waiting = 0;
        int64_t outage_ms = 0;
        uint64_t overflow = 0;  // non-zero: log a drop
    };

    void dispatch(const Sent& sent, PlatformReport report);
    void completed(const Sent& sent, bool taken, const std::string& error, PlatformReport report);
    // The following run under `mutex_`.
    // Puts the report in its place by sequence and keeps the bound; `fresh`: not a resend that failed.
    void hold(uint64_t seq, PlatformReport report, bool fresh, Notes* notes);
    // Takes the first waiting report for resending, when none is in flight; false when there is none.
    bool take_next(Held* next, Sent* sent);
    void end_outage(Notes* notes);
    void log(const Notes& notes) const;

    const Sender sender_;
    const size_t max_queued_;

    std::mutex mutex_;
    std::deque<Held> queue_;  // by sequence
    uint64_t next_seq_ = 0;
    bool resending_ = false;  // a report of the queue is in flight
    bool outage_ = false;
    // Counts the beginnings and ends of outages: a send's outcome speaks for the platform only about
    // the era it was sent in.
    uint64_t era_ = 0;
    uint64_t dropped_ = 0;
    uint64_t overflow_run_ = 0;  // drops since the queue was last empty
    uint64_t outage_held_ = 0;
    uint64_t outage_dropped_ = 0;
    std::chrono::steady_clock::time_point outage_began_;
};
