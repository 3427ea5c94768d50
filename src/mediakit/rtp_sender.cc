#include "mediakit/rtp_sender.h"

#include <boost/asio/write.hpp>

#include <random>

#include "mediakit/ini.h"
#include "mediakit/logger.h"

namespace mediakit {
namespace detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

uint32_t random_u32() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return rng();
}

}  // namespace

RtpSender::RtpSender(toolkit::EventPoller::Ptr poller, std::weak_ptr<MediaSource> owner,
                     const std::string& ssrc_text, uint32_t ssrc, uint8_t payload_type, size_t bytes_per_sample,
                     uint32_t clock_rate)
    : poller_(std::move(poller)),
      ssrc_text_(ssrc_text),
      packetizer_(payload_type, ssrc, static_cast<uint16_t>(random_u32()), random_u32(),
                  static_cast<size_t>(configInt(Setting::kRtpMaxPayload)), bytes_per_sample, clock_rate),
      queue_limit_(static_cast<size_t>(configInt(Setting::kRtpSendQueueBytes))),
      owner_(std::move(owner)),
      acceptor_(poller_->io()),
      socket_(poller_->io()),
      close_timer_(poller_->io()) {}

RtpSender::~RtpSender() {
    if (dropped_bytes_ > 0) MK_WARN << "rtp sender " << ssrc_text_ << " dropped " << dropped_bytes_ << " bytes";
}

uint16_t RtpSender::start(const MediaSourceEvent::SendRtpArgs& args, toolkit::SockException* error) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(args.bind_ip.empty() ? "::" : args.bind_ip, ec);
    if (ec) {
        *error = toolkit::SockException(toolkit::SockException::kOther, "bad bind address " + args.bind_ip);
        return 0;
    }
    if (!args.peer_ip.empty()) {
        peer_ip_ = asio::ip::make_address(args.peer_ip, ec);
        if (ec) {
            *error = toolkit::SockException(toolkit::SockException::kOther, "bad peer address " + args.peer_ip);
            return 0;
        }
        if (peer_ip_.is_v6() && peer_ip_.to_v6().is_v4_mapped()) {
            peer_ip_ = peer_ip_.to_v6().to_v4();
        }
        peer_required_ = true;
    }
    tcp::endpoint ep(address, args.src_port);
    acceptor_.open(ep.protocol(), ec);
    if (ec && address.is_v6() && address.to_v6().is_unspecified()) {
        ep = tcp::endpoint(tcp::v4(), args.src_port);
        acceptor_.open(ep.protocol(), ec);
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) {
        *error = toolkit::SockException(toolkit::SockException::kOther, "listen failed: " + ec.message());
        acceptor_.close(ec);
        return 0;
    }
    const uint16_t port = acceptor_.local_endpoint(ec).port();
    auto self = shared_from_this();
    const uint32_t delay = args.close_delay_ms;
    poller_->async([self, delay] {
        if (self->ended()) return;
        self->close_timer_.expires_after(std::chrono::milliseconds(delay));
        self->close_timer_.async_wait([self](const boost::system::error_code& e) {
            if (e || self->connected_) return;
            self->finish(toolkit::SockException(toolkit::SockException::kTimeout, "nobody connected"));
        });
        self->accept();
    });
    return port;
}

void RtpSender::accept() {
    auto self = shared_from_this();
    acceptor_.async_accept(socket_, [self](const boost::system::error_code& ec) {
        if (self->ended()) return;
        if (ec) {
            self->finish(toolkit::SockException(toolkit::SockException::kOther, "accept: " + ec.message()));
            return;
        }
        boost::system::error_code ignored;
        if (self->peer_required_) {
            auto from = self->socket_.remote_endpoint(ignored).address();
            if (from.is_v6() && from.to_v6().is_v4_mapped()) from = from.to_v6().to_v4();
            if (ignored || from != self->peer_ip_) {
                // Not the peer this audio is for: it gets nothing, and the sender waits on.
                if (++self->refused_peers_ % 100 == 1) {
                    MK_WARN << "rtp sender " << self->ssrc_text_ << " refused a connection from "
                            << (ignored ? std::string("an unknown address") : from.to_string()) << ", "
                            << self->refused_peers_ << " so far";
                }
                self->socket_.close(ignored);
                self->accept();
                return;
            }
        }
        // One peer per sender: nobody else is listened for.
        self->acceptor_.close(ignored);
        self->close_timer_.cancel();
        self->socket_.set_option(tcp::no_delay(true), ignored);
        self->connected_ = true;
        MK_INFO << "rtp sender " << self->ssrc_text_ << " peer connected";
        self->readPeer();
    });
}

void RtpSender::readPeer() {
    // The peer may send RTCP or nothing at all; what it sends is read and dropped, and its closing
    // ends the sender.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(read_buf_), [self](const boost::system::error_code& ec, size_t) {
        if (self->ended()) return;
        if (ec) {
            self->finish(toolkit::SockException(toolkit::SockException::kEof, "peer closed: " + ec.message()));
            return;
        }
        self->readPeer();
    });
}

void RtpSender::input(const std::shared_ptr<const std::string>& frame) {
    if (poller_->isCurrentThread()) {
        send(*frame);
        return;
    }
    auto self = shared_from_this();
    poller_->async([self, frame] { self->send(*frame); });
}

void RtpSender::send(const std::string& frame) {
    if (!connected_ || ended()) return;
    std::string packets;
    packetizer_.packetize(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &packets,
                          RtpPacketizer::Clock::now());
    if (queued_bytes_ + packets.size() > queue_limit_) {
        // A peer that does not keep up loses audio rather than growing our memory; the sequence
        // numbers already moved on, so it sees the gap.
        dropped_bytes_ += packets.size();
        return;
    }
    queued_bytes_ += packets.size();
    queue_.push_back(std::move(packets));
    writeNext();
}

void RtpSender::writeNext() {
    if (writing_ || queue_.empty()) return;
    writing_buf_.clear();
    while (!queue_.empty()) {
        writing_buf_ += queue_.front();
        queue_.pop_front();
    }
    queued_bytes_ = writing_buf_.size();
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(writing_buf_), [self](const boost::system::error_code& ec, size_t n) {
        self->writing_ = false;
        self->queued_bytes_ -= std::min(n, self->queued_bytes_);
        if (self->ended()) return;
        if (ec) {
            self->finish(toolkit::SockException(toolkit::SockException::kOther, "write: " + ec.message()));
            return;
        }
        self->writeNext();
    });
}

void RtpSender::stop() {
    auto self = shared_from_this();
    poller_->async([self] { self->finish(toolkit::SockException(toolkit::SockException::kShutdown, "stopped")); });
}

void RtpSender::setOwner(std::weak_ptr<MediaSource> owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::move(owner);
}

bool RtpSender::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void RtpSender::finish(const toolkit::SockException& why) {
    std::weak_ptr<MediaSource> owner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        owner = owner_;
    }
    MK_INFO << "rtp sender " << ssrc_text_ << " ended: " << why.what;
    boost::system::error_code ignored;
    close_timer_.cancel();
    acceptor_.close(ignored);
    socket_.close(ignored);
    if (auto source = owner.lock()) source->onSenderEnded(this);
}

}  // namespace detail
}  // namespace mediakit
