/*
 * Runs an RtpSender on its poller. start binds and listens on the caller's thread, then queues the
 * first close-delay wait and the accept loop onto the poller. An accepted connection from an
 * allowed address becomes the single peer. The peer is read only so that its closing is noticed,
 * while frames are packetized, queued up to a byte limit and written in batches, one write at a
 * time. Losing the peer restarts the close-delay wait, and if that wait ends with no peer the
 * sender ends; wait_gen_ makes stale wakeups do nothing. finish runs once, closes every socket and
 * reports to whichever owner is set at that moment.
 */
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

// Each thread has its own generator, seeded once, so senders on different threads never share its
// state. It supplies the random first sequence number and first timestamp.
uint32_t random_u32() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return rng();
}

// An IPv4 client reaching an IPv6 socket can appear as a v4-mapped address. Turning it back into
// IPv4 lets it compare equal to an allowed address written as plain IPv4.
asio::ip::address unmapped(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4();
    return a;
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
      incoming_(poller_->io()),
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
    // A single unparsable peer address fails start before any socket is opened.
    for (const auto& text : args.peer_ips) {
        const auto ip = asio::ip::make_address(text, ec);
        if (ec) {
            *error = toolkit::SockException(toolkit::SockException::kOther, "bad peer address " + text);
            return 0;
        }
        peer_ips_.push_back(unmapped(ip));
    }
    close_delay_ms_ = args.close_delay_ms;
    on_peer_ = args.on_peer;
    tcp::endpoint ep(address, args.src_port);
    acceptor_.open(ep.protocol(), ec);
    // An empty bind_ip means the IPv6 unspecified address. If that protocol cannot be opened, the
    // IPv4 any address on the same port is tried instead.
    if (ec && address.is_v6() && address.to_v6().is_unspecified()) {
        ep = tcp::endpoint(tcp::v4(), args.src_port);
        acceptor_.open(ep.protocol(), ec);
    }
    // Each step runs only if all the steps before it succeeded, so ec holds the first failure; the
    // acceptor is then closed and the failure reported.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(4, ec);
    if (ec) {
        *error = toolkit::SockException(toolkit::SockException::kOther, "listen failed: " + ec.message());
        acceptor_.close(ec);
        return 0;
    }
    // With src_port 0 the system chooses the port, and local_endpoint reports it so the caller
    // learns what was bound.
    const uint16_t port = acceptor_.local_endpoint(ec).port();
    auto self = shared_from_this();
    // The first wait and the accept loop run on the poller, where all socket work happens. If a
    // stop was queued before this task, ended() is already true here and nothing starts.
    poller_->async([self] {
        if (self->ended()) return;
        self->waitForPeer();
        self->accept();
    });
    return port;
}

bool RtpSender::allowed(const asio::ip::address& from) const {
    // An empty list admits any address. Otherwise the address must match one entry exactly, with
    // v4-mapped forms unmapped on both sides.
    if (peer_ips_.empty()) return true;
    for (const auto& ip : peer_ips_) {
        if (ip == from) return true;
    }
    return false;
}

void RtpSender::accept() {
    auto self = shared_from_this();
    // incoming_ is reused for every accept. That is why takePeer moves it into a socket of its own
    // before the next accept begins.
    acceptor_.async_accept(incoming_, [self](const boost::system::error_code& ec) {
        if (self->ended()) return;
        if (ec) {
            self->finish(toolkit::SockException(toolkit::SockException::kOther, "accept: " + ec.message()));
            return;
        }
        boost::system::error_code ignored;
        const auto from = unmapped(self->incoming_.remote_endpoint(ignored).address());
        // A remote_endpoint that cannot be read counts as a refusal too.
        if (ignored || !self->allowed(from)) {
            // Not a peer this audio is for: it gets nothing, and the sender waits on.
            if (++self->refused_peers_ % 100 == 1) {
                MK_WARN << "rtp sender " << self->ssrc_text_ << " refused a connection from "
                        << (ignored ? std::string("an unknown address") : from.to_string()) << ", "
                        << self->refused_peers_ << " so far";
            }
            self->incoming_.close(ignored);
        } else {
            self->takePeer();
        }
        // The loop rearms after every connection, taken or refused; only an accept error or the
        // sender's end stops it.
        self->accept();
    });
}

// Bumping wait_gen_ and canceling the timer makes any close-delay wait already under way do
// nothing. Reads on the new peer start before on_peer_(true), so its closing is noticed.
// on_peer_(true) fires only when there was no peer before, never when one peer replaces another.
void RtpSender::takePeer() {
    boost::system::error_code ignored;
    const bool had_peer = peer_ != nullptr;
    if (had_peer) {
        // One peer at a time: a peer that connects again (its old connection may be half-open on our
        // side) is the one that gets the audio.
        peer_->close(ignored);
        MK_INFO << "rtp sender " << ssrc_text_ << " peer replaced by a new connection";
    } else {
        MK_INFO << "rtp sender " << ssrc_text_ << " peer connected";
    }
    peer_ = std::make_shared<tcp::socket>(std::move(incoming_));
    peer_->set_option(tcp::no_delay(true), ignored);
    ++wait_gen_;
    close_timer_.cancel();
    // The new peer starts at a packet boundary.
    queue_.clear();
    queued_bytes_ = 0;
    readPeer(peer_);
    if (!had_peer && on_peer_) on_peer_(true);
}

void RtpSender::readPeer(const std::shared_ptr<tcp::socket>& peer) {
    // The peer may send RTCP or nothing at all; what it sends is read and dropped, and its closing
    // loses it.
    auto self = shared_from_this();
    // The bytes read into read_buf_ are never looked at, so overwriting them does no harm. A
    // callback for a replaced peer finds peer != peer_ and ends its own loop without touching the
    // current peer.
    peer->async_read_some(asio::buffer(read_buf_), [self, peer](const boost::system::error_code& ec, size_t) {
        if (self->ended() || peer != self->peer_) return;
        if (ec) {
            self->losePeer("peer closed: " + ec.message());
            return;
        }
        self->readPeer(peer);
    });
}

// Audio already queued was framed for the lost connection, so it goes with that connection. The
// wait starts before on_peer_(false) is called.
void RtpSender::losePeer(const std::string& why) {
    if (!peer_) return;
    boost::system::error_code ignored;
    peer_->close(ignored);
    peer_.reset();
    queue_.clear();
    queued_bytes_ = 0;
    MK_INFO << "rtp sender " << ssrc_text_ << " lost its peer (" << why << "), waiting " << close_delay_ms_
            << " ms for it to come back";
    waitForPeer();
    if (on_peer_) on_peer_(false);
}

void RtpSender::waitForPeer() {
    // Each wait takes a new generation number. A timer firing for an older generation, or while a
    // peer is connected, returns. Setting a new expiry aborts the previous wait with an error,
    // which also returns early.
    const uint64_t gen = ++wait_gen_;
    auto self = shared_from_this();
    close_timer_.expires_after(std::chrono::milliseconds(close_delay_ms_));
    close_timer_.async_wait([self, gen](const boost::system::error_code& e) {
        if (e || gen != self->wait_gen_ || self->peer_) return;
        self->finish(toolkit::SockException(toolkit::SockException::kTimeout, "nobody connected"));
    });
}

void RtpSender::input(const std::shared_ptr<const std::string>& frame) {
    // On the poller thread the frame is sent at once. From any other thread the queued task holds
    // the shared frame, which keeps it alive until it runs.
    if (poller_->isCurrentThread()) {
        send(*frame);
        return;
    }
    auto self = shared_from_this();
    poller_->async([self, frame] { self->send(*frame); });
}

void RtpSender::send(const std::string& frame) {
    // With no peer the frame is dropped before it is packetized, so the sequence number does not
    // advance for it. The talkspurt check on the next frame then counts the gap into the
    // timestamp.
    if (!peer_ || ended()) return;
    std::string packets;
    packetizer_.packetize(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &packets,
                          RtpPacketizer::Clock::now());
    // Worked case: with a limit of 64000 and 63900 bytes queued, one 160-byte frame framed as 174
    // bytes is dropped whole, never cut in part.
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
    if (writing_ || queue_.empty() || !peer_) return;
    // All queued packets are joined into one buffer so that a single async_write carries them.
    // writing_buf_ must live until that write completes, and writing_ keeps the next batch from
    // reusing it before then.
    writing_buf_.clear();
    while (!queue_.empty()) {
        writing_buf_ += queue_.front();
        queue_.pop_front();
    }
    // queued_bytes_ now counts the bytes in flight, so the limit in send covers them as well as
    // bytes queued later.
    queued_bytes_ = writing_buf_.size();
    writing_ = true;
    auto self = shared_from_this();
    auto peer = peer_;
    asio::async_write(*peer, asio::buffer(writing_buf_),
                      [self, peer](const boost::system::error_code& ec, size_t n) {
                          // writing_ is cleared first so that any path below, including a
                          // writeNext for a new peer, may start the next write.
                          self->writing_ = false;
                          if (self->ended()) return;
                          if (peer != self->peer_) {
                              // Written (or not) to a peer that is gone: what waits is for the next.
                              self->writeNext();
                              return;
                          }
                          if (ec) {
                              self->losePeer("write: " + ec.message());
                              return;
                          }
                          // async_write reports success only once all bytes are written, so this
                          // leaves the count of bytes queued during the write; min keeps the count
                          // from going below zero.
                          self->queued_bytes_ -= std::min(n, self->queued_bytes_);
                          self->writeNext();
                      });
}

// finish runs on the poller, in order with the socket callbacks. Because finish runs only once, a
// stop after the sender has already ended does nothing.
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

// ended_ is set and owner_ copied under the mutex, so the owner told is the one set at that moment
// even if setOwner runs at the same time. Callbacks still pending afterwards find ended() true and
// return. The owner is locked before onSenderEnded, so it stays alive for the call.
void RtpSender::finish(const toolkit::SockException& why) {
    std::weak_ptr<MediaSource> owner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        owner = owner_;
    }
    MK_INFO << "rtp sender " << ssrc_text_ << " ended: " << why.what;
    if (refused_peers_ > 0) {
        MK_INFO << "rtp sender " << ssrc_text_ << " refused " << refused_peers_ << " connection(s) in all";
    }
    boost::system::error_code ignored;
    close_timer_.cancel();
    acceptor_.close(ignored);
    incoming_.close(ignored);
    const bool had_peer = peer_ != nullptr;
    if (peer_) peer_->close(ignored);
    peer_.reset();
    if (had_peer && on_peer_) on_peer_(false);
    if (auto source = owner.lock()) source->onSenderEnded(this);
}

}  // namespace detail
}  // namespace mediakit
