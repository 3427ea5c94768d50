/*
 * Reads the wall clock and formats and parses local date-time text. formatTimeMs is the single
 * formatter behind formatNow, formatTimeSec and nowString; it swaps "%s" for milliseconds before
 * strftime. ParsedTime and parseIsoTime share read_date_time, which checks every field, whereas
 * parseDateTime patches the current time with whatever fields it finds in range. FormattedTime
 * renders one instant as three texts at construction.
 */
#include "common/jz_time.h"

#include <sys/time.h>

#include <cstdio>
#include <regex>

long nowSeconds(long offset_s) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + offset_s;
}

long nowMs(long offset_s) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The offset is added to the seconds before scaling, so an offset of 60 gives a result 60000
    // ms later.
    return (tv.tv_sec + offset_s) * 1000 + tv.tv_usec / 1000;
}

long nowUs(long offset_s) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (tv.tv_sec + offset_s) * 1000000 + tv.tv_usec;
}

std::string formatTimeMs(std::string pattern, long ms) {
    char millis[8];
    snprintf(millis, sizeof(millis), "%03d", static_cast<int>(ms % 1000));
    // Stepping past the three inserted digits keeps them from being searched again.
    for (size_t pos = 0; (pos = pattern.find("%s", pos)) != std::string::npos; pos += 3) pattern.replace(pos, 2, millis);
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    char buf[256];
    // strftime returns 0 when the result does not fit in 256 bytes, which gives "".
    size_t n = strftime(buf, sizeof(buf), pattern.c_str(), &tm_local);
    return std::string(buf, n);
}

std::string formatNow(std::string pattern) { return formatTimeMs(std::move(pattern), nowMs(0)); }

std::string formatTimeSec(std::string pattern, long seconds) { return formatTimeMs(std::move(pattern), seconds * 1000); }

std::string nowString() { return formatNow("%F %T"); }

time_t parseDateTime(const std::string& text) {
    // Starting from now's fields means a text with only a time keeps today's date, and a text with
    // only a date keeps the current time of day.
    time_t now = static_cast<time_t>(nowSeconds(0));
    struct tm tm_v;
    localtime_r(&now, &tm_v);
    static const std::regex date_re("(\\d{4})-(\\d{1,2})-(\\d{1,2})");
    static const std::regex time_re("(\\d{1,2}):(\\d{1,2}):(\\d{1,2})");
    std::smatch m;
    if (std::regex_search(text, m, date_re)) {
        int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
        if (y >= 1900) tm_v.tm_year = y - 1900;
        if (mo >= 1 && mo <= 12) tm_v.tm_mon = mo - 1;
        if (d >= 1 && d <= 31) tm_v.tm_mday = d;
    }
    if (std::regex_search(text, m, time_re)) {
        int h = std::stoi(m[1]), mi = std::stoi(m[2]), s = std::stoi(m[3]);
        if (h >= 0 && h <= 23) tm_v.tm_hour = h;
        if (mi >= 0 && mi <= 59) tm_v.tm_min = mi;
        if (s >= 0 && s <= 59) tm_v.tm_sec = s;
    }
    // -1 lets mktime work out whether daylight saving applies.
    tm_v.tm_isdst = -1;
    return mktime(&tm_v);
}

void debugPrint(const char* file, int line, const char* func, const char* text) {
    printf("\033[36;40;1m[DEBUG %s:%d %s] => %s: %s\n\033[0m", file, line, func, text, formatNow("%F %T:%s").c_str());
}

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller checks the month is 1..12 before calling, since kDays has just twelve entries; a
    // century year is leap only when divisible by 400.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The date and time at the start of `text` ("YYYY-MM-DD hh:mm:ss", '-' or '/' between the date's
// fields, ' ' or 'T' before the time) as a local broken-down time, each field checked: mktime would
// silently normalise one out of range. `*end` is where the time ends in the text.
bool read_date_time(const std::string& text, struct tm* out, size_t* end) {
    int y, mo, d, h, mi, s;
    int consumed = -1;
    // Each %*[-/] or %*[ T] accepts a run of one or more of its characters, and %d skips leading
    // blanks. %n is stored only when the scan reaches the end of the format, so consumed stays -1
    // otherwise.
    if (sscanf(text.c_str(), "%d%*[-/]%d%*[-/]%d%*[ T]%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
        consumed < 0)
        return false;
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return false;
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
    *out = tm{};
    out->tm_year = y - 1900;
    out->tm_mon = mo - 1;
    out->tm_mday = d;
    out->tm_hour = h;
    out->tm_min = mi;
    out->tm_sec = s;
    out->tm_isdst = -1;
    *end = static_cast<size_t>(consumed);
    return true;
}

}  // namespace

ParsedTime::ParsedTime(const std::string& text) {
    // Trailing text means it was not a time of this form.
    struct tm fields;
    size_t end = 0;
    if (!read_date_time(text, &fields, &end) || end != text.size()) return;
    tm_ = fields;
    struct tm copy = tm_;
    // mktime normalises the struct it is given, so it works on a copy and tm_ keeps the fields as
    // parsed. On failure t_ stays 0 and valid() is false.
    time_t t = mktime(&copy);
    if (t != static_cast<time_t>(-1)) t_ = t;
}

bool parseIsoTime(const std::string& text, time_t* out) {
    struct tm tm_v;
    size_t i = 0;
    if (!read_date_time(text, &tm_v, &i)) return false;
    auto digit = [&text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        const size_t start = ++i;
        while (digit(i)) ++i;
        if (i == start) return false;
    }
    bool zoned = false;
    long offset_s = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        zoned = true;
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        const long sign = text[i] == '-' ? -1 : 1;
        ++i;
        if (!digit(i) || !digit(i + 1)) return false;
        long oh = (text[i] - '0') * 10 + (text[i + 1] - '0');
        long om = 0;
        i += 2;
        // The colon is optional, so "+08:00" and "+0800" both read 8 h, and "-05" gives minutes 0
        // and offset -18000.
        if (i < text.size() && text[i] == ':') ++i;
        if (digit(i) && digit(i + 1)) {
            om = (text[i] - '0') * 10 + (text[i + 1] - '0');
            i += 2;
        }
        if (oh > 23 || om > 59) return false;
        zoned = true;
        offset_s = sign * (oh * 3600 + om * 60);
    }
    if (i != text.size()) return false;
    // timegm reads the fields as UTC; subtracting the offset gives the instant. For 08:00 at
    // "+08:00", 28800 seconds are taken off, giving 00:00 UTC.
    time_t t = zoned ? timegm(&tm_v) - offset_s : mktime(&tm_v);
    if (t == static_cast<time_t>(-1)) return false;
    *out = t;
    return true;
}

FormattedTime::FormattedTime(time_t t, char separator) {
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday);
    date_ = buf;
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
    time_ = buf;
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d%c%02d:%02d:%02d", tm_local.tm_year + 1900, tm_local.tm_mon + 1,
             tm_local.tm_mday, separator, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
    date_time_ = buf;
}
