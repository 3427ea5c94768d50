/*
 * Builds the Date value and the SM3-based nonce for GB 35114 signed requests.
 */
#include "sip/gb35114_text.h"

#include "common/jz_encode.h"
#include "common/jz_time.h"
#include "sip/KqGmssl.h"

namespace gb35114 {

std::string date_now() { return formatNow("%FT%T.%s"); }

std::string note_nonce(const std::string& method, const std::string& from, const std::string& to,
                       const std::string& call_id, const std::string& date, const std::string& key,
                       const std::string& body) {
    // Fields are joined with no separator, so any reordering changes the digest.
    return base64Encode(kq_sm3_digest(method + from + to + call_id + date + key + body));
}

}  // namespace gb35114
