/*
 * Brings the media library into the process. Its log records are formatted, filtered by glog
 * verbosity and written to glog; its poller pool is sized from flags; a config file beside the
 * executable is loaded; and notice-center listeners forward stream events to a sink object. init
 * installs the hooks before it starts the talk websocket server and the talk manager, and returns
 * the first failing status. release undoes these steps and removes the listeners by the same sink
 * pointer before it shuts the pollers down. One listener starts a passive TCP RTP audio sender
 * when an rtsp stream talk/<talk_test_id> registers.
 */
#include "media/KqMediaManager.h"

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "common/kq_log.h"
#include "common/kq_log/log_text.h"
#include "media/KqTalkManager.h"
#include "media/websocket/KqTalkWebSocketServer.h"
#include "mediakit/ini.h"
#include "mediakit/notice.h"
#include "mediakit/poller.h"

// init clamps a negative value to 0 before it sizes the pool.
DEFINE_int32(zlm_threads, 0, "ZLM threads, 0表示使用cpu个数");
DEFINE_bool(zlm_affinity, true, "ZLM affinity, cpu亲和性");
// The media-changed hook reads this on every registration, and an empty value makes that hook do
// nothing.
DEFINE_string(talk_test_id, "test",
              "talk id reserved at start-up whose audio is sent over RTP to whoever connects; empty: none");

namespace {

constexpr const char* kTestSsrc = "1234567890";
// How long the test sender lingers, in milliseconds, passed as close_delay_ms.
constexpr uint32_t kTestCloseDelayMs = 30000;

// The directory of the executable, ending with "/"; "./" when it cannot be read.
std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept back and n sets the string's length;
    // an error (-1) or an empty result falls back to the current directory.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "./";
    std::string path(buf, static_cast<size_t>(n));
    // For /usr/bin/app the last slash is at index 8 and the result is /usr/bin/; a path with no
    // slash gives npos + 1 = 0 and so an empty string.
    return path.substr(0, path.rfind('/') + 1);
}

// It overrides nothing, so every event reaches KqMediaEvent's empty handlers.
class DefaultMediaEvent : public KqMediaEvent {};

KqMediaEvent* default_sink() {
    // A function-local static gives every default-constructed manager the same sink, which lives
    // until exit; that pointer is also the key the listeners are removed by.
    static DefaultMediaEvent sink;
    return &sink;
}

// Asks the source to wait for the peer to connect over TCP and then send it raw RTP audio without
// PS, under the fixed test SSRC; the callback only logs the port it is told about.
void start_test_sender(mediakit::MediaSource& source) {
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.is_udp = false;
    args.passive = true;
    args.pt = 8;
    args.use_ps = false;
    args.only_audio = true;
    args.ssrc = kTestSsrc;
    args.src_port = 0;
    args.recv_stream = false;
    args.close_delay_ms = kTestCloseDelayMs;
    MK_INFO << "startSendRtpPassive, pt " << args.pt << " ps " << (args.use_ps ? 1 : 0) << " audio "
            << (args.only_audio ? 1 : 0);
    source.startSendRtp(args, [](uint16_t port, const toolkit::SockException&) { MK_INFO << "local_port:" << port; });
}

}  // namespace

void KqMediaEvent::onMediaPublish(mediakit::OriginType, const mediakit::MediaInfo&, const mediakit::PublishAuthInvoker&,
                                  toolkit::SockInfo&) {}
void KqMediaEvent::onNotFoundStream(const mediakit::MediaInfo&, toolkit::SockInfo&, const std::function<void()>&) {}
void KqMediaEvent::onStreamNoneReader(mediakit::MediaSource&) {}

std::string media_log_line(const toolkit::Logger& logger, const toolkit::LogContext& c, int pid) {
    std::ostringstream out;
    out << "[" << (c.flag.empty() ? logger.getName() : c.flag) << "] ";
    out << "[" << pid << "-" << c.thread_name << "] ";
    out << c.file << ":" << c.line << " " << c.function << " | ";
    // The library's records carry ids and addresses from outside; the repeat line below is ours.
    std::string text;
    kq_log::append_escaped(text, c.text);
    out << text;
    if (c.repeat > 1) out << "\r\n    Last message repeated " << c.repeat << " times";
    return out.str();
}

// A negative result is a glog verbosity level, negated; an unknown level is treated like debug, at
// verbose 1.
int media_log_target(int level) {
    switch (level) {
        case toolkit::LTrace:
            return -2;
        case toolkit::LDebug:
            return -1;
        case toolkit::LInfo:
            return google::GLOG_INFO;
        case toolkit::LWarn:
            return google::GLOG_WARNING;
        case toolkit::LError:
            return google::GLOG_ERROR;
        default:
            return -1;
    }
}

void MyLogChannel::write(const toolkit::Logger& logger, const toolkit::LogContext& context) {
    const int target = media_log_target(context.level);
    // A trace record (-2) is written only when VLOG(2) is on, and a debug record only when VLOG(1)
    // is on.
    if (target < 0 && !VLOG_IS_ON(-target)) return;
    // Verbose records still go out at INFO severity, and they carry the library's own file and
    // line.
    const int severity = target < 0 ? google::GLOG_INFO : target;
    google::LogMessage(context.file.c_str(), context.line, severity).stream()
        << media_log_line(logger, context, static_cast<int>(getpid()));
}

// The listeners are keyed by sink_, so release removes exactly the ones installHook added.
KqMediaManager::KqMediaManager() : sink_(default_sink()) {}

KqMediaManager::KqMediaManager(KqMediaEvent* sink) : sink_(sink) {}

SStatus KqMediaManager::init() {
    toolkit::Logger::Instance().add(std::make_shared<MyLogChannel>());
    toolkit::EventPollerPool::setPoolSize(static_cast<size_t>(std::max(0, FLAGS_zlm_threads)));
    toolkit::EventPollerPool::enableCpuAffinity(FLAGS_zlm_affinity);
    // A missing or unreadable file leaves the library's defaults.
    mediakit::loadIniConfig(exe_dir() + "config.ini");
    // If a talk service fails after this, init returns early and the hooks stay installed until
    // release.
    installHook();
    SStatus st = SingleT<KqTalkWebSocketServer>::constructor()->init();
    if (!st.ok()) return st;
    st = KqTalkManager::constructor()->init();
    if (!st.ok()) return st;
    return SStatus();
}

void KqMediaManager::installHook() {
    auto& nc = toolkit::NoticeCenter::Instance();
    // The lambdas capture the raw sink pointer rather than this, so they rely only on the sink
    // outliving the listeners.
    KqMediaEvent* sink = sink_;
    nc.addListener<mediakit::Broadcast::NotFoundStreamFn>(
        sink, mediakit::Broadcast::kBroadcastNotFoundStream,
        [sink](const mediakit::MediaInfo& info, toolkit::SockInfo& sender, const std::function<void()>& close) {
            sink->onNotFoundStream(info, sender, close);
        });
    nc.addListener<mediakit::Broadcast::StreamNoneReaderFn>(
        sink, mediakit::Broadcast::kBroadcastStreamNoneReader,
        [sink](mediakit::MediaSource& source) { sink->onStreamNoneReader(source); });
    nc.addListener<mediakit::Broadcast::MediaPublishFn>(
        sink, mediakit::Broadcast::kBroadcastMediaPublish,
        [sink](mediakit::OriginType type, const mediakit::MediaInfo& info, const mediakit::PublishAuthInvoker& invoker,
               toolkit::SockInfo& sender) { sink->onMediaPublish(type, info, invoker, sender); });
    nc.addListener<mediakit::Broadcast::MediaChangedFn>(
        sink, mediakit::Broadcast::kBroadcastMediaChanged, [](bool regist, mediakit::MediaSource& source) {
            if (!regist || FLAGS_talk_test_id.empty()) return;
            if (source.getSchema() == "rtsp" && source.getApp() == "talk" && source.getId() == FLAGS_talk_test_id) {
                start_test_sender(source);
            }
        });
}

void KqMediaManager::release() {
    // The channel is removed by the name MyLogChannel gives itself, "media".
    toolkit::Logger::Instance().del("media");
    // The talk manager goes first, because ending its talks removes their entries from the
    // websocket server, which is still running at that point.
    KqTalkManager::constructor()->release();
    SingleT<KqTalkWebSocketServer>::constructor()->release();
    toolkit::NoticeCenter::Instance().delListener(sink_);
    // Nothing of the library runs after this: the singletons its callbacks reach are deleted next.
    if (toolkit::EventPollerPool::instanceMade()) toolkit::EventPollerPool::Instance().shutdown();
}
