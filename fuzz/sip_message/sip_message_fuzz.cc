// Everything sipstack does with received bytes before a transaction sees them: TCP framing, the
// checked parse, the raw header split, the Via fix, the index keys, the Authorization text parser
// and osip's printer on the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness/sip_script.h"
#include "sipstack/auth_header.h"
#include "sipstack/stack.h"
#include "sipstack/transaction_index.h"
#include "sipstack/wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_sip::silence_osip();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // As a TCP stream: walk the frames the way the transport does.
    size_t off = 0;
    while (off < in.size()) {
        sipstack::Frame f = sipstack::next_frame(in.substr(off), sipstack::StackOptions().max_message_size);
        if (f.kind == sipstack::Frame::kIncomplete || f.kind == sipstack::Frame::kError || f.length == 0) break;
        if (f.length > in.size() - off) __builtin_trap();
        off += f.length;
    }
    // As a datagram.
    sipstack::RawHeaders raw;
    osip_message_t* m = sipstack::parse_sip_message(in.data(), in.size(), &raw);
    if (!m) return 0;
    for (const char* name : {"Authorization", "WWW-Authenticate", "Proxy-Authorization"}) {
        if (const std::string* v = raw.find(name)) {
            sipstack::AuthHeader h;
            if (sipstack::parse_auth_header(*v, &h)) {
                sipstack::AuthHeader back;
                if (!sipstack::parse_auth_header(h.to_string(), &back)) __builtin_trap();
            }
        }
    }
    if (MSG_IS_REQUEST(m)) {
        sipstack::fix_top_via(m, "10.1.2.3", 40000);
        (void)sipstack::TransactionIndex::server_key(m);
        (void)sipstack::TransactionIndex::invite_key_for_cancel(m);
    }
    (void)sipstack::TransactionIndex::client_key(m);
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(m, &text, &len) == 0 && text) osip_free(text);
    osip_message_free(m);
    return 0;
}
