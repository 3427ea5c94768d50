/*
 * Keeps each issued value in a hash map with its device, issue time and highest nonce count, and
 * in a deque in issue order. Every operation reads the clock under the mutex and purges from the
 * deque's front first. valid, use and take all go through find_valid; use and take then spend the
 * value.
 */
#include "gbs/RegisterChallenges.h"

#include <gflags/gflags.h>

DEFINE_int32(register_challenge_expire_s, 300,
             "seconds a REGISTER challenge (Digest nonce, GB 35114 random1) stays answerable");
DEFINE_int32(register_challenge_max, 65536, "most REGISTER challenges held at once; the oldest go first");

// A cap of 0 is raised to 1.
RegisterChallenges::RegisterChallenges(std::chrono::seconds lifetime, size_t max_entries)
    : lifetime_(lifetime), max_entries_(max_entries < 1 ? 1 : max_entries) {}

void RegisterChallenges::purge(Clock::time_point now, size_t room) {
    // Records are dropped from the front while the oldest has expired or the deque plus room
    // exceeds the cap: with cap 3, three records and room 1, the oldest goes.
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
    entries_[value] = Entry{device_id, now, 0};
    order_.emplace_back(now, value);
}

RegisterChallenges::Entry* RegisterChallenges::find_valid(const std::string& value,
                                                          const std::string& device_id) {
    Clock::time_point now = now_();
    purge(now, 0);
    auto it = entries_.find(value);
    // An age equal to the lifetime already counts as expired: with 300 seconds, a value issued at
    // t fails at t+300.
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
    // Without qop the value is single-use and erased on success.
    if (nonce_count == 0) {
        entries_.erase(value);
        return true;
    }
    // Counts must rise strictly: after 1 and 2, a repeated 2 or a 1 is refused, while a gap such
    // as 2 then 5 is accepted.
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
