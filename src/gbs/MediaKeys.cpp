/*
 * Hands out and takes back SSRC sequence values, and derives a stream's session key and
 * single-port stream id from its SSRC.
 */
#include "gbs/MediaKeys.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSequenceMax = 9999;

// The sequence value of an SSRC of our form (its last four digits); 0 for another form.
int sequence_of(const std::string& ssrc) {
    // Every SSRC made by take() has exactly ten characters, so its last four digits are its
    // sequence value. take() never yields 0, which here marks a foreign SSRC.
    if (ssrc.size() != 10) return 0;
    int value = 0;
    for (size_t i = 6; i < 10; ++i) {
        if (ssrc[i] < '0' || ssrc[i] > '9') return 0;
        value = value * 10 + (ssrc[i] - '0');
    }
    return value;
}

}  // namespace

SsrcSequence& SsrcSequence::instance() {
    static SsrcSequence* sequence = new SsrcSequence();  // used by sessions ending at exit
    return *sequence;
}

std::string SsrcSequence::take(bool live, const std::string& platform_id) {
    int value = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tries at most 9999 values after the last one, wrapping 9999 to 1, and stops at the first
        // free value. When none is free the loop ends on a held value, which is handed out again.
        for (int tries = 0; tries < kSequenceMax; ++tries) {
            if (counter_ >= kSequenceMax) counter_ = 0;
            ++counter_;
            if (held_.count(counter_) == 0) break;
        }
        value = counter_;
        held_.insert(value);
    }
    const std::string slice = platform_id.size() > 3 ? platform_id.substr(3, 5) : std::string();
    char text[32];
    // Example: not live, platform id "ABCDEFGHIJ" and value 7 give "1DEFGH0007". An id of three or
    // fewer characters gives five blanks in the middle.
    std::snprintf(text, sizeof(text), "%1d%5s%04d", live ? 0 : 1, slice.c_str(), value);
    return text;
}

void SsrcSequence::release(const std::string& ssrc) {
    const int value = sequence_of(ssrc);
    if (value == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(value);
}

void SsrcSequence::reset(int last) {
    std::lock_guard<std::mutex> lock(mutex_);
    counter_ = last;
}

size_t SsrcSequence::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

std::string make_stream_key(const std::string& device_id, const std::string& channel_id, const std::string& ssrc,
                            bool download, bool audio) {
    if (ssrc_is_history(ssrc)) {
        return (download ? "download:" : "playback:") + device_id + ":" + channel_id + ":" + ssrc;
    }
    return (audio ? "audio:" : "stream:") + device_id + ":" + channel_id;
}

std::string ssrc_to_stream_id(const std::string& ssrc) {
    uint64_t value = 0;
    if (!ssrc.empty() && ssrc[0] >= '0' && ssrc[0] <= '9') {
        errno = 0;
        char* end = nullptr;
        // Example: "0200000041" parses to 200000041 and prints as "0BEBC229". Trailing text or an
        // out-of-range number leaves value 0 and yields "".
        const unsigned long long parsed = std::strtoull(ssrc.c_str(), &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0') value = parsed;
    }
    if (value == 0) return "";
    char text[32];
    std::snprintf(text, sizeof(text), "%08" PRIX64, value);
    return text;
}
