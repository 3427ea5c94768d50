/*
 * Encodes and decodes baidu_std frames held in a byte buffer. parse_frame checks the magic and
 * both sizes before it waits for the body, so a bad stream fails early instead of being buffered
 * up to its claimed length. It then splits the body into meta, payload and attachment, using the
 * meta's attachment_size. append_frame writes the same layout, sizing the meta once and
 * serialising it with those cached sizes.
 */
#include "rpc/detail/frame.h"

#include <algorithm>
#include <cstring>

namespace rpc::detail {

namespace {

uint32_t read_be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Big-endian: the bytes 00 00 01 02 give 258.
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void write_be32(uint32_t v, char* p) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

FrameStatus parse_frame(std::string_view data, Frame* out, size_t* consumed, std::string* error) {
    if (data.empty()) return FrameStatus::kNeedMore;
    if (data.size() < kFrameHeaderSize) {
        // Reject a wrong magic as soon as it is visible, not only after 12 bytes.
        if (std::memcmp(data.data(), "PRPC", std::min<size_t>(data.size(), 4)) != 0) {
            *error = "bad magic";
            return FrameStatus::kBad;
        }
        return FrameStatus::kNeedMore;
    }
    if (std::memcmp(data.data(), "PRPC", 4) != 0) {
        *error = "bad magic";
        return FrameStatus::kBad;
    }
    const uint32_t body_size = read_be32(data.data() + 4);
    const uint32_t meta_size = read_be32(data.data() + 8);
    // Checked before the body is awaited, so a header claiming a huge body is refused at once
    // rather than buffered.
    if (body_size > kMaxFrameBodySize) {
        *error = "frame body too large: " + std::to_string(body_size);
        return FrameStatus::kBad;
    }
    if (meta_size > body_size) {
        *error = "meta size " + std::to_string(meta_size) + " exceeds body size " + std::to_string(body_size);
        return FrameStatus::kBad;
    }
    // The subtraction cannot wrap because at least kFrameHeaderSize bytes are present here.
    if (data.size() - kFrameHeaderSize < body_size) return FrameStatus::kNeedMore;

    const char* body = data.data() + kFrameHeaderSize;
    if (!out->meta.ParseFromArray(body, static_cast<int>(meta_size))) {
        *error = "unparsable meta";
        return FrameStatus::kBad;
    }
    // Example: body 100, meta 20, attachment_size 30 gives a 50-byte payload right after the meta
    // and the last 30 bytes as attachment.
    const uint32_t rest = body_size - meta_size;
    uint32_t attachment_size = 0;
    if (out->meta.has_attachment_size()) {
        // A negative size or one above rest would make rest - attachment_size wrap around and read
        // past the body.
        if (out->meta.attachment_size() < 0 || static_cast<uint32_t>(out->meta.attachment_size()) > rest) {
            *error = "bad attachment size";
            return FrameStatus::kBad;
        }
        attachment_size = static_cast<uint32_t>(out->meta.attachment_size());
    }
    out->payload.assign(body + meta_size, rest - attachment_size);
    out->attachment.assign(body + meta_size + (rest - attachment_size), attachment_size);
    *consumed = kFrameHeaderSize + body_size;
    return FrameStatus::kComplete;
}

void append_frame(wire::RpcMeta* meta, std::string_view payload, std::string_view attachment, std::string* out) {
    if (!attachment.empty()) {
        meta->set_attachment_size(static_cast<int32_t>(attachment.size()));
    } else {
        meta->clear_attachment_size();
    }
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray uses below, so meta must
    // not change in between.
    const size_t meta_size = meta->ByteSizeLong();
    const size_t body_size = meta_size + payload.size() + attachment.size();
    const size_t start = out->size();
    // Only the header and meta are sized in place; payload and attachment are appended after them.
    out->resize(start + kFrameHeaderSize + meta_size);
    char* p = out->data() + start;
    std::memcpy(p, "PRPC", 4);
    write_be32(static_cast<uint32_t>(body_size), p + 4);
    write_be32(static_cast<uint32_t>(meta_size), p + 8);
    meta->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + kFrameHeaderSize));
    out->append(payload);
    out->append(attachment);
}

}  // namespace rpc::detail
