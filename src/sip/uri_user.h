// The user part of the URI in a From or To header, read from the header's text as received.
//
// The SIP parser decodes a URI user's %-escapes into a C string: an escape that decodes to NUL (and
// any '%' it cannot read, which it also takes for a NUL) ends the user there, so
// "34020000001320000087%00junk" would read as the id "34020000001320000087". Read here, the user keeps
// every byte it decodes to, a NUL included, and whoever checks the id sees it.
//
// Stateless; safe from any thread.
#ifndef AMB_SIP_URI_USER_H
#define AMB_SIP_URI_USER_H

#include <string>
#include <string_view>

namespace uri_user {

// The user part of the URI in a From or To header value ("name" <sip:user@host>;tag=x or
// sip:user@host;tag=x), its escapes as written; empty when the URI has no user.
std::string_view raw_user(std::string_view header_value);

// `raw` with each %HH (two hex digits) decoded to its byte; a '%' that starts no such escape stays as
// written.
std::string decoded(std::string_view raw);

}  // namespace uri_user

#endif
