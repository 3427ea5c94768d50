// rpc_bench: figures of src/rpc over loopback. A forked child runs the server (with the --rpc_* limit
// flags given here); this process runs the load: binary calls/s through rpc::Channel, then for each
// protocol from a raw pipelining client the closed-loop peak over N connections with the server's CPU
// per call and an open-loop sweep at 0.5, 1, 1.5 and 2 times that peak (offered, completed, refused, timed out, p50/p99 of the completed calls counted
// from when each was due and from when the generator wrote it, server RSS), a burst of connections opened at once, a client that pipelines
// requests and never reads the answers, and the server's resident memory per idle connection. Prints
// figures; never passes or fails.
#include <gflags/gflags.h>
#include <sched.h>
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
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
DEFINE_string(server_cpus, "", "CPUs the server may run on, as \"0-1\" or \"0,2\" (empty: any)");
DEFINE_string(client_cpus, "", "CPUs the load generator may run on (empty: any)");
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

std::atomic<bool> g_stats_asked{false};

// The server's counters on SIGUSR1, printed by the child: where the held work is.
[[noreturn]] void run_server(int port_fd) {
    BenchServiceImpl service;
    rpc::Server server;
    server.add_service(&service, rpc::ServiceOwnership::kServerDoesntOwnService);
    rpc::watch_quit_signals();
    signal(SIGUSR1, [](int) { g_stats_asked = true; });
    int port = server.start(0) == 0 ? server.listen_port() : -1;
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
    close(port_fd);
    std::thread reporter([&server] {
        while (!rpc::asked_to_quit()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!g_stats_asked.exchange(false)) continue;
            const rpc::ServerStats st = server.stats();
            std::printf("    server at the end of the window: %lld connections, %lld paused, %lld calls in progress, "
                        "%.1f MB unwritten; refused %lld, expired %lld so far\n",
                        static_cast<long long>(st.connections), static_cast<long long>(st.paused_connections),
                        static_cast<long long>(st.calls_in_progress), st.unwritten_bytes / 1e6,
                        static_cast<long long>(st.refused_calls), static_cast<long long>(st.expired_calls));
            std::fflush(stdout);
        }
    });
    server.run_until_asked_to_quit();
    reporter.join();
    _exit(0);
}

pid_t g_server = 0;

// Has the server print its counters now (see run_server).
void server_snapshot() {
    std::fflush(stdout);
    kill(g_server, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    Percentiles latency;    // from when each call was due
    Percentiles from_send;  // from when the generator wrote it: without the generator's own lag
};

// Calls `issue(k, due)` for k = 0, 1, ... at `rate` per second for `seconds`, in small batches, and
// `end_batch()` after each batch.
template <class Fn, class EndBatch>
int64_t pace(double rate, int seconds, Fn issue, EndBatch end_batch) {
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
        end_batch();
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
            for (int d = 0; d < depth; ++d) issue(c);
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

    int64_t failures() const { return failures_.load(); }

private:
    struct Call {
        BinaryLoad* load;
        size_t channel;
        rpc::Controller cntl;
        rpcbench::EchoRequest req;
        rpcbench::EchoResponse res;
    };

    void issue(size_t channel) {
        ++outstanding_;
        auto* call = new Call{this, channel, {}, {}, {}};
        call->req.set_message("hello");
        stubs_[channel]->Echo(&call->cntl, &call->req, &call->res, google::protobuf::NewCallback(&BinaryLoad::on_done, call));
    }

    static void on_done(Call* call) {
        BinaryLoad* self = call->load;
        if (call->cntl.Failed()) ++self->failures_;
        ++self->completed_;
        const size_t channel = call->channel;
        delete call;
        if (!self->stop_) self->issue(channel);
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
};

// ---------------------------------------------------------------------------------------------------
// Raw load: keep-alive connections carrying pipelined requests written from ready-made bytes, so that
// the generator costs little per call and the server, not the client, sets the pace. HTTP/JSON POSTs
// are answered in order; binary frames are matched by correlation id and carry --call_timeout_ms in
// their meta during the open loop (a call answered later than that counts as timed out, as its caller
// would have given up).

const std::string kHttpRequest = [] {
    const std::string body = R"({"message":"hello","seq":1})";
    return "POST /BenchService/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}();

const std::string kEchoPayload = [] {
    rpcbench::EchoRequest req;
    req.set_message("hello");
    req.set_seq(1);
    return req.SerializeAsString();
}();

// Latency slots: >= 0 answered successfully after that many ns; these mark the other outcomes.
constexpr int64_t kPending = -1;
constexpr int64_t kFailed = -2;
constexpr int64_t kRefused = -3;
constexpr int64_t kExpired = -4;  // binary: dropped by the server because its timeout had passed

// One call's outcome: from its due time (or the marks above), and for a success also from when the
// generator handed it to its socket.
struct Slot {
    int64_t from_due = kPending;
    int64_t from_send = -1;
};

class RawConn : public std::enable_shared_from_this<RawConn> {
public:
    RawConn(asio::io_context& ctx, size_t thread, bool binary, std::atomic<int64_t>* completed)
        : thread(thread), socket_(ctx), binary_(binary), completed_(completed) {}

    const size_t thread;  // the load's I/O thread this connection runs on

    bool connect(int port) {
        boost::system::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
        socket_.set_option(tcp::no_delay(true), ec);
        return !ec;
    }

    void start_reading() { read(); }

    // From any thread: one request, due at `due`; its outcome goes to *slot when given.
    void post_request(Clock::time_point due, Slot* slot) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), due, slot] { self->send(due, slot); });
    }
    // On the connection's own thread: the same at once.
    void send_request(Clock::time_point due, Slot* slot) { send(due, slot); }

    bool refill = false;  // throughput mode: every answer sends the next request

private:
    struct Pending {
        Clock::time_point due;
        Clock::time_point sent;
        Slot* slot;
    };

    void send(Clock::time_point due, Slot* slot) {
        const Clock::time_point sent = slot != nullptr ? Clock::now() : Clock::time_point();
        if (binary_) {
            const int64_t cid = next_cid_++;
            rpc::wire::RpcMeta meta;
            meta.mutable_request()->set_service_name("rpcbench.BenchService");
            meta.mutable_request()->set_method_name("Echo");
            if (slot != nullptr && FLAGS_call_timeout_ms > 0) meta.mutable_request()->set_timeout_ms(FLAGS_call_timeout_ms);
            meta.set_correlation_id(cid);
            rpc::detail::append_frame(&meta, kEchoPayload, {}, &out_);
            by_cid_.emplace(cid, Pending{due, sent, slot});
        } else {
            in_order_.push_back({due, sent, slot});
            out_ += kHttpRequest;
        }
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
            if (self->binary_) {
                self->parse_frames();
            } else {
                self->parse_http();
            }
            self->read();
        });
    }

    void answered(const Pending& p, int64_t outcome) {
        if (p.slot != nullptr) {
            const auto now = Clock::now();
            p.slot->from_due = outcome == 0 ? (now - p.due).count() : outcome;
            if (outcome == 0) p.slot->from_send = (now - p.sent).count();
        }
        ++*completed_;
        if (refill) send(Clock::time_point(), nullptr);
    }

    void parse_frames() {
        size_t at = 0;  // consumed once at the end: erasing per answer would move the rest each time
        while (in_.size() - at >= 12) {
            const auto* u = reinterpret_cast<const unsigned char*>(in_.data() + at);
            const uint32_t body = (uint32_t{u[4]} << 24) | (uint32_t{u[5]} << 16) | (uint32_t{u[6]} << 8) | u[7];
            const uint32_t meta_size = (uint32_t{u[8]} << 24) | (uint32_t{u[9]} << 16) | (uint32_t{u[10]} << 8) | u[11];
            if (in_.size() - at < 12 + body) break;
            rpc::wire::RpcMeta meta;
            meta.ParseFromArray(in_.data() + at + 12, static_cast<int>(meta_size));
            at += 12 + body;
            auto it = by_cid_.find(meta.correlation_id());
            if (it == by_cid_.end()) continue;
            const Pending p = it->second;
            by_cid_.erase(it);
            const int code = meta.response().error_code();
            answered(p, code == 0 ? 0 : code == rpc::kLimit ? kRefused : code == rpc::kTimedOut ? kExpired : kFailed);
        }
        in_.erase(0, at);
    }

    void parse_http() {
        size_t at = 0;
        for (;;) {
            const size_t hdr_end = in_.find("\r\n\r\n", at);
            if (hdr_end == std::string::npos) break;
            const size_t cl = in_.find("Content-Length: ", at);
            if (cl == std::string::npos || cl > hdr_end) break;
            const size_t len = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
            if (in_.size() < hdr_end + 4 + len) break;
            const int64_t outcome = in_.compare(at, 12, "HTTP/1.1 200") == 0   ? 0
                                    : in_.compare(at, 12, "HTTP/1.1 503") == 0 ? kRefused
                                                                               : kFailed;
            at = hdr_end + 4 + len;
            if (in_order_.empty()) continue;
            const Pending p = in_order_.front();
            in_order_.pop_front();
            answered(p, outcome);
        }
        in_.erase(0, at);
    }

    tcp::socket socket_;
    const bool binary_;
    std::atomic<int64_t>* completed_;
    std::deque<Pending> in_order_;                     // HTTP
    std::unordered_map<int64_t, Pending> by_cid_;      // binary
    int64_t next_cid_ = 1;
    std::string out_;
    bool writing_ = false;
    std::string in_;
    char chunk_[32 * 1024];
};

class RawLoad {
public:
    RawLoad(int port, int connections, int threads, bool binary) : binary_(binary) {
        for (int i = 0; i < threads; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (int i = 0; i < connections; ++i) {
            auto c = std::make_shared<RawConn>(*contexts_[i % threads], static_cast<size_t>(i % threads), binary, &completed_);
            if (c->connect(port)) conns_.push_back(c);
        }
        for (auto& c : conns_) c->start_reading();
        for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
    ~RawLoad() {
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
        std::vector<Slot> slots(static_cast<size_t>(rate * seconds) + 1);
        const auto t0 = Clock::now();
        // One hand-off per I/O thread and batch, not per call: posting every call on its own costs the
        // generator more than the server spends on it.
        struct Issued {
            RawConn* conn;
            Clock::time_point due;
            Slot* slot;
        };
        std::vector<std::vector<Issued>> batches(contexts_.size());
        const int64_t total = pace(
            rate, seconds,
            [&](int64_t k, Clock::time_point due) {
                RawConn* c = conns_[static_cast<size_t>(k) % conns_.size()].get();
                batches[c->thread].push_back({c, due, &slots[k]});
            },
            [&] {
                for (size_t t = 0; t < batches.size(); ++t) {
                    if (batches[t].empty()) continue;
                    asio::post(*contexts_[t], [b = std::move(batches[t])] {
                        for (const Issued& i : b) i.conn->send_request(i.due, i.slot);
                    });
                    batches[t].clear();
                }
            });
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        server_snapshot();
        // Wait (bounded) for the answers still on their way.
        const auto limit = Clock::now() + std::chrono::seconds(15);
        auto pending = [&] {
            return std::count_if(slots.begin(), slots.begin() + total, [](const Slot& s) { return s.from_due == kPending; });
        };
        while (Clock::now() < limit && pending() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Outcome o;
        o.offered_per_s = total / took;
        const int64_t timeout_ns = int64_t{FLAGS_call_timeout_ms} * 1000000;
        std::vector<int64_t> lat(static_cast<size_t>(total)), sent(static_cast<size_t>(total));
        for (int64_t k = 0; k < total; ++k) {
            int64_t& v = slots[k].from_due;
            if (binary_ && FLAGS_call_timeout_ms > 0 && v > timeout_ns) v = kExpired;  // its caller gave up
            if (v == kRefused) ++o.refused;
            if (v == kExpired) ++o.timed_out;
            if (v == kFailed || v == kPending) ++o.failed;
            lat[k] = v;
            sent[k] = v >= 0 ? slots[k].from_send : -1;
        }
        o.completed_per_s = completed_in_window(lat, total, rate, took);
        o.latency = percentiles(lat);
        o.from_send = percentiles(sent);
        return o;
    }

    int64_t completed() const { return completed_.load(); }

private:
    const bool binary_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<RawConn>> conns_;
    std::atomic<int64_t> completed_{0};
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
                "p50 %7.3f ms, p99 %8.3f ms (from sending: %7.3f, %8.3f ms), server RSS %6.1f MB\n",
                what, factor, o.offered_per_s, o.completed_per_s, static_cast<long long>(o.refused),
                static_cast<long long>(o.timed_out), static_cast<long long>(o.failed), o.latency.p50_ms, o.latency.p99_ms,
                o.from_send.p50_ms, o.from_send.p99_ms, rss_kib(server) / 1024.0);
}

// Keeps the calling process (and the threads it starts later) on the CPUs of `list` ("0-1,4"); empty: any.
void pin_to(const std::string& list, const char* who) {
    if (list.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t dash = item.find('-');
        const int lo = std::stoi(item.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "cannot pin the %s to CPUs %s: %s\n", who, list.c_str(), std::strerror(errno));
        std::exit(1);
    }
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
        pin_to(FLAGS_server_cpus, "server");
        run_server(fds[1]);
    }
    pin_to(FLAGS_client_cpus, "load generator");
    close(fds[1]);
    g_server = child;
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
        const double rate = bin.throughput(FLAGS_depth, FLAGS_seconds);
        std::printf("binary RPC through rpc::Channel, closed loop: %.0f calls/s\n", rate);
        if (bin.failures() > 0) std::printf("binary RPC: %lld failed calls\n", static_cast<long long>(bin.failures()));
    }
    for (const bool binary : {true, false}) {
        if (!(binary ? FLAGS_binary : FLAGS_http)) continue;
        const char* what = binary ? "binary" : "HTTP/JSON";
        double peak = 0;
        {
            RawLoad load(port, FLAGS_connections, FLAGS_client_threads, binary);
            const double cpu0 = cpu_seconds(child);
            const int64_t n0 = load.completed();
            peak = load.throughput(FLAGS_depth, FLAGS_seconds);
            const double cpu = cpu_seconds(child) - cpu0;
            std::printf("%s, raw pipelined client, closed loop: %.0f calls/s; server CPU %.1f us per call\n", what, peak,
                        cpu * 1e6 / static_cast<double>(load.completed() - n0));
        }
        std::printf("%s, open loop%s:\n", what, binary ? " (timeout_ms in each call's meta; later answers count as timed out)" : "");
        for (double f : factors) {
            // Fresh connections each time: earlier runs' connections may still hold queued requests.
            RawLoad load(port, FLAGS_connections, FLAGS_client_threads, binary);
            print_outcome(what, f, load.open_loop(peak * f, FLAGS_seconds), child);
        }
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
