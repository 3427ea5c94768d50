// Reading SIP off the wire: TCP framing, checked parsing of one message, the Via fix on receipt.
// Pure functions over their arguments; safe from any thread once osip's parser is initialised
// (ensure_osip_parser_ready()).
#pragma once

#include <sys/time.h>  // osip2 headers need it first

#include <netinet/in.h>

#include "sipstack/osip.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sipstack/raw_headers.h"

namespace sipstack {

// Initialises osip's parser tables once per process (parsing before that crashes).
void ensure_osip_parser_ready();

// The front of a TCP receive buffer.
struct Frame {
    enum Kind {
        kIncomplete,  // need more bytes
        kKeepAlive,   // `length` bytes of CRLF; "\r\n\r\n" is a ping that wants a "\r\n" pong
        kMessage,     // one complete message of `length` bytes (headers and body)
        kError,       // malformed or larger than the maximum: the stream cannot be resynchronised
    };
    Kind kind;
    size_t length;
};

// Frames by the empty line that ends the headers, then Content-Length (or compact "l"); a missing
// Content-Length counts as 0. A message whose headers or whole length exceed max_size is an error, as
// is a Content-Length that is not a plain decimal number.
Frame next_frame(std::string_view buffer, size_t max_size);

// Parses one message. Returns null (never throws) unless the text is a SIP/2.0 request or response
// with Via, From, To, Call-ID and CSeq (number and method; a request's method must match it, a
// request needs a Request-URI). With raw != null, also splits the header lines as received.
// A Content-Length beyond the data received (a truncated datagram) gives null, except that with
// truncated != null a request is returned all the same, with *truncated set, so that it can be
// refused; it must not be handled. The caller owns the result (osip_message_free).
osip_message_t* parse_sip_message(const char* data, size_t size, RawHeaders* raw, bool* truncated = nullptr);

// RFC 3261 18.2.1 and RFC 3581 on a received request: the top Via gets received=<ip> when it has
// rport or its host is not that address, and an rport gets the source port. A received or rport
// value the sender wrote itself is replaced by the socket's. Returns false when there is no Via.
bool fix_top_via(osip_message_t* request, const std::string& source_ip, uint16_t source_port);
bool fix_top_via(osip_message_t* request, const sockaddr_in& source);

// Where the answers to a received request go (RFC 3261 18.2.2, RFC 3581), from the top Via of the request
// or of an answer that copies it, once fix_top_via has run: the source IP (received, else the Via's host,
// which then is that address) with the rport value, else the Via's port, else 5060. A maddr is never
// taken, nor a host the sender named: anyone could aim our answers at a third party with them. False
// when there is no Via.
bool answer_address(const osip_message_t* msg, std::string* host, int* port);

// Strict decimal conversion: digits only (no sign, no blanks), value <= max. False otherwise.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t* out);

}  // namespace sipstack
