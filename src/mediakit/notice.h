#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

// The notice centre: named broadcasts with typed arguments, delivered to every listener of that name.
//
// A listener is registered under a tag (any pointer that identifies its owner) with the exact
// function type its broadcast uses; emitting calls, outside the centre's lock and on the emitting
// thread, each listener of that name whose type matches. Safe from any thread; a listener may add or
// remove listeners.
namespace toolkit {

class NoticeCenter {
public:
    static NoticeCenter& Instance();

    template <typename Fn>
    void addListener(const void* tag, const std::string& event, std::function<Fn> fn) {
        auto holder = std::make_shared<std::function<Fn>>(std::move(fn));
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_[event].push_back(Listener{tag, std::type_index(typeid(Fn)), holder});
    }
    // Removes the tag's listeners of one broadcast, or of every broadcast.
    void delListener(const void* tag, const std::string& event);
    void delListener(const void* tag);

    // Number of listeners called.
    template <typename Fn, typename... Args>
    size_t emitEvent(const std::string& event, Args&&... args) {
        std::vector<std::shared_ptr<void>> calls;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = listeners_.find(event);
            if (it == listeners_.end()) return 0;
            for (const auto& l : it->second) {
                if (l.type == std::type_index(typeid(Fn))) calls.push_back(l.fn);
            }
        }
        for (const auto& c : calls) (*static_cast<std::function<Fn>*>(c.get()))(args...);
        return calls.size();
    }

    size_t listenerCount(const std::string& event) const;

private:
    struct Listener {
        const void* tag;
        std::type_index type;
        std::shared_ptr<void> fn;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Listener>> listeners_;
};

}  // namespace toolkit
