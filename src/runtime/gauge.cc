#include "runtime/gauge.h"

#include <algorithm>
#include <mutex>

namespace runtime {
namespace {

// Registration order is kept so the first of two same-named gauges wins. Reads run under the registry
// lock, so a gauge being destroyed waits until nobody is reading it.
struct Registry {
    std::mutex mu;
    std::vector<const Gauge*> gauges;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives static gauges destroyed at exit
    return *r;
}

}  // namespace

Gauge::Gauge(std::string name, Reader read) : name_(std::move(name)), read_(std::move(read)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    r.gauges.push_back(this);
}

Gauge::Gauge(const std::string& prefix, const std::string& name, Reader read)
    : Gauge(prefix + "_" + name, std::move(read)) {}

Gauge::~Gauge() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    r.gauges.erase(std::find(r.gauges.begin(), r.gauges.end(), this));
}

int64_t Gauge::value() const { return read_ ? read_() : 0; }

bool Gauge::read(const std::string& name, int64_t* value) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    for (const Gauge* g : r.gauges) {
        if (g->name_ == name) {
            if (value != nullptr) *value = g->value();
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, int64_t>> Gauge::snapshot() {
    std::vector<std::pair<std::string, int64_t>> out;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.mu);
        for (const Gauge* g : r.gauges) out.emplace_back(g->name_, g->value());
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace runtime
