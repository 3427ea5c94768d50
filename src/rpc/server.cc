#include "rpc/server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <glog/logging.h>
#include <signal.h>
#include <strings.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/pb_json.h"
#include "rpc/controller.h"
#include "rpc/detail/frame.h"
#include "rpc/detail/http_reader.h"
#include "rpc/detail/http_util.h"
#include "rpc/detail/io_pool.h"
#include "rpc/detail/net_util.h"
#include "rpc/detail/restful_router.h"
#include "runtime/task_pool.h"

namespace rpc {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

struct ServiceEntry;

struct MethodEntry {
    ServiceEntry* owner = nullptr;
    const MethodDescriptor* method = nullptr;
};

struct ServiceEntry {
    google::protobuf::Service* service = nullptr;
    bool owned = false;
    bool default_urls = true;
    std::unordered_map<std::string, MethodEntry> methods;  // by method name
};

// Headers the server writes itself; a method's copies are ignored.
bool is_managed_header(const std::string& name) {
    return strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
           strcasecmp(name.c_str(), "Connection") == 0 || strcasecmp(name.c_str(), "Content-Type") == 0;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string build_http_response(int status, const std::string& content_type, const HttpHeaderList& headers,
                                const std::string& body, bool keep_alive, bool http10, bool head) {
    std::string out;
    out.reserve(128 + body.size());
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    const boost::beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    if (!content_type.empty() && !has_line_break(content_type)) {
        out.append("Content-Type: ").append(content_type).append("\r\n");
    }
    for (const auto& [name, value] : headers) {
        // A line break would let a value smuggle headers of its own.
        if (is_managed_header(name) || has_line_break(name) || has_line_break(value) || name.empty()) continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!keep_alive) {
        out.append("Connection: close\r\n");
    } else if (http10) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (!head) out.append(body);
    return out;
}

}  // namespace

class ServerConnection;

struct detail::ServerCore {
    // Set up before start(), read-only afterwards.
    std::vector<std::unique_ptr<ServiceEntry>> services;
    std::unordered_map<std::string, ServiceEntry*> by_name;  // full and short names
    detail::RestfulRouter<MethodEntry> router;
    std::string version;
    int idle_timeout_sec = -1;

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> port{0};
    std::unique_ptr<tcp::acceptor> acceptor;

    std::mutex conn_mu;
    std::unordered_map<ServerConnection*, std::weak_ptr<ServerConnection>> connections;

    std::mutex calls_mu;
    std::condition_variable calls_cv;
    int64_t calls_in_flight = 0;

    // Counts a new call; false once the server stopped, so that join() never misses a call that
    // an I/O thread was about to start.
    bool try_call_started() {
        std::lock_guard<std::mutex> lock(calls_mu);
        if (stopped.load()) return false;
        ++calls_in_flight;
        return true;
    }
    void call_finished() {
        std::lock_guard<std::mutex> lock(calls_mu);
        if (--calls_in_flight == 0) calls_cv.notify_all();
    }

    const ServiceEntry* find_service(const std::string& name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }

    // Resolves an HTTP path: restful mappings first, then default URLs. On failure returns null with
    // the text of the 404 answer in *error.
    const MethodEntry* route(const std::string& path, std::string* unresolved, std::string* error) const {
        if (const MethodEntry* m = router.find(path, unresolved)) return m;
        const std::vector<std::string_view> segs = detail::path_segments(path);
        if (segs.size() == 2) {
            const ServiceEntry* s = find_service(std::string(segs[0]));
            if (s != nullptr && s->default_urls) {
                auto m = s->methods.find(std::string(segs[1]));
                if (m != s->methods.end()) return &m->second;
                *error = "no method \"" + std::string(segs[1]) + "\" in service \"" + std::string(segs[0]) + "\"";
                return nullptr;
            }
        }
        *error = "no service or method for path \"" + path + "\"";
        return nullptr;
    }
};

// One accepted connection. All its state is touched only on its io_context's thread; tasks reach it by
// posting there.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(std::shared_ptr<detail::ServerCore> core, tcp::socket socket)
        : core_(std::move(core)), socket_(std::move(socket)), idle_timer_(socket_.get_executor()) {
        boost::system::error_code ec;
        remote_ = detail::endpoint_text(socket_.remote_endpoint(ec));
    }

    ~ServerConnection() {
        std::lock_guard<std::mutex> lock(core_->conn_mu);
        core_->connections.erase(this);
    }

    // From the acceptor's thread: the connection starts on its own I/O thread.
    void launch() {
        {
            std::lock_guard<std::mutex> lock(core_->conn_mu);
            core_->connections.emplace(this, weak_from_this());
        }
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->start(); });
    }

    // From any thread.
    void post_close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // From the task that finished a call: queues an answer frame.
    void post_binary_answer(std::string bytes) { post_answer(Answer{false, 0, std::move(bytes), false}); }

    // From the task that finished a call: queues the answer to the seq-th HTTP request of this
    // connection; answers leave in request order.
    void post_http_answer(uint64_t seq, std::string bytes, bool close_after) {
        post_answer(Answer{true, seq, std::move(bytes), close_after});
    }

    const std::string& remote() const { return remote_; }

private:
    void start() {
        if (closed_) return;  // stop() came first
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        touch();
        arm_idle_timer();
        read();
    }

    enum class Mode { kSniffing, kBinary, kHttp };

    struct Answer {
        bool http;
        uint64_t seq;
        std::string bytes;
        bool close_after;
    };

    // Answers from tasks gather here; only the first of a batch wakes the I/O thread, which then
    // writes them all at once.
    void post_answer(Answer&& a) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(answers_mu_);
            first = answers_.empty();
            answers_.push_back(std::move(a));
        }
        if (first) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->drain_answers(); });
    }

    void drain_answers() {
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
    }

    void touch() { last_active_ = std::chrono::steady_clock::now(); }

    void arm_idle_timer() {
        if (core_->idle_timeout_sec <= 0) return;
        const auto timeout = std::chrono::seconds(core_->idle_timeout_sec);
        idle_timer_.expires_at(last_active_ + timeout);
        idle_timer_.async_wait([self = shared_from_this(), timeout](const boost::system::error_code& ec) {
            if (ec || self->closed_) return;
            const auto now = std::chrono::steady_clock::now();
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

    void read() {
        if (closed_ || stop_reading_) return;
        size_t want = 16 * 1024;
        if (frame_need_ > buf_.size()) want = std::max(want, frame_need_ - buf_.size());
        socket_.async_read_some(buf_.prepare(want), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(const boost::system::error_code& ec, size_t n) {
        if (closed_) return;
        if (ec) {
            close();
            return;
        }
        buf_.commit(n);
        touch();
        if (core_->stopped.load()) {
            close();
            return;
        }
        process_input();
        // A large frame's buffer is not kept for the life of the connection.
        if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
        read();
    }

    std::string_view input() const {
        auto d = buf_.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    void process_input() {
        if (mode_ == Mode::kSniffing) {
            const std::string_view in = input();
            const size_t k = std::min<size_t>(in.size(), 4);
            if (in.compare(0, k, std::string_view("PRPC", k)) == 0) {
                if (k < 4) return;  // could still be either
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
    }

    // ---- binary ----

    void process_binary() {
        while (!closed_) {
            detail::Frame frame;
            size_t consumed = 0;
            std::string error;
            const std::string_view in = input();
            const detail::FrameStatus st = detail::parse_frame(in, &frame, &consumed, &error);
            if (st == detail::FrameStatus::kNeedMore) {
                frame_need_ = in.size() >= detail::kFrameHeaderSize ? expected_frame_size(in) : 0;
                return;
            }
            if (st == detail::FrameStatus::kBad) {
                LOG(WARNING) << "rpc: bad frame from " << remote_ << ": " << error << ", closing";
                close();
                return;
            }
            frame_need_ = 0;
            buf_.consume(consumed);
            handle_frame(std::move(frame));
        }
    }

    static size_t expected_frame_size(std::string_view in) {
        const auto* u = reinterpret_cast<const unsigned char*>(in.data() + 4);
        const uint32_t body = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
        return detail::kFrameHeaderSize + body;
    }

    void answer_binary_error(int64_t correlation_id, int code, const std::string& text) {
        wire::RpcMeta meta;
        meta.set_correlation_id(correlation_id);
        meta.mutable_response()->set_error_code(code);
        meta.mutable_response()->set_error_text(text);
        std::string out;
        detail::append_frame(&meta, {}, {}, &out);
        send(std::move(out));
    }

    void handle_frame(detail::Frame&& frame);

    // ---- HTTP ----

    void process_http() {
        while (!closed_ && !stop_reading_) {
            const std::string_view in = input();
            if (in.empty()) return;
            size_t used = 0;
            std::string error;
            detail::HttpReader::Request req;
            const detail::HttpReader::Status st = http_reader_.read(in, &used, &req, &error);
            buf_.consume(used);
            if (st == detail::HttpReader::Status::kNeedMore) {
                // Only when nothing is owed before it: interim answers must not overtake final ones.
                if (http_reader_.take_continue() && http_next_write_ == http_next_seq_) send("HTTP/1.1 100 Continue\r\n\r\n");
                return;
            }
            if (st == detail::HttpReader::Status::kBad) {
                // The stream cannot be re-synchronised: answer in order, then close.
                stop_reading_ = true;
                queue_http_answer(http_next_seq_++,
                                  build_http_response(400, "text/plain", {}, "bad HTTP request: " + error, false, false, false),
                                  true);
                return;
            }
            handle_http(std::move(req));
        }
    }

    void handle_http(http::request<http::string_body>&& req);

    void queue_http_answer(uint64_t seq, std::string bytes, bool close_after) {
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

    void send(std::string bytes) {
        if (closed_) return;
        out_queue_.push_back(std::move(bytes));
        if (!writing_ && !hold_writes_) flush();
    }

    void flush() {
        if (out_queue_.empty()) {
            if (close_after_write_) {
                boost::system::error_code ec;
                socket_.shutdown(tcp::socket::shutdown_send, ec);
                close();
            }
            return;
        }
        writing_bufs_.swap(out_queue_);
        out_queue_.clear();
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(writing_bufs_.size());
        for (const std::string& s : writing_bufs_) bufs.emplace_back(asio::buffer(s));
        writing_ = true;
        asio::async_write(socket_, bufs, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
            self->writing_ = false;
            self->writing_bufs_.clear();
            if (self->closed_) return;
            if (ec) {
                self->close();
                return;
            }
            self->touch();
            self->flush();
        });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        idle_timer_.cancel();
        socket_.close(ec);
        out_queue_.clear();
        http_ready_.clear();
    }

    std::shared_ptr<detail::ServerCore> core_;
    tcp::socket socket_;
    asio::steady_timer idle_timer_;
    std::string remote_;
    boost::beast::flat_buffer buf_;
    Mode mode_ = Mode::kSniffing;
    size_t frame_need_ = 0;
    bool closed_ = false;
    bool stop_reading_ = false;
    bool writing_ = false;
    bool hold_writes_ = false;
    bool close_after_write_ = false;
    std::vector<std::string> out_queue_;
    std::vector<std::string> writing_bufs_;
    detail::HttpReader http_reader_;
    uint64_t http_next_seq_ = 0;
    uint64_t http_next_write_ = 0;
    std::map<uint64_t, std::pair<std::string, bool>> http_ready_;
    int64_t active_calls_ = 0;
    std::mutex answers_mu_;
    std::vector<Answer> answers_;
    std::chrono::steady_clock::time_point last_active_;
};

namespace {

// One call in progress: owns what the method works on and answers when `done` runs. Created only after
// ServerCore::try_call_started() counted it.
class ServerCall : public google::protobuf::Closure {
public:
    ServerCall(std::shared_ptr<detail::ServerCore> core, std::shared_ptr<ServerConnection> conn, const MethodEntry* entry)
        : core_(std::move(core)), conn_(std::move(conn)), entry_(entry) {
        google::protobuf::Service* svc = entry_->owner->service;
        request_.reset(svc->GetRequestPrototype(entry_->method).New());
        response_.reset(svc->GetResponsePrototype(entry_->method).New());
        cntl_.set_remote_side(conn_->remote());
    }

    Controller& cntl() { return cntl_; }

    void set_binary(int64_t correlation_id, std::string payload) {
        cntl_.set_request_protocol(Protocol::kBaiduStd);
        correlation_id_ = correlation_id;
        payload_ = std::move(payload);
    }

    void set_http(uint64_t seq, bool keep_alive, bool http10, bool head) {
        cntl_.set_request_protocol(Protocol::kHttp);
        http_seq_ = seq;
        keep_alive_ = keep_alive;
        http10_ = http10;
        head_ = head;
    }

    // Runs on a task: decodes the request and calls the method.
    void invoke() {
        if (cntl_.request_protocol() == Protocol::kBaiduStd) {
            if (!request_->ParseFromString(payload_)) {
                cntl_.SetFailed(kBadRequest, "cannot parse request of " + entry_->method->full_name());
                Run();
                return;
            }
            payload_.clear();
        } else {
            const std::string& body = cntl_.http_request().body();
            // Messages without fields carry their data in the HTTP parts (e.g. file services).
            if (!body.empty() && request_->GetDescriptor()->field_count() > 0) {
                std::string error;
                if (!json_to_pb(body, request_.get(), &error)) {
                    http_bad_request_ = true;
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
        std::shared_ptr<detail::ServerCore> core = std::move(core_);
        delete this;
        core->call_finished();
    }

private:
    void answer_binary() {
        wire::RpcMeta meta;
        meta.set_correlation_id(correlation_id_);
        std::string out;
        if (cntl_.Failed()) {
            meta.mutable_response()->set_error_code(cntl_.error_code());
            meta.mutable_response()->set_error_text(cntl_.ErrorText());
            detail::append_frame(&meta, {}, {}, &out);
        } else {
            meta.mutable_response()->set_error_code(0);
            std::string payload;
            if (!response_->SerializeToString(&payload)) {
                meta.mutable_response()->set_error_code(kInternal);
                meta.mutable_response()->set_error_text("cannot serialise response of " + entry_->method->full_name() +
                                                        " (missing required fields?)");
                detail::append_frame(&meta, {}, {}, &out);
            } else {
                detail::append_frame(&meta, payload, cntl_.response_attachment(), &out);
            }
        }
        conn_->post_binary_answer(std::move(out));
    }

    void answer_http() {
        std::string out;
        const HttpResponse& hr = cntl_.http_response();
        if (cntl_.Failed()) {
            const int status = http_bad_request_ ? 400 : 500;
            out = build_http_response(status, "text/plain", {}, cntl_.ErrorText(), keep_alive_, http10_, head_);
        } else {
            std::string body = hr.body();
            std::string content_type = hr.content_type();
            if (body.empty() && response_->GetDescriptor()->field_count() > 0) {
                PbJsonOptions opt;
                opt.always_print_primitive_fields = cntl_.always_print_primitive_fields();
                std::string error;
                if (!pb_to_json(*response_, &body, opt, &error)) {
                    out = build_http_response(500, "text/plain", {}, "cannot convert response to JSON: " + error, keep_alive_,
                                              http10_, head_);
                    conn_->post_http_answer(http_seq_, std::move(out), !keep_alive_);
                    return;
                }
                if (content_type.empty()) content_type = "application/json";
            }
            out = build_http_response(hr.status_code(), content_type, hr.headers(), body, keep_alive_, http10_, head_);
        }
        conn_->post_http_answer(http_seq_, std::move(out), !keep_alive_);
    }

    std::shared_ptr<detail::ServerCore> core_;
    std::shared_ptr<ServerConnection> conn_;
    const MethodEntry* entry_;
    Controller cntl_;
    std::unique_ptr<Message> request_;
    std::unique_ptr<Message> response_;
    std::string payload_;
    int64_t correlation_id_ = 0;
    uint64_t http_seq_ = 0;
    bool keep_alive_ = true;
    bool http10_ = false;
    bool head_ = false;
    bool http_bad_request_ = false;
};

}  // namespace

void ServerConnection::handle_frame(detail::Frame&& frame) {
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
    if (!core_->try_call_started()) {
        close();
        return;
    }
    auto* call = new ServerCall(core_, shared_from_this(), &m->second);
    call->set_binary(cid, std::move(frame.payload));
    call->cntl().set_log_id(rm.log_id());
    call->cntl().request_attachment() = std::move(frame.attachment);
    ++active_calls_;
    runtime::start_task([call] { call->invoke(); });
}

void ServerConnection::handle_http(http::request<http::string_body>&& req) {
    const uint64_t seq = http_next_seq_++;
    const bool keep_alive = req.keep_alive();
    const bool http10 = req.version() < 11;
    const bool head = req.method() == http::verb::head;
    if (!keep_alive) stop_reading_ = true;  // nothing after a request that closes the connection

    const boost::beast::string_view target = req.target();
    const size_t q = target.find('?');
    const boost::beast::string_view raw_path = target.substr(0, q);
    std::string path = detail::percent_decode(std::string_view(raw_path.data(), raw_path.size()), false);
    std::string unresolved;
    std::string error;
    const MethodEntry* entry = core_->route(path, &unresolved, &error);
    if (entry == nullptr) {
        queue_http_answer(seq, build_http_response(404, "text/plain", {}, error, keep_alive, http10, head), !keep_alive);
        return;
    }
    if (!core_->try_call_started()) {
        close();
        return;
    }
    auto* call = new ServerCall(core_, shared_from_this(), entry);
    call->set_http(seq, keep_alive, http10, head);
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
    runtime::start_task([call] { call->invoke(); });
}

// ---------------------------------------------------------------------------------------------------
// Server

Server::Server() : core_(std::make_shared<detail::ServerCore>()) {}

Server::~Server() {
    stop();
    join();
    for (auto& s : core_->services) {
        if (s->owned) delete s->service;
        s->service = nullptr;
    }
}

int Server::add_service(google::protobuf::Service* service, ServiceOwnership ownership) {
    return add_service(service, ownership, std::string(), true);
}

int Server::add_service(google::protobuf::Service* service, ServiceOwnership ownership, const std::string& restful_mappings,
                        bool keep_default_urls) {
    detail::ServerCore& c = *core_;
    if (service == nullptr) {
        LOG(ERROR) << "rpc: add_service with a null service";
        return -1;
    }
    if (c.started.load()) {
        LOG(ERROR) << "rpc: add_service after start";
        return -1;
    }
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    if (c.by_name.count(sd->full_name()) != 0) {
        LOG(ERROR) << "rpc: service " << sd->full_name() << " already added";
        return -1;
    }
    std::vector<detail::RestfulMapping> mappings;
    std::string error;
    if (!detail::parse_restful_mappings(restful_mappings, &mappings, &error)) {
        LOG(ERROR) << "rpc: bad restful mappings of " << sd->full_name() << ": " << error;
        return -1;
    }
    auto entry = std::make_unique<ServiceEntry>();
    entry->service = service;
    entry->owned = ownership == ServiceOwnership::kServerOwnsService;
    entry->default_urls = mappings.empty() || keep_default_urls;
    for (int i = 0; i < sd->method_count(); ++i) {
        const MethodDescriptor* md = sd->method(i);
        entry->methods.emplace(md->name(), MethodEntry{entry.get(), md});
    }
    // Check every mapping before touching the routing table, so that a failure leaves it as it was.
    for (const detail::RestfulMapping& m : mappings) {
        if (entry->methods.count(m.method) == 0) {
            LOG(ERROR) << "rpc: mapping to unknown method " << sd->full_name() << "." << m.method;
            return -1;
        }
    }
    std::string taken;
    if (!c.router.can_add(mappings, &taken)) {
        LOG(ERROR) << "rpc: path " << taken << " mapped twice";
        return -1;
    }
    for (const detail::RestfulMapping& m : mappings) c.router.add(m, &entry->methods.at(m.method));

    c.by_name.emplace(sd->full_name(), entry.get());
    // The short name too, unless another service already answers to it.
    if (sd->name() != sd->full_name()) c.by_name.emplace(sd->name(), entry.get());
    c.services.push_back(std::move(entry));
    return 0;
}

void Server::set_version(const std::string& version) { core_->version = version; }

const std::string& Server::version() const { return core_->version; }

int Server::start(int port, const ServerOptions* options) {
    detail::ServerCore& c = *core_;
    if (c.started.exchange(true)) {
        LOG(ERROR) << "rpc: server already started";
        return -1;
    }
    if (port < 0 || port > 65535) {
        c.started = false;
        return EINVAL;
    }
    if (options != nullptr) c.idle_timeout_sec = options->idle_timeout_sec;
    asio::io_context& ctx = detail::next_io_context();
    auto acceptor = std::make_unique<tcp::acceptor>(ctx);
    boost::system::error_code ec;
    // Dual-stack where IPv6 exists, IPv4 otherwise.
    acceptor->open(tcp::v6(), ec);
    if (!ec) {
        acceptor->set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), ec);
        if (ec == asio::error::address_in_use) {
            c.started = false;
            LOG(ERROR) << "rpc: cannot listen on port " << port << ": " << ec.message();
            return ec.value();
        }
    }
    if (ec) {
        acceptor = std::make_unique<tcp::acceptor>(ctx);
        ec.clear();
        acceptor->open(tcp::v4(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), ec);
    }
    if (!ec) acceptor->listen(1024, ec);
    if (ec) {
        c.started = false;
        LOG(ERROR) << "rpc: cannot listen on port " << port << ": " << ec.message();
        return ec.value() != 0 ? ec.value() : -1;
    }
    c.port = acceptor->local_endpoint(ec).port();
    c.acceptor = std::move(acceptor);
    // The first accept is posted so that it runs on the acceptor's thread like the later ones.
    std::shared_ptr<detail::ServerCore> core = core_;
    struct Acceptor {
        static void accept(std::shared_ptr<detail::ServerCore> core) {
            tcp::acceptor* a = core->acceptor.get();
            a->async_accept(detail::next_io_context(), [core](const boost::system::error_code& ec, tcp::socket socket) {
                if (core->stopped.load()) return;
                if (!ec) {
                    std::make_shared<ServerConnection>(core, std::move(socket))->launch();
                } else if (ec == asio::error::operation_aborted) {
                    return;
                } else {
                    // Out of descriptors and the like: keep serving the connections we have.
                    LOG(WARNING) << "rpc: accept failed: " << ec.message();
                }
                accept(core);
            });
        }
    };
    asio::post(ctx, [core] { Acceptor::accept(core); });
    return 0;
}

int Server::listen_port() const { return core_->port.load(); }

void Server::stop() {
    detail::ServerCore& c = *core_;
    if (!c.started.load() || c.stopped.exchange(true)) return;
    if (c.acceptor) {
        // The acceptor lives on its own thread; close it there and wait, so that no new connection
        // slips in after stop() returned.
        std::promise<void> closed;
        asio::post(c.acceptor->get_executor(), [&c, &closed] {
            boost::system::error_code ec;
            c.acceptor->close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    std::vector<std::shared_ptr<ServerConnection>> conns;
    {
        std::lock_guard<std::mutex> lock(c.conn_mu);
        for (auto& [raw, weak] : c.connections) {
            if (auto s = weak.lock()) conns.push_back(std::move(s));
        }
    }
    for (auto& s : conns) s->post_close();
}

void Server::join() {
    detail::ServerCore& c = *core_;
    std::unique_lock<std::mutex> lock(c.calls_mu);
    c.calls_cv.wait(lock, [&c] { return c.calls_in_flight == 0; });
}

namespace {

std::atomic<bool> g_quit{false};

void on_quit_signal(int) { g_quit.store(true); }

}  // namespace

void watch_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

bool asked_to_quit() { return g_quit.load(); }

void Server::run_until_asked_to_quit() {
    watch_quit_signals();
    while (!asked_to_quit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LOG(INFO) << "rpc: asked to quit, stopping server on port " << listen_port();
    stop();
    join();
}

}  // namespace rpc
