#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace rpc::detail {

// "ip:port"; IPv4-mapped IPv6 addresses are shown as plain IPv4. Empty for an unset endpoint.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// Splits "host:port" (IPv6 as "[addr]:port"). False when the text is not of that form or the port is
// not a number in 1..65535.
bool split_host_port(const std::string& text, std::string* host, uint16_t* port);

}  // namespace rpc::detail
