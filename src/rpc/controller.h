#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/error_code.h"
#include "rpc/http_message.h"

// Per-call state shared by the caller and the method: outcome (failed, error code and text), the HTTP
// parts of a call that came over HTTP, attachments, the protocol and the peer's address.
//
// One controller belongs to one call at a time and is not safe for concurrent use. On the client side,
// pass a fresh (or Reset) controller to each call and read it after the call finished (sync: on return;
// async: in `done`). On the server side the library owns the controller; it lives until `done` runs.
namespace rpc {

enum class Protocol {
    kUnknown,
    kBaiduStd,  // binary frames ("PRPC" header)
    kHttp,      // HTTP/1.x with JSON bodies
};

class Controller : public google::protobuf::RpcController {
public:
    Controller() = default;
    ~Controller() override;

    // ---- google::protobuf::RpcController ----
    // Clears everything, so that the controller can serve another call.
    void Reset() override;
    bool Failed() const override { return failed_; }
    std::string ErrorText() const override { return error_text_; }
    // Marks the call failed with code kInternal (2001), unless a code was already set.
    void SetFailed(const std::string& reason) override;
    // A client cannot cancel its calls: StartCancel does nothing.
    void StartCancel() override {}
    // Server side: true once the caller has given up on the call: the time a binary caller allowed it
    // (its timeout_ms) has passed, or the connection the call came on has closed. The answer then
    // reaches nobody; work the call would leave running is better undone. Safe from any thread while
    // the call runs (until done). Always false on the client side.
    bool IsCanceled() const override;
    // `callback` runs once, when the server side of the call completes (or when the controller is
    // reset or destroyed, whichever comes first), as protobuf's contract asks.
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    // Marks the call failed with `code` (an ErrorCode or the method's own value) and `reason`.
    void SetFailed(int code, const std::string& reason);
    // 0 while the call has not failed.
    int error_code() const { return error_code_; }

    // ---- client options ----
    // Total time of this call in ms, connects and retries included; -1 (default) takes the channel's.
    void set_timeout_ms(int64_t ms) { timeout_ms_ = ms; }
    int64_t timeout_ms() const { return timeout_ms_; }
    // Log id carried in the request meta; the server side reads what the client sent.
    void set_log_id(int64_t id) { log_id_ = id; }
    int64_t log_id() const { return log_id_; }
    // An asynchronous call's `done` normally runs on a task, since it may block. A caller whose `done`
    // is short and never blocks may say so: it then runs on the channel's I/O thread as the call
    // ends, which saves waking a task for it (and the other calls on that connection wait meanwhile).
    void set_done_in_place(bool on) { done_in_place_ = on; }
    bool done_in_place() const { return done_in_place_; }

    // ---- both sides ----
    Protocol request_protocol() const { return protocol_; }
    // "ip:port" of the peer (server side: the client; client side: the server), empty if unknown.
    const std::string& remote_side() const { return remote_side_; }
    // Bytes sent after the request / response message on the binary protocol.
    std::string& request_attachment() { return request_attachment_; }
    const std::string& request_attachment() const { return request_attachment_; }
    std::string& response_attachment() { return response_attachment_; }
    const std::string& response_attachment() const { return response_attachment_; }

    // ---- HTTP (server side of an HTTP call) ----
    HttpRequest& http_request() { return http_request_; }
    const HttpRequest& http_request() const { return http_request_; }
    HttpResponse& http_response() { return http_response_; }
    const HttpResponse& http_response() const { return http_response_; }
    // JSON print option of the answer: when true, fields at their default value are printed and empty
    // repeated fields appear as []. Off by default.
    void set_always_print_primitive_fields(bool on) { always_print_primitive_fields_ = on; }
    bool always_print_primitive_fields() const { return always_print_primitive_fields_; }
    // True when an HTTP call is answered in JSON (the request did not ask for a protobuf body): a
    // method that writes the body itself then writes JSON.
    bool http_answer_is_json() const { return http_answer_is_json_; }

    // Used by the library to describe the call.
    void set_request_protocol(Protocol p) { protocol_ = p; }
    void set_remote_side(std::string addr) { remote_side_ = std::move(addr); }
    void set_http_answer_is_json(bool on) { http_answer_is_json_ = on; }
    // Runs the NotifyOnCancel callback if one is pending.
    void run_cancel_callback();
    // Server side, before the method runs: when the caller gives up (see IsCanceled), and the flag its
    // connection raises when it closes.
    void set_deadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
    void set_connection_closed(std::shared_ptr<const std::atomic<bool>> closed) { connection_closed_ = std::move(closed); }

private:
    bool failed_ = false;
    int error_code_ = 0;
    std::string error_text_;
    int64_t timeout_ms_ = -1;
    int64_t log_id_ = 0;
    bool done_in_place_ = false;
    Protocol protocol_ = Protocol::kUnknown;
    std::string remote_side_;
    std::string request_attachment_;
    std::string response_attachment_;
    HttpRequest http_request_;
    HttpResponse http_response_;
    bool always_print_primitive_fields_ = false;
    bool http_answer_is_json_ = false;
    google::protobuf::Closure* cancel_callback_ = nullptr;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<const std::atomic<bool>> connection_closed_;
};

}  // namespace rpc
