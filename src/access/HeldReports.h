// HeldReports: the reports that wait for the platform, kept in the order they were handed in (by
// sequence number), whatever order they come back in.
//
// Most reports come in order: those held as they are handed in, each later than every report held
// so far. They join the end of a plain queue. Reports that come back from the platform (refused as
// busy, or their send failed) are older than those and come back in any order, since many are in
// flight together: they are kept apart in a heap by sequence. So holding a report, and taking the
// oldest, costs O(1) for the first kind and O(log k) for the k held apart (at most the reports that
// were in flight), never a walk through the queue however long it is.
//
// Not thread-safe: the queue keeps it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "access/PlatformReport.h"

class HeldReports {
public:
    struct Held {
        uint64_t seq;
        PlatformReport report;
    };

    size_t size() const { return in_order_.size() + apart_.size(); }
    bool empty() const { return in_order_.empty() && apart_.empty(); }

    // Puts the report at its place by `seq` (unique).
    void hold(uint64_t seq, PlatformReport report);
    // Removes and returns the oldest report. Not on an empty store.
    Held pop_oldest();

    // Sequence numbers compared since creation: what keeping the order has cost, for tests.
    uint64_t comparisons() const { return comparisons_; }

private:
    bool later(const Held& a, const Held& b);

    std::deque<Held> in_order_;  // ascending
    std::vector<Held> apart_;    // a heap, the oldest on top
    uint64_t comparisons_ = 0;
};
