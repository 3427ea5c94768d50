// HeldReports: the reports that wait for the platform, kept per device in the order they were handed in
// (by sequence number), and which of them may go next.
//
// A device has at most one report in flight: its next report may go only once the platform took that
// one, and one the platform did not take comes back first among the device's. So the platform learns
// what concerns one device in the order it happened, whatever order it answers in. The next report to
// go is the oldest of the devices that have none in flight ("ready"); a device whose report is in
// flight holds up only its own.
//
// Cost, whatever the number held: a hash look-up of the device, and O(log n) to keep the order. The
// ready devices are kept by the sequence number of their first report: those that became ready with a
// report handed in later than every other (most of them) join the end of a plain queue, the others
// (back from the platform, or behind one that was) a heap. Devices with a report in flight and more
// waiting are kept in a search tree by their first report, so that the bound can find the oldest held.
//
// Not thread-safe: the queue keeps it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/PlatformReport.h"

class HeldReports {
public:
    struct Held {
        uint64_t seq;
        PlatformReport report;
    };

    HeldReports() = default;
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;

    // Reports held; devices that may send their first now.
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t ready() const { return ready_in_order_.size() + ready_apart_.size(); }
    // Whether a report of the device is held, or is in flight from here.
    bool tracks(const std::string& device) const { return devices_.count(device) != 0; }

    // A report handed in, later than every report held so far: behind its device's others (device_of).
    // `in_flight`: the device has a report in flight that did not go from here; read only when the
    // device is not tracked.
    void hold(Held held, bool in_flight);
    // Takes the first report of the ready device whose first is oldest; that device has a report in
    // flight from then on. Not when ready() is 0.
    Held pop_ready();
    // The device's report in flight was taken: its next may go. Nothing for a device not tracked.
    void landed(const std::string& device);
    // The device's report in flight came back untaken: it goes first again among the device's, and
    // the device may send it again.
    void put_back(Held held);
    // Removes the oldest report held, of any device. Not on an empty store.
    Held drop_oldest();

    // Sequence numbers compared since creation: what keeping the order has cost, for tests.
    uint64_t comparisons() const { return comparisons_; }

private:
    struct Device;
    using Entry = std::pair<const std::string, Device>;
    // A device by the sequence number of its first report.
    struct Head {
        uint64_t seq;
        Entry* device;
    };
    struct Earlier {
        uint64_t* compared;
        bool operator()(const Head& a, const Head& b) const {
            ++*compared;
            return a.seq < b.seq;
        }
    };
    using Parked = std::set<Head, Earlier>;
    struct Device {
        std::list<Held> waiting;  // ascending
        bool in_flight = false;
        bool parked = false;  // in `parked_`: in flight with reports waiting
        Parked::iterator at;
    };

    static Head head_of(Entry* e) { return Head{e->second.waiting.front().seq, e}; }
    // The device, now not in flight and with reports waiting, may send its first.
    void make_ready(Entry* e);
    // The device, in flight, keeps its first waiting report in `parked_` (if it has one).
    void park(Entry* e, bool newest);
    void unpark(Entry* e);
    // Of the ready devices (at least one): whether the oldest is the heap's rather than the plain
    // queue's; the oldest.
    bool apart_first();
    const Head& oldest_ready();
    Head pop_ready_head();
    Held pop_first(Entry* e);
    // Forgets a device with nothing waiting and nothing in flight.
    void forget_if_idle(Entry* e);
    bool later(const Head& a, const Head& b) {
        ++comparisons_;
        return a.seq > b.seq;
    }

    uint64_t comparisons_ = 0;
    size_t size_ = 0;
    std::unordered_map<std::string, Device> devices_;
    std::deque<Head> ready_in_order_;  // ascending
    std::vector<Head> ready_apart_;    // a heap, the oldest on top
    Parked parked_{Earlier{&comparisons_}};
};
