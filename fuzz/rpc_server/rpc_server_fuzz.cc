// The RPC server through its real entry point: a started rpc::Server on loopback gets the input as the
// bytes of one connection, in two writes split at a point chosen by the first byte. The first bytes
// decide binary frames or HTTP; frames and HTTP requests go through the server's routing (restful
// mappings, default URLs) and their payloads or JSON bodies are decoded into the request messages of
// a service that echoes what it got. Whatever the server answers must be well formed: frames that
// decode, or HTTP answers.
#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <string_view>

#include "harness/loopback.h"
#include "jz_gbs.pb.h"
#include "kq_access.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/detail/frame.h"
#include "rpc/server.h"
#include "runtime/task_pool.h"

namespace {

// Answers Version, echoes DeviceOperation, and writes its own body for the /web/* paths; every other
// method is the generated "not implemented" failure.
class EchoGbs : public jz::GbsService {
public:
    void Version(google::protobuf::RpcController*, const jz::VersionRequest*, jz::VersionResponse* response,
                 google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_version()->set_version("fuzz");
    }
    void DeviceOperation(google::protobuf::RpcController*, const jz::DeviceOpRequest* request,
                         jz::DeviceOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        *response->add_device() = request->dev();
        response->set_total_count(request->param_size());
    }
    void ChannelSnap(google::protobuf::RpcController* controller, const jz::HttpRequest*, jz::HttpResponse*,
                     google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(controller);
        std::string value;
        cntl->http_request().query_value("a", &value);
        cntl->http_response().set_content_type("text/plain");
        *cntl->http_response().mutable_body() = cntl->http_request().unresolved_path() + "|" + value;
    }
};

// Generated failures only: reachable by the default URLs and by name.
class AccessDefaults : public kq::access::AccessService {};

uint16_t g_port = 0;

// Every complete frame must decode; a cut one at the end is the connection closing mid-write.
void check_binary(std::string_view out) {
    while (!out.empty()) {
        rpc::detail::Frame f;
        size_t used = 0;
        std::string error;
        const auto st = rpc::detail::parse_frame(out, &f, &used, &error);
        if (st == rpc::detail::FrameStatus::kNeedMore) return;
        if (st != rpc::detail::FrameStatus::kComplete) abort();
        out.remove_prefix(used);
    }
}

// A connection to the server. The machine's ephemeral ports are shared with whatever else runs on
// it: when they are out for a moment, wait for some to come back rather than call that a finding; a
// server that stopped accepting still fails here, with the reason.
int connect_to_server() {
    for (int attempt = 0;; ++attempt) {
        const int s = fuzz_net::connect_to(g_port);
        if (s >= 0) return s;
        if (errno != EADDRNOTAVAIL || attempt == 50) {
            std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(errno));
            abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Ends the connection with a reset once everything was read: a run makes hundreds of connections a
// second, and an orderly close would leave each one's port in TIME_WAIT for a minute.
void close_now(int s) {
    const linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;  // bad frames and requests log
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    // The task pool first, so that at exit the server below is torn down before the pool closes: the
    // pool closes for exit (no task starts afterwards), and a call the server admitted from the last
    // input and handed over after that would never end, leaving the server's join waiting for good.
    runtime::task_pool_stats();
    static rpc::Server server;
    static EchoGbs gbs;
    static AccessDefaults access;
    if (server.add_service(&gbs, rpc::ServiceOwnership::kServerDoesntOwnService,
                           "/kq/device => DeviceOperation, /web/* => ChannelSnap, /a/b/* => Version,", true) != 0 ||
        server.add_service(&access, rpc::ServiceOwnership::kServerDoesntOwnService) != 0 || server.start(0) != 0)
        abort();
    g_port = static_cast<uint16_t>(server.listen_port());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % size;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int s = connect_to_server();
    fuzz_net::write_all(s, input.substr(0, split));
    fuzz_net::write_all(s, input.substr(split));
    // The calls run on background tasks: let them answer before the end of the stream closes the
    // connection (which drops answers still owed).
    runtime::wait_tasks_idle(2000);
    std::string out;
    fuzz_net::read_until_quiet(s, 5, &out);
    shutdown(s, SHUT_WR);
    fuzz_net::read_until_quiet(s, 2000, &out);
    close_now(s);
    if (out.empty()) return 0;
    if (input.substr(0, 4) == "PRPC") {
        check_binary(out);
    } else if (out.compare(0, 9, "HTTP/1.1 ") != 0) {
        abort();
    }
    return 0;
}
