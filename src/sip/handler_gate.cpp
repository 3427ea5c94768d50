#include "sip/handler_gate.h"

bool HandlerGate::enter() {
    running_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
}

void HandlerGate::leave() {
    if (running_.fetch_sub(1) != 1 || !closed_.load()) return;
    // The last pass after the close: the closer may be waiting. Notified under its lock, so the
    // notification cannot fall between its check of the count and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
}

bool HandlerGate::close_and_wait(std::chrono::milliseconds limit) {
    closed_.store(true);
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return running_.load() == 0; });
}
