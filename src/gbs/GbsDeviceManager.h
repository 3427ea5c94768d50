#pragma once

#include <gflags/gflags_declare.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro
#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/db.h"
#include "common/adaptive_mutex.h"
#include "common/rwlock.h"
#include "common/singleton.h"
#include "common/sstatus.h"
#include "gbs/DelayedQueries.h"
#include "gbs/DeviceStatus.h"
#include "gbs/GbsDeviceTalk.h"
#include "gbs/MessageManagers.h"
#include "gbs/ResponseGuards.h"
#include "gbs/TimerManager.h"
#include "jz_gbs_channel.pb.h"
#include "jz_gbs_channel_record.pb.h"
#include "jz_gbs_device.pb.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "manscdp/device_bodies.h"
#include "manscdp/gateway_bodies.h"
#include "manscdp/xml_root.h"
#include "runtime/repeated_timer.h"
#include "sip/KqSipEvent.h"

DECLARE_int32(sip_response_timeout_ms);
DECLARE_int32(device_heartbeat_check_interval_s);

// The message of the device event that every accepted keepalive reports. The event is periodic state
// (the next keepalive repeats it), which the access module does not hold for resending.
inline constexpr char kKeepaliveEventMessage[] = "国标设备心跳";

// Where device events and discovery reports go. The access module sits above this library, so it
// installs itself here at its init; until then (and in tests without one) reports are dropped.
class GbsDeviceEventSink {
public:
    virtual ~GbsDeviceEventSink() = default;
    virtual void on_event(const kq::access::Event& event) = 0;
    virtual SStatus gb_device_operation(const kestrolan::kq::GBDeviceInfo& info) = 0;
};

// "Catalog;id=1001" ... "MobilePosition;id=65536", then 1001 again; "presence" for another type.
std::string make_subscribe_event(int32_t type);

// Where a device is reached: the SIP context of its registration and the address it registered from.
struct DevicePlace {
    KqSipContext::WPtr context;
    std::string ip;
    uint16_t port = 0;

    static DevicePlace of(const DeviceStatus& status);
    // The same live context and IP and, over UDP, the same port: over TCP a device may open new
    // connections from other ports and still be where it was.
    bool same_as(const DevicePlace& other) const;
};

// One SIP subscription (Catalog, Alarm or MobilePosition) of one device. Guarded by the mutex of the
// SubscribeMap that holds it.
class GbsClientSubscribeHandle {
public:
    GbsClientSubscribeHandle(int32_t type, const std::string& device_id, const std::string& name);
    // No subscription: no ids, no place, expired, nothing in progress, a fresh Event id.
    void reset();

    std::string device_id;
    std::string name;
    int32_t type = 0;
    int32_t sid = -1;
    int32_t did = -1;
    int64_t expire_ms = 0;  // wall clock, ms since the epoch; 0 when not subscribed
    std::string event;
    // A SUBSCRIBE of this subscription (initial or refresh) whose transaction has not ended: no final
    // answer and no time-out yet. No other one starts until it ends; a registration or the device going
    // offline lets go of it, so an end that never arrives cannot hold the subscription back for good.
    bool in_progress = false;
    bool sending = false;  // an initial SUBSCRIBE is on its way and its sid not known yet (in progress too)
    // Where the initial SUBSCRIBE went: its sid and did are ids of this place's context, and mean
    // nothing to another.
    DevicePlace place;
};

// The eight PTZ instruction bytes for a command code (0 stop, 1 up, 2 down, 3 left, 4 right, 5 zoom in,
// 6 zoom out, 7 focus near, 8 focus far, 9 iris open, 10 iris close; others stop), 16 hex digits.
std::string make_ptz_cmd(int32_t code);

// Conversions of received catalog items into channel rows of `device_id`; a ParentID equal to the
// device or the platform id is left out.
jz::GbsChannel catalog_item_to_channel(const CatalogItem& item, const std::string& device_id,
                                       const std::string& platform_id);
jz::GbsChannel catalog_notify_item_to_channel(const CatalogNotifyItem& item, const std::string& device_id,
                                              const std::string& platform_id);

// Texts for logs that carry no secret: a row with its secret fields (the channel password) masked,
// and a received body with the text of every secret element (<Password>, keys) masked.
std::string loggable_row(const google::protobuf::Message& row);
std::string loggable_body(const std::string& body);

// The display start ("YYYY-MM-DD hh:mm:ss", local) and length in seconds of a record from the times a
// device wrote (the ISO forms of parseIsoTime). An unreadable start gives "" and 0, an unreadable or
// earlier end a length of 0.
void record_span(const std::string& start_time, const std::string& end_time, std::string* start_text,
                 int32_t* duration_s);

// What `progress` reports of one asynchronous record query.
struct RecordQueryProgress {
    int32_t received = 0;
    int32_t total = 0;
    float ratio = 0;
    bool finished = false;
};

struct RecordQueryEntry {
    int32_t sn = 0;
    int32_t total = -1;  // SumNum of the last part; -1 before the first
    time_t updated = 0;
    std::string id;
    std::string channel_id;
    std::vector<kq::access::GBRecordInfo> items;
    SStatus status;
};

// The asynchronous record queries of the process, in creation order. Safe from any thread.
class RecordQueryStore {
public:
    using Clock = std::function<time_t()>;

    static RecordQueryStore& instance();

    // Purges entries idle for more than an hour, then adds one; returns its query id.
    std::string add(int32_t sn, const std::string& channel_id);
    // Appends a Response part to the entries of its SN; true when no more parts are awaited for it.
    bool on_response(const ResponseRecordInfo& doc);
    // SStatus(150, "录像查询ID无效") for an unknown id; the entry's failure when its query failed.
    // fn runs for each record collected so far, outside the lock.
    SStatus progress(const std::string& id, RecordQueryProgress* out,
                     const std::function<void(const kq::access::GBRecordInfo&)>& fn);
    SStatus set_status(const std::string& id, const SStatus& status);
    SStatus remove(const std::string& id);

    // Wall-clock seconds; replaceable so the hour of idleness can be tested.
    void set_clock(Clock clock);
    size_t size();

private:
    time_t now();

    std::mutex mutex_;
    std::list<RecordQueryEntry> entries_;
    Clock clock_;
};

// The registry and commander of the GB/T 28181 devices: registration, heartbeats, offline, the
// device subscriptions, queries with their Responses, catalogs, controls and record queries.
class GbsDeviceManager : public SingleT<GbsDeviceManager>, public RepeatedTimerBase {
public:
    class SubscribeMap {
    public:
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<GbsClientSubscribeHandle>> handles;
    };
    // Wall-clock milliseconds since the epoch.
    using Clock = std::function<int64_t()>;

    GbsDeviceManager();
    ~GbsDeviceManager() override;

    SStatus init();
    void release();
    void timer_callback() override;

    // ---- registration, heartbeat, subscriptions ----
    // `answer` sends the 200: it runs once the device's row, subscriptions and runtime status exist
    // (for an unregister, before the status is dropped) and before anything is reported or queried.
    bool handle_register(const std::shared_ptr<KqSipEvent>& event, const std::string& ip, uint16_t port,
                         int32_t expires, jz::AuthType auth_type, const std::function<void()>& answer = nullptr);
    bool handle_message(const std::shared_ptr<KqSipEvent>& event, const std::string& ip, uint16_t port);
    void handle_subscription(bool ok, const std::shared_ptr<KqSipEvent>& event);
    bool handle_notify(const std::shared_ptr<KqSipEvent>& event);
    // Whether the request comes from a device with a live registration, over the transport and from the
    // address it registered from (over TCP the IP alone). Logs nothing.
    bool sent_by_registered_device(const std::shared_ptr<KqSipEvent>& event);

    void _update_subscribe(const jz::GbsDevice& device);
    void _judge_subscribe(const std::string& device_id);
    void _notify_channel_off(const std::string& device_id);
    // `named`: the DeviceID the keepalive's body names (read with its root, the body is parsed once).
    void _handle_notify_keepalive(const std::string& device_id, const std::string& named);
    void _remove_subscribe(const std::string& device_id, const std::string& event_name);

    // ---- queries, catalogs and commands ----
    // `held_while_sent` is kept until the MESSAGE's SIP transaction ends (or let go at once when no
    // MESSAGE goes out).
    void send_dev_cmd(const std::string& device_id, const std::string& target_id, const std::string& command,
                      jz::ResponseContext* context, google::protobuf::Closure* done,
                      std::shared_ptr<void> held_while_sent = nullptr);
    SStatus query_device(const std::function<void(jz::GbsDevice&)>& fn, const DeviceQueryWhere& where);
    SStatus remove_device(const std::string& device_id);
    SStatus set_stream_mode(const std::string& device_id, const std::string& mode_name);
    int32_t get_stream_mode(const std::string& device_id);
    // Starts (or joins) the channel's stream: done is a GbsMediaClosure, answered by the media side;
    // 8 "设备[<id>]不在线,请稍后尝试" at once when the device is not registered. start = end = 0: live.
    void start_channel(const std::string& device_id, const std::string& channel_id, google::protobuf::Closure* done,
                       int64_t start, int64_t end, bool download);
    SStatus update_device(const jz::GbsDevice& device);
    SStatus update_device_subscribe(std::string device_id);
    // OK when the command went out to a registered device (no answer is waited for); SStatus(8, "device
    // offline"), with a warning and nothing sent, when the device is not registered or a channel's device
    // cannot be found.
    SStatus ptz_control(const std::string& device_id, const std::string& channel_id, int32_t code,
                        int32_t priority);
    SStatus ptz_operation(const std::string& device_id, const std::string& channel_id, const std::string& ptz,
                          int32_t priority);
    // Sends the device the Broadcast of a talk; `done` (may be empty) learns how it ended.
    void broadcast(const std::string& talk_id, const std::string& device_id, const std::string& channel_id,
                   BroadcastDone done = nullptr);
    // Voice talk (GbsDeviceTalk.cpp): asks the talk module for a talk and answers its websocket URL,
    // which carries the talk's secret as its "secret" query parameter.
    void start_talk(const std::string& device_id, const std::string& channel_id,
                    kq::access::BroadcastResponse* response, google::protobuf::Closure* done);
    // The talk module sits above this library and installs its task factory at its init: (device id,
    // channel id) -> the new talk, with an empty id when no talk can be added.
    using TalkTaskFactory = std::function<TalkTicket(const std::string&, const std::string&)>;
    static void set_talk_task_factory(TalkTaskFactory factory);
    // Installed beside the factory: ends every talk of a device that went offline (device id).
    using TalkOfflineHandler = std::function<void(const std::string&)>;
    static void set_talk_offline_handler(TalkOfflineHandler handler);
    // Whether `event`, a request in the name of registered device `device_id` that carries no checked
    // signature, may act for it: the device is registered and alive, and the request came over the
    // transport and from the address of its registration (over TCP the IP alone). Logs a refusal of a
    // registered device's request from elsewhere.
    bool from_device_source(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id);

    void _handle_notify_catalog(const std::string& device_id, const std::string& body);
    SStatus _handle_message_catalog(const std::string& device_id, const std::string& body,
                                    const std::shared_ptr<CatalogResponseGuard>& guard);
    SStatus _handle_message_device_info(const std::string& device_id, const std::string& body);
    SStatus _handle_message_device_status(const std::string& device_id, const std::string& body);
    SStatus _handle_message_device_control(const std::string& device_id, const std::string& body);

    // ---- record queries ----
    void channel_record_query(const std::string& device_id, const std::string& channel_id,
                              const XmlQuery<QueryRecordInfo>& query,
                              jz::ChannelRecordQueryResponse* response, google::protobuf::Closure* done);
    void channel_record_query(const std::string& device_id, const std::string& channel_id,
                              const std::string& start_time, const std::string& end_time,
                              jz::ChannelRecordQueryResponse* response, google::protobuf::Closure* done);
    SStatus channel_record_query_start(const std::string& device_id, const std::string& channel_id,
                                       const XmlQuery<QueryRecordInfo>& query,
                                       kq::access::RecordOpResponse* response);
    SStatus channel_record_query_status(std::string query_id, kq::access::RecordOpResponse* response);
    SStatus channel_record_query_stop(const std::string& query_id);
    SStatus _handle_message_record_info(const std::string& device_id, const std::string& body,
                                        const std::shared_ptr<RecordInfoResponseGuard>& guard);
    SStatus _handle_message_record_store(const std::string& device_id, const std::string& body);

    // The offline action of the liveness sweep and of an unregistration: marks the row offline,
    // announces the channels off, ends the subscriptions and the device's talks, unless the device has
    // registered again meanwhile (checked under the registration lock).
    void on_device_offline(const std::string& device_id);
    // Ends the device's subscriptions: each starts afresh, so the next heartbeat after a registration
    // subscribes anew; with `tell_device`, a SUBSCRIBE with Expires 0 goes out in every dialog, through
    // the context the dialog belongs to. Their dialogs are forgotten there. An initial SUBSCRIBE still
    // on its way is left to its answer.
    void end_subscriptions(const std::string& device_id, bool tell_device);
    // Ends the subscriptions made elsewhere than `place`, the device's registration (another transport
    // or another address): each live one with a SUBSCRIBE with Expires 0 in its dialog, where it was
    // made, and every dialog is then forgotten there. The handles start afresh, so the next heartbeat
    // subscribes at `place`. A SUBSCRIBE still on its way is left to its answer.
    void end_subscriptions_elsewhere(const std::string& device_id, const DevicePlace& place);
    // Registered again over UDP through the same context from another address than `before` (its NAT
    // mapping changed): the calls and subscriptions that follow the device there go to `now` from now on
    // (KqSipSender::MoveDevice), so that a call's BYE reaches it and its own requests in them are taken.
    static void follow_to_new_address(const DevicePlace& before, const DevicePlace& now);
    // At a registration: the device's SUBSCRIBEs in progress hold back the next ones no longer (one whose
    // end was lost would hold them back for good). An answer that still comes is applied as before.
    void let_go_of_subscribes_in_progress(const std::string& device_id);

    // ---- wiring ----
    DeviceStatusManager& status_manager() { return device_status_manager; }
    TimerManager& timers() { return timer_manager; }
    MessageHandlerManager& handlers() { return message_handler_manager; }
    static void set_event_sink(std::shared_ptr<GbsDeviceEventSink> sink);
    // Replaces the wall clock of the subscription timing.
    void set_clock(Clock clock);
    // Copy of the handle of one subscription; null when there is none.
    std::shared_ptr<GbsClientSubscribeHandle> subscribe_handle(const std::string& device_id,
                                                               const std::string& name);

private:
    // Closure of a query's MESSAGE: a refused or failed send drops the query's timer (under
    // timer_key) and handler and ends it with code 20 and the reason. It keeps `held_while_sent`.
    std::shared_ptr<MessageClosure> query_send_closure(const std::string& timer_key, uint64_t sn,
                                                       std::shared_ptr<ResponseContextGuard> guard,
                                                       std::shared_ptr<void> held_while_sent = nullptr);
    // What one SUBSCRIBE answer carries.
    struct SubscribeAnswer {
        bool ok = false;
        int did = -1;
        int sid = -1;
        int expires = 0;
        KqSipContext::WPtr context;  // the context whose stack holds the dialog
    };
    struct SubscribeKey {
        std::string device_id;
        std::string name;
    };
    // A dialog of a subscription that ends: told so (SUBSCRIBE with Expires 0), forgotten by its
    // context's stack, or both.
    struct SubscribeEnding {
        KqSipContext::WPtr context;
        int did = -1;
        std::string name;
        std::string event;
        bool tell = false;
        bool forget = false;
    };
    // When the handle's subscription was made elsewhere than `place`, the device's registration, takes
    // it off the handle, which starts afresh, and adds its dialog to `endings` (told when still live,
    // forgotten in any case). Nothing for one made at `place`, without a dialog yet, or on its way. The
    // handle's map mutex is held.
    void leave_if_elsewhere(GbsClientSubscribeHandle& handle, const DevicePlace& place,
                            std::vector<SubscribeEnding>* endings);
    void send_subscribe_endings(const std::string& device_id, const std::vector<SubscribeEnding>& endings);
    // The ending of the handle's dialog (did > 0) that forgets it where it was made, telling nothing.
    static SubscribeEnding forgotten(const GbsClientSubscribeHandle& handle);
    std::shared_ptr<SubscribeMap> find_subscribe_map(const std::string& device_id);
    // Applies an answer to the handle it names (by dialog when `by_did`, else by subscription id);
    // the handle's map mutex is held.
    void apply_subscribe_answer(GbsClientSubscribeHandle& handle, const SubscribeAnswer& answer, bool by_did,
                                int64_t now);
    // Index upkeep for a handle whose ids change; the handle's map mutex is held.
    void index_subscribe(const GbsClientSubscribeHandle& handle);
    void unindex_subscribe(const GbsClientSubscribeHandle& handle);

    int64_t now_ms();
    // The stored row of a device; false when the store has none.
    bool stored_device(const std::string& device_id, jz::GbsDevice* out);
    // A SUBSCRIBE body for the subscription of that name, with a new SN.
    std::string subscribe_body(const std::string& name, const std::string& device_id);
    void report_event(const std::string& device_id, int32_t errcode, const std::string& message);
    // Stores a received channel: a new one is added; a row of this device is refreshed from the item
    // (fields the item does not carry are kept); a row owned by another device is left alone.
    void store_channel(const jz::GbsChannel& channel);
    // Ends the query that waits for the SN an unreadable answer of the device still shows, with the
    // error its handler finds in the text.
    void fail_waiting_query(const std::string& device_id, const std::string& body);
    // Whether a request in a registered device's name may act for it: it comes from where the device
    // registered (at_registered_source), or the device holds a key (its signature was checked before).
    bool from_registered_source(const std::shared_ptr<KqSipEvent>& event, const DeviceStatus& status,
                                const std::string& ip, uint16_t port);
    // The one source rule of requests in a device's name: over the transport and from the address of
    // the device's registration (over TCP the IP alone, as a device may open new connections). Logs a
    // refusal.
    bool at_registered_source(const std::shared_ptr<KqSipEvent>& event, const DeviceStatus& status,
                              const std::string& ip, uint16_t port);
    // Ends the talks of a device found offline, through the talk module's handler.
    static void end_device_talks(const std::string& device_id);
    void dispatch_response(const std::shared_ptr<KqSipEvent>& event, const std::string& device_id,
                           const XmlRoot& header, const std::string& body);

    DeviceStatusManager device_status_manager;
    TimerManager timer_manager;
    DelayedQueries delayed_queries_;  // after the timers it uses
    MessageHandlerManager message_handler_manager;
    SeqGenerator seq_generator;
    RWLock subscribe_lock;
    std::unordered_map<std::string, std::shared_ptr<SubscribeMap>> subscribe_maps;
    // Which handle a subscription or dialog id belongs to, so an answer finds its handle without
    // visiting other devices. Taken after a map's mutex, never before one.
    std::mutex subscribe_index_mutex_;
    std::unordered_map<int, SubscribeKey> subscribe_by_sid_;
    std::unordered_map<int, SubscribeKey> subscribe_by_did_;
    // An initial SUBSCRIBE is sent without a lock held, so its answer can come before the sender has
    // recorded the sid: such answers wait here until the sends in flight have returned.
    int subscribes_in_flight_ = 0;
    std::unordered_map<int, SubscribeAnswer> early_subscribe_answers_;
    std::mutex clock_mutex_;
    Clock clock_;
    // Serialises a registration's row and status with a device's removal, so a removal that found no
    // status cannot erase a registration that arrived meanwhile.
    AdaptiveMutex registry_mutex_;
};
