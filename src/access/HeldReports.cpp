#include "access/HeldReports.h"

#include <algorithm>
#include <utility>

bool HeldReports::later(const Held& a, const Held& b) {
    ++comparisons_;
    return a.seq > b.seq;
}

void HeldReports::hold(uint64_t seq, PlatformReport report) {
    Held held{seq, std::move(report)};
    if (in_order_.empty() || later(held, in_order_.back())) {
        in_order_.push_back(std::move(held));
        return;
    }
    apart_.push_back(std::move(held));
    std::push_heap(apart_.begin(), apart_.end(),
                   [this](const Held& a, const Held& b) { return later(a, b); });
}

HeldReports::Held HeldReports::pop_oldest() {
    if (apart_.empty() || (!in_order_.empty() && later(apart_.front(), in_order_.front()))) {
        Held out = std::move(in_order_.front());
        in_order_.pop_front();
        return out;
    }
    std::pop_heap(apart_.begin(), apart_.end(), [this](const Held& a, const Held& b) { return later(a, b); });
    Held out = std::move(apart_.back());
    apart_.pop_back();
    return out;
}
