#pragma once

// A bound on the log lines that anyone who can reach a port can make the gateway write, one or more per
// request: the challenge to a REGISTER without credentials, the refusal of a request from an unknown
// sender, a request nobody takes. Written at the rate a flood sends them, they fill the disk and push
// every line an operator needs out of the files the log sweeper keeps.
//
// Up to `--log_outside_lines_per_s` such lines a second (all kinds together) are written as they are.
// Past that each one is only counted under its kind, and one WARNING line, at most every
// `--log_outside_summary_s` seconds, says how many of each kind were left out since the last.
//
// Lines about a registered device are not bounded: the code that knows a request comes from one (from
// the address it registered from) runs its handling inside a TrustedSender scope, and every bounded
// line written there on that thread passes.
//
//   const kq_log::OutsideLine kRefusalLine("refused request");  // once, at namespace scope
//   ...
//   if (kRefusalLine.admit()) CGLOG_WARN("...");
//
// Thread-safe. admit() takes no lock: below the bound a relaxed load and an add on one counter, past it
// one load and an add on the kind's counter; the summary is written by whichever caller finds it due.

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

DECLARE_int32(log_outside_lines_per_s);
DECLARE_int32(log_outside_summary_s);

namespace kq_log {

class OutsideLineBound {
public:
    static constexpr int kMaxKinds = 32;

    // Reads the limits through the pointers on every call, so flags parsed after construction count.
    // `*per_second` < 0: no bound; 0: every line counted, none written. `*summary_s` <= 0 counts as 1.
    OutsideLineBound(const int32_t* per_second, const int32_t* summary_s);

    // The process's bound, on the two flags. Never destroyed; its summary is also written by a
    // periodic timer (runtime/repeated_timer.h), so a flood's last count shows when the flood is over.
    static OutsideLineBound& process();

    // The number of the kind of that name (added on first use); kinds past kMaxKinds share the last.
    int kind(const std::string& name);
    const std::string& kind_name(int kind) const;

    // True when a line of `kind` may be written at `now_ms` (a steady clock); false when it is one too
    // many this second, in which case it is counted.
    bool admit(int kind, int64_t now_ms);
    // Writes the summary line when one is due at `now_ms` and something was left out since the last;
    // returns its text (empty when nothing was written).
    std::string report(int64_t now_ms);

    // Lines of `kind` left out so far.
    uint64_t left_out(int kind) const;

    // A steady clock in milliseconds, cheap enough to read for every line.
    static int64_t now_ms();

private:
    const int32_t* const per_second_;
    const int32_t* const summary_s_;

    std::atomic<int64_t> second_{INT64_MIN};  // the second `written_` counts
    std::atomic<int64_t> written_{0};
    std::atomic<uint64_t> left_out_[kMaxKinds] = {};
    static constexpr int64_t kNotStarted = INT64_MAX;
    std::atomic<int64_t> next_report_ms_{kNotStarted};  // when the summary is due

    std::mutex mutex_;  // kinds, the summary
    std::string names_[kMaxKinds];
    std::atomic<int> kinds_{0};
    uint64_t reported_[kMaxKinds] = {};  // left out as of the last summary
    int64_t last_report_ms_ = 0;  // the start of the summary's period
};

// One kind of bounded line, named in the summary; meant as a constant at namespace scope.
class OutsideLine {
public:
    explicit OutsideLine(const char* name);
    // True when the line is to be written: on a TrustedSender thread always, otherwise as the
    // process's bound says.
    bool admit() const;

private:
    int kind_;
};

// Marks the work of this thread, while it lives, as done for a registered device: OutsideLine::admit
// lets every line pass. `trusted` false changes nothing (a scope for "maybe").
class TrustedSender {
public:
    explicit TrustedSender(bool trusted = true);
    ~TrustedSender();
    TrustedSender(const TrustedSender&) = delete;
    TrustedSender& operator=(const TrustedSender&) = delete;

    static bool active();

private:
    bool previous_;
};

}  // namespace kq_log
