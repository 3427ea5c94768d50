// GB 35114 texts shared by the sender and its tests.
#ifndef AMB_SIP_GB35114_TEXT_H
#define AMB_SIP_GB35114_TEXT_H

#include <string>

namespace gb35114 {

// The current local time as 2024-05-01T12:30:45.123 (the Date header of signed requests).
std::string date_now();
// Base64 of the SM3 digest of method + from + to + call_id + date + key + body (44 characters).
std::string note_nonce(const std::string& method, const std::string& from, const std::string& to,
                       const std::string& call_id, const std::string& date, const std::string& key,
                       const std::string& body);

}  // namespace gb35114

#endif
