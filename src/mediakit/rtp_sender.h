#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/media_source.h"
#include "mediakit/poller.h"
#include "mediakit/rtp.h"
#include "mediakit/sock.h"

// A passive RTP-over-TCP sender: listens on a port for its whole life and sends the audio frames
// handed in, as RFC 4571-framed RTP, to one peer at a time. A peer is taken only from the allowed
// addresses (any when none are given); one that connects while another is connected replaces it, so
// a peer whose connection broke (or went silently half-open) can come back. Audio that comes while
// no peer is connected is dropped. The sender ends when it has had no peer for the close delay, or
// when stopped; then it tells the source that owns it at that moment. Its socket work runs on its
// poller; input, stop and owner changes are safe from any thread.
namespace mediakit {
namespace detail {

class RtpSender : public std::enable_shared_from_this<RtpSender> {
public:
    RtpSender(toolkit::EventPoller::Ptr poller, std::weak_ptr<MediaSource> owner, const std::string& ssrc_text,
              uint32_t ssrc, uint8_t payload_type, size_t bytes_per_sample, uint32_t clock_rate);
    ~RtpSender();

    // Binds and listens. The local port, or 0 with *error set.
    uint16_t start(const MediaSourceEvent::SendRtpArgs& args, toolkit::SockException* error);
    void input(const std::shared_ptr<const std::string>& frame);
    void stop();
    void setOwner(std::weak_ptr<MediaSource> owner);
    const std::string& ssrc() const { return ssrc_text_; }
    bool ended() const;

private:
    void accept();
    bool allowed(const boost::asio::ip::address& from) const;
    void takePeer();
    void readPeer(const std::shared_ptr<boost::asio::ip::tcp::socket>& peer);
    // The current peer went: wait for another one for the close delay.
    void losePeer(const std::string& why);
    void waitForPeer();
    void send(const std::string& frame);
    void writeNext();
    void finish(const toolkit::SockException& why);

    toolkit::EventPoller::Ptr poller_;
    std::string ssrc_text_;
    RtpPacketizer packetizer_;
    size_t queue_limit_;
    mutable std::mutex mutex_;  // owner_ and ended_
    std::weak_ptr<MediaSource> owner_;
    bool ended_ = false;
    // Poller thread only.
    boost::asio::ip::tcp::acceptor acceptor_;
    // The peer's socket, null while there is none. Each peer gets a socket object of its own, which
    // its reads and writes hold: those still under way when it goes finish on it, never on the next.
    std::shared_ptr<boost::asio::ip::tcp::socket> peer_;
    boost::asio::ip::tcp::socket incoming_;  // the connection being accepted
    boost::asio::steady_timer close_timer_;
    uint64_t wait_gen_ = 0;  // a wait that is over does nothing when its timer fires late
    // A write may still be under way on a gone peer's socket; the next one waits for it to finish.
    bool writing_ = false;
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    std::string writing_buf_;
    char read_buf_[2048];
    uint64_t dropped_bytes_ = 0;
    uint32_t close_delay_ms_ = 0;
    std::function<void(bool)> on_peer_;
    // Set at start: the only addresses a peer is taken from (none: any).
    std::vector<boost::asio::ip::address> peer_ips_;
    uint64_t refused_peers_ = 0;
};

}  // namespace detail
}  // namespace mediakit
