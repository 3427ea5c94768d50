// rpc_bench: figures of src/rpc over loopback. A forked child runs the server (with the --rpc_* limit
// flags given here); this process runs the load: the closed-loop peak of binary calls/s and HTTP/JSON
// requests/s over N connections with the server's CPU per call, an open-loop sweep at 0.5, 1, 1.5 and
// 2 times each peak (offered, completed, refused, timed out, p50/p99 of the completed calls counted
// from when each was due, server RSS), a burst of connections opened at once, a client that pipelines
// requests and never reads the answers, and the server's resident memory per idle connection. Prints
// figures; never passes or fails.
#include <gflags/gflags.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/detail/frame.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "rpc_bench.pb.h"

DEFINE_int32(seconds, 5, "length of each measured run");
DEFINE_int32(connections, 64, "client connections");
DEFINE_int32(depth, 32, "requests in flight per connection during the throughput runs");
DEFINE_int32(idle_connections, 2000, "idle connections opened for the memory figure");
DEFINE_int32(client_threads, 4, "I/O threads of the HTTP load generator");
DEFINE_bool(binary, true, "run the binary RPC figures");
DEFINE_bool(http, true, "run the HTTP/JSON figures");
DEFINE_string(sweep, "0.5,1,1.5,2", "open-loop rates as multiples of the measured closed-loop peak");
DEFINE_int32(call_timeout_ms, 1000, "timeout of each binary call in the open-loop sweep");
DEFINE_int32(burst_connections, 10000, "connections opened at once in the burst figure (0: skip)");
DEFINE_int32(unread_requests, 300000, "HTTP requests pipelined by a client that never reads (0: skip)");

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

// User + system CPU time of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Percentiles {
    double p50_ms = 0;
    double p99_ms = 0;
    size_t samples = 0;
};

// Calls per second answered successfully within the paced window of `seconds` (call k was due at
// k / rate; ns[k] is its latency, negative when it failed).
double completed_in_window(const std::vector<int64_t>& ns, int64_t total, double rate, double seconds) {
    int64_t n = 0;
    for (int64_t k = 0; k < total; ++k) {
        if (ns[k] >= 0 && k / rate + ns[k] / 1e9 <= seconds) ++n;
    }
    return n / seconds;
}

Percentiles percentiles(std::vector<int64_t> ns) {
    Percentiles p;
    ns.erase(std::remove_if(ns.begin(), ns.end(), [](int64_t v) { return v < 0; }), ns.end());
    if (ns.empty()) return p;
    std::sort(ns.begin(), ns.end());
    p.samples = ns.size();
    p.p50_ms = ns[ns.size() / 2] / 1e6;
    p.p99_ms = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1e6;
    return p;
}

// One open-loop run. Latency is that of the completed (successful) calls.
struct Outcome {
    double offered_per_s = 0;
    double completed_per_s = 0;  // answered successfully within the paced window
    int64_t refused = 0;    // ELIMIT / 503
    int64_t timed_out = 0;  // binary only: the call's own timeout
    int64_t failed = 0;     // any other failure, or no answer in time
    Percentiles latency;
};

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

    // Open loop at `rate`: every call due at its time whatever the answers do.
    Outcome open_loop(double rate, int seconds, int timeout_ms) {
        stop_ = true;  // no re-issue: the pacer alone sends
        timeout_ms_ = timeout_ms;
        failures_ = 0;
        refused_ = 0;
        timed_out_ = 0;
        latencies_.assign(static_cast<size_t>(rate * seconds) + 1, -1);
        const auto t0 = Clock::now();
        const int64_t total =
            pace(rate, seconds, [this](int64_t k, Clock::time_point due) { issue(static_cast<size_t>(k) % stubs_.size(), k, due); });
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        drain();
        timeout_ms_ = -1;
        Outcome o;
        o.offered_per_s = total / took;
        o.refused = refused_.load();
        o.timed_out = timed_out_.load();
        o.failed = failures_.load() - o.refused - o.timed_out;
        o.completed_per_s = completed_in_window(latencies_, total, rate, took);
        o.latency = percentiles(latencies_);
        return o;
    }

    int64_t failures() const { return failures_.load(); }
    int64_t completed() const { return completed_.load(); }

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
        if (timeout_ms_ > 0) call->cntl.set_timeout_ms(timeout_ms_);
        call->req.set_message("hello");
        call->req.set_seq(index);
        stubs_[channel]->Echo(&call->cntl, &call->req, &call->res, google::protobuf::NewCallback(&BinaryLoad::on_done, call));
    }

    static void on_done(Call* call) {
        BinaryLoad* self = call->load;
        if (call->cntl.Failed()) {
            ++self->failures_;
            if (call->cntl.error_code() == rpc::kLimit) ++self->refused_;
            if (call->cntl.error_code() == rpc::kTimedOut) ++self->timed_out_;
        } else if (call->index >= 0) {
            self->latencies_[call->index] = (Clock::now() - call->due).count();
        }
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
    std::atomic<int64_t> refused_{0};
    std::atomic<int64_t> timed_out_{0};
    int timeout_ms_ = -1;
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
    HttpConn(asio::io_context& ctx, std::atomic<int64_t>* completed, std::atomic<int64_t>* failures,
             std::atomic<int64_t>* refused)
        : socket_(ctx), completed_(completed), failures_(failures), refused_(refused) {}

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
        size_t at = 0;  // consumed once at the end: erasing per answer would move the rest each time
        for (;;) {
            const size_t hdr_end = in_.find("\r\n\r\n", at);
            if (hdr_end == std::string::npos) break;
            const size_t cl = in_.find("Content-Length: ", at);
            if (cl == std::string::npos || cl > hdr_end) break;
            const size_t len = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
            if (in_.size() < hdr_end + 4 + len) break;
            const bool ok = in_.compare(at, 12, "HTTP/1.1 200") == 0;
            if (!ok) ++*failures_;
            if (in_.compare(at, 12, "HTTP/1.1 503") == 0) ++*refused_;
            at = hdr_end + 4 + len;
            if (sent_.empty()) continue;
            const Pending p = sent_.front();
            sent_.pop_front();
            // -2: answered, not successfully.
            if (p.slot != nullptr) *p.slot = ok ? (Clock::now() - p.due).count() : -2;
            ++*completed_;
            if (refill) send(Clock::time_point(), nullptr);
        }
        in_.erase(0, at);
    }

    struct Pending {
        Clock::time_point due;
        int64_t* slot;
    };
    tcp::socket socket_;
    std::atomic<int64_t>* completed_;
    std::atomic<int64_t>* failures_;
    std::atomic<int64_t>* refused_;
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
            auto c = std::make_shared<HttpConn>(*contexts_[i % threads], &completed_, &failures_, &refused_);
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

    Outcome open_loop(double rate, int seconds) {
        failures_ = 0;
        refused_ = 0;
        std::vector<int64_t> lat(static_cast<size_t>(rate * seconds) + 1, -1);
        const auto t0 = Clock::now();
        const int64_t total = pace(rate, seconds, [&](int64_t k, Clock::time_point due) {
            conns_[static_cast<size_t>(k) % conns_.size()]->post_request(due, &lat[k]);
        });
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        // Wait (bounded) for the answers still on their way.
        const auto limit = Clock::now() + std::chrono::seconds(15);
        int64_t unanswered = total;
        while (Clock::now() < limit && (unanswered = std::count(lat.begin(), lat.begin() + total, -1)) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Outcome o;
        o.offered_per_s = total / took;
        o.refused = refused_.load();
        o.failed = failures_.load() - o.refused + unanswered;
        o.completed_per_s = completed_in_window(lat, total, rate, took);
        o.latency = percentiles(lat);
        return o;
    }

    int64_t failures() const { return failures_.load(); }
    int64_t completed() const { return completed_.load(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<HttpConn>> conns_;
    std::atomic<int64_t> completed_{0};
    std::atomic<int64_t> failures_{0};
    std::atomic<int64_t> refused_{0};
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

// Opens `n` connections at once (non-blocking connects), then one request on each. Counts the
// connections answered 200, those the server closed (refused) and those that failed otherwise.
struct Burst {
    int opened = 0;
    int answered = 0;
    int closed = 0;
    int failed = 0;
};

Burst connection_burst(int port, int n) {
    Burst b;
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
    b.opened = static_cast<int>(fds.size());
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        bool ok = ::poll(&p, 1, 10000) == 1 && (p.revents & POLLOUT) != 0 &&
                  ::send(fd, kHttpRequest.data(), kHttpRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHttpRequest.size());
        char buf[64];
        ssize_t got = -1;
        if (ok) {
            p = {fd, POLLIN, 0};
            got = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        }
        if (got >= 12 && std::string(buf, 12) == "HTTP/1.1 200") {
            ++b.answered;
        } else if (got == 0) {
            ++b.closed;
        } else {
            ++b.failed;
        }
        ::close(fd);
    }
    return b;
}

// A client that pipelines `n` HTTP requests and never reads: server RSS before, while it is stalled,
// and after it left.
void unread_client(pid_t server, int port, int n) {
    const int64_t before = rss_kib(server);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("never-reading client: cannot connect\n");
        return;
    }
    std::string batch;
    for (int i = 0; i < n; ++i) batch += kHttpRequest;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        while (sent < batch.size()) {
            const ssize_t k = ::send(fd, batch.data() + sent, std::min<size_t>(64 * 1024, batch.size() - sent), MSG_NOSIGNAL);
            if (k <= 0) return;
            sent += static_cast<size_t>(k);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int64_t held = rss_kib(server);
    const size_t sent_then = sent.load();
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t after = rss_kib(server);
    std::printf("never-reading client, %d pipelined requests (%.1f MB): %.1f MB sent before the server stopped reading; "
                "server RSS %+.1f MB while it stalled, %+.1f MB after it left\n",
                n, batch.size() / 1e6, sent_then / 1e6, (held - before) / 1024.0, (after - before) / 1024.0);
}

std::vector<double> sweep_factors() {
    std::vector<double> out;
    std::stringstream in(FLAGS_sweep);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(std::stod(item));
    }
    return out;
}

void print_outcome(const char* what, double factor, const Outcome& o, pid_t server) {
    std::printf("  %-9s %.1fx: offered %8.0f/s, completed %8.0f/s, refused %8lld, timed out %7lld, other failures %6lld, "
                "p50 %7.3f ms, p99 %8.3f ms, server RSS %6.1f MB\n",
                what, factor, o.offered_per_s, o.completed_per_s, static_cast<long long>(o.refused),
                static_cast<long long>(o.timed_out), static_cast<long long>(o.failed), o.latency.p50_ms, o.latency.p99_ms,
                rss_kib(server) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage("rpc_bench [--seconds=5] [--connections=64] [--depth=32] [--idle_connections=2000] [--rpc_* limits]");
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

    std::printf("rpc_bench: %u cores, %d connections, depth %d, %d s per run; load average at start: ",
                std::thread::hardware_concurrency(), FLAGS_connections, FLAGS_depth, FLAGS_seconds);
    {
        std::ifstream la("/proc/loadavg");
        std::string l;
        std::getline(la, l);
        std::printf("%s\n", l.c_str());
    }

    const double idle = idle_connection_bytes(child, port, FLAGS_idle_connections);
    std::printf("memory per idle connection (server RSS, %d connections): %.1f KiB\n", FLAGS_idle_connections, idle / 1024);

    const std::vector<double> factors = sweep_factors();
    if (FLAGS_binary) {
        BinaryLoad bin(port, FLAGS_connections);
        const double cpu0 = cpu_seconds(child);
        const int64_t n0 = bin.completed();
        const double rate = bin.throughput(FLAGS_depth, FLAGS_seconds);
        const double cpu = cpu_seconds(child) - cpu0;
        std::printf("binary RPC, closed loop: %.0f calls/s; server CPU %.1f us per call\n", rate,
                    cpu * 1e6 / static_cast<double>(bin.completed() - n0));
        if (bin.failures() > 0) std::printf("binary RPC: %lld failed calls\n", static_cast<long long>(bin.failures()));
        std::printf("binary RPC, open loop (call timeout %d ms):\n", FLAGS_call_timeout_ms);
        for (double f : factors) print_outcome("binary", f, bin.open_loop(rate * f, FLAGS_seconds, FLAGS_call_timeout_ms), child);
    }
    double http_rate = 0;
    if (FLAGS_http) {
        HttpLoad load(port, FLAGS_connections, FLAGS_client_threads);
        const double cpu0 = cpu_seconds(child);
        const int64_t n0 = load.completed();
        http_rate = load.throughput(FLAGS_depth, FLAGS_seconds);
        const double cpu = cpu_seconds(child) - cpu0;
        std::printf("HTTP/JSON, closed loop: %.0f requests/s; server CPU %.1f us per request\n", http_rate,
                    cpu * 1e6 / static_cast<double>(load.completed() - n0));
        if (load.failures() > 0) std::printf("HTTP/JSON: %lld non-200 answers\n", static_cast<long long>(load.failures()));
    }
    if (FLAGS_http) std::printf("HTTP/JSON, open loop:\n");
    for (double f : FLAGS_http ? factors : std::vector<double>()) {
        // Fresh connections each time: earlier runs' connections may still hold queued requests.
        HttpLoad load(port, FLAGS_connections, FLAGS_client_threads);
        print_outcome("HTTP/JSON", f, load.open_loop(http_rate * f, FLAGS_seconds), child);
    }
    if (FLAGS_burst_connections > 0) {
        const auto t0 = Clock::now();
        const Burst b = connection_burst(port, FLAGS_burst_connections);
        std::printf("burst of %d connections opened at once: %d answered, %d closed by the server, %d failed (%.2f s)\n",
                    b.opened, b.answered, b.closed, b.failed, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (FLAGS_unread_requests > 0) unread_client(child, port, FLAGS_unread_requests);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
