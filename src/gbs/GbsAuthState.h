// What the gateway remembers between a device's requests so that recorded credentials cannot be
// played again: the REGISTER challenges it issued, and the signed MESSAGEs it has already accepted.
#pragma once

#include <gflags/gflags_declare.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/adaptive_mutex.h"

DECLARE_int32(register_challenge_expire_s);
DECLARE_int32(register_challenge_max);
DECLARE_int32(signed_message_date_window_s);
DECLARE_int32(signed_message_replay_max);

// Challenges this gateway issued (Digest nonces, GB 35114 random1), each bound to the device it was
// issued to, valid for a bounded time and held in a table of bounded size (the oldest dropped first).
// A device's answer is accepted only against one of them, so an Authorization captured from another
// device or made up cannot register; a challenge answers one successful registration only (with qop,
// one per strictly increasing nonce count), so a captured REGISTER cannot be replayed. Safe from any
// thread.
class RegisterChallenges {
public:
    using Clock = std::chrono::steady_clock;

    RegisterChallenges(std::chrono::seconds lifetime, size_t max_entries);

    // Records `value` as issued to `device_id` now.
    void issue(const std::string& value, const std::string& device_id);
    // Whether `value` was issued to `device_id` within the lifetime and has not been used up.
    bool valid(const std::string& value, const std::string& device_id);
    // Spends `value` on one successful registration: false when it is no longer valid, or when
    // `nonce_count` (non-zero with qop) is not above every count already used with it. Without a
    // count the value is forgotten; with one it stays for the next higher count.
    bool use(const std::string& value, const std::string& device_id, uint64_t nonce_count);
    // As valid, and forgets the value, so a signature over it cannot be replayed.
    bool take(const std::string& value, const std::string& device_id);
    size_t size();

    // For tests: the clock every operation reads.
    void set_clock(std::function<Clock::time_point()> now);

private:
    struct Entry {
        std::string device_id;
        Clock::time_point issued;
        uint64_t last_count = 0;
    };
    // Drops the expired entries, and the oldest until `room` more fit.
    void purge(Clock::time_point now, size_t room);
    // The entry when `value` is valid for `device_id` now; null otherwise. mutex_ held.
    Entry* find_valid(const std::string& value, const std::string& device_id);

    const std::chrono::seconds lifetime_;
    const size_t max_entries_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    AdaptiveMutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // Issue order, for dropping the expired and the oldest entries in O(1) each.
    std::deque<std::pair<Clock::time_point, std::string>> order_;
};

// The signatures of signed MESSAGEs accepted within the Date window, so that each is accepted once.
// Bounded in size (the oldest dropped first). Safe from any thread.
class SignedMessageWindow {
public:
    // Wall-clock seconds since the epoch.
    using Clock = std::function<time_t()>;

    SignedMessageWindow(std::chrono::seconds window, size_t max_entries);

    // Whether a request dated `sent` may be accepted now: within the window either side of the clock.
    bool date_acceptable(time_t sent);
    // Records `signature`; false when it was already recorded within the window (a replay).
    bool first_use(const std::string& signature);
    size_t size();

    void set_clock(Clock clock);

private:
    time_t now();
    void purge(time_t now);

    const std::chrono::seconds window_;
    const size_t max_entries_;
    AdaptiveMutex mutex_;
    Clock clock_;
    std::unordered_set<std::string> seen_;
    std::deque<std::pair<time_t, std::string>> order_;
};
