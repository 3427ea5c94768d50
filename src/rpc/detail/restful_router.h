#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/detail/http_util.h"

// The restful routes of a server: exact paths and "PATH/*" wildcards, each leading to a T (the
// server's method entry). Paths compare by segments, so "//a//b/" matches "/a/b". Filled before the
// server starts, then read-only (safe to read from many threads).
namespace rpc::detail {

template <class T>
class RestfulRouter {
public:
    // True when no mapping's path is taken already (by this router or earlier in `mappings`).
    bool can_add(const std::vector<RestfulMapping>& mappings, std::string* taken) const {
        RestfulRouter<T> probe = *this;
        for (const RestfulMapping& m : mappings) {
            if (!probe.add(m, nullptr)) {
                *taken = "/" + key_of(m.segments) + (m.wildcard ? "/*" : "");
                return false;
            }
        }
        return true;
    }

    // Adds one route; false when its path is taken.
    bool add(const RestfulMapping& m, const T* target) {
        if (!m.wildcard) return exact_.emplace(key_of(m.segments), target).second;
        for (const Wildcard& w : wildcards_) {
            if (w.segments == m.segments) return false;
        }
        wildcards_.push_back(Wildcard{m.segments, target});
        // Longest prefix first, so that "/a/b/*" wins over "/a/*".
        std::stable_sort(wildcards_.begin(), wildcards_.end(),
                         [](const Wildcard& a, const Wildcard& b) { return a.segments.size() > b.segments.size(); });
        return true;
    }

    // The route of `path` or null; for a wildcard, *unresolved gets what the "*" matched, normalised.
    const T* find(std::string_view path, std::string* unresolved) const {
        const std::vector<std::string_view> segs = path_segments(path);
        if (auto it = exact_.find(join_segments(segs, 0)); it != exact_.end()) return it->second;
        for (const Wildcard& w : wildcards_) {
            if (w.segments.size() > segs.size()) continue;
            if (std::equal(w.segments.begin(), w.segments.end(), segs.begin())) {
                *unresolved = join_segments(segs, w.segments.size());
                return w.target;
            }
        }
        return nullptr;
    }

private:
    struct Wildcard {
        std::vector<std::string> segments;
        const T* target;
    };

    static std::string key_of(const std::vector<std::string>& segments) {
        std::vector<std::string_view> views(segments.begin(), segments.end());
        return join_segments(views, 0);
    }

    std::unordered_map<std::string, const T*> exact_;
    std::vector<Wildcard> wildcards_;
};

}  // namespace rpc::detail
