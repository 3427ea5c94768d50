#include "common/singleton.h"

#include <algorithm>
#include <vector>

namespace {

struct Registry {
    std::mutex mu;
    std::vector<SingleC*> objects;  // in registration order
};

// Never destroyed: singletons may unregister during static destruction.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

SingleC::SingleC() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.objects.push_back(this);
}

SingleC::~SingleC() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = std::find(r.objects.begin(), r.objects.end(), this);
    if (it != r.objects.end()) r.objects.erase(it);
}

void SingleC::ReleaseAll() {
    Registry& r = registry();
    for (;;) {
        SingleC* obj;
        {
            std::lock_guard<std::mutex> lock(r.mu);
            if (r.objects.empty()) return;
            obj = r.objects.back();
            r.objects.pop_back();
        }
        // Outside the lock: destructor() deletes the instance, whose ~SingleC
        // takes the lock again.
        obj->destructor();
    }
}

size_t SingleC::registered_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.objects.size();
}
