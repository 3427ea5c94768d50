// KqTalkManager: the voice-talk tasks and the SIP side of a talk.
//
// A talk joins a websocket client that sends G.711 A-law audio, the device that plays it and the
// in-process media library that turns the audio into RTP. addTalkTask makes the task and reserves its
// id with the websocket server; the client's connection makes the device manager send the device a
// Broadcast; the device's INVITE to the talk id is answered with a passive TCP RTP sender of the
// talk's audio; the talk ends with the device's BYE, with the websocket's end (BYE to the device) or
// when it has been idle for talk_idle_timeout_s (BYE to an invited device).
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

#include "common/singleton.h"
#include "common/sstatus.h"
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
    // Stops taking SIP events and talk requests; tasks are ended without BYE. Safe more than once.
    void release();

    // The new talk's id; empty when the id is taken or the manager was released.
    std::string addTalkTask(const std::string& device_id, const std::string& channel_id);
    std::string _genAudoInputDeviceID();
    void removeTalkTask(const std::string& talk_id);
    // A copy of the task (empty talk_id when absent); with refresh, a present task is marked
    // connected and active now.
    Task_t getTalkTask(const std::string& talk_id, bool refresh);
    Task_t getTalkTaskFromCid(int32_t call_id);
    void setTaskSsrc(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context,
                     int32_t call_id, int32_t dialog_id);
    void setTasklocalport(const std::string& talk_id, uint16_t port);
    // Audio arrived for the talk: it is active now.
    void refreshTalk(const std::string& talk_id);
    int setDomain(const std::string& domain);
    int setNetFlag(const std::string& net_flag);

    void onWebSocketConnect(const std::string& talk_id);
    void onWebSocketDisConnect(const std::string& talk_id);
    void onInvite(const std::string& talk_id, const std::string& ssrc, KqSipContext::WPtr context, int32_t call_id,
                  int32_t dialog_id, const TalkAnswer& answer);
    void onBye(const std::string& talk_id);
    void CallTerminate(KqSipContext::WPtr context, const std::string& talk_id, int32_t call_id, int32_t dialog_id);
    void hardlerTalkInviteRequest(const std::string& request_user, const std::shared_ptr<KqSipEvent>& event);

    void timer_callback() override;
    std::string sip_handler_name() override;
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_invite(const std::shared_ptr<KqSipEvent>& event) override;
    void on_exosip_call_message_new(const std::shared_ptr<KqSipEvent>& event) override;

    void set_clock(Clock clock);
    size_t task_count();

private:
    int64_t now_s();
    // Whether the INVITE comes from the device the talk was made for, at its registered address.
    bool invite_from_talk_device(const Task_t& task, const std::shared_ptr<KqSipEvent>& event);
    // Stops the RTP sender of an ended talk, so a device that keeps its connection gets no more audio.
    void stop_sender(const Task_t& task);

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
