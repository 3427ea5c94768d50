/*
 * Keeps each device's reports in order while picking the oldest report among the ready devices. A
 * device is in at most one structure. It sits in a ready structure when nothing is in flight and
 * something waits, and in parked_ when it is in flight with something waiting. Its devices_ entry
 * is erased once it is idle. Head copies the seq of the device's first report, so whenever that
 * first report changes the Head is removed and placed again.
 */
#include "access/HeldReports.h"

#include <algorithm>
#include <utility>

void HeldReports::hold(Held held, bool in_flight) {
    // try_emplace creates a Device only for an untracked device, and only then is in_flight taken
    // from the argument.
    auto [it, fresh] = devices_.try_emplace(device_of(held.report));
    Entry* e = &*it;
    if (fresh) e->second.in_flight = in_flight;
    const bool first = e->second.waiting.empty();
    e->second.waiting.push_back(std::move(held));
    ++size_;
    // A device that already had reports waiting is already placed, and its head is unchanged
    // because the new report goes to the back.
    if (!first) return;
    if (e->second.in_flight) {
        park(e, /*newest=*/true);
    } else {
        make_ready(e);
    }
}

HeldReports::Held HeldReports::pop_ready() {
    Entry* e = pop_ready_head().device;
    // The device is marked in flight before its remaining reports are looked at, so they are
    // parked rather than made ready.
    e->second.in_flight = true;
    Held out = pop_first(e);
    if (!e->second.waiting.empty()) park(e, /*newest=*/false);
    return out;
}

void HeldReports::landed(const std::string& device) {
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    Entry* e = &*it;
    e->second.in_flight = false;
    if (e->second.parked) {
        unpark(e);
        make_ready(e);
    }
    forget_if_idle(e);
}

void HeldReports::put_back(Held held) {
    Entry* e = &*devices_.try_emplace(device_of(held.report)).first;
    // The returned report becomes the new first, so any parked Head under the old first is removed
    // before the device is placed again.
    if (e->second.parked) unpark(e);
    e->second.in_flight = false;
    e->second.waiting.push_front(std::move(held));
    ++size_;
    // This usually goes to the heap, since the returned seq is older than the queue's tail: a tail
    // of 12 and a returned report of 5, for example.
    make_ready(e);
}

HeldReports::Held HeldReports::drop_oldest() {
    // Ready heads 7 and 9 with parked head 4: 4 is not later than 7, so it is taken from the
    // parked device. With no ready device, a non-empty store has all its reports parked.
    if (parked_.empty() || (ready() != 0 && later(*parked_.begin(), oldest_ready()))) {
        Entry* e = pop_ready_head().device;
        Held out = pop_first(e);
        // The device is still not in flight, so it becomes ready again under its new first report.
        if (!e->second.waiting.empty()) make_ready(e);
        forget_if_idle(e);
        return out;
    }
    // The oldest waits behind its device's report in flight, which stays in flight.
    Entry* e = parked_.begin()->device;
    unpark(e);
    Held out = pop_first(e);
    if (!e->second.waiting.empty()) park(e, /*newest=*/false);
    return out;
}

void HeldReports::make_ready(Entry* e) {
    const Head h = head_of(e);
    // Only a head newer than the queue's tail can be appended without breaking the ascending
    // order; any other head goes to the heap.
    if (ready_in_order_.empty() || later(h, ready_in_order_.back())) {
        ready_in_order_.push_back(h);
        return;
    }
    ready_apart_.push_back(h);
    // With later as the ordering, the heap's front holds the smallest seq.
    std::push_heap(ready_apart_.begin(), ready_apart_.end(),
                   [this](const Head& a, const Head& b) { return later(a, b); });
}

void HeldReports::park(Entry* e, bool newest) {
    // A report just handed in is the newest held: its place is at the end.
    e->second.at =
        newest ? parked_.emplace_hint(parked_.end(), head_of(e)) : parked_.insert(head_of(e)).first;
    e->second.parked = true;
}

void HeldReports::unpark(Entry* e) {
    parked_.erase(e->second.at);
    e->second.parked = false;
}

bool HeldReports::apart_first() {
    // The heap wins when the queue is empty or when its front is older than the queue's front.
    return ready_in_order_.empty() ||
           (!ready_apart_.empty() && later(ready_in_order_.front(), ready_apart_.front()));
}

const HeldReports::Head& HeldReports::oldest_ready() {
    return apart_first() ? ready_apart_.front() : ready_in_order_.front();
}

HeldReports::Head HeldReports::pop_ready_head() {
    if (apart_first()) {
        std::pop_heap(ready_apart_.begin(), ready_apart_.end(),
                      [this](const Head& a, const Head& b) { return later(a, b); });
        const Head h = ready_apart_.back();
        ready_apart_.pop_back();
        return h;
    }
    const Head h = ready_in_order_.front();
    ready_in_order_.pop_front();
    return h;
}

HeldReports::Held HeldReports::pop_first(Entry* e) {
    Held out = std::move(e->second.waiting.front());
    e->second.waiting.pop_front();
    --size_;
    return out;
}

void HeldReports::forget_if_idle(Entry* e) {
    if (e->second.waiting.empty() && !e->second.in_flight) devices_.erase(devices_.find(e->first));
}
