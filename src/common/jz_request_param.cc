#include "common/jz_request_param.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

long ParamHelper::get_long(const Map& map, const char* key, long def) {
    assert(key);
    auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return def;
    const char* begin = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    // strtol clamps an out-of-range value to LONG_MIN/LONG_MAX: that is not the number asked for.
    if (end != begin + it->second.size() || errno == ERANGE) return def;
    return v;
}

std::string ParamHelper::get_value(const Map& map, const char* key) {
    assert(key);
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}
