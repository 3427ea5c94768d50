// House logging for the SIP layer: printf-style records carrying the caller's file, line and function.
#ifndef AMB_SIP_SIP_LOG_H
#define AMB_SIP_SIP_LOG_H

#include <glog/logging.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace sip_log_detail {
// Temporary route until the house logger is available in common/.
inline void write(const char* file, int line, const char* func, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
inline void write(const char* file, int line, const char* func, int level, const char* fmt, ...) {
  thread_local char buf[16384];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, 0x3FFF, fmt, ap);
  va_end(ap);
  const char* colour = level == 1 ? "33m" : level >= 2 ? "31m" : "32m";
  std::string text = std::string("\033[") + colour + "KQLOG[ " + file + ":" + std::to_string(line) + " ]" + func +
                     "() => " + buf + "\033[0m";
  if (level == 1)
    LOG(WARNING) << text;
  else if (level >= 2)
    LOG(ERROR) << text;
  else
    LOG(INFO) << text;
}
}  // namespace sip_log_detail

#define SIP_LOG_INFO 0
#define SIP_LOG_WARN 1
#define SIP_LOG_ERROR 2
#define SIP_LOG(level, ...) ::sip_log_detail::write(__FILE__, __LINE__, __func__, level, __VA_ARGS__)

#endif
