// KqMediaManager: brings the in-process media library up and down. It routes the library's log
// records into glog, sizes its poller pool, loads "config.ini" from the executable's directory,
// installs the four event hooks (with the fixed test path talk/<talk_test_id> sent over RTP) and
// starts the voice-talk websocket server and the voice-talk manager.
//
// init and release are called once each by the process entry, from its thread. The hooks and the log
// channel run on the library's threads and touch nothing of the manager but its sink pointer, which
// never changes after construction.
#ifndef AMB_MEDIA_KQMEDIAMANAGER_H
#define AMB_MEDIA_KQMEDIAMANAGER_H

#include <gflags/gflags_declare.h>

#include <functional>
#include <string>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "mediakit/logger.h"
#include "mediakit/media_source.h"

DECLARE_int32(zlm_threads);
DECLARE_bool(zlm_affinity);
DECLARE_string(talk_test_id);

// Receives the media library's events. Every operation does nothing unless overridden.
class KqMediaEvent {
public:
    virtual void onMediaPublish(mediakit::OriginType type, const mediakit::MediaInfo& info,
                                const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo& sender);
    virtual void onNotFoundStream(const mediakit::MediaInfo& info, toolkit::SockInfo& sender,
                                  const std::function<void()>& close_player);
    virtual void onStreamNoneReader(mediakit::MediaSource& sender);

protected:
    ~KqMediaEvent() = default;
};

// Hands the library's records to glog.
class MyLogChannel : public toolkit::LogChannel {
public:
    MyLogChannel() : toolkit::LogChannel("media", toolkit::LTrace) {}
    void write(const toolkit::Logger& logger, const toolkit::LogContext& context) override;
};

// The text of one library record as it goes to glog:
// "[flag or logger name] [pid-thread] file:line function | text" and, for a repeated record,
// "\r\n    Last message repeated N times".
std::string media_log_line(const toolkit::Logger& logger, const toolkit::LogContext& context, int pid);
// Where a record of that level goes: -2 verbose level 2, -1 verbose level 1, else a glog severity
// (0 info, 1 warning, 2 error).
int media_log_target(int level);

class KqMediaManager : public SingleT<KqMediaManager> {
public:
    KqMediaManager();
    explicit KqMediaManager(KqMediaEvent* sink);

    // The first failing status of its steps (the websocket listener: 5 "init meidia fail").
    SStatus init();
    // Removes the log channel and the hooks, releases the talk manager and the websocket server
    // (listener and connections closed), then stops the library's pollers.
    void release();
    void installHook();

private:
    KqMediaEvent* sink_;
};

#endif
