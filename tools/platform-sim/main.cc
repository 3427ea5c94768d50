// platform-sim: stands in for the platform's configuration, device, certificate, access-notification
// and discovery services, so the gateway can be started and tested on one machine.
//
//   platform-sim --config=sim.json [--ip=127.0.0.1] [--port=10000] [--port_file=path]
//
// Callers connect to ip:port (a relay in front of the RPC server, so faults can drop connections).
// GET /sim/recorded on the same port returns what was recorded, GET /sim/counts a summary of it; POST
// /sim/faults replaces the scripted faults; POST /sim/reset forgets the recordings.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "relay.h"
#include "rpc/server.h"
#include "services.h"
#include "sim_state.h"

DEFINE_string(config, "", "JSON configuration (platform_sim.SimConfig); empty = no records, a generated key");
DEFINE_string(ip, "127.0.0.1", "address to listen on");
DEFINE_int32(port, 0, "port to listen on; 0 = an ephemeral port");
DEFINE_string(port_file, "", "write the port listened on to this file once serving");

namespace {

// Key paths in the configuration are relative to its folder.
std::string beside(const std::string& config_path, const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const auto slash = config_path.rfind('/');
    return slash == std::string::npos ? path : config_path.substr(0, slash + 1) + path;
}

bool load_config(const std::string& path, platform_sim::SimConfig* config, std::string* err) {
    if (path.empty()) return true;
    std::ifstream in(path);
    if (!in) {
        *err = "cannot read " + path;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    const auto st = google::protobuf::util::JsonStringToMessage(ss.str(), config);
    if (!st.ok()) {
        *err = path + ": " + st.ToString();
        return false;
    }
    auto* cert = config->mutable_cert();
    cert->set_platform_key(beside(path, cert->platform_key()));
    cert->set_default_device_key(beside(path, cert->default_device_key()));
    cert->set_write_platform_key(beside(path, cert->write_platform_key()));
    cert->set_write_platform_public_key(beside(path, cert->write_platform_public_key()));
    for (auto& [id, key] : *cert->mutable_device_keys()) key = beside(path, key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    gflags::SetUsageMessage("stand-in for the platform services the gateway calls");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    FLAGS_logtostderr = true;
    // A signal during start-up is remembered and ends the run below instead of killing the process.
    rpc::watch_quit_signals();

    std::string err;
    platform_sim::SimConfig config;
    platform_sim::SimState state;
    if (!load_config(FLAGS_config, &config, &err) || !state.init(config, &err)) {
        std::cerr << "platform-sim: " << err << std::endl;
        return 2;
    }

    platform_sim::ConfigService config_service(&state);
    platform_sim::DeviceService device_service(&state);
    platform_sim::CertService cert_service(&state);
    platform_sim::AccessNotifyService access_service(&state);
    platform_sim::DiscoveryService discovery_service(&state);
    platform_sim::ControlService control_service(&state);

    platform_sim::Relay relay;
    {
        rpc::Server server;
        const auto keep = rpc::ServiceOwnership::kServerDoesntOwnService;
        if (server.add_service(&config_service, keep) != 0 || server.add_service(&device_service, keep) != 0 ||
            server.add_service(&cert_service, keep) != 0 || server.add_service(&access_service, keep) != 0 ||
            server.add_service(&discovery_service, keep) != 0 ||
            server.add_service(&control_service, keep,
                               "/sim/recorded => GetRecorded, /sim/counts => GetCounts, /sim/faults => SetFaults, "
                               "/sim/reset => Reset",
                               false) != 0) {
            std::cerr << "platform-sim: cannot add the services" << std::endl;
            return 2;
        }
        // The RPC server itself takes an ephemeral port; callers reach it only through the relay.
        if (const int rc = server.start(0); rc != 0) {
            std::cerr << "platform-sim: cannot start the RPC server: " << rc << std::endl;
            return 2;
        }
        state.set_relay(&relay);
        if (!relay.start(FLAGS_ip, FLAGS_port, server.listen_port(), &err)) {
            std::cerr << "platform-sim: " << err << std::endl;
            return 2;
        }
        if (!FLAGS_port_file.empty()) {
            const std::string tmp = FLAGS_port_file + ".tmp";
            std::ofstream(tmp) << relay.port() << "\n";
            std::rename(tmp.c_str(), FLAGS_port_file.c_str());  // readers never see a partial file
        }
        std::cout << "platform-sim listening on " << FLAGS_ip << ":" << relay.port() << std::endl;
        server.run_until_asked_to_quit();
        state.set_relay(nullptr);
    }
    relay.stop();
    std::cout << "platform-sim stopped" << std::endl;
    return 0;
}
