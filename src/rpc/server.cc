/*
 * Implements Server over a ServerCore that it shares with its connections and listener.
 * add_service fills each service's method table, the restful router and the name index; all of
 * these are fixed once start() succeeds. start() copies the options, applies per-method limits and
 * opens a listener whose accept callback creates one ServerConnection per socket until
 * max_connections is reached. stop() closes the listener, then posts a close to every live
 * connection; join() waits for the call counter to reach zero. route() maps an HTTP path to a
 * method, and a process-wide flag set by SIGINT/SIGTERM drives run_until_asked_to_quit().
 */
#include "rpc/server.h"

#include <glog/logging.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "rpc/detail/http_answer.h"
#include "rpc/detail/io_pool.h"
#include "rpc/error_code.h"
#include "rpc/detail/listener.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/server_core.h"
#include "rpc/detail/server_limits.h"

namespace rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using google::protobuf::MethodDescriptor;
using detail::MethodEntry;
using detail::ServerConnection;
using detail::ServiceEntry;

// Restful mappings are tried first; only on a miss is the path tried as /<Service>/<Method>.
// kNoMethod is reported only when the first segment names a service that keeps default URLs; every
// other miss is kNoService.
const MethodEntry* detail::ServerCore::route(const std::string& path, std::string* unresolved, std::string* error,
                                             int* code) const {
    if (const MethodEntry* m = router.find(path, unresolved)) return m;
    const std::vector<std::string_view> segs = detail::path_segments(path);
    // A path of any other segment count, such as "/a/b/c", skips straight to kNoService.
    if (segs.size() == 2) {
        const ServiceEntry* s = find_service(std::string(segs[0]));
        // A service that has mappings and dropped its default URLs falls through to kNoService, so
        // its default URL reads as unknown.
        if (s != nullptr && s->default_urls) {
            auto m = s->methods.find(std::string(segs[1]));
            if (m != s->methods.end()) return &m->second;
            *error = "no method \"" + std::string(segs[1]) + "\" in service \"" + std::string(segs[0]) + "\"";
            *code = kNoMethod;
            return nullptr;
        }
    }
    *error = "no service or method for path \"" + path + "\"";
    *code = kNoService;
    return nullptr;
}

namespace {

// Sets each method's own concurrency limit from the options' text; false (and logs why) on a bad text
// or a method that is not served.
bool apply_method_limits(detail::ServerCore& c) {
    std::map<std::string, int> limits;
    std::string error;
    if (!detail::parse_method_limits(c.options().method_max_concurrency, &limits, &error)) {
        LOG(ERROR) << "rpc: bad per-method concurrency limits \"" << c.options().method_max_concurrency << "\": " << error;
        return false;
    }
    for (const auto& [name, limit] : limits) {
        // Split at the last dot, so "jz.GbsService.Get" gives service "jz.GbsService" and method
        // "Get", and "GbsService.Get" finds the service through its short name.
        const size_t dot = name.rfind('.');
        ServiceEntry* s = const_cast<ServiceEntry*>(c.find_service(name.substr(0, dot)));
        MethodEntry* m = nullptr;
        if (s != nullptr) {
            auto it = s->methods.find(name.substr(dot + 1));
            if (it != s->methods.end()) m = &it->second;
        }
        if (m == nullptr) {
            LOG(ERROR) << "rpc: concurrency limit for " << name << ", which this server does not serve";
            return false;
        }
        // This runs in start() before the listener opens, so no connection can read
        // max_concurrency while it is written.
        m->max_concurrency = limit;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Server

Server::Server() : core_(std::make_shared<detail::ServerCore>()) {}

// Stopping and joining first means no call still uses a service when the owned ones are deleted
// below.
Server::~Server() {
    stop();
    join();
    for (auto& s : core_->services) {
        if (s->owned) delete s->service;
        s->service = nullptr;
    }
}

int Server::add_service(google::protobuf::Service* service, ServiceOwnership ownership) {
    return add_service(service, ownership, std::string(), true);
}

int Server::add_service(google::protobuf::Service* service, ServiceOwnership ownership, const std::string& restful_mappings,
                        bool keep_default_urls) {
    detail::ServerCore& c = *core_;
    if (service == nullptr) {
        LOG(ERROR) << "rpc: add_service with a null service";
        return -1;
    }
    // Services and routes are fixed once started.
    if (c.started.load()) {
        LOG(ERROR) << "rpc: add_service after start";
        return -1;
    }
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    if (c.by_name.count(sd->full_name()) != 0) {
        LOG(ERROR) << "rpc: service " << sd->full_name() << " already added";
        return -1;
    }
    std::vector<detail::RestfulMapping> mappings;
    std::string error;
    if (!detail::parse_restful_mappings(restful_mappings, &mappings, &error)) {
        LOG(ERROR) << "rpc: bad restful mappings of " << sd->full_name() << ": " << error;
        return -1;
    }
    auto entry = std::make_unique<ServiceEntry>();
    entry->service = service;
    entry->owned = ownership == ServiceOwnership::kServerOwnsService;
    // With no mappings, the default URLs stay whatever keep_default_urls says.
    entry->default_urls = mappings.empty() || keep_default_urls;
    for (int i = 0; i < sd->method_count(); ++i) {
        const MethodDescriptor* md = sd->method(i);
        // Each MethodEntry points back to its ServiceEntry, which the unique_ptr keeps at one
        // address after the move into services.
        entry->methods.emplace(md->name(), MethodEntry{entry.get(), md});
    }
    // Check every mapping before touching the routing table, so that a failure leaves it as it was.
    for (const detail::RestfulMapping& m : mappings) {
        if (entry->methods.count(m.method) == 0) {
            LOG(ERROR) << "rpc: mapping to unknown method " << sd->full_name() << "." << m.method;
            return -1;
        }
    }
    std::string taken;
    if (!c.router.can_add(mappings, &taken)) {
        LOG(ERROR) << "rpc: path " << taken << " mapped twice";
        return -1;
    }
    // methods is not changed after this, so the router's pointers into it stay valid while the
    // entry lives.
    for (const detail::RestfulMapping& m : mappings) c.router.add(m, &entry->methods.at(m.method));

    c.by_name.emplace(sd->full_name(), entry.get());
    // The short name too, unless another service already answers to it.
    if (sd->name() != sd->full_name()) c.by_name.emplace(sd->name(), entry.get());
    // by_name holds raw pointers; services is the owner.
    c.services.push_back(std::move(entry));
    return 0;
}

void Server::set_version(const std::string& version) { core_->version = version; }

const std::string& Server::version() const { return core_->version; }

int Server::start(int port, const ServerOptions* options) {
    detail::ServerCore& c = *core_;
    // exchange lets only one of two racing starts through; every failure below resets the flag so
    // start() can be tried again.
    if (c.started.exchange(true)) {
        LOG(ERROR) << "rpc: server already started";
        return -1;
    }
    if (port < 0 || port > 65535) {
        c.started = false;
        return EINVAL;
    }
    if (options != nullptr) {
        // The options are copied, so the caller's object need not outlive this call; without one,
        // a default ServerOptions takes the flag values.
        c.started_options = *options;
    } else {
        c.started_options.emplace();
    }
    // The read-lag refusal text and its HTTP answer are built once here, not per refused call.
    c.behind_text = "server is more than " + std::to_string(c.options().max_read_lag_ms) +
                    " ms behind reading this connection";
    c.behind_http_answer = detail::build_http_error(503, kLimit, c.behind_text, detail::HttpFraming{});
    if (!apply_method_limits(c)) {
        c.started = false;
        return EINVAL;
    }
    auto listener = std::make_shared<detail::Listener>(detail::next_io_context());
    const int err = listener->open(port, c.options().listen_backlog);
    if (err != 0) {
        c.started = false;
        LOG(ERROR) << "rpc: cannot listen on port " << port << ": " << std::strerror(err);
        return err;
    }
    // Read back from the listener, so port 0 yields the port the system chose.
    c.port = listener->port();
    c.listener = listener;
    // The listener belongs to the core; its loop holds the core only weakly.
    std::weak_ptr<detail::ServerCore> weak = core_;
    listener->start([weak](tcp::socket&& socket) {
        std::shared_ptr<detail::ServerCore> core = weak.lock();
        // A socket accepted after the core is gone or while stop() runs is dropped, which closes
        // it.
        if (!core || core->stopped.load()) return;
        const int max = core->options().max_connections;
        // With max 100 and 100 open, the new socket is counted and closed; the warning appears
        // once per 1000 refusals, with google::COUNTER giving the running count.
        if (max > 0 && core->connection_count.load() >= max) {
            core->refused_connections.fetch_add(1, std::memory_order_relaxed);
            LOG_EVERY_N(WARNING, 1000) << "rpc: " << max << " connections open, refusing more (" << google::COUNTER
                                       << " so far)";
            boost::system::error_code ec;
            // The error_code overload keeps a failed close from throwing on the accept path.
            socket.close(ec);
            return;
        }
        std::make_shared<ServerConnection>(core, std::move(socket))->launch();
    });
    return 0;
}

int Server::listen_port() const { return core_->port.load(); }

ServerStats Server::stats() const {
    const detail::ServerCore& c = *core_;
    // Each counter is loaded separately, so the figures may come from slightly different moments.
    ServerStats s;
    s.connections = c.connection_count.load();
    s.paused_connections = c.paused_connections.load();
    s.calls_in_progress = c.calls.load();
    s.unwritten_bytes = c.unwritten_bytes.load();
    s.refused_calls = c.refused_calls.load();
    s.expired_calls = c.expired_calls.load();
    s.refused_connections = c.refused_connections.load();
    s.slow_head_connections = c.slow_head_connections.load();
    return s;
}

void Server::stop() {
    detail::ServerCore& c = *core_;
    // A stop() before start() does nothing, and the exchange lets only the first stop() proceed.
    if (!c.started.load() || c.stopped.exchange(true)) return;
    // No new connection slips in after stop() returned.
    if (c.listener) c.listener->close();
    // Strong references are taken under conn_mu and post_close runs after it is released;
    // connections whose weak_ptr has expired are skipped.
    std::vector<std::shared_ptr<ServerConnection>> conns;
    {
        std::lock_guard<std::mutex> lock(c.conn_mu);
        for (auto& [raw, weak] : c.connections) {
            if (auto s = weak.lock()) conns.push_back(std::move(s));
        }
    }
    for (auto& s : conns) s->post_close();
}

void Server::join() {
    detail::ServerCore& c = *core_;
    std::unique_lock<std::mutex> lock(c.calls_mu);
    // The predicate returns at once when no call is in progress and makes a spurious wakeup
    // harmless.
    c.calls_cv.wait(lock, [&c] { return c.calls.load() == 0; });
}

bool Server::wait_calls_idle(int64_t timeout_ms) {
    // Polled: finishing calls notify only once the server has stopped, which keeps the hot path free
    // of the lock while it runs.
    const detail::ServerCore& c = *core_;
    // A timeout of 0 or less gives a deadline already passed: the result is false unless calls is
    // already 0. The 10 ms sleep lets a wait overshoot its timeout by up to about that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (c.calls.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
namespace {

// Never reset, so once a signal has arrived every later run_until_asked_to_quit() stops its server
// at once.
std::atomic<bool> g_quit{false};

void on_quit_signal(int) { g_quit.store(true); }

}  // namespace

void watch_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The zero-initialised sa_flags leaves SA_RESTART unset, so a blocking system call
        // interrupted by these signals fails with EINTR.
        struct sigaction sa {};
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

bool asked_to_quit() { return g_quit.load(); }

void Server::run_until_asked_to_quit() {
    watch_quit_signals();
    while (!asked_to_quit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LOG(INFO) << "rpc: asked to quit, stopping server on port " << listen_port();
    stop();
    join();
}

}  // namespace rpc
