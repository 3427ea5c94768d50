#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

// An RPC server: binary "baidu_std" calls and HTTP/1.1 with JSON bodies on one port (the first bytes of
// each connection tell which). Every method runs on a background task (runtime::start_task), never on an
// I/O thread, so a method may block; the call is answered when its `done` runs, from any thread.
//
// HTTP: the body (JSON; empty = empty request) is decoded into the request message, and the response
// message goes back as JSON unless the method wrote a body of its own (see HttpResponse). A body sent as
// "application/proto" or "application/x-protobuf" is binary protobuf and is answered in the same form,
// under the request's content type.
// Malformed JSON or a wrong field type answers 400, an unknown service or method 404, a failed call 500,
// a refusal by a limit 503; each with its error text as a text/plain body and the error code in the
// header "x-bd-error-code".
//
// Overload: see ServerOptions. Calls past a concurrency limit are refused at once, calls whose caller
// has given up are not run, and a connection whose peer sends faster than it reads answers is paused.
//
// Thread safety: add services and set the version before start(); after that every method of Server
// is safe from any thread. The destructor stops and joins the server, then deletes the services it owns.
namespace rpc {

namespace detail {
struct ServerCore;
}

enum class ServiceOwnership {
    kServerOwnsService,       // deleted by the server's destructor
    kServerDoesntOwnService,  // the caller keeps it alive until the server is destroyed
};

struct ServerOptions {
    // Every limit below starts at the value of its --rpc_* flag (server_limits.cc), so an options object
    // is built after main() started, never during static initialisation.
    ServerOptions();

    // Connections that carried nothing for this many seconds (and have no call in progress) are
    // closed; <= 0 keeps them forever.
    int idle_timeout_sec = -1;

    // Calls accepted and not yet answered (queued or running) on the whole server. Past it a call is
    // refused at once: error kLimit over binary, HTTP 503 over HTTP. <= 0: no limit.
    int max_concurrency;
    // The same per method: "Service.Method=N, Service.Method=N" (service by full or short name).
    // start() fails with EINVAL on a bad text or an unknown method.
    std::string method_max_concurrency;
    // HTTP requests carry no deadline: one that waited longer than this between its arrival and the
    // start of its method is answered 503 instead of run. <= 0: no limit. (A binary call is dropped,
    // with kTimedOut, when the timeout_ms of its request meta passed before it could start.)
    int http_max_queue_ms;
    // Time a request spends in the socket before the server reads it is invisible to the limits above.
    // A connection whose socket the server has not emptied for longer than this (every read found more
    // waiting) is read behind its sender: the calls read from it are refused at once (kLimit / HTTP 503),
    // which costs less than serving them, until a read empties its socket. <= 0: no limit.
    int max_read_lag_ms;
    // An HTTP request head (request line and headers) must arrive whole within this many ms of its first
    // byte, on every request of a connection; past it the connection is closed. The idle timeout counts
    // only silence, so without this a peer that sends a byte now and then holds its connection for as
    // long as it likes. Bodies are not timed here, nor is the time the server leaves a connection unread
    // under the per-connection bounds below. <= 0: no limit.
    int http_head_timeout_ms;

    // Per connection: requests read and not yet answered. At this many the server stops reading the
    // connection until answers have left.
    int max_unanswered_per_connection;
    // Per connection: bytes of answers not yet written to the socket. Past this the server stops
    // reading the connection until the peer has read enough of them.
    int64_t max_unwritten_bytes_per_connection;

    // Connections open at once; the excess is accepted and closed at once. <= 0: no limit.
    int max_connections;
    // Backlog of the listening socket (the system caps it at net.core.somaxconn).
    int listen_backlog;
};

// Counters of a running server, for gauges and tests. Taken without a common lock: each figure is
// exact on its own.
struct ServerStats {
    int64_t connections = 0;         // open now
    int64_t paused_connections = 0;  // not being read because of their per-connection bounds
    int64_t calls_in_progress = 0;   // accepted and not yet answered
    int64_t unwritten_bytes = 0;     // answers waiting to be written, all connections
    int64_t refused_calls = 0;       // answered kLimit / 503 by a concurrency or read-lag limit, ever
    int64_t expired_calls = 0;       // not run because their deadline or queueing limit had passed, ever
    int64_t refused_connections = 0; // closed at accept because of max_connections, ever
    int64_t slow_head_connections = 0;  // closed because a request head took over http_head_timeout_ms, ever
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds `service`, reachable by its full name ("jz.GbsService") and its short name ("GbsService").
    //
    // `restful_mappings`: "PATH => Method, PATH => Method" (blanks and a trailing comma tolerated); a
    // PATH ending in "/*" matches every path below it, and what the "*" matched reaches the method as
    // Controller::http_request().unresolved_path(). Without mappings, every method is reachable over HTTP
    // at /<Service>/<Method> (short or full name); with mappings those default URLs are served only when
    // `keep_default_urls` is true.
    //
    // Returns 0 on success; -1 (and logs why) for a null service, a name already added, a bad mapping
    // text, a mapping to an unknown method or a path mapped twice, or when the server already started.
    // On failure an owned service is NOT taken: the caller still owns it.
    int add_service(google::protobuf::Service* service, ServiceOwnership ownership);
    int add_service(google::protobuf::Service* service, ServiceOwnership ownership, const std::string& restful_mappings,
                    bool keep_default_urls);

    // Free text describing this server's build; kept for callers to read back.
    void set_version(const std::string& version);
    const std::string& version() const;

    // Listens on `port` on every local address (0 = an ephemeral port, see listen_port()). Returns 0
    // on success, otherwise an errno value (e.g. EADDRINUSE; EINVAL for a bad per-method limit) or -1
    // when already started. Without options, every limit takes its flag's value.
    int start(int port, const ServerOptions* options = nullptr);
    // The port actually listened on; 0 before start().
    int listen_port() const;

    ServerStats stats() const;

    // Stops accepting and closes every connection; answers of calls still running are dropped.
    // Returns at once; idempotent.
    void stop();
    // Waits until every call that started has run its `done`. Call after stop().
    void join();
    // Waits up to timeout_ms until no call is in progress (new calls may still arrive and start);
    // true when none was. For a shutdown that lets waiting calls be answered before stop() closes
    // their connections.
    bool wait_calls_idle(int64_t timeout_ms);

    // Blocks until the process receives SIGINT or SIGTERM (see watch_quit_signals()), then stops and
    // joins the server.
    void run_until_asked_to_quit();

private:
    std::shared_ptr<detail::ServerCore> core_;
};

// Installs the SIGINT/SIGTERM handlers that run_until_asked_to_quit() waits for; idempotent and called
// by it. A process may call it early so that a signal arriving during start-up is remembered instead of
// killing the process.
void watch_quit_signals();
// True once SIGINT or SIGTERM arrived after watch_quit_signals().
bool asked_to_quit();

}  // namespace rpc
