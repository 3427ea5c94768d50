// A binary RPC client for the process-level tests: calls any method of any service linked into the
// schema library through our RPC channel, with requests and answers as JSON.
//
//     rpc-call HOST:PORT [TIMEOUT_MS]
//
// Reads one call per line on standard input, "SERVICE METHOD {json request}", and writes one JSON line
// per call: {"ok":true,"response":{...}} (every field printed) or {"ok":false,"code":N,"error":"..."}.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "common/pb_json.h"
#include "jz_gbs.pb.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

namespace {

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string failure(int code, const std::string& error) {
    return "{\"ok\":false,\"code\":" + std::to_string(code) + ",\"error\":" + quote(error) + "}";
}

std::string call(rpc::Channel& channel, int64_t timeout_ms, const std::string& line) {
    std::istringstream in(line);
    std::string service_name;
    std::string method_name;
    in >> service_name >> method_name;
    std::string json;
    std::getline(in, json);
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(service_name);
    if (service == nullptr) return failure(-1, "no service " + service_name);
    const google::protobuf::MethodDescriptor* method = service->FindMethodByName(method_name);
    if (method == nullptr) return failure(-1, "no method " + method_name);
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::unique_ptr<google::protobuf::Message> request(factory->GetPrototype(method->input_type())->New());
    std::unique_ptr<google::protobuf::Message> response(factory->GetPrototype(method->output_type())->New());
    std::string error;
    if (json.find_first_not_of(" \t") != std::string::npos && !json_to_pb(json, request.get(), &error)) {
        return failure(-1, "bad request json: " + error);
    }
    rpc::Controller cntl;
    cntl.set_timeout_ms(timeout_ms);
    channel.CallMethod(method, &cntl, request.get(), response.get(), nullptr);
    if (cntl.Failed()) return failure(cntl.error_code(), cntl.ErrorText());
    PbJsonOptions options;
    options.always_print_primitive_fields = true;
    std::string out;
    if (!pb_to_json(*response, &out, options, &error)) return failure(-1, "cannot print response: " + error);
    return "{\"ok\":true,\"response\":" + out + "}";
}

}  // namespace

int main(int argc, char* argv[]) {
    // The schemas are linked from a static library: naming the services keeps their files in the
    // program, so the descriptor pool can find them by name.
    (void)jz::GbsService::descriptor();
    (void)kq::access::AccessService::descriptor();
    (void)kestrolan::kq::DiscoveryService::descriptor();
    if (argc < 2) {
        std::cerr << "usage: rpc-call HOST:PORT [TIMEOUT_MS] < calls" << std::endl;
        return 2;
    }
    const int64_t timeout_ms = argc > 2 ? std::atoll(argv[2]) : 15000;
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = timeout_ms;
    options.connect_timeout_ms = 1000;
    if (channel.init(argv[1], &options) != 0) {
        std::cerr << "bad address " << argv[1] << std::endl;
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << call(channel, timeout_ms, line) << std::endl;
    }
    return 0;
}
