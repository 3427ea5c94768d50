/*
 * Carries protobuf calls from a Channel over one TCP connection and delivers each answer into the
 * caller's controller and response. CallMethod serialises the request into a frame tagged with a
 * fresh correlation id, wraps it in a PendingCall and submits it to the channel's ClientTransport.
 * The transport lives on one io_context thread: it connects only when a call arrives with no
 * connection, writes queued frames, parses answers and matches them to calls by correlation id.
 * Each call ends once through finish(), whose on_done fills the results in place, hands them to a
 * runtime task, or wakes a blocked caller. A generation counter makes handlers of a dropped socket
 * return without acting, and BatchedCalls holds back wake-ups on the calling thread until its
 * outermost batch ends.
 */
#include "rpc/channel.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <glog/logging.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rpc/controller.h"
#include "rpc/detail/frame.h"
#include "rpc/detail/io_pool.h"
#include "rpc/detail/net_util.h"
#include "runtime/task_pool.h"

namespace rpc {

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How a call ended, as seen by the transport: code 0 with the answer frame, or a failure.
struct CallResult {
    // 0 means the transport got an answer in `frame`; any other value is an errno-style code or
    // kTimedOut, with `text` as its message.
    int code = 0;
    std::string text;
    Frame frame;
};

// Shared by the submitter, the transport's containers and the timer handler, so whichever of
// answer, timeout, spent retries or shutdown comes first finishes it and the others see
// `finished`.
struct PendingCall {
    PendingCall(asio::io_context& ctx, int64_t id, std::string bytes, int retries)
        : cid(id), frame(std::move(bytes)), retries_left(retries), timer(ctx) {}
    int64_t cid;
    std::string frame;  // kept for resending after a reconnect
    // Spent by a failed connect while the call waits, or by a dropped connection after it was
    // sent; starts at max(0, max_retry).
    int retries_left;
    // Deadline over the whole call, connects and retries included; armed only for a positive
    // timeout.
    asio::steady_timer timer;
    bool finished = false;
    std::function<void(CallResult&&)> on_done;  // runs once, on the I/O thread
};

class ClientTransport;

// The calling thread's BatchedCalls: how deep, and the transports whose wake-up waits for its end.
struct CallBatch {
    // Nesting count of live BatchedCalls; only when the outermost one ends are the listed
    // transports woken.
    int depth = 0;
    std::vector<std::shared_ptr<ClientTransport>> to_wake;
};
// Per thread, so one thread's batch never holds back another thread's wake-ups.
static thread_local CallBatch t_call_batch;

// Leaves the transport's wake-up to the end of the calling thread's BatchedCalls; false outside one.
static bool defer_wake_up(std::shared_ptr<ClientTransport> transport) {
    if (t_call_batch.depth == 0) return false;
    t_call_batch.to_wake.push_back(std::move(transport));
    return true;
}

// The one connection of a channel and the calls riding on it. Lives on one io_context thread; other
// threads reach it only through submit() and shutdown().
class ClientTransport : public std::enable_shared_from_this<ClientTransport> {
public:
    ClientTransport(asio::io_context& ctx, tcp::resolver::results_type endpoints, std::string address,
                    const ChannelOptions& options)
        : ctx_(ctx), endpoints_(std::move(endpoints)), address_(std::move(address)), options_(options),
          socket_(ctx), connect_timer_(ctx) {}

    // Atomic because CallMethod takes ids on any thread before submitting; the first id is 1.
    int64_t next_correlation_id() { return next_cid_.fetch_add(1, std::memory_order_relaxed); }
    asio::io_context& context() { return ctx_; }
    const std::string& address() const { return address_; }

    // From any thread. Calls gather here; only the first of a batch wakes the I/O thread, or leaves
    // that to the end of the calling thread's BatchedCalls when `may_wait`.
    void submit(std::shared_ptr<PendingCall> call, int64_t timeout_ms, bool may_wait = false) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(submit_mu_);
            // Only the submission that finds the queue empty needs a wake-up when `may_wait`: a
            // drain for the earlier ones is already posted or deferred and takes this call too.
            first = submitted_.empty();
            submitted_.emplace_back(std::move(call), timeout_ms);
        }
        if (may_wait) {
            if (first && !defer_wake_up(shared_from_this())) wake_up();
            return;
        }
        // A caller that waits for its answer never waits for the end of some thread's BatchedCalls.
        wake_up();
    }

    // Has the I/O thread take what was submitted.
    void wake_up() {
        // The posted handler keeps the transport alive until it has run; a wake-up that finds the
        // queue empty drains nothing.
        asio::post(ctx_, [self = shared_from_this()] { self->drain_submitted(); });
    }

    // Fails every call still waiting and closes the connection; later calls fail at once.
    void shutdown() {
        asio::post(ctx_, [self = shared_from_this()] {
            // Set first so calls drained later fail in start_call instead of opening a new
            // connection.
            self->shut_ = true;
            self->drop_connection(ECANCELED, "channel destroyed", /*retry=*/false);
        });
    }

private:
    enum class State { kIdle, kConnecting, kConnected };

    void drain_submitted() {
        // Swapped out under the lock so start_call, which may finish calls and run their
        // callbacks, runs without holding submit_mu_.
        std::vector<std::pair<std::shared_ptr<PendingCall>, int64_t>> batch;
        {
            std::lock_guard<std::mutex> lock(submit_mu_);
            batch.swap(submitted_);
        }
        for (auto& [call, timeout_ms] : batch) start_call(std::move(call), timeout_ms);
    }

    void start_call(std::shared_ptr<PendingCall> call, int64_t timeout_ms) {
        if (shut_) {
            finish(call, ECANCELED, "channel destroyed");
            return;
        }
        // The timer starts before any connect, so the deadline covers connecting, waiting and
        // retries; a wait cancelled by finish reports an error code and does nothing.
        if (timeout_ms > 0) {
            call->timer.expires_after(std::chrono::milliseconds(timeout_ms));
            call->timer.async_wait([self = shared_from_this(), call, timeout_ms](const boost::system::error_code& ec) {
                if (ec) return;
                self->finish(call, kTimedOut, "call to " + self->address_ + " timed out after " + std::to_string(timeout_ms) + "ms");
            });
        }
        if (state_ == State::kConnected) {
            send(call);
            return;
        }
        // Without a connection the call waits; only kIdle starts a connect, since a connect
        // already in progress sends waiting_ when it succeeds.
        waiting_.push_back(std::move(call));
        if (state_ == State::kIdle) connect();
    }

    void send(const std::shared_ptr<PendingCall>& call) {
        // Registered before writing so an answer, a timeout or a dropped connection can find it by
        // correlation id.
        in_flight_[call->cid] = call;
        out_queue_.push_back(call->frame);
        // At most one async_write is outstanding; frames queued meanwhile go out when it
        // completes.
        if (!writing_) flush();
    }

    void connect() {
        state_ = State::kConnecting;
        // A new generation makes callbacks of an earlier socket or connect timer return without
        // acting.
        const uint64_t gen = ++generation_;
        socket_ = tcp::socket(ctx_);
        connect_timed_out_ = false;
        if (options_.connect_timeout_ms > 0) {
            connect_timer_.expires_after(std::chrono::milliseconds(options_.connect_timeout_ms));
            connect_timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
                if (ec || gen != self->generation_ || self->state_ != State::kConnecting) return;
                // Closing the socket makes async_connect complete with an error; this flag turns
                // that error into ETIMEDOUT in on_connect.
                self->connect_timed_out_ = true;
                boost::system::error_code ignored;
                self->socket_.close(ignored);
            });
        }
        asio::async_connect(socket_, endpoints_, [self = shared_from_this(), gen](const boost::system::error_code& ec, const tcp::endpoint&) {
            if (gen != self->generation_) return;
            self->on_connect(ec);
        });
    }

    void on_connect(boost::system::error_code ec) {
        connect_timer_.cancel();
        if (shut_) return;
        if (ec) {
            // Example: a connect that hits connect_timeout_ms reports ETIMEDOUT with "connect
            // timed out"; a refused one reports the system's code and message; a zero code falls
            // back to ECONNREFUSED.
            const int code = connect_timed_out_ ? ETIMEDOUT : (ec.value() != 0 ? ec.value() : ECONNREFUSED);
            const std::string text = "cannot connect to " + address_ + ": " +
                                     (connect_timed_out_ ? std::string("connect timed out") : ec.message());
            state_ = State::kIdle;
            // Every waiting call spends one retry; those with none left fail.
            std::deque<std::shared_ptr<PendingCall>> still;
            for (auto& c : waiting_) {
                if (c->finished) continue;
                if (c->retries_left > 0) {
                    --c->retries_left;
                    still.push_back(std::move(c));
                } else {
                    finish(c, code, text);
                }
            }
            waiting_.swap(still);
            // Reconnects at once while any call still has retries; calls already finished by their
            // timer leave the list here.
            if (!waiting_.empty()) connect();
            return;
        }
        state_ = State::kConnected;
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        remote_ = endpoint_text(socket_.remote_endpoint(ignored));
        std::deque<std::shared_ptr<PendingCall>> ready;
        ready.swap(waiting_);
        // Calls finished by their timer during the connect are skipped, not sent.
        for (auto& c : ready) {
            if (!c->finished) send(c);
        }
        // Reading starts after the waiting calls are queued, under this connection's generation.
        read(generation_);
    }

    void read(uint64_t gen) {
        // Asks for at least 16 KiB, or for the rest of a larger frame already known, so it arrives
        // in few reads.
        socket_.async_read_some(buf_.prepare(std::max<size_t>(16 * 1024, need_)),
                                [self = shared_from_this(), gen](const boost::system::error_code& ec, size_t n) {
                                    if (gen != self->generation_) return;
                                    self->on_read(ec, n, gen);
                                });
    }

    void on_read(const boost::system::error_code& ec, size_t n, uint64_t gen) {
        if (ec) {
            // A clean close by the server counts as ECONNRESET; sent calls with retries left are
            // resent on a new connection.
            drop_connection(ec == asio::error::eof ? ECONNRESET : ec.value(),
                            "connection to " + address_ + " lost: " + ec.message(), true);
            return;
        }
        buf_.commit(n);
        need_ = 0;
        // One read may hold several answers; complete frames are taken until only a partial one
        // remains.
        for (;;) {
            auto d = buf_.data();
            const std::string_view in(static_cast<const char*>(d.data()), d.size());
            CallResult result;
            size_t consumed = 0;
            std::string error;
            const FrameStatus st = parse_frame(in, &result.frame, &consumed, &error);
            if (st == FrameStatus::kNeedMore) {
                if (in.size() >= kFrameHeaderSize) {
                    // Bytes 4 to 7 of the header are read as a big-endian body length; example: a
                    // 100000-byte body with 20000 body bytes buffered gives need_ = 80000.
                    const auto* u = reinterpret_cast<const unsigned char*>(in.data() + 4);
                    need_ = kFrameHeaderSize + ((size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | size_t{u[3]}) - in.size();
                }
                break;
            }
            if (st == FrameStatus::kBad) {
                LOG(WARNING) << "rpc: bad frame from " << address_ << ": " << error;
                // After a malformed frame the stream's frame boundaries are lost, so the whole
                // connection is dropped and sent calls retry.
                drop_connection(EPROTO, "bad answer from " + address_ + ": " + error, true);
                return;
            }
            buf_.consume(consumed);
            // The bytes are consumed before the lookup, so answers to calls that already ended are
            // discarded without stalling the stream.
            auto it = in_flight_.find(result.frame.meta.correlation_id());
            if (it == in_flight_.end()) continue;  // the call timed out already
            std::shared_ptr<PendingCall> call = it->second;
            // finish removes the call from in_flight_ and runs its on_done here, on the I/O
            // thread.
            finish(call, std::move(result));
        }
        // A large frame's buffer is not kept for the life of the connection.
        if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
        read(gen);
    }

    void flush() {
        // Nothing is written while connecting; on_connect sends the waiting calls, which reaches
        // flush again.
        if (out_queue_.empty() || state_ != State::kConnected) return;
        // The handler owns the bytes: a dropped connection must not free them under a pending write.
        auto owned = std::make_shared<std::vector<std::string>>();
        owned->swap(out_queue_);
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(owned->size());
        // The buffers point into strings owned by `owned`, which the handler captures and so keeps
        // alive for the write.
        for (const std::string& s : *owned) bufs.emplace_back(asio::buffer(s));
        writing_ = true;
        const uint64_t gen = generation_;
        asio::async_write(socket_, bufs, [self = shared_from_this(), gen, owned](const boost::system::error_code& ec, size_t) {
            // A handler of a dropped connection returns without touching writing_, which
            // drop_connection already reset.
            if (gen != self->generation_) return;
            self->writing_ = false;
            if (ec) {
                self->drop_connection(ec.value(), "cannot send to " + self->address_ + ": " + ec.message(), true);
                return;
            }
            // Sends whatever send() queued while this write was in progress.
            self->flush();
        });
    }

    // Closes the connection; calls that were sent either retry on a new one or fail with `code`.
    void drop_connection(int code, const std::string& text, bool retry) {
        ++generation_;  // handlers of the old socket see a stale generation and stop
        boost::system::error_code ignored;
        connect_timer_.cancel();
        socket_.close(ignored);
        state_ = State::kIdle;
        writing_ = false;
        out_queue_.clear();
        buf_.clear();
        need_ = 0;
        // Sent calls spend a retry to be resent, since the server may or may not have seen them.
        std::vector<std::shared_ptr<PendingCall>> sent;
        sent.reserve(in_flight_.size());
        for (auto& [cid, c] : in_flight_) sent.push_back(c);
        in_flight_.clear();
        std::deque<std::shared_ptr<PendingCall>> again;
        for (auto& c : sent) {
            if (c->finished) continue;
            if (retry && c->retries_left > 0) {
                --c->retries_left;
                again.push_back(c);
            } else {
                finish(c, code, text);
            }
        }
        // Waiting calls never reached the server, so with `retry` they requeue without spending a
        // retry.
        for (auto& c : waiting_) {
            if (c->finished) continue;
            if (retry) {
                again.push_back(c);
            } else {
                finish(c, code, text);
            }
        }
        // Resent calls come first in waiting_, so the next connection sends them before calls that
        // never went out.
        waiting_.swap(again);
        // Shutdown passes retry false, so waiting_ is empty then and no connect follows.
        if (!waiting_.empty()) connect();
    }

    void finish(const std::shared_ptr<PendingCall>& call, int code, const std::string& text) {
        CallResult r;
        r.code = code;
        r.text = text;
        finish(call, std::move(r));
    }

    void finish(const std::shared_ptr<PendingCall>& call, CallResult&& result) {
        // An answer, a timeout and a dropped connection may each reach the same call; only the
        // first completes it.
        if (call->finished) return;
        call->finished = true;
        call->timer.cancel();
        in_flight_.erase(call->cid);
        // The frame is kept only for resending, so its bytes are released once the call ends.
        call->frame.clear();
        // Moved out before running so the PendingCall no longer holds the closure and its
        // captures; the submitter must have set on_done.
        auto on_done = std::move(call->on_done);
        on_done(std::move(result));
    }

public:
    std::string remote() const { return remote_; }

private:
    asio::io_context& ctx_;
    tcp::resolver::results_type endpoints_;
    std::string address_;
    ChannelOptions options_;
    std::atomic<int64_t> next_cid_{1};
    std::mutex submit_mu_;
    // Calls handed over by submit(), each with its timeout in milliseconds, until the I/O thread
    // drains them.
    std::vector<std::pair<std::shared_ptr<PendingCall>, int64_t>> submitted_;

    // I/O thread only.
    tcp::socket socket_;
    asio::steady_timer connect_timer_;
    State state_ = State::kIdle;
    // Raised on every connect and drop; async handlers capture it and return when it no longer
    // matches.
    uint64_t generation_ = 0;
    bool connect_timed_out_ = false;
    bool shut_ = false;
    std::string remote_;
    boost::beast::flat_buffer buf_;
    // Bytes still missing from a partly received frame, or 0; sizes the next read.
    size_t need_ = 0;
    bool writing_ = false;
    std::vector<std::string> out_queue_;
    // Calls whose frame went to the current connection, by correlation id, until answered or
    // failed.
    std::unordered_map<int64_t, std::shared_ptr<PendingCall>> in_flight_;
    // Calls waiting for a connection, including those requeued for a retry.
    std::deque<std::shared_ptr<PendingCall>> waiting_;
};

namespace {

// Writes what the transport reported into the caller's controller and response.
void complete(CallResult&& r, const std::string& address, google::protobuf::RpcController* base, Controller* cntl,
              google::protobuf::Message* response) {
    // The remote side is the address the channel was given, set whether the call succeeded or not.
    if (cntl != nullptr) cntl->set_remote_side(address);
    // Our Controller gets the numeric code; another controller gets only the text, and with no
    // controller the failure goes unreported.
    auto fail = [&](int code, const std::string& text) {
        if (cntl != nullptr) {
            cntl->SetFailed(code, text);
        } else if (base != nullptr) {
            base->SetFailed(text);
        }
    };
    // Checked in order: transport failure, then an error code in the server's meta, then a payload
    // that does not parse.
    if (r.code != 0) {
        fail(r.code, r.text);
        return;
    }
    const wire::RpcMeta& meta = r.frame.meta;
    if (meta.has_response() && meta.response().error_code() != 0) {
        fail(meta.response().error_code(), meta.response().error_text());
        return;
    }
    if (!response->ParseFromString(r.frame.payload)) {
        fail(kInternal, "cannot parse the answer of " + address + " as " + response->GetDescriptor()->full_name());
        return;
    }
    // The answer's attachment is handed over only on success.
    if (cntl != nullptr) cntl->response_attachment() = std::move(r.frame.attachment);
}

}  // namespace

}  // namespace detail

// While the count is above zero, submit leaves the wake-ups of asynchronous calls to the
// destructor.
BatchedCalls::BatchedCalls() { ++detail::t_call_batch.depth; }

BatchedCalls::~BatchedCalls() {
    detail::CallBatch& batch = detail::t_call_batch;
    // Inner batches end without waking; the outermost wakes each recorded transport.
    if (--batch.depth > 0) return;
    std::vector<std::shared_ptr<detail::ClientTransport>> to_wake;
    to_wake.swap(batch.to_wake);
    for (auto& transport : to_wake) transport->wake_up();
}

Channel::Channel() = default;

Channel::~Channel() {
    // The posted shutdown holds the transport, so it outlives the channel until its pending calls
    // have failed with ECANCELED.
    if (transport_) transport_->shutdown();
}

// Returns 0, or -1 when already initialised, when the address is not host:port, or when the host
// does not resolve.
int Channel::init(const std::string& address, const ChannelOptions* options) {
    if (transport_) {
        LOG(ERROR) << "rpc: channel already initialised";
        return -1;
    }
    std::string host;
    uint16_t port = 0;
    if (!detail::split_host_port(address, &host, &port)) {
        LOG(ERROR) << "rpc: bad channel address \"" << address << "\" (want host:port)";
        return -1;
    }
    if (options != nullptr) options_ = *options;
    // Each channel is pinned to one io_context of the pool; its transport and every call timer run
    // there.
    boost::asio::io_context& ctx = detail::next_io_context();
    boost::system::error_code ec;
    detail::tcp::resolver resolver(ctx);
    // Resolved once, synchronously; every reconnect reuses these endpoints.
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec || endpoints.empty()) {
        LOG(ERROR) << "rpc: cannot resolve \"" << host << "\": " << ec.message();
        return -1;
    }
    transport_ = std::make_shared<detail::ClientTransport>(ctx, std::move(endpoints), address, options_);
    return 0;
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request, google::protobuf::Message* response,
                         google::protobuf::Closure* done) {
    // Null for another RpcController type; the call then runs without the controller's timeout,
    // log id, attachment or in-place completion.
    Controller* cntl = dynamic_cast<Controller*>(controller);
    auto fail_now = [&](int code, const std::string& text) {
        if (cntl != nullptr) {
            cntl->SetFailed(code, text);
        } else if (controller != nullptr) {
            controller->SetFailed(text);
        }
        // done runs on a task even for an immediate failure, so it never runs on CallMethod's own
        // stack.
        if (done != nullptr) runtime::start_task([done] { done->Run(); });
    };
    if (!transport_) {
        fail_now(EINVAL, "channel not initialised");
        return;
    }
    if (cntl != nullptr) cntl->set_request_protocol(Protocol::kBaiduStd);

    std::string payload;
    if (!request->SerializeToString(&payload)) {
        fail_now(kBadRequest, "cannot serialise request of " + method->full_name() + " (missing required fields?)");
        return;
    }
    // The controller's timeout wins when it is 0 or more; example: controller -1 and options 3000
    // gives 3000 ms, and a result of 0 or less arms no timer.
    const int64_t timeout_ms = cntl != nullptr && cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : options_.timeout_ms;
    wire::RpcMeta meta;
    wire::RpcRequestMeta* rm = meta.mutable_request();
    rm->set_service_name(method->service()->full_name());
    rm->set_method_name(method->name());
    if (cntl != nullptr && cntl->log_id() != 0) rm->set_log_id(cntl->log_id());
    // Sent to the server clamped to int32; example: 5000000000 ms becomes INT32_MAX.
    if (timeout_ms > 0) rm->set_timeout_ms(static_cast<int32_t>(std::min<int64_t>(timeout_ms, INT32_MAX)));
    const int64_t cid = transport_->next_correlation_id();
    meta.set_correlation_id(cid);
    std::string bytes;
    detail::append_frame(&meta, payload, cntl != nullptr ? std::string_view(cntl->request_attachment()) : std::string_view(),
                         &bytes);

    // A negative max_retry counts as no retries.
    auto call = std::make_shared<detail::PendingCall>(transport_->context(), cid, std::move(bytes), std::max(0, options_.max_retry));
    const std::string address = transport_->address();

    // In place, decoding and done run on the I/O thread inside finish, so a slow done holds up
    // every call on that io_context.
    if (done != nullptr && cntl != nullptr && cntl->done_in_place()) {
        call->on_done = [address, controller, cntl, response, done](detail::CallResult&& r) {
            detail::complete(std::move(r), address, controller, cntl, response);
            done->Run();
        };
        // may_wait lets a surrounding BatchedCalls delay the wake-up, since no thread blocks on
        // this call.
        transport_->submit(std::move(call), timeout_ms, /*may_wait=*/true);
        return;
    }
    if (done != nullptr) {
        call->on_done = [address, controller, cntl, response, done](detail::CallResult&& r) {
            // Decoding and the caller's closure run on a task, never on the I/O thread.
            auto shared = std::make_shared<detail::CallResult>(std::move(r));
            runtime::start_task([shared, address, controller, cntl, response, done] {
                detail::complete(std::move(*shared), address, controller, cntl, response);
                done->Run();
            });
        };
        transport_->submit(std::move(call), timeout_ms, /*may_wait=*/true);
        return;
    }

    // Synchronous call: the caller's thread blocks until on_done stores the result, then decodes
    // it itself.
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        detail::CallResult result;
    };
    auto waiter = std::make_shared<Waiter>();
    call->on_done = [waiter](detail::CallResult&& r) {
        std::lock_guard<std::mutex> lock(waiter->mu);
        waiter->result = std::move(r);
        waiter->ready = true;
        waiter->cv.notify_one();
    };
    transport_->submit(std::move(call), timeout_ms);
    std::unique_lock<std::mutex> lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->ready; });
    // Decoding happens on the calling thread; the controller and response see the outcome only
    // now.
    detail::complete(std::move(waiter->result), address, controller, cntl, response);
}

}  // namespace rpc
