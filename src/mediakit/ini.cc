/*
 * Keeps one process-wide table of string settings, filled from INI files or set one key at a time,
 * and reads numbers from it with fallbacks. parseIni flattens sections into dotted keys, and
 * loadIniConfig merges a file's keys into the table under g_mutex. configInt returns a stored
 * number or, when none parses, the built-in default for that key.
 */
#include "mediakit/ini.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mediakit {

namespace Setting {
// These are dotted names as parseIni makes them: max_payload_bytes under [rtp] sets
// kRtpMaxPayload.
const char kWebSocketMaxMessage[] = "websocket.max_message_bytes";
const char kWebSocketBytesPerSecond[] = "websocket.budget_bytes_per_second";
const char kWebSocketBurstBytes[] = "websocket.budget_burst_bytes";
const char kWebSocketManagerMs[] = "websocket.manager_interval_ms";
const char kWebSocketHandshakeMs[] = "websocket.handshake_timeout_ms";
const char kWebSocketMaxConnections[] = "websocket.max_connections";
const char kRtpMaxPayload[] = "rtp.max_payload_bytes";
const char kRtpSendQueueBytes[] = "rtp.send_queue_bytes";
const char kRtpMaxSendersPerSource[] = "rtp.max_senders_per_source";
}  // namespace Setting

namespace {

// The mutex and the table are allocated and never freed, so calls made while the program exits
// still find them.
std::mutex& g_mutex = *new std::mutex;
std::map<std::string, std::string>& settings() {
    static auto* s = new std::map<std::string, std::string>;
    return *s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A line of only whitespace trims to empty and is then skipped.
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::map<std::string, std::string> parseIni(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // Text after the first ']' is ignored, and a line with no ']' is skipped. "[]" puts
            // later keys back under no section.
            const auto close = line.find(']');
            if (close == std::string::npos) continue;
            section = trim(line.substr(1, close - 1));
            continue;
        }
        // The line is split at the first '=', so a value may itself hold '='. A later duplicate
        // key overwrites an earlier one.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        // For example, "max_message_bytes = 4096" under [websocket] is stored as
        // websocket.max_message_bytes with the value "4096".
        out[section.empty() ? key : section + "." + key] = trim(line.substr(eq + 1));
    }
    return out;
}

bool loadIniConfig(const std::string& path) {
    std::ifstream f(path);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return false;
    // The file is parsed before the lock is taken. Keys already set that the file lacks keep their
    // values.
    const auto parsed = parseIni(ss.str());
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& kv : parsed) settings()[kv.first] = kv.second;
    return true;
}

void setConfig(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    settings()[key] = value;
}

std::string getConfig(const std::string& key, const std::string& def) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = settings().find(key);
    return it == settings().end() ? def : it->second;
}

int64_t getConfigInt(const std::string& key, int64_t def) {
    const std::string v = getConfig(key, "");
    if (v.empty()) return def;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    // The whole value must be a base-10 number: "12abc", "0x10" or a number outside the range of
    // long long gives def.
    if (errno != 0 || end == v.c_str() || *end != '\0') return def;
    return n;
}

int64_t defaultConfigInt(const std::string& key) {
    static const std::map<std::string, int64_t> defaults = {
        {Setting::kWebSocketMaxMessage, 65536},   {Setting::kWebSocketBytesPerSecond, 32768},
        {Setting::kWebSocketBurstBytes, 262144},  {Setting::kWebSocketManagerMs, 2000},
        {Setting::kWebSocketHandshakeMs, 10000},  {Setting::kRtpMaxPayload, 320},
        {Setting::kRtpSendQueueBytes, 262144},    {Setting::kWebSocketMaxConnections, 4096},
        {Setting::kRtpMaxSendersPerSource, 8},
    };
    const auto it = defaults.find(key);
    // A key without a built-in default gets 0.
    return it == defaults.end() ? 0 : it->second;
}

// With websocket.max_message_bytes unset, or set to "abc", this returns 65536.
int64_t configInt(const std::string& key) { return getConfigInt(key, defaultConfigInt(key)); }

}  // namespace mediakit
