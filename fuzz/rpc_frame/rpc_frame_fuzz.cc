// Binary RPC frames from an untrusted peer: decode every frame in the input; each decoded frame must
// encode back to a frame that decodes to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/detail/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        rpc::detail::Frame f;
        size_t used = 0;
        std::string error;
        if (rpc::detail::parse_frame(in, &f, &used, &error) != rpc::detail::FrameStatus::kComplete) break;
        if (used == 0 || used > in.size()) abort();
        in.remove_prefix(used);

        std::string again;
        rpc::wire::RpcMeta meta = f.meta;
        rpc::detail::append_frame(&meta, f.payload, f.attachment, &again);
        rpc::detail::Frame g;
        size_t used2 = 0;
        if (rpc::detail::parse_frame(again, &g, &used2, &error) != rpc::detail::FrameStatus::kComplete) abort();
        if (used2 != again.size() || g.payload != f.payload || g.attachment != f.attachment) abort();
        if (g.meta.correlation_id() != f.meta.correlation_id()) abort();
    }
    return 0;
}
