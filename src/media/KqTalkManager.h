// KqTalkManager: the voice-talk tasks and the SIP side of a talk.
//
// A talk joins a websocket client that sends G.711 A-law audio, the device that plays it and the
// in-process media library that turns the audio into RTP. addTalkTask makes the task and reserves its
// id with the websocket server; the client's connection makes the device manager send the device a
// Broadcast; the device's INVITE to the talk id (one call per talk) is answered with a passive TCP
// RTP sender of the talk's audio, to which the device connects, and connects again should it lose
// the connection. The talk ends with the device's BYE, and with BYE to an invited device when the
// websocket ends, when the talk has been idle for talk_idle_timeout_s, when the device has had no
// RTP connection for as long, or at shutdown; a talk whose Broadcast the device refused or left
// unanswered ends too. Every end goes through removeTalkTask, whose reason the client reads in the
// close frame of its websocket. A device that goes offline ends its talks too.
//
// Thread safety: every operation may be called from any thread. tasks_mutex guards the task table
// only and is never held while calling the websocket server, the device manager, the SIP sender or
// the media library.
#ifndef AMB_MEDIA_KQTALKMANAGER_H
#define AMB_MEDIA_KQTALKMANAGER_H

#include <gflags/gflags_declare.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "gbs/GbsDeviceTalk.h"
#include "runtime/repeated_timer.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipEventHandlerInterface.h"

DECLARE_int32(talk_idle_timeout_s);
DECLARE_bool(talk_rtp_peer_check);

class KqTalkManager : public RepeatedTimerBase,
                      public SharedSingleT<KqTalkManager>,
                      public KqSipEventHandlerInterface {
public:
    struct Task_t {
        std::string talk_id;
        std::string device_id;
        std::string channel_id;
        bool ws_connected = false;
        KqSipContext::WPtr sip_context;
        int32_t call_id = 0;
        int32_t dialog_id = 0;
        std::string ssrc;
        uint16_t local_port = 0;
        int64_t last_active = 0;  // seconds since the epoch
        // Whether the device's RTP connection is up, and since when it has not been (the answer, or
        // the connection's loss); read once the call is answered (local_port set).
        bool rtp_connected = false;
        int64_t rtp_since = 0;
    };
    // Answers the device's INVITE with the sender's port; 0 means the sender could not start.
    using TalkAnswer = std::function<void(uint16_t)>;
    // Seconds since the epoch; replaceable so the idle rule can be tested.
    using Clock = std::function<int64_t()>;

    KqTalkManager();
    ~KqTalkManager() override;

    // Domain and net flag of the talk ids, the 1 s timer, the SIP subscription and the device
    // manager's talk factory. Always success.
    SStatus init();
    // Stops taking SIP events and talk requests and ends every talk, with BYE to invited devices (the
    // SIP contexts are released after this). Safe more than once.
    void release();

    // The new talk's id; empty when the id is taken or the manager was released. `secret` (when
    // given) receives the talk's websocket secret: random, and the only way into the talk.
    std::string addTalkTask(const std::string& device_id, const std::string& channel_id,
                            std::string* secret = nullptr);
    std::string _genAudoInputDeviceID();
    // Ends the talk: the task goes and its websocket is closed with `reason` (short, English).
    void removeTalkTask(const std::string& talk_id, const std::string& reason = "talk ended");
    // A copy of the task (empty talk_id when absent); with refresh, a present task is marked
    // connected and active now.
    Task_t getTalkTask(const std::string& talk_id, bool refresh);
    Task_t getTalkTaskFromCid(int32_t call_id);
    // Gives a present task the device's call. A talk has one call: false when the task has another
    // call already (or is gone), and then nothing changes.
    bool setTaskSsrc(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context,
                     int32_t call_id, int32_t dialog_id);
    // Takes the call back from the task, if it still has that call (its INVITE was refused).
    void dropTaskCall(const std::string& talk_id, int32_t call_id);
    // The sender's port: the call is answered, and the device's RTP connection is awaited from now.
    void setTasklocalport(const std::string& talk_id, uint16_t port);
    // The talk's RTP sender of that SSRC took a peer (true) or lost it (false).
    void onRtpPeer(const std::string& talk_id, const std::string& ssrc, bool connected);
    // Audio arrived for the talk: it is active now, once its device has called.
    void refreshTalk(const std::string& talk_id);
    int setDomain(const std::string& domain);
    int setNetFlag(const std::string& net_flag);

    void onWebSocketConnect(const std::string& talk_id);
    // The device's word on the talk's Broadcast: a talk it refused or left unanswered ends, unless
    // the device has already called.
    void onBroadcastResult(const std::string& talk_id, BroadcastResult result);
    void onWebSocketDisConnect(const std::string& talk_id);
    // The device went offline (unregistered, or its registration or heartbeat lapsed): each of its
    // talks ends as any other end does, with BYE to an invited device, its sender stopped and the close
    // frame "device offline".
    void onDeviceOffline(const std::string& device_id);
    // Starts the RTP sender of a task that took the device's call (setTaskSsrc), taking its peer only
    // from `rtp_peers` (from anywhere when empty), and answers with its port, 0 when none started.
    void onInvite(const std::string& talk_id, const std::string& ssrc, const std::vector<std::string>& rtp_peers,
                  const TalkAnswer& answer);
    void onBye(const std::string& talk_id);
    void CallTerminate(KqSipContext::WPtr context, const std::string& talk_id, int32_t call_id, int32_t dialog_id);
    void hardlerTalkInviteRequest(const std::string& request_user, const std::shared_ptr<KqSipEvent>& event);

    void timer_callback() override;
    std::string sip_handler_name() override;
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_invite(const std::shared_ptr<KqSipEvent>& event) override;
    // A BYE ends the talk; any other request in its call is answered 501.
    void on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) override;
    // Answered 488: a talk's session never changes once answered.
    void on_exosip_call_reinvite(const std::shared_ptr<KqSipEvent>& event) override;

    void set_clock(Clock clock);
    size_t task_count();

    // The addresses a device's RTP connection may come from: its registered address and the address
    // its offer's c= line names, when that is a literal IPv4 or IPv6 address.
    static std::vector<std::string> rtpPeers(const std::string& registered_ip, const std::string& offer_address);

private:
    int64_t now_s();
    // Whether the INVITE comes from the device the talk was made for (in its own name or in the name
    // of the channel it was told to use) from its registered source; *registered_ip is its IP.
    bool invite_from_talk_device(const Task_t& task, const std::shared_ptr<KqSipEvent>& event,
                                 std::string* registered_ip);
    // Stops the RTP sender of an ended talk, so a device that keeps its connection gets no more audio.
    void stop_sender(const Task_t& task);
    // Ends a talk: BYE to the device when its call was taken, its sender stopped, then removeTalkTask
    // with `reason` for the client.
    void end_talk(const Task_t& task, const std::string& reason = "talk ended");

    std::string domain_ = "4403000000";
    std::string net_flag_ = "0";
    std::mutex tasks_mutex;
    std::map<std::string, Task_t> tasks;
    std::atomic<int> counter_{0};
    std::atomic<bool> released_{false};
    std::atomic<bool> timer_registered_{false};
    std::mutex clock_mutex_;
    Clock clock_;
};

#endif
