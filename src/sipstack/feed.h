// sipstack::Feed: a Stack driven by hand, with bytes as its transport would read them and no socket.
//
// Fuzz targets and tests of the receive paths use it: a datagram or a piece of a TCP stream goes
// through the same framing, parsing, dispatch, timers and event publication as on a listening stack,
// on the calling thread, and what the stack would transmit is kept as text instead. The stack behaves
// as bound to 127.0.0.1:port; host names in messages are not looked up (each stands for 192.0.2.1).
//
// Thread safety: one thread (the one that made the Feed) feeds the stack and reads its events
// (Stack::wait_event); any thread may call the stack's public operations meanwhile.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sipstack/stack.h"

namespace sipstack {

class Feed {
public:
    // `stack` must never have listened, and must not listen while fed. It must outlive the Feed.
    Feed(Stack& stack, Transport transport, uint16_t port = 5060);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // One UDP datagram from `from` (CRLF keep-alives, a message, or anything at all), then one turn.
    void datagram(std::string_view bytes, const sockaddr_in& from);
    // A TCP connection accepted from `peer`; its id, or 0 when the stack's caps refused it.
    uint64_t accept(const sockaddr_in& peer);
    // Bytes read on connection conn, then the end of its stream when `closed`, then one turn. False
    // when the connection is gone afterwards (or was already): a framing error or the end closed it.
    bool stream(uint64_t conn, std::string_view bytes, bool closed);
    // Whether the peer of connection conn reads what the stack writes to it (at first it does). While it
    // does not, what is written waits in the stack's buffer, as when a socket's send buffer is full;
    // once it does again, it takes what waited (kept as sent, in order), then one turn. False when the
    // connection is gone afterwards (or was already).
    bool peer_reads(uint64_t conn, bool reads);
    // Lets `ms` pass for everything the stack has scheduled (every deadline moves that much closer),
    // then one turn: the retransmissions and time-outs due by then happen now.
    void advance(int64_t ms);

    // What the stack transmitted since the last call, in order: datagrams and TCP writes as texts.
    std::vector<std::string> take_sent();

private:
    Stack::Impl* im_;
    std::vector<std::string> sent_;
};

// "a.b.c.d" and port as a socket address (0.0.0.0 when the text is no IPv4 address).
sockaddr_in ipv4_address(const char* ip, uint16_t port);

}  // namespace sipstack
