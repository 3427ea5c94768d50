#pragma once

#include <string>

#include "raw_client.h"
#include "rpc_meta.pb.h"

// Binary frames for tests, built and read with the wire schema (the server's verdicts are the point,
// not our encoder; the hand-written frame of server_test checks the encoding itself).

inline uint32_t be32(const std::string& s, size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

inline std::string binary_frame(const rpc::wire::RpcMeta& meta, const std::string& payload) {
    const std::string m = meta.SerializeAsString();
    std::string frame = "PRPC";
    for (uint32_t v : {static_cast<uint32_t>(m.size() + payload.size()), static_cast<uint32_t>(m.size())}) {
        for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<char>(v >> s));
    }
    return frame + m + payload;
}

// A request frame for service.method with correlation id `cid` and, when > 0, `timeout_ms`.
inline std::string binary_request(const std::string& service, const std::string& method, int64_t cid, const std::string& payload,
                                  int32_t timeout_ms = 0) {
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name(service);
    meta.mutable_request()->set_method_name(method);
    if (timeout_ms > 0) meta.mutable_request()->set_timeout_ms(timeout_ms);
    meta.set_correlation_id(cid);
    return binary_frame(meta, payload);
}

// Reads one answer frame: its meta and what follows the meta. False when none arrived in time.
inline bool read_answer(RawClient& c, rpc::wire::RpcMeta* meta, std::string* rest) {
    const std::string header = c.read_bytes(12);
    if (header.size() != 12 || header.compare(0, 4, "PRPC") != 0) return false;
    const uint32_t body_size = be32(header, 4);
    const uint32_t meta_size = be32(header, 8);
    const std::string body = c.read_bytes(body_size);
    if (body.size() != body_size || meta_size > body_size) return false;
    if (!meta->ParseFromString(body.substr(0, meta_size))) return false;
    *rest = body.substr(meta_size);
    return true;
}
