// The REGISTER challenges the gateway issued, so that recorded or made-up credentials cannot register.
#pragma once

#include <gflags/gflags_declare.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/adaptive_mutex.h"

DECLARE_int32(register_challenge_expire_s);
DECLARE_int32(register_challenge_max);

// Challenges this gateway issued (Digest nonces, GB 35114 random1), each bound to the device it was
// issued to, valid for a bounded time and held in a table of bounded size (the oldest dropped first).
// A device's answer is accepted only against one of them, so an Authorization captured from another
// device or made up cannot register; a challenge answers one successful registration only (with qop,
// one per strictly increasing nonce count), so a captured REGISTER cannot be replayed. A flood of
// REGISTERs from anyone only pushes the oldest challenges out: a device whose challenge is gone is
// challenged afresh (GbsServer), so real devices still register. Safe from any thread.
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
