// The Ambrelo process: flags and logging, the module start-up and shutdown sequences, and the RPC
// server that fronts them. The main thread only starts and stops things; all work runs on module
// threads, background tasks and the RPC server's workers.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <chrono>

#include "access/AccessServiceImpl.h"
#include "access/KqAccess.h"
#include "access/KqDiscoveryServiceImpl.h"
#include "cache/db_impl.h"
#include "common/kq_log.h"
#include "common/kq_log/buffered_log_files.h"
#include "common/log_clean.h"
#include "common/repeated_timer_manager.h"
#include "common/scope_guard.h"
#include "common/singleton.h"
#include "config/config.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsMediaManager.h"
#include "gbs/GbsMediaServiceImpl.h"
#include "gbs/GbsServer.h"
#include "gbs/GbsService.h"
#include "hollin/LogClean.h"
#include "media/KqMediaManager.h"
#include "media/websocket/KqTalkWebSocketServer.h"
#include "rpc/server.h"
#include "runtime/descriptor_share.h"
#include "runtime/task_pool.h"
#include "sip/KqSipContextManager.h"
#include "web/WebFileServiceImpl.h"

DEFINE_int32(idle_timeout_sec, 30, "server idle timeout sec");
DECLARE_string(ip);
DECLARE_int32(port);
DECLARE_int32(rpc_max_connections);
DECLARE_int32(sip_tcp_max_connections);
DEFINE_string(config, "config", "config directory");
DEFINE_bool(daemon, false, "run daemon");

// jemalloc's options, read when it starts (MALLOC_CONF in the environment still has the last word): a
// thread of its own hands the pages that freed memory leaves behind back to the system. A burst of
// registrations frees most of what it allocated, and without that thread those pages stay with the
// gateway for as long as it is otherwise idle (some 2 KB per registered device). Not read by builds
// without jemalloc; `mallctl` is null there.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
int mallctl(const char* name, void* old_value, size_t* old_size, void* new_value, size_t new_size)
    __attribute__((weak));
}

namespace {

// Release text (release number and build date) and build hash, from the build system.
constexpr const char* kReleaseText = AMB_RELEASE_TEXT;
constexpr const char* kBuildHash = AMB_BUILD_HASH;

// How long shutdown waits for SIP event handlers already running before the modules are released, and
// then for background tasks before their workers are joined and the module singletons deleted. A task
// blocked for longer (a synchronous call waiting out its time-out) is left running.
constexpr int64_t kSipDrainMs = 3000;
constexpr int64_t kTaskDrainMs = 5000;
// How long shutdown waits for calls in progress to be answered (a push retries for about 8 s), and
// then for their answers to be written, before the server closes its connections.
constexpr int64_t kCallDrainMs = 10000;
constexpr int64_t kAnswerFlushMs = 200;

// A start-up failure reaches the log files and standard error. glog writes an error line to standard
// error itself unless its flags keep errors off it; the text then goes there on its own, once either way.
void startup_failure(const std::string& text) {
    LOG(ERROR) << text;
    const bool glog_on_stderr =
        FLAGS_logtostderr || FLAGS_alsologtostderr || FLAGS_stderrthreshold <= google::GLOG_ERROR;
    if (!glog_on_stderr) std::cerr << text << std::endl;
}

// What the gateway cannot do without its own address, said at start rather than at the first live view.
void warn_without_ip() {
    if (!FLAGS_ip.empty()) return;
    LOG(WARNING)
        << "--ip is empty: media servers are told the gateway's RPC address is \":" << FLAGS_port
        << "\", so their heartbeats do not reach it, no media server counts as available and live "
           "views fail with 100 \"未发现可用的媒体服务\"; play URLs and the address of a media server "
           "at 127.0.0.1 have no host. Set --ip to the address media servers and players reach the "
           "gateway at";
}

// The open-file limit holding a port's cap under its flag is worth a warning: the gateway then takes
// fewer connections than it was configured for.
void warn_if_capped(int rpc_cap, int sip_cap) {
    const bool rpc_shrunk = FLAGS_rpc_max_connections > 0 && rpc_cap < FLAGS_rpc_max_connections;
    const bool sip_shrunk = FLAGS_sip_tcp_max_connections > 0 && sip_cap < FLAGS_sip_tcp_max_connections;
    if (!rpc_shrunk && !sip_shrunk) return;
    LOG(WARNING) << "the open-file limit (" << runtime::open_file_limit()
                 << ") holds the connection caps to rpc " << rpc_cap
                 << " (--rpc_max_connections=" << FLAGS_rpc_max_connections << "), sip tcp " << sip_cap
                 << " (--sip_tcp_max_connections=" << FLAGS_sip_tcp_max_connections
                 << "): a quarter and a half of it; raise it (ulimit -n, LimitNOFILE) for more";
}

int fail_step(const char* prefix, const SStatus& st) {
    startup_failure(prefix + st.message());
    return st.code();
}

// Starts the modules in their fixed order; 0, or the code of the first step that failed (nothing after
// it starts). Modules not part of this build yet keep their place in the comments.
int init_modules() {
    // 1. The configuration directory, with its parents; the flag keeps the trailing "/".
    if (FLAGS_config.empty()) FLAGS_config = ".";
    if (FLAGS_config.back() != '/') FLAGS_config += "/";
    std::error_code ec;
    std::filesystem::create_directories(FLAGS_config, ec);
    if (ec || !std::filesystem::is_directory(FLAGS_config)) {
        startup_failure("create config data fail, path: " + FLAGS_config);
        return -1;
    }

    // 2. Configuration client.
    SStatus st = SingleT<Config>::constructor()->init();
    if (!st.ok()) return fail_step("init config fail, ", st);

    // 3. Device store.
    st = SingleT<DBImpl>::constructor()->init();
    if (!st.ok()) return fail_step("init db fail, ", st);

    // 4. The built-in test talk id, unless switched off; not checked. It reaches no device, so it
    // needs no secret.
    if (!FLAGS_talk_test_id.empty()) {
        SingleT<KqTalkWebSocketServer>::constructor()->addTestWebsocket(FLAGS_talk_test_id);
    }
    // 5. Media manager: the media server of the SMS configuration.
    st = SingleT<GbsMediaManager>::constructor()->init();
    if (!st.ok()) return fail_step("init media fail, ", st);
    // 6. Device manager: loads the platform's device list into the store.
    st = SingleT<GbsDeviceManager>::constructor()->init();
    if (!st.ok()) return fail_step("init gbs dev fail, ", st);

    // 7. SIP contexts on the configured ports.
    st = SingleT<KqSipContextManager>::constructor()->init();
    if (!st.ok()) return fail_step("init sip fail, ", st);

    // 8. Access notifications to the platform.
    st = SingleT<KqAccess>::constructor()->init();
    if (!st.ok()) return fail_step("init gbs_access_inst fail, ", st);

    // 9. GBS server; the shared pointer is not kept here.
    st = SharedSingleT<GbsServer>::constructor()->start();
    if (!st.ok()) return fail_step("init dev fail, ", st);

    // 10. Media library: pollers, hooks, the talk websocket server and the talk manager.
    st = SingleT<KqMediaManager>::constructor()->init();
    if (!st.ok()) return fail_step("init media manager fail, ", st);

    // 11. Periodic timers, last: every module above has registered its timer by now.
    st = SingleT<RepeatedTimerManager>::constructor()->init();
    if (!st.ok()) return fail_step("init timer fail, ", st);
    return 0;
}

// Releases the modules in their fixed order. Each is reached through its accessor, which creates a
// module that an early start-up failure left unmade, so every release runs on every way out.
void release_modules() {
    // 1. No periodic callback starts after this, and running ones have returned.
    LOG(INFO) << "release RepeatedTimerManager";
    SingleT<RepeatedTimerManager>::constructor()->release();
    // 2. Access: stops listening to channel notifications.
    LOG(INFO) << "release KqAccess";
    SingleT<KqAccess>::constructor()->release();
    // 3. Media library: the talk listener, its connections and the library's pollers stop here.
    LOG(INFO) << "release KqMediaManager";
    SingleT<KqMediaManager>::constructor()->release();
    // 4. GBS server.
    LOG(INFO) << "release GbsServer";
    SharedSingleT<GbsServer>::constructor()->stop();
    // 5. SIP contexts.
    LOG(INFO) << "release KqSipContextManager";
    SingleT<KqSipContextManager>::constructor()->release();
    // 6. Device manager: stops and joins the SIP transaction timer thread.
    LOG(INFO) << "release GbsDeviceManager";
    SingleT<GbsDeviceManager>::constructor()->release();
    // 7. Media manager.
    LOG(INFO) << "release GbsMediaManager";
    SingleT<GbsMediaManager>::constructor()->release();
    // 8. Device store: the maps go; later store calls fail with the missing-store status.
    LOG(INFO) << "release DBImpl";
    SingleT<DBImpl>::constructor()->uninit();
    // 9. Configuration client.
    LOG(INFO) << "release Config";
    SingleT<Config>::constructor()->release();
    LOG(INFO) << "modules released";
}

// Before the server closes its connections, calls still waiting are given their answers: those waiting
// on a device get their time-out now, live views still being set up are answered and their calls
// cancelled now (the SIP contexts still send), those waiting on a media server's stream check or a
// push retry finish within their own bounded waits. Without this a waiting call would be dropped with
// its connection.
void drain_calls(rpc::Server* server) {
    if (server->wait_calls_idle(0)) return;
    LOG(INFO) << "asked to quit: answering the calls still waiting";
    SingleT<GbsDeviceManager>::constructor()->timers().fire_all_now();
    SingleT<GbsMediaManager>::constructor()->cancel_pending_starts();
    if (!server->wait_calls_idle(kCallDrainMs)) {
        LOG(WARNING) << "calls still running at shutdown";
        return;
    }
    // The answers just queued are written before the connections close.
    std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerFlushMs));
}

// Runs the RPC server until SIGINT or SIGTERM. The server and the services it owns are gone when this
// returns, before the modules are released.
int serve(const std::string& version) {
    rpc::Server server;
    server.set_version(version);

    // Services, in this order, as their modules join the build:
    // 1. The access service under "/kq", owned by the server.
    if (const SStatus st = AccessServiceImpl::add_to_service(&server, "/kq"); !st.ok()) {
        LOG(ERROR) << "add service fail, ret: " << st.code();
        return -1;
    }
    // 2. Discovery service: a singleton the server does not own; default URLs kept.
    if (const int ret = server.add_service(SingleT<KqDiscoveryServiceImpl>::constructor(),
                                           rpc::ServiceOwnership::kServerDoesntOwnService,
                                           kDiscoveryServiceMapping, true);
        ret != 0) {
        LOG(ERROR) << "add discovery service fail, ret: " << ret;
        return -1;
    }
    // 3. The GBS management service, owned by the server; default URLs kept.
    {
        auto* gbs_service = new GbsServiceImpl();
        if (const int ret = server.add_service(gbs_service, rpc::ServiceOwnership::kServerOwnsService,
                                               kGbsServiceMapping, true);
            ret != 0) {
            delete gbs_service;
            LOG(ERROR) << "add gbs service fail, ret: " << ret;
            return -1;
        }
    }
    // 4. Media-server notifications (heartbeats): owned by the server, default URLs only.
    if (const int ret = server.add_service(new GbsMediaServiceImpl(), rpc::ServiceOwnership::kServerOwnsService);
        ret != 0) {
        LOG(ERROR) << "add gbs media service fail, ret: " << ret;
        return -1;
    }
    // 5. The test front end's files under "/web/", owned by the server; default URLs off.
    {
        auto* web_service = new WebFileServiceImpl();
        if (const int ret = server.add_service(web_service, rpc::ServiceOwnership::kServerOwnsService,
                                               kWebFileServiceMapping, false);
            ret != 0) {
            delete web_service;
            LOG(ERROR) << "add web file service fail, ret: " << ret;
            return ret;
        }
    }

    rpc::ServerOptions options;
    options.idle_timeout_sec = FLAGS_idle_timeout_sec;
    // A quarter of the descriptors at most: the SIP TCP port may take half, the rest stays for the talk
    // port and outgoing connections.
    options.max_connections = runtime::connection_cap(options.max_connections, runtime::open_file_limit(), 4);
    if (const int ret = server.start(FLAGS_port, &options); ret != 0) {
        startup_failure("star service fail, ret: " + std::to_string(ret) + " (RPC port " +
                        std::to_string(FLAGS_port) + ", TCP: errno " + std::to_string(ret) + " " +
                        std::strerror(ret) + ")");
        return -1;
    }
    LOG(INFO) << "\033[32m" << "gbs service started, listen on " << FLAGS_port << " ..." << "\033[0m"
              << " connection caps: rpc " << options.max_connections << ", sip tcp "
              << sip_tcp_connection_cap() << " (open-file limit " << runtime::open_file_limit() << "; 0: none)";
    warn_if_capped(options.max_connections, sip_tcp_connection_cap());
    while (!rpc::asked_to_quit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain_calls(&server);
    server.stop();
    server.join();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Every log line is stamped through mktime, which with TZ unset checks /etc/localtime again (a
    // stat) inside the C library's one time-zone lock: under load the logging threads queue on it.
    // Naming the same zone file explicitly makes the check a string comparison.
    setenv("TZ", ":/etc/localtime", 0);
    std::ostringstream version;
    version << kReleaseText << ", " << ", " << kBuildHash;
    google::SetVersionString(version.str());
    google::InitGoogleLogging(argv[0]);
    google::AllowCommandLineReparsing();
    google::ParseCommandLineFlags(&argc, &argv, true);
    if (FLAGS_daemon) {
        if (daemon(1, 0) == -1) exit(1);
        // jemalloc turns its background thread off in a forked child.
        bool on = true;
        if (mallctl != nullptr) mallctl("background_thread", nullptr, nullptr, &on, sizeof(on));
    }
    // Logging threads only copy their records; one writer thread puts them in the files. Started
    // after daemon(), whose fork would leave the thread behind.
    kq_log::install_buffered_log_files();
    // The gateway adds no log sink: its INFO records can go to the INFO file without glog's locks.
    kq_log::write_info_records_to(google::base::GetLogger(google::GLOG_INFO));
    // SIGINT and SIGTERM from here on are remembered, not fatal: a quit during start-up still ends in
    // the release sequence below.
    rpc::watch_quit_signals();

    LogClean log_sweeper;
    KqLogClean log_clean_child;

    ScopeGuard release_guard([] {
        // SIP traffic keeps arriving until the contexts stop, so SIP work stops first: no event reaches
        // a handler from here on, and events still queued for one are dropped. Otherwise handlers would
        // run while the modules are released, and a flooded port's backlog would hold up the releases.
        if (!SingleT<KqSipContextManager>::constructor()->stop_handling(kSipDrainMs)) {
            LOG(WARNING) << "sip handlers still running at shutdown";
        }
        release_modules();
        // Background work may still reach module singletons; let it finish before they are deleted.
        // Then every worker ends and is joined: no thread that handled SIP (or anything else) keeps its
        // thread-local state to the end of the process, and no task starts while singletons go.
        if (!runtime::join_tasks(kTaskDrainMs)) {
            LOG(WARNING) << "background tasks still running at shutdown";
        }
        // The stacks' own threads (where events handled quickly ran) end here, whoever still holds a
        // context: nothing runs on them while the singletons are deleted, nor once the process exits.
        SingleT<KqSipContextManager>::constructor()->stop_contexts();
        SingleC::ReleaseAll();
    });

    CGLOG_INFO("Ambrelo[%s] Launch", kReleaseText);
    CGLOG_INFO("GIT_VERSION:%s", kBuildHash);
    warn_without_ip();

    if (const int ret = init_modules(); ret != 0) return ret;
    if (rpc::asked_to_quit()) {
        LOG(INFO) << "asked to quit during start-up";
        return 0;
    }
    return serve(version.str());
}
