/*
 * Keeps a table of voice-talk tasks and takes each one through its life. A task binds a generated
 * talk id and secret to a device and channel. A websocket client connects, the device is asked to
 * Broadcast, and the device INVITEs the talk id. A passive TCP RTP sender is then started on the
 * talk's media source and offered back in the SDP answer. The talk ends on BYE, client disconnect,
 * device offline, idle timeout or shutdown. All task state lives in one map guarded by
 * tasks_mutex, and callers receive copies, so later steps look the task up again. end_talk is the
 * common exit: it hangs up an invited call, stops the sender and drops the websocket entry.
 */
#include "media/KqTalkManager.h"

#include <gflags/gflags.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/jz_string.h"
#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"
#include "media/websocket/KqTalkWebSocketServer.h"
#include "mediakit/logger.h"
#include "mediakit/media_source.h"
#include "sdp/gb_sdp.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"

DEFINE_int32(talk_idle_timeout_s, 30,
             "seconds a talk may go without audio or refresh, or an answered device without an RTP connection, "
             "before it ends (BYE to an invited device)");
// When this is false, hardlerTalkInviteRequest passes onInvite an empty peer list.
DEFINE_bool(talk_rtp_peer_check, true,
            "a talk's RTP is sent only over a connection from the device's registered address or the address "
            "its offer names");

namespace {

// Talk ids are counted: anyone may INVITE one that exists, and each refusal logs.
const kq_log::OutsideLine kRefusedInviteLine("talk invite refused");

// A lower bound for the sender's close delay, in milliseconds; onInvite may raise it.
constexpr uint32_t kPassiveCloseDelayMs = 30000;
constexpr int kPcmaPayloadType = 8;
// 32 characters of [0-9A-Za-z]: about 190 bits.
constexpr int kTalkSecretChars = 32;

// An empty string passes, so callers check the length first.
bool all_digits(const std::string& s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A buffer the size of an IPv6 address holds either result, and only the return values are used.
bool literal_ip(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

KqTalkManager::KqTalkManager() = default;
KqTalkManager::~KqTalkManager() = default;

SStatus KqTalkManager::init() {
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        // These are the defaults for id generation until setDomain or setNetFlag replace them;
        // they are written under tasks_mutex because _genAudoInputDeviceID reads them under it.
        domain_ = "4403000000";
        net_flag_ = "0";
    }
    // Clearing released_ lets tasks be added and SIP events be claimed again after an earlier
    // release.
    released_ = false;
    // Because of the exchange, the timer is registered at most once however often init runs.
    if (!timer_registered_.exchange(true)) register_this(1000);
    SingleT<KqSipContextManager>::constructor()->subscribe(shared_from_this());
    // The device manager creates talks through this factory, which reaches the manager through the
    // singleton rather than this; an empty id means the task was refused.
    GbsDeviceManager::set_talk_task_factory([](const std::string& device_id, const std::string& channel_id) {
        TalkTicket talk;
        talk.talk_id = KqTalkManager::constructor()->addTalkTask(device_id, channel_id, &talk.secret);
        return talk;
    });
    GbsDeviceManager::set_talk_offline_handler(
        [](const std::string& device_id) { KqTalkManager::constructor()->onDeviceOffline(device_id); });
    return SStatus();
}

void KqTalkManager::release() {
    CGLOG_INFO("KqTalkManager::release");
    // Only the first release goes on. The factory and the offline handler are cleared before the
    // tasks are ended.
    if (released_.exchange(true)) return;
    GbsDeviceManager::set_talk_task_factory(nullptr);
    GbsDeviceManager::set_talk_offline_handler(nullptr);
    SingleT<KqSipContextManager>::constructor()->unsubscribe(shared_from_this());
    // The tasks are copied out so that end_talk, which takes tasks_mutex itself, runs without the
    // lock held.
    std::vector<Task_t> live;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        for (const auto& kv : tasks) live.push_back(kv.second);
    }
    // The SIP contexts outlive this step, so an invited device hears of the end as it would otherwise.
    for (const auto& task : live) {
        CGLOG_WARN("talk [%s] ended by shutdown", task.talk_id.c_str());
        end_talk(task, "server stopped");
    }
}

std::string KqTalkManager::_genAudoInputDeviceID() {
    // This is a lock-free increment modulo 1000000, so after 999999 comes 0. On failure,
    // compare_exchange_weak reloads current, and the loop retries with the latest value.
    int current = counter_.load();
    int next = 0;
    do {
        next = (current + 1) % 1000000;
    } while (!counter_.compare_exchange_weak(current, next));
    char digits[8];
    // Six zero-padded digits and the terminator fit in the 8 bytes.
    std::snprintf(digits, sizeof(digits), "%06d", next);
    std::lock_guard<std::mutex> lock(tasks_mutex);
    // With the defaults and a counter of 42, the id is 4403000000 + 136 + 0 + 000042, 20
    // characters in all.
    return domain_ + "136" + net_flag_ + digits;
}

std::string KqTalkManager::addTalkTask(const std::string& device_id, const std::string& channel_id,
                                       std::string* secret) {
    // After release no task is made, and the empty id tells the factory's caller so.
    if (released_) return "";
    Task_t task;
    task.talk_id = _genAudoInputDeviceID();
    task.device_id = device_id;
    task.channel_id = channel_id;
    task.last_active = now_s();
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        // The counter wraps after a million ids, so a live talk may already own the new id; the
        // new task is then refused rather than overwriting it.
        if (tasks.count(task.talk_id)) return "";
        tasks[task.talk_id] = task;
    }
    // The id follows a counter: the secret is what keeps others off the device's loudspeaker.
    const std::string talk_secret = randomString(kTalkSecretChars);
    // The secret reaches the websocket server only after the task is in the table.
    SingleT<KqTalkWebSocketServer>::constructor()->addWebsocket(task.talk_id, talk_secret);
    if (secret) *secret = talk_secret;
    return task.talk_id;
}

void KqTalkManager::removeTalkTask(const std::string& talk_id, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        tasks.erase(talk_id);
    }
    // The websocket entry is removed even when the table held no task under that id.
    SingleT<KqTalkWebSocketServer>::constructor()->removeWebSocket(talk_id, reason);
}

KqTalkManager::Task_t KqTalkManager::getTalkTask(const std::string& talk_id, bool refresh) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    // An unknown id returns a default Task_t, and callers test its empty talk_id.
    if (it == tasks.end()) return Task_t();
    // A refresh marks the client connected and restarts the idle clock; onWebSocketConnect is the
    // caller that asks for it.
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

bool KqTalkManager::setTaskSsrc(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context,
                                int32_t call_id, int32_t dialog_id) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it == tasks.end()) return false;
    Task_t& task = it->second;
    // A task that already has an SSRC accepts the same call id again but refuses any other call.
    if (!task.ssrc.empty() && task.call_id != call_id) return false;
    task.last_active = now;
    task.ssrc = ssrc;
    task.sip_context = std::move(context);
    task.call_id = call_id;
    task.dialog_id = dialog_id;
    return true;
}

void KqTalkManager::dropTaskCall(const std::string& talk_id, int32_t call_id) {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    // Only the call that set the SSRC may clear it, so a late failure of an older call cannot undo
    // a newer one.
    if (it == tasks.end() || it->second.call_id != call_id) return;
    Task_t& task = it->second;
    task.ssrc.clear();
    task.sip_context.reset();
    task.call_id = 0;
    task.dialog_id = 0;
}

void KqTalkManager::setTasklocalport(const std::string& talk_id, uint16_t port) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    if (it == tasks.end()) return;
    it->second.last_active = now;
    it->second.local_port = port;
    // rtp_since starts the wait for the device's RTP connection, which timer_callback checks once
    // local_port is set.
    it->second.rtp_since = now;
}

void KqTalkManager::onRtpPeer(const std::string& talk_id, const std::string& ssrc, bool connected) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    // The SSRC check drops reports from an earlier call's sender on the same talk.
    if (it == tasks.end() || it->second.ssrc != ssrc) return;
    it->second.rtp_connected = connected;
    it->second.rtp_since = now;
}

void KqTalkManager::refreshTalk(const std::string& talk_id) {
    const int64_t now = now_s();
    std::lock_guard<std::mutex> lock(tasks_mutex);
    const auto it = tasks.find(talk_id);
    // Audio keeps a talk alive once its device has called; until then the device has the idle time to
    // call, however long the client streams into a talk nobody plays.
    if (it != tasks.end() && !it->second.ssrc.empty()) it->second.last_active = now;
}

int KqTalkManager::setDomain(const std::string& domain) {
    // The value must be exactly ten digits, otherwise -1 is returned and the old value is kept.
    if (domain.size() != 10 || !all_digits(domain)) return -1;
    std::lock_guard<std::mutex> lock(tasks_mutex);
    domain_ = domain;
    return 0;
}

int KqTalkManager::setNetFlag(const std::string& net_flag) {
    // The value must be exactly one digit, otherwise -1 is returned and the old value is kept.
    if (net_flag.size() != 1 || !all_digits(net_flag)) return -1;
    std::lock_guard<std::mutex> lock(tasks_mutex);
    net_flag_ = net_flag;
    return 0;
}

void KqTalkManager::onWebSocketConnect(const std::string& talk_id) {
    // Looking the task up with refresh also records that the client has connected.
    const Task_t task = getTalkTask(talk_id, true);
    if (task.talk_id.empty()) {
        // The test id: this connection holds its entry until it ends, so nobody else gets in. (A talk
        // that ended meanwhile closes the connection itself.)
        CGLOG_WARN("websocket can't find task");
        return;
    }
    if (!task.ssrc.empty()) {
        // The device already called this talk (before its client connected); asking again would
        // start a second call.
        CGLOG_WARN("talk [%s] reconnected, device already invited", talk_id.c_str());
        return;
    }
    std::weak_ptr<KqTalkManager> self = weak_from_this();
    // The callback holds only a weak pointer, so a result that arrives after the manager is gone
    // does nothing.
    SingleT<GbsDeviceManager>::constructor()->broadcast(
        talk_id, task.device_id, task.channel_id, [self, talk_id](BroadcastResult result) {
            if (auto manager = self.lock()) manager->onBroadcastResult(talk_id, result);
        });
}

void KqTalkManager::onBroadcastResult(const std::string& talk_id, BroadcastResult result) {
    // Acceptance needs no action because the device's INVITE comes next; after release, release
    // itself ends the tasks.
    if (result == BroadcastResult::kAccepted || released_) return;
    const Task_t task = getTalkTask(talk_id, false);
    // A device that called already has what the Broadcast asked for.
    if (task.talk_id.empty() || !task.ssrc.empty()) return;
    // Any result other than kRefused or kOffline counts as unanswered.
    const char* reason = result == BroadcastResult::kRefused     ? "broadcast refused"
                         : result == BroadcastResult::kOffline   ? "device offline"
                                                                 : "broadcast unanswered";
    CGLOG_WARN("talk [%s] ended: %s", talk_id.c_str(), reason);
    // Only the task and websocket entry go, with no BYE, because the device never called.
    removeTalkTask(talk_id, reason);
}

void KqTalkManager::onDeviceOffline(const std::string& device_id) {
    std::vector<Task_t> ended;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        for (const auto& kv : tasks) {
            if (kv.second.device_id == device_id) ended.push_back(kv.second);
        }
    }
    for (const auto& task : ended) {
        CGLOG_WARN("talk [%s] ended: device [%s] offline", task.talk_id.c_str(), device_id.c_str());
        end_talk(task, "device offline");
    }
}

void KqTalkManager::onWebSocketDisConnect(const std::string& talk_id) {
    const Task_t task = getTalkTask(talk_id, false);
    // A client that leaves before the device called keeps its task, and the idle timer ends it
    // later.
    if (task.ssrc.empty()) return;
    end_talk(task);
}

void KqTalkManager::onInvite(const std::string& talk_id, const std::string& ssrc,
                             const std::vector<std::string>& rtp_peers, const TalkAnswer& answer) {
    // The client's audio is looked up as stream talk/<talk id> under any schema; with no such
    // stream the answer gets port 0, which the caller turns into a 488.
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
    // The sender waits for the device to come back at least as long as the talk does.
    args.close_delay_ms = std::max<uint32_t>(kPassiveCloseDelayMs,
                                             static_cast<uint32_t>(std::max(0, FLAGS_talk_idle_timeout_s) + 1) * 1000);
    args.peer_ips = rtp_peers;
    std::weak_ptr<KqTalkManager> weak = shared_from_this();
    // Each report carries the SSRC of this call, so onRtpPeer can tell it from an earlier call's
    // sender.
    args.on_peer = [weak, talk_id, ssrc](bool connected) {
        if (auto self = weak.lock()) self->onRtpPeer(talk_id, ssrc, connected);
    };
    MK_TRACE << "startSendRtpPassive, pt " << args.pt << " ps " << (args.use_ps ? 1 : 0) << " audio "
             << (args.only_audio ? 1 : 0);
    uint16_t local_port = 0;
    // sync runs the start on the source's own poller and returns once it has run; answer then gets
    // the port set by that time, or 0.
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
    // The sender is stopped while the task still holds its SSRC; no BYE goes back because the
    // device ended the call itself.
    stop_sender(getTalkTask(talk_id, false));
    removeTalkTask(talk_id, "device hung up");
}

void KqTalkManager::CallTerminate(KqSipContext::WPtr context, const std::string& talk_id, int32_t call_id,
                                  int32_t dialog_id) {
    SingleT<KqSipSender>::constructor()->CallTerminate(std::move(context), talk_id, call_id, dialog_id);
}

std::vector<std::string> KqTalkManager::rtpPeers(const std::string& registered_ip, const std::string& offer_address) {
    std::vector<std::string> peers;
    if (!registered_ip.empty()) peers.push_back(registered_ip);
    // A name would have to be resolved, and the device may name anything: only an address counts.
    if (offer_address != registered_ip && literal_ip(offer_address)) peers.push_back(offer_address);
    return peers;
}

bool KqTalkManager::invite_from_talk_device(const Task_t& task, const std::shared_ptr<KqSipEvent>& event,
                                            std::string* registered_ip) {
    // Devices INVITE in the name of the audio-output channel the Broadcast named as well as in their own.
    const std::string caller = event->getEventRequestFromUriUsername();
    // The From user must be the task's device id or its channel id.
    if (caller != task.device_id && caller != task.channel_id) return false;
    // From where the device registered, as every request in its name: another port of its host may be
    // another device behind the same NAT. (No signature is checked here, so a key does not stand in.)
    auto& devices = *SingleT<GbsDeviceManager>::constructor();
    if (!devices.from_device_source(event, task.device_id)) return false;
    auto status = devices.status_manager().get_device_status(task.device_id);
    if (!status) return false;
    *registered_ip = status->get_ip();
    return true;
}

void KqTalkManager::hardlerTalkInviteRequest(const std::string& request_user, const std::shared_ptr<KqSipEvent>& event) {
    auto& sender = *SingleT<KqSipSender>::constructor();
    const std::string talk_id = event->getEventRequestToUriUsername();
    // The filter admitted this INVITE by its To user, and the task is looked up again here.
    const Task_t task = getTalkTask(talk_id, false);
    if (task.talk_id.empty()) {
        // Gone between the filter and this handler.
        CGLOG_WARN("task not exist");
        sender.SendCallAnswer(event, 481, "");
        return;
    }
    std::string registered_ip;
    if (!invite_from_talk_device(task, event, &registered_ip)) {
        if (kRefusedInviteLine.admit())
            CGLOG_WARN("talk invite for [%s] from [%s] refused: the talk is for device [%s] channel [%s]",
                       talk_id.c_str(), event->getEventRequestFromUriUsername().c_str(), task.device_id.c_str(),
                       task.channel_id.c_str());
        sender.SendCallAnswer(event, 403, "");
        return;
    }
    std::string body;
    event->getEventRequestBody(body);
    CGLOG_WARN("\n%s", body.c_str());
    const QEB::GBSdpOptions_t offer = QEB::GBSdpFactory::parseSdp(body);
    // Only an offer in which the device connects actively over TCP is served; the answer below is
    // then passive.
    if (offer.proto == QEB::GB_SDP_Proto_TCP && offer.tcp_type == QEB::GB_SDP_TcpType_Active) {
        // The audio is PCMA only: an offer that does not list it is not acceptable (RFC 3264).
        if (std::find(offer.media_formats.begin(), offer.media_formats.end(), std::to_string(kPcmaPayloadType)) ==
            offer.media_formats.end()) {
            CGLOG_ERROR("talk [%s]: the offer lists no PCMA", talk_id.c_str());
            sender.SendCallAnswer(event, 488, "");
            return;
        }
        const int32_t cid = event->getEventCid();
        // One call per talk: the first keeps its sender, a second INVITE is busy.
        if (!setTaskSsrc(talk_id, offer.ssrc, event->getSipContext(), cid, event->getEventDid())) {
            CGLOG_WARN("talk [%s] already has a call, INVITE refused", talk_id.c_str());
            sender.SendCallAnswer(event, 486, "");
            return;
        }
        // answer runs once the sender has started or failed, and it captures the event and the
        // offer by value.
        auto answer = [this, request_user, event, offer, talk_id, cid](uint16_t port) {
            auto& sip = *SingleT<KqSipSender>::constructor();
            if (port == 0) {
                CGLOG_ERROR("startSendRtp failed");
                // Refused: the talk may take the device's next INVITE.
                dropTaskCall(talk_id, cid);
                sip.SendCallAnswer(event, 488, "");
                return;
            }
            QEB::GBSdpOptions_t options;
            options.proto = offer.proto;
            // The answer's TCP setup is passive, the mirror of the device's active offer.
            options.tcp_type = QEB::GB_SDP_TcpType_Passive;
            options.origin_username = request_user;
            // The origin address and the connection address are both the platform's IP, so the
            // device connects there for the audio.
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
            // The talk's BYE goes where the device registered from, not to the Contact it names.
            sip.FollowDevice(event->getSipContext(), cid);
            sip.SendCallAnswer(event, 200, sdp);
            // The talk may have ended while the sender started: the device's call must not outlive it.
            if (getTalkTask(talk_id, false).talk_id.empty()) {
                CallTerminate(event->getSipContext(), talk_id, cid, event->getEventDid());
            }
        };
        const std::vector<std::string> peers =
            FLAGS_talk_rtp_peer_check ? rtpPeers(registered_ip, offer.conn_address) : std::vector<std::string>();
        onInvite(talk_id, offer.ssrc, peers, answer);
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
    // Without an SSRC, no sender was started for this task.
    if (task.talk_id.empty() || task.ssrc.empty()) return;
    if (auto source = mediakit::MediaSource::find("", "talk", task.talk_id)) source->stopSendRtp(task.ssrc);
}

void KqTalkManager::end_talk(const Task_t& task, const std::string& reason) {
    // Only an invited task has a call to hang up and a sender to stop, but the task and its
    // websocket entry go in every case.
    if (!task.ssrc.empty()) {
        CallTerminate(task.sip_context, task.talk_id, task.call_id, task.dialog_id);
        stop_sender(task);
    }
    removeTalkTask(task.talk_id, reason);
}

void KqTalkManager::timer_callback() {
    if (released_) return;
    const int64_t now = now_s();
    std::vector<Task_t> idle;
    std::vector<Task_t> unconnected;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        for (const auto& kv : tasks) {
            const Task_t& task = kv.second;
            // With a 30 s timeout, a task last active at 100 ends at now = 131 (131 - 100 = 31 >
            // 30) but stays at 130.
            if (now - task.last_active > FLAGS_talk_idle_timeout_s) {
                idle.push_back(task);
            } else if (task.local_port != 0 && !task.rtp_connected &&
                       now - task.rtp_since > FLAGS_talk_idle_timeout_s) {
                unconnected.push_back(task);
            }
        }
    }
    for (const auto& task : idle) {
        CGLOG_WARN("talk [%s] idle for more than %d s, ended", task.talk_id.c_str(), FLAGS_talk_idle_timeout_s);
        // An empty SSRC at this point means the device never INVITEd.
        end_talk(task, task.ssrc.empty() ? "device did not call" : "talk idle");
    }
    for (const auto& task : unconnected) {
        CGLOG_WARN("talk [%s] without an RTP connection for more than %d s, ended", task.talk_id.c_str(),
                   FLAGS_talk_idle_timeout_s);
        end_talk(task, "rtp connection lost");
    }
}

std::string KqTalkManager::sip_handler_name() { return "KqTalkManager"; }

bool KqTalkManager::sip_message_filter(const std::shared_ptr<KqSipEvent>& event) {
    // After release, no SIP event is claimed.
    if (released_) return false;
    switch (event->getEventType()) {
        case static_cast<int>(sipstack::EventType::kCallInvite): {
            const std::string talk_id = event->getEventRequestToUriUsername();
            std::lock_guard<std::mutex> lock(tasks_mutex);
            // An INVITE is claimed when its To user is a live talk id.
            return tasks.count(talk_id) > 0;
        }
        case static_cast<int>(sipstack::EventType::kCallMessageNew):
        case static_cast<int>(sipstack::EventType::kCallReinvite): {
            const int cid = event->getEventCid();
            // An event without a positive call id matches nothing, because a task with no call has
            // call id 0.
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
    // The request URI's user becomes the origin username in the SDP answer.
    hardlerTalkInviteRequest(event->getEventRequestUriUsername(), event);
}

void KqTalkManager::on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) {
    const std::string method = event->getEventRequestMethod();
    // Inside a talk's call only BYE is handled, and any other method gets 501.
    if (method != "BYE") {
        CGLOG_WARN("on_exosip_call_message_new => Unsupported Method [%s]", method.c_str());
        SingleT<KqSipSender>::constructor()->SendRefusal(event, 501, "");
        return;
    }
    const Task_t task = getTalkTaskFromCid(event->getEventCid());
    // A BYE for a call that no task holds is only logged and gets no reply here.
    if (task.talk_id.empty()) {
        CGLOG_WARN("task not exist");
        return;
    }
    onBye(task.talk_id);
}

void KqTalkManager::on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>& event) {
    // A talk's session never changes once answered.
    SingleT<KqSipSender>::constructor()->SendRefusal(event, 488, "");
}

void KqTalkManager::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = std::move(clock);
}

// A set clock takes the place of the system clock; every caller here calls now_s before taking
// tasks_mutex, so they never hold the two mutexes together.
int64_t KqTalkManager::now_s() {
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        if (clock_) return clock_();
    }
    // Seconds since the epoch, from the system clock.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t KqTalkManager::task_count() {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    return tasks.size();
}
