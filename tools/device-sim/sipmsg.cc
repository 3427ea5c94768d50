/*
 * Glue between raw SIP text and libosip2 messages. It parses and validates text into an owning
 * Msg, builds requests and responses and prints messages back to text. It reads header values from
 * osip's structures, or straight from the raw text where osip drops them, and splits
 * authentication headers into a scheme and parameters. StreamFramer cuts a TCP byte stream into
 * whole messages using the header block and Content-Length. sip_init() must run before any parse;
 * the other functions keep no shared state.
 */
#include "sipmsg.h"

#include <osipparser2/osip_port.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace devsim {
namespace {

// ASCII case-insensitive compare; the cast to unsigned char keeps tolower defined for bytes above
// 127.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Leading space and tab are dropped, and trailing space, tab, CR and LF are dropped too, so "\t a
// b \r\n" becomes "a b".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// fn is one of osip's *_to_str printers, which allocate the text; the copy is taken before
// osip_free releases it. A null header or a failing printer gives "".
template <typename T, typename F>
std::string to_str(const T* h, F fn) {
    if (!h) return {};
    char* s = nullptr;
    if (fn(h, &s) != 0 || !s) return {};
    std::string r(s);
    osip_free(s);
    return r;
}

}  // namespace

void sip_init() {
    static std::once_flag once;
    // call_once makes concurrent first calls wait until parser_init has finished, and runs it only
    // once.
    std::call_once(once, [] {
        // osip prints its error traces to stdout, which is the control channel with --stdin: silence them.
        osip_trace_initialize_func(OSIP_FATAL,
                                   [](const char*, int, osip_trace_level_t, const char*, va_list) {});
        parser_init();
    });
}

Msg parse_sip(std::string_view text) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    // The message is owned from here on, so every early nullptr return below frees it.
    Msg msg(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    // osip's parser accepts messages that lack these core headers, so they are checked here.
    if (osip_list_size(&m->vias) < 1 || !m->from || !m->to || !m->call_id || !m->cseq) return nullptr;
    if (!m->sip_version || strcmp(m->sip_version, "SIP/2.0") != 0) return nullptr;
    // Requests also need a method and a Request-URI; responses skip this check.
    if (MSG_IS_REQUEST(m) && (!m->sip_method || !m->req_uri)) return nullptr;
    return msg;
}

std::string print_sip(osip_message_t* m) {
    char* s = nullptr;
    size_t n = 0;
    if (osip_message_to_str(m, &s, &n) != 0 || !s) return {};
    // The length is passed as well as the pointer, so the copy takes exactly the printed bytes.
    std::string r(s, n);
    osip_free(s);
    return r;
}

Msg build_request(const std::string& method, const std::string& uri, const std::string& via,
                  const std::string& from, const std::string& to, const std::string& call_id,
                  const std::string& cseq) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    Msg msg(m);
    // The message keeps and later frees the strings it is given, so each one gets its own
    // osip_strdup copy.
    osip_message_set_method(m, osip_strdup(method.c_str()));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != 0) return nullptr;
    if (osip_uri_parse(u, uri.c_str()) != 0) {
        // u is not attached to the message yet, so it has to be freed here.
        osip_uri_free(u);
        return nullptr;
    }
    osip_message_set_uri(m, u);
    // Each header is parsed from its text form, and the first one osip rejects fails the whole
    // build. Max-Forwards is always set to 70.
    if (osip_message_set_via(m, via.c_str()) != 0 || osip_message_set_from(m, from.c_str()) != 0 ||
        osip_message_set_to(m, to.c_str()) != 0 || osip_message_set_call_id(m, call_id.c_str()) != 0 ||
        osip_message_set_cseq(m, cseq.c_str()) != 0 || osip_message_set_max_forwards(m, "70") != 0)
        return nullptr;
    return msg;
}

Msg build_response(const osip_message_t* req, int status, const std::string& to_tag) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    Msg msg(m);
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status);
    // osip's reason table may have no phrase for a status; "Unknown" is used then.
    const char* reason = osip_message_get_reason(status);
    osip_message_set_reason_phrase(m, osip_strdup(reason ? reason : "Unknown"));
    // Every Via of the request is copied in order, so the response follows the request's path
    // back.
    if (osip_list_clone(&req->vias, &m->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone)) != 0)
        return nullptr;
    if (osip_from_clone(req->from, &m->from) != 0 || osip_to_clone(req->to, &m->to) != 0 ||
        osip_call_id_clone(req->call_id, &m->call_id) != 0 || osip_cseq_clone(req->cseq, &m->cseq) != 0)
        return nullptr;
    osip_generic_param_t* tag = nullptr;
    // The cloned To keeps its own tag when it has one, which matters in an existing dialog. Only a
    // To without a tag gets to_tag, and an empty to_tag adds nothing.
    if (!to_tag.empty() && osip_to_get_tag(m->to, &tag) != 0)
        osip_to_set_tag(m->to, osip_strdup(to_tag.c_str()));
    return msg;
}

std::string from_text(const osip_message_t* m) { return to_str(m->from, osip_from_to_str); }
std::string to_text(const osip_message_t* m) { return to_str(m->to, osip_to_to_str); }
std::string call_id_text(const osip_message_t* m) { return to_str(m->call_id, osip_call_id_to_str); }

std::string top_branch(const osip_message_t* m) {
    // Entry 0 is the topmost Via. The result is "" when there is no Via, no branch, or a branch
    // with no value.
    auto* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (!via) return {};
    osip_generic_param_t* b = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &b) != 0 || !b || !b->gvalue) return {};
    return b->gvalue;
}

std::string body_text(const osip_message_t* m) {
    auto* b = static_cast<osip_body_t*>(osip_list_get(&m->bodies, 0));
    if (!b || !b->body) return {};
    // The copy uses the recorded length, so bytes after an embedded NUL are kept. Only the first
    // body is read.
    return std::string(b->body, b->length);
}

std::string generic_header(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    // Index 0 picks the first header of that name; a negative return means it is absent.
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

bool raw_header(std::string_view text, std::string_view name, std::string* value, std::string_view compact) {
    // The result also stays false for text with no newline at all, since there is no header line
    // then.
    size_t pos = text.find('\n');  // skip the start line
    if (pos == std::string_view::npos) return false;
    ++pos;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return false;  // end of headers
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view n = line.substr(0, colon);
            while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
            // compact lets a short form such as "l" match as well as the full name.
            if (ieq(n, name) || (!compact.empty() && ieq(n, compact))) {
                std::string v(line.substr(colon + 1));
                // continuation lines start with a blank
                size_t next = eol + 1;
                // For example, "Note: a\r\n  b\r\n" gives "a b": each following line that starts
                // with a blank is trimmed and joined with one space.
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
                    size_t e2 = text.find('\n', next);
                    if (e2 == std::string_view::npos) e2 = text.size();
                    std::string_view cont = text.substr(next, e2 - next);
                    if (!cont.empty() && cont.back() == '\r') cont.remove_suffix(1);
                    v.append(" ").append(trim(cont));
                    next = e2 + 1;
                }
                *value = trim(v);
                return true;
            }
        }
        pos = eol + 1;
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> raw_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = text.find('\n');  // skip the start line
    // pos points at the '\n' before each line, and ++pos steps past it. When the last line has no
    // newline, pos becomes npos and the loop ends.
    while (pos != std::string_view::npos && ++pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of headers
        // A continuation line is added to the previous header. With no previous header, it falls
        // through and is treated like any other line.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second.append(" ").append(trim(line));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Repeated headers stay as separate entries, in the order they appear.
        out.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

// The first parameter whose name matches wins. "" stands both for an absent parameter and an empty
// value, and has() tells the two apart.
std::string AuthHeader::get(std::string_view name) const {
    for (auto& p : params)
        if (ieq(p.first, name)) return p.second;
    return {};
}

bool AuthHeader::has(std::string_view name) const {
    for (auto& p : params)
        if (ieq(p.first, name)) return true;
    return false;
}

// For example, `Digest realm="a\"b", nonce=x` gives the scheme "Digest" with realm `a"b` and nonce
// `x`. The result is still true when there are no parameters.
bool parse_auth_header(std::string_view v, AuthHeader* out) {
    out->scheme.clear();
    out->params.clear();
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t s = i;
    while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    out->scheme = std::string(v.substr(s, i - s));
    if (out->scheme.empty()) return false;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
        size_t ns = i;
        while (i < v.size() && v[i] != '=' && v[i] != ',') ++i;
        std::string name = trim(v.substr(ns, i - ns));
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string val;
        // A name with no '=' is kept with an empty value.
        if (i < v.size() && v[i] == '=') {
            ++i;
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            if (i < v.size() && v[i] == '"') {
                ++i;
                while (i < v.size() && v[i] != '"') {
                    // A backslash is dropped and the next character is taken as it is. An unclosed
                    // quote runs to the end of the input.
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    val.push_back(v[i++]);
                }
                if (i < v.size()) ++i;  // closing quote
                while (i < v.size() && v[i] != ',') ++i;
            } else {
                size_t vs = i;
                while (i < v.size() && v[i] != ',') ++i;
                val = trim(v.substr(vs, i - vs));
            }
        }
        // Empty names, such as those from ",,", are dropped.
        if (!name.empty()) out->params.emplace_back(std::move(name), std::move(val));
    }
    return true;
}

bool StreamFramer::next(std::string* msg) {
    // error_ is never cleared, so once it is set, every later call returns false.
    if (error_) return false;
    size_t skip = 0;
    while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
    if (skip) buf_.erase(0, skip);
    size_t end = buf_.find("\r\n\r\n");
    size_t hdr_len;
    if (end == std::string::npos) {
        // Without a complete header block, the buffer may grow only up to max_ before the stream
        // counts as broken.
        if (buf_.size() > max_) error_ = true;
        return false;
    }
    hdr_len = end + 4;
    // Content-Length (or l:) from the header block; absent means no body.
    long clen = 0;
    std::string_view head(buf_.data(), end);
    size_t pos = 0;
    // Lines are split on CRLF only. The loop does not stop at the first match, so the last
    // Content-Length line decides the length.
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        std::string_view line = head.substr(pos, eol - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view n = line.substr(0, colon);
            while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
            if (ieq(n, "Content-Length") || ieq(n, "l")) {
                std::string v = trim(line.substr(colon + 1));
                char* e = nullptr;
                clen = strtol(v.c_str(), &e, 10);
                // A value that is empty, has trailing text, or is negative is a framing error, not
                // a bodiless message.
                if (v.empty() || *e != '\0' || clen < 0) {
                    error_ = true;
                    return false;
                }
            }
        }
        pos = eol + 2;
    }
    // The declared total is checked before any body arrives, so a message larger than max_ is
    // refused without buffering it.
    if (hdr_len + static_cast<size_t>(clen) > max_) {
        error_ = true;
        return false;
    }
    // For example, a header block ending at offset 196 gives hdr_len 200. With a length of 10, the
    // call waits until 210 bytes are buffered, then returns and removes them.
    if (buf_.size() < hdr_len + static_cast<size_t>(clen)) return false;
    msg->assign(buf_, 0, hdr_len + clen);
    buf_.erase(0, hdr_len + clen);
    return true;
}

}  // namespace devsim
