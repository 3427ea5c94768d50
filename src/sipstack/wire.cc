#include "sipstack/wire.h"

#include <arpa/inet.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sipstack {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Where the headers end: the index of the blank line (CRLF CRLF, or a bare LF LF when that comes
// first), with its length in *sep; npos when there is none.
size_t header_end(std::string_view text, size_t* sep) {
    size_t end = text.find("\r\n\r\n");
    *sep = 4;
    size_t lf = text.substr(0, end == std::string_view::npos ? text.size() : end).find("\n\n");
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
        end = lf;
        *sep = 2;
    }
    return end;
}

// A host a request can be sent to and printed with: a name or IPv4 address, or an IPv6 address
// (osip keeps it without its brackets). osip takes anything up to the port, spaces and angle
// brackets included, and a request line or Route header written with such a host reads back as
// something else or not at all.
bool usable_host(const char* host) {
    if (!host || !*host) return false;
    const bool v6 = std::strchr(host, ':') != nullptr;
    for (const char* p = host; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = v6 ? std::isxdigit(c) || c == ':' || c == '.'
                           : std::isalnum(c) || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A usable host and, when there is one, a port that is a number (osip keeps "" or " " as one, and
// prints "host:" that reads back as nothing).
bool usable_uri(const osip_uri_t* u) {
    uint64_t port = 0;
    return usable_host(u->host) && (!u->port || parse_decimal(u->port, 65535, &port));
}

// A Via an answer can carry back: a version of digits and dots (osip takes an empty one, and prints
// "SIP//UDP" that does not read back), a transport that is a word, a usable host, a port that is a
// number.
bool usable_via(const osip_via_t* v) {
    if (!v || !v->version || !*v->version || !v->protocol || !*v->protocol || !usable_host(v->host)) return false;
    for (const char* p = v->version; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
    }
    for (const char* p = v->protocol; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
    }
    uint64_t port = 0;
    return !v->port || parse_decimal(v->port, 65535, &port);
}

// The URIs a dialog takes from a message as where its requests go, and that answers carry back:
// every Contact ("*" has none), every Record-Route, and From and To (the target of a dialog whose
// peer sent no Contact) when they have a host at all.
bool targets_usable(const osip_message_t* msg) {
    for (int i = 0; i < osip_list_size(&msg->vias); ++i) {
        if (!usable_via(static_cast<const osip_via_t*>(osip_list_get(&msg->vias, i)))) return false;
    }
    for (const osip_from_t* h : {msg->from, msg->to}) {
        if (h->url->host && !usable_uri(h->url)) return false;
    }
    for (int i = 0; i < osip_list_size(&msg->contacts); ++i) {
        const osip_contact_t* c = static_cast<const osip_contact_t*>(osip_list_get(&msg->contacts, i));
        if (c && c->url && !usable_uri(c->url)) return false;
    }
    for (int i = 0; i < osip_list_size(&msg->record_routes); ++i) {
        const osip_record_route_t* r =
            static_cast<const osip_record_route_t*>(osip_list_get(&msg->record_routes, i));
        if (!r || !r->url || !usable_uri(r->url)) return false;
    }
    return true;
}

}  // namespace

void ensure_osip_parser_ready() {
    static std::once_flag once;
    std::call_once(once, [] { parser_init(); });
}

bool parse_decimal(std::string_view text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

Frame next_frame(std::string_view buf, size_t max_size) {
    // Keep-alives between messages (RFC 5626 section 3.5.1).
    size_t crlf = 0;
    while (crlf < buf.size() && (buf[crlf] == '\r' || buf[crlf] == '\n')) ++crlf;
    if (crlf > 0) {
        if (buf.substr(0, 4) == "\r\n\r\n") return {Frame::kKeepAlive, 4};
        if (crlf == buf.size() && crlf < 4 && std::string_view("\r\n\r\n").substr(0, crlf) == buf) {
            // Could still become a ping; a lone "\r\n" is a pong or padding.
            if (crlf == 2) return {Frame::kKeepAlive, 2};
            return {Frame::kIncomplete, 0};
        }
        return {Frame::kKeepAlive, crlf};
    }
    // Look for the end of the headers only as far as a message may reach: a stream buffer can hold
    // many messages, and scanning all of it for every frame would be quadratic.
    size_t sep = 0;
    size_t end = header_end(buf.substr(0, max_size + 4), &sep);
    if (end == std::string_view::npos) {
        if (buf.size() > max_size) return {Frame::kError, 0};
        return {Frame::kIncomplete, 0};
    }
    size_t header_len = end + sep;
    if (header_len > max_size) return {Frame::kError, 0};
    uint64_t body = 0;
    bool seen = false;
    std::string_view head = buf.substr(0, end);
    size_t pos = head.find('\n');  // skip the start line
    while (pos != std::string_view::npos && pos < head.size()) {
        size_t next = head.find('\n', pos + 1);
        std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                   : next - pos - 1);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon));
        if (!iequals(name, "Content-Length") && !iequals(name, "l")) continue;
        uint64_t v = 0;
        if (!parse_decimal(trim(line.substr(colon + 1)), max_size, &v)) return {Frame::kError, 0};
        if (seen && v != body) return {Frame::kError, 0};
        body = v;
        seen = true;
    }
    if (header_len + body > max_size) return {Frame::kError, 0};
    if (buf.size() < header_len + body) return {Frame::kIncomplete, 0};
    return {Frame::kMessage, header_len + static_cast<size_t>(body)};
}

namespace {

// When `text` declares (in a well-formed Content-Length) more body than follows its headers: true,
// with its headers, the Content-Length made 0, and no body in *head.
bool truncated_head(std::string_view text, std::string* head) {
    size_t sep = 0;
    const size_t end = header_end(text, &sep);
    const size_t body_at = end == std::string_view::npos ? text.size() : end + sep;
    std::string_view headers = text.substr(0, end == std::string_view::npos ? text.size() : end);
    std::string out;
    bool cut = false;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t next = headers.find('\n', pos);
        std::string_view line = headers.substr(pos, next == std::string_view::npos ? std::string_view::npos
                                                                                 : next - pos);
        pos = next == std::string_view::npos ? headers.size() : next + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = trim(line.substr(0, colon));
            if (iequals(name, "Content-Length") || iequals(name, "l")) {
                uint64_t declared = 0;
                if (!parse_decimal(trim(line.substr(colon + 1)), UINT32_MAX, &declared)) return false;
                if (declared > text.size() - body_at) cut = true;
                out += "Content-Length: 0\r\n";
                continue;
            }
        }
        out.append(line.data(), line.size());
        out += "\r\n";
    }
    if (!cut) return false;
    *head = out + "\r\n";
    return true;
}

}  // namespace

osip_message_t* parse_sip_message(const char* data, size_t size, RawHeaders* raw, bool* truncated) {
    if (truncated) *truncated = false;
    ensure_osip_parser_ready();
    if (size < 16) return nullptr;
    // The start line must look like SIP before osip sees it: garbage stays cheap to refuse.
    std::string_view text(data, size);
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return nullptr;
    std::string_view start = trim(text.substr(0, eol));
    bool is_response = start.substr(0, 8) == "SIP/2.0 ";
    if (!is_response && (start.size() < 8 || start.substr(start.size() - 8) != " SIP/2.0")) return nullptr;

    if (truncated && !is_response) {
        // A request cut short is read without its body (Content-Length 0), only so it can be refused.
        std::string head;
        if (truncated_head(text, &head)) {
            osip_message_t* cut = parse_sip_message(head.data(), head.size(), raw, nullptr);
            *truncated = cut != nullptr;
            return cut;
        }
    }

    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return nullptr;
    if (osip_message_parse(msg, data, size) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    bool ok = msg->sip_version && std::strcmp(msg->sip_version, "SIP/2.0") == 0 && via && via->host &&
              via->protocol && msg->from && msg->from->url && msg->to && msg->to->url && msg->call_id &&
              msg->call_id->number && msg->cseq && msg->cseq->method && msg->cseq->number;
    uint64_t n = 0;
    if (ok) ok = parse_decimal(msg->cseq->number, 0x7fffffff, &n);
    if (ok && via->port) ok = parse_decimal(via->port, 65535, &n);
    if (ok && MSG_IS_REQUEST(msg)) {
        ok = msg->sip_method && msg->req_uri && msg->req_uri->host &&
             std::strcmp(msg->sip_method, msg->cseq->method) == 0;
    } else if (ok) {
        ok = !is_response ? false : (msg->status_code >= 100 && msg->status_code <= 699);
    }
    if (ok && is_response != MSG_IS_RESPONSE(msg)) ok = false;
    if (ok) ok = targets_usable(msg);
    if (!ok) {
        osip_message_free(msg);
        return nullptr;
    }
    // RFC 3261 18.3: a Content-Length beyond the data received means a truncated message.
    RawHeaders headers = RawHeaders::parse(text);
    if (const std::string* cl = headers.find("Content-Length")) {
        size_t end = text.find("\r\n\r\n");
        size_t body_at = end == std::string_view::npos ? text.size() : end + 4;
        if (end == std::string_view::npos) {
            size_t lf = text.find("\n\n");
            body_at = lf == std::string_view::npos ? text.size() : lf + 2;
        }
        uint64_t declared = 0;
        if (!parse_decimal(*cl, UINT32_MAX, &declared)) {
            osip_message_free(msg);
            return nullptr;
        }
        if (declared > text.size() - body_at) {
            osip_message_free(msg);
            return nullptr;
        }
    }
    if (raw) *raw = std::move(headers);
    return msg;
}

bool fix_top_via(osip_message_t* request, const std::string& ip, uint16_t port) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
    if (!via || !via->host) return false;
    // Where the request came from is what the socket says, never what the sender wrote: a received or
    // an rport value it put in itself is replaced, so nobody can pass for another host by writing it.
    // Under rport the source IP goes in received even when the Via names it already (RFC 3581 4).
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    osip_generic_param_t* received = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    if (received) {
        osip_free(received->gvalue);
        received->gvalue = osip_strdup(ip.c_str());
    } else if (rport || ip != via->host) {
        osip_via_set_received(via, osip_strdup(ip.c_str()));
    }
    if (rport) {
        osip_free(rport->gvalue);
        rport->gvalue = osip_strdup(std::to_string(port).c_str());
    }
    osip_message_force_update(request);
    return true;
}

bool fix_top_via(osip_message_t* request, const sockaddr_in& source) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, ip, sizeof(ip));
    return fix_top_via(request, ip, ntohs(source.sin_port));
}

bool answer_address(const osip_message_t* msg, std::string* host, int* port) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (!via || !via->host) return false;
    osip_generic_param_t* received = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    *host = received && received->gvalue ? received->gvalue : via->host;
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    const char* from = rport && rport->gvalue ? rport->gvalue : via->port;
    uint64_t p = 5060;
    if (from && !parse_decimal(from, 65535, &p)) return false;
    *port = static_cast<int>(p);
    return true;
}

}  // namespace sipstack
