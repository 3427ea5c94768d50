// Media: INVITE answers, the RTP a device sends (a synthetic PS stream) and what it receives, BYE in
// either direction.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "sdp.h"
#include "sim.h"
#include "sim_internal.h"

namespace devsim {
namespace {

// A send buffer past this holds a connection that does not read; further frames are dropped.
constexpr size_t kMaxTcpBacklog = 256 * 1024;

// Copies an osip URI into a std::string and frees the osip-allocated text; a null URI or a failed
// conversion gives an empty string, which the callers treat as "no URI here".
std::string uri_text(const osip_uri_t* u) {
    char* s = nullptr;
    if (!u || osip_uri_to_str(u, &s) != 0 || !s) return {};
    std::string r(s);
    osip_free(s);
    return r;
}

}  // namespace

// Logs the offer, applies the scripted INVITE behaviour, and only then opens the call's media
// socket, records the dialog and answers 200 with a sendonly SDP. Because kSilent and kError are
// checked before the parse result, a scripted answer wins over an unreadable offer, which
// otherwise gets 488.
void Sim::on_invite(Device& d, osip_message_t* req, const sockaddr_in* from) {
    ++d.c.invites;
    const std::string sdp = body_text(req);
    simkit::MediaSdp offer;
    std::string why;
    const bool parsed = simkit::parse_media_sdp(sdp, &offer, &why);
    // A keyed device checks the INVITE's signature like any signed request ("unkeyed" when an unkeyed
    // device got one).
    const std::string note = check_note(d, req);
    log_event(d, "{\"method\":\"INVITE\",\"call_id\":" + json_str(call_id_text(req)) + ",\"ssrc\":" +
                     json_str(offer.ssrc) + ",\"s\":" + json_str(offer.session) + ",\"proto\":" +
                     json_str(offer.tcp ? "TCP/RTP/AVP" : "RTP/AVP") +
                     (offer.setup != simkit::Setup::kNone ? ",\"setup\":" + json_str(simkit::setup_name(offer.setup))
                                                          : std::string()) +
                     (parsed ? std::string() : ",\"sdp_error\":" + json_str(why)) +
                     (note.empty() ? std::string() : ",\"note\":" + json_str(note)) + "}");
    const Behaviour& b = behaviour(d, "INVITE");
    // Silent: the request is handed to remember with an empty answer text and nothing is sent.
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) return answer(d, req, b.code, from);
    if (!parsed) return answer(d, req, 488, from);

    // UDP: one socket that sends to the offer and counts what arrives. TCP: the side the offer leaves
    // us; an offer that does not say is taken as passive (the offerer listens), so the device connects.
    Call c;
    c.call_id = call_id_text(req);
    c.serial = ++call_seq_;
    c.tcp = offer.tcp;
    // Setup active means the offerer connects, so the device listens; passive or no setup leaves
    // the device to connect (the branch below).
    c.listening = offer.tcp && offer.setup == simkit::Setup::kActive;
    // The device streams unless the offer is sendonly, i.e. unless the platform is the only
    // sender.
    c.send = offer.direction != simkit::Direction::kSendOnly;
    uint64_t ssrc = 0;
    // from_chars leaves ssrc at 0 when y= is missing or not a number; the value is then cut to 32
    // bits, so "0100000001" becomes 100000001.
    std::from_chars(offer.ssrc.data(), offer.ssrc.data() + offer.ssrc.size(), ssrc);
    c.ssrc = static_cast<uint32_t>(ssrc);
    c.packetizer.emplace(c.ssrc, 96, cfg_.rtp_mtu);
    c.dest.sin_family = AF_INET;
    c.dest.sin_port = htons(offer.port);
    // have_dest is false when the offer's port is 0 or its c= address is not dotted IPv4; UDP then
    // still answers but never sends (see below), while an active TCP connect fails into the 488
    // below.
    const bool have_dest = offer.port != 0 && inet_pton(AF_INET, offer.address.c_str(), &c.dest.sin_addr) == 1;
    int fd = socket(AF_INET, (c.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.local_ip.c_str(), &a.sin_addr);
    // Port 0 in `a` binds an ephemeral port on local_ip; getsockname below reads the chosen port
    // back for the answer's m= line.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && c.listening) ok = listen(fd, 4) == 0;
    if (ok && c.tcp && !c.listening)
        ok = have_dest && (connect(fd, reinterpret_cast<sockaddr*>(&c.dest), sizeof c.dest) == 0 ||
                           errno == EINPROGRESS);
    if (!ok) {
        if (fd >= 0) close(fd);
        // Socket failures on a TCP offer answer 488, on UDP 500; the descriptor is closed so no
        // call is recorded.
        return answer(d, req, c.tcp ? 488 : 500, from);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    c.rtp_fd = fd;
    c.rtp_port = ntohs(a.sin_port);
    // kNoMedia answers normally, with SDP and a port, but media_tick is never scheduled because
    // on_ack sees send false.
    if (!have_dest || b.kind == Behaviour::kNoMedia) c.send = false;

    // Our tag goes on the INVITE's To, so the answer and our later BYE carry the same one.
    osip_generic_param_t* tag = nullptr;
    // Only a To without a tag gets one; to_text is read afterwards, so c.local and the 200 carry
    // the same tag.
    if (osip_to_get_tag(req->to, &tag) != 0) osip_to_set_tag(req->to, osip_strdup(random_token(10).c_str()));
    c.local = to_text(req);
    c.remote = from_text(req);
    osip_contact_t* ct = nullptr;
    // The target of our later BYE: the INVITE's Contact, else its From URI.
    if (osip_message_get_contact(req, 0, &ct) >= 0 && ct) c.remote_uri = uri_text(ct->url);
    if (c.remote_uri.empty() && req->from) c.remote_uri = uri_text(req->from->url);

    simkit::MediaSdp ans;
    ans.user = d.id;
    ans.session = offer.session.empty() ? "Play" : offer.session;
    ans.address = cfg_.local_ip;
    ans.port = c.rtp_port;
    ans.media = offer.media;
    ans.tcp = c.tcp;
    // For TCP the answer's setup is the counterpart of the offer's; the answer is sendonly
    // whatever the offer's direction.
    ans.setup = c.tcp ? simkit::answer_setup(offer.setup) : simkit::Setup::kNone;
    ans.direction = simkit::Direction::kSendOnly;
    ans.ssrc = offer.ssrc;
    const std::string answer_sdp = simkit::write_media_sdp(ans);
    // rtp_ keys the socket by device index and Call-ID rather than by a pointer into d.calls, so
    // growing the vector on the next line does not invalidate it.
    watch_media(d, fd, c.call_id);
    // The dialog's identity as this side holds it (a test may write a request in it).
    log_event(d, "{\"event\":\"call\",\"call_id\":" + json_str(c.call_id) +
                     ",\"local\":" + json_str(c.local) + ",\"remote\":" + json_str(c.remote) + "}");
    d.calls.push_back(std::move(c));
    answer(d, req, 200, from, [&](osip_message_t* r) {
        osip_message_set_contact(r, contact(d).c_str());
        osip_message_set_content_type(r, "application/sdp");
        osip_message_set_body(r, answer_sdp.data(), answer_sdp.size());
    });
}

// Only the first ACK of a known call starts the stream; retransmitted ACKs and unknown Call-IDs
// are just logged. The first media tick is due at once.
void Sim::on_ack(Device& d, osip_message_t* req) {
    const std::string cid = call_id_text(req);
    log_event(d, "{\"method\":\"ACK\",\"call_id\":" + json_str(cid) + "}");
    auto it = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == cid; });
    if (it == d.calls.end() || it->acked) return;
    it->acked = true;
    // rtp_fps > 0 also keeps media_tick's division by rtp_fps from being reached with 0.
    if (it->send && cfg_.rtp_fps > 0) add_timer(now_ms(), d.idx, kTMedia, it->serial);
}

// The call is found by serial, so a timer that outlives its call finds nothing and stops
// rescheduling. The next tick is queued before the frame is built. With rtp_fps 5 ticks come every
// 200 ms and pts advances by 90000/5 = 18000 per frame on the 90 kHz clock; with rtp_gop 10,
// frames 0, 10, 20… are key frames.
void Sim::media_tick(Device& d, uint32_t serial) {
    auto it = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.serial == serial; });
    if (it == d.calls.end()) return;  // ended
    Call& c = *it;
    add_timer(now_ms() + 1000 / cfg_.rtp_fps, d.idx, kTMedia, serial);
    const uint32_t frame = c.frames++;
    const uint64_t pts = static_cast<uint64_t>(frame) * 90000 / static_cast<uint64_t>(cfg_.rtp_fps);
    const bool key = cfg_.rtp_gop <= 1 || frame % static_cast<uint32_t>(cfg_.rtp_gop) == 0;
    const auto packets = c.packetizer->packetize(simkit::ps_frame(pts, key, cfg_.rtp_frame_bytes, frame),
                                                 static_cast<uint32_t>(pts));
    // For TCP the stream goes to the accepted connection when listening, otherwise to the socket
    // that connected.
    const int fd = c.listening ? c.conn_fd : c.rtp_fd;
    for (const auto& p : packets) {
        bool sent = false;
        if (!c.tcp) {
            sent = sendto(c.rtp_fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&c.dest), sizeof c.dest) ==
                   static_cast<ssize_t>(p.size());
        } else if (fd >= 0 && c.tcp_out.size() < kMaxTcpBacklog) {
            c.tcp_out += simkit::frame_rfc4571(p);
            sent = true;
        }
        if (sent) {
            ++c.sent;
            c.sent_bytes += p.size();
            ++d.c.rtp_sent;
            d.c.rtp_sent_bytes += p.size();
        } else {
            ++c.dropped;
            ++d.c.rtp_dropped;
        }
    }
    // For UDP tcp_out stays empty, so this sends nothing.
    flush_tcp(c);
}

// Sends as much of the queued framed bytes as the socket takes and erases only what went out, so a
// partial write keeps the frame boundaries for the next attempt.
void Sim::flush_tcp(Call& c) {
    const int fd = c.listening ? c.conn_fd : c.rtp_fd;
    while (fd >= 0 && !c.tcp_out.empty()) {
        ssize_t n = send(fd, c.tcp_out.data(), c.tcp_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;  // not connected yet, or full: the next frame tries again
        c.tcp_out.erase(0, static_cast<size_t>(n));
    }
}

// The epoll key carries kEpRtp and the descriptor; rtp_ maps the descriptor to the device index
// and Call-ID that on_rtp looks the call up by.
void Sim::watch_media(Device& d, int fd, const std::string& call_id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpRtp, static_cast<uint32_t>(fd));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    rtp_[fd] = {d.idx, call_id};
}

// The descriptor leaves epoll and rtp_ before it is closed, so a reused descriptor number cannot
// inherit a stale entry; resetting it to -1 makes a second call a no-op.
void Sim::close_media_fd(int* fd) {
    if (*fd < 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, *fd, nullptr);
    rtp_.erase(*fd);
    close(*fd);
    *fd = -1;
}

// Closes the accepted connection and the call's own socket, then erases the Call; `index` and any
// reference into d.calls are no longer valid afterwards.
void Sim::end_call(Device& d, size_t index) {
    Call& c = d.calls[index];
    close_media_fd(&c.conn_fd);
    close_media_fd(&c.rtp_fd);
    d.calls.erase(d.calls.begin() + static_cast<long>(index));
}

// The packet counts are copied before end_call destroys the Call; an unknown Call-ID is still
// logged and answered 481.
void Sim::on_bye(Device& d, osip_message_t* req, const sockaddr_in* from) {
    ++d.c.byes;
    std::string cid = call_id_text(req);
    auto it = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == cid; });
    uint64_t packets = 0, sent = 0;
    bool known = it != d.calls.end();
    if (known) {
        packets = it->packets;
        sent = it->sent;
        if (it->talk) on_talk_ended(*it->talk, "bye_in");
        end_call(d, static_cast<size_t>(it - d.calls.begin()));
    }
    log_event(d, "{\"method\":\"BYE\",\"call_id\":" + json_str(cid) + ",\"rtp_packets\":" + std::to_string(packets) +
                     ",\"rtp_sent\":" + std::to_string(sent) + "}");
    answer(d, req, known ? 200 : 481, from);
}

// BYEs the matching non-talk calls (talk calls are left alone). k advances only on a skip because
// end_call erases element k: with calls [talk, B, C] and an empty id, B and C both end at k = 1. A
// call whose BYE cannot be built still ends locally; only a named Call-ID that matched nothing is
// an error.
std::string Sim::cmd_bye(size_t i, const std::string& call_id) {
    Device& d = *devs_[i];
    bool any = false;
    for (size_t k = 0; k < d.calls.size();) {
        Call& c = d.calls[k];
        if (c.talk || (!call_id.empty() && c.call_id != call_id)) {
            ++k;
            continue;
        }
        any = true;
        Msg bye = build_request("BYE", c.remote_uri, via(d, random_token(12)), c.local, c.remote, c.call_id,
                                std::to_string(++c.cseq) + " BYE");
        log_event(d, "{\"event\":\"bye\",\"call_id\":" + json_str(c.call_id) + ",\"rtp_sent\":" +
                         std::to_string(c.sent) + "}");
        if (bye) {
            ++d.c.byes_sent;
            send_request(d, std::move(bye), kTxBye, false);
        }
        end_call(d, k);
    }
    return any || call_id.empty() ? "" : "no such call";
}

// Reads whatever arrived on a call's media descriptor: UDP datagrams are counted one by one, a TCP
// listener accepts a new peer, a TCP connection feeds the RFC 4571 reader until the socket has no
// more.
void Sim::on_rtp(int fd) {
    auto it = rtp_.find(fd);
    if (it == rtp_.end()) return;
    Device& d = *devs_[it->second.first];
    std::string cid = it->second.second;
    auto call = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == cid; });
    if (call == d.calls.end()) return;
    auto count = [&](const char* p, size_t n) {
        simkit::RtpHeader h;
        if (!simkit::parse_rtp(p, n, &h)) return;
        ++d.c.rtp_packets;
        d.c.rtp_bytes += n;
        ++call->packets;
        if (call->talk) on_talk_packet(*call->talk, p, n);
    };
    char buf[4096];
    if (!call->tcp) {
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Any recv failure, including EAGAIN once the socket is drained, ends the read.
            if (n < 0) return;
            count(buf, static_cast<size_t>(n));
        }
    }
    if (call->listening && fd == call->rtp_fd) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        close_media_fd(&call->conn_fd);  // one peer at a time
        call->conn_fd = c;
        call->reader = simkit::Rfc4571Reader();
        call->tcp_out.clear();  // a new receiver starts at a frame boundary
        watch_media(d, c, cid);
        return;
    }
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of stream or a hard error closes only that descriptor; the call stays until a BYE
        // ends it.
        if (n <= 0) {
            if (call->talk) on_talk_ended(*call->talk, "peer_closed");
            close_media_fd(fd == call->conn_fd ? &call->conn_fd : &call->rtp_fd);
            return;
        }
        call->reader.append(buf, static_cast<size_t>(n));
    }
    std::string packet;
    while (call->reader.next(&packet)) count(packet.data(), packet.size());
}

}  // namespace devsim
