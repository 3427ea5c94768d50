// How a media stream is named: its SSRC on the wire, the key of its session in the media manager's
// table, and its stream name on the media server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

// The sequence of SSRCs: "0" (live) or "1" (playback, download), the 4th to 8th characters of the
// platform's SIP id ("%5s": a shorter id is padded with blanks), and a process-wide sequence 0001 to
// 9999 that wraps to 0001. A sequence value still held by a running session is skipped, so two running
// sessions never share one; only when all 9999 are held does a value repeat.
//
// Safe from any thread; allocation is the only work under the mutex.
class SsrcSequence {
public:
    static SsrcSequence& instance();

    // A new SSRC; its sequence value is held until release().
    std::string take(bool live, const std::string& platform_id);
    // Gives the sequence value of `ssrc` back (an SSRC of another form is ignored).
    void release(const std::string& ssrc);
    // Sets the counter so that the next value tried is `last` + 1; held values stay held (tests).
    void reset(int last = 0);
    size_t held();

private:
    std::mutex mutex_;
    int counter_ = 0;
    std::unordered_set<int> held_;
};

// The session key: "download:%s:%s:%s" / "playback:%s:%s:%s" (device, channel, ssrc) for an SSRC that
// begins with "1"; otherwise "audio:%s:%s" when audio, else "stream:%s:%s" (device, channel).
std::string make_stream_key(const std::string& device_id, const std::string& channel_id, const std::string& ssrc,
                            bool download, bool audio);

// The SSRC read as an unsigned decimal number, in upper-case hexadecimal of at least 8 digits; "" for 0
// or a text that does not convert.
std::string ssrc_to_stream_id(const std::string& ssrc);

// True when the SSRC names a playback or download.
inline bool ssrc_is_history(const std::string& ssrc) { return !ssrc.empty() && ssrc[0] == '1'; }
