// HTTP requests from an untrusted peer, as the server reads them: the input arrives in two reads split
// at a point chosen by its first byte; every request is routed, its query read and its body decoded as
// JSON. An unresolved path must come out normalised.
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pb_json.h"
#include "rpc/detail/http_reader.h"
#include "rpc/detail/http_util.h"
#include "rpc/detail/restful_router.h"
#include "rpc/http_message.h"

namespace {

// Only each target's address goes into the router; the id just keeps the three apart.
struct Target {
    int id;
};

// Built once on first use and never freed; the targets are static, so the pointers stored in the
// router stay valid for the whole run.
const rpc::detail::RestfulRouter<Target>& router() {
    static const Target targets[3] = {{0}, {1}, {2}};
    static const auto* r = [] {
        auto* r = new rpc::detail::RestfulRouter<Target>();
        std::vector<rpc::detail::RestfulMapping> m;
        std::string err;
        if (!rpc::detail::parse_restful_mappings("/kq/device => A, /web/* => B, /a/b/* => C,", &m, &err)) abort();
        // The three mappings pair with the three targets in order; parsing must accept the
        // trailing comma, or the run aborts.
        for (size_t i = 0; i < m.size(); ++i) r->add(m[i], &targets[i]);
        return r;
    }();
    return *r;
}

void handle(const rpc::detail::HttpReader::Request& req) {
    const auto target = req.target();
    const size_t q = target.find('?');
    // Decodes only the part before '?', or the whole target when there is none.
    const std::string path = rpc::detail::percent_decode(std::string_view(target.data(), target.substr(0, q).size()), false);
    std::string unresolved;
    // Checked only when a wildcard matched and left a remainder, which must have no slash at
    // either end and no doubled slash.
    if (router().find(path, &unresolved) != nullptr && !unresolved.empty()) {
        if (unresolved.front() == '/' || unresolved.back() == '/' || unresolved.find("//") != std::string::npos) abort();
    }
    rpc::HttpRequest hr;
    if (q != boost::beast::string_view::npos) hr.set_query(std::string(target.substr(q + 1)));
    std::string value;
    hr.query_value("a", &value);
    google::protobuf::FileDescriptorProto msg;
    std::string err;
    // The result is ignored: only a crash or sanitizer report counts here.
    json_to_pb(req.body(), &msg, &err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The cut lands anywhere from before the first byte to after the last: with size 10 and
    // data[0] 25, split is 6, giving chunks of 5 and 4 bytes.
    const size_t split = 1 + data[0] % size;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string pending;
    rpc::detail::HttpReader reader;
    for (const std::string& chunk : {input.substr(0, split - 1), input.substr(split - 1)}) {
        pending += chunk;
        for (;;) {
            size_t used = 0;
            std::string error;
            rpc::detail::HttpReader::Request req;
            const auto st = reader.read(pending, &used, &req, &error);
            if (used > pending.size()) abort();
            // Consumed bytes go; the rest carries over into the next read.
            pending.erase(0, used);
            if (st == rpc::detail::HttpReader::Status::kBad) return 0;
            if (st == rpc::detail::HttpReader::Status::kNeedMore) {
                reader.take_continue();
                break;
            }
            handle(req);
        }
    }
    return 0;
}
