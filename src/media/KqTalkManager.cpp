#include "media/KqTalkManager.h"

#include <gflags/gflags.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/kq_log.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"
#include "media/websocket/KqTalkWebSocketServer.h"
#include "mediakit/logger.h"
#include "mediakit/media_source.h"
#include "sdp/gb_sdp.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"

DEFINE_int32(talk_idle_timeout_s, 30,
             "seconds a talk may go without audio or refresh before it ends (BYE to an invited device)");
DEFINE_bool(talk_rtp_peer_check, true,
            "a talk's RTP is sent only over a connection from the device's registered address");

namespace {

constexpr uint32_t kPassiveCloseDelayMs = 30000;
constexpr int kPcmaPayloadType = 8;

bool all_digits(const std::string& s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The request's true source as our transport stamped it on the top Via (received/rport), falling
// back to what the Via itself says.
bool request_source(const std::shared_ptr<KqSipEvent>& event, std::string* ip, uint16_t* port) {
    osip_message_t* request = event->getEventRequest();
    osip_via_t* via = nullptr;
    if (!request || osip_message_get_via(request, 0, &via) < 0 || !via) return false;
    osip_generic_param_t* param = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &param) == 0 && param && param->gvalue) {
        *ip = param->gvalue;
    } else if (via->host) {
        *ip = via->host;
    }
    const char* port_text = nullptr;
    param = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &param) == 0 && param && param->gvalue) {
        port_text = param->gvalue;
    } else {
        port_text = via->port;
    }
    *port = 5060;
    if (port_text && *port_text) {
        char* end = nullptr;
        const long v = std::strtol(port_text, &end, 10);
        if (*end != '\0' || v <= 0 || v > 65535) return false;
        *port = static_cast<uint16_t>(v);
    }
    return !ip->empty();
}

}  // namespace

KqTalkManager::KqTalkManager() = default;
KqTalkManager::~KqTalkManager() = default;

SStatus KqTalkManager::init() {
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        domain_ = "4403000000";
        net_flag_ = "0";
    }
    released_ = false;
    if (!timer_registered_.exchange(true)) register_this(1000);
    SingleT<KqSipContextManager>::constructor()->subscribe(shared_from_this());
    GbsDeviceManager::set_talk_task_factory([](const std::string& device_id, const std::string& channel_id) {
        return KqTalkManager::constructor()->addTalkTask(device_id, channel_id);
    });
    return SStatus();
}

void KqTalkManager::release() {
    CGLOG_ERROR("KqTalkManager::release");
    if (released_.exchange(true)) return;
    GbsDeviceManager::set_talk_task_factory(nullptr);
    SingleT<KqSipContextManager>::constructor()->unsubscribe(shared_from_this());
    std::lock_guard<std::mutex> lock(tasks_mutex);
    tasks.clear();
}

std::string KqTalkManager::_genAudoInputDeviceID() {
    int current = counter_.load();
    int next = 0;
    do {
        next = (current + 1) % 1000000;
    } while (!counter_.compare_exchange_weak(current, next));
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%06d", next);
    std::lock_guard<std::mutex> lock(tasks_mutex);
    return domain_ + "136" + net_flag_ + digits;
}

std::string KqTalkManager::addTalkTask(const std::string& device_id, const std::string& channel_id) {
    if (released_) return "";
    Task_t task;
    task.talk_id = _genAudoInputDeviceID();
    task.device_id = device_id;
    task.channel_id = channel_id;
    task.last_active = now_s();
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        if (tasks.count(task.talk_id)) return "";
        tasks[task.talk_id] = task;
    }
    SingleT<KqTalkWebSocketServer>::constructor()->addWebsocket(task.talk_id);
    return task.talk_id;
}

void KqTalkManager::removeTalkTask(const std::string& talk_id) {
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        tasks.erase(talk_id);
    }
    SingleT<KqTalkWebSocketServer>::constructor()->removeWebSocket(talk_id);
}

KqTalkManager::Task_t KqTalkManager::getTalkTask(const std::string& talk_id, bool refresh) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it == tasks.end()) return Task_t();
    if (refresh) {
        it->second.last_active = now;
        it->second.ws_connected = true;
    }
    return it->second;
}

KqTalkManager::Task_t KqTalkManager::getTalkTaskFromCid(int32_t call_id) {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    for (const auto& kv : tasks) {
        if (kv.second.call_id == call_id) return kv.second;
    }
    return Task_t();
}

void KqTalkManager::setTaskSsrc(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context,
                                int32_t call_id, int32_t dialog_id) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it == tasks.end()) return;
    it->second.last_active = now;
    it->second.ssrc = ssrc;
    it->second.sip_context = std::move(context);
    it->second.call_id = call_id;
    it->second.dialog_id = dialog_id;
}

void KqTalkManager::setTasklocalport(const std::string& talk_id, uint16_t port) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it == tasks.end()) return;
    it->second.last_active = now;
    it->second.local_port = port;
}

void KqTalkManager::refreshTalk(const std::string& talk_id) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it != tasks.end()) it->second.last_active = now;
}

int KqTalkManager::setDomain(const std::string& domain) {
    if (domain.size() != 10 || !all_digits(domain)) return -1;
    std::lock_guard<std::mutex> lock(tasks_mutex);
    domain_ = domain;
    return 0;
}

int KqTalkManager::setNetFlag(const std::string& net_flag) {
    if (net_flag.size() != 1 || !all_digits(net_flag)) return -1;
    std::lock_guard<std::mutex> lock(tasks_mutex);
    net_flag_ = net_flag;
    return 0;
}

void KqTalkManager::onWebSocketConnect(const std::string& talk_id) {
    const Task_t task = getTalkTask(talk_id, true);
    if (task.talk_id.empty()) {
        CGLOG_WARN("websocket can't find task");
        SingleT<KqTalkWebSocketServer>::constructor()->removeWebSocket(talk_id);
        return;
    }
    if (!task.ssrc.empty()) {
        // A replacing connection of an invited talk: the device already has its call and the RTP
        // sender went over to the new connection's channel; asking again would start a second call.
        CGLOG_WARN("talk [%s] reconnected, device already invited", talk_id.c_str());
        return;
    }
    SingleT<GbsDeviceManager>::constructor()->broadcast(talk_id, task.device_id, task.channel_id);
}

void KqTalkManager::onWebSocketDisConnect(const std::string& talk_id) {
    const Task_t task = getTalkTask(talk_id, false);
    if (task.ssrc.empty()) return;
    CallTerminate(task.sip_context, talk_id, task.call_id, task.dialog_id);
    stop_sender(task);
    removeTalkTask(talk_id);
}

void KqTalkManager::onInvite(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context,
                             int32_t call_id, int32_t dialog_id, const TalkAnswer& answer) {
    setTaskSsrc(talk_id, ssrc, std::move(context), call_id, dialog_id);
    auto source = mediakit::MediaSource::find("", "talk", talk_id);
    if (!source) {
        CGLOG_INFO("流ID不存在");
        answer(0);
        return;
    }
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.is_udp = false;
    args.passive = true;
    args.pt = kPcmaPayloadType;
    args.use_ps = false;
    args.only_audio = true;
    args.ssrc = ssrc;
    args.src_port = 0;
    args.recv_stream = false;
    args.close_delay_ms = kPassiveCloseDelayMs;
    if (FLAGS_talk_rtp_peer_check) {
        // Whoever learns the port could otherwise connect first and take the audio.
        const Task_t task = getTalkTask(talk_id, false);
        if (auto status = SingleT<GbsDeviceManager>::constructor()->status_manager().get_device_status(task.device_id)) {
            args.peer_ips = {status->get_ip()};
        }
    }
    MK_TRACE << "startSendRtpPassive, pt " << args.pt << " ps " << (args.use_ps ? 1 : 0) << " audio "
             << (args.only_audio ? 1 : 0);
    uint16_t local_port = 0;
    source->getOwnerPoller()->sync([&] {
        CGLOG_INFO("### startSendRtp调用");
        source->startSendRtp(args, [&](uint16_t port, const toolkit::SockException&) {
            CGLOG_INFO("### startSendRtp回调[%d]", port);
            local_port = port;
        });
    });
    answer(local_port);
}

void KqTalkManager::onBye(const std::string& talk_id) {
    stop_sender(getTalkTask(talk_id, false));
    removeTalkTask(talk_id);
}

void KqTalkManager::CallTerminate(KqSipContext::WPtr context, const std::string& talk_id, int32_t call_id,
                                  int32_t dialog_id) {
    SingleT<KqSipSender>::constructor()->CallTerminate(std::move(context), talk_id, call_id, dialog_id);
}

bool KqTalkManager::invite_from_talk_device(const Task_t& task, const std::shared_ptr<KqSipEvent>& event) {
    if (event->getEventRequestFromUriUsername() != task.device_id) return false;
    auto status = SingleT<GbsDeviceManager>::constructor()->status_manager().get_device_status(task.device_id);
    if (!status) return false;
    std::string ip;
    uint16_t port = 0;
    if (!request_source(event, &ip, &port)) return false;
    return ip == status->get_ip() && port == status->get_port();
}

void KqTalkManager::hardlerTalkInviteRequest(const std::string& request_user, const std::shared_ptr<KqSipEvent>& event) {
    auto& sender = *SingleT<KqSipSender>::constructor();
    const std::string talk_id = event->getEventRequestToUriUsername();
    const Task_t task = getTalkTask(talk_id, false);
    if (task.talk_id.empty()) {
        // Gone between the filter and this handler.
        CGLOG_WARN("task not exist");
        sender.SendCallAnswer(event, 481, "");
        return;
    }
    if (!invite_from_talk_device(task, event)) {
        CGLOG_WARN("talk invite for [%s] from [%s] refused: the talk is for device [%s]", talk_id.c_str(),
                   event->getEventRequestFromUriUsername().c_str(), task.device_id.c_str());
        sender.SendCallAnswer(event, 403, "");
        return;
    }
    std::string body;
    event->getEventRequestBody(body);
    CGLOG_WARN("\n%s", body.c_str());
    const QEB::GBSdpOptions_t offer = QEB::GBSdpFactory::parseSdp(body);
    if (offer.proto == QEB::GB_SDP_Proto_TCP && offer.tcp_type == QEB::GB_SDP_TcpType_Active) {
        auto answer = [this, request_user, event, offer, talk_id](uint16_t port) {
            auto& sip = *SingleT<KqSipSender>::constructor();
            if (port == 0) {
                CGLOG_ERROR("startSendRtp failed");
                sip.SendCallAnswer(event, 488, "");
                return;
            }
            QEB::GBSdpOptions_t options;
            options.proto = offer.proto;
            options.tcp_type = QEB::GB_SDP_TcpType_Passive;
            options.origin_username = request_user;
            options.origin_address = GbsServer::constructor()->getPaltformDevcieIP();
            options.conn_address = options.origin_address;
            options.session_type = offer.session_type;
            options.media = offer.media;
            options.media_port = port;
            options.ssrc = offer.ssrc;
            QEB::GBSdpFactory factory;
            const std::string sdp = factory.genSdp(options);
            CGLOG_WARN("\n%s", sdp.c_str());
            // The sender's port marks the talk as answered; from now on audio keeps it alive.
            setTasklocalport(talk_id, port);
            sip.SendCallAnswer(event, 200, sdp);
            // The talk may have ended while the sender started: the device's call must not outlive it.
            if (getTalkTask(talk_id, false).talk_id.empty()) {
                CallTerminate(event->getSipContext(), talk_id, event->getEventCid(), event->getEventDid());
            }
        };
        onInvite(talk_id, offer.ssrc, event->getSipContext(), event->getEventCid(), event->getEventDid(), answer);
    } else if (offer.proto == QEB::GB_SDP_Proto_TCP && offer.tcp_type == QEB::GB_SDP_TcpType_Passive) {
        CGLOG_ERROR("GB_SDP_TcpType_Active unsupported");
        sender.SendCallAnswer(event, 415, "");
    } else if (offer.proto == QEB::GB_SDP_Proto_UDP) {
        CGLOG_ERROR("GB_SDP_Proto_UDP unsupported");
        sender.SendCallAnswer(event, 415, "");
    } else {
        CGLOG_ERROR("proto unsupported");
        sender.SendCallAnswer(event, 415, "");
    }
}

void KqTalkManager::stop_sender(const Task_t& task) {
    if (task.talk_id.empty() || task.ssrc.empty()) return;
    if (auto source = mediakit::MediaSource::find("", "talk", task.talk_id)) source->stopSendRtp(task.ssrc);
}

void KqTalkManager::timer_callback() {
    if (released_) return;
    const int64_t now = now_s();
    std::vector<Task_t> idle;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        for (const auto& kv : tasks) {
            if (now - kv.second.last_active > FLAGS_talk_idle_timeout_s) idle.push_back(kv.second);
        }
    }
    for (const auto& task : idle) {
        CGLOG_WARN("talk [%s] idle for more than %d s, ended", task.talk_id.c_str(), FLAGS_talk_idle_timeout_s);
        if (!task.ssrc.empty()) {
            CallTerminate(task.sip_context, task.talk_id, task.call_id, task.dialog_id);
            stop_sender(task);
        }
        removeTalkTask(task.talk_id);
    }
}

std::string KqTalkManager::sip_handler_name() { return "KqTalkManager"; }

bool KqTalkManager::sip_message_filter(const std::shared_ptr<KqSipEvent>& event) {
    if (released_) return false;
    switch (event->getEventType()) {
        case static_cast<int>(sipstack::EventType::kCallInvite): {
            const std::string talk_id = event->getEventRequestToUriUsername();
            std::lock_guard<std::mutex> lock(tasks_mutex);
            return tasks.count(talk_id) > 0;
        }
        case static_cast<int>(sipstack::EventType::kCallMessageNew): {
            const int cid = event->getEventCid();
            if (cid <= 0) return false;
            std::lock_guard<std::mutex> lock(tasks_mutex);
            for (const auto& kv : tasks) {
                if (kv.second.call_id == cid) return true;
            }
            return false;
        }
        default:
            return false;
    }
}

void KqTalkManager::on_exosip_call_invite(const std::shared_ptr<KqSipEvent>& event) {
    hardlerTalkInviteRequest(event->getEventRequestUriUsername(), event);
}

void KqTalkManager::on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) {
    const std::string method = event->getEventRequestMethod();
    if (method != "BYE") {
        CGLOG_WARN("on_exosip_call_message_new => Unsupported Method [%s]", method.c_str());
        return;
    }
    const Task_t task = getTalkTaskFromCid(event->getEventCid());
    if (task.talk_id.empty()) {
        CGLOG_WARN("task not exist");
        return;
    }
    onBye(task.talk_id);
}

void KqTalkManager::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = std::move(clock);
}

int64_t KqTalkManager::now_s() {
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        if (clock_) return clock_();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t KqTalkManager::task_count() {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    return tasks.size();
}
