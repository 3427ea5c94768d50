// The signed MESSAGEs the gateway has already accepted, so that a recorded one cannot be played again.
#pragma once

#include <gflags/gflags_declare.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/adaptive_mutex.h"

DECLARE_int32(signed_message_date_window_s);
DECLARE_int32(signed_message_replay_max);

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
