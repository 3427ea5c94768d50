/*
 * Implements the notice centre's process-wide instance and the removal and counting of listeners,
 * each under the centre's mutex. Removal matches by tag alone, whatever the listener's function
 * type.
 */
#include "mediakit/notice.h"

#include <algorithm>

namespace toolkit {

NoticeCenter& NoticeCenter::Instance() {
    // Never destroyed, like the logger: sources may still come and go while statics go at exit.
    static NoticeCenter* center = new NoticeCenter;
    return *center;
}

void NoticeCenter::delListener(const void* tag, const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    auto& v = it->second;
    // remove_if keeps the remaining listeners in the order they were added, and an unknown event
    // name is left alone rather than created.
    v.erase(std::remove_if(v.begin(), v.end(), [tag](const Listener& l) { return l.tag == tag; }), v.end());
}

void NoticeCenter::delListener(const void* tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : listeners_) {
        auto& v = kv.second;
        v.erase(std::remove_if(v.begin(), v.end(), [tag](const Listener& l) { return l.tag == tag; }), v.end());
    }
}

size_t NoticeCenter::listenerCount(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = listeners_.find(event);
    // Counts every listener of the name whatever its function type, so the result can exceed the
    // number emitEvent calls for a given type.
    return it == listeners_.end() ? 0 : it->second.size();
}

}  // namespace toolkit
