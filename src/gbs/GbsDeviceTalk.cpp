// Voice talk as the device manager sees it: a talk request gets a talk id from the talk module and
// answers the websocket URL that the client then connects to.
#include <gflags/gflags.h>

#include <mutex>

#include "common/jz_response.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"

DEFINE_int32(talk_port, 8819, "websocket listen local port for talk");

namespace {

std::mutex& talk_factory_mutex() {
    static std::mutex m;
    return m;
}

GbsDeviceManager::TalkTaskFactory& talk_factory() {
    static GbsDeviceManager::TalkTaskFactory f;
    return f;
}

// Runs a protobuf closure when the scope ends.
struct DoneGuard {
    google::protobuf::Closure* done;
    ~DoneGuard() {
        if (done) done->Run();
    }
};

}  // namespace

void GbsDeviceManager::set_talk_task_factory(TalkTaskFactory factory) {
    std::lock_guard<std::mutex> lock(talk_factory_mutex());
    talk_factory() = std::move(factory);
}

void GbsDeviceManager::start_talk(const std::string& device_id, const std::string& channel_id,
                                  kq::access::BroadcastResponse* response, google::protobuf::Closure* done) {
    DoneGuard guard{done};
    if (!device_status_manager.get_device_status(device_id)) {
        if (response) set_kq_access_error(response->mutable_context(), SStatus(8, "device offline"));
        return;
    }
    TalkTaskFactory factory;
    {
        std::lock_guard<std::mutex> lock(talk_factory_mutex());
        factory = talk_factory();
    }
    const std::string talk_id = factory ? factory(device_id, channel_id) : std::string();
    if (talk_id.empty()) {
        if (response) set_kq_access_error(response->mutable_context(), SStatus(11, "线路忙，请稍后重试"));
        return;
    }
    if (!response) return;
    auto* info = response->mutable_info();
    info->set_ws_url("ws://" + GbsServer::constructor()->getPaltformDevcieIP() + ":" + std::to_string(FLAGS_talk_port) +
                     "/talk/" + talk_id);
    info->set_codec("PCMA");
    info->set_channels(1);
    info->set_sample_rate(8000);
    info->set_sample_bits(8);
}
