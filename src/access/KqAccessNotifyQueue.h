// KqAccessNotifyQueue: the order keeper of the gateway's reports to the platform (access events, and
// device reports for its discovery service), so that a platform that was down or busy learns everything
// that happened meanwhile, once, and what concerns one device in the order it happened; and the sender
// of the gateway's own heartbeat, which the reports never crowd out.
//
// A report is about one device (device_of in PlatformReport.h). Of each device at most one report is in
// flight: the next goes only once the platform took it (or the bound dropped what waits before it), and one
// it did not take goes first again among the device's (HeldReports). Reports of different devices go out
// together: at most as many as the window (ReportWindow) allows, which starts at `kResendWindow` and adapts
// to what the platform takes, one more for each report taken and half as many after a busy refusal. A send
// ends in one of three ways:
// - taken: the platform answered (an answer carrying an error code counts too, since sending it again
//   would only be refused again); the device's next report may go;
// - busy: the platform refused it unread because it is overloaded (the RPC server's limit refusal). The
//   report waits at its place, first of its device's, and goes out again, in order, as the smaller
//   window allows. Only when the platform refuses even one report at a time do the reports pause
//   (`kFirstBackoffMs`, doubling while the refusals go on, at most `kMaxBackoffMs`), then go out again
//   by themselves. Not an outage: the platform answers, it only asked for fewer or a pause;
// - failed (refused connection, time-out, lost connection): an outage begins. The report and every
//   later one wait, in order, until a probe finds the platform answering (`platform_answered`, or a
//   heartbeat taken) or a report sent earlier is taken; then the oldest waiting report is sent alone,
//   and once it is taken the outage is over.
// A report goes out at once while the queue holds nothing (and none of its reports is in flight), its
// device has none in flight or waiting and the window has room; otherwise it waits behind the others.
//
// The heartbeat goes out within the window, ahead of the waiting reports, also during an outage (it is
// the probe) or a pause; it is never held: a newer one replaces it. One refused as busy goes again after
// a pause (`kFirstBackoffMs`, doubling, at most `kMaxBackoffMs`) until it is taken or the next is handed
// in; one that failed is not sent again, and begins no outage.
//
// Periodic reports (the event of each device keepalive) are state that the next one repeats: they go
// out only while nothing waits and the window has room, are never held, and keep no device's order, so
// they cannot crowd out the others.
//
// Bounded: at most `max_queued` reports wait; past that the oldest is dropped and counted, with an
// ERROR line for the first drop since the queue was last empty (and every 1000th after). One ERROR line
// when an outage begins, with the failure, and one INFO line when sending resumes, with the outage's
// counts; a WARNING line for the first busy refusal of a report and every 1000th after, and likewise
// for the heartbeat's ("心跳请求发送失败 [...]": its other failures are its sender's to log).
//
// `close` (at exit) ends sending: nothing goes out afterwards, and how the sends still in flight end
// changes only the figures (what was not taken counts as waiting), never begins an outage.
//
// Never blocks, and handing a report in never waits behind the queue's own work: `send` only takes a
// small lock of its own (the intake), which the queue's side empties in one swap; the waiting reports
// are kept and resent under another lock, in O(log n) per report whatever their number. Sends are
// asynchronous and run outside both locks. Safe from any thread; completions may run on the RPC
// channel's I/O thread. Held by shared pointer: sends in flight and pending pauses keep the queue
// alive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access/HeldReports.h"
#include "access/PlatformReport.h"
#include "access/ReportWindow.h"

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
    // Sends one report (or the heartbeat) asynchronously and runs `done` exactly once, later and never
    // inside this call.
    using Sender = std::function<void(PlatformReport report, Done done)>;
    // Runs `fn` once, `ms` milliseconds from now, on any thread and never inside this call.
    using Later = std::function<void(int64_t ms, std::function<void()> fn)>;

    // Reports in flight at once while the platform takes them all (the window's ceiling): enough to
    // keep a platform busy at tens of thousands of reports a second and a round trip of tens of ms, and
    // below the 1024 requests our RPC server reads ahead on one connection before it stops reading it
    // (and, once it reads again, finds itself behind and refuses what comes).
    static constexpr size_t kResendWindow = 768;
    // The first pause after the platform refused the one report in flight, or the heartbeat: the RPC
    // server refuses while it is 20 ms behind reading a connection, and refusing costs it so little
    // that it catches up within about that.
    static constexpr int64_t kFirstBackoffMs = 20;
    static constexpr int64_t kMaxBackoffMs = 1000;

    // Figures since start, for the log and tests. Periodic reports count only as `busy` and `failed`,
    // heartbeats nowhere. Always handed_in = taken + dropped + waiting + in_flight.
    struct Counts {
        uint64_t handed_in = 0;  // reports that must arrive
        uint64_t taken = 0;      // of them, taken by the platform
        uint64_t dropped = 0;    // of them, dropped at a full queue
        uint64_t busy = 0;       // busy refusals, resends included
        uint64_t failed = 0;     // failed sends, resends included
        size_t waiting = 0;      // of them, held now
        size_t in_flight = 0;    // of them, sent and not answered yet
        size_t window = 0;       // sends that may be in flight now
        uint64_t compared = 0;   // sequence numbers compared to keep the waiting reports in order
    };

    // `max_queued` is at least 1.
    KqAccessNotifyQueue(Sender sender, Later later, size_t max_queued);

    KqAccessNotifyQueue(const KqAccessNotifyQueue&) = delete;
    KqAccessNotifyQueue& operator=(const KqAccessNotifyQueue&) = delete;

    // Sends the report now, or queues it behind the reports that wait. A periodic report that would have
    // to wait is not sent at all.
    void send(PlatformReport report, bool periodic = false);
    // Sends the heartbeat (a kq.access.HeartbeatRequest) as soon as the window has room, ahead of the
    // waiting reports; replaces one not sent yet. Once the platform took it, as platform_answered.
    void heartbeat(PlatformReport beat);
    // A probe found the platform answering: during an outage, resends the oldest waiting report (unless
    // one is in flight), or, with nothing waiting, ends the outage.
    void platform_answered();
    // Ends sending for good (at exit); the figures as they are then.
    Counts close();

    // Reports waiting now; reports dropped at a full queue since start; whether an outage is on; whether
    // sending pauses after a busy refusal.
    size_t queued();
    uint64_t dropped();
    bool in_outage();
    bool backing_off();
    Counts counts();

private:
    using Held = HeldReports::Held;
    enum class Kind { kReport, kPeriodic, kHeartbeat };
    // What a send carries to its completion.
    struct Sent {
        uint64_t seq;
        uint64_t era;    // `era_` when it was sent
        uint64_t round;  // the window's round when it was sent
        Kind kind;
        bool resend;    // it was one of the queue's reports
        uint64_t beat;  // a heartbeat: `beat_` when it was handed in
    };
    using Batch = std::vector<std::pair<Sent, PlatformReport>>;
    // A busy refusal to log: the `count`-th since start; none while `error` is empty.
    struct BusyNote {
        std::string error;
        uint64_t count = 0;
    };
    // Lines to log once the locks are let go.
    struct Notes {
        std::string failed;  // non-empty: an outage began with this failure
        BusyNote busy;       // of a report
        BusyNote beat_busy;  // of the heartbeat
        bool resumed = false;
        uint64_t held = 0, dropped = 0;
        size_t waiting = 0;
        int64_t outage_ms = 0;
        uint64_t overflow = 0;  // non-zero: log a drop
    };

    // The intake holds at most this many reports before `send` tries to move them to the queue itself
    // (if the queue's lock is free): the queue's side moves them at its next step anyway.
    static constexpr size_t kIntakeChunk = 1024;

    static int64_t pause_ms(int step) {
        return std::min(kMaxBackoffMs, kFirstBackoffMs << std::min(step, 16));
    }
    // Counts a busy refusal in *refusals; the first and every 1000th after get a line, the reports' and
    // the heartbeat's alike.
    static void count_busy(uint64_t* refusals, const std::string& error, BusyNote* note) {
        if (++*refusals % 1000 != 1) return;
        note->error = error.empty() ? "busy" : error;
        note->count = *refusals;
    }

    void dispatch(const Sent& sent, PlatformReport report);
    void completed(const Sent& sent, Outcome outcome, const std::string& error, PlatformReport report);
    // Sends what may go now of the heartbeat and the waiting reports, in order; `answered`: the platform
    // was just heard from. One thread sends at a time, so that none overtakes another's batch.
    void pump(bool answered);
    void backoff_over();
    void heartbeat_pause_over(uint64_t beat);
    // The following run under `mutex_`, and take `intake_mu_` themselves where they need it.
    // Moves the intake to the held reports and keeps the bound.
    void collect(Notes* notes);
    // The outcome of a report (not periodic) that went out: the device's next may go, or the report
    // waits again, first of its device's.
    void report_back(const Sent& sent, Outcome outcome, const std::string& error, PlatformReport report,
                     Notes* notes);
    // The figures now.
    Counts snapshot();
    void keep_bound(Notes* notes);
    // Moves to `batch` the heartbeat and the waiting reports that may be in flight now.
    void take(bool answered, Batch* batch);
    // One step of `pump`: collect, take, and whether it must step again at once: reports wait and no
    // answer, pause or probe is due to move them.
    bool step(Batch* batch, Notes* notes);
    // Lets `send` dispatch at once exactly when nothing waits and nothing stops sending; whether any
    // report waits (held or in the intake).
    bool update_gate();
    // Starts the back-off after a busy refusal, unless one runs; the pause in ms, or 0.
    int64_t begin_backoff();
    void begin_outage(const std::string& error, Notes* notes);
    void end_outage(Notes* notes);
    // The platform answered a probe: ends an outage that holds nothing.
    void answered(Notes* notes);
    // Under `intake_mu_`: counts `n` reports dropped at the bound.
    void count_drops(size_t n, Notes* notes);
    void log(const Notes& notes) const;

    const Sender sender_;
    const Later later_;
    const size_t max_queued_;

    // The queue's side: what waits and the state of sending. Taken before `intake_mu_`, never after.
    std::mutex mutex_;
    HeldReports held_;
    size_t resending_ = 0;   // the queue's reports in flight
    bool pumping_ = false;   // a thread is sending the queue's reports
    bool answered_ = false;  // heard from the platform since the last take
    bool outage_ = false;
    bool backoff_ = false;  // a back-off runs: no report of the queue goes out until it ends
    int backoff_step_ = 0;  // back-offs since a report was last taken
    uint64_t outage_held_ = 0;
    std::chrono::steady_clock::time_point outage_began_;
    // The heartbeat not sent yet, which waits for room (or, `beat_paused_`, for its pause to end after a
    // busy refusal); the heartbeats handed in; busy refusals of the last one.
    std::optional<PlatformReport> beat_waiting_;
    bool beat_paused_ = false;
    uint64_t beat_ = 0;
    int beat_step_ = 0;
    bool closed_ = false;

    // The handing-in side, and what both sides count; held only for O(1) steps.
    std::mutex intake_mu_;
    std::deque<Held> intake_;                                 // handed in while reports wait, in order
    std::unordered_map<std::string, size_t> intake_devices_;  // reports in the intake, by device
    uint64_t intake_held_ = 0;  // reports put in the intake since it was last moved
    uint64_t next_seq_ = 0;
    bool gate_open_ = true;         // reports go out at once (while the window has room)
    size_t in_flight_ = 0;          // every send not yet answered
    size_t reports_in_flight_ = 0;  // of them, reports that must arrive
    // Devices with a report in flight that went out at once: none of theirs goes out at once, and the
    // held reports learn of it.
    std::unordered_set<std::string> flying_;
    ReportWindow window_{kResendWindow};
    // Counts the beginnings and ends of outages: a send's outcome speaks for the platform only about
    // the era it was sent in.
    uint64_t era_ = 0;
    Counts counts_;
    uint64_t beat_busy_ = 0;     // busy refusals of the heartbeat since start
    uint64_t overflow_run_ = 0;  // drops since the queue was last empty
    uint64_t outage_dropped_ = 0;
};
