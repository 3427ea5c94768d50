/*
 * Test echo service. Echo copies the request's fields into the response along with what the
 * controller reports about the call: HTTP verb, path, content type, a chosen query value,
 * protocol, peer and log id. It can also sleep first, fail, or change how the answer is encoded.
 * Raw writes its HTTP answer directly. Both methods cast the controller to rpc::Controller, so
 * they assume that server runs them.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc_test.pb.h"

namespace rpctest {

// Echoes its request and reports what the server told it about the call.
class EchoServiceImpl : public EchoService {
public:
    // Atomic because tests read it from other threads while calls run. It counts every Echo entry,
    // failed ones included.
    std::atomic<int> calls{0};

    void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* res,
              google::protobuf::Closure* done) override {
        // Runs done on every return path, including the two failure returns.
        rpc::ClosureGuard guard(done);
        // Counted before the sleep, so a test sees a slow call as running while it still holds its
        // slot.
        ++calls;
        auto* cntl = static_cast<rpc::Controller*>(base);
        // The sleep comes before the failure checks, so a failing call is held for sleep_ms too.
        if (req->sleep_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
        // -1 selects the SetFailed form without an error code; any other nonzero value is passed
        // on as the code.
        if (req->fail_code() == -1) {
            cntl->SetFailed("failed without a code");
            return;
        }
        if (req->fail_code() != 0) {
            cntl->SetFailed(req->fail_code(), "asked to fail with " + std::to_string(req->fail_code()));
            return;
        }
        if (req->print_defaults()) cntl->set_always_print_primitive_fields(true);
        if (!req->label_as().empty()) cntl->http_response().set_content_type(req->label_as());
        res->set_message(req->message());
        res->set_big_number(req->big_number());
        res->set_color(req->color());
        *res->mutable_tags() = req->tags();
        *res->mutable_labels() = req->labels();
        const rpc::HttpRequest& h = cntl->http_request();
        res->set_verb(h.method());
        res->set_path(h.path());
        res->set_unresolved_path(h.unresolved_path());
        if (const std::string* ct = h.header("content-type")) res->set_content_type(*ct);
        std::string q;
        // Looked up only when a key was asked for; a missing key leaves query_value unset.
        if (!req->query_key().empty() && h.query_value(req->query_key(), &q)) res->set_query_value(q);
        // Any protocol other than these two reports "unknown".
        res->set_protocol(cntl->request_protocol() == rpc::Protocol::kHttp       ? "http"
                          : cntl->request_protocol() == rpc::Protocol::kBaiduStd ? "baidu_std"
                                                                                   : "unknown");
        res->set_remote_side(cntl->remote_side());
        res->set_log_id(cntl->log_id());
        cntl->response_attachment() = cntl->request_attachment();
    }

    void Raw(google::protobuf::RpcController* base, const Empty*, Empty*, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(base);
        cntl->http_response().set_status_code(201);
        cntl->http_response().set_content_type("text/plain");
        cntl->http_response().set_header("X-Test", "yes");
        cntl->http_response().set_header("X-Evil", "a\r\nInjected: 1");
        *cntl->http_response().mutable_body() = "raw:" + cntl->http_request().body();
    }
};

}  // namespace rpctest
