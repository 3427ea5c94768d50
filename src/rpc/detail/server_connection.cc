#include "rpc/detail/server_connection.h"

#include <google/protobuf/message.h>
#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "common/pb_json.h"
#include "rpc/controller.h"
#include "rpc/detail/http_answer.h"
#include "rpc/detail/http_util.h"
#include "rpc/detail/net_util.h"
#include "runtime/task_pool.h"

namespace rpc::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using google::protobuf::Message;

namespace {

// What one read takes from a connection. An I/O thread serves its connections in turn and a call's
// answer waits for the turns of the others, so the size of a turn sets the latency of a busy server:
// 8 KB (about a hundred small calls) gave a p99 about a third lower than 16 KB at the same throughput.
constexpr size_t kReadChunk = 8 * 1024;

// One call in progress: owns what the method works on and answers when `done` runs. Created only after
// ServerCore::admit() counted it.
class ServerCall : public google::protobuf::Closure {
public:
    ServerCall(std::shared_ptr<ServerCore> core, std::shared_ptr<ServerConnection> conn, const MethodEntry* entry)
        : core_(std::move(core)), conn_(std::move(conn)), entry_(entry) {
        google::protobuf::Service* svc = entry_->owner->service;
        request_.reset(svc->GetRequestPrototype(entry_->method).New());
        response_.reset(svc->GetResponsePrototype(entry_->method).New());
        cntl_.set_remote_side(conn_->remote());
        cntl_.set_connection_closed(conn_->gone());
    }

    Controller& cntl() { return cntl_; }

    // `timeout_ms` of the request meta (<= 0: none), counted from `arrived`.
    void set_binary(int64_t correlation_id, std::string payload, Clock::time_point arrived, int64_t timeout_ms) {
        cntl_.set_request_protocol(Protocol::kBaiduStd);
        correlation_id_ = correlation_id;
        payload_ = std::move(payload);
        if (timeout_ms > 0) {
            start_by_ = arrived + std::chrono::milliseconds(timeout_ms);
            limit_ms_ = timeout_ms;
            cntl_.set_deadline(start_by_);  // the caller stops waiting then
        }
    }

    void set_http(uint64_t seq, const HttpFraming& framing, std::string proto_type, Clock::time_point arrived) {
        cntl_.set_request_protocol(Protocol::kHttp);
        http_seq_ = seq;
        framing_ = framing;
        proto_type_ = std::move(proto_type);
        cntl_.set_http_answer_is_json(proto_type_.empty());
        const int queue_ms = core_->options().http_max_queue_ms;
        if (queue_ms > 0) {
            start_by_ = arrived + std::chrono::milliseconds(queue_ms);
            limit_ms_ = queue_ms;
        }
    }

    // Runs on a task: drops a call whose caller has given up, else decodes the request and calls the
    // method.
    void invoke() {
        if (start_by_ != Clock::time_point::max() && Clock::now() > start_by_) {
            core_->expired_calls.fetch_add(1, std::memory_order_relaxed);
            if (cntl_.request_protocol() == Protocol::kBaiduStd) {
                cntl_.SetFailed(kTimedOut, "the call's timeout of " + std::to_string(limit_ms_) +
                                               " ms passed before it could start; not run");
            } else {
                fail_status_ = 503;
                cntl_.SetFailed(kLimit, "the request waited over " + std::to_string(limit_ms_) +
                                            " ms before it could start; not run");
            }
            Run();
            return;
        }
        if (cntl_.request_protocol() == Protocol::kBaiduStd) {
            if (!request_->ParseFromString(payload_)) {
                cntl_.SetFailed(kBadRequest, "cannot parse request of " + entry_->method->full_name());
                Run();
                return;
            }
            payload_.clear();
        } else if (!proto_type_.empty()) {
            // As for JSON below, messages without fields leave the body to the method.
            if (request_->GetDescriptor()->field_count() > 0 && !request_->ParseFromString(cntl_.http_request().body())) {
                fail_status_ = 400;
                cntl_.SetFailed(kBadRequest, "cannot parse protobuf request of " + entry_->method->full_name());
                Run();
                return;
            }
        } else {
            const std::string& body = cntl_.http_request().body();
            // Messages without fields carry their data in the HTTP parts (e.g. file services).
            if (!body.empty() && request_->GetDescriptor()->field_count() > 0) {
                std::string error;
                if (!json_to_pb(body, request_.get(), &error)) {
                    fail_status_ = 400;
                    cntl_.SetFailed(kBadRequest, "bad JSON request: " + error);
                    Run();
                    return;
                }
            }
        }
        entry_->owner->service->CallMethod(entry_->method, &cntl_, request_.get(), response_.get(), this);
    }

    // `done` of the method.
    void Run() override {
        cntl_.run_cancel_callback();
        if (cntl_.request_protocol() == Protocol::kBaiduStd) {
            answer_binary();
        } else {
            answer_http();
        }
        // Release the call before join() can return, then free it.
        std::shared_ptr<ServerCore> core = std::move(core_);
        const MethodEntry* entry = entry_;
        delete this;
        core->release(*entry);
    }

private:
    void answer_binary() {
        wire::RpcMeta meta;
        meta.set_correlation_id(correlation_id_);
        std::string out;
        if (cntl_.Failed()) {
            meta.mutable_response()->set_error_code(cntl_.error_code());
            meta.mutable_response()->set_error_text(cntl_.ErrorText());
            append_frame(&meta, {}, {}, &out);
        } else {
            meta.mutable_response()->set_error_code(0);
            std::string payload;
            if (!response_->SerializeToString(&payload)) {
                meta.mutable_response()->set_error_code(kInternal);
                meta.mutable_response()->set_error_text("cannot serialise response of " + entry_->method->full_name() +
                                                        " (missing required fields?)");
                append_frame(&meta, {}, {}, &out);
            } else {
                append_frame(&meta, payload, cntl_.response_attachment(), &out);
            }
        }
        conn_->post_binary_answer(std::move(out));
    }

    void answer_http() {
        conn_->post_http_answer(http_seq_, http_answer(), !framing_.keep_alive);
    }

    std::string http_answer() {
        if (cntl_.Failed()) {
            return build_http_error(fail_status_ != 0 ? fail_status_ : 500, cntl_.error_code(), cntl_.ErrorText(), framing_);
        }
        // The call ends with this answer: a body the method wrote is taken, not copied.
        std::string body = std::move(*cntl_.http_response().mutable_body());
        const HttpResponse& hr = cntl_.http_response();
        std::string content_type = hr.content_type();
        if (body.empty() && !proto_type_.empty()) {
            if (!response_->SerializeToString(&body)) {
                return build_http_error(500, kInternal, "cannot serialise response of " + entry_->method->full_name(),
                                        framing_);
            }
            // A label the method set is meant for JSON (the services label every HTTP answer so): this
            // body is protobuf, sent under the type its request came in.
            content_type = proto_type_;
        } else if (body.empty() && response_->GetDescriptor()->field_count() > 0) {
            PbJsonOptions opt;
            opt.always_print_primitive_fields = cntl_.always_print_primitive_fields();
            std::string error;
            if (!pb_to_json(*response_, &body, opt, &error)) {
                return build_http_error(500, kInternal, "cannot convert response to JSON: " + error, framing_);
            }
            if (content_type.empty()) content_type = "application/json";
        }
        return build_http_response(hr.status_code(), content_type, hr.headers(), body, framing_);
    }

    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<ServerConnection> conn_;
    const MethodEntry* entry_;
    Controller cntl_;
    std::unique_ptr<Message> request_;
    std::unique_ptr<Message> response_;
    std::string payload_;
    int64_t correlation_id_ = 0;
    uint64_t http_seq_ = 0;
    HttpFraming framing_;
    std::string proto_type_;  // content type of a binary protobuf HTTP body; empty for JSON
    int fail_status_ = 0;     // HTTP status of a failure found by the server (0: 500)
    // The latest start: the caller's deadline (binary) or the queueing limit (HTTP).
    Clock::time_point start_by_ = Clock::time_point::max();
    int64_t limit_ms_ = 0;
};

}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<ServerCore> core, tcp::socket socket)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      idle_timer_(socket_.get_executor()),
      head_timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    remote_ = endpoint_text(socket_.remote_endpoint(ec));
    core_->connection_count.fetch_add(1);
}

ServerConnection::~ServerConnection() {
    core_->connection_count.fetch_sub(1);
    std::lock_guard<std::mutex> lock(core_->conn_mu);
    core_->connections.erase(this);
}

void ServerConnection::launch() {
    {
        std::lock_guard<std::mutex> lock(core_->conn_mu);
        core_->connections.emplace(this, weak_from_this());
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->start(); });
}

void ServerConnection::post_close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void ServerConnection::start() {
    if (closed_) return;  // stop() came first
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    touch();
    arm_idle_timer();
    read();
}

// Answers from tasks gather here; only the first of a batch wakes the I/O thread, which then writes
// them all at once.
void ServerConnection::post_answer(Answer&& a) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(answers_mu_);
        first = answers_.empty();
        answers_.push_back(std::move(a));
    }
    if (first) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->drain_answers(); });
}

void ServerConnection::drain_answers() {
    std::vector<Answer> batch;
    {
        std::lock_guard<std::mutex> lock(answers_mu_);
        batch.swap(answers_);
    }
    hold_writes_ = true;  // one write for the whole batch
    for (Answer& a : batch) {
        --active_calls_;
        if (a.http) {
            queue_http_answer(a.seq, std::move(a.bytes), a.close_after);
        } else {
            send(std::move(a.bytes));
        }
    }
    hold_writes_ = false;
    if (!writing_ && !closed_) flush();
    maybe_resume();
}

void ServerConnection::arm_idle_timer() {
    if (core_->options().idle_timeout_sec <= 0) return;
    const auto timeout = std::chrono::seconds(core_->options().idle_timeout_sec);
    idle_timer_.expires_at(last_active_ + timeout);
    idle_timer_.async_wait([self = shared_from_this(), timeout](const boost::system::error_code& ec) {
        if (ec || self->closed_) return;
        const auto now = Clock::now();
        // A call in progress keeps the connection alive: the method may be slow on purpose.
        if (self->active_calls_ > 0 || self->writing_) self->last_active_ = now;
        if (now - self->last_active_ >= timeout) {
            VLOG(1) << "rpc: closing idle connection from " << self->remote_;
            self->close();
            return;
        }
        self->arm_idle_timer();
    });
}

void ServerConnection::watch_head() {
    if (core_->options().http_head_timeout_ms <= 0) return;
    // A head counts while the server reads on: bytes it holds back under its own bounds are not the
    // peer's delay. Until the first bytes tell the protocol, they may be the start of an HTTP head.
    // A binary frame's header is 12 bytes: trickled, it still ends within a dozen idle timeouts.
    const bool in_head = mode_ != Mode::kBinary && !closed_ && !stop_reading_ && !over_bounds() &&
                         (mode_ == Mode::kSniffing ? buf_.size() > 0 : http_reader_.in_head());
    if (!in_head) {
        head_started_set_ = false;
        return;
    }
    if (head_started_set_) return;
    head_started_set_ = true;
    head_started_ = Clock::now();
    if (!head_wait_) arm_head_timer();
}

void ServerConnection::arm_head_timer() {
    const auto limit = std::chrono::milliseconds(core_->options().http_head_timeout_ms);
    head_wait_ = true;
    head_timer_.expires_at(head_started_ + limit);
    head_timer_.async_wait([self = shared_from_this(), limit](const boost::system::error_code& ec) {
        self->head_wait_ = false;
        if (ec || self->closed_ || !self->head_started_set_) return;
        if (Clock::now() < self->head_started_ + limit) {
            self->arm_head_timer();  // the head this wait was for arrived; a later one is under way
            return;
        }
        const int64_t n = self->core_->slow_head_connections.fetch_add(1, std::memory_order_relaxed) + 1;
        LOG_EVERY_N(WARNING, 1000) << "rpc: closing " << self->remote_ << ": a request head took over " << limit.count()
                                   << " ms (" << n << " such connections so far)";
        self->close();
    });
}

// ---- reading and its bounds ----

uint64_t ServerConnection::unanswered() const {
    // HTTP answers leave in order, so one held back by a slower predecessor still counts.
    if (mode_ == Mode::kHttp) return http_next_seq_ - http_next_write_;
    return static_cast<uint64_t>(active_calls_);
}

bool ServerConnection::over_bounds() const {
    const ServerOptions& o = core_->options();
    return (o.max_unanswered_per_connection > 0 && unanswered() >= static_cast<uint64_t>(o.max_unanswered_per_connection)) ||
           (o.max_unwritten_bytes_per_connection > 0 && unwritten_ > o.max_unwritten_bytes_per_connection);
}

void ServerConnection::read() {
    if (closed_ || stop_reading_ || read_pending_) return;
    if (over_bounds()) {
        // A pause is the server's own doing: the socket fills meanwhile, and reading resumes afresh.
        lagging_ = behind_ = false;
        if (!paused_) {
            paused_ = true;
            core_->paused_connections.fetch_add(1);
            VLOG(1) << "rpc: pausing " << remote_ << ": " << unanswered() << " unanswered, " << unwritten_ << " bytes unwritten";
        }
        return;
    }
    size_t want = kReadChunk;
    if (frame_need_ > buf_.size()) want = std::max(want, frame_need_ - buf_.size());
    read_pending_ = true;
    read_want_ = want;
    socket_.async_read_some(buf_.prepare(want), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->on_read(ec, n);
    });
}

void ServerConnection::on_read(const boost::system::error_code& ec, size_t n) {
    read_pending_ = false;
    if (closed_) return;
    if (ec) {
        close();
        return;
    }
    buf_.commit(n);
    read_time_ = Clock::now();
    last_active_ = read_time_;
    note_read_lag(n);
    if (core_->stopped.load()) {
        close();
        return;
    }
    process_input();
    // A large frame's buffer is not kept for the life of the connection.
    if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
    read();
}

void ServerConnection::note_read_lag(size_t n) {
    // A read that filled all it asked for most likely left more in the socket. Requests that wait
    // there count against no limit, and their callers may be giving up on them while they do: once
    // the socket has not been emptied for longer than the limit, what is read is refused at once,
    // which lets the server read faster than it serves until it has caught up with the sender.
    if (n < read_want_) {
        lagging_ = behind_ = false;
        return;
    }
    if (!lagging_) {
        lagging_ = true;
        lagging_since_ = read_time_;
    }
    const int limit_ms = core_->options().max_read_lag_ms;
    behind_ = limit_ms > 0 && read_time_ - lagging_since_ > std::chrono::milliseconds(limit_ms);
}

void ServerConnection::maybe_resume() {
    if (!paused_ || closed_ || over_bounds()) return;
    paused_ = false;
    core_->paused_connections.fetch_sub(1);
    // Requests read before the pause come first.
    process_input();
    read();
}

std::string_view ServerConnection::input() const {
    auto d = buf_.data();
    return {static_cast<const char*>(d.data()), d.size()};
}

void ServerConnection::process_input() {
    if (mode_ == Mode::kSniffing) {
        const std::string_view in = input();
        const size_t k = std::min<size_t>(in.size(), 4);
        if (in.compare(0, k, std::string_view("PRPC", k)) == 0) {
            if (k < 4) {  // could still be either
                watch_head();
                return;
            }
            mode_ = Mode::kBinary;
        } else {
            mode_ = Mode::kHttp;
        }
    }
    if (mode_ == Mode::kBinary) {
        process_binary();
    } else {
        process_http();
    }
    watch_head();
    // The calls admitted from this input start together: one hand-over to the task pool per read.
    runtime::start_tasks(starting_);
    if (starting_.capacity() > 16) std::vector<std::function<void()>>().swap(starting_);  // an idle connection keeps little
}

// ---- binary ----

namespace {

size_t expected_frame_size(std::string_view in) {
    const auto* u = reinterpret_cast<const unsigned char*>(in.data() + 4);
    const uint32_t body = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
    return kFrameHeaderSize + body;
}

}  // namespace

void ServerConnection::process_binary() {
    while (!closed_ && !over_bounds()) {
        const std::string_view in = input();
        if (in.empty()) return;
        if (!frame_started_set_) {
            frame_started_ = read_time_;
            frame_started_set_ = true;
        }
        Frame frame;
        size_t consumed = 0;
        std::string error;
        const FrameStatus st = parse_frame(in, &frame, &consumed, &error);
        if (st == FrameStatus::kNeedMore) {
            frame_need_ = in.size() >= kFrameHeaderSize ? expected_frame_size(in) : 0;
            return;
        }
        if (st == FrameStatus::kBad) {
            LOG(WARNING) << "rpc: bad frame from " << remote_ << ": " << error << ", closing";
            close();
            return;
        }
        frame_need_ = 0;
        frame_started_set_ = false;
        buf_.consume(consumed);
        handle_frame(std::move(frame));
    }
}

void ServerConnection::answer_binary_error(int64_t correlation_id, int code, const std::string& text) {
    wire::RpcMeta meta;
    meta.set_correlation_id(correlation_id);
    meta.mutable_response()->set_error_code(code);
    meta.mutable_response()->set_error_text(text);
    std::string out;
    append_frame(&meta, {}, {}, &out);
    send(std::move(out));
}

void ServerConnection::handle_frame(Frame&& frame) {
    const int64_t cid = frame.meta.correlation_id();
    if (!frame.meta.has_request()) {
        LOG(WARNING) << "rpc: frame without request meta from " << remote_ << ", closing";
        close();
        return;
    }
    if (frame.meta.compress_type() != 0) {
        answer_binary_error(cid, kBadRequest, "compress_type " + std::to_string(frame.meta.compress_type()) + " is not supported");
        return;
    }
    const wire::RpcRequestMeta& rm = frame.meta.request();
    const ServiceEntry* svc = core_->find_service(rm.service_name());
    if (svc == nullptr) {
        answer_binary_error(cid, kNoService, "no service \"" + rm.service_name() + "\"");
        return;
    }
    auto m = svc->methods.find(rm.method_name());
    if (m == svc->methods.end()) {
        answer_binary_error(cid, kNoMethod, "no method \"" + rm.method_name() + "\" in service \"" + rm.service_name() + "\"");
        return;
    }
    if (behind_) {
        core_->refused_calls.fetch_add(1, std::memory_order_relaxed);
        answer_binary_error(cid, kLimit, core_->behind_text);
        return;
    }
    const ServerCore::Admission admission = core_->admit(m->second);
    if (admission == ServerCore::Admission::kStopped) {
        close();
        return;
    }
    if (admission != ServerCore::Admission::kAdmitted) {
        answer_binary_error(cid, kLimit, core_->busy_text(admission, m->second));
        return;
    }
    auto* call = new ServerCall(core_, shared_from_this(), &m->second);
    call->set_binary(cid, std::move(frame.payload), frame_started_, rm.timeout_ms());
    call->cntl().set_log_id(rm.log_id());
    call->cntl().request_attachment() = std::move(frame.attachment);
    ++active_calls_;
    starting_.emplace_back([call] { call->invoke(); });
}

// ---- HTTP ----

void ServerConnection::process_http() {
    while (!closed_ && !stop_reading_ && !over_bounds()) {
        const std::string_view in = input();
        if (in.empty()) return;
        size_t used = 0;
        std::string error;
        HttpReader::Request req;
        const HttpReader::Status st = http_reader_.read(in, &used, &req, &error);
        buf_.consume(used);
        if (st == HttpReader::Status::kNeedMore) {
            // Only when nothing is owed before it: interim answers must not overtake final ones.
            if (http_reader_.take_continue() && http_next_write_ == http_next_seq_) send("HTTP/1.1 100 Continue\r\n\r\n");
            return;
        }
        if (st == HttpReader::Status::kBad) {
            // The stream cannot be re-synchronised: answer in order, then close.
            stop_reading_ = true;
            HttpFraming framing;
            framing.keep_alive = false;
            queue_http_answer(http_next_seq_++, build_http_error(400, kBadRequest, "bad HTTP request: " + error, framing), true);
            return;
        }
        head_started_set_ = false;  // the next head is timed from its own first byte
        handle_http(std::move(req));
    }
}

void ServerConnection::handle_http(HttpReader::Request&& req) {
    const uint64_t seq = http_next_seq_++;
    HttpFraming framing;
    framing.keep_alive = req.keep_alive();
    framing.http10 = req.version() < 11;
    framing.head = req.method() == http::verb::head;
    if (!framing.keep_alive) stop_reading_ = true;  // nothing after a request that closes the connection
    if (behind_) {
        // Refused before routing: while behind, a refusal must cost as little as it can.
        core_->refused_calls.fetch_add(1, std::memory_order_relaxed);
        const bool usual = framing.keep_alive && !framing.http10 && !framing.head;
        queue_http_answer(seq, usual ? core_->behind_http_answer : build_http_error(503, kLimit, core_->behind_text, framing),
                          !framing.keep_alive);
        return;
    }

    const boost::beast::string_view target = req.target();
    const size_t q = target.find('?');
    const boost::beast::string_view raw_path = target.substr(0, q);
    std::string path = percent_decode(std::string_view(raw_path.data(), raw_path.size()), false);
    std::string unresolved;
    std::string error;
    int code = 0;
    const MethodEntry* entry = core_->route(path, &unresolved, &error, &code);
    if (entry == nullptr) {
        queue_http_answer(seq, build_http_error(404, code, error, framing), !framing.keep_alive);
        return;
    }
    const ServerCore::Admission admission = core_->admit(*entry);
    if (admission == ServerCore::Admission::kStopped) {
        close();
        return;
    }
    if (admission != ServerCore::Admission::kAdmitted) {
        queue_http_answer(seq, build_http_error(503, kLimit, core_->busy_text(admission, *entry), framing), !framing.keep_alive);
        return;
    }
    auto* call = new ServerCall(core_, shared_from_this(), entry);
    std::string proto_type;
    const auto ct = req.find(http::field::content_type);
    if (ct != req.end()) {
        std::string type(ct->value().data(), ct->value().size());
        if (is_proto_content_type(&type)) proto_type = std::move(type);
    }
    // Queueing counts from here: a request held unread by the connection's own bounds was not waiting
    // for a worker.
    call->set_http(seq, framing, std::move(proto_type), Clock::now());
    HttpRequest& hr = call->cntl().http_request();
    const boost::beast::string_view verb = req.method_string();
    hr.set_method(std::string(verb.data(), verb.size()));
    hr.set_path(std::move(path));
    if (q != boost::beast::string_view::npos) {
        const boost::beast::string_view query = target.substr(q + 1);
        hr.set_query(std::string(query.data(), query.size()));
    }
    for (const auto& field : req) {
        const boost::beast::string_view n = field.name_string();
        const boost::beast::string_view v = field.value();
        hr.add_header(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
    }
    hr.set_unresolved_path(std::move(unresolved));
    *hr.mutable_body() = std::move(req.body());
    ++active_calls_;
    starting_.emplace_back([call] { call->invoke(); });
}

void ServerConnection::queue_http_answer(uint64_t seq, std::string bytes, bool close_after) {
    if (closed_) return;
    http_ready_.emplace(seq, std::make_pair(std::move(bytes), close_after));
    while (!http_ready_.empty() && http_ready_.begin()->first == http_next_write_) {
        auto node = http_ready_.extract(http_ready_.begin());
        ++http_next_write_;
        send(std::move(node.mapped().first));
        if (node.mapped().second) {
            close_after_write_ = true;
            http_ready_.clear();
            break;
        }
    }
}

// ---- writing ----

void ServerConnection::send(std::string bytes) {
    if (closed_) return;
    unwritten_ += static_cast<int64_t>(bytes.size());
    core_->unwritten_bytes.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
    if (out_.empty()) {
        out_ = std::move(bytes);
    } else {
        out_ += bytes;
    }
    if (!writing_ && !hold_writes_) flush();
}

void ServerConnection::flush() {
    if (out_.empty()) {
        if (close_after_write_) {
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            close();
        }
        return;
    }
    writing_buf_.swap(out_);
    out_.clear();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(writing_buf_), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        self->writing_ = false;
        const auto written = static_cast<int64_t>(self->writing_buf_.size());
        // The buffer is reused for the next write unless it grew past a read's size: an idle
        // connection keeps little.
        if (self->writing_buf_.capacity() > kReadChunk) {
            std::string().swap(self->writing_buf_);
        } else {
            self->writing_buf_.clear();
        }
        if (self->closed_) return;  // close() already took the bytes off the counts
        self->unwritten_ -= written;
        self->core_->unwritten_bytes.fetch_sub(written, std::memory_order_relaxed);
        if (ec) {
            self->close();
            return;
        }
        self->touch();
        self->flush();
        self->maybe_resume();
    });
}

void ServerConnection::close() {
    if (closed_) return;
    closed_ = true;
    gone_->store(true, std::memory_order_release);
    boost::system::error_code ec;
    idle_timer_.cancel();
    head_timer_.cancel();
    socket_.close(ec);
    out_.clear();
    http_ready_.clear();
    core_->unwritten_bytes.fetch_sub(unwritten_, std::memory_order_relaxed);
    unwritten_ = 0;
    if (paused_) {
        paused_ = false;
        core_->paused_connections.fetch_sub(1);
    }
    // What the peer made us hold goes now, not when the last running call of this connection ends.
    out_.shrink_to_fit();
    if (!read_pending_) buf_ = boost::beast::flat_buffer();
}

}  // namespace rpc::detail
