// JSON request bodies into every message type of the gateway's schemas: the
// first byte picks the type, the rest is the body. Whatever parses must print
// and parse back to the same message.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "common/pb_json.h"
#include "jz_gbs.pb.h"
#include "kq_access.pb.h"

namespace {

namespace pb = google::protobuf;

void collect(const pb::FileDescriptor* file, std::set<const pb::FileDescriptor*>* seen,
             std::vector<const pb::Descriptor*>* out) {
    if (!seen->insert(file).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) collect(file->dependency(i), seen, out);
    for (int i = 0; i < file->message_type_count(); ++i) out->push_back(file->message_type(i));
}

const std::vector<const pb::Descriptor*>& types() {
    static const std::vector<const pb::Descriptor*> all = [] {
        std::set<const pb::FileDescriptor*> seen;
        std::vector<const pb::Descriptor*> v;
        collect(jz::GbsService::descriptor()->file(), &seen, &v);
        collect(kq::access::AccessService::descriptor()->file(), &seen, &v);
        return v;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& all = types();
    const pb::Descriptor* d = all[data[0] % all.size()];
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    std::unique_ptr<pb::Message> msg(prototype->New());
    std::string json(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    if (!json_to_pb(json, msg.get(), &error)) {
        if (error.empty()) abort();  // a failure always says why
        return 0;
    }
    for (bool pretty : {false, true}) {
        PbJsonOptions opt;
        opt.pretty = pretty;
        opt.always_print_primitive_fields = pretty;
        std::string out;
        if (!pb_to_json(*msg, &out, opt, &error)) abort();
        std::unique_ptr<pb::Message> back(prototype->New());
        if (!json_to_pb(out, back.get(), &error)) abort();
        // Maps may serialise in any order; compare through a second print.
        std::string again;
        pb_to_json(*back, &again, opt);
        if (again != out) abort();
    }
    return 0;
}
