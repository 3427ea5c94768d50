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
// message goes back as JSON unless the method wrote a body of its own (see HttpResponse). Malformed JSON
// or a wrong field type answers 400, an unknown service or method 404, a failed call 500; each with its
// error text as a text/plain body.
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
    // Connections that carried nothing for this many seconds (and have no call in progress) are
    // closed; <= 0 keeps them forever.
    int idle_timeout_sec = -1;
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
    // on success, otherwise an errno value (e.g. EADDRINUSE) or -1 when already started.
    int start(int port, const ServerOptions* options = nullptr);
    // The port actually listened on; 0 before start().
    int listen_port() const;

    // Stops accepting and closes every connection; answers of calls still running are dropped.
    // Returns at once; idempotent.
    void stop();
    // Waits until every call that started has run its `done`. Call after stop().
    void join();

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
