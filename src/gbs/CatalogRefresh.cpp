/*
 * Keeps at most one catalog query per device: ask sends only when the id was newly added to a
 * locked set, and the self-deleting closure passed to send_ removes the id when it runs.
 */
#include "gbs/CatalogRefresh.h"

#include <utility>

namespace {

class FinishedClosure : public google::protobuf::Closure {
public:
    explicit FinishedClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override {
        // The closure is single-use: it deletes itself when Run returns, even if fn_ throws.
        std::unique_ptr<FinishedClosure> self(this);
        fn_();
    }

private:
    std::function<void()> fn_;
};

}  // namespace

CatalogRefresh::CatalogRefresh(SendFn send) : send_(std::move(send)) {}

bool CatalogRefresh::ask(const std::string& device_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A duplicate id fails the insert, so nothing is sent.
        if (!in_flight_.insert(device_id).second) return false;
    }
    // Sent outside the lock: a query that cannot be sent completes inside send_.
    auto self = shared_from_this();
    // Capturing self keeps the object alive until done runs; shared_from_this needs shared_ptr
    // ownership.
    send_(device_id, new FinishedClosure([self, device_id] { self->finished(device_id); }));
    return true;
}

void CatalogRefresh::finished(const std::string& device_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.erase(device_id);
}

size_t CatalogRefresh::in_flight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_.size();
}
