/*
 * date_acceptable and first_use both read the set clock, or the wall clock when none is set, under
 * one mutex. Accepted signatures go into a set for lookup and into a deque in acceptance order,
 * and purge drops them from the deque's front.
 */
#include "gbs/SignedMessageWindow.h"

#include <gflags/gflags.h>

DEFINE_int32(signed_message_date_window_s, 300,
             "seconds a signed MESSAGE's Date may differ from the clock; its signature is remembered "
             "that long and refused if seen again");
DEFINE_int32(signed_message_replay_max, 262144,
             "most signed MESSAGE signatures remembered at once; the oldest go first");

SignedMessageWindow::SignedMessageWindow(std::chrono::seconds window, size_t max_entries)
    : window_(window), max_entries_(max_entries < 1 ? 1 : max_entries) {}

void SignedMessageWindow::set_clock(Clock clock) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    clock_ = std::move(clock);
}

time_t SignedMessageWindow::now() { return clock_ ? clock_() : ::time(nullptr); }

void SignedMessageWindow::purge(time_t now) {
    // A signature is kept while a request carrying it could still pass the Date check; room is made
    // for one more.
    while (!order_.empty() && (now - order_.front().first > 2 * window_.count() ||
                               order_.size() >= max_entries_)) {
        seen_.erase(order_.front().second);
        order_.pop_front();
    }
}

bool SignedMessageWindow::date_acceptable(time_t sent) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    const time_t t = now();
    // A difference of exactly the window, either way, is still accepted.
    const time_t diff = t > sent ? t - sent : sent - t;
    return diff <= window_.count();
}

bool SignedMessageWindow::first_use(const std::string& signature) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    const time_t t = now();
    purge(t);
    // A repeat is refused without refreshing its recorded time.
    if (!seen_.insert(signature).second) return false;
    order_.emplace_back(t, signature);
    return true;
}

size_t SignedMessageWindow::size() {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return seen_.size();
}
