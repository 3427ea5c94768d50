/*
 * Runs the platform side of registered devices. A REGISTER writes a device's row and in-memory
 * status. MESSAGE and NOTIFY are accepted only from a live device at the place it registered, or
 * from one holding a key. Each keepalive refreshes the device and drives its Catalog, Alarm and
 * MobilePosition subscriptions, whose handles sit in per-device maps indexed by sid and did so
 * that SUBSCRIBE answers find them. Each query, broadcast or record query takes an SN and arms a
 * timer in timer_manager and a handler in message_handler_manager under it; the Response with that
 * SN reaches the handler, and the handler, the timer or a failed send ends the request and removes
 * what remains. registry_mutex_ keeps the recording of a registration, marking a device offline
 * and removal from interleaving.
 */
#include "gbs/GbsDeviceManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include "cache/db_impl.h"
#include "common/jz_response.h"
#include "common/jz_time.h"
#include "common/kq_log.h"
#include "common/kq_log/outside_lines.h"
#include "config/config.h"
#include "gbs/ChannelNotify.h"
#include "gbs/GbsServer.h"
#include "runtime/bthread_task.h"
#include "sip/KqSipSender.h"

// Time every query, broadcast and record query waits for its Response before its timer gives up;
// 600000 ms is ten minutes.
DEFINE_int32(sip_response_timeout_ms, 600000, "sip response timeout(ms)");
// Passed to delayed_queries_ in the constructor, with negative values clamped to 0.
DEFINE_int32(sip_queries_in_flight, 10000,
             "most Catalog and DeviceInfo queries after registrations whose SIP transaction is open at once; "
             "the rest wait their turn (0: no limit)");
// Seconds between heartbeat sweeps; init() passes it to register_this in milliseconds.
DEFINE_int32(device_heartbeat_check_interval_s, 30, "check device heartbeat, interval(s)");

namespace {

// Expires, in seconds, asked for in every initial and refreshing SUBSCRIBE.
constexpr int kSubscribeExpires = 600;
// A subscription is refreshed by the first heartbeat that finds less than this left.
constexpr int64_t kSubscribeRefreshMs = 150000;
// Reason given with code 20 when a Response does not parse or is of another CmdType.
const char* const kUnreadable = "sip response could not be read";

// Accessors of the process-wide store, server and sender, each returning what the singleton's
// constructor() returns.
DB* db() { return DBImpl::constructor(); }
std::shared_ptr<GbsServer> server() { return GbsServer::constructor(); }
KqSipSender* sender() { return KqSipSender::constructor(); }

// One sink for the whole process, set by any manager; the mutex guards the pointer, not the sink's
// calls.
std::mutex g_sink_mutex;
std::shared_ptr<GbsDeviceEventSink> g_sink;

// Returns a copy of the pointer, so a sink replaced during on_event stays alive until the caller
// is done with it.
std::shared_ptr<GbsDeviceEventSink> event_sink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

// Only the copies are changed: a channel whose device_online() is false gets status "OFF" here,
// and stored rows keep theirs.
std::vector<jz::GbsChannel> channels_of(const std::string& device_id) {
    std::vector<jz::GbsChannel> out;
    ChannelQueryWhere where;
    where.device_id = device_id;
    where.of_device = true;
    // The store's callbacks must not call the store: copy, act afterwards.
    db()->query_channels([&out](jz::GbsChannel& channel) { out.push_back(channel); }, where);
    for (auto& channel : out) {
        if (!channel.device_online()) channel.set_status("OFF");
    }
    return out;
}

// Reads a Response body of the expected kind; false when it is not one.
template <typename T>
bool read_response(XmlResponse<T>& doc, const std::string& body) {
    // The CmdType the document holds before reading is remembered and cleared, so a body without
    // CmdType leaves it empty and fails the comparison instead of passing with the old value.
    // Example: a Catalog document given a DeviceInfo Response may read, but its CmdType then
    // differs and the result is false.
    const std::string expected = doc.CmdType;
    doc.CmdType.clear();
    return doc.from_string(body) && doc.CmdType == expected;
}

// Closure of a query's MESSAGE: a refused or failed send ends the query.
std::shared_ptr<MessageClosure> failure_closure(std::function<void(const std::string& reason)> on_failure) {
    // A success does nothing. A failure passes on the answer's reason phrase, or "发送失败" when no
    // answer came at all.
    return std::make_shared<GbsMessageClosure>(
        [on_failure = std::move(on_failure)](bool ok, std::shared_ptr<KqSipEvent> answer) {
            if (ok) return;
            on_failure(answer ? answer->getEventResponseReasonPhrase() : std::string("发送失败"));
        },
        /*quiet_on_success=*/true);
}

// Runs a protobuf closure when it goes out of scope unless released.
class DoneGuard {
public:
    // Owns done until release(): an early return of a method runs it on scope exit, and after
    // release() whoever took it (a response guard here) runs it instead.
    explicit DoneGuard(google::protobuf::Closure* done) : done_(done) {}
    ~DoneGuard() {
        if (done_) done_->Run();
    }
    google::protobuf::Closure* release() {
        google::protobuf::Closure* d = done_;
        done_ = nullptr;
        return d;
    }

private:
    google::protobuf::Closure* done_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------------
// Lifecycle

GbsDeviceManager::GbsDeviceManager()
    : delayed_queries_(&timer_manager,
                       [this](const std::string& id, const std::string& command, DelayedQueries::Ticket ticket) {
                           // Delayed Catalog and DeviceInfo queries go to the device itself, with
                           // the same id as device and target and no context or done. The ticket
                           // rides in the send's failure closure, so its slot stays taken while
                           // that closure lives, and it is freed at once when the device has no
                           // status by then.
                           send_dev_cmd(id, id, command, nullptr, nullptr, std::move(ticket));
                       },
                       static_cast<size_t>(std::max(0, FLAGS_sip_queries_in_flight))),
      clock_([] { return static_cast<int64_t>(nowMs(0)); }) {}

// Timer callbacks capture this, so the timers are stopped before the members go.
GbsDeviceManager::~GbsDeviceManager() { timer_manager.stop(); }

void GbsDeviceManager::set_event_sink(std::shared_ptr<GbsDeviceEventSink> sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = std::move(sink);
}

// Replaces the function that now_ms() calls; the default calls nowMs(0).
void GbsDeviceManager::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = std::move(clock);
}

// The clock is copied under the lock and called after the lock is released, so a clock function
// never runs while clock_mutex_ is held, and set_clock may run meanwhile.
int64_t GbsDeviceManager::now_ms() {
    Clock clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        clock = clock_;
    }
    return clock();
}

// Does nothing without a sink. Codes used in this file: 2 for registration and keepalive, 3 for
// offline.
void GbsDeviceManager::report_event(const std::string& device_id, int32_t errcode,
                                    const std::string& message) {
    auto sink = event_sink();
    if (!sink) return;
    kq::access::Event event;
    event.set_type(kq::access::EVENT_DEVICE);
    event.set_device_id(device_id);
    event.mutable_status()->set_errcode(errcode);
    event.mutable_status()->set_message(message);
    sink->on_event(event);
}

// Stored devices are synced from configuration and marked offline, each gets its subscription
// handles, and only then is the offline callback installed and the heartbeat timer started. A
// failed sync returns its error with no timer started.
SStatus GbsDeviceManager::init() {
    SStatus synced = Config::constructor()->syncGbsDevices("");
    if (!synced.ok()) return synced;
    db()->set_device_offline("");
    std::vector<jz::GbsDevice> devices;
    db()->query_devices([&devices](jz::GbsDevice& device) { devices.push_back(device); }, DeviceQueryWhere());
    for (const auto& device : devices) {
        _update_subscribe(device);
        // Each stored device is reported offline (code 3) once at start.
        report_event(device.id(), 3, "初始化标记离线");
    }
    device_status_manager.set_offline_callback([this](const std::string& id) { on_device_offline(id); });
    // The sweep period is in milliseconds: 30 s gives 30000.
    register_this(FLAGS_device_heartbeat_check_interval_s * 1000);
    return timer_manager.start();
}

// Stops the timers, as the destructor does.
void GbsDeviceManager::release() { timer_manager.stop(); }

void GbsDeviceManager::on_device_offline(const std::string& device_id) {
    {
        // Decided and done under the registration lock: a REGISTER that came in after the sweep or
        // the unregistration chose this device keeps it online, its channels unannounced.
        std::lock_guard<AdaptiveMutex> lock(registry_mutex_);
        // A status that is present again means the device registered again after the sweep;
        // nothing is marked offline.
        if (device_status_manager.get_device_status(device_id)) return;
        db()->set_device_offline(device_id);
        _notify_channel_off(device_id);
        // With false, its subscriptions end without the device being told.
        end_subscriptions(device_id, false);
    }
    KQLOG_INFO << "设备离线:" << device_id;
    // Outside the registration lock: ending a talk sends a BYE and closes its client's websocket.
    end_device_talks(device_id);
    report_event(device_id, 3, "设备离线");
}

// Copies the row whose id matches exactly; false leaves *out untouched.
bool GbsDeviceManager::stored_device(const std::string& device_id, jz::GbsDevice* out) {
    DeviceQueryWhere where;
    where.id = device_id;
    bool found = false;
    db()->query_devices(
        [&](jz::GbsDevice& device) {
            if (device.id() != device_id) return;
            *out = device;
            found = true;
        },
        where);
    return found;
}

void GbsDeviceManager::timer_callback() {
    device_status_manager.check_device();
    // Configuration sync runs on a bthread, so the timer tick does not wait for it; its result is
    // dropped.
    BthreadTask::start([] { Config::constructor()->syncGbsDevices(""); });
}

// ---------------------------------------------------------------------------------------------------
// Registration and MESSAGE entry

bool GbsDeviceManager::handle_register(const std::shared_ptr<KqSipEvent>& event, const std::string& ip,
                                       uint16_t port, int32_t expires, jz::AuthType auth_type,
                                       const std::function<void()>& answer) {
    // The device id is the user part of the From URI, as in handle_message and handle_notify.
    const std::string id = event->getEventRequestFromUriUsername();
    // An expires of 0 or below is an unregistration: it is answered first, then its subscriptions
    // end with the device told, its status is removed and hold_device_connection gets no status.
    // No row is written, and true is returned.
    if (expires <= 0) {
        if (answer) answer();
        // The device's subscriptions end with its registration; the next one subscribes afresh.
        end_subscriptions(id, true);
        device_status_manager.remove_device_status(id);
        hold_device_connection(event, nullptr);
        return true;
    }
    jz::GbsDevice record;
    record.set_id(id);
    record.set_remote_ip(ip);
    record.set_remote_port(port);
    // Every registered device subscribes to its catalog.
    record.set_catalog_subscribe(true);
    // The alarm and position subscriptions the platform chose stay across registrations.
    jz::GbsDevice stored;
    if (stored_device(id, &stored)) {
        record.set_alarm_subscribe(stored.alarm_subscribe());
        record.set_position_subscribe(stored.position_subscribe());
    }
    // Protocol 6, the IP protocol number of TCP, records TCP; anything else records UDP.
    record.set_transport_mode(event->getSipProtocol() == 6 ? jz::TRANSPORT_TCP : jz::TRANSPORT_UDP);
    record.set_auth_type(auth_type);
    const std::string now = nowString();
    record.set_last_keepalive_at(now);
    record.set_last_register_at(now);
    bool recorded = false;
    DevicePlace before;
    {
        // The row write, the handles and the status update happen under the lock that
        // on_device_offline and remove_device also take. before is read before
        // update_device_status overwrites the status.
        std::lock_guard<AdaptiveMutex> lock(registry_mutex_);
        // The row shows where the device registered from last, where the gateway sends to it.
        recorded = DBImpl::constructor()->add_registered_device(record).ok();
        if (recorded) {
            _update_subscribe(record);
            if (auto status = device_status_manager.get_device_status(id)) before = DevicePlace::of(*status);
            device_status_manager.update_device_status(id, ip, port, expires, event->getSipContext());
        }
    }
    // Only a recorded registration moves follow-ups to the new address and holds the connection;
    // before stays default-constructed for a first registration.
    if (recorded) follow_to_new_address(before, DevicePlace{event->getSipContext(), ip, port});
    if (recorded) hold_device_connection(event, device_status_manager.get_device_status(id).get());
    // Answered only now, so a device told it is registered finds its status on its first keepalive.
    if (answer) answer();
    // A row that could not be written still got its answer, but it gets no queries, event or
    // subscription changes.
    if (!recorded) return false;
    // SUBSCRIBEs left in progress before this registration may be sent again at the next
    // heartbeat.
    let_go_of_subscribes_in_progress(id);
    // Registered over another transport or from another address: what was subscribed before ends
    // there, and the next heartbeat subscribes here.
    end_subscriptions_elsewhere(id, DevicePlace{event->getSipContext(), ip, port});
    report_event(id, 2, "国标设备注册处理");
    // Catalog after a second, DeviceInfo after two: waited for in slots shared with the registrations
    // of the same moments, not by a task (or a timer) per query.
    delayed_queries_.add(id, "Catalog", 1000);
    delayed_queries_.add(id, "DeviceInfo", 2000);
    return true;
}

bool GbsDeviceManager::handle_message(const std::shared_ptr<KqSipEvent>& event, const std::string& ip,
                                      uint16_t port) {
    // Checks run in order: an alive status at the registered source (403), a non-empty body (400),
    // then a readable header (400).
    const std::string id = event->getEventRequestFromUriUsername();
    auto status = device_status_manager.get_device_status(id);
    if (!status || !status->is_alive() || !from_registered_source(event, *status, ip, port)) {
        server()->send_answer(event, 403, "");
        return false;
    }
    std::string body;
    if (!event->getEventRequestBody(body) || body.empty()) {
        CGLOG_ERROR("body empty");
        server()->send_answer(event, 400, "");
        return false;
    }
    XmlRoot header;
    if (!parse_manscdp_header(header, body)) {
        KQLOG_ERROR << "parse request xml fail, " << loggable_body(body);
        server()->send_answer(event, 400, "");
        // A query waiting for this answer ends now with its error instead of at its time-out.
        fail_waiting_query(id, body);
        return false;
    }
    // A keepalive refreshes both the stored row (only when the body names the sender) and the
    // in-memory heartbeat.
    const bool keepalive = header.getRoot() == "Notify" && header.getCmdType() == "Keepalive";
    if (keepalive) {
        _handle_notify_keepalive(id, header.getDeviceID());
        device_status_manager.update_heartbeat(id, event->getSipContext());
    }
    // The registered device's own request from its registered source (a keepalive, an answer to a
    // query, a notification): its connection stays open while the device stays alive.
    hold_device_connection(event, status.get());
    // The keepalive is answered 200 before _judge_subscribe, so any SUBSCRIBE it triggers goes out
    // after the answer.
    if (keepalive) {
        report_event(id, 2, kKeepaliveEventMessage);
        server()->send_answer(event, 200, "");
        _judge_subscribe(id);
    } else if (header.getRoot() == "Notify") {
        // A Notify of any other CmdType is answered 200 and otherwise ignored.
        if (header.getCmdType() == "Catalog") _handle_notify_catalog(id, body);
        server()->send_answer(event, 200, "");
    } else if (header.getRoot() == "Response") {
        // dispatch_response sends its own 200. A MESSAGE with any other root gets no answer here
        // and still returns true.
        dispatch_response(event, id, header, body);
    }
    return true;
}

namespace {

// Logging through these lines happens only when admit() allows it.
const kq_log::OutsideLine kElsewhereLine("request in a device's name from elsewhere");
const kq_log::OutsideLine kNotifyLine("notify refused");

// Over the transport it registered on: a TCP connection from its host is not its UDP source. Over TCP
// a device may open new connections: only its address has to match.
bool from_registration_address(const std::shared_ptr<KqSipEvent>& event, const DeviceStatus& status,
                               const std::string& ip, uint16_t port) {
    return DevicePlace{event->getSipContext(), ip, port}.same_as(DevicePlace::of(status));
}

}  // namespace

// Unlike from_registered_source, a key does not excuse the address here, and an event whose source
// cannot be read fails.
bool GbsDeviceManager::sent_by_registered_device(const std::shared_ptr<KqSipEvent>& event) {
    auto status = device_status_manager.get_device_status(event->getEventRequestFromUriUsername());
    if (!status || !status->is_alive()) return false;
    std::string ip;
    uint16_t port = 0;
    return event->getEventSource(ip, port) && from_registration_address(event, *status, ip, port);
}

bool GbsDeviceManager::from_registered_source(const std::shared_ptr<KqSipEvent>& event,
                                              const DeviceStatus& status, const std::string& ip,
                                              uint16_t port) {
    // A device holding a key proved itself by its signature, which the server checked before.
    if (!sender()->get_device_vkek(status.get_device_id()).empty()) return true;
    return at_registered_source(event, status, ip, port);
}

bool GbsDeviceManager::at_registered_source(const std::shared_ptr<KqSipEvent>& event,
                                            const DeviceStatus& status, const std::string& ip,
                                            uint16_t port) {
    // A mismatch is refused and, when the line admits it, logged with both places.
    if (from_registration_address(event, status, ip, port)) return true;
    const std::string id = status.get_device_id();
    const std::shared_ptr<KqSipContext> registered = status.get_sip_context().lock();
    if (kElsewhereLine.admit())
        CGLOG_WARN("request of [%s] from %s:%hu over %s, registered at %s:%hu over %s: refused", id.c_str(),
                   ip.c_str(), port, event->getSipProtocol() == 6 ? "TCP" : "UDP", status.get_ip().c_str(),
                   status.get_port(), registered && registered->getProtocol() == 6 ? "TCP" : "UDP");
    return false;
}

// Checks against the status of the named device rather than of the From user.
bool GbsDeviceManager::from_device_source(const std::shared_ptr<KqSipEvent>& event,
                                          const std::string& device_id) {
    auto status = device_status_manager.get_device_status(device_id);
    if (!status || !status->is_alive()) return false;
    std::string ip;
    uint16_t port = 0;
    return event->getEventSource(ip, port) && at_registered_source(event, *status, ip, port);
}

// Lets an unreadable MESSAGE end the query it answers at once. Only digits right after "<SN>"
// count, at most 20 (the length of the largest 64-bit number), and they must be followed by
// "</SN>": "<SN>17</SN>" gives 17, while "<SN> 17</SN>" gives nothing.
void GbsDeviceManager::fail_waiting_query(const std::string& device_id, const std::string& body) {
    // The SN as written, when the text still shows one.
    const size_t open = body.find("<SN>");
    if (open == std::string::npos) return;
    const size_t start = open + 4;
    size_t end = start;
    while (end < body.size() && end - start < 20 && body[end] >= '0' && body[end] <= '9') ++end;
    if (end == start || body.compare(end, 5, "</SN>") != 0) return;
    const uint64_t sn = std::strtoull(body.substr(start, end - start).c_str(), nullptr, 10);
    auto handler = message_handler_manager.find_handler(sn);
    // The handler checks the sender and fails on the unreadable text, which ends its query.
    if (handler && handler(device_id, body)) message_handler_manager.remove_handler(sn);
}

void GbsDeviceManager::dispatch_response(const std::shared_ptr<KqSipEvent>& event,
                                         const std::string& device_id, const XmlRoot& header,
                                         const std::string& body) {
    // The device gets its 200 whether or not a handler waits for this SN. A handler that returns
    // false (another sender, or more parts to come) stays registered.
    auto handler = message_handler_manager.find_handler(header.getSN());
    server()->send_answer(event, 200, "");
    if (!handler) return;
    // The handler checks the sender and cancels its own SIP timer, whose key it knows.
    if (handler(device_id, body)) message_handler_manager.remove_handler(header.getSN());
}

// Only the row is refreshed here; handle_message updates the heartbeat status.
void GbsDeviceManager::_handle_notify_keepalive(const std::string& device_id, const std::string& named) {
    // Only the sender's own row: a body naming another device refreshes nobody else.
    if (named != device_id) {
        CGLOG_WARN("keepalive of [%s] names [%s]", device_id.c_str(), named.c_str());
        return;
    }
    jz::GbsDevice record;
    record.set_id(device_id);
    db()->device_keepalive(record);
}

// ---------------------------------------------------------------------------------------------------
// Subscriptions

std::shared_ptr<GbsDeviceManager::SubscribeMap> GbsDeviceManager::find_subscribe_map(
    const std::string& device_id) {
    // The returned map stays usable after _update_subscribe erases it from subscribe_maps.
    ReadLockGuard guard(&subscribe_lock);
    auto it = subscribe_maps.find(device_id);
    return it == subscribe_maps.end() ? nullptr : it->second;
}

// Ids of 0 or below are not indexed; a later handle with the same id overwrites the entry.
void GbsDeviceManager::index_subscribe(const GbsClientSubscribeHandle& handle) {
    std::lock_guard<std::mutex> lock(subscribe_index_mutex_);
    if (handle.sid > 0) subscribe_by_sid_[handle.sid] = SubscribeKey{handle.device_id, handle.name};
    if (handle.did > 0) subscribe_by_did_[handle.did] = SubscribeKey{handle.device_id, handle.name};
}

void GbsDeviceManager::unindex_subscribe(const GbsClientSubscribeHandle& handle) {
    std::lock_guard<std::mutex> lock(subscribe_index_mutex_);
    // An entry is erased only while it still names this handle's device and name, so an id already
    // taken over by another handle keeps its entry.
    auto drop = [&handle](std::unordered_map<int, SubscribeKey>& index, int id) {
        auto it = index.find(id);
        if (it != index.end() && it->second.device_id == handle.device_id && it->second.name == handle.name) {
            index.erase(it);
        }
    };
    if (handle.sid > 0) drop(subscribe_by_sid_, handle.sid);
    if (handle.did > 0) drop(subscribe_by_did_, handle.did);
}

// Keeps a device's handles in line with its three subscribe flags. With all flags off, its whole
// map goes; otherwise the map is found or made, a wanted kind without a handle gets a fresh one,
// and an unwanted kind's handle is dropped. Handles already present keep their state. Dropped
// handles lose their index entries, and those holding a dialog are forgotten; the endings are sent
// once no lock is held.
void GbsDeviceManager::_update_subscribe(const jz::GbsDevice& device) {
    std::shared_ptr<SubscribeMap> map;
    std::shared_ptr<SubscribeMap> dropped;
    {
        WriteLockGuard guard(&subscribe_lock);
        if (!device.catalog_subscribe() && !device.alarm_subscribe() && !device.position_subscribe()) {
            auto it = subscribe_maps.find(device.id());
            if (it != subscribe_maps.end()) {
                dropped = it->second;
                subscribe_maps.erase(it);
            }
        } else {
            auto& slot = subscribe_maps[device.id()];
            if (!slot) slot = std::make_shared<SubscribeMap>();
            map = slot;
        }
    }
    // A subscription dropped here ends: nothing is sent, but its dialog is forgotten (a NOTIFY in it is
    // then refused 481).
    std::vector<SubscribeEnding> endings;
    auto drop = [this, &endings](const GbsClientSubscribeHandle& handle) {
        unindex_subscribe(handle);
        if (handle.did > 0) endings.push_back(forgotten(handle));
    };
    // Taken while the handles are read, as callers that found this map before the erase may still
    // use it.
    if (dropped) {
        std::lock_guard<std::mutex> lock(dropped->mutex);
        for (const auto& kv : dropped->handles) drop(*kv.second);
    }
    // No map means all kinds were off, so only the endings remain.
    if (!map) {
        send_subscribe_endings(device.id(), endings);
        return;
    }
    std::unique_lock<std::mutex> lock(map->mutex);
    // Names double as map keys, and type is make_subscribe_event's type: 1 Catalog, 2 Alarm, 3
    // MobilePosition.
    const struct {
        const char* name;
        int32_t type;
        bool wanted;
    } kinds[] = {{"Catalog", 1, device.catalog_subscribe()},
                 {"Alarm", 2, device.alarm_subscribe()},
                 {"MobilePosition", 3, device.position_subscribe()}};
    for (const auto& kind : kinds) {
        auto it = map->handles.find(kind.name);
        if (kind.wanted) {
            if (it == map->handles.end()) {
                map->handles[kind.name] =
                    std::make_shared<GbsClientSubscribeHandle>(kind.type, device.id(), kind.name);
            }
        } else if (it != map->handles.end()) {
            drop(*it->second);
            map->handles.erase(it);
        }
    }
    lock.unlock();
    send_subscribe_endings(device.id(), endings);
}

// Runs at each keepalive and after update_device. A handle not in progress whose expiry has passed
// (0 after a reset) gets an initial SUBSCRIBE; one with less than kSubscribeRefreshMs left gets a
// refresh in its dialog. Example: expire_ms 1,600,000 at now 1,460,000 leaves 140 s, under 150 s,
// so a refresh goes; at now 1,601,000 a new subscription is made.
void GbsDeviceManager::_judge_subscribe(const std::string& device_id) {
    auto status = device_status_manager.get_device_status(device_id);
    if (!status) return;
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return;
    // The place the device is registered at now; new subscriptions are made there.
    const DevicePlace place = DevicePlace::of(*status);
    // Decided under the map's mutex, sent after it is released: the SIP stack has locks of its own.
    struct Send {
        std::shared_ptr<GbsClientSubscribeHandle> handle;
        bool initial;
        int did;                         // the dialog to remove (initial) or to refresh
        KqSipContext::WPtr did_context;  // the context that dialog belongs to
        std::string event;
    };
    std::vector<Send> sends;
    std::vector<SubscribeEnding> endings;
    const int64_t now = now_ms();
    {
        std::lock_guard<std::mutex> lock(map->mutex);
        for (auto& kv : map->handles) {
            GbsClientSubscribeHandle& handle = *kv.second;
            // At most one SUBSCRIBE in progress: a device that leaves them unanswered would otherwise get
            // one more with every keepalive.
            if (handle.in_progress) continue;
            // One made before the device registered elsewhere (its answer came after the registration)
            // ends where it was made and is made again here.
            leave_if_elsewhere(handle, place, &endings);
            if (now > handle.expire_ms) {
                // The old dialog and its context are saved before reset() clears them, to be
                // removed in the stack before the new SUBSCRIBE goes.
                const int old_did = handle.did;
                const KqSipContext::WPtr old_context = handle.place.context;
                unindex_subscribe(handle);
                handle.reset();
                handle.place = place;
                // sending marks a handle whose sid is still to be written outside the lock;
                // end_subscriptions and let_go_of_subscribes_in_progress leave such a handle
                // alone.
                handle.sending = true;
                handle.in_progress = true;
                sends.push_back(Send{kv.second, true, old_did, old_context, handle.event});
            } else if (handle.expire_ms - now < kSubscribeRefreshMs) {
                // A refresh needs a dialog; a handle without one waits until its expiry makes the
                // next send an initial one.
                if (handle.did < 1) {
                    CGLOG_WARN("SendSipSubscribe_refreshSubscribe did <= 0");
                    continue;
                }
                handle.in_progress = true;
                sends.push_back(Send{kv.second, false, handle.did, handle.place.context, handle.event});
            }
        }
        // subscribes_in_flight_ counts initial SUBSCRIBEs whose sid is not yet indexed; while it
        // is above 0, handle_subscription keeps answers with an unknown sid and no did match as
        // early answers.
        if (std::any_of(sends.begin(), sends.end(), [](const Send& s) { return s.initial; })) {
            std::lock_guard<std::mutex> index_lock(subscribe_index_mutex_);
            for (const auto& send : sends) subscribes_in_flight_ += send.initial ? 1 : 0;
        }
    }
    send_subscribe_endings(device_id, endings);
    for (const auto& send : sends) {
        const std::string body = subscribe_body(send.handle->name, device_id);
        if (!send.initial) {
            // The refresh goes in the dialog's own context; a non-zero result counts as not sent.
            const bool sent = !body.empty() && sender()->SendSipSubscribe_refreshSubscribe(
                                                   send.did_context, device_id, send.did, send.event, body,
                                                   kSubscribeExpires, {}) == 0;
            // A refresh that did not go out started no transaction: no end will come for it.
            if (!sent) {
                std::lock_guard<std::mutex> lock(map->mutex);
                // Only while the handle still holds that dialog: a handle reset meanwhile is not
                // touched.
                if (send.handle->did == send.did) send.handle->in_progress = false;
            }
            continue;
        }
        // An empty body sends nothing, not even the old dialog's removal, and sid stays -1, which
        // the steps below treat as not sent.
        int sid = -1;
        if (!body.empty()) {
            if (send.did > 0) sender()->SipSubscribeRemove(send.did_context, send.did);
            sid = sender()->SendSipSubscribe_InitialSubscribe(place.context, device_id, status->get_sip_uri(),
                                                              server()->getPlatformSipUri(place.context),
                                                              send.event, body, kSubscribeExpires, "", {});
        }
        std::unique_lock<std::mutex> lock(map->mutex);
        GbsClientSubscribeHandle& handle = *send.handle;
        handle.sending = false;
        // A handle dropped meanwhile keeps no index entry.
        auto it = map->handles.find(handle.name);
        const bool current = it != map->handles.end() && it->second == send.handle;
        // Only a handle still in the map under its name takes the sid.
        if (current) handle.sid = sid;
        // A SUBSCRIBE that did not go out started no transaction.
        handle.in_progress = current && sid > 0;
        bool early = false;
        SubscribeAnswer answer;
        // Dialogs of early answers that no handle holds: removed once the locks are released.
        std::vector<SubscribeAnswer> orphans;
        {
            std::lock_guard<std::mutex> index_lock(subscribe_index_mutex_);
            if (current && sid > 0) subscribe_by_sid_[sid] = SubscribeKey{handle.device_id, handle.name};
            // An answer that came before the sid was indexed is claimed here.
            auto found = early_subscribe_answers_.find(sid);
            if (sid > 0 && found != early_subscribe_answers_.end()) {
                early = true;
                answer = found->second;
                early_subscribe_answers_.erase(found);
            }
            // Once no send is in flight every early answer that had an owner has been claimed.
            if (--subscribes_in_flight_ == 0) {
                for (const auto& kv : early_subscribe_answers_) {
                    if (kv.second.did > 0 && subscribe_by_did_.count(kv.second.did) == 0)
                        orphans.push_back(kv.second);
                }
                early_subscribe_answers_.clear();
            }
        }
        // The early answer is applied as if it had been found by sid, which sets did and the
        // expiry.
        if (current && early) apply_subscribe_answer(handle, answer, false, now_ms());
        // Claimed, but the handle was dropped meanwhile or the answer ended it.
        if (early && answer.did > 0 && !(current && handle.did == answer.did)) orphans.push_back(answer);
        lock.unlock();
        // Removed only after both mutexes are released.
        for (const auto& orphan : orphans) sender()->SipSubscribeRemove(orphan.context, orphan.did);
    }
}

// Each body takes a fresh SN; any name other than Alarm or MobilePosition gets the catalog
// subscription query.
std::string GbsDeviceManager::subscribe_body(const std::string& name, const std::string& device_id) {
    const uint64_t sn = seq_generator.next();
    if (name == "Alarm") {
        XmlQuery<QueryAlarm> q;
        q.DeviceID = device_id;
        q.SN = sn;
        return q.to_string();
    }
    if (name == "MobilePosition") {
        XmlQuery<QueryMobilePosition> q;
        q.DeviceID = device_id;
        q.SN = sn;
        return q.to_string();
    }
    XmlQuery<QueryCatalogSubscribe> q;
    q.DeviceID = device_id;
    q.SN = sn;
    return q.to_string();
}

// Ends every handle of the device except those being sent: dialogs are collected as endings, with
// tell_device deciding whether the device is told, and each handle is unindexed and reset. Called
// with true on unregistration and false when the device went offline.
void GbsDeviceManager::end_subscriptions(const std::string& device_id, bool tell_device) {
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return;
    std::vector<SubscribeEnding> endings;
    {
        std::lock_guard<std::mutex> lock(map->mutex);
        for (auto& kv : map->handles) {
            GbsClientSubscribeHandle& handle = *kv.second;
            if (handle.sending) continue;  // its answer settles it
            // Its dialog ends now, in the stack as well (a device that never comes back would otherwise
            // leave it there for good); answers to the ending find no handle and change nothing. The
            // handle starts afresh, so the next heartbeat after a registration subscribes anew.
            if (handle.did > 0) {
                SubscribeEnding ending = forgotten(handle);
                ending.tell = tell_device;
                endings.push_back(ending);
            }
            unindex_subscribe(handle);
            handle.reset();
        }
    }
    send_subscribe_endings(device_id, endings);
}

// Called by handle_register after a registration is recorded.
void GbsDeviceManager::let_go_of_subscribes_in_progress(const std::string& device_id) {
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return;
    std::lock_guard<std::mutex> lock(map->mutex);
    for (auto& kv : map->handles) {
        // One still being sent has its sid written by its sender, after which its answer settles it.
        if (!kv.second->sending) kv.second->in_progress = false;
    }
}

// Ends a handle's transaction. A failed answer resets the handle, so the next keepalive subscribes
// afresh. A success found by sid takes the answer's did and indexes it; by_did means the handle
// already holds that did. The expiry is now plus answer.expires seconds: 600 at now 1,000,000
// gives 1,600,000. An expires below 1 is logged and leaves the old expiry.
void GbsDeviceManager::apply_subscribe_answer(GbsClientSubscribeHandle& handle, const SubscribeAnswer& answer,
                                              bool by_did, int64_t now) {
    // Its transaction has ended, however: the next keepalive may send again.
    handle.in_progress = false;
    if (!answer.ok) {
        unindex_subscribe(handle);
        handle.reset();
        return;
    }
    if (!by_did) {
        handle.did = answer.did;
        index_subscribe(handle);
    }
    if (answer.expires < 1) {
        CGLOG_ERROR("订阅响应expires<=0");
        return;
    }
    handle.expire_ms = now + static_cast<int64_t>(answer.expires) * 1000;
}

// Matches a SUBSCRIBE answer to its handle, first by did and then by sid. An unknown sid while
// initial sends are in flight, with no did match, is kept as an early answer for the sender to
// claim.
void GbsDeviceManager::handle_subscription(bool ok, const std::shared_ptr<KqSipEvent>& event) {
    SubscribeAnswer answer;
    answer.ok = ok;
    answer.did = event->getEventDid();
    answer.sid = event->getEventSid();
    answer.expires = event->getEventResponseExpires();
    answer.context = event->getSipContext();
    CGLOG_WARN("%s[did:%d,sid:%d,expires:%d]", ok ? "Succeed" : "Failed", answer.did, answer.sid,
               answer.expires);
    // Ids of 0 or below name no subscription: an answer without a dialog must not match every handle
    // that has none yet.
    SubscribeKey by_did;
    SubscribeKey by_sid;
    bool early = false;
    {
        std::lock_guard<std::mutex> lock(subscribe_index_mutex_);
        if (answer.did > 0) {
            auto it = subscribe_by_did_.find(answer.did);
            if (it != subscribe_by_did_.end()) by_did = it->second;
        }
        if (answer.sid > 0) {
            auto it = subscribe_by_sid_.find(answer.sid);
            if (it != subscribe_by_sid_.end()) {
                by_sid = it->second;
            } else if (subscribes_in_flight_ > 0 && by_did.device_id.empty()) {
                early_subscribe_answers_[answer.sid] = answer;
                early = true;
            }
        }
    }
    const int64_t now = now_ms();
    bool held = false;  // a handle holds the answer's dialog (still, or now)
    // The index may be stale by now: the handle is checked again under its map's mutex.
    auto resolve = [&](const SubscribeKey& key, bool match_did) {
        if (key.device_id.empty()) return;
        auto map = find_subscribe_map(key.device_id);
        if (!map) return;
        std::lock_guard<std::mutex> lock(map->mutex);
        auto it = map->handles.find(key.name);
        if (it == map->handles.end()) return;
        GbsClientSubscribeHandle& handle = *it->second;
        if (match_did) {
            if (handle.did == answer.did) apply_subscribe_answer(handle, answer, true, now);
        } else if (handle.sid == answer.sid && !(answer.did > 0 && handle.did == answer.did)) {
            apply_subscribe_answer(handle, answer, false, now);
        }
        held = held || (answer.did > 0 && handle.did == answer.did);
    };
    resolve(by_did, true);
    // The sid lookup is skipped when it names the same handle as the did lookup, so one answer is
    // not applied twice.
    if (by_sid.device_id != by_did.device_id || by_sid.name != by_did.name) resolve(by_sid, false);
    // A dialog that no subscription holds ends in the stack too: that of a refresh refused or not
    // answered (its handle starts afresh), or of a SUBSCRIBE whose handle was dropped or made anew
    // meanwhile. Nobody would remove it later. One waiting for its sender is settled there.
    if (answer.did > 0 && !held && !early) sender()->SipSubscribeRemove(answer.context, answer.did);
}

// Removes one kind's dialog and resets its handle; the handle stays in the map with its expiry
// back at 0, so the next keepalive subscribes again.
void GbsDeviceManager::_remove_subscribe(const std::string& device_id, const std::string& event_name) {
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return;
    int did = -1;
    KqSipContext::WPtr context;
    {
        std::lock_guard<std::mutex> lock(map->mutex);
        auto it = map->handles.find(event_name);
        if (it == map->handles.end()) return;
        did = it->second->did;
        context = it->second->place.context;
        unindex_subscribe(*it->second);
        it->second->reset();
    }
    if (did > 0) sender()->SipSubscribeRemove(context, did);
}

// Returns a copy made under the map's mutex, a snapshot the caller can read without it.
std::shared_ptr<GbsClientSubscribeHandle> GbsDeviceManager::subscribe_handle(const std::string& device_id,
                                                                             const std::string& name) {
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return nullptr;
    std::lock_guard<std::mutex> lock(map->mutex);
    auto it = map->handles.find(name);
    if (it == map->handles.end()) return nullptr;
    return std::make_shared<GbsClientSubscribeHandle>(*it->second);
}

// Announces NOTIFY_OFF for every stored channel of the device, from the copies channels_of makes.
void GbsDeviceManager::_notify_channel_off(const std::string& device_id) {
    for (const auto& channel : channels_of(device_id)) ChannelNotify::notify_channel(channel, NOTIFY_OFF);
}

// ---------------------------------------------------------------------------------------------------
// Queries

void GbsDeviceManager::send_dev_cmd(const std::string& device_id, const std::string& target_id,
                                    const std::string& command, jz::ResponseContext* context,
                                    google::protobuf::Closure* done, std::shared_ptr<void> held_while_sent) {
    // done runs on every early return through done_guard, until the response guard takes it.
    DoneGuard done_guard(done);
    auto status = device_status_manager.get_device_status(device_id);
    if (!status) {
        // Offline is code 8; the context is filled only when one is given.
        if (context) set_error(context, SStatus(8, "device offline"));
        return;
    }
    const uint64_t sn = seq_generator.next();
    std::string body;
    if (command == "Catalog") {
        XmlQuery<QueryCatalog> q;
        q.DeviceID = target_id;
        q.SN = sn;
        body = q.to_string();
    } else if (command == "DeviceInfo") {
        XmlQuery<QueryDeviceInfo> q;
        q.DeviceID = target_id;
        q.SN = sn;
        body = q.to_string();
    } else if (command == "DeviceStatus") {
        XmlQuery<QueryDeviceStatus> q;
        q.DeviceID = target_id;
        q.SN = sn;
        body = q.to_string();
    } else {
        // An unsupported command fails with code 2 and arms no timer or handler.
        if (context) set_error(context, SStatus(2, command + " is not support"));
        return;
    }
    // From here the guard holds done; guard->done is called by the timer, the handler or a failed
    // send.
    auto guard = std::make_shared<CatalogResponseGuard>(context, done_guard.release());
    if (command == "Catalog") {
        // A Catalog query starts from the stored channels, so those that no answer names can be
        // deleted once the answer is complete.
        for (const auto& channel : channels_of(device_id)) guard->add_channel(channel);
    }
    // The query is keyed by where it went (a channel query carries the channel id), so the Response
    // that completes it cancels exactly this timer.
    const std::string key = target_id;
    // On timeout the handler is removed and the request completes with code 22.
    timer_manager.add_sip_timer(key, sn, FLAGS_sip_response_timeout_ms, [this, sn, command, guard] {
        message_handler_manager.remove_handler(sn);
        KQLOG_WARN << "sip request timeout [CMD: " << command << ",SN:" << sn << "]";
        guard->done(SStatus(22, "sip request timeout"));
    });
    message_handler_manager.add_handler(sn, [this, device_id, key, sn, command, guard](
                                                const std::string& sender_id, const std::string& answer) {
        // Only the device that was asked may complete its query.
        if (sender_id != device_id) {
            CGLOG_WARN("Response SN:%llu from [%s], asked [%s]: ignored", static_cast<unsigned long long>(sn),
                       sender_id.c_str(), device_id.c_str());
            return false;
        }
        SStatus result;
        if (command == "Catalog") {
            result = _handle_message_catalog(sender_id, answer, guard);
        } else if (command == "DeviceInfo") {
            result = _handle_message_device_info(sender_id, answer);
        } else {
            result = _handle_message_device_status(sender_id, answer);
        }
        // Code 21 means more parts are expected: the handler stays and the timer keeps running.
        if (result.code() == 21) return false;
        timer_manager.remove_sip_timer(key, sn);
        guard->done(result);
        return true;
    });
    // The MESSAGE is signed with the device's key (a keyed device), whatever id the body targets.
    server()->send_message(status->get_sip_context(), device_id, status->get_sip_uri(), body,
                           query_send_closure(key, sn, guard, std::move(held_while_sent)));
}

std::shared_ptr<MessageClosure> GbsDeviceManager::query_send_closure(const std::string& timer_key, uint64_t sn,
                                                                     std::shared_ptr<ResponseContextGuard> guard,
                                                                     std::shared_ptr<void> held_while_sent) {
    // Runs only on a failed send: timer and handler are removed, and the request completes with
    // code 20 and the reason. held_while_sent lives as long as this closure.
    return failure_closure([this, timer_key, sn, guard = std::move(guard),
                            held_while_sent = std::move(held_while_sent)](const std::string& reason) {
        timer_manager.remove_sip_timer(timer_key, sn);
        message_handler_manager.remove_handler(sn);
        guard->done(SStatus(20, reason));
    });
}

void GbsDeviceManager::store_channel(const jz::GbsChannel& channel) {
    // In one step: every channel list asks for the catalog again, so lists run while rows are refreshed.
    DBImpl::constructor()->refresh_channel(channel);
}

// Items describing the device itself update its row. Every other item becomes a channel that is
// stored, announced with the event guard->check_channel gives (NOTIFY_ADD without a guard), and
// then announced as on or off by its Status. With a guard, parts are gathered until add_part finds
// the SumNum reached; until then the result is 21.
SStatus GbsDeviceManager::_handle_message_catalog(const std::string& device_id, const std::string& body,
                                                  const std::shared_ptr<CatalogResponseGuard>& guard) {
    XmlResponse<ResponseCatalog> doc;
    if (!read_response(doc, body)) {
        KQLOG_WARN << "parse_string fail:\n" << loggable_body(body);
        return SStatus(20, kUnreadable);
    }
    const std::string platform_id = server()->getPlatformDeviceId();
    for (const auto& item : doc.DeviceList) {
        if (item.DeviceID == device_id) {
            jz::GbsDevice record;
            record.set_id(item.DeviceID);
            record.set_name(item.Name);
            record.set_manufacturer(item.Manufacturer);
            record.set_model(item.Model);
            db()->update_device_catalog(record);
            continue;
        }
        jz::GbsChannel channel = catalog_item_to_channel(item, device_id, platform_id);
        CGLOG_INFO("message_catalog[%s]", loggable_row(channel).c_str());
        store_channel(channel);
        const NotifyEvent event = guard ? guard->check_channel(channel) : NOTIFY_ADD;
        ChannelNotify::notify_channel(channel, event);
        ChannelNotify::notify_channel(channel, item.Status == "ON" ? NOTIFY_ON : NOTIFY_OFF);
    }
    if (guard) {
        std::vector<std::string> ids;
        ids.reserve(doc.DeviceList.size());
        for (const auto& item : doc.DeviceList) ids.push_back(item.DeviceID);
        // Stored channels no item named are deleted only once the answer is complete by its count.
        if (guard->add_part(ids, doc.SumNum)) {
            guard->for_each_left([](const jz::GbsChannel& channel, NotifyEvent) {
                db()->remove_channel(channel);
                ChannelNotify::notify_channel(channel, NOTIFY_DEL);
            });
            return SStatus();
        }
        return SStatus(21, "continue");
    }
    return SStatus();
}

SStatus GbsDeviceManager::_handle_message_device_info(const std::string& device_id, const std::string& body) {
    XmlResponse<ResponseDeviceInfo> doc;
    if (!read_response(doc, body)) return SStatus(20, kUnreadable);
    const std::string id = doc.DeviceID;
    // An id that is not 20 characters long is rejected with -1 before anything changes.
    if (id.size() != 20) {
        CGLOG_ERROR("设备ID错误[%s]", id.c_str());
        return SStatus(-1, "设备ID错误");
    }
    // An answer about another id (a query sent to a channel) describes no device row of the sender.
    if (id != device_id) return SStatus();
    auto status = device_status_manager.get_device_status(id);
    if (!status) return SStatus(-1, "没有设备状态信息");
    // With a sink, the device's address, transport, status and register time come from its status,
    // and the rest from the answer.
    if (auto sink = event_sink()) {
        kestrolan::kq::GBDeviceInfo info;
        info.set_id(id);
        info.set_ip(status->get_ip());
        info.set_protocol(status->get_transport());
        info.set_port(status->get_port());
        info.set_status(status->get_status());
        info.set_name(doc.DeviceName);
        info.set_manufacturer(doc.Manufacturer);
        info.set_model(doc.Model);
        info.set_firmware(doc.Firmware);
        info.set_last_register_time(status->get_register_time());
        sink->gb_device_operation(info);
    }
    jz::GbsDevice record;
    record.set_id(id);
    record.set_name(doc.DeviceName);
    record.set_manufacturer(doc.Manufacturer);
    record.set_model(doc.Model);
    record.set_firmware(doc.Firmware);
    record.set_channel(static_cast<int32_t>(doc.Channel));
    return db()->update_device_info(record);
}

// Only checks that the answer reads as a DeviceStatus Response; nothing is stored.
SStatus GbsDeviceManager::_handle_message_device_status(const std::string&, const std::string& body) {
    XmlResponse<ResponseDeviceStatus> doc;
    if (!read_response(doc, body)) return SStatus(20, kUnreadable);
    return SStatus();
}

SStatus GbsDeviceManager::_handle_message_device_control(const std::string&, const std::string& body) {
    XmlResponse<ResponseDeviceControl> doc;
    if (!doc.from_string(body) || doc.Result == "OK") return SStatus();
    return SStatus(20, "sip response result fail");
}

// ---------------------------------------------------------------------------------------------------
// Catalog notifications

bool GbsDeviceManager::handle_notify(const std::shared_ptr<KqSipEvent>& event) {
    // Checks run in order: a body (400), an alive status (403), the message signature (401), the
    // registered source unless keyed (403), and a readable header (400). Only then is the
    // connection held; a root other than Notify returns true with no answer.
    const std::string id = event->getEventRequestFromUriUsername();
    std::string body;
    if (!event->getEventRequestBody(body) || body.empty()) {
        if (kNotifyLine.admit()) CGLOG_ERROR("body empty");
        server()->send_answer(event, 400, "");
        return false;
    }
    // Only a registered device may change its channels, and a keyed one only with a valid signature.
    auto status = device_status_manager.get_device_status(id);
    if (!status || !status->is_alive()) {
        server()->send_answer(event, 403, "");
        return false;
    }
    const SStatus signature = server()->check_message_auth(event);
    if (!signature.ok()) {
        if (kNotifyLine.admit()) CGLOG_WARN("NOTIFY of [%s] refused: %s", id.c_str(), signature.message().c_str());
        server()->send_answer(event, 401, "");
        return false;
    }
    std::string ip;
    uint16_t port = 0;
    event->getEventSource(ip, port);
    if (!from_registered_source(event, *status, ip, port)) {
        server()->send_answer(event, 403, "");
        return false;
    }
    XmlRoot header;
    if (!parse_manscdp_header(header, body)) {
        KQLOG_ERROR << "parse request xml fail, " << loggable_body(body);
        server()->send_answer(event, 400, "");
        return false;
    }
    hold_device_connection(event, status.get());
    if (header.getRoot() != "Notify") return true;
    if (header.getCmdType() == "Catalog") _handle_notify_catalog(id, body);
    server()->send_answer(event, 200, "");
    return true;
}

// Applies catalog change notifications by each item's Event: ADD and UPDATE store the row, DEL
// removes it, ON and OFF set its status, each followed by the matching notification; any other
// Event value changes nothing. An item naming a channel stored under another device is skipped.
void GbsDeviceManager::_handle_notify_catalog(const std::string& device_id, const std::string& body) {
    XmlNotify<NotifyCatalog> doc;
    if (!doc.from_string(body)) return;
    const std::string platform_id = server()->getPlatformDeviceId();
    for (const auto& item : doc.DeviceList) {
        if (item.DeviceID == doc.DeviceID) {
            // The device describes itself; a document naming another device changes no row.
            if (item.DeviceID != device_id) continue;
            jz::GbsDevice record;
            record.set_id(item.DeviceID);
            record.set_name(item.Name);
            record.set_manufacturer(item.Manufacturer);
            record.set_model(item.Model);
            db()->update_device_catalog(record);
            continue;
        }
        jz::GbsChannel channel = catalog_notify_item_to_channel(item, device_id, platform_id);
        CGLOG_INFO("notify_catalog[%s][%s]", item.Event.c_str(), loggable_row(channel).c_str());
        std::string owner;
        // An empty owner counts as the sender's.
        db()->get_channel_device_id(channel.id(), &owner);
        const bool foreign = !owner.empty() && owner != device_id;
        if (item.Event == "ADD" || item.Event == "UPDATE") {
            if (foreign) continue;
            store_channel(channel);
            ChannelNotify::notify_channel(channel, item.Event == "ADD" ? NOTIFY_ADD : NOTIFY_UPDATE);
        } else if (item.Event == "DEL") {
            if (foreign) continue;
            db()->remove_channel(channel);
            ChannelNotify::notify_channel(channel, NOTIFY_DEL);
        } else if (item.Event == "ON" || item.Event == "OFF") {
            if (foreign) continue;
            db()->set_channel_status(device_id, channel.id(), item.Event);
            ChannelNotify::notify_channel(channel, item.Event == "ON" ? NOTIFY_ON : NOTIFY_OFF);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Device operations and commands

SStatus GbsDeviceManager::query_device(const std::function<void(jz::GbsDevice&)>& fn,
                                       const DeviceQueryWhere& where) {
    return db()->query_devices([&fn](jz::GbsDevice& device) { fn(device); }, where);
}

SStatus GbsDeviceManager::remove_device(const std::string& device_id) {
    // Held across the online check and the deletion, so a REGISTER cannot land in between; an
    // online device is refused with code 9.
    std::lock_guard<AdaptiveMutex> lock(registry_mutex_);
    if (device_status_manager.get_device_status(device_id)) {
        return SStatus(9, "device online, forbidden be deleted");
    }
    // Channel deletions are announced from the stored rows before the device row goes; the status
    // is dropped only when the removal succeeds.
    for (const auto& channel : channels_of(device_id)) ChannelNotify::notify_channel(channel, NOTIFY_DEL);
    SStatus status = db()->remove_device(device_id);
    if (status.ok()) device_status_manager.remove_device_status(device_id);
    return status;
}

SStatus GbsDeviceManager::set_stream_mode(const std::string& device_id, const std::string& mode_name) {
    jz::StreamMode mode;
    // A name that is not a StreamMode enum name fails with code 2.
    if (!jz::StreamMode_Parse(mode_name, &mode)) return SStatus(2, "stream mode error");
    return db()->set_device_stream_mode(device_id, mode);
}

int32_t GbsDeviceManager::get_stream_mode(const std::string& device_id) {
    // Stays 0 unless the lookup writes a mode; the lookup's status is ignored.
    int32_t mode = 0;
    db()->get_device_stream_mode(device_id, &mode);
    return mode;
}

// Handles change first (kinds turned off end there). Then an online device's new or expired kinds
// are subscribed at once rather than at its next keepalive, and the flags are stored last.
SStatus GbsDeviceManager::update_device(const jz::GbsDevice& device) {
    _update_subscribe(device);
    if (device_status_manager.get_device_status(device.id())) _judge_subscribe(device.id());
    return db()->set_device_subscribe(device);
}

SStatus GbsDeviceManager::update_device_subscribe(std::string device_id) {
    jz::GbsDevice row;
    // -1 when no stored row has this id.
    if (!stored_device(device_id, &row)) return SStatus(-1, "未发现设备");
    return update_device(row);
}

SStatus GbsDeviceManager::ptz_control(const std::string& device_id, const std::string& channel_id, int32_t code,
                                      int32_t priority) {
    // make_ptz_cmd builds the 16-hex-digit command from the code.
    return ptz_operation(device_id, channel_id, make_ptz_cmd(code), priority);
}

SStatus GbsDeviceManager::ptz_operation(const std::string& device_id, const std::string& channel_id,
                                        const std::string& ptz, int32_t priority) {
    // When the channel id is given as the device id, the command goes to the device that owns that
    // channel; a failed lookup returns code 8, as for a device that is not registered.
    std::string target = device_id;
    if (device_id == channel_id && !db()->get_channel_device_id(channel_id, &target).ok()) {
        CGLOG_WARN("not device id");
        return SStatus(8, "device offline");  // no device to send it to, as for one not registered
    }
    auto status = device_status_manager.get_device_status(target);
    if (!status) {
        CGLOG_WARN("device offline");
        return SStatus(8, "device offline");
    }
    XmlControl<ControlDeviceControl> control;
    control.DeviceID = channel_id;
    control.SN = seq_generator.next();
    control.PTZCmd = ptz;
    control.Info.ControlPriority = static_cast<uint32_t>(priority);
    // Sent with no closure and no handler, so success means only that the MESSAGE was handed to
    // the server.
    server()->send_message(status->get_sip_context(), target, status->get_sip_uri(), control.to_string(),
                           nullptr);
    return SStatus();
}

// done hears once: kOffline without a status, kUnanswered on timeout or on a failed send with no
// answer, kRefused on a failed send with an answer or on a control answer
// _handle_message_device_control rejects, and kAccepted otherwise.
void GbsDeviceManager::broadcast(const std::string& talk_id, const std::string& device_id,
                                 const std::string& channel_id, BroadcastDone done) {
    // The answer, the Response and the timer may race; the talk hears from the first only.
    struct Once {
        std::atomic<bool> ran{false};
        BroadcastDone fn;
        void operator()(BroadcastResult result) {
            if (fn && !ran.exchange(true)) fn(result);
        }
    };
    auto finish = std::make_shared<Once>();
    finish->fn = std::move(done);
    auto status = device_status_manager.get_device_status(device_id);
    if (!status) {
        (*finish)(BroadcastResult::kOffline);
        return;
    }
    const uint64_t sn = seq_generator.next();
    XmlNotify<NotifyBroadcast> notify;
    notify.SN = sn;
    notify.SourceID = talk_id;
    notify.TargetID = channel_id;
    // Keyed by the channel, as the handler and the send closure remove it under that key.
    timer_manager.add_sip_timer(channel_id, sn, FLAGS_sip_response_timeout_ms, [this, sn, finish] {
        message_handler_manager.remove_handler(sn);
        CGLOG_WARN("sip request timeout");
        (*finish)(BroadcastResult::kUnanswered);
    });
    message_handler_manager.add_handler(
        sn, [this, device_id, channel_id, sn, finish](const std::string& sender_id, const std::string& answer) {
            if (sender_id != device_id) return false;
            const SStatus result = _handle_message_device_control(sender_id, answer);
            timer_manager.remove_sip_timer(channel_id, sn);
            (*finish)(result.ok() ? BroadcastResult::kAccepted : BroadcastResult::kRefused);
            return true;
        });
    server()->send_message(
        status->get_sip_context(), device_id, status->get_sip_uri(), notify.to_string(),
        std::make_shared<GbsMessageClosure>(
            [this, channel_id, sn, finish](bool ok, std::shared_ptr<KqSipEvent> answer) {
                if (ok) return;
                timer_manager.remove_sip_timer(channel_id, sn);
                message_handler_manager.remove_handler(sn);
                CGLOG_WARN("发送失败");
                (*finish)(answer ? BroadcastResult::kRefused : BroadcastResult::kUnanswered);
            },
            /*quiet_on_success=*/true));
}

// ---------------------------------------------------------------------------------------------------
// Record queries

namespace {

// Optional fields are copied only when non-empty, so q keeps its own values otherwise; the target
// is the channel and the SN is the fresh one.
XmlQuery<QueryRecordInfo> record_query_body(const XmlQuery<QueryRecordInfo>& given,
                                            const std::string& channel_id, uint64_t sn) {
    XmlQuery<QueryRecordInfo> q;
    q.DeviceID = channel_id;
    q.SN = sn;
    q.StartTime = given.StartTime;
    q.EndTime = given.EndTime;
    q.Secrecy = given.Secrecy;
    if (!given.Type.empty()) q.Type = given.Type;
    if (!given.FilePath.empty()) q.FilePath = given.FilePath;
    if (!given.Address.empty()) q.Address = given.Address;
    if (!given.IndistinctQuery.empty()) q.IndistinctQuery = given.IndistinctQuery;
    if (!given.RecorderID.empty()) q.RecorderID = given.RecorderID;
    return q;
}

}  // namespace

// Wraps the two times into a query with no other filters.
void GbsDeviceManager::channel_record_query(const std::string& device_id, const std::string& channel_id,
                                            const std::string& start_time, const std::string& end_time,
                                            jz::ChannelRecordQueryResponse* response,
                                            google::protobuf::Closure* done) {
    XmlQuery<QueryRecordInfo> query;
    query.StartTime = start_time;
    query.EndTime = end_time;
    channel_record_query(device_id, channel_id, query, response, done);
}

// Uses the same timer, handler and completion scheme as send_dev_cmd, keyed by the channel id,
// with records gathered in RecordInfoResponseGuard.
void GbsDeviceManager::channel_record_query(const std::string& device_id, const std::string& channel_id,
                                            const XmlQuery<QueryRecordInfo>& query,
                                            jz::ChannelRecordQueryResponse* response,
                                            google::protobuf::Closure* done) {
    KQLOG(KqLogWrapper::kV1) << "channel record query, dev_id: " << device_id << ", ch_id: " << channel_id;
    DoneGuard done_guard(done);
    auto status = device_status_manager.get_device_status(device_id);
    if (!status) {
        if (response) set_error(response->mutable_context(), SStatus(8, "device offline"));
        return;
    }
    const uint64_t sn = seq_generator.next();
    const std::string body = record_query_body(query, channel_id, sn).to_string();
    auto guard = std::make_shared<RecordInfoResponseGuard>(response, done_guard.release());
    timer_manager.add_sip_timer(channel_id, sn, FLAGS_sip_response_timeout_ms, [this, sn, guard] {
        message_handler_manager.remove_handler(sn);
        KQLOG_WARN << "QueryRecordInfo sip request timeout";
        guard->done(SStatus(22, "sip request timeout"));
    });
    message_handler_manager.add_handler(sn, [this, device_id, channel_id, sn, guard](
                                                const std::string& sender_id, const std::string& answer) {
        if (sender_id != device_id) return false;
        SStatus result = _handle_message_record_info(sender_id, answer, guard);
        if (result.code() == 21) return false;
        timer_manager.remove_sip_timer(channel_id, sn);
        guard->done(result);
        return true;
    });
    server()->send_message(status->get_sip_context(), device_id, status->get_sip_uri(), body,
                           query_send_closure(channel_id, sn, guard));
}

// The records of each part are added to the guard; the query is complete once record_count reaches
// SumNum or is negative. Example: with SumNum 250 and record_count at 100, 200 and 250 after three
// parts, the first two return 21 and the third completes.
SStatus GbsDeviceManager::_handle_message_record_info(const std::string&, const std::string& body,
                                                      const std::shared_ptr<RecordInfoResponseGuard>& guard) {
    XmlResponse<ResponseRecordInfo> doc;
    if (!read_response(doc, body)) return SStatus(20, kUnreadable);
    for (const auto& item : doc.RecordList) {
        jz::ChannelRecord record;
        record.set_deviceid(item.DeviceID);
        record.set_name(item.Name);
        record.set_filepath(item.FilePath);
        record.set_address(item.Address);
        record.set_starttime(item.StartTime);
        record.set_endtime(item.EndTime);
        record.set_secrecy(item.Secrecy);
        record.set_type(item.Type);
        record.set_recordid(item.RecordID);
        guard->add_record(record);
    }
    const int32_t n = guard->record_count();
    if (n < 0 || static_cast<uint32_t>(n) >= doc.SumNum) return SStatus();
    return SStatus(21, "continue");
}

// Starts a query whose answers RecordQueryStore collects under the returned request id, which
// channel_record_query_status polls. A failed send or a failed answer is written to the store,
// while a timeout only drops the handler. Offline is code 2 here.
SStatus GbsDeviceManager::channel_record_query_start(const std::string& device_id,
                                                     const std::string& channel_id,
                                                     const XmlQuery<QueryRecordInfo>& query,
                                                     kq::access::RecordOpResponse* response) {
    KQLOG(KqLogWrapper::kV1) << "channel record query, dev_id: " << device_id << ", ch_id: " << channel_id;
    auto status = device_status_manager.get_device_status(device_id);
    if (!status) {
        if (response) set_kq_access_error(response->mutable_context(), SStatus(2, "设备离线"));
        return SStatus(2, "下级国标已离线");
    }
    const uint64_t sn = seq_generator.next();
    const std::string body = record_query_body(query, channel_id, sn).to_string();
    // The store takes the SN cast to 32 bits.
    const std::string id = RecordQueryStore::instance().add(static_cast<int32_t>(sn), channel_id);
    if (response) response->set_request_id(id);
    timer_manager.add_sip_timer(channel_id, sn, FLAGS_sip_response_timeout_ms, [this, sn] {
        message_handler_manager.remove_handler(sn);
        KQLOG_WARN << "QueryRecordInfo sip request timeout";
    });
    message_handler_manager.add_handler(
        sn, [this, device_id, channel_id, sn, id](const std::string& sender_id, const std::string& answer) {
            if (sender_id != device_id) return false;
            SStatus result = _handle_message_record_store(sender_id, answer);
            if (result.code() == 21) return false;
            if (!result.ok()) RecordQueryStore::instance().set_status(id, result);
            timer_manager.remove_sip_timer(channel_id, sn);
            return true;
        });
    server()->send_message(status->get_sip_context(), device_id, status->get_sip_uri(), body,
                           failure_closure([this, channel_id, sn, id](const std::string&) {
                               timer_manager.remove_sip_timer(channel_id, sn);
                               message_handler_manager.remove_handler(sn);
                               RecordQueryStore::instance().set_status(id, SStatus(2, "发送失败"));
                           }));
    return SStatus();
}

// Complete when on_response says the store has it all; otherwise 21 keeps the handler for more
// parts.
SStatus GbsDeviceManager::_handle_message_record_store(const std::string&, const std::string& body) {
    XmlResponse<ResponseRecordInfo> doc;
    if (!read_response(doc, body)) return SStatus(20, kUnreadable);
    if (RecordQueryStore::instance().on_response(doc)) return SStatus();
    return SStatus(21, "continue");
}

// Each record the store holds is copied into the response with its file name, its path, and the
// start and duration in seconds that record_span computes; totals and progress come from the
// store.
SStatus GbsDeviceManager::channel_record_query_status(std::string query_id,
                                                      kq::access::RecordOpResponse* response) {
    RecordQueryProgress progress;
    SStatus status = RecordQueryStore::instance().progress(
        query_id, &progress, [response](const kq::access::GBRecordInfo& info) {
            kq::access::Record* record = response->add_record();
            *record->mutable_gbs_record_info() = info;
            record->set_filename(info.name());
            record->set_path(info.filepath());
            std::string start;
            int32_t duration = 0;
            record_span(info.starttime(), info.endtime(), &start, &duration);
            record->set_start_time(start);
            record->set_duration_s(duration);
        });
    response->set_request_id(query_id);
    response->set_total(static_cast<uint32_t>(progress.total));
    response->set_count(static_cast<uint32_t>(progress.received));
    response->set_progress(progress.ratio);
    response->set_done(progress.finished);
    return status;
}

SStatus GbsDeviceManager::channel_record_query_stop(const std::string& query_id) {
    return RecordQueryStore::instance().remove(query_id);
}
