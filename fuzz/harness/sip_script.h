// Fuzz inputs that play one side of a SIP conversation: records separated by "%%", each an operation
// letter and its bytes. Messages can name what the other side made up, so that answers and in-dialog
// requests reach the transactions, dialogs and challenges they are meant for instead of stopping at
// the first lookup: of the last request it sent $b (top Via branch), $c (Call-ID), $f (From tag),
// $n (CSeq number), $q (the <SN> of its body); of the last answer $t (To tag), $N (the nonce or
// random1 of its WWW-Authenticate) and $R (that challenge's realm).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sipstack/auth_header.h"
#include "sipstack/raw_headers.h"
#include "sipstack/wire.h"

namespace fuzz_sip {

inline void no_trace(const char*, int, osip_trace_level_t, const char*, va_list) {}

// osip reports every malformed message on stdout; a fuzz run feeds it little else.
inline void silence_osip() { osip_trace_initialize_func(OSIP_FATAL, &no_trace); }

struct Record {
    char op;
    std::string_view bytes;
};

inline std::vector<Record> split_records(std::string_view in) {
    std::vector<Record> out;
    while (!in.empty()) {
        const size_t end = in.find("%%");
        std::string_view rec = in.substr(0, end);
        if (!rec.empty()) out.push_back({rec[0], rec.substr(1)});
        if (end == std::string_view::npos) break;
        in.remove_prefix(end + 2);
    }
    return out;
}

// What the other side last sent, for the $ names.
class Peer {
public:
    // Notes the request or answer in `text` (a keep-alive pong is ignored). Every message a stack of
    // ours transmits must parse back: one that does not is a finding.
    void saw(const std::string& text) {
        if (text.find_first_not_of("\r\n") == std::string::npos) return;
        sipstack::RawHeaders raw;
        osip_message_t* m = sipstack::parse_sip_message(text.data(), text.size(), &raw);
        if (!m) abort();
        if (MSG_IS_REQUEST(m)) {
            osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
            osip_generic_param_t* branch = nullptr;
            if (via) osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
            value('b') = branch && branch->gvalue ? branch->gvalue : "";
            value('c') = m->call_id && m->call_id->number ? m->call_id->number : "";
            if (m->call_id && m->call_id->host) value('c') += std::string("@") + m->call_id->host;
            value('f') = tag(m->from);
            value('n') = m->cseq && m->cseq->number ? m->cseq->number : "";
            const size_t sn = text.find("<SN>");
            if (sn != std::string::npos) value('q') = text.substr(sn + 4, text.find('<', sn + 4) - sn - 4);
        } else {
            std::string t = tag(m->to);
            if (!t.empty()) value('t') = t;
            sipstack::AuthHeader challenge;
            const std::string* www = raw.find("WWW-Authenticate");
            if (www && sipstack::parse_auth_header(*www, &challenge)) {
                for (const char* name : {"nonce", "random1"}) {
                    if (const std::string* v = challenge.find(name)) value('N') = unquote(*v);
                }
                if (const std::string* realm = challenge.find("realm")) value('R') = unquote(*realm);
            }
        }
        osip_message_free(m);
    }

    // Sets (or replaces) what $<name> stands for.
    void set(char name, std::string v) { value(name) = std::move(v); }
    const std::string& get(char name) const { return values_[static_cast<unsigned char>(name)]; }

    // `in` with every $<name> that has a value replaced by it.
    std::string fill(std::string_view in) const {
        std::string out;
        out.reserve(in.size() + 64);
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '$' && i + 1 < in.size() && !values_[static_cast<unsigned char>(in[i + 1])].empty()) {
                out += values_[static_cast<unsigned char>(in[i + 1])];
                ++i;
                continue;
            }
            out += in[i];
        }
        return out;
    }

private:
    std::string& value(char name) { return values_[static_cast<unsigned char>(name)]; }
    static std::string tag(const osip_from_t* h) {
        osip_generic_param_t* p = nullptr;
        if (h) osip_from_param_get_byname(const_cast<osip_from_t*>(h), const_cast<char*>("tag"), &p);
        return p && p->gvalue ? p->gvalue : "";
    }
    static std::string unquote(const std::string& v) {
        return v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
    }

    std::string values_[256];
};

}  // namespace fuzz_sip
