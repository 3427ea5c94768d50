// Fuzz inputs that play one side of a SIP conversation: records separated by "%%", each an operation
// letter and its bytes. Messages can name what the other side made up ($b: the top Via branch of the
// last request it sent, $c: that request's Call-ID, $f: its From tag, $n: its CSeq number, $t: the
// To tag of the last answer it sent), so that answers and in-dialog requests reach the transactions
// and dialogs they are meant for instead of stopping at the first lookup.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    // Notes the request or answer in `text` (anything else is ignored). Every message a stack of ours
    // transmits must parse back: one that does not is a finding.
    void saw(const std::string& text) {
        if (text.find_first_not_of("\r\n") == std::string::npos) return;  // keep-alive pong
        osip_message_t* m = sipstack::parse_sip_message(text.data(), text.size(), nullptr);
        if (!m) abort();
        if (MSG_IS_REQUEST(m)) {
            osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
            osip_generic_param_t* branch = nullptr;
            if (via) osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
            branch_ = branch && branch->gvalue ? branch->gvalue : "";
            call_id_ = call_id_text(m);
            from_tag_ = tag(m->from);
            cseq_ = m->cseq && m->cseq->number ? m->cseq->number : "";
        } else {
            std::string t = tag(m->to);
            if (!t.empty()) to_tag_ = t;
        }
        osip_message_free(m);
    }

    std::string fill(std::string_view in) const {
        std::string out;
        out.reserve(in.size() + 64);
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '$' && i + 1 < in.size()) {
                const std::string* v = nullptr;
                switch (in[i + 1]) {
                    case 'b': v = &branch_; break;
                    case 'c': v = &call_id_; break;
                    case 'f': v = &from_tag_; break;
                    case 'n': v = &cseq_; break;
                    case 't': v = &to_tag_; break;
                    default: break;
                }
                if (v) {
                    out += *v;
                    ++i;
                    continue;
                }
            }
            out += in[i];
        }
        return out;
    }

private:
    static std::string tag(const osip_from_t* h) {
        osip_generic_param_t* p = nullptr;
        if (h) osip_from_param_get_byname(const_cast<osip_from_t*>(h), const_cast<char*>("tag"), &p);
        return p && p->gvalue ? p->gvalue : "";
    }
    static std::string call_id_text(const osip_message_t* m) {
        if (!m->call_id || !m->call_id->number) return "";
        std::string s = m->call_id->number;
        if (m->call_id->host) s += std::string("@") + m->call_id->host;
        return s;
    }

    std::string branch_, call_id_, from_tag_, cseq_, to_tag_;
};

}  // namespace fuzz_sip
