/*
 * Decides which log lines from senders other than registered devices get written.
 * OutsideLine::admit checks the thread-local flag that TrustedSender scopes set, and otherwise
 * asks the single process-wide OutsideLineBound. That bound counts written lines per whole second
 * of a steady clock and, past the limit, counts each left-out line under its kind. The summary of
 * left-out lines comes from report, which runs either from admit, when a line is left out after
 * the due time, or from a one-second timer, so the last count still shows once a flood stops. Kind
 * names are registered under a mutex; the per-line counting takes no lock.
 */
#include "common/kq_log/outside_lines.h"

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <time.h>

#include <algorithm>

#include "runtime/repeated_timer.h"

DEFINE_int32(log_outside_lines_per_s, 20,
             "log lines a second that senders other than registered devices can cause (challenges, refusals, "
             "requests nobody takes); the rest are counted in a periodic summary line. < 0: no bound");
// period_ms turns a value of 0 or below into a one-second period, so a summary never comes more
// than once a second.
DEFINE_int32(log_outside_summary_s, 10,
             "at most one summary line of the outside log lines left out every this many seconds");

namespace kq_log {

namespace {

// Only TrustedSender writes this, and only for its own thread; a trusted scope on one thread never
// lets another thread's lines pass.
thread_local bool t_trusted = false;

// Writes the process bound's summary when a flood has stopped and no later line would.
class SummaryTimer : public RepeatedTimerBase {
public:
    // Runs every second (registered with 1000 ms). report returns at once unless a period is due
    // and its mutex is free, so most ticks cost one try_lock.
    void timer_callback() override { OutsideLineBound::process().report(OutsideLineBound::now_ms()); }
};

// Example: a flag of 10 gives 10000 ms; 0 or -5 give 1000 ms.
int64_t period_ms(const int32_t* summary_s) { return int64_t(std::max<int32_t>(*summary_s, 1)) * 1000; }

}  // namespace

OutsideLineBound::OutsideLineBound(const int32_t* per_second, const int32_t* summary_s)
    : per_second_(per_second), summary_s_(summary_s) {}

OutsideLineBound& OutsideLineBound::process() {
    // Never destroyed: lines are written until the very end. Both stay reachable from here.
    static OutsideLineBound* const bound =
        new OutsideLineBound(&FLAGS_log_outside_lines_per_s, &FLAGS_log_outside_summary_s);
    // Function-local statics are initialised once even when first calls race, so exactly one timer
    // is registered, and only after the bound it reports on exists.
    static SummaryTimer* const timer = [] {
        auto* t = new SummaryTimer;
        t->register_this(1000);
        return t;
    }();
    (void)timer;
    return *bound;
}

int64_t OutsideLineBound::now_ms() {
    timespec ts;
    // The coarse monotonic clock is cheaper than CLOCK_MONOTONIC and does not jump when the wall
    // time is set; its granularity of a few milliseconds does not matter for whole-second buckets.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A linear search under the mutex. Each OutsideLine calls it once, when it is constructed, so no
// line pays for it.
int OutsideLineBound::kind(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int n = kinds_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (names_[i] == name) return i;
    // A full table sends every further name to the last slot. That slot was named "other" when it
    // was filled, so its count covers all the overflow kinds.
    if (n == kMaxKinds) return kMaxKinds - 1;
    // With kMaxKinds 32, the first 31 distinct names keep their own slots 0..30; the 32nd already
    // lands in slot 31 as "other".
    names_[n] = n == kMaxKinds - 1 ? "other" : name;
    // The release store pairs with the acquire load in report, so names_[n] is visible to any
    // reader that sees the new count.
    kinds_.store(n + 1, std::memory_order_release);
    return n;
}

// There is no bounds check: kind must come from kind().
const std::string& OutsideLineBound::kind_name(int kind) const { return names_[kind]; }

bool OutsideLineBound::admit(int kind, int64_t now_ms) {
    const int32_t limit = *per_second_;
    // A negative limit writes every line and counts nothing, so no summary is ever due.
    if (limit < 0) return true;
    // Buckets are whole seconds: now_ms 12345 and 12999 both count in second 12.
    const int64_t second = now_ms / 1000;
    int64_t counted = second_.load(std::memory_order_relaxed);
    // The first line of a new second starts its count; a thread that raced it in may write one more.
    if (second > counted && second_.compare_exchange_strong(counted, second, std::memory_order_relaxed))
        written_.store(0, std::memory_order_relaxed);
    // Past the bound the shared counter is only read, so a flood does not keep bouncing its cache line.
    if (written_.load(std::memory_order_relaxed) < limit &&
        written_.fetch_add(1, std::memory_order_relaxed) < limit)
        return true;
    // left_out_ only grows; report takes the difference from reported_ to get the count since the
    // last summary.
    left_out_[kind].fetch_add(1, std::memory_order_relaxed);
    const int64_t due = next_report_ms_.load(std::memory_order_relaxed);
    // kNotStarted is INT64_MAX, so now_ms >= due can never be true before a period starts; the
    // first left-out line has to start it here.
    if (due == kNotStarted) {
        // The first line left out starts the periods (unless the timer did before).
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock, because another thread, or the timer through report, may
        // have started the period meanwhile.
        if (next_report_ms_.load(std::memory_order_relaxed) == kNotStarted) {
            last_report_ms_ = now_ms;
            next_report_ms_.store(now_ms + period_ms(summary_s_), std::memory_order_relaxed);
        }
    } else if (now_ms >= due) {
        // Any caller that leaves out a line after the due time tries to write the summary;
        // report's try_lock lets one through and the rest return at once.
        report(now_ms);
    }
    return false;
}

std::string OutsideLineBound::report(int64_t now_ms) {
    // try_to_lock means a caller that finds the summary being written, or a kind being registered,
    // skips instead of blocking, so admit never waits on the mutex.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    const int64_t due = next_report_ms_.load(std::memory_order_relaxed);
    if (!lock.owns_lock() || (due != kNotStarted && now_ms < due)) return std::string();
    next_report_ms_.store(now_ms + period_ms(summary_s_), std::memory_order_relaxed);
    // A timer call that comes before any line was left out starts the periods here; nothing has
    // been counted yet, so it writes nothing.
    if (due == kNotStarted) last_report_ms_ = now_ms;
    uint64_t total = 0;
    std::string each;
    const int n = kinds_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const uint64_t now_left = left_out_[i].load(std::memory_order_relaxed);
        // The difference of an ever-growing counter. A line counted after this load shows up in
        // the next summary instead of being lost.
        const uint64_t d = now_left - reported_[i];
        reported_[i] = now_left;
        if (d == 0) continue;
        total += d;
        each += (each.empty() ? "" : ", ") + names_[i] + " " + std::to_string(d);
    }
    // Rounded to whole seconds: 10499 ms since the last summary gives 10 s, 10500 gives 11.
    const int64_t since_s = (now_ms - last_report_ms_ + 500) / 1000;
    last_report_ms_ = now_ms;
    // With nothing left out, the period still advances and the start time moves on, but no line is
    // written.
    if (total == 0) return std::string();
    std::string text = "log lines of senders that are not registered devices: " + std::to_string(total) +
                       " left out in the last " + std::to_string(since_s) + " s (" + each + ")";
    LOG(WARNING) << text;
    return text;
}

uint64_t OutsideLineBound::left_out(int kind) const { return left_out_[kind].load(std::memory_order_relaxed); }

// As a namespace-scope constant this runs during static initialisation; process() creates the
// bound on first use, so construction order across files does not matter.
OutsideLine::OutsideLine(const char* name) : kind_(OutsideLineBound::process().kind(name)) {}

bool OutsideLine::admit() const {
    // The trusted check comes first, so a registered device's lines never touch the shared
    // counters.
    return t_trusted || OutsideLineBound::process().admit(kind_, OutsideLineBound::now_ms());
}

// ORing with the enclosing state keeps a nested TrustedSender(false) trusted inside a trusted
// scope. The destructor puts back exactly what it found, so scopes must end in reverse order on
// the thread that made them.
TrustedSender::TrustedSender(bool trusted) : previous_(t_trusted) { t_trusted = previous_ || trusted; }

TrustedSender::~TrustedSender() { t_trusted = previous_; }

bool TrustedSender::active() { return t_trusted; }

}  // namespace kq_log
