#pragma once

#include <google/protobuf/stubs/callback.h>

// Runs a `done` closure exactly once when the scope ends, unless it was released first. A method holds
// its `done` in a guard so that every return path answers the call; a method that answers later takes
// the closure back with release() and hands it on. Not thread-safe; belongs to one scope.
namespace rpc {

class ClosureGuard {
public:
    ClosureGuard() = default;
    // Takes charge of `done` (may be null: nothing runs).
    explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
    ~ClosureGuard() {
        if (done_ != nullptr) done_->Run();
    }
    ClosureGuard(const ClosureGuard&) = delete;
    ClosureGuard& operator=(const ClosureGuard&) = delete;

    // Gives the closure back to the caller, who must then run it; the guard runs nothing.
    google::protobuf::Closure* release() {
        google::protobuf::Closure* d = done_;
        done_ = nullptr;
        return d;
    }
    // Runs the closure held now (if any) and takes charge of `done` instead.
    void reset(google::protobuf::Closure* done) {
        if (done_ != nullptr && done_ != done) done_->Run();
        done_ = done;
    }
    bool empty() const { return done_ == nullptr; }

private:
    google::protobuf::Closure* done_ = nullptr;
};

}  // namespace rpc
