/*
 * Sets the flag defaults of the server's limits, builds ServerOptions from those flags, and parses
 * the per-method limit text. The ServerOptions constructor copies each flag's value when an
 * options object is built, so a later change to a flag does not reach an object that already
 * exists. parse_method_limits splits its text on commas, trims each item with trim, and fills a
 * map from the name before '=' to its number.
 */
#include "rpc/detail/server_limits.h"

#include <gflags/gflags.h>

#include <cctype>

#include "rpc/server.h"

// Defaults of the server's limits. The figures behind them are in bench/README.md (rpc_bench).
DEFINE_int32(rpc_max_concurrency, 8192,
             "calls accepted and not yet answered on the whole RPC server; past it calls are refused at once "
             "(error 2004 / HTTP 503); <= 0: no limit");
DEFINE_string(rpc_method_max_concurrency, "",
              "per-method concurrency limits of the RPC server: \"Service.Method=N, Service.Method=N\"");
DEFINE_int32(rpc_http_max_queue_ms, 500,
             "an HTTP call that waited longer than this before its method could start is answered 503; <= 0: no limit");
DEFINE_int32(rpc_max_read_lag_ms, 20,
             "a connection whose socket the RPC server has not emptied for this long has the calls read from it "
             "refused at once (error 2004 / HTTP 503) until it catches up; <= 0: no limit");
DEFINE_int32(rpc_http_head_timeout_ms, 10000,
             "an HTTP request head (request line and headers) not received whole within this many ms of its first "
             "byte closes its RPC connection; <= 0: no limit");
DEFINE_int32(rpc_max_unanswered_per_connection, 1024,
             "requests read and not yet answered per RPC connection; at this many the connection is not read "
             "until answers leave");
DEFINE_int64(rpc_max_unwritten_bytes_per_connection, 4 << 20,
             "bytes of answers not yet written per RPC connection; past this the connection is not read until "
             "its peer reads");
DEFINE_int32(rpc_max_connections, 16384,
             "RPC connections open at once; the excess is accepted and closed at once; <= 0: no limit. The "
             "gateway holds its port to a quarter of the process's open-file limit whatever this says");
DEFINE_int32(rpc_listen_backlog, 4096, "listen backlog of the RPC port (capped by net.core.somaxconn)");

namespace rpc {

ServerOptions::ServerOptions()
    : max_concurrency(FLAGS_rpc_max_concurrency),
      method_max_concurrency(FLAGS_rpc_method_max_concurrency),
      http_max_queue_ms(FLAGS_rpc_http_max_queue_ms),
      max_read_lag_ms(FLAGS_rpc_max_read_lag_ms),
      http_head_timeout_ms(FLAGS_rpc_http_head_timeout_ms),
      max_unanswered_per_connection(FLAGS_rpc_max_unanswered_per_connection),
      max_unwritten_bytes_per_connection(FLAGS_rpc_max_unwritten_bytes_per_connection),
      max_connections(FLAGS_rpc_max_connections),
      listen_backlog(FLAGS_rpc_listen_backlog) {}

namespace detail {

namespace {

// Strips blanks from both ends without copying, so the result points into the caller's storage;
// the cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

bool parse_method_limits(std::string_view text, std::map<std::string, int>* out, std::string* error) {
    // The map is cleared first, so on failure it still holds the items parsed before the bad one.
    out->clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        // After the last item the rest becomes empty and ends the loop; for "a.B=1," the rest
        // after the comma is empty, so a trailing comma adds no item.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // An empty item is allowed only as the last one: "a.B=1, " ends here, while "a.B=1,,c.D=2"
        // fails because "c.D=2" follows the empty item.
        if (item.empty()) {
            if (!trim(text).empty()) {
                *error = "empty item before \"" + std::string(trim(text)) + "\"";
                return false;
            }
            break;
        }
        const size_t eq = item.find('=');
        const std::string_view name = trim(item.substr(0, eq));
        const size_t dot = name.rfind('.');
        // The name needs a '.' with text on both sides, and the last '.' counts, so
        // "pkg.Svc.Get=4" passes. "Get=4", ".Get=4", "Svc.=4" and an item with no '=' all fail.
        if (eq == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
            *error = "\"" + std::string(item) + "\" is not Service.Method=N";
            return false;
        }
        const std::string_view number = trim(item.substr(eq + 1));
        long long n = 0;
        // At most nine digits keeps n below 10^9, inside int, so the cast at the emplace cannot
        // overflow; a sign, as in "-1" or "+2", fails the digit check.
        if (number.empty() || number.size() > 9) {
            *error = "bad limit in \"" + std::string(item) + "\"";
            return false;
        }
        for (char c : number) {
            if (c < '0' || c > '9') {
                *error = "bad limit in \"" + std::string(item) + "\"";
                return false;
            }
            n = n * 10 + (c - '0');
        }
        // Names are compared after trimming, so "a.B=1, a.B =2" counts as given twice.
        if (!out->emplace(std::string(name), static_cast<int>(n)).second) {
            *error = "\"" + std::string(name) + "\" given twice";
            return false;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace rpc
