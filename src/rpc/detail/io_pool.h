#pragma once

#include <boost/asio/io_context.hpp>

// The I/O threads shared by every server and channel of the process: one io_context per thread, so a
// connection placed on one context runs all its handlers on that thread without locks. Methods and
// `done` closures never run here (they go to runtime tasks). Created on first use, never destroyed.
namespace rpc::detail {

// The context for a new connection or acceptor (round robin). Safe from any thread.
boost::asio::io_context& next_io_context();

}  // namespace rpc::detail
