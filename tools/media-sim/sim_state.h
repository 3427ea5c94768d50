// Everything the media-server simulator saw and the faults scripted into it. The SIP loop writes the
// streams, the RPC threads read them (GetMediaList waits here for a stream's first packet) and the
// heartbeat thread reads what it reports. Every method is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "media_sim.pb.h"

namespace media_sim {

// Parts of a media session's identity, read from the INVITE's Stream-ID ("stream:D:C",
// "playback:D:C:SSRC", "download:D:C:SSRC") and Subject ("C:SSRC,PLATFORM:0").
struct StreamId {
    std::string key, device_id, channel_id, ssrc;
    bool download = false;
};
StreamId stream_id_from(const std::string& stream_id_header, const std::string& subject);
// device_channel, then _ssrc for playback and _ssrc_1 for download.
std::string stream_name(const StreamId& id);
// The SSRC as at least eight upper-case hex digits; "" for 0 or text that is not a number.
std::string hex_stream_name(const std::string& ssrc);

class SimState {
public:
    explicit SimState(size_t history = 1024) : history_(history) {}

    // A new dialog. False when one with this Call-ID is known.
    bool add_stream(const Stream& s);
    // Runs fn on the stream under the lock; false when the Call-ID is unknown.
    bool update(const std::string& call_id, const std::function<void(Stream*)>& fn);
    // The dialog ended: it keeps its record but is listed and reported no more.
    void end(const std::string& call_id, const std::string& state, const std::string& why);
    // Counts one RTP packet; wakes GetMediaList waiters on the first one.
    void count_packet(const std::string& call_id, size_t bytes, uint32_t ssrc, uint32_t pt, const std::string& peer);
    size_t live_streams() const;

    // Live streams under this name (stream or hex name) that received packets; waits up to wait_ms for
    // one to appear.
    std::vector<Stream> ready_streams(const std::string& name, int wait_ms);
    // Live streams past their 200, for the heartbeat.
    std::vector<Stream> carried() const;
    // Call-IDs of live streams matching the tuple.
    std::vector<std::string> find(const jz::media::MediaTuple& t) const;
    std::string call_of(const std::string& name) const;

    void record_call(const std::string& method);
    void record_media_list(const jz::media::GetMediaListRequest& r);
    void record_platform(const jz::media::PlatformOpRequest& r);
    void record_heartbeat(const jz::media::HeartbeatRequest& req, const jz::media::HeartbeatResponse* resp,
                          const std::string& error);
    void record_closed(const jz::media::MediaTuple& t);

    // Faults.
    void set_faults(const Faults& f);
    Faults faults() const;
    // The INVITE fault for the next INVITE ("" = answer normally), counting it down; with its
    // bye_after_ms and answer_after_ms.
    std::string take_invite_fault(int* bye_after_ms, int* answer_after_ms = nullptr);
    // Non-zero: the next GetMediaList fails with this code.
    int take_media_list_error();

    void set_platform(const std::string& sid, const std::string& gateway);
    std::string sid() const;
    std::string gateway() const;
    void set_ports(int sip, int rpc);
    void set_pid(int pid);
    int reported_pid() const;

    State snapshot() const;
    void reset();

private:
    Stream* find_locked(const std::string& call_id);
    void unindex_locked(const Stream& s);
    void trim_locked();

    const size_t history_;
    mutable std::mutex mu_;
    std::condition_variable ready_cv_;
    State st_;  // streams are kept in streams_ below, not in st_
    uint64_t seq_ = 0;
    std::map<uint64_t, Stream> streams_;  // arrival order
    std::unordered_map<std::string, uint64_t> by_call_;
    std::unordered_map<std::string, std::string> by_name_;  // live stream and hex names -> Call-ID
    size_t live_ = 0;
};

}  // namespace media_sim
