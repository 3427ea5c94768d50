#include "sip/gb35114_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "sip/KqGmssl.h"

namespace gb35114 {

std::string date_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), "%FT%T", &tm);
    snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

std::string note_nonce(const std::string& method, const std::string& from, const std::string& to,
                       const std::string& call_id, const std::string& date, const std::string& key,
                       const std::string& body) {
    return base64(kq_sm3_digest(method + from + to + call_id + date + key + body));
}

std::string base64(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n < 0 ? 0 : n);
}

std::string random_alnum(int n) {
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (n <= 0) n = 8;
    std::string out;
    out.reserve(n);
    unsigned char b;
    while (static_cast<int>(out.size()) < n) {
        if (RAND_bytes(&b, 1) != 1) continue;
        if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
        out += kAlphabet[b % 62];
    }
    return out;
}

}  // namespace gb35114
