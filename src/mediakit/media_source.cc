/*
 * Keeps a process-wide registry of media sources keyed by (vhost, app, stream, schema) and manages
 * each source's RTP senders. A registry entry holds a raw pointer for identity and a weak pointer
 * for lookup, so find does not keep a source alive and unregist removes only the entry the source
 * itself made. A source keeps its senders in a vector under senders_mutex_; audio frames are
 * shared among them, and senders report their end through onSenderEnded. A source that replaces
 * another under the same key takes over its senders. DevChannel checks its G.711 setup and
 * registers itself on the first frame after its tracks are complete.
 */
#include "mediakit/media_source.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "mediakit/ini.h"
#include "mediakit/logger.h"
#include "mediakit/notice.h"
#include "mediakit/rtp_sender.h"

namespace mediakit {

namespace Broadcast {
const char kBroadcastMediaChanged[] = "kBroadcastMediaChanged";
const char kBroadcastStreamNoneReader[] = "kBroadcastStreamNoneReader";
const char kBroadcastNotFoundStream[] = "kBroadcastNotFoundStream";
const char kBroadcastMediaPublish[] = "kBroadcastMediaPublish";
}  // namespace Broadcast

namespace {

// (vhost, app, stream, schema): a tuple's sources sit next to each other, so a lookup without a
// schema is one ordered search.
using Key = std::tuple<std::string, std::string, std::string, std::string>;

struct Entry {
    MediaSource* raw;
    std::weak_ptr<MediaSource> weak;
};

// Allocated and never freed, like the registry, so a source destroyed while statics are torn down
// can still lock it and unregister.
std::mutex& g_registry_mutex = *new std::mutex;
std::map<Key, Entry>& registry() {
    static auto* r = new std::map<Key, Entry>;
    return *r;
}

}  // namespace

MediaSource::MediaSource(std::string schema, MediaTuple tuple, toolkit::EventPoller::Ptr poller)
    : schema_(std::move(schema)), tuple_(std::move(tuple)), poller_(std::move(poller)) {}

// Senders are moved out under the lock and stopped after it is released, so the mutex is not held
// while each sender's stop runs.
MediaSource::~MediaSource() {
    std::vector<std::shared_ptr<detail::RtpSender>> senders;
    {
        std::lock_guard<std::mutex> lock(senders_mutex_);
        senders.swap(senders_);
    }
    for (auto& s : senders) s->stop();
}

MediaSource::Ptr MediaSource::find(const std::string& vhost, const std::string& app, const std::string& stream) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // Searching from the empty schema lands on the first key of this tuple, because the schema is
    // the last key element and the empty string sorts before any other; e.g. entries "rtmp" and
    // "rtsp" of one tuple are visited in that order.
    for (auto it = registry().lower_bound(Key{vhost, app, stream, ""}); it != registry().end(); ++it) {
        if (std::get<0>(it->first) != vhost || std::get<1>(it->first) != app || std::get<2>(it->first) != stream) {
            break;
        }
        // An entry whose source has died is skipped, and the search goes on to the next schema of
        // the same tuple.
        if (auto p = it->second.weak.lock()) return p;
    }
    return nullptr;
}

MediaSource::Ptr MediaSource::find(const std::string& schema, const std::string& vhost, const std::string& app,
                                   const std::string& stream) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    const auto it = registry().find(Key{vhost, app, stream, schema});
    // An entry whose source has died yields null, the same as a missing entry.
    return it == registry().end() ? nullptr : it->second.weak.lock();
}

size_t MediaSource::count() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // Counts map entries, so an entry whose source died without unregistering is still counted.
    return registry().size();
}

void MediaSource::regist() {
    MediaSource::Ptr replaced;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        // operator[] creates an absent entry with raw null, so a first registration replaces
        // nothing, and registering the same object again only refreshes its weak pointer.
        Entry& e = registry()[Key{tuple_.vhost, tuple_.app, tuple_.stream, schema_}];
        // The old source's senders are taken over only while that source is still alive; a dead
        // entry is simply overwritten.
        if (e.raw != nullptr && e.raw != this) replaced = e.weak.lock();
        e.raw = this;
        e.weak = weak_from_this();
    }
    if (replaced) {
        std::vector<std::shared_ptr<detail::RtpSender>> moved;
        {
            std::lock_guard<std::mutex> lock(replaced->senders_mutex_);
            moved.swap(replaced->senders_);
        }
        // Each moved sender is given this source as its owner, since onSenderEnded looks a sender
        // up in its owner's own vector.
        for (auto& s : moved) s->setOwner(weak_from_this());
        std::lock_guard<std::mutex> lock(senders_mutex_);
        senders_.insert(senders_.end(), moved.begin(), moved.end());
        MK_WARN << "media source " << schema_ << "/" << tuple_.app << "/" << tuple_.stream
                << " replaced, " << moved.size() << " rtp sender(s) taken over";
    }
    MK_INFO << "media source registered: " << schema_ << "/" << tuple_.vhost << "/" << tuple_.app << "/"
            << tuple_.stream;
    // The broadcast is emitted after the registry lock is released, so listeners may call find or
    // count.
    toolkit::NoticeCenter::Instance().emitEvent<Broadcast::MediaChangedFn>(Broadcast::kBroadcastMediaChanged, true,
                                                                          *this);
}

bool MediaSource::unregist(MediaSource& self) {
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        const auto it = registry().find(Key{tuple_.vhost, tuple_.app, tuple_.stream, schema_});
        // Comparing raw with this keeps a replaced source from erasing the entry of the source
        // that replaced it.
        if (it == registry().end() || it->second.raw != this) return false;
        registry().erase(it);
    }
    MK_INFO << "media source unregistered: " << schema_ << "/" << tuple_.vhost << "/" << tuple_.app << "/"
            << tuple_.stream;
    toolkit::NoticeCenter::Instance().emitEvent<Broadcast::MediaChangedFn>(Broadcast::kBroadcastMediaChanged, false,
                                                                          self);
    return true;
}

void MediaSource::startSendRtp(const MediaSourceEvent::SendRtpArgs& args, const SendRtpCallback& cb) {
    uint32_t ssrc = 0;
    // Only one transport combination is built; any other is refused through the callback before
    // any sender is made.
    if (args.is_udp || !args.passive || args.use_ps || args.recv_stream) {
        cb(0, toolkit::SockException(toolkit::SockException::kOther, "only passive TCP elementary audio is supported"));
        return;
    }
    if (!parseSsrc(args.ssrc, &ssrc)) {
        cb(0, toolkit::SockException(toolkit::SockException::kOther, "bad ssrc " + args.ssrc));
        return;
    }
    // The configured limit is raised to at least 1, so a zero or negative setting still allows one
    // sender.
    const size_t max_senders = static_cast<size_t>(std::max<int64_t>(1, configInt(Setting::kRtpMaxSendersPerSource)));
    if (totalReaderCount() >= max_senders) {
        MK_WARN << "media source " << schema_ << "/" << tuple_.app << "/" << tuple_.stream << " has "
                << max_senders << " rtp senders already, another one refused";
        cb(0, toolkit::SockException(toolkit::SockException::kOther, "too many rtp senders"));
        return;
    }
    // Bytes per sample come from the audio format, each factor floored at 1; e.g. 2 channels of
    // 8-bit G.711 give 2, and a sample_bit below 8 still counts as 1 byte.
    const size_t bytes_per_sample =
        static_cast<size_t>(std::max(1, audio_.channels) * std::max(1, audio_.sample_bit / 8));
    auto sender = std::make_shared<detail::RtpSender>(poller_, weak_from_this(), args.ssrc, ssrc,
                                                      static_cast<uint8_t>(args.pt), bytes_per_sample,
                                                      static_cast<uint32_t>(std::max(1, audio_.sample_rate)));
    toolkit::SockException error;
    // start reports failure as port 0 with the reason in error; such a sender is dropped without
    // ever entering senders_.
    const uint16_t port = sender->start(args, &error);
    if (port == 0) {
        cb(0, error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(senders_mutex_);
        senders_.push_back(sender);
    }
    cb(port, toolkit::SockException());
}

bool MediaSource::stopSendRtp(const std::string& ssrc) {
    std::vector<std::shared_ptr<detail::RtpSender>> stopped;
    {
        std::lock_guard<std::mutex> lock(senders_mutex_);
        for (auto it = senders_.begin(); it != senders_.end();) {
            // An empty ssrc matches every sender, so stopSendRtp("") stops all of them.
            if (ssrc.empty() || (*it)->ssrc() == ssrc) {
                stopped.push_back(*it);
                it = senders_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Stopped outside the lock, as in the destructor.
    for (auto& s : stopped) s->stop();
    return !stopped.empty();
}

size_t MediaSource::totalReaderCount() const {
    std::lock_guard<std::mutex> lock(senders_mutex_);
    return senders_.size();
}

void MediaSource::sendAudio(const uint8_t* data, size_t size) {
    std::vector<std::shared_ptr<detail::RtpSender>> senders;
    {
        std::lock_guard<std::mutex> lock(senders_mutex_);
        // Returning early avoids copying the frame when there is no sender to receive it.
        if (senders_.empty()) return;
        senders = senders_;
    }
    // One immutable copy of the frame is shared by every sender instead of one copy per sender.
    auto frame = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    for (auto& s : senders) s->input(frame);
}

// A sender not found here, because stopSendRtp, the destructor or a takeover already removed it,
// causes no broadcast, so StreamNoneReader fires only when this call removes the last sender.
void MediaSource::onSenderEnded(detail::RtpSender* sender) {
    bool none_left = false;
    {
        std::lock_guard<std::mutex> lock(senders_mutex_);
        for (auto it = senders_.begin(); it != senders_.end(); ++it) {
            if (it->get() == sender) {
                senders_.erase(it);
                none_left = senders_.empty();
                break;
            }
        }
    }
    if (none_left) {
        toolkit::NoticeCenter::Instance().emitEvent<Broadcast::StreamNoneReaderFn>(
            Broadcast::kBroadcastStreamNoneReader, *this);
    }
}

// ---------------------------------------------------------------------------------------------------

DevChannel::DevChannel(const MediaTuple& tuple, float /*duration*/, const ProtocolOption& option)
    : MediaSource("rtsp", tuple, toolkit::EventPollerPool::Instance().getPoller()), option_(option) {}

DevChannel::~DevChannel() {
    // registered_ is true only after inputAudio called regist, so a channel that never registered
    // skips unregist.
    if (registered_) unregist(*this);
}

// Accepts only G.711 with 8-bit samples, at least one channel and a positive rate; a refused
// format leaves audio_ and audio_ready_ unchanged.
bool DevChannel::initAudio(const AudioInfo& info) {
    if (!option_.enable_audio) return false;
    if (info.codec != CodecId::G711A && info.codec != CodecId::G711U) return false;
    if (info.channels < 1 || info.sample_bit != 8 || info.sample_rate <= 0) return false;
    audio_ = info;
    audio_ready_ = true;
    return true;
}

void DevChannel::addTrackCompleted() { tracks_complete_ = true; }

bool DevChannel::inputAudio(const char* data, int size, uint64_t /*dts_ms*/) {
    if (!audio_ready_ || size < 0) return false;
    // Registration needs both addTrackCompleted and a frame. registered_ is set before regist so
    // that later frames never register again.
    if (tracks_complete_ && !registered_ && option_.enable_rtsp) {
        registered_ = true;
        regist();
    }
    // A zero-size frame may still trigger registration, but it sends nothing.
    if (size > 0) sendAudio(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    return true;
}

}  // namespace mediakit
