// Client channels against our server (and against bare sockets for the failure cases), through the
// generated stubs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

namespace {

using rpctest::EchoRequest;
using rpctest::EchoResponse;
using Clock = std::chrono::steady_clock;

// Each test gets its own echo service and server on a fresh port, so the service's call count only
// covers that test's calls.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server does not own echo_, which lives in the fixture. echo_ is declared before
        // server_ and is therefore destroyed after it.
        ASSERT_EQ(0, server_.add_service(&echo_, rpc::ServiceOwnership::kServerDoesntOwnService));
        // These tests are about the channel: a burst of a thousand calls that a sanitised server on a
        // busy machine reads for longer than the read-lag limit must not be refused (that limit has
        // tests of its own).
        rpc::ServerOptions opt;
        opt.max_read_lag_ms = 0;
        // Port 0 lets the system pick a free port; listen_port() reports which one, and address_
        // is built from it.
        ASSERT_EQ(0, server_.start(0, &opt));
        address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
    }

    rpctest::EchoServiceImpl echo_;
    rpc::Server server_;
    std::string address_;
};

// Counts down to zero; waits are bounded.
class Latch {
public:
    // n is the number of count_down calls needed before waiters are released.
    explicit Latch(int n) : n_(n) {}
    void count_down() {
        std::lock_guard<std::mutex> lock(mu_);
        // Waiters are woken on reaching exactly zero. Later calls push n_ below zero, which
        // wait_for still accepts because it tests n_ <= 0.
        if (--n_ == 0) cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        // Returns false if the count did not reach zero within d. The predicate also covers a
        // count that reached zero before the wait began.
        return cv_.wait_for(lock, d, [this] { return n_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_;
};

// A port with nothing listening on it.
int closed_port() {
    boost::asio::io_context io;
    // The acceptor binds port 0 to get a free port and releases it when destroyed on return,
    // leaving that port with no listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(ChannelInit, AddressForms) {
    struct Case {
        const char* address;
        int want;
    };
    for (const Case& tc : std::vector<Case>{{"127.0.0.1:8813", 0},
                                            {"localhost:1", 0},
                                            {"[::1]:80", 0},
                                            {"", -1},
                                            {"127.0.0.1", -1},
                                            {"127.0.0.1:", -1},
                                            {":80", -1},
                                            {"127.0.0.1:0", -1},
                                            {"127.0.0.1:70000", -1},
                                            {"127.0.0.1:80x", -1},
                                            {"a:b:80", -1},
                                            {"no-such-host.invalid:80", -1}}) {
        rpc::Channel ch;
        EXPECT_EQ(tc.want, ch.init(tc.address)) << tc.address;
    }
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init("127.0.0.1:1"));
    // A channel that is already initialised refuses a second init.
    EXPECT_EQ(-1, ch.init("127.0.0.1:1"));
}

TEST(ChannelInit, CallBeforeInitFails) {
    rpc::Channel ch;
    rpctest::EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    EchoRequest req;
    EchoResponse res;
    // A null done makes the stub call synchronous; without init the call fails instead of
    // blocking.
    stub.Echo(&cntl, &req, &res, nullptr);
    EXPECT_TRUE(cntl.Failed());
}

TEST_F(ChannelTest, SyncCallThroughStubWithAttachmentAndLogId) {
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_));
    rpctest::EchoService_Stub stub(&ch);
    for (int i = 0; i < 3; ++i) {  // the same connection serves several calls
        rpc::Controller cntl;
        cntl.set_log_id(99);
        // The attachment has a zero byte inside, built with an explicit length, so it must travel
        // as raw bytes beside the message.
        cntl.request_attachment() = std::string("bin\0ary", 7);
        EchoRequest req;
        req.set_message("hello " + std::to_string(i));
        req.set_big_number(-1234567890123LL);
        req.add_tags("t");
        (*req.mutable_labels())["k"] = "v";
        EchoResponse res;
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(req.message(), res.message());
        EXPECT_EQ(req.big_number(), res.big_number());
        EXPECT_EQ("v", res.labels().at("k"));
        // The echo service reports the protocol and log id it saw, so these checks cover what the
        // channel put in the request metadata.
        EXPECT_EQ("baidu_std", res.protocol());
        EXPECT_EQ(99, res.log_id());
        EXPECT_EQ(std::string("bin\0ary", 7), cntl.response_attachment());
        // remote_side names the peer the call went to, here the same text that was given to init.
        EXPECT_EQ(address_, cntl.remote_side());
    }
}

TEST_F(ChannelTest, ServerErrorsReachTheController) {
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_));
    struct Case {
        int fail_code;
        int want_code;
    };
    // A positive fail_code from the service reaches the caller unchanged, -1 is reported as
    // kInternal, and kNoMethod keeps its own code.
    for (const Case& tc : std::vector<Case>{{4321, 4321}, {-1, rpc::kInternal}, {rpc::kNoMethod, rpc::kNoMethod}}) {
        rpctest::EchoService_Stub stub(&ch);
        rpc::Controller cntl;
        EchoRequest req;
        req.set_fail_code(tc.fail_code);
        EchoResponse res;
        stub.Echo(&cntl, &req, &res, nullptr);
        EXPECT_TRUE(cntl.Failed());
        EXPECT_EQ(tc.want_code, cntl.error_code());
        EXPECT_FALSE(cntl.ErrorText().empty());
    }
    // A stub for a service the server never registered gets kNoService, not kNoMethod.
    rpctest::MissingService_Stub missing(&ch);
    rpc::Controller cntl;
    EchoRequest req;
    EchoResponse res;
    missing.Echo(&cntl, &req, &res, nullptr);
    EXPECT_EQ(rpc::kNoService, cntl.error_code());
}

TEST_F(ChannelTest, TimeoutFailsCallAndChannelStaysUsable) {
    rpc::ChannelOptions opt;
    // The 200 ms channel timeout is shorter than the 1000 ms the service is told to sleep.
    opt.timeout_ms = 200;
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_, &opt));
    rpctest::EchoService_Stub stub(&ch);

    rpc::Controller cntl;
    EchoRequest req;
    req.set_sleep_ms(1000);
    EchoResponse res;
    const auto t0 = Clock::now();
    stub.Echo(&cntl, &req, &res, nullptr);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(rpc::kTimedOut, cntl.error_code());
    // The lower bound shows the call waited for the timeout rather than failing at once. The upper
    // bound, below the 1000 ms sleep, shows it did not wait for the answer.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::milliseconds(900));

    // A per-call timeout overrides the channel's, and the late answer of the first call is ignored.
    rpc::Controller cntl2;
    cntl2.set_timeout_ms(3000);
    req.set_sleep_ms(300);
    req.set_message("second");
    // 3000 ms exceeds the 300 ms sleep, so only the per-call override lets this call succeed on a
    // 200 ms channel. res must then hold "second", not the first call's late echo of an empty
    // message.
    stub.Echo(&cntl2, &req, &res, nullptr);
    ASSERT_FALSE(cntl2.Failed()) << cntl2.ErrorText();
    EXPECT_EQ("second", res.message());
}

TEST(ChannelFailures, ConnectionRefusedIsAFailedCall) {
    rpc::Channel ch;
    // init succeeds because it does not connect; the refusal shows up on the first call.
    ASSERT_EQ(0, ch.init("127.0.0.1:" + std::to_string(closed_port())));
    rpctest::EchoService_Stub stub(&ch);
    // Synchronous and asynchronous calls both report it.
    rpc::Controller cntl;
    EchoRequest req;
    EchoResponse res;
    stub.Echo(&cntl, &req, &res, nullptr);
    EXPECT_TRUE(cntl.Failed());
    // The error code is the errno value of the failed connect.
    EXPECT_EQ(ECONNREFUSED, cntl.error_code()) << cntl.ErrorText();

    rpc::Controller acntl;
    Latch done(1);
    int runs = 0;
    // A NewCallback closure deletes itself after one Run, and runs counts how often done was
    // called, which must be exactly once.
    stub.Echo(&acntl, &req, &res, google::protobuf::NewCallback(+[](Latch* l, int* n) { ++*n; l->count_down(); }, &done, &runs));
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(1, runs);
    EXPECT_EQ(ECONNREFUSED, acntl.error_code());
}

// A peer that accepts and hangs up at once: each call tries 1 + max_retry connections, then fails.
TEST(ChannelFailures, RetriesOnLostConnection) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<int> accepted{0};
    std::atomic<bool> quit{false};
    // The peer polls a non-blocking acceptor every 2 ms so that it notices quit. It closes each
    // accepted socket at once, so every attempt loses its connection.
    std::thread peer([&] {
        acceptor.non_blocking(true);
        while (!quit) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket s(io);
            acceptor.accept(s, ec);
            if (!ec) {
                ++accepted;
                s.close();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    struct Case {
        int max_retry;
        int want_connections;
    };
    // max_retry 3 gives 1 + 3 = 4 connections and max_retry 0 gives 1. The 5000 ms timeout keeps
    // the call from ending by timeout, which the kTimedOut check confirms.
    for (const Case& tc : std::vector<Case>{{3, 4}, {0, 1}}) {
        // Reset for each case, since the peer thread keeps counting across cases.
        accepted = 0;
        rpc::ChannelOptions opt;
        opt.max_retry = tc.max_retry;
        opt.timeout_ms = 5000;
        rpc::Channel ch;
        ASSERT_EQ(0, ch.init("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), &opt));
        rpctest::EchoService_Stub stub(&ch);
        rpc::Controller cntl;
        EchoRequest req;
        EchoResponse res;
        stub.Echo(&cntl, &req, &res, nullptr);
        EXPECT_TRUE(cntl.Failed());
        EXPECT_NE(rpc::kTimedOut, cntl.error_code()) << cntl.ErrorText();
        EXPECT_EQ(tc.want_connections, accepted.load()) << "max_retry " << tc.max_retry;
    }
    // The peer thread must stop and be joined before acceptor and io, which it uses, are
    // destroyed.
    quit = true;
    peer.join();
}

// A connect that hangs: the peer's accept queue is full, so the kernel drops further SYNs. Each
// attempt ends at the connect timeout and the call fails well before its total timeout.
TEST(ChannelFailures, ConnectTimeoutBoundsEachAttempt) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // Nobody ever accepts on this socket, so the fillers below keep its small accept queue full.
    ASSERT_EQ(0, ::listen(lfd, 0));
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Four non-blocking connects that are never accepted fill the queue. Their results are ignored
    // because only the full queue matters.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to land in the queue before the channel tries to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    rpc::ChannelOptions opt;
    opt.connect_timeout_ms = 100;
    opt.timeout_ms = 5000;
    // max_retry 2 means three attempts of 100 ms each, about 300 ms, far under the 5000 ms call
    // timeout.
    opt.max_retry = 2;
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), &opt));
    rpctest::EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    EchoRequest req;
    EchoResponse res;
    const auto t0 = Clock::now();
    stub.Echo(&cntl, &req, &res, nullptr);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(cntl.Failed());
    // The code is ETIMEDOUT from the connects, not kTimedOut from the call deadline.
    EXPECT_EQ(ETIMEDOUT, cntl.error_code()) << cntl.ErrorText();
    EXPECT_GE(took, std::chrono::milliseconds(280));  // three attempts of 100 ms
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
}

TEST_F(ChannelTest, ThousandConcurrentAsyncCallsCompleteOnceEach) {
    constexpr int kCalls = 1000;
    rpc::ChannelOptions opt;
    opt.timeout_ms = 20000;
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_, &opt));
    rpctest::EchoService_Stub stub(&ch);

    // Each call's controller, request, response and counter must stay at a fixed address until
    // done runs. std::atomic cannot be moved, so calls are held through unique_ptr.
    struct Call {
        rpc::Controller cntl;
        EchoRequest req;
        EchoResponse res;
        std::atomic<int> runs{0};
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::make_unique<Call>());
        calls.back()->req.set_message(std::to_string(i));
        calls.back()->req.set_sleep_ms(i % 10 == 0 ? 20 : 0);  // answers arrive out of order
    }
    Latch all(kCalls);
    std::vector<std::thread> issuers;
    // Eight threads issue the calls in interleaved order, thread t taking t, t + 8, t + 16 and so
    // on, so every index is issued exactly once.
    for (int t = 0; t < 8; ++t) {
        issuers.emplace_back([&, t] {
            for (int i = t; i < kCalls; i += 8) {
                Call* c = calls[i].get();
                // The callback counts its own runs as well as releasing the latch. The latch alone
                // cannot reveal a done that ran twice, since its wait only needs the count to
                // reach zero.
                stub.Echo(&c->cntl, &c->req, &c->res, google::protobuf::NewCallback(+[](Call* c, Latch* l) {
                              ++c->runs;
                              l->count_down();
                          }, c, &all));
            }
        });
    }
    for (auto& t : issuers) t.join();
    ASSERT_TRUE(all.wait_for(std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second run would show up here
    for (int i = 0; i < kCalls; ++i) {
        // Each response must carry its own index, which catches an answer delivered to the wrong
        // call.
        ASSERT_EQ(1, calls[i]->runs.load()) << i;
        ASSERT_FALSE(calls[i]->cntl.Failed()) << i << ": " << calls[i]->cntl.ErrorText();
        ASSERT_EQ(std::to_string(i), calls[i]->res.message());
    }
    // The server saw exactly one request per call, so none was sent twice.
    EXPECT_EQ(kCalls, echo_.calls.load());
}

// An asynchronous call's done runs on a task, or, when its controller says it is quick, on the
// channel's I/O thread; either way after the answer is decoded, and once.
TEST_F(ChannelTest, DoneRunsOnATaskUnlessItRunsInPlace) {
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_));
    rpctest::EchoService_Stub stub(&ch);
    struct Case {
        bool in_place;
        const char* thread;
    };
    // With done_in_place false, done runs on a thread named "task"; with true, it runs on the
    // channel's I/O thread named "rpc-io".
    for (const Case& c : {Case{false, "task"}, Case{true, "rpc-io"}}) {
        SCOPED_TRACE(c.thread);
        struct Call {
            rpc::Controller cntl;
            EchoRequest req;
            EchoResponse res;
            std::string thread, seen;
            int runs = 0;
        } call;
        call.cntl.set_done_in_place(c.in_place);
        call.req.set_message("where");
        Latch done(1);
        stub.Echo(&call.cntl, &call.req, &call.res, google::protobuf::NewCallback(+[](Call* call, Latch* l) {
                      char name[16] = {};
                      // Linux thread names are at most 15 characters plus the terminating zero, so
                      // 16 bytes hold any name.
                      pthread_getname_np(pthread_self(), name, sizeof name);
                      call->thread = name;
                      // Reading the response inside done shows it was already decoded when done
                      // ran.
                      call->seen = call->res.message();
                      ++call->runs;
                      l->count_down();
                  }, &call, &done));
        ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second run would show up here
        EXPECT_EQ(call.runs, 1);
        EXPECT_EQ(call.thread, c.thread);
        EXPECT_EQ(call.seen, "where");
        EXPECT_FALSE(call.cntl.Failed()) << call.cntl.ErrorText();
    }
}

// Calls with a done made inside BatchedCalls leave the channel's I/O thread asleep until the
// outermost scope ends; a call that waits for its answer goes at once, taking those before it along.
TEST_F(ChannelTest, BatchedCallsGoOutWhenTheOutermostScopeEnds) {
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_));
    rpctest::EchoService_Stub stub(&ch);
    EchoRequest req;
    req.set_message("batched");
    EchoResponse sync_res;
    rpc::Controller warm_up;
    // The warm-up call makes the connection, so the wait below measures only whether batched
    // requests are held back, not connecting time.
    stub.Echo(&warm_up, &req, &sync_res, nullptr);  // connected from here on
    ASSERT_FALSE(warm_up.Failed()) << warm_up.ErrorText();
    // Counts calls the server has already seen, including the warm-up, so the checks below count
    // only the batched ones.
    const int before = echo_.calls.load();

    struct Call {
        rpc::Controller cntl;
        EchoResponse res;
    };
    const auto count_down = +[](Latch* l) { l->count_down(); };
    constexpr int kCalls = 20;
    std::vector<std::unique_ptr<Call>> calls;
    Latch done(kCalls);
    {
        rpc::BatchedCalls outer;
        {
            rpc::BatchedCalls inner;
            for (int i = 0; i < kCalls; ++i) {
                calls.push_back(std::make_unique<Call>());
                // Each call has a done, so none of them waits, and they stay queued while any
                // BatchedCalls scope is still open.
                stub.Echo(&calls.back()->cntl, &req, &calls.back()->res, google::protobuf::NewCallback(count_down, &done));
            }
        }
        // The inner scope has ended but the outer one is still open, so after 100 ms the server
        // must still have seen none of the twenty.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(before, echo_.calls.load()) << "sent before the outermost scope ended";
    }
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(10)));
    // Once the outer scope ends, all twenty reach the server.
    EXPECT_EQ(before + kCalls, echo_.calls.load());
    for (const auto& c : calls) EXPECT_FALSE(c->cntl.Failed()) << c->cntl.ErrorText();

    Latch queued(1);
    Call last;
    {
        rpc::BatchedCalls batch;
        stub.Echo(&last.cntl, &req, &last.res, google::protobuf::NewCallback(count_down, &queued));
        rpc::Controller sync;
        // A synchronous call cannot wait for the scope to end, so it is sent at once and takes the
        // queued asynchronous call with it.
        stub.Echo(&sync, &req, &sync_res, nullptr);
        EXPECT_FALSE(sync.Failed()) << sync.ErrorText();
        // Waiting inside the scope proves the queued call went out with the synchronous one, not
        // at scope exit.
        EXPECT_TRUE(queued.wait_for(std::chrono::seconds(10)));
    }
}

TEST_F(ChannelTest, ManyThreadsShareOneChannelSynchronously) {
    rpc::Channel ch;
    ASSERT_EQ(0, ch.init(address_));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // Each thread builds its own stub on the shared channel. Messages t * 1000 + i are
        // distinct across threads (thread 3, call 7 sends "3007"), so a reply given to the wrong
        // caller is not counted.
        threads.emplace_back([&, t] {
            rpctest::EchoService_Stub stub(&ch);
            for (int i = 0; i < 50; ++i) {
                rpc::Controller cntl;
                EchoRequest req;
                req.set_message(std::to_string(t * 1000 + i));
                EchoResponse res;
                stub.Echo(&cntl, &req, &res, nullptr);
                if (!cntl.Failed() && res.message() == req.message()) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 16 threads times 50 calls means 800 correct echoes.
    EXPECT_EQ(16 * 50, ok.load());
}

TEST_F(ChannelTest, DestroyedChannelFailsPendingAsyncCalls) {
    auto ch = std::make_unique<rpc::Channel>();
    rpc::ChannelOptions opt;
    opt.timeout_ms = 10000;
    ASSERT_EQ(0, ch->init(address_, &opt));
    rpctest::EchoService_Stub stub(ch.get());
    rpc::Controller cntl;
    EchoRequest req;
    // The service sleeps 1000 ms, so the call is still waiting for its answer when the channel is
    // destroyed 100 ms in.
    req.set_sleep_ms(1000);
    EchoResponse res;
    Latch done(1);
    // A closure that calls done.count_down() once.
    stub.Echo(&cntl, &req, &res, google::protobuf::NewCallback(&done, &Latch::count_down));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Destroying the channel must run done for the pending call with ECANCELED, long before the
    // 10000 ms timeout.
    ch.reset();
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(ECANCELED, cntl.error_code());
}

TEST(ClosureGuard, RunsOnceUnlessReleased) {
    int runs = 0;
    // count makes a fresh one-shot closure that adds one to runs each time it is used.
    auto count = [&runs] { return google::protobuf::NewCallback(+[](int* n) { ++*n; }, &runs); };
    { rpc::ClosureGuard g(count()); }
    EXPECT_EQ(1, runs);
    google::protobuf::Closure* kept = nullptr;
    {
        rpc::ClosureGuard g(count());
        // release hands the closure back without running it and leaves the guard empty, so scope
        // exit adds nothing.
        kept = g.release();
        EXPECT_TRUE(g.empty());
    }
    EXPECT_EQ(1, runs);
    // The released closure is now the caller's to run, and running it also deletes it.
    kept->Run();
    EXPECT_EQ(2, runs);
    {
        rpc::ClosureGuard g(count());
        // reset runs the closure it held before taking the new one.
        g.reset(count());  // the first runs now, the second at scope exit
        EXPECT_EQ(3, runs);
    }
    EXPECT_EQ(4, runs);
    { rpc::ClosureGuard g(nullptr); }
    EXPECT_EQ(4, runs);
}

}  // namespace
