#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/poller.h"
#include "mediakit/sock.h"

// Media sources: named streams inside the process, and the RTP senders that carry a source's audio
// to a peer.
//
// A source is known by (schema, virtual host, app, stream); while registered, MediaSource::find
// returns it and every RTP sender started on it receives its audio. Registering and unregistering
// emit Broadcast::kBroadcastMediaChanged; the last RTP sender of a source going away emits
// Broadcast::kBroadcastStreamNoneReader. Sources are held by shared pointers; all operations are safe
// from any thread unless a method says otherwise.
namespace mediakit {

class MediaSource;

struct MediaTuple {
    std::string vhost;
    std::string app;
    std::string stream;
};

// Which forms of a device channel are made. This library makes only the RTSP form: a channel whose
// enable_rtsp is off is never registered. The other switches are kept for callers that set them.
struct ProtocolOption {
    bool enable_audio = true;
    bool add_mute_audio = true;
    bool enable_hls = true;
    bool enable_mp4 = false;
    bool enable_rtsp = true;
    bool enable_rtmp = true;
    bool enable_ts = true;
    bool enable_fmp4 = true;
    bool hls_demand = false;
    bool rtsp_demand = false;
    bool rtmp_demand = false;
    bool ts_demand = false;
    bool fmp4_demand = false;
};

enum class CodecId { G711A, G711U };

struct AudioInfo {
    CodecId codec = CodecId::G711A;
    int channels = 1;
    int sample_bit = 8;
    int sample_rate = 8000;
};

// Arguments of the broadcasts (notice.h) that concern sources.
struct MediaInfo {
    std::string schema;
    std::string vhost;
    std::string app;
    std::string stream;
};
enum class OriginType { kUnknown = 0, kRtmpPush, kRtspPush, kRtpPush };
// Answers a publish request: an empty error text allows it.
using PublishAuthInvoker = std::function<void(const std::string& error)>;

namespace Broadcast {
// (bool regist, MediaSource& sender): a source was registered (true) or unregistered (false).
extern const char kBroadcastMediaChanged[];
using MediaChangedFn = void(bool, MediaSource&);
// (MediaSource& sender): the last RTP sender of a source went away.
extern const char kBroadcastStreamNoneReader[];
using StreamNoneReaderFn = void(MediaSource&);
// (const MediaInfo&, SockInfo&, close_player): a player asked for a stream that does not exist.
// This library has no player protocol and never emits it; listeners may still be registered.
extern const char kBroadcastNotFoundStream[];
using NotFoundStreamFn = void(const MediaInfo&, toolkit::SockInfo&, const std::function<void()>&);
// (OriginType, const MediaInfo&, const PublishAuthInvoker&, SockInfo&): a pusher asks to publish.
// This library accepts no pushed streams and never emits it.
extern const char kBroadcastMediaPublish[];
using MediaPublishFn = void(OriginType, const MediaInfo&, const PublishAuthInvoker&, toolkit::SockInfo&);
}  // namespace Broadcast

class MediaSourceEvent {
public:
    // How to send a source as RTP. Only TCP passive elementary audio is supported: the sender listens
    // on a port for its life and sends to one peer at a time; a peer that connects while another is
    // connected takes its place, so a peer whose connection broke can come back.
    struct SendRtpArgs {
        bool is_udp = false;
        bool passive = true;
        bool use_ps = false;
        bool only_audio = true;
        int pt = 8;
        std::string ssrc;             // decimal, within 32 bits
        uint16_t src_port = 0;        // local port; 0 lets the system pick one
        std::string bind_ip = "::";   // falls back to 0.0.0.0 where IPv6 is unavailable
        bool recv_stream = false;     // receiving the peer's stream is not supported
        // The sender ends when it has had no peer for this long: nobody connected since the start, or
        // nobody came back since its peer went.
        uint32_t close_delay_ms = 30000;
        // The addresses a peer may connect from (IPv4 or IPv6 texts); empty takes peers from anywhere.
        // A connection from elsewhere is closed and counted, and the sender goes on listening.
        std::vector<std::string> peer_ips;
        // Called on the sender's poller when it takes a peer while it had none (true) and when it loses
        // its peer (false; also when it ends with one). Optional; it must not block.
        std::function<void(bool connected)> on_peer;
    };
};

namespace detail {
class RtpSender;
}

class MediaSource : public std::enable_shared_from_this<MediaSource> {
public:
    using Ptr = std::shared_ptr<MediaSource>;
    // (local port, error): port 0 with an error when the sender could not start.
    using SendRtpCallback = std::function<void(uint16_t, const toolkit::SockException&)>;

    virtual ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    // The registered source of that tuple with any schema (first by schema name), or null.
    static Ptr find(const std::string& vhost, const std::string& app, const std::string& stream);
    static Ptr find(const std::string& schema, const std::string& vhost, const std::string& app,
                    const std::string& stream);
    // Number of registered sources.
    static size_t count();

    const std::string& getSchema() const { return schema_; }
    const std::string& getVhost() const { return tuple_.vhost; }
    const std::string& getApp() const { return tuple_.app; }
    const std::string& getId() const { return tuple_.stream; }
    // The poller the source's own work runs on.
    const toolkit::EventPoller::Ptr& getOwnerPoller() const { return poller_; }

    // Starts an RTP sender of the source's audio. The callback has run, with the listening port or
    // with an error, before this returns; it runs on the calling thread. A source that has the
    // maximum number of senders (Setting::kRtpMaxSendersPerSource) starts no more.
    void startSendRtp(const MediaSourceEvent::SendRtpArgs& args, const SendRtpCallback& cb);
    // Stops the senders of that SSRC (every sender when empty); true when one was stopped.
    bool stopSendRtp(const std::string& ssrc);
    // RTP senders started and not yet ended.
    size_t totalReaderCount() const;

protected:
    MediaSource(std::string schema, MediaTuple tuple, toolkit::EventPoller::Ptr poller);
    // Enters the source in the registry. A source already registered under the same key is replaced
    // and hands its RTP senders over, so their peers keep receiving without a new connection; its
    // later unregistering then leaves the successor in place.
    void regist();
    // Leaves the registry if this source is the one registered under its key. Emits MediaChanged
    // with `self` (the destructor passes *this). false when it was not registered.
    bool unregist(MediaSource& self);
    // Hands one frame of audio to every sender.
    void sendAudio(const uint8_t* data, size_t size);

    AudioInfo audio_;

private:
    friend class detail::RtpSender;
    void onSenderEnded(detail::RtpSender* sender);

    std::string schema_;
    MediaTuple tuple_;
    toolkit::EventPoller::Ptr poller_;
    mutable std::mutex senders_mutex_;
    std::vector<std::shared_ptr<detail::RtpSender>> senders_;
};

// A source fed by the program itself: audio handed in by inputAudio. Create it with make_shared.
// inputAudio and the set-up calls are made from one thread at a time (normally the owner poller).
class DevChannel : public MediaSource {
public:
    using Ptr = std::shared_ptr<DevChannel>;

    // The owner poller is the calling thread's when it is a poller of the process pool, else the
    // pool's next one. duration 0 means a live stream.
    DevChannel(const MediaTuple& tuple, float duration, const ProtocolOption& option);
    ~DevChannel() override;

    // Only G.711 (A-law or mu-law) is supported; false for anything else.
    bool initAudio(const AudioInfo& info);
    void addTrackCompleted();
    // One frame of audio; timestamps are made from the sample count, so dts_ms is not used. The
    // first frame after the tracks are complete registers the source under schema "rtsp".
    // false when the channel is not set up for audio.
    bool inputAudio(const char* data, int size, uint64_t dts_ms);

private:
    ProtocolOption option_;
    bool audio_ready_ = false;
    bool tracks_complete_ = false;
    bool registered_ = false;
};

}  // namespace mediakit
