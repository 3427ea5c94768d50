// The discovery service over our RPC server: binary calls and the HTTP path the entry maps.
#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access/KqDiscoveryServiceImpl.h"
#include "cache/db_impl.h"
#include "platform_stand_in.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

using namespace access_test;

namespace {

class Discovery : public ::testing::Test {
protected:
    // One server and one channel serve the whole suite; the server is given the service singleton
    // without owning it, and the channel dials whatever port the server reports through
    // listen_port.
    static void SetUpTestSuite() {
        // The store is set up first because the service answers from the devices it holds.
        ASSERT_TRUE(SingleT<DBImpl>::constructor()->init().ok());
        server_ = new rpc::Server;
        ASSERT_EQ(server_->add_service(SingleT<KqDiscoveryServiceImpl>::constructor(),
                                       rpc::ServiceOwnership::kServerDoesntOwnService,
                                       kDiscoveryServiceMapping, true),
                  0);
        ASSERT_EQ(server_->start(0), 0);
        channel_ = new rpc::Channel;
        ASSERT_EQ(channel_->init("127.0.0.1:" + std::to_string(server_->listen_port())), 0);
    }
    // The client channel goes first; the server is stopped, then joined, before it is deleted.
    static void TearDownTestSuite() {
        delete channel_;
        server_->stop();
        server_->join();
        delete server_;
    }
    void SetUp() override {
        // An empty store for each case.
        std::vector<std::string> ids;
        // Ids are collected first and removed only after the query has finished, not from inside
        // its callback.
        SingleT<DBImpl>::constructor()->query_devices([&ids](jz::GbsDevice& d) { ids.push_back(d.id()); },
                                                      DeviceQueryWhere());
        for (const auto& id : ids) SingleT<DBImpl>::constructor()->remove_device(id);
    }

    // Sets the info id only when one is given; a failed RPC is flagged by the expectation but the
    // empty response is still returned.
    kestrolan::kq::GBDeviceOpResponse call(kestrolan::kq::Operation op, const std::string& info_id = "") {
        kestrolan::kq::GBDeviceOpRequest request;
        request.set_op(op);
        if (!info_id.empty()) request.mutable_info()->set_id(info_id);
        kestrolan::kq::GBDeviceOpResponse response;
        rpc::Controller cntl;
        kestrolan::kq::DiscoveryService_Stub(channel_).GBDeviceOperation(&cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return response;
    }

    // One HTTP/1.1 exchange on a fresh connection; the whole answer text.
    static std::string http(const std::string& method, const std::string& path, const std::string& body) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server_->listen_port());
        // On a failed connect the answer is empty text, which the callers' find checks then
        // report.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return "";
        }
        // "Connection: close" asks the server to close after answering, so the read loop ends when
        // recv returns 0 rather than on the poll timeout.
        std::string req = method + " " + path +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        send(fd, req.data(), req.size(), 0);
        std::string out;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // Reads until the peer closes, recv fails, or three seconds pass with nothing to read.
        while (poll(&p, 1, 3000) > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            out.append(buf, n);
        }
        close(fd);
        return out;
    }

    // Every device gets the same fixed address and details, which the query test checks field by
    // field; online ones are also recorded through set_device_online.
    static void add(const std::string& id, bool online, const std::string& name) {
        jz::GbsDevice d;
        d.set_id(id);
        d.set_remote_ip("192.168.1.9");
        d.set_remote_port(5062);
        d.set_online(online);
        d.set_name(name);
        d.set_manufacturer("Acme");
        d.set_model("M1");
        d.set_firmware("1.0");
        d.set_last_register_at("2026-12-12 10:00:00");
        ASSERT_TRUE(SingleT<DBImpl>::constructor()->add_device(d).ok());
        if (online) {
            ASSERT_TRUE(SingleT<DBImpl>::constructor()->set_device_online(d).ok());
        }
    }

    static inline rpc::Server* server_ = nullptr;
    static inline rpc::Channel* channel_ = nullptr;
};

}  // namespace

TEST_F(Discovery, QueryOfAnEmptyStore) {
    auto r = call(kestrolan::kq::OP_QUERY);
    EXPECT_EQ(r.context().err_code(), 0);
    EXPECT_EQ(r.devices_size(), 0);
}

TEST_F(Discovery, QueryListsEveryDeviceWhateverTheRequestNames) {
    add("34020000001320000001", true, "gate");
    add("34020000001320000002", false, "yard");
    // The id in the request is ignored: both stored devices come back.
    auto r = call(kestrolan::kq::OP_QUERY, "34020000001320000001");
    EXPECT_EQ(r.context().err_code(), 0);
    ASSERT_EQ(r.devices_size(), 2);
    std::map<std::string, kestrolan::kq::GBDeviceInfo> by_id;
    for (const auto& d : r.devices()) by_id[d.id()] = d;
    const auto& on = by_id["34020000001320000001"];
    EXPECT_EQ(on.status(), "ON");
    // The protocol "udp", the empty resource group and the missing channels do not come from the
    // stored device, which sets none of them.
    EXPECT_EQ(on.protocol(), "udp");
    EXPECT_EQ(on.ip(), "192.168.1.9");
    EXPECT_EQ(on.port(), 5062);
    EXPECT_EQ(on.name(), "gate");
    EXPECT_EQ(on.manufacturer(), "Acme");
    EXPECT_EQ(on.model(), "M1");
    EXPECT_EQ(on.firmware(), "1.0");
    EXPECT_EQ(on.last_register_time(), "2026-12-12 10:00:00");
    EXPECT_EQ(on.resource_group_id(), "");
    EXPECT_EQ(on.channles_size(), 0);
    EXPECT_EQ(by_id["34020000001320000002"].status(), "OFF");
}

TEST_F(Discovery, OtherOperationsAreRefused) {
    add("34020000001320000003", true, "x");
    // Every operation other than OP_QUERY gets err_code 1 with this one message and no devices,
    // even with a device stored.
    for (auto op : {kestrolan::kq::OP_ADD, kestrolan::kq::OP_REMOVE, kestrolan::kq::OP_UNKNOWN}) {
        SCOPED_TRACE(op);
        auto r = call(op);
        EXPECT_EQ(r.context().err_code(), 1);
        EXPECT_EQ(r.context().err_msg(), "不支持的操作类型!");
        EXPECT_EQ(r.devices_size(), 0);
    }
}

TEST_F(Discovery, HttpPathAndDefaultUrl) {
    add("34020000001320000004", true, "http");
    // Both the mapped path and the default service/method path reach GBDeviceOperation, with a
    // JSON body that names the operation by its enum name.
    for (const char* path : {"/gbs/dev/gb_device", "/DiscoveryService/GBDeviceOperation"}) {
        SCOPED_TRACE(path);
        std::string answer = http("POST", path, "{\"op\":\"OP_QUERY\"}");
        // A loose check: "200" anywhere in the answer, status line or body.
        EXPECT_NE(answer.find("200"), std::string::npos) << answer;
        EXPECT_NE(answer.find("34020000001320000004"), std::string::npos) << answer;
    }
    // OnvifDiscovery is reached by its default URL, and the expected answer is the not-implemented
    // text.
    std::string other = http("POST", "/DiscoveryService/OnvifDiscovery", "{}");
    EXPECT_NE(other.find("Method OnvifDiscovery() not implemented."), std::string::npos) << other;
}
