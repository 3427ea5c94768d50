// The platform's side of the access module for tests: configuration service (so the configuration
// client opens its channel here), access-notification and discovery services that record every call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "kq_access.pb.h"
#include "kq_config.pb.h"
#include "kq_discovery.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/server.h"

namespace access_test {

// Calls of one kind, with a bounded wait for the n-th.
template <typename Request>
class Recorded {
public:
    void add(const Request& r) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(r);
        cv_.notify_all();
    }
    // The first n calls, or fewer after the timeout.
    std::vector<Request> wait(size_t n, int timeout_ms = 3000) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= n; });
        return calls_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> calls_;
};

// What the platform took, across its services, in the order it took it: "event:<device id>" or
// "report:<device id>".
inline Recorded<std::string>& arrivals() {
    static Recorded<std::string> all;
    return all;
}

// While set, the notification and discovery services fail every call at the RPC level and record
// nothing, as an unreachable platform would.
inline std::atomic<bool>& platform_down() {
    static std::atomic<bool> down{false};
    return down;
}

// While positive, the notification and discovery services refuse that many more calls as our RPC
// server refuses what it is too far behind to read, and record nothing.
inline std::atomic<int>& platform_busy_for() {
    static std::atomic<int> calls{0};
    return calls;
}

inline bool refused(google::protobuf::RpcController* controller) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    if (platform_down().load()) {
        cntl->SetFailed(ECONNREFUSED, "platform down");
        return true;
    }
    int left = platform_busy_for().load();
    while (left > 0 && !platform_busy_for().compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) return false;
    cntl->SetFailed(rpc::kLimit, "server is more than 20 ms behind reading this connection");
    return true;
}

class ConfigStandIn : public kestrolan::kq::KqConfigService {
public:
    void GBConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::GBConfigOpRequest*,
                           kestrolan::kq::GBConfigOpResponse* response,
                           google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_context()->set_err_code(0);
        response->mutable_gb()->set_id("34020000002000000001");
    }
    void SMSConfigOperation(google::protobuf::RpcController*, const kestrolan::kq::SMSConfigOpRequest*,
                            kestrolan::kq::SMSConfigOpResponse* response,
                            google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        response->mutable_context()->set_err_code(0);
    }
};

class AccessNotifyStandIn : public kq::access::AccessNotifyService {
public:
    void Heartbeat(google::protobuf::RpcController* controller, const kq::access::HeartbeatRequest* request,
                   kq::access::HeartbeatResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (refused(controller)) return;
        response->mutable_context()->set_errcode(0);
        heartbeats.add(*request);
    }
    void Event(google::protobuf::RpcController* controller, const kq::access::EventRequest* request,
               kq::access::EventResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (refused(controller)) return;
        response->mutable_context()->set_errcode(0);
        events.add(*request);
        arrivals().add("event:" + request->event().device_id());
    }
    Recorded<kq::access::HeartbeatRequest> heartbeats;
    Recorded<kq::access::EventRequest> events;
};

class DiscoveryStandIn : public kestrolan::kq::DiscoveryService {
public:
    void GBDeviceOperation(google::protobuf::RpcController* controller,
                           const kestrolan::kq::GBDeviceOpRequest* request,
                           kestrolan::kq::GBDeviceOpResponse* response,
                           google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (refused(controller)) return;
        response->mutable_context()->set_err_code(0);
        reports.add(*request);
        arrivals().add("report:" + request->info().id());
    }
    Recorded<kestrolan::kq::GBDeviceOpRequest> reports;
};

// Started once per test process; the configuration client then talks to it.
class Platform : public ::testing::Environment {
public:
    static Platform* get() { return instance_; }
    void SetUp() override {
        instance_ = this;
        ASSERT_EQ(server_.add_service(&config_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(&notify, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.add_service(&discovery, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.start(0), 0);
        FLAGS_config_addr = "127.0.0.1:" + std::to_string(server_.listen_port());
        ASSERT_TRUE(SingleT<Config>::constructor()->init().ok());
    }
    void TearDown() override {
        server_.stop();
        server_.join();
    }
    AccessNotifyStandIn notify;
    DiscoveryStandIn discovery;

private:
    static inline Platform* instance_ = nullptr;
    ConfigStandIn config_;
    rpc::Server server_;
};

inline ::testing::Environment* const kPlatform = ::testing::AddGlobalTestEnvironment(new Platform);

}  // namespace access_test
