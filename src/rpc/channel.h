#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

// A client channel to one server speaking baidu_std. All calls of a channel share one TCP connection,
// matched to their answers by correlation id; the connection is opened on the first call and opened
// again when it breaks. Generated `*_Stub` classes call through it unchanged.
//
// Thread safety: init() once, then CallMethod() is safe from any number of threads at once. The
// channel must outlive its synchronous calls; asynchronous calls still running when it is destroyed
// finish failed (ECANCELED).
namespace rpc {

namespace detail {
class ClientTransport;
}

struct ChannelOptions {
    // Total time of a call in ms, connects and retries included; <= 0 waits forever. A call that runs
    // out of time fails with kTimedOut (1008).
    int64_t timeout_ms = 500;
    // Time allowed for one connection attempt in ms; <= 0 uses the total timeout only.
    int64_t connect_timeout_ms = 200;
    // How many more times a call tries when it could not connect or lost its connection before the
    // answer came (the request may then reach the server twice). Not retried on timeout or error codes.
    int max_retry = 3;
};

// While one lives on a thread, the calls with a `done` that thread makes leave waking their
// channel's I/O thread to the end of the outermost one: a burst of calls (a SIP thread's events of one
// read, each reported to the platform) costs the I/O thread one wake-up instead of one per call. Calls
// made meanwhile by other threads on the same channel wait for that end too. Keep the scope short and
// never wait inside it for a call made in it; a call without `done` wakes the I/O thread at once.
class BatchedCalls {
public:
    BatchedCalls();
    ~BatchedCalls();
    BatchedCalls(const BatchedCalls&) = delete;
    BatchedCalls& operator=(const BatchedCalls&) = delete;
};

class Channel : public google::protobuf::RpcChannel {
public:
    Channel();
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // `address` is "host:port" ("[v6addr]:port" for IPv6); the host is resolved here. Returns 0 on
    // success, -1 when the address cannot be parsed or resolved, or init() was already called.
    // Does not connect.
    int init(const std::string& address, const ChannelOptions* options = nullptr);

    // google::protobuf::RpcChannel. `controller` should be an rpc::Controller (its timeout, log id and
    // request attachment are sent; the answer's attachment and remote address are filled in); another
    // kind only learns success or failure. Without `done` the call is synchronous: it returns when the
    // call finished. With `done` it returns at once and `done` runs exactly once, on a background
    // task, after `response` and `controller` were filled in. Failures land in the controller: the
    // server's error code, kTimedOut, or an errno value for connection failures (ECONNREFUSED, ...).
    void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

private:
    std::shared_ptr<detail::ClientTransport> transport_;
    ChannelOptions options_;
};

}  // namespace rpc
