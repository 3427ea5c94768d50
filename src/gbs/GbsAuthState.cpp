/*
 * Two bounded, time-limited guards against replayed credentials, each pairing a lookup table with
 * a deque in insertion order that purge trims from the front. RegisterChallenges ties each issued
 * value to a device and purges on every issue and lookup; use or take then spend the value.
 * SignedMessageWindow checks a MESSAGE's Date against the wall clock and remembers each accepted
 * signature for twice the window. Every public method takes the object's lock, and both classes
 * read an injectable clock.
 */
#include "gbs/GbsAuthState.h"

#include <gflags/gflags.h>

DEFINE_int32(register_challenge_expire_s, 300,
             "seconds a REGISTER challenge (Digest nonce, GB 35114 random1) stays answerable");
DEFINE_int32(register_challenge_max, 65536, "most REGISTER challenges held at once; the oldest go first");
DEFINE_int32(signed_message_date_window_s, 300,
             "seconds a signed MESSAGE's Date may differ from the clock; its signature is remembered "
             "that long and refused if seen again");
DEFINE_int32(signed_message_replay_max, 262144,
             "most signed MESSAGE signatures remembered at once; the oldest go first");

// ---------------------------------------------------------------------------------------------------
// RegisterChallenges

RegisterChallenges::RegisterChallenges(std::chrono::seconds lifetime, size_t max_entries)
    : lifetime_(lifetime), max_entries_(max_entries < 1 ? 1 : max_entries) {}

void RegisterChallenges::purge(Clock::time_point now, size_t room) {
    // Example: with max 4, four records and room 1, 4+1 > 4 drops the oldest. order_ keeps records
    // of values already spent by use or take until they reach the front, so those also count
    // against the bound.
    while (!order_.empty() && (now - order_.front().first >= lifetime_ || order_.size() + room > max_entries_)) {
        auto it = entries_.find(order_.front().second);
        // A value issued again later has a newer entry: keep it.
        if (it != entries_.end() && it->second.issued == order_.front().first) entries_.erase(it);
        order_.pop_front();
    }
}

void RegisterChallenges::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    now_ = std::move(now);
}

void RegisterChallenges::issue(const std::string& value, const std::string& device_id) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    Clock::time_point now = now_();
    purge(now, 1);
    // Issuing a value again replaces its entry with the new time and a zero count, so purge later
    // skips the older order_ record by comparing times.
    entries_[value] = Entry{device_id, now, 0};
    order_.emplace_back(now, value);
}

RegisterChallenges::Entry* RegisterChallenges::find_valid(const std::string& value,
                                                          const std::string& device_id) {
    Clock::time_point now = now_();
    purge(now, 0);
    auto it = entries_.find(value);
    // A wrong device id returns null without erasing anything, so another device cannot spend the
    // challenge by presenting it.
    if (it == entries_.end() || it->second.device_id != device_id || now - it->second.issued >= lifetime_)
        return nullptr;
    return &it->second;
}

bool RegisterChallenges::valid(const std::string& value, const std::string& device_id) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return find_valid(value, device_id) != nullptr;
}

bool RegisterChallenges::use(const std::string& value, const std::string& device_id, uint64_t nonce_count) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    Entry* entry = find_valid(value, device_id);
    if (!entry) return false;
    // A count of 0 (no qop) makes the value single-use.
    if (nonce_count == 0) {
        entries_.erase(value);
        return true;
    }
    // Counts must strictly rise, but gaps are allowed: after 1 and 2, a second 2 is refused and 5
    // is accepted.
    if (nonce_count <= entry->last_count) return false;
    entry->last_count = nonce_count;
    return true;
}

bool RegisterChallenges::take(const std::string& value, const std::string& device_id) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (!find_valid(value, device_id)) return false;
    entries_.erase(value);
    return true;
}

size_t RegisterChallenges::size() {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return entries_.size();
}

// ---------------------------------------------------------------------------------------------------
// SignedMessageWindow

SignedMessageWindow::SignedMessageWindow(std::chrono::seconds window, size_t max_entries)
    : window_(window), max_entries_(max_entries < 1 ? 1 : max_entries) {}

void SignedMessageWindow::set_clock(Clock clock) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    clock_ = std::move(clock);
}

// With no clock set, this is the wall clock in seconds.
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
    // The absolute difference is taken, so early and late Dates are treated alike. The bound is
    // inclusive: 300 s off passes, 301 s fails.
    const time_t diff = t > sent ? t - sent : sent - t;
    return diff <= window_.count();
}

bool SignedMessageWindow::first_use(const std::string& signature) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    const time_t t = now();
    // The purge runs first, so a signature older than twice the window is accepted as new. A
    // refused duplicate adds no order_ record.
    purge(t);
    if (!seen_.insert(signature).second) return false;
    order_.emplace_back(t, signature);
    return true;
}

size_t SignedMessageWindow::size() {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return seen_.size();
}
