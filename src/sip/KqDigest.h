// HTTP Digest (RFC 2617) request-digest computation for SIP authentication.
//
// Pure functions over caller-owned buffers: safe from any thread. Texts are NUL-terminated;
// the algorithm and qop may be null (treated as absent), every other text must not be null
// (pass "" for a missing field).
#ifndef AMB_SIP_KQDIGEST_H
#define AMB_SIP_KQDIGEST_H

#include <cstddef>

#define HASHLEN 16
typedef unsigned char HASH[HASHLEN];
#define HASHHEXLEN 32
typedef char HASHHEX[HASHHEXLEN + 1];

extern "C" {

// Writes the 32 lower-case hex characters of `bin` (high nibble first) and a NUL.
void CvtHex(const HASH bin, HASHHEX hex);

// HA1 = MD5(user:realm:password); with algorithm "md5-sess" (any case) HA1 is
// MD5(HA1 as 16 raw bytes ":" nonce ":" cnonce), as in the reference code of RFC 2617.
void digest_calc_ha1(const char* alg, const char* user_name, const char* realm, const char* password,
                     const char* nonce, const char* cnonce, HASHHEX session_key);

// H(entity-body) for qop=auth-int: hex MD5 of the request body (may be empty; `body` may be null
// only when `len` is 0).
void digest_calc_hentity(const char* body, size_t len, HASHHEX hentity);

// The request-digest. With qop "auth" or "auth-int" (any case) the RFC 2617 form
// MD5(HA1:nonce:nc:cnonce:qop:HA2); otherwise the RFC 2069 form MD5(HA1:nonce:HA2).
// A2 = method:uri, followed by ":" and `hentity` (32 hex characters) for auth-int.
void digest_calc_response(const HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                          const char* qop, const char* method, const char* digest_uri, const HASHHEX hentity,
                          HASHHEX response);
}

#endif
