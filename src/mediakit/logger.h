#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The media library's logger: records go to every channel that was added, each channel deciding
// where a record ends up (the process hands them to its own log).
//
// A record carries its level, the caller's file, line and function, the logging thread's name, an
// optional flag (a subsystem tag) and the text. A run of identical records (same level, place, flag
// and text) is written once when it starts; when the run ends (another record, or flush()) the last
// one is written again with `repeat` set to the length of the run. All operations are safe from any
// thread; channels are called outside the logger's lock, on the thread that logged.
namespace toolkit {

enum LogLevel : int { LTrace = 0, LDebug = 1, LInfo = 2, LWarn = 3, LError = 4 };

struct LogContext {
    LogLevel level = LInfo;
    std::string file;
    int line = 0;
    std::string function;
    std::string thread_name;
    std::string flag;
    size_t repeat = 1;
    std::string text;
};

class Logger;

class LogChannel {
public:
    // Records below `level` are not passed to this channel.
    explicit LogChannel(std::string name, LogLevel level = LTrace) : name_(std::move(name)), level_(level) {}
    virtual ~LogChannel() = default;
    // One record; called on the logging thread, possibly from several threads at once.
    virtual void write(const Logger& logger, const LogContext& context) = 0;
    const std::string& name() const { return name_; }
    LogLevel level() const { return level_; }

private:
    std::string name_;
    LogLevel level_;
};

class Logger {
public:
    // The library's own logger, named "mediakit".
    static Logger& Instance();
    explicit Logger(std::string name) : name_(std::move(name)) {}

    // Adds a channel; one of the same name is replaced.
    void add(const std::shared_ptr<LogChannel>& channel);
    // Removes the channel of that name; nothing when there is none.
    void del(const std::string& name);
    std::shared_ptr<LogChannel> get(const std::string& name) const;
    const std::string& getName() const { return name_; }

    void write(LogContext context);
    // Ends a pending run of repeats (writes its summary record).
    void flush();

private:
    void dispatch(const LogContext& context);

    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LogChannel>> channels_;
    bool has_last_ = false;
    LogContext last_;
};

Logger& getLogger();

// Collects one record through operator<< and writes it to the logger when destroyed.
class LogContextCapture {
public:
    LogContextCapture(Logger& logger, LogLevel level, const char* file, const char* function, int line,
                      const char* flag = "");
    ~LogContextCapture();
    LogContextCapture(const LogContextCapture&) = delete;
    LogContextCapture& operator=(const LogContextCapture&) = delete;

    template <typename T>
    LogContextCapture& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    Logger& logger_;
    LogContext context_;
    std::ostringstream stream_;
};

}  // namespace toolkit

#define MK_LOG(level) ::toolkit::LogContextCapture(::toolkit::getLogger(), level, __FILE__, __func__, __LINE__)
#define MK_TRACE MK_LOG(::toolkit::LTrace)
#define MK_DEBUG MK_LOG(::toolkit::LDebug)
#define MK_INFO MK_LOG(::toolkit::LInfo)
#define MK_WARN MK_LOG(::toolkit::LWarn)
#define MK_ERROR MK_LOG(::toolkit::LError)
