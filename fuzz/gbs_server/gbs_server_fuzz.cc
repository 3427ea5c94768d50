// The gateway's SIP core as a device on the network meets it: whole SIP requests fed to a UDP stack
// without a socket (REGISTER with Digest or GB 35114 Authorization, MESSAGE with or without a
// GB 35114 Note, NOTIFY), and answers to the gateway's own queries. Each event the platform's filter
// accepts goes to GbsServer as the context manager hands it on; the background tasks it starts (the
// device manager's MESSAGE handling) are waited for before the next record.
//
// Devices: ...001 authenticates with Digest (the default); ...002 and ...003 are stored with GB 35114
// one-way and two-way authentication (the certificate service is absent: its calls fail); ...004 holds
// a key, so its MESSAGEs need a Note.
// Input: records split at "%%" (see fuzz/harness/sip_script.h):
//   u  a datagram from the device (10.0.0.9:5060); $r stands for the right Digest response of
//      device ...001 to the last challenge ($N, $R)
//   q  the gateway queries device ...001 (first byte: Catalog, DeviceInfo or DeviceStatus); its
//      Response can name the query's SN as $q
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cache/db_impl.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"
#include "harness/sip_script.h"
#include "jz_gbs_device.pb.h"
#include "kq_config.pb.h"
#include "runtime/task_pool.h"
#include "sip/KqDigest.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipSender.h"
#include "sipstack/feed.h"

namespace {

constexpr char kPlatformId[] = "34020000002000000001";
constexpr char kPassword[] = "12345678";
constexpr char kDigestDevice[] = "34020000001320000001";
constexpr char kRegisterUri[] = "sip:34020000002000000001@3402000000";

GbsDeviceManager* devices() { return SingleT<GbsDeviceManager>::constructor(); }

// The response a device that knows the password gives to the last Digest challenge.
std::string digest_response(const fuzz_sip::Peer& peer) {
    HASHHEX ha1, entity = {0}, response;
    digest_calc_ha1("", kDigestDevice, peer.get('R').c_str(), kPassword, peer.get('N').c_str(), "", ha1);
    digest_calc_response(ha1, peer.get('N').c_str(), "", "", "", "REGISTER", kRegisterUri, entity, response);
    return response;
}

// Hands every event of the stack to the server, waits for what that started, and notes what the
// gateway sent, until all is quiet.
void settle(const std::shared_ptr<KqSipContext>& context, sipstack::Feed& feed, fuzz_sip::Peer& peer) {
    GbsServer* server = GbsServer::constructor().get();
    for (int round = 0; round < 16; ++round) {
        bool busy = false;
        while (std::unique_ptr<sipstack::Event> e = context->getStack()->wait_event(0)) {
            busy = true;
            auto event = std::make_shared<KqSipEvent>(context, std::move(e));
            if (server->sip_message_filter(event)) server->handlerEvent(event);
        }
        runtime::wait_tasks_idle(5000);
        for (const std::string& text : feed.take_sent()) {
            busy = true;
            peer.saw(text);
        }
        if (!busy) break;
    }
    if (!peer.get('N').empty()) peer.set('r', digest_response(peer));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;  // every refusal logs; keep the run quiet and quick
    fuzz_sip::silence_osip();
    SingleT<DBImpl>::constructor()->init();
    for (auto device : {std::make_pair("34020000001320000002", jz::AUTH_TYPE_UNIDIRECTION),
                        std::make_pair("34020000001320000003", jz::AUTH_TYPE_BIDIRECTION)}) {
        jz::GbsDevice row;
        row.set_id(device.first);
        row.set_auth_type(device.second);
        SingleT<DBImpl>::constructor()->add_device(row);
    }
    KqSipSender().set_device_vkek("34020000001320000004", "0123456789abcdef");
    kestrolan::kq::GBConfigInfo config;
    config.set_id(kPlatformId);
    config.set_private_ip("127.0.0.1");
    config.set_auth("digest");
    config.set_password(kPassword);
    config.set_expires("3600");
    GbsServer::constructor()->apply_config(config);
    devices()->timers().start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto context = std::make_shared<KqSipContext>(17, 5060, nullptr);
    context->adopt_stack(std::make_unique<sipstack::Stack>());
    fuzz_sip::Peer peer;
    {
        sipstack::Feed feed(*context->getStack(), sipstack::Transport::kUdp);
        const sockaddr_in device = sipstack::ipv4_address("10.0.0.9", 5060);
        for (const fuzz_sip::Record& r : fuzz_sip::split_records(in)) {
            if (r.op == 'u') {
                feed.datagram(peer.fill(r.bytes), device);
            } else if (r.op == 'q') {
                static const char* const kQueries[] = {"Catalog", "DeviceInfo", "DeviceStatus"};
                const char* query = kQueries[r.bytes.empty() ? 0 : static_cast<unsigned char>(r.bytes[0]) % 3];
                devices()->send_dev_cmd(kDigestDevice, kDigestDevice, query, nullptr, nullptr);
            }
            settle(context, feed, peer);
        }
    }
    // The next input starts from no registration.
    devices()->status_manager().remove_device_status(kDigestDevice);
    devices()->remove_device(kDigestDevice);
    runtime::wait_tasks_idle(5000);
    return 0;
}
