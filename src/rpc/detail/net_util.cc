/*
 * Converts endpoints to text and splits "host:port" text back into its parts.
 */
#include "rpc/detail/net_util.h"

#include <charconv>

namespace rpc::detail {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    boost::asio::ip::address addr = ep.address();
    if (ep.port() == 0 && addr.is_unspecified()) return {};
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

bool split_host_port(const std::string& text, std::string* host, uint16_t* port) {
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        *host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // More than one ':' without brackets fails, so a bare IPv6 address such as "::1:80" is
        // rejected.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        *host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // `host` may already be written when false is returned.
    if (host->empty() || port_text.empty()) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars must consume the whole text, so "80x" or "-1" fail, and values too large fail by
    // range.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace rpc::detail
