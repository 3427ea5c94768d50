#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "mediakit/media_source.h"
#include "mediakit/poller.h"
#include "mediakit/rtp.h"
#include "mediakit/sock.h"

// A passive RTP-over-TCP sender: listens on a port, takes the first peer that connects (from the
// required address, when one is given) and no other, and sends it the audio frames handed in, as
// RFC 4571-framed RTP. It ends when the peer
// closes or fails, when nobody connected within the close delay, or when stopped; then it tells the
// source that owns it at that moment. Its socket work runs on its poller; input, stop and owner
// changes are safe from any thread.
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
    void readPeer();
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
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer close_timer_;
    bool connected_ = false;
    bool writing_ = false;
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    std::string writing_buf_;
    char read_buf_[2048];
    uint64_t dropped_bytes_ = 0;
    // Set at start: the only address a peer is taken from (unspecified: any).
    boost::asio::ip::address peer_ip_;
    bool peer_required_ = false;
    uint64_t refused_peers_ = 0;
};

}  // namespace detail
}  // namespace mediakit
