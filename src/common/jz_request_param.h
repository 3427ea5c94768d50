#pragma once

#include <string>

#include <google/protobuf/map.h>

// Typed reads from the string map of a request (query or parameters).
class ParamHelper {
public:
    using Map = google::protobuf::Map<std::string, std::string>;

    // The value as a base-10 long; `def` when absent, empty, not wholly a number or outside long.
    static long get_long(const Map& map, const char* key, long def);
    // A copy of the value, or "" when absent.
    static std::string get_value(const Map& map, const char* key);
};
