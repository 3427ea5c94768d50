// The device manager behind a real SIP context on loopback: GbsServer routes what a plain UDP socket
// (the device) sends, and the device answers what the manager asks.
#include <gflags/gflags.h>
#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "../sip/sip_test_util.h"
#include "../sip/tcp_peer.h"
#include "../sip/udp_peer.h"
#include "cache/db_impl.h"
#include "common/jz_time.h"
#include "gbs/ChannelNotify.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsServer.h"
#include "runtime/task_pool.h"
#include "sip/KqSipContextManager.h"
#include "sip/KqSipSender.h"
#include "sipstack/raw_headers.h"
#include "unit/sipstack/stack_probe.h"

DECLARE_int32(talk_port);
DECLARE_int32(sip_t1_ms);

namespace {

using std::chrono::milliseconds;

const char kPlatform[] = "34020000002000000001";

GbsDeviceManager* manager() { return GbsDeviceManager::constructor(); }
DB* db() { return DBImpl::constructor(); }

template <typename Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// A fresh 20-character device id per use, so tests sharing the process-wide manager never meet.
std::string next_device_id() {
    static std::atomic<int> n{100};
    char text[24];
    std::snprintf(text, sizeof text, "3402000000132%07d", n++);
    return text;
}

class Done : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

// Channel changes as published, for the channels of one device.
class Listener : public NotifyBase {
public:
    explicit Listener(std::string device_id) : device_id_(std::move(device_id)) {
        ChannelNotify::add_listener(this);
    }
    ~Listener() { ChannelNotify::remove_listener(this); }
    void on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) override {
        if (channel.device_id() != device_id_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(channel.id() + ":" + ChannelNotify::notify_event_name(event));
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    bool has(const std::string& what) {
        auto s = seen();
        return std::find(s.begin(), s.end(), what) != s.end();
    }

private:
    std::string device_id_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// One simulated device: a UDP socket (or a TCP connection of its own) that sends requests to the
// gateway's context and answers its requests.
class Device {
public:
    // `gateway_port`: the gateway's UDP port, or with `tcp` its TCP port.
    Device(std::string id, uint16_t gateway_port, bool tcp = false)
        : id(std::move(id)),
          gateway_port_(gateway_port),
          tcp_(tcp ? std::make_unique<TcpPeer>(gateway_port) : nullptr) {}

    bool over_tcp() const { return tcp_ != nullptr; }
    // The device's source port.
    uint16_t port() const { return tcp_ ? tcp_->local_port() : peer.port(); }
    std::string via() const {
        return std::string("Via: SIP/2.0/") + (tcp_ ? "TCP" : "UDP") + " 127.0.0.1:" + std::to_string(port());
    }

    std::string request(const std::string& method, const std::string& body, const std::string& extra = "") {
        const int n = ++seq_;
        const std::string tag = id.substr(16) + std::to_string(n);
        const std::string text =
            method + " sip:" + kPlatform + "@127.0.0.1:" + std::to_string(gateway_port_) + " SIP/2.0\n" +
            via() + ";rport;branch=z9hG4bK" + tag + "b\nFrom: <sip:" + id + "@3402000000>;tag=" + tag +
            "\nTo: <sip:" + kPlatform + "@3402000000>\nCall-ID: " + tag + "c" + id + "\nCSeq: 20 " + method +
            "\nMax-Forwards: 70\n" + extra + "Content-Type: Application/MANSCDP+xml\nContent-Length: " +
            std::to_string(body.size() + std::count(body.begin(), body.end(), '\n')) + "\n\n" + body;
        send(text);
        return text;
    }

    // The final status of the gateway's answer to our last request; 0 when none came.
    int answer_status(int timeout_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text;
            osip_message_t* m = receive_message(50, &text);
            if (!m) continue;
            if (MSG_IS_RESPONSE(m)) {
                const int status = m->status_code;
                osip_message_free(m);
                return status;
            }
            stash(m, text);
        }
        return 0;
    }

    // The next request of that method from the gateway (kept text in `text`); false after the timeout.
    bool next_request(const std::string& method, std::string& text, int timeout_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto it = requests_.begin(); it != requests_.end(); ++it) {
                    if (it->first == method) {
                        text = it->second;
                        requests_.erase(it);
                        return true;
                    }
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::string received;
            osip_message_t* m = receive_message(50, &received);
            if (m && MSG_IS_REQUEST(m)) {
                stash(m, received);
            } else if (m) {
                osip_message_free(m);
            }
        }
    }

    // Answers a received request with `status` and optional extra headers.
    void answer(const std::string& request_text, int status, const std::string& extra = "") {
        auto raw = sipstack::RawHeaders::parse(request_text);
        std::string out = "SIP/2.0 " + std::to_string(status) + (status < 300 ? " OK" : " Refused") + "\n";
        for (const auto& h : raw.all())
            if (sipstack::header_name_equals(h.name, "Via")) out += "Via: " + h.value + "\n";
        out += "From: " + raw.get("From") + "\nTo: " + raw.get("To") + ";tag=dv" + id.substr(16) +
               "\nCall-ID: " + raw.get("Call-ID") + "\nCSeq: " + raw.get("CSeq") + "\n" + extra +
               "Contact: <sip:" + id + "@127.0.0.1:" + std::to_string(port()) + ">\nContent-Length: 0\n\n";
        send(out);
    }

    const std::string id;
    UdpPeer peer;

private:
    void send(const std::string& text) {
        if (tcp_) {
            tcp_->send(text);
        } else {
            peer.send_to(gateway_port_, text);
        }
    }

    // The next message that is not a provisional answer, parsed, its text in `text`; null after the
    // timeout.
    osip_message_t* receive_message(int timeout_ms, std::string* text) {
        if (!tcp_) {
            osip_message_t* m = peer.receive_message(timeout_ms);
            *text = peer.last_text;
            return m;
        }
        for (;;) {
            *text = tcp_->receive(timeout_ms);
            if (text->empty()) return nullptr;
            osip_message_t* m = nullptr;
            osip_message_init(&m);
            if (osip_message_parse(m, text->data(), text->size()) != 0) {
                osip_message_free(m);
                return nullptr;
            }
            if (MSG_IS_RESPONSE(m) && m->status_code < 200) {
                osip_message_free(m);
                continue;
            }
            return m;
        }
    }

    // A request the gateway sent again before our answer reached it is not a new one: like a device's
    // own transactions, the copies are dropped.
    void stash(osip_message_t* m, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (received_.insert(text).second) requests_.emplace_back(m->sip_method ? m->sip_method : "", text);
        osip_message_free(m);
    }

    uint16_t gateway_port_;
    std::unique_ptr<TcpPeer> tcp_;
    int seq_ = 0;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> requests_;
    std::set<std::string> received_;
};

std::string body_of(const std::string& sip_text) {
    const size_t at = sip_text.find("\r\n\r\n");
    return at == std::string::npos ? "" : sip_text.substr(at + 4);
}

uint64_t sn_of(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("<SN>(\\d+)</SN>"))) return 0;
    return std::stoull(m[1]);
}

// A one-document Response: CmdType, SN, DeviceID, then `fields` as given.
std::string response_doc(const std::string& cmd_type, uint64_t sn, const std::string& device_id,
                         const std::string& fields) {
    return "<?xml version=\"1.0\"?><Response><CmdType>" + cmd_type + "</CmdType><SN>" + std::to_string(sn) +
           "</SN><DeviceID>" + device_id + "</DeviceID>" + fields + "</Response>";
}

std::string keepalive(const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>5</SN>\n"
           "<DeviceID>" +
           id + "</DeviceID>\n<Status>OK</Status>\n</Notify>\n";
}

std::string catalog_part(const std::string& device_id, uint64_t sn, int sum,
                         const std::vector<std::pair<std::string, std::string>>& items) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>" +
        std::to_string(sn) + "</SN>\n<DeviceID>" + device_id + "</DeviceID>\n<SumNum>" + std::to_string(sum) +
        "</SumNum>\n<DeviceList Num=\"" + std::to_string(items.size()) + "\">\n";
    for (const auto& item : items) {
        body += "<Item>\n<DeviceID>" + item.first + "</DeviceID>\n<Name>" + item.second +
                "</Name>\n<ParentID>" + device_id + "</ParentID>\n<Status>ON</Status>\n</Item>\n";
    }
    return body + "</DeviceList>\n</Response>\n";
}

std::string record_part(const std::string& channel_id, uint64_t sn, int sum, int count, int first) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>\n<CmdType>RecordInfo</CmdType>\n<SN>" +
        std::to_string(sn) + "</SN>\n<DeviceID>" + channel_id + "</DeviceID>\n<SumNum>" +
        std::to_string(sum) + "</SumNum>\n<RecordList Num=\"" + std::to_string(count) + "\">\n";
    for (int i = 0; i < count; ++i) {
        body +=
            "<Item>\n<DeviceID>" + channel_id + "</DeviceID>\n<Name>r" + std::to_string(first + i) +
            "</Name>\n<StartTime>2024-01-01T10:00:00</StartTime>\n<EndTime>2024-01-01T11:00:00</EndTime>\n"
            "<Type>time</Type>\n</Item>\n";
    }
    return body + "</RecordList>\n</Response>\n";
}

// Channel `n` (0-99) of a device: an id no other device's channel shares.
std::string channel_of(const std::string& device_id, int n) {
    char text[24];
    std::snprintf(text, sizeof text, "%s131%s%02d", device_id.substr(0, 10).c_str(), device_id.substr(14, 5).c_str(), n);
    return text;
}

jz::GbsChannel stored_channel(const std::string& device_id, const std::string& id) {
    jz::GbsChannel c;
    c.set_device_id(device_id);
    c.set_id(id);
    db()->get_channel(&c);
    return c;
}

class DeviceManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(db()->init(jz::GbsDBParam()).ok());
        auto* contexts = KqSipContextManager::constructor();
        ASSERT_TRUE(contexts->create(17, 0).ok());
        auto context = contexts->findSipContext(17, 0).lock();
        ASSERT_TRUE(context);
        gateway_port = context->getStack()->port();
        ASSERT_TRUE(contexts->create(6, 0).ok());
        auto tcp_context = contexts->findSipContext(6, 0).lock();
        ASSERT_TRUE(tcp_context);
        gateway_tcp_port = tcp_context->getStack()->port();
        kestrolan::kq::GBConfigInfo config;
        config.set_id(kPlatform);
        config.set_private_ip("127.0.0.1");
        ASSERT_TRUE(GbsServer::constructor()->start(config).ok());
        ASSERT_TRUE(manager()->timers().start().ok());
    }

    static void TearDownTestSuite() {
        // Queries that registrations scheduled must not start while the process tears down.
        manager()->timers().stop();
        // Nor are SIP events handled (or logged) while it exits.
        KqSipContextManager::constructor()->stop_contexts();
        runtime::wait_tasks_idle(5000);
    }

    void SetUp() override {
        saved_timeout_ = FLAGS_sip_response_timeout_ms;
        now_ms = 1700000000000;
        manager()->set_clock([] { return now_ms.load(); });
    }
    void TearDown() override {
        // Answers still being handled on background tasks finish before the next test (or exit).
        runtime::wait_tasks_idle(5000);
        // Only a test that changed it puts it back: queries of a test that sent many may still be
        // waiting for their answers on tasks that read it.
        if (FLAGS_sip_response_timeout_ms != saved_timeout_) FLAGS_sip_response_timeout_ms = saved_timeout_;
        manager()->set_clock([]() -> int64_t { return nowMs(0); });
    }

    // A stored, registered device (without the queries that follow a REGISTER).
    std::unique_ptr<Device> online_device(bool catalog_subscribe = false) {
        auto device = std::make_unique<Device>(next_device_id(), gateway_port);
        jz::GbsDevice row;
        row.set_id(device->id);
        row.set_catalog_subscribe(catalog_subscribe);
        EXPECT_TRUE(db()->add_device(row).ok());
        manager()->_update_subscribe(row);
        manager()->status_manager().update_device_status(
            device->id, "127.0.0.1", device->peer.port(), 3600,
            KqSipContextManager::constructor()->findSipContext(17, 0));
        return device;
    }

    // A REGISTER of the device that passed authentication, handed to the manager as the server does,
    // from the context of the device's transport.
    static void register_device(Device& device, int32_t expires) {
        const std::string text = "REGISTER sip:" + std::string(kPlatform) + "@3402000000 SIP/2.0\n" +
                                 device.via() + ";branch=z9hG4bKr" + device.id + std::to_string(expires) +
                                 "\nFrom: <sip:" + device.id + "@3402000000>;tag=r\nTo: <sip:" + device.id +
                                 "@3402000000>\nCall-ID: r" + device.id +
                                 "\nCSeq: 1 REGISTER\nContent-Length: 0\n\n";
        auto event =
            make_event(sipstack::EventType::kMessageNew, text, "", true,
                       KqSipContextManager::constructor()->findSipContext(device.over_tcp() ? 6 : 17, 0));
        EXPECT_TRUE(
            manager()->handle_register(event, "127.0.0.1", device.port(), expires, jz::AUTH_TYPE_DIGEST));
    }

    // Sends the device a query (Catalog, DeviceInfo, DeviceStatus), takes and accepts its MESSAGE;
    // its SN, 0 when none came.
    static uint64_t start_query(Device& device, const char* command, jz::ResponseContext* context, Done* done) {
        manager()->send_dev_cmd(device.id, device.id, command, context, done);
        std::string query;
        if (!device.next_request("MESSAGE", query)) return 0;
        device.answer(query, 200);
        return sn_of(query);
    }

    // Sends a keepalive and answers the SUBSCRIBE it brings about with 200; its text, "" when none came.
    static std::string subscribed_on_keepalive(Device& device) {
        device.request("MESSAGE", keepalive(device.id));
        EXPECT_EQ(device.answer_status(), 200);
        std::string subscribe;
        if (!device.next_request("SUBSCRIBE", subscribe, 2000)) return "";
        device.answer(subscribe, 200, "Expires: 600\n");
        return subscribe;
    }

    // Sends `count` keepalives, each answered 200, and collects the SUBSCRIBEs they brought about
    // (retransmissions are not new ones).
    static std::vector<std::string> subscribes_after_keepalives(Device& device, int count) {
        for (int i = 0; i < count; ++i) {
            device.request("MESSAGE", keepalive(device.id));
            EXPECT_EQ(device.answer_status(), 200);
        }
        std::vector<std::string> out;
        std::string subscribe;
        while (device.next_request("SUBSCRIBE", subscribe, 300)) out.push_back(subscribe);
        return out;
    }

    static jz::GbsDevice row_of(const std::string& id) {
        jz::GbsDevice out;
        DeviceQueryWhere where;
        where.id = id;
        db()->query_devices(
            [&](jz::GbsDevice& d) {
                if (d.id() == id) out = d;
            },
            where);
        return out;
    }

    static uint16_t gateway_port;
    static uint16_t gateway_tcp_port;
    // The manager's clock in these tests. Static: a handler still running on a SIP thread when a test
    // ends may read it after the test's fixture is gone.
    static std::atomic<int64_t> now_ms;
    int32_t saved_timeout_ = 0;
};

uint16_t DeviceManagerTest::gateway_port = 0;
uint16_t DeviceManagerTest::gateway_tcp_port = 0;
std::atomic<int64_t> DeviceManagerTest::now_ms{0};

TEST_F(DeviceManagerTest, MessageRouting) {
    auto device = online_device();
    const std::string other = next_device_id();
    jz::GbsDevice other_row;
    other_row.set_id(other);
    ASSERT_TRUE(db()->add_device(other_row).ok());
    db()->set_device_offline(other);

    struct Case {
        const char* name;
        std::string body;
        int status;  // 0: no answer
    } cases[] = {
        {"keepalive", keepalive(device->id), 200},
        {"keepalive naming another device", keepalive(other), 200},
        {"other Notify", "<?xml version=\"1.0\"?><Notify><CmdType>Alarm</CmdType><SN>3</SN></Notify>", 200},
        {"Response without handler",
         "<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>999999</SN>"
         "</Response>",
         200},
        {"Query root", "<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType><SN>3</SN></Query>", 0},
        {"malformed", "<Notify><CmdType>Keepalive</CmdType>", 400},
        {"empty body", "", 400},
    };
    for (const auto& c : cases) {
        device->request("MESSAGE", c.body);
        EXPECT_EQ(device->answer_status(c.status ? 3000 : 400), c.status) << c.name;
    }
    EXPECT_TRUE(row_of(device->id).online());
    EXPECT_FALSE(row_of(device->id).last_keepalive_at().empty());
    // The keepalive that named another device changed nobody else's row.
    EXPECT_FALSE(row_of(other).online());
    EXPECT_TRUE(row_of(other).last_keepalive_at().empty());

    // A device without a status is refused and not revived.
    Device stranger(other, gateway_port);
    stranger.request("MESSAGE", keepalive(other));
    EXPECT_EQ(stranger.answer_status(), 403);
    EXPECT_FALSE(manager()->status_manager().get_device_status(other));
}

TEST_F(DeviceManagerTest, SubscriptionSentOnHeartbeatAndRefreshedInItsLast150s) {
    auto device = online_device(true);
    device->request("MESSAGE", keepalive(device->id));
    ASSERT_EQ(device->answer_status(), 200);
    std::string subscribe;
    ASSERT_TRUE(device->next_request("SUBSCRIBE", subscribe));
    auto raw = sipstack::RawHeaders::parse(subscribe);
    const std::string event = raw.get("Event");
    EXPECT_TRUE(std::regex_match(event, std::regex("Catalog;id=\\d+"))) << event;
    EXPECT_GE(std::stoi(event.substr(event.find('=') + 1)), 1001);
    EXPECT_EQ(raw.get("Expires"), "600");
    EXPECT_NE(body_of(subscribe).find("<CmdType>Catalog</CmdType>"), std::string::npos);

    device->answer(subscribe, 200, "Expires: 600\n");
    ASSERT_TRUE(eventually([&] {
        auto h = manager()->subscribe_handle(device->id, "Catalog");
        return h && h->expire_ms == now_ms.load() + 600000;
    }));
    EXPECT_GT(manager()->subscribe_handle(device->id, "Catalog")->did, 0);

    // 450 s later 150 s are left: no refresh yet.
    now_ms += 450000;
    device->request("MESSAGE", keepalive(device->id));
    ASSERT_EQ(device->answer_status(), 200);
    std::string refresh;
    EXPECT_FALSE(device->next_request("SUBSCRIBE", refresh, 400));

    // One millisecond later the heartbeat refreshes in the dialog, with the same Event.
    now_ms += 1;
    device->request("MESSAGE", keepalive(device->id));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(device->next_request("SUBSCRIBE", refresh));
    auto refreshed = sipstack::RawHeaders::parse(refresh);
    EXPECT_EQ(refreshed.get("Event"), event);
    EXPECT_EQ(refreshed.get("Call-ID"), raw.get("Call-ID"));
    device->answer(refresh, 200, "Expires: 600\n");
    ASSERT_TRUE(eventually([&] {
        return manager()->subscribe_handle(device->id, "Catalog")->expire_ms == now_ms.load() + 600000;
    }));
}

TEST_F(DeviceManagerTest, FailedSubscriptionResetsOnlyItsOwnHandle) {
    auto a = online_device(true);
    auto b = online_device(true);
    std::string sub_a, sub_b;
    a->request("MESSAGE", keepalive(a->id));
    ASSERT_EQ(a->answer_status(), 200);
    ASSERT_TRUE(a->next_request("SUBSCRIBE", sub_a));
    b->request("MESSAGE", keepalive(b->id));
    ASSERT_EQ(b->answer_status(), 200);
    ASSERT_TRUE(b->next_request("SUBSCRIBE", sub_b));
    // The sid is recorded once the send has returned, which may be after the device has the request.
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(a->id, "Catalog")->sid > 0; }));
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(b->id, "Catalog")->sid > 0; }));
    const auto before_a = manager()->subscribe_handle(a->id, "Catalog");
    const auto before_b = manager()->subscribe_handle(b->id, "Catalog");

    a->answer(sub_a, 403);
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(a->id, "Catalog")->sid == -1; }));
    EXPECT_NE(manager()->subscribe_handle(a->id, "Catalog")->event, before_a->event);
    const auto after_b = manager()->subscribe_handle(b->id, "Catalog");
    EXPECT_EQ(after_b->sid, before_b->sid);
    EXPECT_EQ(after_b->event, before_b->event);

    // The next heartbeat subscribes the reset handle anew, with a new Event id.
    a->request("MESSAGE", keepalive(a->id));
    ASSERT_EQ(a->answer_status(), 200);
    std::string again;
    ASSERT_TRUE(a->next_request("SUBSCRIBE", again));
    EXPECT_NE(sipstack::RawHeaders::parse(again).get("Event"),
              sipstack::RawHeaders::parse(sub_a).get("Event"));
}

// The gateway's UDP context with a short T1 while it lives: a request nobody answers times out after
// 64*T1.
class ShortSipTimeouts {
public:
    explicit ShortSipTimeouts(int t1_ms)
        : context_(KqSipContextManager::constructor()->findSipContext(17, 0).lock()) {
        context_->getStack()->set_t1(t1_ms);
    }
    ~ShortSipTimeouts() { context_->getStack()->set_t1(FLAGS_sip_t1_ms); }

private:
    std::shared_ptr<KqSipContext> context_;
};

// However many keepalives come while a SUBSCRIBE is in progress, none sends another; the first one
// after its end (an answer, a time-out) or after it was let go of (a registration, the device going
// offline) subscribes again, unless it was accepted.
TEST_F(DeviceManagerTest, OneSubscribeInProgressPerSubscription) {
    enum class End { kAccepted, kRefused, kTimedOut, kRegistered, kOffline };
    const struct {
        const char* name;
        End end;
        bool subscribes_again;
    } cases[] = {
        {"accepted", End::kAccepted, false},
        {"refused with 489", End::kRefused, true},
        {"timed out", End::kTimedOut, true},
        {"the device registered again", End::kRegistered, true},
        {"the device went offline and came back", End::kOffline, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this SUBSCRIBE may end by itself within the test: an unanswered one times out after
        // 1.28 s, the others after 32 s.
        std::unique_ptr<ShortSipTimeouts> timeouts;
        if (c.end == End::kTimedOut) timeouts = std::make_unique<ShortSipTimeouts>(20);
        auto device = online_device(true);
        auto handle = [&] { return manager()->subscribe_handle(device->id, "Catalog"); };
        const std::vector<std::string> first = subscribes_after_keepalives(*device, 10);
        ASSERT_EQ(first.size(), 1u) << "SUBSCRIBEs started by 10 keepalives";
        ASSERT_TRUE(eventually([&] { return handle()->sid > 0; }));
        EXPECT_TRUE(handle()->in_progress);
        switch (c.end) {
            case End::kAccepted:
                device->answer(first[0], 200, "Expires: 600\n");
                break;
            case End::kRefused:
                device->answer(first[0], 489);
                break;
            case End::kTimedOut:
                break;
            case End::kRegistered:
                register_device(*device, 3600);
                break;
            case End::kOffline:
                manager()->status_manager().remove_device_status(device->id);
                manager()->on_device_offline(device->id);
                manager()->status_manager().update_device_status(
                    device->id, "127.0.0.1", device->port(), 3600,
                    KqSipContextManager::constructor()->findSipContext(17, 0));
                break;
        }
        ASSERT_TRUE(eventually([&] { return !handle()->in_progress; }));
        const std::vector<std::string> then = subscribes_after_keepalives(*device, 3);
        ASSERT_EQ(then.size(), c.subscribes_again ? 1u : 0u);
        if (c.subscribes_again) {
            EXPECT_NE(sipstack::RawHeaders::parse(then[0]).get("Event"),
                      sipstack::RawHeaders::parse(first[0]).get("Event"));
        }
    }
}

// A refresh in progress holds back the next one, also once the subscription has expired meanwhile:
// the refresh's answer settles it.
TEST_F(DeviceManagerTest, OneRefreshInProgressEvenPastExpiry) {
    auto device = online_device(true);
    auto handle = [&] { return manager()->subscribe_handle(device->id, "Catalog"); };
    const std::string made = subscribed_on_keepalive(*device);
    ASSERT_FALSE(made.empty());
    ASSERT_TRUE(eventually([&] { return handle()->expire_ms == now_ms.load() + 600000; }));

    now_ms += 500000;  // 100 s left
    const std::vector<std::string> refreshes = subscribes_after_keepalives(*device, 10);
    ASSERT_EQ(refreshes.size(), 1u) << "refreshes started by 10 keepalives";
    EXPECT_EQ(sipstack::RawHeaders::parse(refreshes[0]).get("Call-ID"),
              sipstack::RawHeaders::parse(made).get("Call-ID"));
    now_ms += 200000;  // expired, the refresh still unanswered
    EXPECT_TRUE(subscribes_after_keepalives(*device, 3).empty());

    device->answer(refreshes[0], 200, "Expires: 600\n");
    ASSERT_TRUE(eventually([&] { return handle()->expire_ms == now_ms.load() + 600000; }));
    EXPECT_FALSE(handle()->in_progress);
    EXPECT_TRUE(subscribes_after_keepalives(*device, 3).empty());
}

// A SUBSCRIBE answer as the SIP layer hands it over: its ids and its Expires.
std::shared_ptr<KqSipEvent> subscribe_answer(int sid, int did, int expires) {
    const std::string response = "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKs\n"
                                 "From: <sip:a@b>;tag=1\nTo: <sip:c@d>;tag=2\nCall-ID: s\nCSeq: 1 SUBSCRIBE\n"
                                 "Expires: " +
                                 std::to_string(expires) + "\nContent-Length: 0\n\n";
    auto ev = std::make_unique<sipstack::Event>(sipstack::EventType::kSubscriptionAnswered);
    ev->sid = sid;
    ev->did = did;
    ev->set_message(sipstack::Part::kResponse, parse_sip(response));
    return std::make_shared<KqSipEvent>(std::weak_ptr<KqSipContext>(), std::move(ev));
}

TEST_F(DeviceManagerTest, SubscriptionAnswersReachOnlyTheHandleTheirIdsName) {
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(online_device(true));
        Device& d = *devices.back();
        d.request("MESSAGE", keepalive(d.id));
        ASSERT_EQ(d.answer_status(), 200);
        std::string subscribe;
        ASSERT_TRUE(d.next_request("SUBSCRIBE", subscribe));  // left unanswered: the test answers
        ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(d.id, "Catalog")->sid > 0; }));
    }
    auto handle = [&](int i) { return *manager()->subscribe_handle(devices[i]->id, "Catalog"); };
    const int sid0 = handle(0).sid, sid1 = handle(1).sid, sid2 = handle(2).sid;
    const int did2 = 900000000;  // far above any id the stack has handed out in this process
    const int64_t expires_at = now_ms.load() + 600000;

    struct Step {
        const char* name;
        bool ok;
        int sid, did;
        // Expected (sid, did, subscribed) of the three handles afterwards.
        int want_sid[3];
        int want_did[3];
        bool subscribed[3];
    } steps[] = {
        {"accepted, names device 2's sid and opens its dialog", true, sid2, did2,
         {sid0, sid1, sid2}, {-1, -1, did2}, {false, false, true}},
        {"failed without a dialog, names device 1's sid", false, sid1, 0,
         {sid0, -1, sid2}, {-1, -1, did2}, {false, false, true}},
        {"ids nobody holds", false, 900000001, 900000002,
         {sid0, -1, sid2}, {-1, -1, did2}, {false, false, true}},
        {"failed in device 2's dialog", false, 0, did2,
         {sid0, -1, -1}, {-1, -1, -1}, {false, false, false}},
    };
    for (const auto& step : steps) {
        manager()->handle_subscription(step.ok, subscribe_answer(step.sid, step.did, 600));
        for (int i = 0; i < 3; ++i) {
            const auto h = handle(i);
            EXPECT_EQ(h.sid, step.want_sid[i]) << step.name << ", device " << i;
            EXPECT_EQ(h.did, step.want_did[i]) << step.name << ", device " << i;
            EXPECT_EQ(h.expire_ms, step.subscribed[i] ? expires_at : 0) << step.name << ", device " << i;
        }
    }
}

TEST_F(DeviceManagerTest, RegisterIsAnsweredOnlyOnceRowAndStatusExist) {
    const std::string id = next_device_id();
    const std::string text = "REGISTER sip:" + std::string(kPlatform) +
                             "@3402000000 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKa" + id +
                             "\nFrom: <sip:" + id + "@3402000000>;tag=a\nTo: <sip:" + id +
                             "@3402000000>\nCall-ID: a" + id + "\nCSeq: 1 REGISTER\nContent-Length: 0\n\n";
    struct Seen {
        int answers = 0;
        bool status = false;
        bool row = false;
    };
    auto answer_checking = [&](Seen& seen) {
        return [&] {
            ++seen.answers;
            seen.status = manager()->status_manager().get_device_status(id) != nullptr;
            seen.row = row_of(id).id() == id;
        };
    };
    Seen registered;
    ASSERT_TRUE(manager()->handle_register(make_event(sipstack::EventType::kMessageNew, text), "127.0.0.1", 5999,
                                           3600, jz::AUTH_TYPE_DIGEST, answer_checking(registered)));
    EXPECT_EQ(registered.answers, 1);
    EXPECT_TRUE(registered.status);
    EXPECT_TRUE(registered.row);
    // An unregister is answered while the status is still there, then the status goes.
    Seen unregistered;
    ASSERT_TRUE(manager()->handle_register(make_event(sipstack::EventType::kMessageNew, text), "127.0.0.1", 5999,
                                           0, jz::AUTH_TYPE_DIGEST, answer_checking(unregistered)));
    EXPECT_EQ(unregistered.answers, 1);
    EXPECT_TRUE(unregistered.status);
    EXPECT_FALSE(manager()->status_manager().get_device_status(id));
}

// Unregistering ends the device's subscription in its dialog; after the next registration the first
// heartbeat subscribes afresh, in a new dialog.
TEST_F(DeviceManagerTest, UnregistrationEndsSubscriptionsAndTheNextRegistrationSubscribesAfresh) {
    Device device(next_device_id(), gateway_port);
    register_device(device, 3600);
    const std::string first = subscribed_on_keepalive(device);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(device.id, "Catalog")->did > 0; }));
    const auto first_headers = sipstack::RawHeaders::parse(first);

    register_device(device, 0);
    std::string ending;
    ASSERT_TRUE(device.next_request("SUBSCRIBE", ending));
    const auto ending_headers = sipstack::RawHeaders::parse(ending);
    EXPECT_EQ(ending_headers.get("Expires"), "0");
    EXPECT_EQ(ending_headers.get("Call-ID"), first_headers.get("Call-ID"));
    EXPECT_EQ(ending_headers.get("Event"), first_headers.get("Event"));
    device.answer(ending, 200, "Expires: 0\n");

    register_device(device, 3600);
    const std::string again = subscribed_on_keepalive(device);
    ASSERT_FALSE(again.empty()) << "no SUBSCRIBE after the registration";
    const auto again_headers = sipstack::RawHeaders::parse(again);
    EXPECT_EQ(again_headers.get("Expires"), "600");
    EXPECT_NE(again_headers.get("Call-ID"), first_headers.get("Call-ID"));
}

// A device that registers again over another transport or from another address: its subscription
// ends in its dialog where it was made (over UDP through the same port, at the address the device
// registered from now: its old one may be a NAT mapping gone), the first heartbeat at the new place
// subscribes there, and an unregistration ends that one alone, with no error. Over TCP a new
// connection from the same IP is no move: the subscription holds, in its dialog.
TEST_F(DeviceManagerTest, SubscriptionsFollowADeviceThatRegistersElsewhere) {
    const struct {
        const char* name;
        bool first_tcp;
        bool then_tcp;
        bool moved;
    } cases[] = {
        {"UDP, then TCP", false, true, true},
        {"UDP, then UDP from another port", false, false, true},
        {"TCP, then UDP", true, false, true},
        {"TCP, then TCP over a new connection", true, true, false},
    };
    auto header = [](const std::string& text, const char* name) {
        return sipstack::RawHeaders::parse(text).get(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Device first(next_device_id(), c.first_tcp ? gateway_tcp_port : gateway_port, c.first_tcp);
        register_device(first, 3600);
        const std::string made = subscribed_on_keepalive(first);
        ASSERT_FALSE(made.empty());
        ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(first.id, "Catalog")->did > 0; }));

        Device then(first.id, c.then_tcp ? gateway_tcp_port : gateway_port, c.then_tcp);
        register_device(then, 3600);
        std::string sent;
        if (c.moved) {
            Device& reached = !c.first_tcp && !c.then_tcp ? then : first;
            ASSERT_TRUE(reached.next_request("SUBSCRIBE", sent)) << "the old subscription was not ended";
            EXPECT_EQ(header(sent, "Expires"), "0");
            EXPECT_EQ(header(sent, "Call-ID"), header(made, "Call-ID"));
            reached.answer(sent, 200, "Expires: 0\n");
        } else {
            EXPECT_FALSE(first.next_request("SUBSCRIBE", sent, 300)) << sent;
        }

        // The first heartbeat from the new place subscribes there, unless the subscription holds.
        std::string current = made;
        if (c.moved) {
            current = subscribed_on_keepalive(then);
            ASSERT_FALSE(current.empty()) << "no SUBSCRIBE to the new place";
            EXPECT_EQ(header(current, "Expires"), "600");
            EXPECT_NE(header(current, "Call-ID"), header(made, "Call-ID"));
        } else {
            then.request("MESSAGE", keepalive(then.id));
            ASSERT_EQ(then.answer_status(), 200);
            EXPECT_FALSE(then.next_request("SUBSCRIBE", sent, 300)) << sent;
        }
        ASSERT_TRUE(eventually([&] {
            auto handle = manager()->subscribe_handle(first.id, "Catalog");
            return handle->did > 0 && handle->expire_ms > 0;
        }));

        // Unregistering ends the current subscription in its dialog (over TCP on the connection it was
        // made on), and nothing else.
        Device& holder = c.moved ? then : first;
        Device& other = c.moved ? first : then;
        register_device(then, 0);
        ASSERT_TRUE(holder.next_request("SUBSCRIBE", sent));
        EXPECT_EQ(header(sent, "Expires"), "0");
        EXPECT_EQ(header(sent, "Call-ID"), header(current, "Call-ID"));
        holder.answer(sent, 200, "Expires: 0\n");
        EXPECT_FALSE(other.next_request("SUBSCRIBE", sent, 300)) << sent;
        runtime::wait_tasks_idle(5000);
        for (const auto& record : logs.records()) {
            EXPECT_FALSE(record.severity >= google::GLOG_ERROR &&
                         record.text.find("ubscri") != std::string::npos)
                << record.text;
        }
    }
}

// The SUBSCRIBE made over UDP is answered only after the device has registered over TCP: the first
// heartbeat over TCP ends that subscription in its dialog over UDP and subscribes over TCP.
TEST_F(DeviceManagerTest, SubscriptionAnsweredAfterTheDeviceMovedEndsAtTheNextHeartbeat) {
    Device udp(next_device_id(), gateway_port);
    register_device(udp, 3600);
    udp.request("MESSAGE", keepalive(udp.id));
    ASSERT_EQ(udp.answer_status(), 200);
    std::string made;
    ASSERT_TRUE(udp.next_request("SUBSCRIBE", made));
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(udp.id, "Catalog")->sid > 0; }));

    Device tcp(udp.id, gateway_tcp_port, true);
    register_device(tcp, 3600);
    udp.answer(made, 200, "Expires: 600\n");
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(udp.id, "Catalog")->did > 0; }));

    const std::string again = subscribed_on_keepalive(tcp);
    ASSERT_FALSE(again.empty()) << "no SUBSCRIBE over TCP";
    std::string ending;
    ASSERT_TRUE(udp.next_request("SUBSCRIBE", ending)) << "the UDP subscription was not ended";
    const auto ending_headers = sipstack::RawHeaders::parse(ending);
    EXPECT_EQ(ending_headers.get("Expires"), "0");
    EXPECT_EQ(ending_headers.get("Call-ID"), sipstack::RawHeaders::parse(made).get("Call-ID"));
    EXPECT_NE(sipstack::RawHeaders::parse(again).get("Call-ID"), ending_headers.get("Call-ID"));
}

// Whatever ends a subscription on the gateway's side ends it in the SIP stack too, its dialog with it:
// a device whose refreshes all fail would otherwise leave one behind with every cycle, for good.
TEST_F(DeviceManagerTest, EndedSubscriptionLeavesNothingInTheStack) {
    enum class End {
        kRefused,
        kRefreshTimedOut,
        kExpired,
        kOffline,
        kUnregistered,
        kMoved,
        kTurnedOff,
        kLateAnswer
    };
    const struct {
        const char* name;
        End end;
        int status;  // kRefused: the refresh's answer
    } cases[] = {
        {"refresh refused 481", End::kRefused, 481},
        {"refresh refused 500 (the stack alone would keep it)", End::kRefused, 500},
        {"refresh timed out", End::kRefreshTimedOut, 0},
        {"expired, a new SUBSCRIBE in its place", End::kExpired, 0},
        {"the device went offline", End::kOffline, 0},
        {"the device unregistered", End::kUnregistered, 0},
        {"the device registered over TCP", End::kMoved, 0},
        {"the platform turned it off", End::kTurnedOff, 0},
        {"its first answer came after a new SUBSCRIBE replaced it", End::kLateAnswer, 0},
    };
    sipstack::Stack& stack = *KqSipContextManager::constructor()->findSipContext(17, 0).lock()->getStack();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ShortSipTimeouts> timeouts;
        if (c.end == End::kRefreshTimedOut) timeouts = std::make_unique<ShortSipTimeouts>(20);
        Device device(next_device_id(), gateway_port);
        register_device(device, 3600);
        auto handle = [&] { return manager()->subscribe_handle(device.id, "Catalog"); };
        std::string made;
        if (c.end == End::kLateAnswer) {
            // Unanswered while a registration lets go of it and the next heartbeat subscribes anew.
            device.request("MESSAGE", keepalive(device.id));
            ASSERT_EQ(device.answer_status(), 200);
            ASSERT_TRUE(device.next_request("SUBSCRIBE", made));
        } else {
            made = subscribed_on_keepalive(device);
            ASSERT_FALSE(made.empty());
            ASSERT_TRUE(eventually([&] { return handle()->did > 0; }));
        }
        ASSERT_TRUE(eventually([&] { return handle()->sid > 0; }));
        const int sid = handle()->sid;
        ASSERT_TRUE(sipstack::StackProbe::has_subscription(stack, sid));

        std::unique_ptr<Device> moved;
        std::string sent;
        switch (c.end) {
            case End::kRefused:
            case End::kRefreshTimedOut: {
                now_ms += 500000;  // 100 s left: the next heartbeat refreshes
                const std::vector<std::string> refreshes = subscribes_after_keepalives(device, 1);
                ASSERT_EQ(refreshes.size(), 1u);
                if (c.status > 0) device.answer(refreshes[0], c.status);
                break;
            }
            case End::kExpired:
                now_ms += 700000;
                ASSERT_EQ(subscribes_after_keepalives(device, 1).size(), 1u);
                break;
            case End::kOffline:
                manager()->status_manager().remove_device_status(device.id);
                manager()->on_device_offline(device.id);
                break;
            case End::kUnregistered:
                register_device(device, 0);
                ASSERT_TRUE(device.next_request("SUBSCRIBE", sent));  // Expires 0, in its dialog
                device.answer(sent, 200, "Expires: 0\n");
                break;
            case End::kMoved:
                moved = std::make_unique<Device>(device.id, gateway_tcp_port, true);
                register_device(*moved, 3600);
                ASSERT_TRUE(device.next_request("SUBSCRIBE", sent));  // Expires 0, in its dialog over UDP
                device.answer(sent, 200, "Expires: 0\n");
                break;
            case End::kTurnedOff: {
                jz::GbsDevice row;
                row.set_id(device.id);
                manager()->_update_subscribe(row);
                break;
            }
            case End::kLateAnswer:
                register_device(device, 3600);
                ASSERT_EQ(subscribes_after_keepalives(device, 1).size(), 1u);
                ASSERT_TRUE(eventually([&] { return handle()->sid > 0 && handle()->sid != sid; }));
                device.answer(made, 200, "Expires: 600\n");
                break;
        }
        EXPECT_TRUE(eventually([&] { return !sipstack::StackProbe::has_subscription(stack, sid); }))
            << "the stack still holds the subscription";
    }
}

// A registration keeps the alarm and position subscriptions the platform chose, handles included.
TEST_F(DeviceManagerTest, ReRegistrationKeepsAlarmAndPositionSubscriptions) {
    Device device(next_device_id(), gateway_port);
    jz::GbsDevice row;
    row.set_id(device.id);
    row.set_catalog_subscribe(true);
    row.set_alarm_subscribe(true);
    row.set_position_subscribe(true);
    ASSERT_TRUE(db()->add_device(row).ok());
    ASSERT_TRUE(manager()->update_device(row).ok());
    register_device(device, 3600);
    device.request("MESSAGE", keepalive(device.id));
    ASSERT_EQ(device.answer_status(), 200);
    std::set<std::string> events;
    for (int i = 0; i < 3; ++i) {
        std::string subscribe;
        ASSERT_TRUE(device.next_request("SUBSCRIBE", subscribe)) << i;
        events.insert(sipstack::RawHeaders::parse(subscribe).get("Event"));
        device.answer(subscribe, 200, "Expires: 600\n");
    }
    ASSERT_TRUE(eventually([&] {
        for (const char* name : {"Catalog", "Alarm", "MobilePosition"}) {
            auto handle = manager()->subscribe_handle(device.id, name);
            if (!handle || handle->did <= 0) return false;
        }
        return true;
    }));
    const int alarm_did = manager()->subscribe_handle(device.id, "Alarm")->did;

    register_device(device, 3600);
    for (const char* name : {"Catalog", "Alarm", "MobilePosition"}) {
        auto handle = manager()->subscribe_handle(device.id, name);
        ASSERT_TRUE(handle) << name;
        EXPECT_GT(handle->did, 0) << name;
    }
    EXPECT_EQ(manager()->subscribe_handle(device.id, "Alarm")->did, alarm_did);
    EXPECT_TRUE(row_of(device.id).alarm_subscribe());
    EXPECT_TRUE(row_of(device.id).position_subscribe());
}

// The device's row shows where it registered from last (address, port, transport), which is where the
// gateway sends to it: also after a registration from another port or over the other transport, and
// for a row the device service listed first with another address.
TEST_F(DeviceManagerTest, TheRowShowsWhereTheDeviceRegisteredFromLast) {
    const struct {
        const char* name;
        bool listed;  // stored before, as the device service lists it
        bool first_tcp;
        bool then_tcp;
    } cases[] = {
        {"UDP, then UDP from another port", false, false, false},
        {"UDP, then TCP", false, false, true},
        {"TCP, then UDP", false, true, false},
        {"listed elsewhere, then UDP from two ports", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device first(next_device_id(), c.first_tcp ? gateway_tcp_port : gateway_port, c.first_tcp);
        if (c.listed) {
            jz::GbsDevice row;
            row.set_id(first.id);
            row.set_remote_ip("10.1.2.3");
            row.set_remote_port(5060);
            row.set_transport_mode(jz::TRANSPORT_UDP);
            row.set_stream_mode(jz::STREAM_TCP_PASSIVE);
            ASSERT_TRUE(db()->add_device(row).ok());
        }
        Device then(first.id, c.then_tcp ? gateway_tcp_port : gateway_port, c.then_tcp);
        ASSERT_NE(first.port(), then.port());
        for (Device* device : {&first, &then}) {
            register_device(*device, 3600);
            const jz::GbsDevice row = row_of(device->id);
            EXPECT_EQ(row.remote_ip(), "127.0.0.1");
            EXPECT_EQ(row.remote_port(), device->port());
            EXPECT_EQ(row.transport_mode(), device->over_tcp() ? jz::TRANSPORT_TCP : jz::TRANSPORT_UDP);
            // What the device service chose stays.
            if (c.listed) {
                EXPECT_EQ(row.stream_mode(), jz::STREAM_TCP_PASSIVE);
            }
            auto status = manager()->status_manager().get_device_status(device->id);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->get_port(), device->port());
        }
        register_device(then, 0);
    }
}

// The sweep finds the device lapsed (its clock moved on), and before its offline action runs the
// device registers again: the action must leave the registered device online and its channels alone.
TEST_F(DeviceManagerTest, OfflineSweepSparesADeviceThatRegisteredMeanwhile) {
    Device device(next_device_id(), gateway_port);
    register_device(device, 3600);
    jz::GbsChannel channel;
    channel.set_device_id(device.id);
    channel.set_id(channel_of(device.id, 31));
    channel.set_status("ON");
    ASSERT_TRUE(db()->add_channel(channel).ok());
    Listener listener(device.id);
    auto& statuses = manager()->status_manager();
    int actions = 0;
    statuses.set_clock([] { return DeviceStatus::Clock::now() + std::chrono::hours(2); });
    statuses.set_offline_callback([&](const std::string& id) {
        // The sweep sees every device of the process as lapsed; only this one registers again.
        if (id == device.id) {
            ++actions;
            register_device(device, 3600);  // the REGISTER that slips in between decision and action
        }
        manager()->on_device_offline(id);
    });
    statuses.check_device();
    statuses.set_clock(nullptr);
    statuses.set_offline_callback(nullptr);

    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(statuses.get_device_status(device.id));
    EXPECT_TRUE(row_of(device.id).online());
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(listener.has(channel.id() + ":OFF"));

    // Without a registration in between, the same action takes the device offline.
    statuses.remove_device_status(device.id);
    manager()->on_device_offline(device.id);
    EXPECT_FALSE(row_of(device.id).online());
    ASSERT_TRUE(eventually([&] { return listener.has(channel.id() + ":OFF"); }));
}

// A repeated catalog part must not complete the answer early: the stored channels the later part names
// survive.
TEST_F(DeviceManagerTest, RepeatedCatalogPartLosesNoChannel) {
    auto device = online_device();
    const std::string a = channel_of(device->id, 11);
    const std::string b = channel_of(device->id, 12);
    const std::string c = channel_of(device->id, 13);
    const std::string d = channel_of(device->id, 14);
    for (const auto& id : {c, d}) {
        jz::GbsChannel row;
        row.set_device_id(device->id);
        row.set_id(id);
        row.set_status("ON");
        ASSERT_TRUE(db()->add_channel(row).ok());
    }
    Listener listener(device->id);
    jz::ResponseContext context;
    Done done;
    const uint64_t sn = start_query(*device, "Catalog", &context, &done);
    ASSERT_GT(sn, 0u);
    const std::string first = catalog_part(device->id, sn, 4, {{a, "a"}, {b, "b"}});
    for (int i = 0; i < 2; ++i) {
        device->request("MESSAGE", first);
        ASSERT_EQ(device->answer_status(), 200);
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(done.runs.load(), 0) << "completed on a repeated part";
    device->request("MESSAGE", catalog_part(device->id, sn, 4, {{c, "c"}, {d, "d"}}));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    for (const auto& id : {a, b, c, d}) EXPECT_EQ(stored_channel(device->id, id).id(), id) << id;
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(listener.has(c + ":DEL"));
    EXPECT_FALSE(listener.has(d + ":DEL"));
}

// What a catalog answer announces for each item, told apart by what the store held before the query.
TEST_F(DeviceManagerTest, CatalogAnswerClassifiesEachChange) {
    auto device = online_device();
    const std::string same = channel_of(device->id, 21);
    const std::string turns_on = channel_of(device->id, 22);
    const std::string turns_off = channel_of(device->id, 23);
    const std::string fresh = channel_of(device->id, 24);
    for (const auto& stored : {std::make_pair(same, "ON"), std::make_pair(turns_on, "OFF"),
                               std::make_pair(turns_off, "ON")}) {
        jz::GbsChannel row;
        row.set_device_id(device->id);
        row.set_id(stored.first);
        row.set_status(stored.second);
        ASSERT_TRUE(db()->add_channel(row).ok());
    }
    jz::GbsDevice online_row;
    online_row.set_id(device->id);
    ASSERT_TRUE(db()->set_device_online(online_row).ok());  // else the store reports its channels OFF
    Listener listener(device->id);
    jz::ResponseContext context;
    Done done;
    const uint64_t sn = start_query(*device, "Catalog", &context, &done);
    ASSERT_GT(sn, 0u);
    std::string body = catalog_part(device->id, sn, 4,
                                    {{same, "s"}, {turns_on, "n"}, {turns_off, "f"}, {fresh, "a"}});
    // catalog_part writes every item ON: this one reports OFF.
    const size_t at = body.find("<Status>ON</Status>", body.find(turns_off));
    body.replace(at, 19, "<Status>OFF</Status>");
    device->request("MESSAGE", body);
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    struct Case {
        std::string id;
        const char* announced;
        bool added;
    } cases[] = {{same, "UPDATE", false}, {turns_on, "ON", false}, {turns_off, "OFF", false}, {fresh, "ADD", true}};
    for (const auto& c : cases) {
        EXPECT_TRUE(eventually([&] { return listener.has(c.id + ":" + c.announced); })) << c.id;
        EXPECT_EQ(listener.has(c.id + ":ADD"), c.added) << c.id;
    }
}

TEST_F(DeviceManagerTest, CatalogInPartsMergesAndDeletesWhatWasNotNamed) {
    auto device = online_device();
    const std::string gone = device->id.substr(0, 17) + "901";
    const std::string kept = device->id.substr(0, 17) + "902";
    for (const auto& id : {gone, kept}) {
        jz::GbsChannel c;
        c.set_device_id(device->id);
        c.set_id(id);
        c.set_name("old name");
        c.set_status("OFF");
        ASSERT_TRUE(db()->add_channel(c).ok());
    }
    Listener listener(device->id);
    jz::ResponseContext context;
    Done done;
    const size_t timers_before = manager()->timers().size();
    const uint64_t sn = start_query(*device, "Catalog", &context, &done);
    ASSERT_GT(sn, 0u);

    const std::string added1 = device->id.substr(0, 17) + "903";
    const std::string added2 = device->id.substr(0, 17) + "904";
    device->request("MESSAGE", catalog_part(device->id, sn, 3, {{kept, "new name"}, {added1, "cam 3"}}));
    ASSERT_EQ(device->answer_status(), 200);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(done.runs.load(), 0) << "one part is still missing";
    EXPECT_EQ(stored_channel(device->id, gone).name(), "old name");

    device->request("MESSAGE", catalog_part(device->id, sn, 3, {{added2, "cam 4"}}));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(context.err_code(), 0) << context.err_msg();

    // The stored channel nobody named is gone and announced; the named one is refreshed.
    EXPECT_TRUE(stored_channel(device->id, gone).name().empty());
    EXPECT_EQ(stored_channel(device->id, kept).name(), "new name");
    EXPECT_EQ(stored_channel(device->id, kept).status(), "ON");
    EXPECT_EQ(stored_channel(device->id, added1).name(), "cam 3");
    EXPECT_EQ(stored_channel(device->id, added2).name(), "cam 4");
    ASSERT_TRUE(eventually([&] { return listener.has(gone + ":DEL"); }));
    EXPECT_TRUE(listener.has(kept + ":ON"));
    EXPECT_TRUE(listener.has(added1 + ":ADD"));
    EXPECT_FALSE(listener.has(kept + ":DEL"));
    // The Response that completed the query also cancelled its SIP timer.
    EXPECT_EQ(manager()->timers().size(), timers_before);
    EXPECT_FALSE(manager()->handlers().find_handler(sn));
}

// A catalog carrying channel passwords, answered well and once cut short, at the most verbose level:
// no log line shows a password.
TEST_F(DeviceManagerTest, PasswordsNeverReachTheLog) {
    auto device = online_device();
    const std::string channel = channel_of(device->id, 5);
    const int32_t saved_v = FLAGS_v;
    FLAGS_v = 3;
    LogCapture logs;
    jz::ResponseContext context;
    Done done;
    const uint64_t sn = start_query(*device, "Catalog", &context, &done);
    ASSERT_GT(sn, 0u);
    const std::string item = "<Item><DeviceID>" + channel + "</DeviceID><Name>cam</Name><ParentID>" + device->id +
                             "</ParentID><Status>ON</Status><Password>chan-pw-7731</Password></Item>";
    const std::string head = "<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>" +
                             std::to_string(sn) + "</SN><DeviceID>" + device->id + "</DeviceID><SumNum>1</SumNum>";
    device->request("MESSAGE", head + "<DeviceList Num=\"1\">" + item + "</DeviceList></Response>");
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    device->request("MESSAGE", head.substr(0, head.size() - 20) + "<DeviceList>" + item);  // cut short
    EXPECT_EQ(device->answer_status(), 400);
    FLAGS_v = saved_v;
    EXPECT_EQ(stored_channel(device->id, channel).password(), "chan-pw-7731");
    EXPECT_FALSE(logs.matching("message_catalog[").empty());  // the item was logged, masked
    EXPECT_EQ(logs.matching("chan-pw-7731"), std::vector<std::string>{});
}

// An answer cut short is refused 400, and the query it answers ends with the error at once rather
// than at its time-out; the same text from another device ends nothing.
TEST_F(DeviceManagerTest, UnreadableAnswerEndsItsQuery) {
    auto device = online_device();
    auto other = online_device();
    jz::ResponseContext context;
    Done done;
    const uint64_t sn = start_query(*device, "DeviceInfo", &context, &done);
    ASSERT_GT(sn, 0u);
    const std::string cut = response_doc("DeviceInfo", sn, device->id, "<DeviceName>x</Device");
    other->request("MESSAGE", cut.substr(0, cut.size() - 12));
    EXPECT_EQ(other->answer_status(), 400);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(done.runs.load(), 0);
    device->request("MESSAGE", cut.substr(0, cut.size() - 12));
    EXPECT_EQ(device->answer_status(), 400);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(context.err_code(), 20) << context.err_msg();
    EXPECT_FALSE(manager()->handlers().find_handler(sn));
}

TEST_F(DeviceManagerTest, ResponseFromAnotherDeviceIsIgnored) {
    auto device = online_device();
    auto intruder = online_device();
    const std::string target = device->id.substr(0, 17) + "911";
    jz::GbsChannel victim;
    victim.set_device_id(device->id);
    victim.set_id(target);
    victim.set_name("victim");
    ASSERT_TRUE(db()->add_channel(victim).ok());

    jz::ResponseContext context;
    Done done;
    const uint64_t sn = start_query(*device, "Catalog", &context, &done);
    ASSERT_GT(sn, 0u);

    // The intruder answers with the asked device's SN and an empty catalog: answered, nothing changes.
    intruder->request("MESSAGE", catalog_part(device->id, sn, 0, {}));
    EXPECT_EQ(intruder->answer_status(), 200);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(done.runs.load(), 0);
    EXPECT_EQ(stored_channel(device->id, target).name(), "victim");
    EXPECT_TRUE(manager()->handlers().find_handler(sn));

    device->request("MESSAGE", catalog_part(device->id, sn, 1, {{target, "mine"}}));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(context.err_code(), 0);
    EXPECT_EQ(stored_channel(device->id, target).name(), "mine");
}

TEST_F(DeviceManagerTest, ChannelQueryTimerIsCancelledByItsResponse) {
    auto device = online_device();
    const std::string channel = device->id.substr(0, 17) + "921";
    const size_t timers_before = manager()->timers().size();
    jz::ResponseContext context;
    Done done;
    manager()->send_dev_cmd(device->id, channel, "DeviceStatus", &context, &done);
    std::string query;
    ASSERT_TRUE(device->next_request("MESSAGE", query));
    EXPECT_NE(body_of(query).find("<DeviceID>" + channel + "</DeviceID>"), std::string::npos);
    device->answer(query, 200);
    EXPECT_EQ(manager()->timers().size(), timers_before + 1);
    device->request("MESSAGE", response_doc("DeviceStatus", sn_of(query), channel, "<Result>OK</Result>"));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(context.err_code(), 0);
    EXPECT_EQ(manager()->timers().size(), timers_before);
}

TEST_F(DeviceManagerTest, QueryOutcomes) {
    // Offline device, unsupported command.
    {
        jz::ResponseContext context;
        Done done;
        manager()->send_dev_cmd(next_device_id(), "x", "Catalog", &context, &done);
        EXPECT_EQ(done.runs.load(), 1);
        EXPECT_EQ(context.err_code(), 8);
        EXPECT_EQ(context.err_msg(), "device offline");
    }
    auto device = online_device();
    {
        jz::ResponseContext context;
        Done done;
        manager()->send_dev_cmd(device->id, device->id, "RecordInfo", &context, &done);
        EXPECT_EQ(done.runs.load(), 1);
        EXPECT_EQ(context.err_code(), 2);
        EXPECT_EQ(context.err_msg(), "RecordInfo is not support");
    }
    // An answer of another kind cannot be read as the DeviceInfo asked for: code 20, not success.
    {
        jz::ResponseContext context;
        Done done;
        manager()->send_dev_cmd(device->id, device->id, "DeviceInfo", &context, &done);
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        device->answer(query, 200);
        device->request("MESSAGE", catalog_part(device->id, sn_of(query), 0, {}));
        ASSERT_EQ(device->answer_status(), 200);
        ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
        EXPECT_EQ(context.err_code(), 20);
        EXPECT_NE(context.err_msg().find("could not be read"), std::string::npos) << context.err_msg();
    }
    // A refused MESSAGE completes with its reason phrase.
    {
        jz::ResponseContext context;
        Done done;
        manager()->send_dev_cmd(device->id, device->id, "DeviceStatus", &context, &done);
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        device->answer(query, 404);
        ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
        EXPECT_EQ(context.err_code(), 20);
        EXPECT_EQ(context.err_msg(), "Refused");
    }
    // No answer: time-out.
    {
        FLAGS_sip_response_timeout_ms = 200;
        jz::ResponseContext context;
        Done done;
        manager()->send_dev_cmd(device->id, device->id, "DeviceStatus", &context, &done);
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        device->answer(query, 200);
        ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
        EXPECT_EQ(context.err_code(), 22);
        EXPECT_EQ(context.err_msg(), "sip request timeout");
        EXPECT_FALSE(manager()->handlers().find_handler(sn_of(query)));
    }
}

TEST_F(DeviceManagerTest, RecordQueryInThreeParts) {
    auto device = online_device();
    const std::string channel = device->id.substr(0, 17) + "931";
    jz::ChannelRecordQueryResponse response;
    Done done;
    manager()->channel_record_query(device->id, channel, "2024-01-01 00:00:00", "2024-01-02 00:00:00",
                                    &response, &done);
    std::string query;
    ASSERT_TRUE(device->next_request("MESSAGE", query));
    const std::string body = body_of(query);
    EXPECT_NE(body.find("<DeviceID>" + channel + "</DeviceID>"), std::string::npos);
    EXPECT_NE(body.find("<Type>all</Type>"), std::string::npos);
    const uint64_t sn = sn_of(query);
    device->answer(query, 200);
    int first = 0;
    for (int count : {100, 100, 50}) {
        EXPECT_EQ(done.runs.load(), 0);
        device->request("MESSAGE", record_part(channel, sn, 250, count, first));
        ASSERT_EQ(device->answer_status(), 200);
        first += count;
    }
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(response.context().err_code(), 0);
    ASSERT_EQ(response.record_size(), 250);
    // Parts are handled on tasks of their own, so they may land in any order: every record, once.
    std::set<std::string> names;
    for (const auto& record : response.record()) names.insert(record.name());
    EXPECT_EQ(names.size(), 250u);
    EXPECT_EQ(names.count("r0"), 1u);
    EXPECT_EQ(names.count("r249"), 1u);
    // A late duplicate part is ignored.
    device->request("MESSAGE", record_part(channel, sn, 250, 10, 300));
    ASSERT_EQ(device->answer_status(), 200);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(response.record_size(), 250);
    EXPECT_EQ(done.runs.load(), 1);
}

TEST_F(DeviceManagerTest, RecordQueryTimeoutAndRefusal) {
    auto device = online_device();
    const std::string channel = device->id.substr(0, 17) + "941";
    {
        FLAGS_sip_response_timeout_ms = 200;
        jz::ChannelRecordQueryResponse response;
        Done done;
        manager()->channel_record_query(device->id, channel, "a", "b", &response, &done);
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        device->answer(query, 200);
        device->request("MESSAGE", record_part(channel, sn_of(query), 5, 2, 0));
        ASSERT_EQ(device->answer_status(), 200);
        ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
        EXPECT_EQ(response.context().err_code(), 22);
    }
    {
        FLAGS_sip_response_timeout_ms = 60000;
        jz::ChannelRecordQueryResponse response;
        Done done;
        manager()->channel_record_query(device->id, channel, "a", "b", &response, &done);
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        device->answer(query, 488);
        ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
        EXPECT_EQ(response.context().err_code(), 20);
        EXPECT_EQ(response.context().err_msg(), "Refused");
    }
    {
        jz::ChannelRecordQueryResponse response;
        Done done;
        manager()->channel_record_query(next_device_id(), channel, "a", "b", &response, &done);
        EXPECT_EQ(done.runs.load(), 1);
        EXPECT_EQ(response.context().err_code(), 8);
    }
}

TEST_F(DeviceManagerTest, AsynchronousRecordQuery) {
    auto device = online_device();
    const std::string channel = device->id.substr(0, 17) + "951";
    XmlQuery<QueryRecordInfo> given;
    given.StartTime = "2024-01-01T00:00:00";
    given.EndTime = "2024-01-02T00:00:00";
    kq::access::RecordOpResponse start;
    ASSERT_TRUE(manager()->channel_record_query_start(device->id, channel, given, &start).ok());
    ASSERT_FALSE(start.request_id().empty());
    std::string query;
    ASSERT_TRUE(device->next_request("MESSAGE", query));
    device->answer(query, 200);
    device->request("MESSAGE", record_part(channel, sn_of(query), 3, 2, 0));
    ASSERT_EQ(device->answer_status(), 200);
    kq::access::RecordOpResponse status;
    ASSERT_TRUE(eventually([&] {
        status.Clear();
        manager()->channel_record_query_status(start.request_id(), &status);
        return status.count() == 2;
    }));
    EXPECT_EQ(status.total(), 3u);
    EXPECT_FALSE(status.done());
    ASSERT_EQ(status.record_size(), 2);
    EXPECT_EQ(status.record(0).start_time(), "2024-01-01 10:00:00");
    EXPECT_EQ(status.record(0).duration_s(), 3600);
    EXPECT_EQ(status.record(0).gbs_record_info().deviceid(), channel);
    EXPECT_TRUE(manager()->channel_record_query_stop(start.request_id()).ok());
    EXPECT_EQ(manager()->channel_record_query_stop(start.request_id()).code(), 150);

    kq::access::RecordOpResponse offline;
    const SStatus refused = manager()->channel_record_query_start(next_device_id(), channel, given, &offline);
    EXPECT_EQ(refused.code(), 2);
    EXPECT_EQ(refused.message(), "下级国标已离线");
    EXPECT_EQ(offline.context().errcode(), 2);
}

std::string notify_catalog(const std::string& doc_device, const std::string& channel,
                           const std::string& event, const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Notify>\n<CmdType>Catalog</CmdType>\n<SN>8</SN>\n"
           "<DeviceID>" +
           doc_device + "</DeviceID>\n<SumNum>1</SumNum>\n<DeviceList Num=\"1\">\n<Item>\n<DeviceID>" +
           channel + "</DeviceID>\n<Event>" + event + "</Event>\n<Name>" + name +
           "</Name>\n<Status>ON</Status>\n</Item>\n</DeviceList>\n</Notify>\n";
}

TEST_F(DeviceManagerTest, CatalogNotifications) {
    auto device = online_device();
    auto neighbour = online_device();
    const std::string ch = device->id.substr(0, 17) + "961";
    const std::string theirs = neighbour->id.substr(0, 17) + "962";
    jz::GbsChannel their_row;
    their_row.set_device_id(neighbour->id);
    their_row.set_id(theirs);
    their_row.set_name("theirs");
    ASSERT_TRUE(db()->add_channel(their_row).ok());
    Listener listener(device->id);

    struct Step {
        std::string channel;
        const char* event;
        const char* name;
        const char* want_name;  // stored name afterwards; "" when not stored
        const char* want_status;
    } steps[] = {
        {ch, "ADD", "first", "first", "ON"}, {ch, "UPDATE", "renamed", "renamed", "ON"},
        {ch, "OFF", "", "renamed", "OFF"},   {ch, "ON", "", "renamed", "ON"},
        {ch, "BOGUS", "x", "renamed", "ON"}, {ch, "DEL", "", "", ""},
    };
    for (const auto& s : steps) {
        device->request("NOTIFY", notify_catalog(device->id, s.channel, s.event, s.name));
        ASSERT_EQ(device->answer_status(), 200) << s.event;
        const jz::GbsChannel row = stored_channel(device->id, s.channel);
        EXPECT_EQ(row.name(), s.want_name) << s.event;
        EXPECT_EQ(row.status(), s.want_status) << s.event;
    }
    ASSERT_TRUE(eventually([&] { return listener.seen().size() == 5; }));
    EXPECT_EQ(listener.seen(),
              (std::vector<std::string>{ch + ":ADD", ch + ":UPDATE", ch + ":OFF", ch + ":ON", ch + ":DEL"}));

    // A device cannot change or delete another device's channel.
    for (const char* event : {"UPDATE", "OFF", "DEL"}) {
        device->request("NOTIFY", notify_catalog(device->id, theirs, event, "hijacked"));
        ASSERT_EQ(device->answer_status(), 200);
        const jz::GbsChannel row = stored_channel(neighbour->id, theirs);
        EXPECT_EQ(row.device_id(), neighbour->id) << event;
        EXPECT_EQ(row.name(), "theirs") << event;
        EXPECT_EQ(row.status(), "") << event;
    }

    // An unregistered sender is refused and changes nothing.
    Device stranger(next_device_id(), gateway_port);
    const std::string ch2 = stranger.id.substr(0, 17) + "963";
    stranger.request("NOTIFY", notify_catalog(stranger.id, ch2, "ADD", "x"));
    EXPECT_EQ(stranger.answer_status(), 403);
    EXPECT_TRUE(stored_channel(stranger.id, ch2).name().empty());
}

// A NOTIFY inside the catalog subscription is answered 200 by the stack as it arrives: handling it
// answers nothing again (nothing fails, no ERROR line), and one outside any subscription still gets
// its 200 from the manager.
TEST_F(DeviceManagerTest, NotifyInsideTheSubscriptionIsAnsweredByTheStackAlone) {
    auto device = online_device(true);
    const std::string subscribe = subscribed_on_keepalive(*device);
    ASSERT_FALSE(subscribe.empty());
    ASSERT_TRUE(eventually([&] { return manager()->subscribe_handle(device->id, "Catalog")->did > 0; }));
    const auto sub = sipstack::RawHeaders::parse(subscribe);
    const std::string ch = channel_of(device->id, 7);
    LogCapture logs;
    const std::string body = notify_catalog(device->id, ch, "ADD", "in-dialog");
    // The device's side of the dialog: the tag of its 200, and ours from the SUBSCRIBE.
    device->peer.send_to(
        gateway_port,
        "NOTIFY sip:" + std::string(kPlatform) + "@127.0.0.1:" + std::to_string(gateway_port) +
            " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(device->peer.port()) +
            ";rport;branch=z9hG4bKind1\nFrom: " + sub.get("To") + ";tag=dv" + device->id.substr(16) +
            "\nTo: " + sub.get("From") + "\nCall-ID: " + sub.get("Call-ID") +
            "\nCSeq: 2 NOTIFY\nEvent: Catalog\nSubscription-State: active\nMax-Forwards: 70\n"
            "Content-Type: Application/MANSCDP+xml\nContent-Length: " +
            std::to_string(body.size() + std::count(body.begin(), body.end(), '\n')) + "\n\n" + body);
    EXPECT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return stored_channel(device->id, ch).name() == "in-dialog"; }));
    runtime::wait_tasks_idle(5000);
    const std::vector<std::string> second = logs.matching("Send Message Response");
    EXPECT_TRUE(second.empty()) << second.front();

    device->request("NOTIFY", notify_catalog(device->id, ch, "UPDATE", "outside"));
    EXPECT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return stored_channel(device->id, ch).name() == "outside"; }));
}

TEST_F(DeviceManagerTest, AnswersNamingAnotherDeviceChangeOnlyTheSender) {
    auto device = online_device();
    auto other = online_device();
    jz::GbsDevice named;
    named.set_id(other->id);
    named.set_name("other's name");
    ASSERT_TRUE(db()->update_device_info(named).ok());

    // A DeviceInfo answer about another registered device leaves that device's row alone.
    jz::ResponseContext context;
    Done done;
    manager()->send_dev_cmd(device->id, device->id, "DeviceInfo", &context, &done);
    std::string query;
    ASSERT_TRUE(device->next_request("MESSAGE", query));
    device->answer(query, 200);
    device->request("MESSAGE", response_doc("DeviceInfo", sn_of(query), other->id,
                                            "<DeviceName>forged</DeviceName><Manufacturer>x</Manufacturer>"
                                            "<Result>OK</Result>"));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return done.runs.load() == 1; }));
    EXPECT_EQ(row_of(other->id).name(), "other's name");
    EXPECT_EQ(row_of(other->id).manufacturer(), "");

    // Nor does a catalog notification whose document and self item name the other device.
    device->request("NOTIFY",
                    "<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>9</SN><DeviceID>" +
                        other->id + "</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>" +
                        other->id +
                        "</DeviceID><Event>UPDATE</Event><Name>forged</Name></Item>"
                        "</DeviceList></Notify>");
    ASSERT_EQ(device->answer_status(), 200);
    EXPECT_EQ(row_of(other->id).name(), "other's name");

    // The sender's own DeviceInfo is taken.
    Done own_done;
    manager()->send_dev_cmd(device->id, device->id, "DeviceInfo", nullptr, &own_done);
    ASSERT_TRUE(device->next_request("MESSAGE", query));
    device->answer(query, 200);
    device->request("MESSAGE", response_doc("DeviceInfo", sn_of(query), device->id,
                                            "<DeviceName>mine</DeviceName><Firmware>v2</Firmware><Result>OK</Result>"));
    ASSERT_EQ(device->answer_status(), 200);
    ASSERT_TRUE(eventually([&] { return own_done.runs.load() == 1; }));
    EXPECT_EQ(row_of(device->id).name(), "mine");
    EXPECT_EQ(row_of(device->id).firmware(), "v2");
}

TEST_F(DeviceManagerTest, NotifyOfAKeyedDeviceNeedsItsSignature) {
    auto device = online_device();
    KqSipSender::constructor()->set_device_vkek(device->id, "Kq35114VkekAbcd1");
    const std::string ch = device->id.substr(0, 17) + "981";
    device->request("NOTIFY", notify_catalog(device->id, ch, "ADD", "unsigned"));
    EXPECT_EQ(device->answer_status(), 401);
    EXPECT_TRUE(stored_channel(device->id, ch).name().empty());
    KqSipSender::constructor()->set_device_vkek(device->id, "");
}

TEST_F(DeviceManagerTest, RemovalNeverLosesARegistrationThatRacesIt) {
    for (int round = 0; round < 150; ++round) {
        const std::string id = next_device_id();
        jz::GbsDevice row;
        row.set_id(id);
        ASSERT_TRUE(db()->add_device(row).ok());
        const std::string text = "REGISTER sip:" + std::string(kPlatform) +
                                 "@3402000000 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKr" + id +
                                 "\nFrom: <sip:" + id + "@3402000000>;tag=r\nTo: <sip:" + id +
                                 "@3402000000>\nCall-ID: r" + id +
                                 "\nCSeq: 1 REGISTER\nContent-Length: 0\n\n";
        auto event = make_event(sipstack::EventType::kMessageNew, text);
        std::atomic<bool> go{false};
        bool registered = false;
        std::thread remover([&] {
            while (!go.load()) {
            }
            manager()->remove_device(id);
        });
        std::thread registrar([&] {
            while (!go.load()) {
            }
            registered = manager()->handle_register(event, "127.0.0.1", 5999, 3600, jz::AUTH_TYPE_DIGEST);
        });
        go = true;
        remover.join();
        registrar.join();
        // An accepted registration keeps its status and its row, whichever side ran first.
        ASSERT_TRUE(registered);
        EXPECT_TRUE(manager()->status_manager().get_device_status(id)) << "round " << round;
        EXPECT_EQ(row_of(id).id(), id) << "round " << round;
    }
}

TEST_F(DeviceManagerTest, QueriesToAChannelOfAKeyedDeviceAreSigned) {
    auto device = online_device();
    KqSipSender::constructor()->set_device_vkek(device->id, "Kq35114VkekAbcd1");
    const std::string channel = device->id.substr(0, 17) + "991";
    Done status_done;
    manager()->send_dev_cmd(device->id, channel, "DeviceStatus", nullptr, &status_done);
    jz::ChannelRecordQueryResponse response;
    Done record_done;
    manager()->channel_record_query(device->id, channel, "a", "b", &response, &record_done);
    for (int i = 0; i < 2; ++i) {
        std::string query;
        ASSERT_TRUE(device->next_request("MESSAGE", query));
        auto raw = sipstack::RawHeaders::parse(query);
        EXPECT_NE(body_of(query).find("<DeviceID>" + channel + "</DeviceID>"), std::string::npos);
        EXPECT_NE(raw.get("Note").find("nonce=\""), std::string::npos) << query;
        EXPECT_FALSE(raw.get("Date").empty()) << query;
        device->answer(query, 404);
    }
    ASSERT_TRUE(eventually([&] { return status_done.runs.load() == 1 && record_done.runs.load() == 1; }));
    KqSipSender::constructor()->set_device_vkek(device->id, "");
}

// A PTZ move says whether it went out: the caller answers its own caller with that, and schedules a stop
// only for a move that was sent.
TEST_F(DeviceManagerTest, PtzAnswersWhetherTheMoveWentOut) {
    auto device = online_device();
    const std::string channel = device->id.substr(0, 17) + "971";
    // A channel named as its own device is sent to the device that the store holds it under.
    const std::string stored = channel_of(device->id, 72);
    jz::GbsChannel row;
    row.set_device_id(device->id);
    row.set_id(stored);
    ASSERT_TRUE(db()->add_channel(row).ok());
    const std::string unknown = channel_of(next_device_id(), 73);
    struct Case {
        const char* name;
        std::string device_id, channel_id;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"a registered device", device->id, channel, 0, "ok"},
        {"a device that is not registered", next_device_id(), channel, 8, "device offline"},
        {"a stored channel as its own device", stored, stored, 0, "ok"},
        {"an unknown channel as its own device", unknown, unknown, 8, "device offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SStatus status = manager()->ptz_control(c.device_id, c.channel_id, 3, 5);
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.message(), c.message);
        std::string control;
        if (c.code != 0) {
            EXPECT_FALSE(device->next_request("MESSAGE", control, 300)) << "sent anyway: " << control;
            continue;
        }
        ASSERT_TRUE(device->next_request("MESSAGE", control));
        const std::string body = body_of(control);
        EXPECT_NE(body.find("<PTZCmd>" + make_ptz_cmd(3) + "</PTZCmd>"), std::string::npos) << body;
        EXPECT_NE(body.find("<DeviceID>" + c.channel_id + "</DeviceID>"), std::string::npos);
        EXPECT_NE(body.find("<ControlPriority>5</ControlPriority>"), std::string::npos);
        device->answer(control, 200);
    }
}

TEST_F(DeviceManagerTest, DeviceOperations) {
    auto device = online_device();

    const SStatus online = manager()->remove_device(device->id);
    EXPECT_EQ(online.code(), 9);
    EXPECT_EQ(online.message(), "device online, forbidden be deleted");
    EXPECT_EQ(manager()->set_stream_mode(device->id, "STREAM_TCP_ACTIVE").code(), 0);
    EXPECT_EQ(manager()->get_stream_mode(device->id), 2);
    EXPECT_EQ(manager()->set_stream_mode(device->id, "TCP").code(), 2);
    EXPECT_EQ(manager()->get_stream_mode(device->id), 2);
    EXPECT_EQ(manager()->update_device_subscribe(next_device_id()).code(), -1);

    // A stored device that is not registered can be removed with its channels, each announced.
    const std::string offline = next_device_id();
    jz::GbsDevice row;
    row.set_id(offline);
    ASSERT_TRUE(db()->add_device(row).ok());
    jz::GbsChannel c;
    c.set_device_id(offline);
    c.set_id(offline.substr(0, 17) + "972");
    c.set_name("cam");
    ASSERT_TRUE(db()->add_channel(c).ok());
    Listener listener(offline);
    ASSERT_TRUE(manager()->remove_device(offline).ok());
    EXPECT_TRUE(stored_channel(offline, c.id()).name().empty());
    ASSERT_TRUE(eventually([&] { return listener.has(c.id() + ":DEL"); }));
    EXPECT_TRUE(row_of(offline).id().empty());
}

// A talk request: an offline device answers 8 and is not given a talk; a talk module that cannot add
// one (none installed, or it returns no id) answers 11 without talk information; otherwise the answer
// carries the websocket URL of the new talk, with its secret as the query, and the audio parameters.
// Every way answers the call once.
TEST_F(DeviceManagerTest, StartTalkAnswers) {
    auto device = online_device();
    const std::string channel = channel_of(device->id, 7);
    const std::string offline = next_device_id();
    std::vector<std::pair<std::string, std::string>> asked;
    const auto factory_of = [&asked](std::string id, std::string secret = "") {
        return GbsDeviceManager::TalkTaskFactory([&asked, id, secret](const std::string& d, const std::string& c) {
            asked.emplace_back(d, c);
            return TalkTicket{id, secret};
        });
    };
    struct Case {
        const char* name;
        std::string device_id;
        GbsDeviceManager::TalkTaskFactory factory;
        int code;
        std::string message;
        std::string path;  // of the URL after /talk/; "" for no talk information
    };
    const Case cases[] = {
        {"offline device", offline, factory_of("44030000001360000001", "s1"), 8, "device offline", ""},
        {"no talk module", device->id, nullptr, 11, "线路忙，请稍后重试", ""},
        {"no talk could be added", device->id, factory_of(""), 11, "线路忙，请稍后重试", ""},
        {"a new talk", device->id, factory_of("44030000001360000002", "Ab3dEf"), 0, "",
         "44030000001360000002?secret=Ab3dEf"},
        {"a talk without a secret", device->id, factory_of("44030000001360000003"), 0, "", "44030000001360000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        GbsDeviceManager::set_talk_task_factory(c.factory);
        kq::access::BroadcastResponse response;
        Done done;
        manager()->start_talk(c.device_id, channel, &response, &done);
        EXPECT_EQ(done.runs.load(), 1);
        EXPECT_EQ(response.context().errcode(), c.code);
        if (c.code != 0) {
            EXPECT_EQ(response.context().errmsg(), c.message);
        }
        if (c.path.empty()) {
            EXPECT_FALSE(response.has_info()) << response.ShortDebugString();
        } else {
            EXPECT_EQ(response.info().ws_url(), "ws://" + GbsServer::constructor()->getPaltformDevcieIP() + ":" +
                                                    std::to_string(FLAGS_talk_port) + "/talk/" + c.path);
            EXPECT_EQ(response.info().codec(), "PCMA");
            EXPECT_EQ(response.info().channels(), 1);
            EXPECT_EQ(response.info().sample_rate(), 8000);
            EXPECT_EQ(response.info().sample_bits(), 8);
        }
        using Asked = std::vector<std::pair<std::string, std::string>>;
        const Asked want = c.factory && c.code != 8 ? Asked{{device->id, channel}} : Asked{};
        EXPECT_EQ(asked, want);
    }
    GbsDeviceManager::set_talk_task_factory(nullptr);

    // A call without a response object is still completed.
    Done done;
    manager()->start_talk(offline, channel, nullptr, &done);
    EXPECT_EQ(done.runs.load(), 1);
}

// The websocket of a talk connected: the device is sent a Broadcast notification naming the talk as
// source and the channel as target; an offline device is sent nothing.
TEST_F(DeviceManagerTest, BroadcastNotifiesTheTalkToTheDevice) {
    auto device = online_device();
    const std::string channel = channel_of(device->id, 8);
    manager()->broadcast("44030000001360000003", next_device_id(), channel);
    manager()->broadcast("44030000001360000004", device->id, channel);
    std::string text;
    ASSERT_TRUE(device->next_request("MESSAGE", text));
    const std::string body = body_of(text);
    EXPECT_NE(body.find("<CmdType>Broadcast</CmdType>"), std::string::npos) << body;
    EXPECT_NE(body.find("<SourceID>44030000001360000004</SourceID>"), std::string::npos) << body;
    EXPECT_NE(body.find("<TargetID>" + channel + "</TargetID>"), std::string::npos) << body;
    EXPECT_GT(sn_of(body), 0u);
    device->answer(text, 200);
    EXPECT_FALSE(device->next_request("MESSAGE", text, 300)) << "one notification per connected talk";
}

// The talk hears how its Broadcast ended, once: taken by a Response with Result OK, refused by a
// failure answer or another Result, unanswered when no Response comes in time, and at once when the
// device is not registered (nothing is sent then).
TEST_F(DeviceManagerTest, BroadcastTellsTheTalkHowTheDeviceAnswered) {
    FLAGS_sip_response_timeout_ms = 300;
    struct Case {
        const char* name;
        int answer;          // to the MESSAGE; 0: the device is offline
        const char* result;  // of the Response; null: none
        BroadcastResult want;
    };
    const Case cases[] = {
        {"accepted", 200, "OK", BroadcastResult::kAccepted},
        {"refused by the answer", 403, nullptr, BroadcastResult::kRefused},
        {"refused by the Response", 200, "ERROR", BroadcastResult::kRefused},
        {"no Response", 200, nullptr, BroadcastResult::kUnanswered},
        {"offline", 0, nullptr, BroadcastResult::kOffline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = online_device();
        const std::string channel = channel_of(device->id, 9);
        std::mutex mu;
        std::vector<BroadcastResult> got;
        const auto record = [&](BroadcastResult r) {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(r);
        };
        const auto results = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return got;
        };
        manager()->broadcast("44030000001360000005", c.answer ? device->id : next_device_id(), channel, record);
        std::string text;
        if (c.answer) {
            ASSERT_TRUE(device->next_request("MESSAGE", text));
            device->answer(text, c.answer);
            if (c.result) {
                device->request("MESSAGE", response_doc("Broadcast", sn_of(body_of(text)), device->id,
                                                        std::string("<Result>") + c.result + "</Result>"));
                ASSERT_EQ(device->answer_status(), 200);
            }
        } else {
            EXPECT_FALSE(device->next_request("MESSAGE", text, 300)) << "nothing is sent";
        }
        ASSERT_TRUE(eventually([&] { return !results().empty(); }));
        // Past the time-out: whatever else happens, the talk heard once.
        std::this_thread::sleep_for(milliseconds(FLAGS_sip_response_timeout_ms + 200));
        EXPECT_EQ(results(), std::vector<BroadcastResult>{c.want});
    }
}

}  // namespace
