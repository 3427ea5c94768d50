// device-sim: simulated GB/T 28181 devices for tests, demos and load runs. See README.md.
#include <gflags/gflags.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "control.h"
#include "sim.h"

DEFINE_string(server, "127.0.0.1:5060", "registrar host:port");
DEFINE_string(server_id, "34020000002000000001", "the platform's SIP id");
DEFINE_string(domain, "", "SIP domain (default: first 10 digits of server_id)");
DEFINE_string(transport, "udp", "udp or tcp");
DEFINE_string(local_ip, "127.0.0.1", "address the devices bind to");
DEFINE_uint32(first_port, 0, "device i binds first_port+i; 0 = ephemeral ports");
DEFINE_string(
    advertise, "",
    "host:port devices name in Via and Contact instead of their own (device i port+i), as behind NAT");
DEFINE_uint64(count, 1, "number of devices");
DEFINE_string(first_id, "34020000001320000001", "id of the first device; later ids count up");
DEFINE_string(password, "12345678", "Digest password");
DEFINE_string(auth, "digest", "digest, unidirection or bidirection");
DEFINE_int32(expires, 3600, "registration expiry asked for, seconds");
DEFINE_int32(keepalive_ms, 60000, "keepalive interval");
DEFINE_int32(keepalive_first_ms, 500, "delay of the first keepalive after registering");
DEFINE_int32(subscribe_expires, 0, "longest subscription a device grants, seconds; 0 = as long as asked");
DEFINE_double(reg_rate, 0, "registrations started per second at start-up; 0 = all at once");
DEFINE_bool(autostart, true, "register every device at start-up");
DEFINE_uint64(channels, 4, "catalog channels per device");
DEFINE_uint64(catalog_part, 2, "catalog items per Response MESSAGE");
DEFINE_bool(catalog_self, false, "catalog answers list the device itself first (counted in SumNum)");
DEFINE_uint64(records, 3, "records in a RecordInfo answer");
DEFINE_uint64(record_part, 1, "records per Response MESSAGE");
DEFINE_int32(t1_ms, 500, "UDP retransmission timer T1");
DEFINE_int32(txn_timeout_ms, 32000, "a request with no final answer after this fails");
DEFINE_string(sm2_key, "", "device SM2 private key (PEM), for GB 35114");
DEFINE_string(platform_cert, "",
              "platform SM2 certificate or public key (PEM): checks sign2 of two-way registration");
DEFINE_string(sm2_id, devsim::kDefaultSm2Id, "SM2 distinguishing id of both signatures");
DEFINE_string(key_version, "1", "keyversion of the Capability Authorization");
DEFINE_uint64(log_depth, 64, "received events kept per device (0 = none)");
DEFINE_int32(rtp_fps, 5, "frames per second a device sends after an INVITE's ACK (0 = none)");
DEFINE_uint64(rtp_frame_bytes, 2000, "bytes of one synthetic video frame");
DEFINE_int32(rtp_gop, 10, "a key frame every this many frames");
DEFINE_uint64(rtp_mtu, 1400, "largest RTP payload");
DEFINE_int32(control_port, 0, "control listener on 127.0.0.1 (0 = ephemeral; -1 = none)");
DEFINE_bool(stdin, false, "also read control commands from standard input");

// Copies the flags into a Config, exiting with 2 on a malformed flag and with 1 when setup or the
// control listener fails. It then announces the control port and the device count on standard
// output and runs the loop until the simulator is stopped, for example by the quit command.
int main(int argc, char** argv) {
    gflags::SetUsageMessage("simulated GB/T 28181 devices; see tools/device-sim/README.md");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    devsim::Config c;
    // The split is at the last colon, so the host part may itself contain colons. atoi turns a
    // non-numeric port into 0.
    auto colon = FLAGS_server.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "--server must be host:port\n";
        return 2;
    }
    c.server_host = FLAGS_server.substr(0, colon);
    c.server_port = static_cast<uint16_t>(atoi(FLAGS_server.c_str() + colon + 1));
    c.server_id = FLAGS_server_id;
    c.domain = FLAGS_domain;
    if (FLAGS_transport == "udp")
        c.transport = devsim::Transport::kUdp;
    else if (FLAGS_transport == "tcp")
        c.transport = devsim::Transport::kTcp;
    else {
        std::cerr << "--transport must be udp or tcp\n";
        return 2;
    }
    if (FLAGS_auth == "digest")
        c.auth = devsim::Auth::kDigest;
    else if (FLAGS_auth == "unidirection")
        c.auth = devsim::Auth::kUnidirection;
    else if (FLAGS_auth == "bidirection")
        c.auth = devsim::Auth::kBidirection;
    else {
        std::cerr << "--auth must be digest, unidirection or bidirection\n";
        return 2;
    }
    c.local_ip = FLAGS_local_ip;
    if (!FLAGS_advertise.empty()) {
        const auto at = FLAGS_advertise.rfind(':');
        const int port = at == std::string::npos ? 0 : atoi(FLAGS_advertise.c_str() + at + 1);
        // at == 0 means an empty host. Device i names port+i, so the last device's port must still
        // fit in 16 bits: port 65530 with count 10 reaches 65539 and is rejected.
        if (at == 0 || port <= 0 || port + FLAGS_count - 1 > 65535) {
            std::cerr << "--advertise must be host:port, port+count-1 at most 65535\n";
            return 2;
        }
        c.advertise_host = FLAGS_advertise.substr(0, at);
        c.advertise_port = static_cast<uint16_t>(port);
    }
    c.first_port = static_cast<uint16_t>(FLAGS_first_port);
    c.count = FLAGS_count;
    c.first_id = FLAGS_first_id;
    c.password = FLAGS_password;
    c.expires = FLAGS_expires;
    c.keepalive_ms = FLAGS_keepalive_ms;
    c.keepalive_first_ms = FLAGS_keepalive_first_ms;
    // A negative value is clamped to 0, which means a device grants any subscription length asked
    // for.
    c.subscribe_expires = std::max(0, FLAGS_subscribe_expires);
    c.reg_rate = FLAGS_reg_rate;
    c.autostart = FLAGS_autostart;
    c.channels = FLAGS_channels;
    c.catalog_part = FLAGS_catalog_part;
    c.catalog_self = FLAGS_catalog_self;
    c.records = FLAGS_records;
    c.record_part = FLAGS_record_part;
    c.t1_ms = FLAGS_t1_ms;
    c.txn_timeout_ms = FLAGS_txn_timeout_ms;
    c.sm2_key = FLAGS_sm2_key;
    c.platform_cert = FLAGS_platform_cert;
    c.sm2_id = FLAGS_sm2_id;
    c.key_version = FLAGS_key_version;
    c.log_depth = FLAGS_log_depth;
    // The frame rate is clamped to 0..100, and the largest RTP payload is never allowed below 100
    // bytes.
    c.rtp_fps = std::max(0, std::min(FLAGS_rtp_fps, 100));
    c.rtp_frame_bytes = FLAGS_rtp_frame_bytes;
    c.rtp_gop = FLAGS_rtp_gop;
    c.rtp_mtu = std::max<uint64_t>(FLAGS_rtp_mtu, 100);
    // Only these three timings are checked. They serve as intervals and timeouts, where zero or
    // less would be meaningless.
    if (c.keepalive_ms <= 0 || c.t1_ms <= 0 || c.txn_timeout_ms <= 0) {
        std::cerr << "timing flags must be positive\n";
        return 2;
    }

    devsim::Sim sim(c);
    std::string err;
    // init reports its reason in err. Exit code 1 separates setup failures from flag errors, which
    // use 2.
    if (!sim.init(&err)) {
        std::cerr << "device-sim: " << err << "\n";
        return 1;
    }
    devsim::ControlServer control(sim);
    // -1 means no listener; 0 lets the kernel pick a port, which control.port() then reports.
    if (FLAGS_control_port >= 0) {
        if (!control.listen(static_cast<uint16_t>(FLAGS_control_port))) {
            std::cerr << "device-sim: cannot listen for control on port " << FLAGS_control_port << "\n";
            return 1;
        }
        // Test drivers read this line to find the control port.
        printf("CONTROL %u\n", control.port());
    }
    if (FLAGS_stdin) control.use_stdin();
    // READY is printed after the optional CONTROL line. The flush matters because stdout is
    // block-buffered on a pipe, and a waiting driver would otherwise see neither line before the
    // loop starts.
    printf("READY %zu devices\n", sim.size());
    fflush(stdout);
    // Blocks in the simulator loop. Control commands run on this thread through the descriptors
    // watched above.
    sim.run();
    return 0;
}
