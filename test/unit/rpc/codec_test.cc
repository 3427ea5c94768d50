// Frame codec, HTTP text helpers and address parsing: pure functions, tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/detail/frame.h"
#include "rpc/detail/http_util.h"
#include "rpc/detail/net_util.h"

namespace {

using rpc::detail::Frame;
using rpc::detail::FrameStatus;

// Builds a 12-byte frame header: "PRPC", then body size and meta size, each as four big-endian
// bytes. header(4, 5) gives "PRPC" 00 00 00 04 00 00 00 05.
std::string header(uint32_t body, uint32_t meta) {
    std::string h = "PRPC";
    for (uint32_t v : {body, meta}) {
        for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(v >> s));
    }
    return h;
}

TEST(Frame, RoundTripWithAttachmentAndSplitInput) {
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name("a.B");
    meta.mutable_request()->set_method_name("C");
    meta.set_correlation_id(1LL << 40);
    std::string bytes;
    rpc::detail::append_frame(&meta, "payload", "attach", &bytes);
    rpc::wire::RpcMeta plain;
    plain.set_correlation_id(2);
    // A second frame with no attachment follows the first in the same buffer, so parsing must stop
    // at the end of the first frame.
    rpc::detail::append_frame(&plain, "p2", "", &bytes);

    // Every prefix of the first frame asks for more; the whole decodes.
    const size_t first = bytes.size() - (12 + plain.ByteSizeLong() + 2);
    for (size_t n = 0; n < first; ++n) {
        Frame f;
        size_t used = 0;
        std::string err;
        // Any cut of the first frame, including an empty input, must ask for more bytes rather
        // than fail or return a partial frame.
        EXPECT_EQ(FrameStatus::kNeedMore, rpc::detail::parse_frame(std::string_view(bytes).substr(0, n), &f, &used, &err)) << n;
    }
    Frame f;
    size_t used = 0;
    std::string err;
    ASSERT_EQ(FrameStatus::kComplete, rpc::detail::parse_frame(bytes, &f, &used, &err));
    // used counts the bytes of the first frame alone, and it becomes the starting offset of the
    // second parse.
    EXPECT_EQ(first, used);
    EXPECT_EQ("payload", f.payload);
    EXPECT_EQ("attach", f.attachment);
    EXPECT_EQ(1LL << 40, f.meta.correlation_id());
    EXPECT_EQ("a.B", f.meta.request().service_name());

    Frame g;
    ASSERT_EQ(FrameStatus::kComplete, rpc::detail::parse_frame(std::string_view(bytes).substr(used), &g, &used, &err));
    EXPECT_EQ("p2", g.payload);
    EXPECT_EQ("", g.attachment);
    // A frame without an attachment carries no attachment_size field in its meta.
    EXPECT_FALSE(g.meta.has_attachment_size()) << "attachment_size is present only with an attachment";
}

TEST(Frame, RejectsBrokenFrames) {
    rpc::wire::RpcMeta with_att;
    with_att.set_attachment_size(100);
    const std::string att_meta = with_att.SerializeAsString();
    rpc::wire::RpcMeta neg;
    neg.set_attachment_size(-1);
    const std::string neg_meta = neg.SerializeAsString();
    struct Case {
        const char* what;
        std::string bytes;
    };
    // "HTTP" is rejected from its first four bytes alone, and an oversized body is refused from
    // the header before any body arrives. The attachment cases declare 100 bytes with only two
    // left, or -1.
    const std::vector<Case> cases = {
        {"bad magic early", "HTTP"},
        {"bad magic", "PRPX" + header(0, 0).substr(4)},
        {"meta larger than body", header(4, 5) + "xxxxx"},
        {"body too large", header(rpc::detail::kMaxFrameBodySize + 1, 0)},
        {"meta not protobuf", header(3, 3) + "\xff\xff\xff"},
        {"attachment beyond body", header(static_cast<uint32_t>(att_meta.size() + 2), static_cast<uint32_t>(att_meta.size())) + att_meta + "ab"},
        {"negative attachment", header(static_cast<uint32_t>(neg_meta.size()), static_cast<uint32_t>(neg_meta.size())) + neg_meta},
    };
    for (const Case& tc : cases) {
        Frame f;
        size_t used = 0;
        std::string err;
        EXPECT_EQ(FrameStatus::kBad, rpc::detail::parse_frame(tc.bytes, &f, &used, &err)) << tc.what;
        EXPECT_FALSE(err.empty()) << tc.what;
    }
}

TEST(HttpUtil, PercentDecodeAndSegments) {
    // The second argument decides whether '+' means a space; %2f is accepted in lower case.
    EXPECT_EQ("a b/c", rpc::detail::percent_decode("a%20b%2fc", false));
    EXPECT_EQ("a+b", rpc::detail::percent_decode("a+b", false));
    EXPECT_EQ("a b", rpc::detail::percent_decode("a+b", true));
    // Escapes that are not two hex digits are kept as text, including a lone '%' at the end.
    EXPECT_EQ("%zz%4", rpc::detail::percent_decode("%zz%4", false));
    EXPECT_EQ("%", rpc::detail::percent_decode("%", false));
    // Empty segments from repeated or trailing slashes are dropped, leaving "a", "b" and "c".
    const auto segs = rpc::detail::path_segments("//a///b/c//");
    ASSERT_EQ(3u, segs.size());
    EXPECT_EQ("b/c", rpc::detail::join_segments(segs, 1));
    // Joining from an index equal to the segment count yields an empty string.
    EXPECT_EQ("", rpc::detail::join_segments(segs, 3));
    EXPECT_TRUE(rpc::detail::path_segments("/").empty());
}

TEST(HttpUtil, RestfulMappingText) {
    std::vector<rpc::detail::RestfulMapping> m;
    std::string err;
    ASSERT_TRUE(rpc::detail::parse_restful_mappings(
        "/kq/device => DeviceOperation,/kq/device/timesync=>TimeSync , /web/* => default_method,", &m, &err))
        << err;
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ((std::vector<std::string>{"kq", "device"}), m[0].segments);
    EXPECT_EQ("DeviceOperation", m[0].method);
    EXPECT_FALSE(m[0].wildcard);
    EXPECT_EQ("TimeSync", m[1].method);
    EXPECT_EQ((std::vector<std::string>{"web"}), m[2].segments);
    EXPECT_TRUE(m[2].wildcard);
    // An empty text is a valid empty list and leaves m empty.
    EXPECT_TRUE(rpc::detail::parse_restful_mappings("", &m, &err));
    EXPECT_TRUE(m.empty());
    // Rejected: no arrow, a path without a leading slash, no method, no path, a space inside the
    // path, '*' inside a segment, and an empty entry between two commas.
    for (const char* bad : {"/a", "a => B", "/a => ", "=> B", "/a/* /b => B", "/a*b => B", "/a => B,,/c => D"}) {
        EXPECT_FALSE(rpc::detail::parse_restful_mappings(bad, &m, &err)) << bad;
    }
}

TEST(NetUtil, SplitHostPort) {
    std::string host;
    uint16_t port = 0;
    // The square brackets around an IPv6 host are removed from the returned host.
    ASSERT_TRUE(rpc::detail::split_host_port("[::1]:8813", &host, &port));
    EXPECT_EQ("::1", host);
    EXPECT_EQ(8813, port);
    // Refused: unbracketed IPv6, a bracketed host without ":port", port 0, a negative port, a port
    // above 65535, and text after the port.
    for (const char* bad : {"", "h", "h:", ":1", "h:0", "h:65536", "h:-1", "h:1x", "[::1]", "[::1]8", "::1:80"}) {
        EXPECT_FALSE(rpc::detail::split_host_port(bad, &host, &port)) << bad;
    }
}

}  // namespace
