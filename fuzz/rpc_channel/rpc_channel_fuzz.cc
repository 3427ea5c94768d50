// The RPC client's handling of what a server answers: a channel calls a stand-in server on loopback,
// which reads the request frame and writes the input back as the answer, then closes the connection.
// When the first byte is odd and the rest starts with a frame, that frame is re-encoded with the
// request's correlation id (so it reaches the waiting call) and the bytes after it follow unchanged;
// otherwise the bytes go as they are. The call must finish exactly once, whatever came.
#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "harness/loopback.h"
#include "jz_gbs.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/detail/frame.h"

namespace {

int g_listener = -1;
rpc::Channel* g_channel = nullptr;

class Done : public google::protobuf::Closure {
public:
    void Run() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (++runs_ > 1) abort();  // a call finishes once
        cv_.notify_all();
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mu_);
        return runs_ > 0;
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return runs_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int runs_ = 0;
};

// The request frame the channel wrote; false when none came whole.
bool read_request(int s, rpc::detail::Frame* request) {
    std::string in;
    for (;;) {
        size_t used = 0;
        std::string error;
        const auto st = rpc::detail::parse_frame(in, request, &used, &error);
        if (st == rpc::detail::FrameStatus::kComplete) return true;
        if (st == rpc::detail::FrameStatus::kBad || !fuzz_net::read_some(s, 2000, &in)) return false;
    }
}

std::string answer_bytes(std::string_view input, int64_t correlation_id) {
    if (input.empty() || (input[0] & 1) == 0) return std::string(input.substr(input.empty() ? 0 : 1));
    input.remove_prefix(1);
    rpc::detail::Frame f;
    size_t used = 0;
    std::string error;
    if (rpc::detail::parse_frame(input, &f, &used, &error) != rpc::detail::FrameStatus::kComplete)
        return std::string(input);
    f.meta.set_correlation_id(correlation_id);
    std::string out;
    rpc::detail::append_frame(&f.meta, f.payload, f.attachment, &out);
    out.append(input.substr(used));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    uint16_t port = 0;
    g_listener = fuzz_net::listen_on(&port);
    static rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = 2000;
    options.max_retry = 0;
    if (g_listener < 0 || channel.init("127.0.0.1:" + std::to_string(port), &options) != 0) abort();
    g_channel = &channel;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    jz::GbsService_Stub stub(g_channel);
    jz::DeviceOpRequest request;
    request.mutable_dev()->set_id("34020000001320000001");
    // The channel may not have seen yet that the last input's connection was closed: a call sent on
    // it fails at once (no retries) instead of connecting. Such a call is made again, as is one whose
    // connection the channel closed before sending on it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        rpc::Controller cntl;
        jz::DeviceOpResponse response;
        Done done;
        stub.DeviceOperation(&cntl, &request, &response, &done);
        int s = -1;
        for (int waited = 0; s < 0 && waited < 2000 && !done.finished(); waited += 20)
            s = fuzz_net::accept_within(g_listener, 20);
        if (s < 0) {
            if (!done.wait(std::chrono::milliseconds(5000))) abort();  // neither connected nor finished
            continue;
        }
        rpc::detail::Frame sent;
        if (!read_request(s, &sent)) {
            // The channel gave up on this connection before it was up (its connect time-out, on a
            // loaded machine) and closed it: the call has failed, or is about to; make it again.
            close(s);
            if (!done.wait(std::chrono::milliseconds(5000))) abort();
            continue;
        }
        fuzz_net::write_all(s, answer_bytes(input, sent.meta.correlation_id()));
        close(s);  // whatever is still owed fails now instead of at the time-out
        if (!done.wait(std::chrono::milliseconds(5000))) abort();
        return 0;
    }
    abort();  // the channel never connected again
}
