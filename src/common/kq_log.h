#pragma once

// House logging: three routes into glog, each writing one record per call
// whose text carries ANSI colours, a tag, the caller's file:line and function.
//   CGLOG_INFO("x=%d", x);                   printf style (KqHollines::cglog)
//   KQLOG_INFO << "x=" << x;                 stream style (KqLogWrapper)
//   API_LOG("Name[REQ]", &request);          a protobuf message as JSON, at VLOG(2)
//   API_LOG_GUARD(request, response);        request now, response at scope end
// All of them may be used from any thread at once.
//
// A value written into a record (a printf argument, anything streamed but a string literal) is data:
// its control characters and backslashes are escaped (common/kq_log/log_text.h), so no device, media
// server or caller can end a record or start one of its own. The format and the literals are the
// code's text and stay as written.

#include <cstring>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

// Each thread owns four 16 KiB format buffers; these return the calling
// thread's. kKqLogBufferSize - 1 is the vsnprintf limit, so texts are cut at
// kKqLogBufferSize - 2 characters.
constexpr int kKqLogBufferSize = 0x4000;
char* GetThreadBuffer();           // KqHollines::cglog
char* GetThreadVlogBuffer();       // KqHollines::cglog_vlog
char* GetThreadSipTraceBuffer();   // the SIP stack's trace callback
char* GetThreadFormatBuffer();     // stringFormat

class KqHollines {
public:
    enum LogLevel : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
    enum VLogLevel : int { kV0 = 0, kV1 = 1, kV2 = 2, kV3 = 3 };

    // One glog record at the level's severity (out-of-range levels log as
    // info); the formatted text (values escaped) is cut at 16382 characters.
    static void cglog(const std::string& file, const int& line, const std::string& func, LogLevel level,
                      const char* fmt, ...) __attribute__((format(printf, 5, 6)));
    // The same for callers whose file and function are literals (the macros): no string is built.
    static void cglog(const char* file, int line, const char* func, LogLevel level, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    // The verbose twin: a level outside 0..3 becomes 1; written at VLOG(level).
    static void cglog_vlog(const std::string& file, const int& line, const std::string& func, VLogLevel level,
                           const char* fmt, ...) __attribute__((format(printf, 5, 6)));
    // The current local time as "%F %T".
    static std::string getFormattedLocalTime();
};

namespace kq_log {
// The text of one KqLogWrapper record: what is streamed in is escaped as a value (log_text.h), what
// raw() appends is kept as written.
class RecordBuf : public std::streambuf {
public:
    void raw(const char* s, size_t n) { text_.append(s, n); }
    const std::string& text() const { return text_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    std::string text_;
};
}  // namespace kq_log

// One object per log line: collects the text and writes it as one record when
// destroyed. Levels 0-5 go to glog verbosity levels, 6 info, 7-9 warning,
// 10 error, 11-13 fatal.
class KqLogWrapper {
public:
    enum Level_e : int {
        kV0 = 0,
        kV1 = 1,
        kV2 = 2,
        kV3 = 3,
        kTrace = 4,   // VLOG(3)
        kDebug = 5,   // VLOG(2)
        kInfo = 6,
        kNotice = 7,  // warning
        kWarn = 8,
        kAlert = 9,   // warning
        kError = 10,
        kFatal = 11,
        kCrit = 12,
        kEmerg = 13,
    };

    KqLogWrapper(const std::string& file, const int& line, const std::string& func, Level_e level);
    ~KqLogWrapper();
    KqLogWrapper(const KqLogWrapper&) = delete;
    KqLogWrapper& operator=(const KqLogWrapper&) = delete;

    // A line whose verbosity level is off collects nothing. Values are written escaped
    // (common/kq_log/log_text.h): a CR or LF in a device's id does not end the record.
    template <typename V>
    KqLogWrapper& operator<<(const V& v) {
        if (line_) line_->stream << v;
        return *this;
    }
    KqLogWrapper& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (line_) line_->stream << manip;
        return *this;
    }
    // A string literal is the code's own text and is kept as written, line breaks included.
    template <size_t N>
    KqLogWrapper& operator<<(const char (&text)[N]) {
        if (line_) line_->buf.raw(text, strnlen(text, N));
        return *this;
    }
    // A char array that the code filled is a value like any other.
    template <size_t N>
    KqLogWrapper& operator<<(char (&text)[N]) {
        if (line_) line_->stream << static_cast<const char*>(text);
        return *this;
    }

private:
    struct Line {
        // Spelled out: a default member initializer would leave Line not default-constructible to
        // std::optional while KqLogWrapper is still incomplete (clang says so).
        Line() : stream(&buf) {}
        kq_log::RecordBuf buf;
        std::ostream stream;
    };
    Level_e level_;
    std::optional<Line> line_;  // empty when the line will not be written
};

// When glog's verbosity is at least 2, writes `message` (if not null) as
// pretty JSON at VLOG(2) under `label`; default-valued fields and empty arrays
// are printed, secrets (passwords, key material) masked.
void api_log(const std::string& file, const int& line, const std::string& func, const std::string& label,
             const google::protobuf::Message* message);

// Logs the request now and the response when the scope ends, unless clear()
// was called (a method whose response is filled later on another thread).
class ApiLogGuard {
public:
    ApiLogGuard(const std::string& file, const int& line, const std::string& func, const std::string& label,
                const google::protobuf::Message* request, const google::protobuf::Message* response);
    ~ApiLogGuard();
    ApiLogGuard(const ApiLogGuard&) = delete;
    ApiLogGuard& operator=(const ApiLogGuard&) = delete;

    void clear() { response_ = nullptr; }

private:
    std::string file_;
    int line_;
    std::string func_;
    std::string label_;
    const google::protobuf::Message* response_;
};

namespace google {
namespace base {
class Logger;
}
}  // namespace google

namespace kq_log {
// From now on the INFO records of CGLOG_INFO and KQLOG_INFO go straight to `info_file` (glog's INFO
// log file, or what stands in front of it), formatted as glog formats them, instead of through glog:
// a glog record takes glog's process-wide lock and the C library's time zone lock, which every
// logging thread then queues on. Records of other severities, and every record while glog is told to
// log to stderr too or to drop INFO, still go through glog. Only for a process that adds no glog
// LogSink (a sink would miss these records). nullptr: through glog again.
void write_info_records_to(google::base::Logger* info_file);
}  // namespace kq_log

// One info record "Loaded library: <name>" per entry.
void log_loaded_libraries(const std::vector<std::string>& names);
// Logs the sorted names of every object loaded in the process.
void log_runtime_dependencies();

#define CGLOG(level, fmt, ...) \
    KqHollines::cglog(__FILE__, __LINE__, __func__, (KqHollines::LogLevel)(level), fmt, ##__VA_ARGS__)
#define CGLOG_INFO(fmt, ...) CGLOG(KqHollines::kInfo, fmt, ##__VA_ARGS__)
#define CGLOG_WARN(fmt, ...) CGLOG(KqHollines::kWarning, fmt, ##__VA_ARGS__)
#define CGLOG_ERROR(fmt, ...) CGLOG(KqHollines::kError, fmt, ##__VA_ARGS__)
#define CGLOG_VLOG(level, fmt, ...) \
    KqHollines::cglog_vlog(__FILE__, __LINE__, __func__, (KqHollines::VLogLevel)(level), fmt, ##__VA_ARGS__)

#define KQLOG(level) KqLogWrapper(__FILE__, __LINE__, __func__, (KqLogWrapper::Level_e)(level))
#define KQLOG_DEBUG KQLOG(KqLogWrapper::kDebug)
#define KQLOG_INFO KQLOG(KqLogWrapper::kInfo)
#define KQLOG_NOTICE KQLOG(KqLogWrapper::kNotice)
#define KQLOG_WARN KQLOG(KqLogWrapper::kWarn)
#define KQLOG_ERROR KQLOG(KqLogWrapper::kError)

#define API_LOG(label, message) api_log(__FILE__, __LINE__, __func__, label, message)
// Declares `api_log_guard`, labelled with the calling function's name.
#define API_LOG_GUARD(request, response) \
    ApiLogGuard api_log_guard(__FILE__, __LINE__, __func__, __func__, request, response)
