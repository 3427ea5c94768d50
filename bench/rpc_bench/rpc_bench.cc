// rpc_bench: figures of src/rpc over loopback. A forked child runs the server; this process runs the
// load: binary calls/s and HTTP/JSON requests/s over N connections, p50/p99 latency at half of each
// measured rate (open loop: latency counts from when a call was due, not from when it was sent), and
// the server's resident memory per idle connection. Prints figures; never passes or fails.
#include <gflags/gflags.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/detail/frame.h"
#include "rpc/server.h"
#include "rpc_bench.pb.h"

DEFINE_int32(seconds, 5, "length of each measured run");
DEFINE_int32(connections, 64, "client connections");
DEFINE_int32(depth, 32, "requests in flight per connection during the throughput runs");
DEFINE_int32(idle_connections, 2000, "idle connections opened for the memory figure");
DEFINE_int32(client_threads, 4, "I/O threads of the HTTP load generator");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class BenchServiceImpl : public rpcbench::BenchService {
public:
    void Echo(google::protobuf::RpcController*, const rpcbench::EchoRequest* req, rpcbench::EchoResponse* res,
              google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        res->set_message(req->message());
        res->set_seq(req->seq());
    }
};

void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

[[noreturn]] void run_server(int port_fd) {
    BenchServiceImpl service;
    rpc::Server server;
    server.add_service(&service, rpc::ServiceOwnership::kServerDoesntOwnService);
    rpc::watch_quit_signals();
    int port = server.start(0) == 0 ? server.listen_port() : -1;
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
    close(port_fd);
    server.run_until_asked_to_quit();
    _exit(0);
}

int64_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

struct Percentiles {
    double p50_ms = 0;
    double p99_ms = 0;
    size_t samples = 0;
};

Percentiles percentiles(std::vector<int64_t> ns) {
    Percentiles p;
    ns.erase(std::remove(ns.begin(), ns.end(), -1), ns.end());
    if (ns.empty()) return p;
    std::sort(ns.begin(), ns.end());
    p.samples = ns.size();
    p.p50_ms = ns[ns.size() / 2] / 1e6;
    p.p99_ms = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1e6;
    return p;
}

// Calls `issue(k, due)` for k = 0, 1, ... at `rate` per second for `seconds`, in small batches.
template <class Fn>
int64_t pace(double rate, int seconds, Fn issue) {
    const auto t0 = Clock::now();
    const int64_t total = static_cast<int64_t>(rate * seconds);
    int64_t k = 0;
    while (k < total) {
        const auto now = Clock::now();
        while (k < total) {
            const auto due = t0 + std::chrono::nanoseconds(static_cast<int64_t>(k * 1e9 / rate));
            if (due > now) break;
            issue(k, due);
            ++k;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return total;
}

// ---------------------------------------------------------------------------------------------------
// Binary load through rpc::Channel and the generated stub.

class BinaryLoad {
public:
    BinaryLoad(int port, int connections) {
        rpc::ChannelOptions opt;
        opt.timeout_ms = 10000;
        for (int i = 0; i < connections; ++i) {
            channels_.push_back(std::make_unique<rpc::Channel>());
            channels_.back()->init("127.0.0.1:" + std::to_string(port), &opt);
            stubs_.push_back(std::make_unique<rpcbench::BenchService_Stub>(channels_.back().get()));
        }
    }

    double throughput(int depth, int seconds) {
        stop_ = false;
        completed_ = 0;
        for (size_t c = 0; c < stubs_.size(); ++c) {
            for (int d = 0; d < depth; ++d) issue(c, -1, Clock::time_point());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // warm up
        const int64_t c0 = completed_.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const int64_t c1 = completed_.load();
        const auto t1 = Clock::now();
        stop_ = true;
        drain();
        return (c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
    }

    Percentiles latency(double rate, int seconds) {
        stop_ = true;  // no re-issue: the pacer alone sends
        latencies_.assign(static_cast<size_t>(rate * seconds) + 1, -1);
        pace(rate, seconds, [this](int64_t k, Clock::time_point due) { issue(static_cast<size_t>(k) % stubs_.size(), k, due); });
        drain();
        return percentiles(latencies_);
    }

    int64_t failures() const { return failures_.load(); }

private:
    struct Call {
        BinaryLoad* load;
        size_t channel;
        int64_t index;
        Clock::time_point due;
        rpc::Controller cntl;
        rpcbench::EchoRequest req;
        rpcbench::EchoResponse res;
    };

    void issue(size_t channel, int64_t index, Clock::time_point due) {
        ++outstanding_;
        auto* call = new Call{this, channel, index, due, {}, {}, {}};
        call->req.set_message("hello");
        call->req.set_seq(index);
        stubs_[channel]->Echo(&call->cntl, &call->req, &call->res, google::protobuf::NewCallback(&BinaryLoad::on_done, call));
    }

    static void on_done(Call* call) {
        BinaryLoad* self = call->load;
        if (call->cntl.Failed()) ++self->failures_;
        if (call->index >= 0) self->latencies_[call->index] = (Clock::now() - call->due).count();
        ++self->completed_;
        const size_t channel = call->channel;
        delete call;
        if (!self->stop_) self->issue(channel, -1, Clock::time_point());
        --self->outstanding_;
    }

    void drain() {
        const auto limit = Clock::now() + std::chrono::seconds(15);
        while (outstanding_.load() > 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<std::unique_ptr<rpc::Channel>> channels_;
    std::vector<std::unique_ptr<rpcbench::BenchService_Stub>> stubs_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> completed_{0};
    std::atomic<int64_t> outstanding_{0};
    std::atomic<int64_t> failures_{0};
    std::vector<int64_t> latencies_;
};

// ---------------------------------------------------------------------------------------------------
// HTTP/JSON load: keep-alive connections with pipelined POSTs, answers matched in order.

const std::string kHttpRequest = [] {
    const std::string body = R"({"message":"hello","seq":1})";
    return "POST /BenchService/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}();

class HttpConn : public std::enable_shared_from_this<HttpConn> {
public:
    HttpConn(asio::io_context& ctx, std::atomic<int64_t>* completed, std::atomic<int64_t>* failures)
        : socket_(ctx), completed_(completed), failures_(failures) {}

    bool connect(int port) {
        boost::system::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
        socket_.set_option(tcp::no_delay(true), ec);
        return !ec;
    }

    void start_reading() { read(); }

    // From any thread: one request, due at `due`; latency goes to *slot when given.
    void post_request(Clock::time_point due, int64_t* slot) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), due, slot] { self->send(due, slot); });
    }

    bool refill = false;  // throughput mode: every answer sends the next request

private:
    void send(Clock::time_point due, int64_t* slot) {
        sent_.push_back({due, slot});
        out_ += kHttpRequest;
        if (!writing_) flush();
    }

    void flush() {
        if (out_.empty()) return;
        auto data = std::make_shared<std::string>();
        data->swap(out_);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(*data), [self = shared_from_this(), data](const boost::system::error_code& ec, size_t) {
            self->writing_ = false;
            if (!ec) self->flush();
        });
    }

    void read() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) return;
            self->in_.append(self->chunk_, n);
            self->parse();
            self->read();
        });
    }

    void parse() {
        for (;;) {
            const size_t hdr_end = in_.find("\r\n\r\n");
            if (hdr_end == std::string::npos) return;
            const size_t cl = in_.find("Content-Length: ");
            if (cl == std::string::npos || cl > hdr_end) return;
            const size_t len = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
            if (in_.size() < hdr_end + 4 + len) return;
            if (in_.compare(0, 12, "HTTP/1.1 200") != 0) ++*failures_;
            in_.erase(0, hdr_end + 4 + len);
            if (sent_.empty()) return;
            const Pending p = sent_.front();
            sent_.pop_front();
            if (p.slot != nullptr) *p.slot = (Clock::now() - p.due).count();
            ++*completed_;
            if (refill) send(Clock::time_point(), nullptr);
        }
    }

    struct Pending {
        Clock::time_point due;
        int64_t* slot;
    };
    tcp::socket socket_;
    std::atomic<int64_t>* completed_;
    std::atomic<int64_t>* failures_;
    std::deque<Pending> sent_;
    std::string out_;
    bool writing_ = false;
    std::string in_;
    char chunk_[32 * 1024];
};

class HttpLoad {
public:
    HttpLoad(int port, int connections, int threads) {
        for (int i = 0; i < threads; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (int i = 0; i < connections; ++i) {
            auto c = std::make_shared<HttpConn>(*contexts_[i % threads], &completed_, &failures_);
            if (c->connect(port)) conns_.push_back(c);
        }
        for (auto& c : conns_) c->start_reading();
        for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
    ~HttpLoad() {
        for (auto& g : guards_) g.reset();
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_) t.join();
    }

    double throughput(int depth, int seconds) {
        for (auto& c : conns_) {
            c->refill = true;
            for (int d = 0; d < depth; ++d) c->post_request(Clock::time_point(), nullptr);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int64_t c0 = completed_.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const int64_t c1 = completed_.load();
        const auto t1 = Clock::now();
        return (c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
    }

    Percentiles latency(double rate, int seconds) {
        std::vector<int64_t> lat(static_cast<size_t>(rate * seconds) + 1, -1);
        const int64_t total = pace(rate, seconds, [&](int64_t k, Clock::time_point due) {
            conns_[static_cast<size_t>(k) % conns_.size()]->post_request(due, &lat[k]);
        });
        // Wait (bounded) for the answers still on their way.
        const auto limit = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < limit &&
               std::count(lat.begin(), lat.begin() + total, -1) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return percentiles(lat);
    }

    int64_t failures() const { return failures_.load(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<HttpConn>> conns_;
    std::atomic<int64_t> completed_{0};
    std::atomic<int64_t> failures_{0};
};

// ---------------------------------------------------------------------------------------------------

double idle_connection_bytes(pid_t server, int port, int n) {
    asio::io_context io;
    std::vector<tcp::socket> socks;
    socks.reserve(static_cast<size_t>(n));
    // One warm-up connection of each kind, so that first-use allocations are not counted.
    std::string frame;
    {
        rpc::wire::RpcMeta meta;
        meta.mutable_request()->set_service_name("rpcbench.BenchService");
        meta.mutable_request()->set_method_name("Echo");
        meta.set_correlation_id(1);
        rpcbench::EchoRequest req;
        req.set_message("hello");
        rpc::detail::append_frame(&meta, req.SerializeAsString(), {}, &frame);
    }
    auto open_one = [&](int i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
        if (ec) return false;
        // Each connection carries one call (binary or HTTP alternately), then stays idle.
        const std::string& out = i % 2 == 0 ? frame : kHttpRequest;
        asio::write(s, asio::buffer(out), ec);
        char buf[512];
        s.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        socks.push_back(std::move(s));
        return true;
    };
    open_one(0);
    open_one(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t before = rss_kib(server);
    int opened = 0;
    for (int i = 0; i < n; ++i) opened += open_one(i) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t after = rss_kib(server);
    if (opened == 0) return -1;
    return (after - before) * 1024.0 / opened;
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage("rpc_bench [--seconds=5] [--connections=64] [--depth=32] [--idle_connections=2000]");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    raise_fd_limit();
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        run_server(fds[1]);
    }
    close(fds[1]);
    int port = -1;
    if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    close(fds[0]);

    std::printf("rpc_bench: %u cores, %d connections, depth %d, %d s per run\n", std::thread::hardware_concurrency(),
                FLAGS_connections, FLAGS_depth, FLAGS_seconds);

    const double idle = idle_connection_bytes(child, port, FLAGS_idle_connections);
    std::printf("memory per idle connection (server RSS, %d connections): %.1f KiB\n", FLAGS_idle_connections, idle / 1024);

    {
        BinaryLoad bin(port, FLAGS_connections);
        const double rate = bin.throughput(FLAGS_depth, FLAGS_seconds);
        std::printf("binary RPC: %.0f calls/s\n", rate);
        const Percentiles p = bin.latency(rate / 2, FLAGS_seconds);
        std::printf("binary RPC at %.0f calls/s: p50 %.3f ms, p99 %.3f ms (%zu samples)\n", rate / 2, p.p50_ms, p.p99_ms, p.samples);
        if (bin.failures() > 0) std::printf("binary RPC: %lld failed calls\n", static_cast<long long>(bin.failures()));
    }
    double http_rate = 0;
    {
        HttpLoad load(port, FLAGS_connections, FLAGS_client_threads);
        http_rate = load.throughput(FLAGS_depth, FLAGS_seconds);
        std::printf("HTTP/JSON: %.0f requests/s\n", http_rate);
        if (load.failures() > 0) std::printf("HTTP/JSON: %lld non-200 answers\n", static_cast<long long>(load.failures()));
    }
    {
        // Fresh connections: the throughput run's connections still hold queued requests.
        HttpLoad load(port, FLAGS_connections, FLAGS_client_threads);
        const Percentiles p = load.latency(http_rate / 2, FLAGS_seconds);
        std::printf("HTTP/JSON at %.0f requests/s: p50 %.3f ms, p99 %.3f ms (%zu samples)\n", http_rate / 2, p.p50_ms, p.p99_ms,
                    p.samples);
    }
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
