/*
 * Implements the process logger. Channels are kept in one list guarded by a single mutex. Each
 * record passes through write, which folds identical consecutive records into a counted run.
 * dispatch then copies the channel list and hands the record to every channel whose level it
 * reaches. Records are built by LogContextCapture, whose destructor hands the finished text to
 * write, and flush ends a pending run without needing a new record.
 */
#include "mediakit/logger.h"

#include "mediakit/poller.h"

namespace toolkit {

namespace {

// Two records belong to one run when every field except thread_name and repeat matches, so the
// same message logged from two threads still joins one run.
bool same_record(const LogContext& a, const LogContext& b) {
    return a.level == b.level && a.line == b.line && a.file == b.file && a.flag == b.flag && a.text == b.text &&
           a.function == b.function;
}

}  // namespace

Logger& Logger::Instance() {
    // Never destroyed: pollers may still log while static objects go at exit.
    static Logger* logger = new Logger("mediakit");
    return *logger;
}

Logger& getLogger() { return Logger::Instance(); }

void Logger::add(const std::shared_ptr<LogChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : channels_) {
        if (c->name() == channel->name()) {
            c = channel;
            return;
        }
    }
    channels_.push_back(channel);
}

void Logger::del(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if ((*it)->name() == name) {
            channels_.erase(it);
            return;
        }
    }
}

std::shared_ptr<LogChannel> Logger::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : channels_) {
        if (c->name() == name) return c;
    }
    return nullptr;
}

void Logger::write(LogContext context) {
    LogContext summary;
    bool write_summary = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeat only bumps the counter and is not dispatched; e.g. three identical records in a
        // row give one write, then a summary with repeat 3 when the run ends.
        if (has_last_ && same_record(last_, context)) {
            ++last_.repeat;
            return;
        }
        // A run is summarised only when it had repeats; a run of one was already written in full
        // when it started.
        if (has_last_ && last_.repeat > 1) {
            summary = last_;
            write_summary = true;
        }
        last_ = context;
        last_.repeat = 1;
        has_last_ = true;
    }
    // The summary goes out before the new record, so channels see the run close first; both are
    // dispatched after the lock is released.
    if (write_summary) dispatch(summary);
    context.repeat = 1;
    dispatch(context);
}

void Logger::flush() {
    LogContext summary;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!has_last_ || last_.repeat <= 1) return;
        summary = last_;
        last_.repeat = 1;
        // Clearing has_last_ makes the next record start a fresh run, even if it is identical,
        // instead of growing a run that was already summarised.
        has_last_ = false;
    }
    dispatch(summary);
}

void Logger::dispatch(const LogContext& context) {
    std::vector<std::shared_ptr<LogChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Channels are called on a copy of the list without the lock held, so a channel's write
        // may call add or del without blocking, and a removed channel stays alive until this
        // dispatch finishes.
        channels = channels_;
    }
    for (const auto& c : channels) {
        if (context.level >= c->level()) c->write(*this, context);
    }
}

LogContextCapture::LogContextCapture(Logger& logger, LogLevel level, const char* file, const char* function,
                                     int line, const char* flag)
    : logger_(logger) {
    context_.level = level;
    context_.file = file;
    context_.function = function;
    context_.line = line;
    context_.flag = flag ? flag : "";
    context_.thread_name = getThreadName();
}

// Runs when the MK_LOG temporary dies at the end of its statement, so every << has already been
// applied before the text is taken.
LogContextCapture::~LogContextCapture() {
    context_.text = stream_.str();
    logger_.write(std::move(context_));
}

}  // namespace toolkit
