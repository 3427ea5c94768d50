/*
 * Provides string helpers for formatting, splitting, trimming, case, padding and random text.
 * stringFormat writes into the calling thread's log format buffer, while stringFormatAlloc sizes a
 * heap string exactly. randomString takes bytes from a per-thread RandomBytes block filled by
 * OpenSSL's RAND_bytes. randomDigits uses the C library's rand(), which seedRandom seeds once.
 */
#include "common/jz_string.h"

#include <openssl/rand.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/kq_log.h"

std::string stringFormat(const char* fmt, ...) {
    char* buf = GetThreadFormatBuffer();
    va_list ap;
    va_start(ap, fmt);
    // The size limit kKqLogBufferSize - 1 leaves room for the terminator, so at most
    // kKqLogBufferSize - 2 characters land in buf. vsnprintf returns the untruncated length, hence
    // the clamp.
    int n = vsnprintf(buf, kKqLogBufferSize - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, n < kKqLogBufferSize - 2 ? n : kKqLogBufferSize - 2);
}

std::string stringFormatAlloc(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures and uses up ap, so the second pass needs the copy ap2.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return std::string();
    }
    // One extra byte holds the terminator vsnprintf writes; the resize then drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap2);
    va_end(ap2);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<std::string> splitString(std::string text, const std::string& delim) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    if (delim.empty()) {
        parts.push_back(std::move(text));
        return parts;
    }
    // The appended delimiter makes the loop emit the last part too: "a,b" becomes "a,b,", found at
    // 1 ("a") and at 3 ("b").
    text += delim;
    size_t start = 0;
    for (size_t pos; (pos = text.find(delim, start)) != std::string::npos; start = pos + delim.size())
        parts.push_back(text.substr(start, pos - start));
    return parts;
}

std::string trimToken(std::string text, const std::string& token) {
    if (token.empty()) return text;
    size_t begin = 0;
    // Both loops require a whole token between begin and end, so the front and back never overlap:
    // "---" trimmed of "--" leaves "-".
    while (text.size() - begin >= token.size() && text.compare(begin, token.size(), token) == 0)
        begin += token.size();
    size_t end = text.size();
    while (end - begin >= token.size() && text.compare(end - token.size(), token.size(), token) == 0)
        end -= token.size();
    return text.substr(begin, end - begin);
}

std::string toLower(std::string text) {
    for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string toUpper(std::string text) {
    for (auto& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return toLower(a) == toLower(b); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string removeChar(const std::string& text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char x : text)
        if (x != c) out.push_back(x);
    return out;
}

std::string padLeft(int width, std::string text, char fill) {
    if (width <= 0 || text.size() >= static_cast<size_t>(width)) return text;
    return std::string(static_cast<size_t>(width) - text.size(), fill) + text;
}

std::string padZero(int width, std::string text) { return padLeft(width, std::move(text), '0'); }

namespace {

const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Random bytes drawn from RAND_bytes a kilobyte at a time per thread: a call costs about the same
// whatever its size, and every registration challenge takes 32 characters. Each byte is used once.
class RandomBytes {
public:
    unsigned char next() {
        // used_ starts at the block's size, so each thread's first call fills the block. A
        // RAND_bytes failure throws out through randomString.
        if (used_ == sizeof(block_)) {
            if (RAND_bytes(block_, sizeof(block_)) != 1) {
                // No entropy means no safe challenge or key: never fall back to rand().
                CGLOG_ERROR("RAND_bytes failed");
                throw std::runtime_error("RAND_bytes failed");
            }
            used_ = 0;
        }
        const unsigned char b = block_[used_];
        block_[used_++] = 0;  // a byte handed out does not stay in memory
        return b;
    }

private:
    unsigned char block_[1024];
    size_t used_ = sizeof(block_);
};

}  // namespace

std::string randomString(int n) {
    if (n <= 0) n = 8;
    // thread_local: each thread draws from its own block, so no locking is needed.
    static thread_local RandomBytes random;
    std::string out;
    out.reserve(static_cast<size_t>(n));
    while (out.size() < static_cast<size_t>(n)) {
        const unsigned char b = random.next();
        if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
        out.push_back(kAlnum[b % 62]);
    }
    return out;
}

std::string randomDigits(int n) {
    if (n <= 0) n = 8;
    std::string out;
    out.reserve(static_cast<size_t>(n));
    // rand() repeats the same sequence on every run unless srand was called first, e.g. by
    // seedRandom.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + rand() % 10));
    return out;
}

void seedRandom() {
    static std::once_flag once;
    // call_once makes later calls do nothing, so a second call cannot restart the sequence.
    std::call_once(once, [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        srand(static_cast<unsigned>(ts.tv_nsec));
    });
}
