// ReportWindow: how many reports may be in flight to the platform at once, adapted to what the
// platform takes, as TCP adapts its congestion window: one more after each report taken, half as many
// after a busy refusal, between 1 and a ceiling.
//
// Only what was sent against the current window tells about it. A round ends with each halving, and a
// send belongs to the round in which it was made: a refusal halves the window only for a send of the
// current round (the reports sent together with the refused one were sent against the same, larger
// window, and their refusals say nothing more), and only a report of the current round taken makes it
// grow (one sent before the last halving was sent while the platform was already full). When the
// platform refuses a report of the current round while the window is 1 already, it refuses even one
// at a time: sending should pause.
//
// Not thread-safe: the queue keeps it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

class ReportWindow {
public:
    // Starts at `ceiling` (at least 1): a platform that takes everything never meets the window.
    explicit ReportWindow(size_t ceiling);

    // Reports that may be in flight now.
    size_t limit() const { return limit_; }
    // The round a send made now belongs to.
    uint64_t round() const { return round_; }

    // A report sent in `round` was taken: one more may be in flight, if it was of the current round.
    void taken(uint64_t round);
    // A report sent in `round` was refused as busy. true: the window was at 1 already and the report
    // was of the current round, so the platform wants a pause.
    bool busy(uint64_t round);

private:
    const size_t ceiling_;
    size_t limit_;
    uint64_t round_ = 0;
};
