// The server under abuse and overload: peers that send and never read, calls past the concurrency
// limits, calls whose caller has already given up, and bursts of connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pb_json.h"
#include "echo_service.h"
#include "raw_client.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "runtime/task_pool.h"
#include "wire_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passed (generous: the machine may be loaded).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

std::string echo_payload(const std::string& message, int sleep_ms = 0) {
    rpctest::EchoRequest req;
    req.set_message(message);
    req.set_sleep_ms(sleep_ms);
    return req.SerializeAsString();
}

class OverloadTest : public ::testing::Test {
protected:
    void start(const rpc::ServerOptions& opt) {
        server_ = std::make_unique<rpc::Server>();
        ASSERT_EQ(0, server_->add_service(&echo_, rpc::ServiceOwnership::kServerDoesntOwnService));
        ASSERT_EQ(0, server_->start(0, &opt));
        port_ = server_->listen_port();
    }

    rpctest::EchoServiceImpl echo_;
    std::unique_ptr<rpc::Server> server_;
    int port_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// A peer that pipelines requests and never reads the answers

struct PipelineCase {
    const char* what;
    bool binary;
};

class PipelineWithoutReading : public OverloadTest, public ::testing::WithParamInterface<PipelineCase> {};

// The server stops reading such a peer once its bounds are reached, holds no more than those bounds,
// serves every request once the peer reads, and lets go of everything when the peer leaves.
TEST_P(PipelineWithoutReading, IsPausedThenServedThenForgotten) {
    const PipelineCase& tc = GetParam();
    rpc::ServerOptions opt;
    opt.max_unanswered_per_connection = 32;
    opt.max_unwritten_bytes_per_connection = 64 * 1024;
    // Only the bounds are tested here: once the peer reads, a sanitised server on a busy machine may
    // take longer than the read-lag limit to catch up with 16 MB of requests, and refuse some.
    opt.max_read_lag_ms = 0;
    start(opt);
    // Answers of 4 KB, 4,000 requests: 16 MB of answers, far beyond what the socket buffers take.
    const std::string big(4000, 'x');
    constexpr int kRequests = 4000;
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
        const std::string msg = std::to_string(i) + ":" + big;
        batch += tc.binary ? binary_request("rpctest.EchoService", "Echo", i, echo_payload(msg))
                           : http_request("POST", "/EchoService/Echo", R"({"message":")" + msg + R"("})");
    }
    auto client = std::make_unique<RawClient>(port_, 20000, /*rcvbuf=*/4096);
    std::thread sender([&] { client->send(batch); });

    // The server stops taking requests long before the end and holds little.
    ASSERT_TRUE(eventually([&] { return server_->stats().paused_connections == 1; })) << tc.what;
    int seen = -1;
    ASSERT_TRUE(eventually([&] {
        const int now = echo_.calls.load();
        std::this_thread::sleep_for(200ms);
        const bool still = now == seen && now == echo_.calls.load();
        seen = now;
        return still;
    })) << "the server kept taking requests";
    EXPECT_LT(echo_.calls.load(), kRequests / 2) << tc.what;
    const rpc::ServerStats held = server_->stats();
    EXPECT_EQ(1, held.paused_connections);
    // The byte bound, plus the answers of calls that were running when it was reached.
    EXPECT_LE(held.unwritten_bytes, opt.max_unwritten_bytes_per_connection + opt.max_unanswered_per_connection * 4200)
        << tc.what;

    // Reading now: every request is answered (HTTP in order; binary answers match by correlation id),
    // and the peer is no longer paused.
    std::vector<bool> answered(kRequests, false);
    for (int i = 0; i < kRequests; ++i) {
        if (tc.binary) {
            rpc::wire::RpcMeta meta;
            std::string rest;
            ASSERT_TRUE(read_answer(*client, &meta, &rest)) << "answer " << i;
            const int64_t cid = meta.correlation_id();
            ASSERT_TRUE(cid >= 0 && cid < kRequests && !answered[cid]) << cid;
            answered[cid] = true;
            rpctest::EchoResponse res;
            ASSERT_TRUE(res.ParseFromString(rest));
            ASSERT_EQ(std::to_string(cid) + ":" + big, res.message());
        } else {
            const std::string want = std::to_string(i) + ":" + big;
            RawClient::Response res;
            ASSERT_TRUE(client->read_response(&res)) << "answer " << i;
            ASSERT_EQ(200u, res.result_int());
            rpctest::EchoResponse out;
            std::string err;
            ASSERT_TRUE(json_to_pb(res.body(), &out, &err)) << err;
            ASSERT_EQ(want, out.message());
        }
    }
    sender.join();
    EXPECT_EQ(kRequests, echo_.calls.load());
    EXPECT_EQ(0, server_->stats().paused_connections);

    // Paused again, the peer leaves: what its connection held is released.
    std::thread sender2([&] {
        try {
            client->send(batch);
        } catch (const std::exception&) {
            // The shutdown below ends a send that the paused server left blocked.
        }
    });
    ASSERT_TRUE(eventually([&] { return server_->stats().paused_connections == 1; }));
    client->shutdown_both();
    sender2.join();
    client.reset();
    EXPECT_TRUE(eventually([&] {
        const rpc::ServerStats s = server_->stats();
        return s.connections == 0 && s.unwritten_bytes == 0 && s.paused_connections == 0 && s.calls_in_progress == 0;
    })) << "connections " << server_->stats().connections << ", unwritten " << server_->stats().unwritten_bytes;
}

INSTANTIATE_TEST_SUITE_P(Protocols, PipelineWithoutReading,
                         ::testing::Values(PipelineCase{"binary", true}, PipelineCase{"http", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------------
// Concurrency limits

// Two calls hold the limit; the next is refused at once with ELIMIT (binary) or 503 (HTTP), a method
// outside a per-method limit still runs, and once the holders finish calls run again.
TEST_F(OverloadTest, ConcurrencyLimitsRefuseAtOnce) {
    struct Case {
        const char* what;
        int server_limit;
        const char* method_limits;
        bool other_method_refused;  // Raw, while Echo holds the limit
    };
    const Case cases[] = {
        {"server limit", 2, "", true},
        {"method limit, full name", 0, "rpctest.EchoService.Echo=2", false},
        {"method limit, short name", 0, " EchoService.Echo = 2 ,", false},
    };
    // Long enough that the refusals below come while the two holders run, on a loaded machine too.
    constexpr int kHoldMs = 2000;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        rpc::ServerOptions opt;
        opt.max_concurrency = tc.server_limit;
        opt.method_max_concurrency = tc.method_limits;
        echo_.calls = 0;
        start(opt);
        RawClient holder(port_, 10000);
        holder.send(binary_request("rpctest.EchoService", "Echo", 1, echo_payload("slow", kHoldMs)) +
                    binary_request("rpctest.EchoService", "Echo", 2, echo_payload("slow", kHoldMs)));
        ASSERT_TRUE(eventually([&] { return echo_.calls.load() == 2; }));

        const auto t0 = Clock::now();
        RawClient c(port_);
        c.send(binary_request("rpctest.EchoService", "Echo", 3, echo_payload("refused")));
        rpc::wire::RpcMeta meta;
        std::string rest;
        ASSERT_TRUE(read_answer(c, &meta, &rest));
        EXPECT_EQ(3, meta.correlation_id());
        EXPECT_EQ(rpc::kLimit, meta.response().error_code());
        EXPECT_NE(std::string::npos, meta.response().error_text().find("limit of 2")) << meta.response().error_text();

        RawClient h(port_);
        h.send(http_request("POST", "/EchoService/Echo", R"({"message":"refused"})"));
        RawClient::Response res;
        ASSERT_TRUE(h.read_response(&res));
        EXPECT_EQ(503u, res.result_int());
        EXPECT_EQ(std::to_string(rpc::kLimit), res["x-bd-error-code"]);
        EXPECT_LT(Clock::now() - t0, 500ms) << "refusals must not wait for the running calls";

        h.send(http_request("POST", "/EchoService/Raw", "r"));
        ASSERT_TRUE(h.read_response(&res));
        EXPECT_EQ(tc.other_method_refused ? 503u : 201u, res.result_int());
        EXPECT_EQ(2, echo_.calls.load()) << "a refused call ran";

        for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_answer(holder, &meta, &rest));
        c.send(binary_request("rpctest.EchoService", "Echo", 4, echo_payload("after")));
        ASSERT_TRUE(read_answer(c, &meta, &rest));
        EXPECT_EQ(0, meta.response().error_code()) << meta.response().error_text();
        EXPECT_EQ(tc.other_method_refused ? 3 : 2, server_->stats().refused_calls);
        server_.reset();
    }
}

TEST_F(OverloadTest, BadMethodLimitsFailStart) {
    for (const char* text : {"rpctest.EchoService.Nope=3", "Echo=3", "EchoService.Echo", "EchoService.Echo=-1",
                             "EchoService.Echo=1,EchoService.Echo=2", "NoService.Echo=1"}) {
        rpc::ServerOptions opt;
        opt.method_max_concurrency = text;
        rpc::Server s;
        ASSERT_EQ(0, s.add_service(&echo_, rpc::ServiceOwnership::kServerDoesntOwnService));
        EXPECT_EQ(EINVAL, s.start(0, &opt)) << text;
    }
}

// ---------------------------------------------------------------------------------------------------
// Calls whose caller has given up

// A frame whose timeout_ms passed before it could start is answered "timed out" and its method never
// runs. The wait here is the frame trickling in: the caller's clock started before its first byte.
TEST_F(OverloadTest, CallPastItsDeadlineIsNotRun) {
    struct Case {
        const char* what;
        int32_t timeout_ms;
        int want_code;
        int want_runs;
    };
    const Case cases[] = {
        {"deadline passed on arrival", 100, rpc::kTimedOut, 0},
        {"deadline still ahead", 10000, 0, 1},
        {"no deadline", 0, 0, 1},
    };
    start(rpc::ServerOptions());
    int64_t expired = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        echo_.calls = 0;
        const std::string frame = binary_request("rpctest.EchoService", "Echo", 9, echo_payload("late"), tc.timeout_ms);
        RawClient c(port_);
        c.send(frame.substr(0, 20));
        std::this_thread::sleep_for(300ms);
        c.send(frame.substr(20));
        rpc::wire::RpcMeta meta;
        std::string rest;
        ASSERT_TRUE(read_answer(c, &meta, &rest));
        EXPECT_EQ(9, meta.correlation_id());
        EXPECT_EQ(tc.want_code, meta.response().error_code()) << meta.response().error_text();
        EXPECT_EQ(tc.want_runs, echo_.calls.load());
        if (tc.want_code != 0) ++expired;
        EXPECT_EQ(expired, server_->stats().expired_calls);
    }
}

// A method sees when its caller has given up (Controller::IsCanceled): a binary caller once the time it
// allowed has passed, any caller once its connection has closed; and no caller that still waits.
TEST(CallerGone, MethodSeesTheCallerThatGaveUp) {
    // Sleeps as asked, then tells whether its caller was still there.
    class Probe : public rpctest::EchoService {
    public:
        std::atomic<int> seen{-1};
        void Echo(google::protobuf::RpcController* cntl, const rpctest::EchoRequest* req, rpctest::EchoResponse* res,
                  google::protobuf::Closure* done) override {
            rpc::ClosureGuard guard(done);
            const bool early = cntl->IsCanceled();
            std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
            seen = cntl->IsCanceled() ? 1 : 0;
            res->set_message(early ? "gone early" : "there at first");
        }
    } probe;
    rpc::Server server;
    ASSERT_EQ(0, server.add_service(&probe, rpc::ServiceOwnership::kServerDoesntOwnService));
    rpc::ServerOptions opt;
    ASSERT_EQ(0, server.start(0, &opt));
    struct Case {
        const char* what;
        bool binary;
        int32_t timeout_ms;  // binary: the time the caller allows
        bool hang_up;        // the caller closes its connection before the answer
        bool canceled;
    };
    const Case cases[] = {
        {"binary caller past the time it allowed", true, 300, false, true},
        {"binary caller within it", true, 20000, false, false},
        {"binary caller without a time", true, 0, false, false},
        {"binary caller that hung up", true, 0, true, true},
        {"HTTP caller that hung up", false, 0, true, true},
        {"HTTP caller still waiting", false, 0, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        probe.seen = -1;
        RawClient c(server.listen_port(), 20000);
        if (tc.binary) {
            c.send(binary_request("rpctest.EchoService", "Echo", 5, echo_payload("x", 800), tc.timeout_ms));
        } else {
            c.send(http_request("POST", "/EchoService/Echo", R"({"message":"x","sleep_ms":800})"));
        }
        if (tc.hang_up) {
            std::this_thread::sleep_for(200ms);
            c.shutdown_both();
        }
        ASSERT_TRUE(eventually([&] { return probe.seen.load() >= 0; })) << "the method ran";
        EXPECT_EQ(tc.canceled ? 1 : 0, probe.seen.load());
        if (tc.binary && !tc.hang_up) {
            rpc::wire::RpcMeta meta;
            std::string rest;
            ASSERT_TRUE(read_answer(c, &meta, &rest));
            EXPECT_EQ(0, meta.response().error_code()) << "answered as usual";
        }
    }
}

// HTTP carries no deadline: a request that waited in the task queue past the queueing limit is
// answered 503 and not run. The queue is made real: blocking calls hold every worker, so that tasks
// wait for the pool to grow (it adds a worker per few ms once its eager workers are busy).
TEST_F(OverloadTest, HttpRequestQueuedPastTheLimitIsNotRun) {
    rpc::ServerOptions opt;
    opt.http_max_queue_ms = 1;
    start(opt);
    RawClient blockers(port_, 20000);
    // A queue seen once may be the eager workers still starting (on a loaded machine that takes longer
    // than any fixed wait): it is real once there are more blockers than eager workers (the pool starts
    // that many at once, 32 or four per core) and it is still there after two stall ticks.
    const int eager = std::max(32, 4 * static_cast<int>(std::thread::hardware_concurrency()));
    const auto queue_stays = [] {
        if (runtime::task_pool_stats().queued < 8) return false;
        std::this_thread::sleep_for(10ms);
        return runtime::task_pool_stats().queued >= 8;
    };
    int sent = 0;
    for (; sent < 4000 && (sent < eager + 16 || !queue_stays()); sent += 16) {
        std::string batch;
        for (int i = 0; i < 16; ++i) batch += binary_request("rpctest.EchoService", "Echo", sent + i, echo_payload("block", 2000));
        blockers.send(batch);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(runtime::task_pool_stats().queued, 1) << "could not fill the task pool";
    RawClient c(port_, 20000);
    c.send(http_request("POST", "/EchoService/Echo", R"({"message":"queued"})"));
    RawClient::Response res;
    ASSERT_TRUE(c.read_response(&res));
    EXPECT_EQ(503u, res.result_int()) << res.body();
    EXPECT_EQ(std::to_string(rpc::kLimit), res["x-bd-error-code"]);
    EXPECT_NE(std::string::npos, res.body().find("waited over 1 ms")) << res.body();
    EXPECT_EQ(1, server_->stats().expired_calls);
    // Every blocker is answered; the queued request never ran.
    for (int i = 0; i < sent; ++i) {
        rpc::wire::RpcMeta meta;
        std::string rest;
        ASSERT_TRUE(read_answer(blockers, &meta, &rest)) << i;
        EXPECT_EQ(0, meta.response().error_code()) << "a blocking call carries no deadline";
    }
    EXPECT_EQ(sent, echo_.calls.load()) << "the expired request ran";
}

// ---------------------------------------------------------------------------------------------------
// A sender faster than the server reads

// One peer pipelines about a megabyte of calls at once, faster than the server can read and start
// them, so its socket stays full. With a read-lag limit the calls read once the socket has not been
// emptied for that long are refused at once, without running; every call is answered exactly once,
// and once the server has caught up the connection is served again. Without the limit every call runs.
TEST_F(OverloadTest, CallsReadBehindTheSenderAreRefusedAtOnce) {
    struct Case {
        const char* what;
        bool binary;
        int max_read_lag_ms;
    };
    const Case cases[] = {
        {"binary, limit 1 ms", true, 1},
        {"binary, no limit", true, 0},
        {"HTTP, limit 1 ms", false, 1},
    };
    constexpr int kRequests = 20000;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        rpc::ServerOptions opt;
        opt.max_read_lag_ms = tc.max_read_lag_ms;
        // No pause on the way: a paused connection starts its lag afresh.
        opt.max_concurrency = 0;
        opt.max_unanswered_per_connection = 1 << 20;
        opt.max_unwritten_bytes_per_connection = int64_t{1} << 30;
        echo_.calls = 0;
        start(opt);
        auto request = [&](int i) {
            return tc.binary ? binary_request("rpctest.EchoService", "Echo", i, echo_payload(std::to_string(i)))
                             : http_request("POST", "/EchoService/Echo", R"({"message":")" + std::to_string(i) + R"("})");
        };
        std::string batch;
        for (int i = 0; i < kRequests; ++i) batch += request(i);
        RawClient client(port_, 30000);
        std::thread sender([&] { client.send(batch); });

        std::vector<bool> answered(kRequests, false);
        int served = 0;
        int refused = 0;
        for (int i = 0; i < kRequests; ++i) {
            int code = -1;
            int64_t id = i;  // HTTP answers come in request order
            if (tc.binary) {
                rpc::wire::RpcMeta meta;
                std::string rest;
                ASSERT_TRUE(read_answer(client, &meta, &rest)) << "answer " << i;
                id = meta.correlation_id();
                code = meta.response().error_code();
                if (code == rpc::kLimit) {
                    ASSERT_NE(std::string::npos, meta.response().error_text().find("behind reading this connection"))
                        << meta.response().error_text();
                }
            } else {
                RawClient::Response res;
                ASSERT_TRUE(client.read_response(&res)) << "answer " << i;
                code = res.result_int() == 200 ? 0 : res.result_int() == 503 ? rpc::kLimit : -1;
            }
            ASSERT_TRUE(id >= 0 && id < kRequests && !answered[id]) << id;
            answered[id] = true;
            ASSERT_TRUE(code == 0 || code == rpc::kLimit) << "answer " << i << ": " << code;
            ++(code == 0 ? served : refused);
        }
        sender.join();
        EXPECT_EQ(served, echo_.calls.load()) << "a refused call ran";
        EXPECT_EQ(refused, server_->stats().refused_calls);
        if (tc.max_read_lag_ms > 0) {
            EXPECT_GT(served, 0);
            EXPECT_GT(refused, 0) << "the server never fell behind a sender of " << batch.size() << " bytes";
        } else {
            EXPECT_EQ(kRequests, served);
        }

        // Caught up: the next call on the same connection runs.
        client.send(request(kRequests));
        if (tc.binary) {
            rpc::wire::RpcMeta meta;
            std::string rest;
            ASSERT_TRUE(read_answer(client, &meta, &rest));
            EXPECT_EQ(0, meta.response().error_code()) << meta.response().error_text();
        } else {
            RawClient::Response res;
            ASSERT_TRUE(client.read_response(&res));
            EXPECT_EQ(200u, res.result_int()) << res.body();
        }
        server_.reset();
    }
}

// ---------------------------------------------------------------------------------------------------
// Connections

// Opens `n` connections at once (non-blocking connects), then sends one request on each and counts
// the answers.
int burst(int port, int n) {
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(fd);
    }
    const std::string req = http_request("GET", "/EchoService/Echo");
    int answered = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10000) == 1 && (p.revents & POLLOUT) != 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            p = {fd, POLLIN, 0};
            char buf[64];
            if (::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 12 && std::string(buf, 12) == "HTTP/1.1 200") {
                ++answered;
            }
        }
        ::close(fd);
    }
    return answered;
}

TEST_F(OverloadTest, BurstOfConnectionsAllServed) {
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // Both ends live in this process.
    const int n = static_cast<int>(std::min<rlim_t>(3000, (rl.rlim_cur - 200) / 2));
    start(rpc::ServerOptions());
    EXPECT_EQ(n, burst(port_, n));
}

TEST_F(OverloadTest, ConnectionLimitRefusesTheExcess) {
    rpc::ServerOptions opt;
    opt.max_connections = 3;
    start(opt);
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 3; ++i) kept.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(eventually([&] { return server_->stats().connections == 3; }));
    RawClient excess(port_);
    EXPECT_TRUE(excess.wait_closed());
    EXPECT_EQ(1, server_->stats().refused_connections);
    // The kept ones are served; one leaves and its place is free again.
    kept[0]->send(http_request("GET", "/EchoService/Echo"));
    RawClient::Response res;
    ASSERT_TRUE(kept[0]->read_response(&res));
    EXPECT_EQ(200u, res.result_int());
    kept.erase(kept.begin());
    ASSERT_TRUE(eventually([&] { return server_->stats().connections == 2; }));
    RawClient again(port_);
    again.send(http_request("GET", "/EchoService/Echo"));
    ASSERT_TRUE(again.read_response(&res));
    EXPECT_EQ(200u, res.result_int());
}

// ---------------------------------------------------------------------------------------------------
// Peers that send their requests slowly

constexpr int kLimitMs = 1500;  // of a request head

struct SlowPeerCase {
    const char* what;
    bool binary;
    std::string first;   // sent at once; its `answers` are read before the rest goes
    int answers;
    std::string rest;    // then sent `piece` bytes at a time, 100 ms apart
    size_t piece;
    bool closed;         // by the head time-out, before `rest` was all sent
};

std::string echo_http(const std::string& message, int sleep_ms = 0) {
    return http_request("POST", "/EchoService/Echo",
                        R"({"message":")" + message + R"(","sleep_ms":)" + std::to_string(sleep_ms) + "}");
}

// Reads one answer (HTTP or binary) and returns its message; empty when none came.
std::string answer_message(RawClient& c, bool binary) {
    rpctest::EchoResponse out;
    if (binary) {
        rpc::wire::RpcMeta meta;
        std::string rest;
        if (!read_answer(c, &meta, &rest) || !out.ParseFromString(rest)) return "";
    } else {
        RawClient::Response res;
        std::string error;
        if (!c.read_response(&res) || res.result_int() != 200 || !json_to_pb(res.body(), &out, &error)) return "";
    }
    return out.message();
}

// A request head that has not arrived whole within the limit closes its connection, on the first request
// of a connection as on a later one; heads that arrive in time, however slowly, bodies, binary frames and
// heads the server itself left unread meanwhile are served, and so is a normal client all along.
TEST_F(OverloadTest, SlowRequestHeadsAreClosedOthersServed) {
    rpc::ServerOptions opt;
    opt.http_head_timeout_ms = kLimitMs;
    // One request at a time per connection: the next one waits unread meanwhile.
    opt.max_unanswered_per_connection = 1;
    start(opt);

    const std::string req = echo_http("late");
    const size_t head_end = req.find("\r\n\r\n") + 4;
    const std::string head = req.substr(0, head_end);
    const std::string body = req.substr(head_end);
    ASSERT_GT(head.size() * 100, 3u * kLimitMs) << "a trickled head must take far longer than the limit";
    const std::string bin = binary_request("rpctest.EchoService", "Echo", 1, echo_payload("late"));
    const std::vector<SlowPeerCase> cases = {
        {"head trickled byte by byte", false, "", 0, req, 1, true},
        {"second head of a kept-alive connection", false, echo_http("first"), 1, req, 1, true},
        {"pipelined head cut short", false, echo_http("first") + req.substr(0, 10), 1, req.substr(10), 1, true},
        {"slow head within the limit", false, "", 0, req, head.size() / 4 + 1, false},
        {"slow body", false, head, 0, body, 1, false},
        // Held unread behind a call that outlasts the limit, then completed at once.
        {"head held back by the server", false, echo_http("first", kLimitMs + 500) + req.substr(0, 10), 1,
         req.substr(10), req.size(), false},
        {"binary frame trickled", true, "", 0, bin, 1, false},
    };

    std::vector<std::thread> peers;
    for (const SlowPeerCase& tc : cases) {
        peers.emplace_back([this, &tc] {
            RawClient c(port_, 10000);
            const auto t0 = Clock::now();
            if (!tc.first.empty()) c.send(tc.first);
            for (int i = 0; i < tc.answers; ++i) EXPECT_EQ("first", answer_message(c, tc.binary)) << tc.what;
            const bool all_sent = c.trickle(tc.rest, tc.piece, 100ms);
            if (tc.closed) {
                EXPECT_FALSE(all_sent) << tc.what;
                EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kLimitMs)) << tc.what;
                EXPECT_TRUE(c.wait_closed()) << tc.what;
                return;
            }
            ASSERT_TRUE(all_sent) << tc.what;
            EXPECT_EQ("late", answer_message(c, tc.binary)) << tc.what;
            // And the connection is kept for the next request.
            c.send(tc.binary ? binary_request("rpctest.EchoService", "Echo", 2, echo_payload("again")) : echo_http("again"));
            EXPECT_EQ("again", answer_message(c, tc.binary)) << tc.what;
        });
    }
    // A client that sends its requests whole is served on one connection all the while.
    RawClient normal(port_, 10000);
    const auto until = Clock::now() + std::chrono::milliseconds(2 * kLimitMs);
    int served = 0;
    while (Clock::now() < until) {
        normal.send(echo_http("normal"));
        if (answer_message(normal, false) != "normal") {
            ADD_FAILURE() << "the normal client was not served after " << served << " answers";
            break;
        }
        ++served;
        std::this_thread::sleep_for(50ms);
    }
    for (std::thread& t : peers) t.join();
    normal.send(echo_http("normal"));
    EXPECT_EQ("normal", answer_message(normal, false));
    EXPECT_EQ(3, server_->stats().slow_head_connections);
}

}  // namespace
