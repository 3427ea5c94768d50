/*
 * Connects the KqHollines, KqLogWrapper and ApiLogGuard logging front ends to glog. Printf-style
 * text is formatted and escaped into per-thread buffers, wrapped in a coloured tag with the
 * caller's file, line and function, and logged at a glog severity or verbosity level. INFO records
 * may skip glog's LogMessage and be built here in glog's record layout, then handed straight to
 * the logger registered through kq_log::write_info_records_to. Protobuf messages are logged as
 * JSON at verbosity 2, and the shared objects loaded into the process can be listed at INFO.
 */
#include "common/kq_log.h"

#include <link.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include <glog/logging.h>

#include "common/kq_log/log_text.h"
#include "common/pb_json.h"

namespace {

// Each getter below returns a different buffer, so formatting one kind of record on a thread
// leaves the others' text alone.
struct ThreadBuffers {
    char cglog[kKqLogBufferSize];
    char vlog[kKqLogBufferSize];
    char sip_trace[kKqLogBufferSize];
    char format[kKqLogBufferSize];
};

ThreadBuffers& thread_buffers() {
    // Constructed on first use in each thread; a pointer into it is valid only on that thread and
    // only while the thread lives.
    static thread_local ThreadBuffers buffers;
    return buffers;
}

void write_vlog(int n, const std::string& text) {
    // Levels 0 to 2 log at their own level; 3, anything higher and any negative level log at 3.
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

// Null until write_info_records_to stores a logger; the release store pairs with the acquire load
// in direct_info_file, so a reader that sees the pointer also sees the logger's setup.
std::atomic<google::base::Logger*> g_info_file{nullptr};

const char* this_file_name() {
    // Computed once: the part of __FILE__ after its last slash, or all of it when there is none (a
    // path ending in "/kq_log.cc" gives "kq_log.cc").
    static const char* const name = [] {
        const char* slash = std::strrchr(__FILE__, '/');
        return slash ? slash + 1 : __FILE__;
    }();
    return name;
}

// The INFO file's logger when an INFO record may skip glog (see kq_log::write_info_records_to);
// checked per record, so that flags changed later still route records through glog.
google::base::Logger* direct_info_file() {
    google::base::Logger* file = g_info_file.load(std::memory_order_acquire);
    // Null whenever an INFO record would also reach stderr, or INFO is below minloglevel, because
    // the direct path writes only to the file.
    if (!file || FLAGS_logtostderr || FLAGS_alsologtostderr || FLAGS_stderrthreshold <= google::GLOG_INFO ||
        FLAGS_minloglevel > google::GLOG_INFO)
        return nullptr;
    return file;
}

// One INFO record as glog writes it ("Iyyyymmdd hh:mm:ss.uuuuuu threadid file:line] text\n"), handed
// to the INFO file's logger, which copies it. `parts` make up the text. The date and time are broken
// down once a second per thread, so no lock is taken for them on most records.
void write_info_record(google::base::Logger* file, int line, std::initializer_list<std::string_view> parts) {
    struct Clock {
        time_t second = -1;
        char date_time[32] = {};  // "Iyyyymmdd hh:mm:ss." for `second`
        size_t date_time_len = 0;
        unsigned tid = 0;
    };
    thread_local Clock clock;
    thread_local std::string record;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != clock.second) {
        tm t{};
        if (FLAGS_log_utc_time) {
            gmtime_r(&now.tv_sec, &t);
        } else {
            localtime_r(&now.tv_sec, &t);
        }
        char year[16] = "";
        if (FLAGS_log_year_in_prefix) std::snprintf(year, sizeof(year), "%04d", 1900 + t.tm_year);
        // With log_year_in_prefix the year's four digits follow the 'I'; otherwise the prefix
        // starts at the month.
        const int n = std::snprintf(clock.date_time, sizeof(clock.date_time), "I%s%02d%02d %02d:%02d:%02d.", year,
                                    1 + t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // snprintf returns the length it wanted, not what it wrote, so the length is capped at the
        // buffer minus its NUL; a negative result leaves an empty prefix.
        clock.date_time_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(clock.date_time) - 1) : 0;
        clock.second = now.tv_sec;
    }
    // Zero means not yet looked up; the id is read once per thread.
    if (clock.tid == 0) clock.tid = static_cast<unsigned>(gettid());
    record.assign(clock.date_time, clock.date_time_len);
    if (FLAGS_log_prefix) {
        char rest[64];
        // Microseconds come from the nanoseconds, zero-padded to six digits: 123456789 ns gives
        // "123456".
        const int n = std::snprintf(rest, sizeof(rest), "%06ld %5u %s:%d] ", now.tv_nsec / 1000, clock.tid,
                                    this_file_name(), line);
        if (n > 0) record.append(rest, std::min(static_cast<size_t>(n), sizeof(rest) - 1));
    } else {
        // Without log_prefix this also drops the date and time, so the record is the text alone.
        record.clear();
    }
    for (std::string_view part : parts) record.append(part);
    // Every record ends in exactly the newline it brought or one added here; an empty text becomes
    // a lone newline.
    if (record.empty() || record.back() != '\n') record.push_back('\n');
    file->Write(false, now.tv_sec, record.data(), record.size());
    // A burst's long record is not kept by every thread for ever.
    if (record.capacity() > kKqLogBufferSize * 2) std::string().swap(record);
}

// Writes one record straight into glog's message buffer: the colour and tag, the caller's position,
// the text already formatted into the thread's buffer, and the end of the colour.
void write_cglog(const char* file, size_t file_len, int line, const char* func, size_t func_len, int level,
                 const char* text, int text_len) {
    // Indexed by the level, which vcglog keeps between kInfo and kFatal.
    static const char* const kColours[] = {"32m", "33m", "31m", "31m"};
    char number[16];
    const int number_len = std::snprintf(number, sizeof(number), "%d", line);
    if (level == KqHollines::kInfo) {
        if (google::base::Logger* info_file = direct_info_file()) {
            // __LINE__ of this file, so the prefix names the same place as the LogMessage below
            // would.
            write_info_record(info_file, __LINE__,
                              {std::string_view("\033[32mKQLOG[ ", 12), std::string_view(file, file_len), ":",
                               std::string_view(number, static_cast<size_t>(number_len)), " ]",
                               std::string_view(func, func_len), "() => ",
                               std::string_view(text, static_cast<size_t>(text_len)), "\033[0m"});
            return;
        }
    }
    // The record is emitted when `message` is destroyed at the end of this function; for a fatal
    // level glog aborts there.
    google::LogMessage message(__FILE__, __LINE__, static_cast<google::LogSeverity>(level));
    std::ostream& out = message.stream();
    // The lengths passed are exact: 3 for each colour code, 7 for "KQLOG[ ".
    out.write("\033[", 2).write(kColours[level], 3).write("KQLOG[ ", 7).write(file, file_len).put(':');
    out.write(number, number_len).write(" ]", 2).write(func, func_len).write("() => ", 6);
    out.write(text, text_len).write("\033[0m", 4);
}

void vcglog(const char* file, size_t file_len, int line, const char* func, size_t func_len, int level,
            const char* fmt, va_list ap) {
    // Levels outside kInfo..kFatal are logged as info.
    if (level < KqHollines::kInfo || level > KqHollines::kFatal) level = KqHollines::kInfo;
    char* buf = GetThreadBuffer();
    // The returned length excludes the NUL, and the text is cut only between whole characters and
    // escapes.
    const size_t n = kq_log::format_escaped(buf, kKqLogBufferSize - 1, fmt, ap);
    write_cglog(file, file_len, line, func, func_len, level, buf, static_cast<int>(n));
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
    // Unlike write_vlog, out-of-range levels log at 1; the check comes before formatting, so a
    // disabled level costs no formatting.
    if (n_level < 0 || n_level > 3) n_level = 1;
    if (!VLOG_IS_ON(n_level)) return;
    char* buf = GetThreadVlogBuffer();
    va_list ap;
    va_start(ap, fmt);
    kq_log::format_escaped(buf, kKqLogBufferSize - 1, fmt, ap);
    va_end(ap);

    std::string text("\033[");
    text.append(n_level == 3 ? "34m" : "36m").append("VLOG(").append(std::to_string(n_level)).append(")[ ");
    text.append(file).append(":").append(std::to_string(line)).append(" ]").append(func).append("() => ");
    // Appended up to the NUL that format_escaped always writes.
    text.append(buf).append("\033[0m");
    write_vlog(n_level, text);
}

void kq_log::write_info_records_to(google::base::Logger* info_file) {
    // A later call replaces the logger; storing null sends INFO records through glog again.
    g_info_file.store(info_file, std::memory_order_release);
}

std::string KqHollines::getFormattedLocalTime() {
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char buf[32];
    // "%F %T" gives a 19-character date and time; strftime returns 0 when the result does not fit,
    // which yields an empty string.
    size_t n = strftime(buf, sizeof(buf), "%F %T", &tm_now);
    return std::string(buf, n);
}

namespace {

const char* wrapper_colour(int level) {
    // Levels not listed here are cyan.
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

std::streamsize kq_log::RecordBuf::xsputn(const char* s, std::streamsize n) {
    // Every chunk the stream hands over is escaped as it arrives; returning n tells the stream all
    // of it was taken.
    append_escaped(text_, std::string_view(s, static_cast<size_t>(n)));
    return n;
}

kq_log::RecordBuf::int_type kq_log::RecordBuf::overflow(int_type c) {
    // An end-of-file argument adds nothing and reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    append_escaped(text_, std::string_view(&ch, 1));
    return c;
}

KqLogWrapper::KqLogWrapper(const std::string& file, const int& line, const std::string& func, Level_e level)
    : level_(level) {
    const int vlevel = wrapper_vlog_level(level);
    // A disabled verbosity leaves line_ empty, and the destructor then writes nothing.
    if (vlevel >= 0 && !VLOG_IS_ON(vlevel)) return;
    line_.emplace();
    const std::string number = std::to_string(line);
    for (std::string_view part : {std::string_view("\033["), std::string_view(wrapper_colour(level)),
                                  std::string_view("KQLOG[ "), std::string_view(file), std::string_view(":"),
                                  std::string_view(number), std::string_view(" ] "), std::string_view(func),
                                  std::string_view("() => ")})
        line_->buf.raw(part.data(), part.size());
}

KqLogWrapper::~KqLogWrapper() {
    if (!line_) return;
    // The colour reset goes in last, after everything streamed.
    line_->buf.raw("\033[0m", 4);
    const std::string& text = line_->buf.text();
    const int vlevel = wrapper_vlog_level(level_);
    if (vlevel >= 0) {
        write_vlog(vlevel, text);
        return;
    }
    // Only levels 6 to 13 reach here, since wrapper_vlog_level gives -1 for those alone.
    switch (static_cast<int>(level_)) {
        case 6:
            // The direct INFO path, on the same conditions as in write_cglog.
            if (google::base::Logger* info_file = direct_info_file()) {
                write_info_record(info_file, __LINE__, {text});
                break;
            }
            LOG(INFO) << text;
            break;
        case 7: case 8: case 9: LOG(WARNING) << text; break;
        case 10: LOG(ERROR) << text; break;
        // Levels 11 to 13 land here, and glog aborts after writing them.
        default: LOG(FATAL) << text; break;
    }
}

void api_log(const std::string& file, const int& line, const std::string& func, const std::string& label,
             const google::protobuf::Message* message) {
    // A null message or disabled verbosity returns before any JSON conversion.
    if (!message || !VLOG_IS_ON(2)) return;
    PbJsonOptions opt;
    opt.always_print_primitive_fields = true;
    opt.pretty = true;
    opt.mask_secrets = true;
    std::string json;
    std::string error;
    // On failure the error text, in angle brackets, takes the JSON's place.
    if (!pb_to_json(*message, &json, opt, &error)) json = "<" + error + ">";
    VLOG(2) << "\033[36mAPILOG[ " << file << ":" << line << " ]" << func << "() => " << label << "\n\033[0m\033[32m"
            << json << "\033[0m";
}

ApiLogGuard::ApiLogGuard(const std::string& file, const int& line, const std::string& func, const std::string& label,
                         const google::protobuf::Message* request, const google::protobuf::Message* response)
    : file_(file), line_(line), func_(func), label_(label), response_(response) {
    // The request is logged now, while the response pointer is kept and read only at destruction,
    // so what was filled in during the scope is logged.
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
            // A null name is stored as an empty string; the set drops names seen twice.
            static_cast<std::unordered_set<std::string>*>(data)->insert(info->dlpi_name ? info->dlpi_name : "");
            // Returning 0 keeps dl_iterate_phdr going over every loaded object.
            return 0;
        },
        &seen);
    std::vector<std::string> names(seen.begin(), seen.end());
    // Sorted so the listing has the same order from run to run.
    std::sort(names.begin(), names.end());
    log_loaded_libraries(names);
}
