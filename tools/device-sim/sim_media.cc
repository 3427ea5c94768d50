// Media: INVITE answers and RTP.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "sim.h"
#include "sim_internal.h"

namespace devsim {

void Sim::on_invite(Device& d, osip_message_t* req, const sockaddr_in* from) {
    ++d.c.invites;
    std::string sdp = body_text(req), ssrc, subject = "Play", proto = "RTP/AVP", setup, addr;
    uint16_t port = 0;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("y=", 0) == 0) ssrc = line.substr(2);
        if (line.rfind("s=", 0) == 0) subject = line.substr(2);
        if (line.rfind("a=setup:", 0) == 0) setup = line.substr(8);
        if (line.rfind("c=", 0) == 0) addr = line.substr(line.rfind(' ') + 1);
        if (line.rfind("m=", 0) == 0) {
            std::istringstream m(line.substr(2));
            std::string media;
            unsigned p = 0;
            m >> media >> p >> proto;
            port = static_cast<uint16_t>(p);
        }
    }
    bool tcp = proto.find("TCP") != std::string::npos;
    log_event(d, "{\"method\":\"INVITE\",\"call_id\":" + json_str(call_id_text(req)) + ",\"ssrc\":" +
                     json_str(ssrc) + ",\"s\":" + json_str(subject) + ",\"proto\":" + json_str(proto) +
                     (setup.empty() ? "" : ",\"setup\":" + json_str(setup)) + "}");
    const Behaviour& b = behaviour(d, "INVITE");
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) return answer(d, req, b.code, from);

    // UDP: a socket that counts what arrives. TCP: the side the offer leaves us; an offer that does not say
    // is taken as passive (the offerer listens), so the device connects.
    Call c;
    c.call_id = call_id_text(req);
    c.tcp = tcp;
    c.listening = tcp && setup == "active";
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.local_ip.c_str(), &a.sin_addr);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && c.listening) ok = listen(fd, 4) == 0;
    if (ok && tcp && !c.listening) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ok = port != 0 && inet_pton(AF_INET, addr.c_str(), &to.sin_addr) == 1 &&
             (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        return answer(d, req, tcp ? 488 : 500, from);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    c.rtp_fd = fd;
    c.rtp_port = ntohs(a.sin_port);
    watch_media(d, fd, c.call_id);
    d.calls.push_back(c);
    std::string m = "m=video " + std::to_string(c.rtp_port) + (tcp ? " TCP/RTP/AVP 96" : " RTP/AVP 96") +
                    "\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";
    if (tcp) m += std::string("a=setup:") + (c.listening ? "passive" : "active") + "\r\na=connection:new\r\n";
    std::string answer_sdp = "v=0\r\no=" + d.id + " 0 0 IN IP4 " + cfg_.local_ip + "\r\ns=" + subject +
                             "\r\nc=IN IP4 " + cfg_.local_ip + "\r\nt=0 0\r\n" + m + "y=" + ssrc +
                             "\r\nf=\r\n";
    answer(d, req, 200, from, [&](osip_message_t* r) {
        osip_message_set_contact(r, contact(d).c_str());
        osip_message_set_content_type(r, "application/sdp");
        osip_message_set_body(r, answer_sdp.data(), answer_sdp.size());
    });
}

void Sim::watch_media(Device& d, int fd, const std::string& call_id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpRtp, static_cast<uint32_t>(fd));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    rtp_[fd] = {d.idx, call_id};
}

void Sim::close_media_fd(int* fd) {
    if (*fd < 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, *fd, nullptr);
    rtp_.erase(*fd);
    close(*fd);
    *fd = -1;
}

void Sim::on_bye(Device& d, osip_message_t* req, const sockaddr_in* from) {
    ++d.c.byes;
    std::string cid = call_id_text(req);
    auto it = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == cid; });
    uint64_t packets = 0;
    bool known = it != d.calls.end();
    if (known) {
        packets = it->packets;
        if (it->talk) on_talk_ended(*it->talk, "bye_in");
        close_media_fd(&it->conn_fd);
        close_media_fd(&it->rtp_fd);
        d.calls.erase(it);
    }
    log_event(d, "{\"method\":\"BYE\",\"call_id\":" + json_str(cid) +
                     ",\"rtp_packets\":" + std::to_string(packets) + "}");
    answer(d, req, known ? 200 : 481, from);
}

void Sim::on_rtp(int fd) {
    auto it = rtp_.find(fd);
    if (it == rtp_.end()) return;
    Device& d = *devs_[it->second.first];
    std::string cid = it->second.second;
    auto call = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == cid; });
    if (call == d.calls.end()) return;
    // RTP version 2 with at least the fixed header
    auto count = [&](const char* p, size_t n) {
        if (n >= 12 && (static_cast<unsigned char>(p[0]) & 0xC0) == 0x80) {
            ++d.c.rtp_packets;
            d.c.rtp_bytes += n;
            ++call->packets;
            if (call->talk) on_talk_packet(*call->talk, p, n);
        }
    };
    char buf[4096];
    if (!call->tcp) {
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) return;
            count(buf, static_cast<size_t>(n));
        }
    }
    if (call->listening && fd == call->rtp_fd) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        close_media_fd(&call->conn_fd);  // one sender at a time
        call->conn_fd = c;
        watch_media(d, c, cid);
        return;
    }
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            if (call->talk) on_talk_ended(*call->talk, "peer_closed");
            close_media_fd(fd == call->conn_fd ? &call->conn_fd : &call->rtp_fd);
            return;
        }
        call->buf.append(buf, static_cast<size_t>(n));
    }
    // RTP over TCP: each packet behind its 2-byte length
    size_t pos = 0;
    while (call->buf.size() - pos >= 2) {
        size_t len = (static_cast<unsigned char>(call->buf[pos]) << 8) |
                     static_cast<unsigned char>(call->buf[pos + 1]);
        if (call->buf.size() - pos - 2 < len) break;
        count(call->buf.data() + pos + 2, len);
        pos += 2 + len;
    }
    call->buf.erase(0, pos);
}

}  // namespace devsim
