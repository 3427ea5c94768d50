#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/detail/restful_router.h"
#include "rpc/server.h"

// State of one server shared by its connections and calls. Services, routes and options are set
// before start() and read-only afterwards; the rest is atomic or guarded as noted.
namespace rpc::detail {

class Listener;
class ServerConnection;
struct ServiceEntry;

struct MethodEntry {
    ServiceEntry* owner = nullptr;
    const google::protobuf::MethodDescriptor* method = nullptr;
    int max_concurrency = 0;  // 0 = no limit of its own; set by start()
    // Calls of this method in progress; counted only while a limit is set.
    std::unique_ptr<std::atomic<int>> running = std::make_unique<std::atomic<int>>(0);
};

struct ServiceEntry {
    google::protobuf::Service* service = nullptr;
    bool owned = false;
    bool default_urls = true;
    std::unordered_map<std::string, MethodEntry> methods;  // by method name
};

struct ServerCore {
    std::vector<std::unique_ptr<ServiceEntry>> services;
    std::unordered_map<std::string, ServiceEntry*> by_name;  // full and short names
    RestfulRouter<MethodEntry> router;
    std::string version;
    // Set by start(), not before: the defaults come from flags, which a server built during static
    // initialisation could not read yet.
    std::optional<ServerOptions> started_options;
    const ServerOptions& options() const { return *started_options; }
    // Text of a refusal of a call read from a connection that the server reads behind its sender (set
    // by start(): refusals come by the hundred thousand when the server is behind).
    std::string behind_text;
    // The same as a whole HTTP answer for the usual framing (HTTP/1.1, keep-alive, not HEAD).
    std::string behind_http_answer;

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> port{0};
    std::shared_ptr<Listener> listener;

    std::mutex conn_mu;
    std::unordered_map<ServerConnection*, std::weak_ptr<ServerConnection>> connections;

    // Calls accepted and not yet answered; join() waits for zero once stopped.
    std::atomic<int64_t> calls{0};
    std::mutex calls_mu;
    std::condition_variable calls_cv;

    std::atomic<int64_t> connection_count{0};
    std::atomic<int64_t> paused_connections{0};
    std::atomic<int64_t> unwritten_bytes{0};
    std::atomic<int64_t> refused_calls{0};
    std::atomic<int64_t> expired_calls{0};
    std::atomic<int64_t> refused_connections{0};
    std::atomic<int64_t> slow_head_connections{0};

    enum class Admission { kAdmitted, kStopped, kServerBusy, kMethodBusy };

    // Counts a new call of `m` against the limits. Anything but kAdmitted counts nothing. kStopped
    // once the server stopped, so that join() never misses a call that an I/O thread was starting.
    Admission admit(const MethodEntry& m) {
        const int64_t n = calls.fetch_add(1) + 1;
        if (stopped.load()) {
            call_finished();
            return Admission::kStopped;
        }
        if (options().max_concurrency > 0 && n > options().max_concurrency) {
            call_finished();
            refused_calls.fetch_add(1, std::memory_order_relaxed);
            return Admission::kServerBusy;
        }
        if (m.max_concurrency > 0 && m.running->fetch_add(1) >= m.max_concurrency) {
            m.running->fetch_sub(1);
            call_finished();
            refused_calls.fetch_add(1, std::memory_order_relaxed);
            return Admission::kMethodBusy;
        }
        return Admission::kAdmitted;
    }

    // The end of an admitted call of `m`.
    void release(const MethodEntry& m) {
        if (m.max_concurrency > 0) m.running->fetch_sub(1);
        call_finished();
    }

    // Text of a kServerBusy / kMethodBusy refusal.
    std::string busy_text(Admission a, const MethodEntry& m) const {
        if (a == Admission::kMethodBusy) {
            return "method " + m.method->full_name() + " is at its limit of " + std::to_string(m.max_concurrency) +
                   " concurrent calls";
        }
        return "server is at its limit of " + std::to_string(options().max_concurrency) + " concurrent calls";
    }

    const ServiceEntry* find_service(const std::string& name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }

    // Resolves an HTTP path: restful mappings first, then default URLs. On failure returns null with
    // the text of the 404 answer in *error and its code (kNoService or kNoMethod) in *code.
    const MethodEntry* route(const std::string& path, std::string* unresolved, std::string* error, int* code) const;

private:
    void call_finished() {
        if (calls.fetch_sub(1) == 1 && stopped.load()) {
            std::lock_guard<std::mutex> lock(calls_mu);
            calls_cv.notify_all();
        }
    }
};

}  // namespace rpc::detail
