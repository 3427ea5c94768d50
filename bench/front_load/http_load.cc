// http_load: a small HTTP/1.1 load client for the gateway's JSON APIs. Requests (a path and a JSON
// body per line of --requests, "PATH<TAB>BODY") are sent in turn over --connections keep-alive
// connections. Two modes:
//   closed loop (--rate=0): each connection keeps --depth requests in flight; prints the peak
//     requests/s and the latency of each request from its write to its answer;
//   open loop (--rate=R): request k is due at k/R s and goes out on the next connection in turn;
//     latency counts from when it was due, so a server that falls behind shows it.
// An answer counts as ok when its status is 200 and its body holds --expect. Prints one line of figures;
// never passes or fails.
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

DEFINE_int32(port, 0, "the gateway's RPC port on 127.0.0.1");
DEFINE_string(requests, "", "file of requests, one per line: PATH<TAB>JSON body");
DEFINE_int32(connections, 32, "keep-alive connections");
DEFINE_int32(threads, 2, "client I/O threads");
DEFINE_int32(depth, 1, "closed loop: requests in flight per connection");
DEFINE_double(rate, 0, "open loop: requests per second (0: closed loop)");
DEFINE_double(seconds, 5, "measured time");
DEFINE_double(warmup, 1, "closed loop: seconds before measuring");
DEFINE_string(expect, "\"err_code\":0", "text an ok answer's body holds");
DEFINE_string(label, "", "name printed with the figures");

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Latencies (ns) of the answered requests, from all connections.
class Samples {
public:
    // kOk answers add a latency sample; the other two only bump a counter, so the percentiles
    // describe successful answers alone.
    enum Outcome { kOk, kRefused, kFailed };
    void add(int64_t ns, Outcome outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outcome == kOk) {
            ns_.push_back(ns);
        } else {
            // The conditional yields an lvalue, so this increments whichever counter matches the
            // outcome.
            ++(outcome == kRefused ? refused_ : failed_);
        }
    }
    // Called when the warmup ends, so that only the measured window is reported.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        ns_.clear();
        failed_ = 0;
        refused_ = 0;
    }
    // Copies both counters and moves the latency vector out under the lock; meant to be called
    // once, after the run.
    std::vector<int64_t> take(int64_t* refused, int64_t* failed) {
        std::lock_guard<std::mutex> lock(mutex_);
        *refused = refused_;
        *failed = failed_;
        return std::move(ns_);
    }

private:
    std::mutex mutex_;
    std::vector<int64_t> ns_;
    int64_t refused_ = 0;  // 503: the server's queueing limit
    int64_t failed_ = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(asio::io_context& io, const std::vector<std::string>* requests, size_t first, Samples* samples,
         std::atomic<int64_t>* answered)
        : socket_(io), requests_(requests), next_(first), samples_(samples), answered_(answered) {}

    // Blocking connect, done in main before any I/O thread runs; Nagle is turned off so that small
    // pipelined requests go out at once.
    bool connect(int port) {
        boost::system::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
        if (!ec) socket_.set_option(tcp::no_delay(true), ec);
        return !ec;
    }

    void start() { read(); }

    // From any thread: one request; `due` is when it counts from (closed loop: now).
    void post(Clock::time_point due) {
        // The lambda holds a shared_ptr, keeping the connection alive until send runs on the
        // socket's own thread, where all the connection's other state is touched.
        asio::post(socket_.get_executor(), [self = shared_from_this(), due] { self->send(due); });
    }

    // Set by main before the first request is posted; parse then refills after each answer.
    bool refill = false;  // closed loop: every answer sends the next request

private:
    void send(Clock::time_point due) {
        // A default time point marks a closed-loop request, whose latency then counts from its
        // actual send.
        if (due == Clock::time_point()) due = Clock::now();
        // HTTP/1.1 answers on one connection come back in request order, so the front of this
        // queue belongs to the next answer parsed.
        in_flight_.push_back(due);
        // Requests cycle through the table from this connection's start offset; e.g. with 10
        // requests and next_ at 12, request 2 goes out.
        out_ += (*requests_)[next_++ % requests_->size()];
        // While a write is outstanding, requests pile up in out_ and go out together when it
        // completes.
        if (!writing_) flush();
    }

    void flush() {
        if (out_.empty()) return;
        // The pending bytes move into a shared string that the completion handler keeps alive,
        // leaving out_ empty for new requests.
        auto data = std::make_shared<std::string>();
        data->swap(out_);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(*data),
                          [self = shared_from_this(), data](const boost::system::error_code& ec, size_t) {
                              self->writing_ = false;
                              // Sends whatever accumulated during this write; after an error no
                              // further write is started here.
                              if (!ec) self->flush();
                          });
    }

    void read() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    // On any error, such as the server closing the connection, the
                                    // read loop ends and nothing more is counted for this
                                    // connection.
                                    if (ec) return;
                                    self->in_.append(self->chunk_, n);
                                    self->parse();
                                    // Re-armed only after parsing, so one read is outstanding at a
                                    // time and chunk_ is never shared.
                                    self->read();
                                });
    }

    // Scans the header lines up to the blank line for Content-Length, case-insensitively; 0 when
    // absent. The first "\r\n" found ends the status line, so the status line is never taken for a
    // header.
    static size_t content_length(const std::string& in, size_t at, size_t hdr_end) {
        for (size_t line = in.find("\r\n", at); line != std::string::npos && line < hdr_end;
             line = in.find("\r\n", line + 2)) {
            static const char kName[] = "content-length:";
            // Skips lines too short to hold the name before the header end.
            if (hdr_end - line - 2 < sizeof(kName) - 1) continue;
            if (strncasecmp(in.c_str() + line + 2, kName, sizeof(kName) - 1) == 0) {
                // strtoul skips the space after the colon: "Content-Length: 27" yields 27.
                return std::strtoul(in.c_str() + line + 2 + sizeof(kName) - 1, nullptr, 10);
            }
        }
        return 0;
    }

    // Consumes every complete answer in in_ and leaves a partial one for the next read.
    void parse() {
        size_t at = 0;
        for (;;) {
            const size_t hdr_end = in_.find("\r\n\r\n", at);
            if (hdr_end == std::string::npos) break;
            const size_t len = content_length(in_, at, hdr_end);
            // The whole body must be in; e.g. hdr_end 100 and length 27 need 131 bytes, and the
            // next answer starts at 131.
            if (in_.size() < hdr_end + 4 + len) break;
            // A 503 is refused; a 200 is ok only if --expect occurs inside this body, since find
            // returns npos or a later position otherwise; any other status fails.
            const Samples::Outcome outcome =
                in_.compare(at, 12, "HTTP/1.1 503") == 0 ? Samples::kRefused
                : in_.compare(at, 12, "HTTP/1.1 200") == 0 && in_.find(FLAGS_expect, hdr_end + 4) < hdr_end + 4 + len
                    ? Samples::kOk
                    : Samples::kFailed;
            at = hdr_end + 4 + len;
            // An answer with no request waiting takes no sample.
            if (in_flight_.empty()) continue;
            const Clock::time_point due = in_flight_.front();
            in_flight_.pop_front();
            // Latency counts from the request's due time: its send in closed loop, its schedule in
            // open loop.
            samples_->add((Clock::now() - due).count(), outcome);
            ++*answered_;
            // Keeps the connection's depth constant in closed loop: one answer, one new request.
            if (refill) send(Clock::time_point());
        }
        // Erased once per read rather than per answer, so the remaining bytes are moved only once.
        in_.erase(0, at);
    }

    tcp::socket socket_;
    const std::vector<std::string>* requests_;
    size_t next_;
    Samples* samples_;
    std::atomic<int64_t>* answered_;
    std::deque<Clock::time_point> in_flight_;
    std::string out_;
    bool writing_ = false;
    std::string in_;
    // The read buffer lives inside the object, which the handlers keep alive through
    // shared_from_this.
    char chunk_[64 * 1024];
};

// Builds each request's full HTTP text once, so sending is only a string append. Lines without a
// tab are skipped; an unreadable file gives an empty table, which main rejects.
std::vector<std::string> load_requests(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string target = line.substr(0, tab);
        const std::string body = line.substr(tab + 1);
        // Content-Length is the body's byte count: "/a<TAB>{}" gives "Content-Length: 2".
        out.push_back("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    return out;
}

double pct_ms(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Rank rounded down and clamped: 1000 samples give index 500 for p50 and 999 for p99.9; 10
    // samples give 9 for p99.9.
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * p / 100.0));
    return sorted[i] / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    const std::vector<std::string> requests = load_requests(FLAGS_requests);
    if (FLAGS_port <= 0 || requests.empty()) {
        std::fprintf(stderr, "http_load: --port and a --requests file with PATH<TAB>BODY lines are needed\n");
        return 2;
    }
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < FLAGS_threads; ++i) {
        // Concurrency hint 1: each context is run by one thread. The guard keeps run() from
        // returning while no work is queued yet.
        ios.push_back(std::make_unique<asio::io_context>(1));
        guards.emplace_back(ios.back()->get_executor());
    }
    Samples samples;
    std::atomic<int64_t> answered{0};
    std::vector<std::shared_ptr<Conn>> conns;
    // Connections go round robin over the contexts; with 10 requests and 4 connections the start
    // offsets are 0, 2, 5 and 7.
    for (int i = 0; i < FLAGS_connections; ++i) {
        // Connections start at different requests, so that the table is spread over them.
        auto c = std::make_shared<Conn>(*ios[i % ios.size()], &requests,
                                        requests.size() * i / FLAGS_connections, &samples, &answered);
        if (!c->connect(FLAGS_port)) {
            std::fprintf(stderr, "http_load: cannot connect to port %d\n", FLAGS_port);
            return 1;
        }
        conns.push_back(c);
    }
    // The reads are queued before the threads exist and begin once run() is called.
    for (auto& c : conns) c->start();
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([p = io.get()] { p->run(); });

    double took = 0;
    int64_t sent = 0;
    if (FLAGS_rate <= 0) {
        for (auto& c : conns) {
            c->refill = true;
            for (int d = 0; d < FLAGS_depth; ++d) c->post(Clock::time_point());
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(FLAGS_warmup));
        // Drops the warmup samples; requests in flight at this moment are still counted later,
        // with their full latency.
        samples.clear();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(FLAGS_seconds));
        took = std::chrono::duration<double>(Clock::now() - t0).count();
    } else {
        const auto t0 = Clock::now();
        // E.g. rate 1000 for 5 s gives 5000 requests, request 250 being due at t0 + 250 ms.
        const int64_t total = static_cast<int64_t>(FLAGS_rate * FLAGS_seconds);
        while (sent < total) {
            const auto now = Clock::now();
            while (sent < total) {
                const auto due = t0 + std::chrono::nanoseconds(static_cast<int64_t>(sent * 1e9 / FLAGS_rate));
                // Sends every request already due, then sleeps; a late one keeps its scheduled due
                // time, so lag in the generator or the server shows in latency.
                if (due > now) break;
                // Round robin over the connections, however many answers each still owes.
                conns[static_cast<size_t>(sent) % conns.size()]->post(due);
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        took = std::chrono::duration<double>(Clock::now() - t0).count();
        // The answers still on their way, bounded.
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (answered.load() < sent && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int64_t refused = 0;
    int64_t failed = 0;
    std::vector<int64_t> ns = samples.take(&refused, &failed);
    std::sort(ns.begin(), ns.end());
    const char* mode = FLAGS_rate > 0 ? "open" : "closed";
    // The temporary strings whose c_str() is passed live until printf returns. The ok rate divides
    // ok answers by the measured time.
    std::printf("%s: %s loop, %d connections%s: %.0f ok answers/s (%zu ok, %lld refused 503, %lld failed%s) p50 %.2f ms, p99 %.2f ms, "
                "p99.9 %.2f ms, max %.2f ms; %lld answers in all\n",
                FLAGS_label.c_str(), mode, FLAGS_connections,
                FLAGS_rate > 0 ? (", offered " + std::to_string(static_cast<int64_t>(FLAGS_rate)) + "/s").c_str()
                               : (", depth " + std::to_string(FLAGS_depth)).c_str(),
                ns.size() / took, ns.size(), static_cast<long long>(refused), static_cast<long long>(failed),
                FLAGS_rate > 0 ? (", " + std::to_string(sent - answered.load()) + " unanswered").c_str() : "",
                pct_ms(ns, 50), pct_ms(ns, 99), pct_ms(ns, 99.9), ns.empty() ? 0.0 : ns.back() / 1e6,
                static_cast<long long>(answered.load()));
    std::fflush(stdout);
    // Releasing the guards and stopping the contexts makes run() return despite the pending reads,
    // so the threads can be joined.
    for (auto& g : guards) g.reset();
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    return 0;
}
