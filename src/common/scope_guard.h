#pragma once

#include <functional>
#include <utility>

// Runs a function when the scope ends unless dismissed. Not copyable.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ScopeGuard() {
        if (!dismissed_ && fn_) fn_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void dismiss() { dismissed_ = true; }

private:
    std::function<void()> fn_;
    bool dismissed_ = false;
};
