// The world around the media sessions for tests: a media server stand-in on our RPC server (its
// jz.media and kq.media services, with scripted faults), the configuration client pointed at a
// platform stand-in whose SMS record names that media server, the device store, one UDP SIP context,
// the GBS server started on it, and the media manager built from the configuration. The media server's
// and the devices' SIP sides are ScriptedUa sockets.
#pragma once

#include <glog/logging.h>  // before the SIP headers: osip defines a WARNING macro
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cache/db_impl.h"
#include "config/config.h"
#include "gbs/DeviceStatus.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsMediaManager.h"
#include "gbs/GbsServer.h"
#include "kq_config.pb.h"
#include "kq_device.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"
#include "runtime/task_pool.h"
#include "scripted_ua.h"
#include "sip/KqSipContextManager.h"

namespace media_test {

// Id of the platform itself, which PlatformStandIn puts in the GB record it answers.
constexpr const char kPlatformId[] = "34020000002000000001";
// Id of the configured media server: SetUp writes it into the SMS record and gives it to the media
// server's ScriptedUa, and heartbeat() sends it as the default sid.
constexpr const char kMediaId[] = "34020000002020000001";
// The media server's SDP is receive-only on port 30000; the device SDP below is send-only on port
// 40000 with the same payload and y= line.
constexpr const char kMediaSdp[] =
    "v=0\r\no=34020000002020000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0200000001\r\n";
constexpr const char kDeviceSdp[] =
    "v=0\r\no=34020000001320000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 40000 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0200000001\r\n";

// Answers the configuration client with a fixed GB record and with whatever the `sms` field holds
// when the call arrives.
class PlatformStandIn : public kestrolan::kq::KqConfigService {
public:
    void GBConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::GBConfigOpRequest*,
                           kestrolan::kq::GBConfigOpResponse* response, google::protobuf::Closure* done) override {
        // The guard holds done, so the early-free body still completes the RPC on return.
        rpc::ClosureGuard guard(done);
        auto* gb = response->mutable_gb();
        gb->set_id(kPlatformId);
        gb->set_private_ip("127.0.0.1");
        gb->set_auth("digest");
        gb->set_password("12345678");
        gb->set_expires("3600");
    }
    void SMSConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::SMSConfigOpRequest*,
                            kestrolan::kq::SMSConfigOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        *response->mutable_sms() = sms;
    }
    // Left empty at construction; World::SetUp fills it after the RPC server and the media UA have
    // their ports.
    kestrolan::kq::SMSConfigInfo sms;
};

// Every device operation succeeds with an empty answer.
class DevicesStandIn : public kestrolan::kq::DeviceService {
public:
    void DeviceOperation(google::protobuf::RpcController*, const kestrolan::kq::DeviceOpRequest*,
                         kestrolan::kq::DeviceOpResponse*, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
    }
};

// The media server's RPC side.
class MediaRpcStandIn : public jz::media::GbsMediaService, public kq::media::MediaService {
public:
    // How GetMediaList answers: one, no or two entries for the requested stream, or a failed
    // controller.
    enum class List { kOne, kNone, kTwo, kFail };

    void GetMediaList(google::protobuf::RpcController* controller, const jz::media::GetMediaListRequest* request,
                      jz::media::GetMediaListResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Each request is recorded before the mode is applied, so failed calls are counted
            // too; the mutex lets list_snapshot() copy the record from the test thread.
            list_requests.push_back(*request);
        }
        // Read once, so a test switching modes mid-call cannot mix two answers.
        const List mode = list.load();
        if (mode == List::kFail) {
            controller->SetFailed("scripted failure");
            return;
        }
        // For example, kTwo gives two identical entries and kNone gives an empty list; kFail has
        // already returned.
        const int n = mode == List::kOne ? 1 : mode == List::kTwo ? 2 : 0;
        for (int i = 0; i < n; ++i) {
            auto* m = response->add_media();
            // The request must carry both "app" and "stream" params; each entry echoes them with
            // schema "rtmp".
            m->set_app(request->param().at("app"));
            m->set_stream(request->param().at("stream"));
            m->set_schema("rtmp");
        }
    }
    void ConfigOperation(google::protobuf::RpcController*, const jz::media::ConfigOpRequest*,
                         jz::media::ConfigOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        // Counts calls only; the answer is always the same fixed config.
        ++config_queries;
        auto* c = response->mutable_config();
        c->set_wan_ip("10.1.2.3");
        c->set_http_port(8080);
        c->set_rtmp_port(1935);
        c->set_rtsp_port(554);
    }
    void SipConfigOperation(google::protobuf::RpcController*, const jz::media::SipConfigOpRequest*,
                            jz::media::SipConfigOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        ++sip_queries;
        // sip_answer is copied under the mutex, so a test may replace it while calls run.
        std::lock_guard<std::mutex> lock(mutex);
        *response->mutable_sip() = sip_answer;
    }
    void PlatformOperation(google::protobuf::RpcController*, const jz::media::PlatformOpRequest* request,
                           jz::media::PlatformOpResponse*, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        std::lock_guard<std::mutex> lock(mutex);
        platform_requests.push_back(*request);
    }
    void MediaPushStreamOperation(google::protobuf::RpcController*, const kq::media::PushStreamOpRequest* request,
                                  kq::media::PushStreamOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        // With push_refuse set the answer carries errcode 7 and no info; otherwise the request's
        // info comes back with host "pushed", so a test can tell the answer came from here.
        if (push_refuse) {
            response->mutable_context()->set_errcode(7);
            response->mutable_context()->set_errmsg("no way");
            return;
        }
        *response->mutable_info() = request->info();
        response->mutable_info()->set_host("pushed");
    }

    std::vector<jz::media::GetMediaListRequest> list_snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return list_requests;
    }

    // The atomics are read by handlers without the mutex; the mutex guards sip_answer and both
    // request vectors.
    std::atomic<List> list{List::kOne};
    std::atomic<int> config_queries{0};
    std::atomic<int> sip_queries{0};
    std::atomic<bool> push_refuse{false};
    std::mutex mutex;
    jz::media::SipConfig sip_answer;
    std::vector<jz::media::GetMediaListRequest> list_requests;
    std::vector<jz::media::PlatformOpRequest> platform_requests;
};

// One request's completion as the RPC front sees it: the answer and how many times done ran.
struct Call {
    // A closure that is not deleted on Run and can run many times, so run_count() can show a
    // completion that happened more than once.
    class Done : public google::protobuf::Closure {
    public:
        explicit Done(Call* call) : call_(call) {}
        void Run() override { call_->finished(); }

    private:
        Call* call_;
    };

    // done needs this Call, so a Call must not be copied or moved after closures have been made
    // for it.
    Call() : done(this) {}
    // A new access-variant completion for this call.
    GbsMediaClosure* access() { return new GbsMediaClosure(&access_response, &done); }
    // Both variants complete through the same done, so runs counts completions of either.
    GbsMediaClosure* media() { return new GbsMediaClosure(&media_response, &done); }

    void finished() {
        std::lock_guard<std::mutex> lock(mutex);
        ++runs;
        cv.notify_all();
    }
    // True once done has run at least once within the time-out, 8 s by default; false on time-out.
    bool wait(int timeout_ms = 8000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return runs > 0; });
    }
    int run_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
    // code() and message() read only the access variant's answer.
    int code() const { return access_response.context().errcode(); }
    std::string message() const { return access_response.context().errmsg(); }

    kq::access::ChannelOpResponse access_response;
    jz::MediaOpResponse media_response;
    Done done;
    std::mutex mutex;
    std::condition_variable cv;
    int runs = 0;
};

// Polls `fn` until it holds, within the time-out.
template <typename Fn>
bool eventually(Fn fn, int timeout_ms = 5000) {
    // A last check after the deadline lets a condition that turned true during the final sleep
    // still count.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
}

// A gtest global environment: SetUp runs once before all tests, TearDown once after them.
class World : public ::testing::Environment {
public:
    // Null until SetUp has run, so anything calling it during static initialisation gets null.
    static World* get() { return instance_; }

    void SetUp() override {
        instance_ = this;
        // Shortened time-outs keep stream checks and service calls quick in tests.
        FLAGS_check_stream_timeout_ms = 500;
        FLAGS_service_timeout_ms = 3000;
        // Made first because its SIP port goes into the SMS record below.
        media_ua = std::make_unique<ScriptedUa>(kMediaId, kMediaSdp);
        // The server does not own these services; they are World's members and TearDown stops and
        // joins the server before World goes away.
        ASSERT_EQ(server_.add_service(&platform_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(&devices_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        // media_rpc implements two services, and each base is registered on its own through its
        // own cast.
        ASSERT_EQ(server_.add_service(static_cast<jz::media::GbsMediaService*>(&media_rpc),
                                      rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(static_cast<kq::media::MediaService*>(&media_rpc),
                                      rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.start(0), 0);
        // Filled only after start(), since the record needs the server's listen port; and before
        // Config::init(), which reads configuration from this same server.
        auto& sms = platform_.sms;
        sms.set_id(kMediaId);
        sms.set_domain("3402000000");
        sms.set_private_ip("127.0.0.1");
        sms.set_port(std::to_string(server_.listen_port()));
        sms.set_sip_port(std::to_string(media_ua->port()));
        sms.set_http_port("80");
        sms.set_rtmp_port("1935");
        sms.set_rtsp_port("554");
        FLAGS_config_addr = "127.0.0.1:" + std::to_string(server_.listen_port());
        // The order matters: the configuration first, then the store, the SIP context, the GBS
        // server on it, and last the media manager built from the configuration.
        ASSERT_TRUE(SingleT<Config>::constructor()->init().ok());
        ASSERT_TRUE(SingleT<DBImpl>::constructor()->init().ok());
        auto* contexts = SingleT<KqSipContextManager>::constructor();
        // Context (17, 0) is created and then looked up; TestDevice hands this weak pointer to
        // each DeviceStatus.
        ASSERT_TRUE(contexts->create(17, 0).ok());
        context = contexts->findSipContext(17, 0);
        ASSERT_TRUE(GbsServer::constructor()->start().ok());
        ASSERT_TRUE(GbsMediaManager::constructor()->init().ok());
        // One heartbeat from kMediaId with no tuples before any test runs.
        heartbeat();
    }
    void TearDown() override {
        // No SIP event is handled (or logged) while the process exits.
        SingleT<KqSipContextManager>::constructor()->stop_contexts();
        // Pending tasks get up to 10 s to finish before the RPC server stops under them.
        runtime::wait_tasks_idle(10000);
        server_.stop();
        server_.join();
    }

    // A heartbeat of the configured media server reporting `tuples`; the answer's closed tuples.
    jz::media::HeartbeatInfoRes heartbeat(const std::vector<jz::media::MediaTuple>& tuples = {},
                                          const std::string& sid = kMediaId, SStatus* status = nullptr) {
        jz::media::HeartbeatInfo info;
        info.mutable_sys()->set_sid(sid);
        // The pid is a fixed value; only sid and the tuples vary per call.
        info.mutable_sys()->set_pid(4242);
        for (const auto& t : tuples) *info.add_media() = t;
        jz::media::HeartbeatInfoRes res;
        SStatus st = GbsMediaManager::constructor()->heartbeat(info, &res);
        // The status is optional; the answer is returned even when the heartbeat failed.
        if (status) *status = st;
        return res;
    }

    // The SMS record the platform stand-in answers (the configuration client copies it on its next sync).
    kestrolan::kq::SMSConfigInfo& sms() { return platform_.sms; }

    std::unique_ptr<ScriptedUa> media_ua;
    MediaRpcStandIn media_rpc;
    KqSipContext::WPtr context;

private:
    static inline World* instance_ = nullptr;
    PlatformStandIn platform_;
    DevicesStandIn devices_;
    rpc::Server server_;
};

// An inline variable, so the environment is registered once however many test files include this
// header; gtest takes ownership of the World.
inline ::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

// One device with one channel: its SIP side and its runtime status.
struct TestDevice {
    // The default channel id is the device id's first 10 characters plus "1310000001"; for
    // example, "34020000001320000001" gives "34020000001310000001".
    explicit TestDevice(const std::string& device_id, const std::string& channel_id = "")
        : ua(device_id, kDeviceSdp) {
        channel.set_device_id(device_id);
        channel.set_id(channel_id.empty() ? device_id.substr(0, 10) + "1310000001" : channel_id);
        channel.set_name("cam");
        channel.set_manufacturer("maker");
        // Reads World::get()->context, so a TestDevice may only be built after World::SetUp, that
        // is inside a test.
        status = std::make_shared<DeviceStatus>(device_id, "127.0.0.1", ua.port(), 3600, World::get()->context);
    }
    // For example, "stream:34020000001320000001:34020000001310000001".
    std::string key() const { return "stream:" + channel.device_id() + ":" + channel.id(); }

    ScriptedUa ua;
    jz::GbsChannel channel;
    std::shared_ptr<DeviceStatus> status;
};

inline GbsMediaManager* manager() { return GbsMediaManager::constructor(); }

}  // namespace media_test
