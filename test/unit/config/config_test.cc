// The configuration client against a device service served in-process on loopback.
#include "config/config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cache/db_impl.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace {

// Answers DeviceOperation with a scripted response and keeps the last request.
class FakeDeviceService : public kestrolan::kq::DeviceService {
public:
    // The handler runs on a server thread while the test reads last and calls, hence the mutex.
    // The guard is destroyed last, so done runs only after the response is filled and the lock
    // released.
    void DeviceOperation(google::protobuf::RpcController*, const kestrolan::kq::DeviceOpRequest* req,
                         kestrolan::kq::DeviceOpResponse* resp, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        std::lock_guard<std::mutex> lk(mu);
        last = *req;
        ++calls;
        *resp = answer;
    }
    std::mutex mu;
    kestrolan::kq::DeviceOpRequest last;
    // The scripted response; each test fills it before calling the client.
    kestrolan::kq::DeviceOpResponse answer;
    int calls = 0;
};

// One device entry as the configuration service returns it. The fixed host and port are what the
// stored copies are checked against.
kestrolan::kq::DeviceInfo platform_device(const std::string& id, const std::string& mode, const std::string& auth) {
    kestrolan::kq::DeviceInfo d;
    d.set_gb_id(id);
    d.set_protocol("gbs");
    d.set_host("10.1.2.3");
    d.set_port(5070);
    d.set_stream_transport_mode(mode);
    d.set_gb_auth_type(auth);
    return d;
}

class ConfigDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // The service is a member of the fixture, so the server must not take ownership of it.
        ASSERT_EQ(server_.add_service(&service_, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
        ASSERT_EQ(server_.start(0), 0);
        ASSERT_TRUE(db()->init().ok());
        // Port 0 let the server pick a free port. The address flags must be set before
        // config_.init() so the channel targets this server.
        FLAGS_config_addr = "127.0.0.1:" + std::to_string(server_.listen_port());
        FLAGS_config_timeout_ms = 2000;
        // Only the channel is needed; the configuration queries fail (no such service) and are ignored.
        config_.init();
    }
    void TearDown() override {
        db()->uninit();
        server_.stop();
        server_.join();
    }
    // The same DBImpl singleton serves every test. SetUp's init and TearDown's uninit bracket each
    // test's use of it.
    static DBImpl* db() { return SingleT<DBImpl>::constructor(); }
    // Returns a default GbsDevice when no stored device has the id.
    static jz::GbsDevice stored(const std::string& id) {
        jz::GbsDevice out;
        DeviceQueryWhere where;
        where.id = id;
        db()->query_devices([&](jz::GbsDevice& d) { out = d; }, where);
        return out;
    }
    static int32_t count() {
        // Stays -1 if count_devices does not write the count.
        int32_t n = -1;
        db()->count_devices(DeviceQueryWhere(), &n);
        return n;
    }

    FakeDeviceService service_;
    rpc::Server server_;
    Config config_;
};

TEST_F(ConfigDevices, NewDevicesAreStoredOfflineWithMappedModes) {
    struct Case {
        std::string mode, auth;
        int32_t stream_mode, auth_type;
    } cases[] = {
        {"tcp_passive", "digest", jz::STREAM_TCP_PASSIVE, jz::AUTH_TYPE_DIGEST},
        {"tcp_active", "unidirection", jz::STREAM_TCP_ACTIVE, jz::AUTH_TYPE_UNIDIRECTION},
        {"udp", "bidirection", jz::STREAM_UDP, jz::AUTH_TYPE_BIDIRECTION},
        {"", "none", jz::STREAM_UDP, jz::AUTH_TYPE_NONE},
        {"TCP_PASSIVE", "Digest", jz::STREAM_UDP, jz::AUTH_TYPE_NONE},  // exact texts only
    };
    int i = 0;
    // Ids end in 0 to 4, one per case, so each stored device can be matched to its modes.
    for (const auto& c : cases) *service_.answer.add_devices() = platform_device("3402000000132000000" + std::to_string(i++), c.mode, c.auth);
    ASSERT_TRUE(config_.syncGbsDevices("").ok());
    EXPECT_EQ(service_.last.op(), kestrolan::kq::OP_QUERY);
    EXPECT_EQ(service_.last.device().protocol(), "gbs");
    // A sync with an empty id queries every gbs device.
    EXPECT_EQ(service_.last.device().gb_id(), "");
    // Exact lowercase texts map to modes. Anything else, including other letter case, becomes UDP
    // with no authentication. New devices are stored offline with UDP signalling, catalog
    // subscription on, and equal 19-character register and keepalive times.
    ASSERT_EQ(count(), 5);
    i = 0;
    for (const auto& c : cases) {
        const auto d = stored("3402000000132000000" + std::to_string(i++));
        SCOPED_TRACE(c.mode + "/" + c.auth);
        EXPECT_EQ(d.stream_mode(), c.stream_mode);
        EXPECT_EQ(d.auth_type(), c.auth_type);
        EXPECT_FALSE(d.online());
        EXPECT_EQ(d.remote_ip(), "10.1.2.3");
        EXPECT_EQ(d.remote_port(), 5070);
        EXPECT_EQ(d.transport_mode(), jz::TRANSPORT_UDP);
        EXPECT_TRUE(d.catalog_subscribe());
        EXPECT_EQ(d.last_register_at().size(), 19u) << d.last_register_at();
        EXPECT_EQ(d.last_keepalive_at(), d.last_register_at());
    }
}

TEST_F(ConfigDevices, KnownDeviceOnlyFollowsStreamModeAndAuthType) {
    jz::GbsDevice known;
    known.set_id("34020000001320000001");
    known.set_online(true);
    known.set_remote_ip("192.168.0.9");
    known.set_remote_port(6000);
    known.set_name("lobby");
    known.set_auth_type(jz::AUTH_TYPE_DIGEST);
    ASSERT_TRUE(db()->add_device(known).ok());
    *service_.answer.add_devices() = platform_device("34020000001320000001", "tcp_passive", "none");
    // For a device already stored, only stream mode and auth type follow the platform. Online
    // state, address and name stay, and no second row is added.
    ASSERT_TRUE(config_.syncGbsDevices("34020000001320000001").ok());
    EXPECT_EQ(service_.last.device().gb_id(), "34020000001320000001");
    const auto d = stored("34020000001320000001");
    EXPECT_EQ(d.stream_mode(), jz::STREAM_TCP_PASSIVE);
    EXPECT_EQ(d.auth_type(), jz::AUTH_TYPE_NONE);
    EXPECT_TRUE(d.online());
    EXPECT_EQ(d.remote_ip(), "192.168.0.9");
    EXPECT_EQ(d.remote_port(), 6000);
    EXPECT_EQ(d.name(), "lobby");
    EXPECT_EQ(count(), 1);
}

TEST_F(ConfigDevices, EmptyAnswerLeavesTheStoreAsItWas) {
    jz::GbsDevice known;
    known.set_id("34020000001320000001");
    ASSERT_TRUE(db()->add_device(known).ok());
    // An answer with no devices removes nothing.
    EXPECT_TRUE(config_.syncGbsDevices("").ok());
    EXPECT_EQ(count(), 1);
}

// A failure names the method, the configuration address and the cause.
TEST_F(ConfigDevices, FailuresSayWhatFailed) {
    const std::string where = "(kestrolan.kq.DeviceService.DeviceOperation at " + FLAGS_config_addr + ": ";
    service_.answer.mutable_context()->set_err_code(12);
    service_.answer.mutable_context()->set_err_msg("db down");
    *service_.answer.add_devices() = platform_device("34020000001320000001", "udp", "digest");
    // A nonzero err_code in the answer's context makes the call fail with -1. Its devices are not
    // stored.
    SStatus st = config_.syncGbsDevices("");
    EXPECT_EQ(st.code(), -1);
    EXPECT_EQ(st.message(), "DeviceOperation Failed! msg: db down " + where + "err_code 12)");
    EXPECT_EQ(count(), 0) << "devices of a failed answer were stored";

    // With the server gone, the call itself fails. The RPC error text carries the address too, so
    // it appears twice in the message.
    server_.stop();
    server_.join();
    st = config_.syncGbsDevices("");
    EXPECT_EQ(st.code(), -1);
    EXPECT_EQ(st.message().rfind("DeviceOperation Failed! " + where + "RPC error ", 0), 0u) << st.message();
    EXPECT_NE(st.message().find(FLAGS_config_addr), st.message().rfind(FLAGS_config_addr)) << "the RPC error text follows: " << st.message();
}

TEST(ConfigInit, UnusableAddressIsCodeFive) {
    // The address has no port. The flag is global, but ConfigDevices::SetUp sets it again before
    // each of its tests.
    FLAGS_config_addr = "no-port-here";
    Config config;
    SStatus st = config.init();
    EXPECT_EQ(st.code(), 5);
    EXPECT_EQ(st.message(), "init config channel fail");
}

}  // namespace
