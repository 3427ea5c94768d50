/*
 * Implements the controller's reset, failure and cancellation bookkeeping. A pending
 * NotifyOnCancel callback is run and cleared before the controller is reset, destroyed or given a
 * new callback, so each registered callback runs at most once.
 */
#include "rpc/controller.h"

namespace rpc {

Controller::~Controller() { run_cancel_callback(); }

void Controller::Reset() {
    run_cancel_callback();
    failed_ = false;
    error_code_ = 0;
    error_text_.clear();
    timeout_ms_ = -1;
    log_id_ = 0;
    done_in_place_ = false;
    protocol_ = Protocol::kUnknown;
    remote_side_.clear();
    request_attachment_.clear();
    response_attachment_.clear();
    http_request_ = HttpRequest();
    http_response_ = HttpResponse();
    always_print_primitive_fields_ = false;
    http_answer_is_json_ = false;
    deadline_ = std::chrono::steady_clock::time_point::max();
    connection_closed_.reset();
}

bool Controller::IsCanceled() const {
    if (connection_closed_ && connection_closed_->load(std::memory_order_acquire)) return true;
    // A deadline left at max means none was set, so only a set deadline that has passed counts as
    // cancelled.
    return deadline_ != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline_;
}

// Keeps a code set earlier: after SetFailed(1008, ...) a later SetFailed("x") still reports 1008.
void Controller::SetFailed(const std::string& reason) { SetFailed(error_code_ != 0 ? error_code_ : kInternal, reason); }

void Controller::SetFailed(int code, const std::string& reason) {
    failed_ = true;
    // A code of 0 would read as not failed through error_code(), so it becomes kInternal.
    error_code_ = code != 0 ? code : kInternal;
    error_text_ = reason;
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
    run_cancel_callback();
    cancel_callback_ = callback;
}

void Controller::run_cancel_callback() {
    // The pointer is cleared before running, so a callback that resets the controller does not run
    // itself twice.
    google::protobuf::Closure* cb = cancel_callback_;
    cancel_callback_ = nullptr;
    if (cb != nullptr) cb->Run();
}

}  // namespace rpc
