// media-sim: stands in for the platform's media server. See README.md.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "heartbeat.h"
#include "rpc/server.h"
#include "services.h"
#include "sim_state.h"
#include "sip_agent.h"

DEFINE_string(ip, "127.0.0.1", "address of the SIP and RTP sockets, named in our SDP and SIP configuration");
DEFINE_int32(rpc_port, 0, "RPC and HTTP control port (every address); 0 = ephemeral");
DEFINE_int32(sip_port, 0, "SIP port, UDP and TCP; 0 = ephemeral");
DEFINE_string(sip_id, "34020000002020000001", "our SIP id (SDP o= and SipConfigOperation)");
// For example, the default sip_id "34020000002020000001" gives the realm "3402000000".
DEFINE_string(realm, "", "SIP realm reported by SipConfigOperation; first 10 digits of sip_id when empty");
DEFINE_string(sid, "", "our id in heartbeats until PlatformOperation names one");
DEFINE_string(gateway, "", "host:port heartbeats go to until PlatformOperation names config_addr");
DEFINE_int32(heartbeat_ms, 5000, "heartbeat interval");
DEFINE_int32(heartbeat_timeout_ms, 2000, "time-out of one heartbeat call");
DEFINE_int32(t1_ms, 500, "UDP retransmission of our 200 and BYE");
DEFINE_int32(ack_timeout_ms, 32000, "a 200 with no ACK by then is ended with BYE");
DEFINE_uint64(max_streams, 20000, "live dialogs; further INVITEs are answered 486");
DEFINE_uint64(max_conns, 1024, "SIP over TCP connections held; further ones are closed at once");
DEFINE_uint64(history, 1024, "ended dialogs kept for /sim/state");
DEFINE_string(wan_ip, "", "ConfigOperation's wan_ip; --ip when empty");
DEFINE_int32(http_port, 8080, "ConfigOperation's http_port");
DEFINE_int32(rtmp_port, 1935, "ConfigOperation's rtmp_port");
DEFINE_int32(rtsp_port, 554, "ConfigOperation's rtsp_port");
DEFINE_string(port_file, "", "once serving, write \"<rpc port> <sip port>\" to this file");

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    gflags::SetUsageMessage("stand-in for the platform's media server");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    // This is set after the flags are parsed, so it overrides any --logtostderr given on the
    // command line.
    FLAGS_logtostderr = true;
    rpc::watch_quit_signals();

    media_sim::SimState state(FLAGS_history);
    state.set_pid(static_cast<int>(getpid()));
    // The flag values serve only until a PlatformOperation call replaces them.
    state.set_platform(FLAGS_sid, FLAGS_gateway);
    media_sim::AgentConfig ac;
    ac.ip = FLAGS_ip;
    ac.sip_port = static_cast<uint16_t>(FLAGS_sip_port);
    ac.sip_id = FLAGS_sip_id;
    ac.t1_ms = FLAGS_t1_ms;
    ac.ack_timeout_ms = FLAGS_ack_timeout_ms;
    ac.max_streams = FLAGS_max_streams;
    ac.max_conns = FLAGS_max_conns;
    media_sim::SipAgent agent(ac, &state);
    std::string err;
    // Setup failures exit with status 2. The agent must be initialised before the records, because
    // an ephemeral --sip_port is only known through agent.port() after init.
    if (!agent.init(&err)) {
        std::cerr << "media-sim: " << err << std::endl;
        return 2;
    }

    media_sim::ServerRecords records;
    records.config.set_wan_ip(FLAGS_wan_ip.empty() ? FLAGS_ip : FLAGS_wan_ip);
    records.config.set_http_port(FLAGS_http_port);
    records.config.set_rtmp_port(FLAGS_rtmp_port);
    records.config.set_rtsp_port(FLAGS_rtsp_port);
    records.sip.set_id(FLAGS_sip_id);
    records.sip.set_realm(FLAGS_realm.empty() ? FLAGS_sip_id.substr(0, 10) : FLAGS_realm);
    records.sip.set_ip(FLAGS_ip);
    records.sip.set_port(agent.port());

    // The services keep pointers to state, records, heartbeats and agent. All of these are
    // declared here, outside the block that holds the server.
    media_sim::Heartbeater heartbeats(&state, &agent, FLAGS_heartbeat_ms, FLAGS_heartbeat_timeout_ms);
    media_sim::GbsMediaService media(&state, &records, &heartbeats);
    media_sim::PushService push(&state);
    media_sim::ControlService control(&state, &agent);
    {
        // The server lives in this inner block, so it is destroyed before the objects its services
        // point to.
        rpc::Server server;
        // The services are stack objects, so the server must not delete them.
        const auto keep = rpc::ServiceOwnership::kServerDoesntOwnService;
        if (server.add_service(&media, keep) != 0 || server.add_service(&push, keep) != 0 ||
            server.add_service(&control, keep,
                               "/sim/state => GetState, /sim/faults => SetFaults, /sim/bye => Bye, /sim/reset => Reset",
                               false) != 0) {
            std::cerr << "media-sim: cannot add the services" << std::endl;
            return 2;
        }
        if (const int rc = server.start(FLAGS_rpc_port); rc != 0) {
            std::cerr << "media-sim: cannot start the RPC server on " << FLAGS_rpc_port << ": " << rc << std::endl;
            return 2;
        }
        // Called after start() so the recorded RPC port is the real one even when --rpc_port is 0.
        state.set_ports(agent.port(), server.listen_port());
        agent.start();
        // Heartbeats start only once both ports are serving; a poke that arrives earlier is kept
        // in poked_ and triggers the first beat.
        heartbeats.start();
        if (!FLAGS_port_file.empty()) {
            const std::string tmp = FLAGS_port_file + ".tmp";
            // The order is the RPC port, then the SIP port.
            std::ofstream(tmp) << server.listen_port() << " " << agent.port() << "\n";
            std::rename(tmp.c_str(), FLAGS_port_file.c_str());  // readers never see a partial file
        }
        std::cout << "media-sim rpc " << FLAGS_ip << ":" << server.listen_port() << std::endl;
        std::cout << "media-sim sip " << FLAGS_ip << ":" << agent.port() << std::endl;
        server.run_until_asked_to_quit();
        // Heartbeats stop before the agent, because a beat can call agent.bye().
        heartbeats.stop();
        agent.stop();
    }
    std::cout << "media-sim stopped" << std::endl;
    return 0;
}
