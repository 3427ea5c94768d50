#include "common/kq_log.h"

#include <link.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <glog/logging.h>

#include "common/pb_json.h"

namespace {

struct ThreadBuffers {
    char cglog[kKqLogBufferSize];
    char vlog[kKqLogBufferSize];
    char sip_trace[kKqLogBufferSize];
    char format[kKqLogBufferSize];
};

ThreadBuffers& thread_buffers() {
    static thread_local ThreadBuffers buffers;
    return buffers;
}

void write_vlog(int n, const std::string& text) {
    switch (n) {
        case 0: VLOG(0) << text; break;
        case 1: VLOG(1) << text; break;
        case 2: VLOG(2) << text; break;
        default: VLOG(3) << text; break;
    }
}

}  // namespace

char* GetThreadBuffer() { return thread_buffers().cglog; }
char* GetThreadVlogBuffer() { return thread_buffers().vlog; }
char* GetThreadSipTraceBuffer() { return thread_buffers().sip_trace; }
char* GetThreadFormatBuffer() { return thread_buffers().format; }

namespace {

// Writes one record straight into glog's message buffer: the colour and tag, the caller's position,
// the text already formatted into the thread's buffer, and the end of the colour.
void write_cglog(const char* file, size_t file_len, int line, const char* func, size_t func_len, int level,
                 const char* text, int text_len) {
    static const char* const kColours[] = {"32m", "33m", "31m", "31m"};
    char number[16];
    const int number_len = std::snprintf(number, sizeof(number), "%d", line);
    google::LogMessage message(__FILE__, __LINE__, static_cast<google::LogSeverity>(level));
    std::ostream& out = message.stream();
    out.write("\033[", 2).write(kColours[level], 3).write("KQLOG[ ", 7).write(file, file_len).put(':');
    out.write(number, number_len).write(" ]", 2).write(func, func_len).write("() => ", 6);
    out.write(text, text_len).write("\033[0m", 4);
}

void vcglog(const char* file, size_t file_len, int line, const char* func, size_t func_len, int level,
            const char* fmt, va_list ap) {
    if (level < KqHollines::kInfo || level > KqHollines::kFatal) level = KqHollines::kInfo;
    char* buf = GetThreadBuffer();
    int n = vsnprintf(buf, kKqLogBufferSize - 1, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    }
    write_cglog(file, file_len, line, func, func_len, level, buf, std::min(n, kKqLogBufferSize - 2));
}

}  // namespace

void KqHollines::cglog(const std::string& file, const int& line, const std::string& func, LogLevel level,
                       const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vcglog(file.data(), file.size(), line, func.data(), func.size(), level, fmt, ap);
    va_end(ap);
}

void KqHollines::cglog(const char* file, int line, const char* func, LogLevel level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vcglog(file, std::strlen(file), line, func, std::strlen(func), level, fmt, ap);
    va_end(ap);
}

void KqHollines::cglog_vlog(const std::string& file, const int& line, const std::string& func, VLogLevel level,
                            const char* fmt, ...) {
    int n_level = level;
    if (n_level < 0 || n_level > 3) n_level = 1;
    if (!VLOG_IS_ON(n_level)) return;
    char* buf = GetThreadVlogBuffer();
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, kKqLogBufferSize - 1, fmt, ap);
    va_end(ap);
    if (n < 0) buf[0] = '\0';

    std::string text("\033[");
    text.append(n_level == 3 ? "34m" : "36m").append("VLOG(").append(std::to_string(n_level)).append(")[ ");
    text.append(file).append(":").append(std::to_string(line)).append(" ]").append(func).append("() => ");
    text.append(buf).append("\033[0m");
    write_vlog(n_level, text);
}

std::string KqHollines::getFormattedLocalTime() {
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char buf[32];
    size_t n = strftime(buf, sizeof(buf), "%F %T", &tm_now);
    return std::string(buf, n);
}

namespace {

const char* wrapper_colour(int level) {
    switch (level) {
        case 4: return "37m";
        case 6: return "32m";
        case 7: return "34m";
        case 8: return "33m";
        case 10: case 11: case 12: case 13: return "31m";
        default: return "36m";
    }
}

// The verbosity level a wrapper level writes at; -1 for the severities that are always written.
int wrapper_vlog_level(int level) {
    switch (level) {
        case 0: case 1: case 2: case 3: return level;
        case 4: return 3;
        case 5: return 2;
        case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: return -1;
        default: return 3;
    }
}

}  // namespace

KqLogWrapper::KqLogWrapper(const std::string& file, const int& line, const std::string& func, Level_e level)
    : level_(level) {
    const int vlevel = wrapper_vlog_level(level);
    if (vlevel >= 0 && !VLOG_IS_ON(vlevel)) return;
    stream_.emplace();
    *stream_ << "\033[" << wrapper_colour(level) << "KQLOG[ " << file << ":" << line << " ] " << func << "() => ";
}

KqLogWrapper::~KqLogWrapper() {
    if (!stream_) return;
    *stream_ << "\033[0m";
    const int vlevel = wrapper_vlog_level(level_);
    if (vlevel >= 0) {
        write_vlog(vlevel, stream_->str());
        return;
    }
    switch (static_cast<int>(level_)) {
        case 6: LOG(INFO) << stream_->str(); break;
        case 7: case 8: case 9: LOG(WARNING) << stream_->str(); break;
        case 10: LOG(ERROR) << stream_->str(); break;
        default: LOG(FATAL) << stream_->str(); break;
    }
}

void api_log(const std::string& file, const int& line, const std::string& func, const std::string& label,
             const google::protobuf::Message* message) {
    if (!message || !VLOG_IS_ON(2)) return;
    PbJsonOptions opt;
    opt.always_print_primitive_fields = true;
    opt.pretty = true;
    opt.mask_secrets = true;
    std::string json;
    std::string error;
    if (!pb_to_json(*message, &json, opt, &error)) json = "<" + error + ">";
    VLOG(2) << "\033[36mAPILOG[ " << file << ":" << line << " ]" << func << "() => " << label << "\n\033[0m\033[32m"
            << json << "\033[0m";
}

ApiLogGuard::ApiLogGuard(const std::string& file, const int& line, const std::string& func, const std::string& label,
                         const google::protobuf::Message* request, const google::protobuf::Message* response)
    : file_(file), line_(line), func_(func), label_(label), response_(response) {
    if (request) api_log(file_, line_, func_, label_, request);
}

ApiLogGuard::~ApiLogGuard() {
    if (response_) api_log(file_, line_, func_, label_, response_);
}

void log_loaded_libraries(const std::vector<std::string>& names) {
    for (const auto& name : names) LOG(INFO) << "Loaded library: " << name;
}

void log_runtime_dependencies() {
    std::unordered_set<std::string> seen;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            static_cast<std::unordered_set<std::string>*>(data)->insert(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &seen);
    std::vector<std::string> names(seen.begin(), seen.end());
    std::sort(names.begin(), names.end());
    log_loaded_libraries(names);
}
