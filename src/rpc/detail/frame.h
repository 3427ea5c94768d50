#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc_meta.pb.h"

// baidu_std framing: a 12-byte header ("PRPC", body size, meta size; both uint32 in network order, the
// body size excluding the header), then the body = meta bytes, payload, attachment. Pure functions.
namespace rpc::detail {

constexpr size_t kFrameHeaderSize = 12;
// Larger frames are refused and their connection closed.
constexpr uint32_t kMaxFrameBodySize = 64u << 20;

enum class FrameStatus {
    kComplete,  // one frame decoded; *consumed bytes used
    kNeedMore,  // the buffer holds only the start of a frame
    kBad,       // not a valid frame; the connection cannot be trusted any more
};

struct Frame {
    wire::RpcMeta meta;
    std::string payload;
    std::string attachment;
};

// Decodes the frame at the start of `data`.
FrameStatus parse_frame(std::string_view data, Frame* out, size_t* consumed, std::string* error);

// Appends one frame made of `meta` (its attachment_size is set here when `attachment` is not empty),
// the serialised `payload` and `attachment` to `out`.
void append_frame(wire::RpcMeta* meta, std::string_view payload, std::string_view attachment, std::string* out);

}  // namespace rpc::detail
