#pragma once

#include <time.h>

#include <string>

// Wall-clock time as numbers and text, in the local time zone. Safe from any thread.

long nowSeconds(long offset_s = 0);
// (seconds + offset_s) * 1000 + milliseconds.
long nowMs(long offset_s = 0);
long nowUs(long offset_s = 0);

// strftime of the local time of `ms` after every "%s" in the pattern was
// replaced by the three millisecond digits ("%F %T:%s" -> "2024-05-01 08:09:10:123").
std::string formatTimeMs(std::string pattern, long ms);
std::string formatNow(std::string pattern);
std::string formatTimeSec(std::string pattern, long seconds);
// formatNow("%F %T").
std::string nowString();

// The current local time with the date ("YYYY-M-D") and/or time ("h:m:s")
// found in the text replaced, each field only when in range.
time_t parseDateTime(const std::string& text);

// Prints a coloured debug line with the current time to standard output.
void debugPrint(const char* file, int line, const char* func, const char* text);

// "YYYY-MM-DD hh:mm:ss" or "YYYY/MM/DDThh:mm:ss" (date separators "-" or "/",
// a blank or "T" before the time) as local time. Anything else, a field out of
// range, or trailing text leaves it invalid.
class ParsedTime {
public:
    explicit ParsedTime(const std::string& text);
    bool valid() const { return t_ > 0; }
    time_t time() const { return t_; }

private:
    struct tm tm_ {};
    time_t t_ = 0;
};

// The ISO 8601 forms devices write: the ParsedTime forms, optionally followed by a fraction of a
// second (".123", ignored) and a zone ("Z", "+08:00", "+0800", "-05"). Without a zone the time is
// local. False (out untouched) for anything else or a field out of range.
bool parseIsoTime(const std::string& text, time_t* out);

// One instant as local date, time and date-time text.
class FormattedTime {
public:
    FormattedTime(time_t t, char separator);
    std::string date() const { return date_; }            // YYYY-MM-DD
    std::string time() const { return time_; }            // hh:mm:ss
    std::string date_time() const { return date_time_; }  // date, separator, time

private:
    std::string date_;
    std::string time_;
    std::string date_time_;
};
