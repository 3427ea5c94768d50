// Thin helpers over libosip2's parser and printer for the device simulator, plus what osip2 does
// not do: reading raw header text (the GB 35114 parameters are lost by osip's parser), the parameter
// list of an authentication header, and framing of SIP over a TCP byte stream.
// Functions are thread-safe once sip_init() has run; a StreamFramer belongs to one connection.
#pragma once

#include <osipparser2/osip_parser.h>
#include <sys/time.h>  // osip.h does not compile without it

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devsim {

struct MsgFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using Msg = std::unique_ptr<osip_message_t, MsgFree>;

// Runs osip's parser_init once; needed before any parse.
void sip_init();

// nullptr for text osip rejects or a message without Via, From, To, Call-ID or CSeq (osip accepts those).
Msg parse_sip(std::string_view text);
// The printer's text ("" on failure).
std::string print_sip(osip_message_t* m);

// A new request with the given start line and headers (all as header text); nullptr when osip refuses one.
Msg build_request(const std::string& method, const std::string& uri, const std::string& via,
                  const std::string& from, const std::string& to, const std::string& call_id,
                  const std::string& cseq);
// A response to req: its Vias, From, Call-ID and CSeq, its To with to_tag added when it has none.
Msg build_response(const osip_message_t* req, int status, const std::string& to_tag);

// Header printers (osip's own forms, which the gateway uses when it checks a Note).
std::string from_text(const osip_message_t* m);
std::string to_text(const osip_message_t* m);
std::string call_id_text(const osip_message_t* m);
std::string top_branch(const osip_message_t* m);
std::string body_text(const osip_message_t* m);
// The first generic header of that name (case-insensitive), "" when absent.
std::string generic_header(const osip_message_t* m, const char* name);

// Value of the first header called name (or its compact form) in raw message text, continuation lines
// joined; false when absent. Stops at the blank line that ends the headers.
bool raw_header(std::string_view text, std::string_view name, std::string* value,
                std::string_view compact = {});

// Every header line of raw message text in order, as (name, value) with blanks trimmed and continuation
// lines joined; stops at the blank line that ends the headers.
std::vector<std::pair<std::string, std::string>> raw_headers(std::string_view text);

// "Scheme k1=v1, k2="v2"" split into the scheme and its parameters, quotes removed. Names are
// lower-cased. False when there is no scheme.
struct AuthHeader {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
    // "" when absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
};
bool parse_auth_header(std::string_view value, AuthHeader* out);

// Splits a TCP byte stream into SIP messages: headers up to the blank line, then Content-Length bytes.
// CRLF keep-alives between messages are skipped.
class StreamFramer {
public:
    explicit StreamFramer(size_t max_message = 256 * 1024) : max_(max_message) {}
    void append(const char* data, size_t n) { buf_.append(data, n); }
    // True with *msg set when a whole message is buffered. Once error() is set the stream is unusable.
    bool next(std::string* msg);
    bool error() const { return error_; }
    size_t buffered() const { return buf_.size(); }

private:
    std::string buf_;
    size_t max_;
    bool error_ = false;
};

}  // namespace devsim
