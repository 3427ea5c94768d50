#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TimerManager;

// The queries a registration asks for later (its Catalog after a second, its DeviceInfo after two),
// gathered by when they are due into slots of a few milliseconds. A burst of registrations then costs
// one timer per slot instead of one per query, and each due slot is sent by a few background tasks of
// up to `per_task` queries each rather than by one task per query: every timer and every task is a
// thread wake-up, which under a burst cost more than the queries themselves.
//
// At most `max_in_flight` of them are out at once. Each query sent holds a ticket for as long as its
// SIP transaction lasts; a due query waits, in the order it fell due, until a ticket comes back. Devices
// answer a query within milliseconds, so this only tells when they do not: tens of thousands of
// registrations whose queries go unanswered would otherwise keep every one of those transactions
// retransmitting for half a minute, a storm that crowds out the registrations themselves.
//
// Safe from any thread. `send` runs on background tasks, never under this object's lock, once per
// query added; queries still waiting when the timer thread stops are not sent.
class DelayedQueries {
public:
    // Keeps its query's place in flight until the last copy is let go (from any thread).
    using Ticket = std::shared_ptr<void>;
    using Send = std::function<void(const std::string& device_id, const std::string& command, Ticket ticket)>;

    // `timers` must outlive this object and be started for anything to be sent.
    DelayedQueries(TimerManager* timers, Send send, size_t max_in_flight = 10000, int64_t slot_ms = 10,
                   size_t per_task = 32);
    ~DelayedQueries();
    DelayedQueries(const DelayedQueries&) = delete;
    DelayedQueries& operator=(const DelayedQueries&) = delete;

    // Sends `command` to the device after delay_ms, at most one slot later, or once a ticket is free.
    // Nothing is added while the same query for the device is still to go (not yet sent).
    void add(const std::string& device_id, const std::string& command, int64_t delay_ms);
    // Queries not sent yet: waiting for their slot or for a ticket.
    size_t pending();
    // Tickets out.
    size_t in_flight();

private:
    // Shared with the tickets, which may come back after this object is gone.
    struct Core;
    std::shared_ptr<Core> core_;
};
