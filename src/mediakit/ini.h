#pragma once

#include <cstdint>
#include <map>
#include <string>

// The media library's settings: "section.key" -> value, read from an ini file. Every setting has a
// built-in default, so a missing file changes nothing. Safe from any thread; a setting is read when
// the object that uses it is made (a server when it starts, a sender when it starts).
namespace mediakit {

// Settings the library reads, with their defaults.
namespace Setting {
// Largest websocket message a connection may send; a bigger one closes that connection (bytes).
extern const char kWebSocketMaxMessage[];        // "websocket.max_message_bytes", 65536
// Bytes a connection may send per second on average, and the burst above that average it may use;
// beyond them the connection is closed. 0 turns the budget off.
extern const char kWebSocketBytesPerSecond[];    // "websocket.budget_bytes_per_second", 32768
extern const char kWebSocketBurstBytes[];        // "websocket.budget_burst_bytes", 262144
// Period of each connection's idle tick (Session::onManager), ms.
extern const char kWebSocketManagerMs[];         // "websocket.manager_interval_ms", 2000
// Time an upgrade request may take to arrive whole, ms.
extern const char kWebSocketHandshakeMs[];       // "websocket.handshake_timeout_ms", 10000
// Connections a websocket server holds at once, upgraded or still waiting for their request; one
// accepted beyond it is closed at once.
extern const char kWebSocketMaxConnections[];    // "websocket.max_connections", 4096
// Largest RTP payload; longer frames are cut into several packets (bytes).
extern const char kRtpMaxPayload[];              // "rtp.max_payload_bytes", 320
// Bytes an RTP sender may hold for a peer that reads too slowly; packets beyond are dropped.
extern const char kRtpSendQueueBytes[];          // "rtp.send_queue_bytes", 262144
// RTP senders one source may have at once (listening or connected); starting one more fails.
extern const char kRtpMaxSendersPerSource[];     // "rtp.max_senders_per_source", 8
}  // namespace Setting

// Parses ini text: "[section]" lines, "key=value" lines (blanks around both trimmed), comments from
// ';' or '#' at the start of a line. Keys before any section have no prefix. Malformed lines are
// skipped.
std::map<std::string, std::string> parseIni(const std::string& text);

// Merges the settings of the file into the process settings. false when the file cannot be read
// (the settings stay as they were).
bool loadIniConfig(const std::string& path);

void setConfig(const std::string& key, const std::string& value);
// The setting, or `def` when it is not set.
std::string getConfig(const std::string& key, const std::string& def);
// The setting as a whole decimal number, or `def` when it is not set or not a number.
int64_t getConfigInt(const std::string& key, int64_t def);
// Built-in default of one of the settings above (0 for an unknown key).
int64_t defaultConfigInt(const std::string& key);
// getConfigInt with the built-in default.
int64_t configInt(const std::string& key);

}  // namespace mediakit
