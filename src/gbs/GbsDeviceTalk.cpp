// Voice talk as the device manager sees it: a talk request gets a talk from the talk module and
// answers the websocket URL that the client then connects to; a device that goes offline has its
// talks ended by the talk module.
#include "gbs/GbsDeviceTalk.h"

#include <gflags/gflags.h>

#include <mutex>

#include "common/jz_response.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"

DEFINE_int32(talk_port, 8819, "websocket listen local port for talk");

namespace {

std::mutex& talk_hooks_mutex() {
    static std::mutex m;
    return m;
}

GbsDeviceManager::TalkTaskFactory& talk_factory() {
    static GbsDeviceManager::TalkTaskFactory f;
    return f;
}

GbsDeviceManager::TalkOfflineHandler& talk_offline_handler() {
    static GbsDeviceManager::TalkOfflineHandler h;
    return h;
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
    std::lock_guard<std::mutex> lock(talk_hooks_mutex());
    talk_factory() = std::move(factory);
}

void GbsDeviceManager::set_talk_offline_handler(TalkOfflineHandler handler) {
    std::lock_guard<std::mutex> lock(talk_hooks_mutex());
    talk_offline_handler() = std::move(handler);
}

void GbsDeviceManager::end_device_talks(const std::string& device_id) {
    TalkOfflineHandler handler;
    {
        std::lock_guard<std::mutex> lock(talk_hooks_mutex());
        handler = talk_offline_handler();
    }
    if (handler) handler(device_id);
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
        std::lock_guard<std::mutex> lock(talk_hooks_mutex());
        factory = talk_factory();
    }
    const TalkTicket talk = factory ? factory(device_id, channel_id) : TalkTicket();
    if (talk.talk_id.empty()) {
        if (response) set_kq_access_error(response->mutable_context(), SStatus(11, "线路忙，请稍后重试"));
        return;
    }
    if (!response) return;
    auto* info = response->mutable_info();
    std::string url = "ws://" + GbsServer::constructor()->getPaltformDevcieIP() + ":" + std::to_string(FLAGS_talk_port) +
                      "/talk/" + talk.talk_id;
    // The id follows a counter; the secret is what lets only this caller into the talk.
    if (!talk.secret.empty()) url += "?secret=" + talk.secret;
    info->set_ws_url(url);
    info->set_codec("PCMA");
    info->set_channels(1);
    info->set_sample_rate(8000);
    info->set_sample_bits(8);
}
