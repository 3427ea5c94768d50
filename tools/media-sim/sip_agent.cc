/*
 * Runs the simulator's SIP side on a single epoll loop thread: SIP over UDP and TCP on one port,
 * INVITE dialogs with their answers, retransmissions and BYEs, and the RTP sockets each dialog
 * opens. Every socket is registered in fds_ with a kind, and loop dispatches on it to on_udp,
 * on_accept, on_conn, on_rtp or run_posted. Per-dialog state lives in calls_, deadlines live in
 * timers_ and are handled by fire, and other threads reach the loop only through bye, which queues
 * work and wakes the eventfd. What the dialogs see and do is written to SimState, which also
 * supplies the scripted INVITE faults.
 */
#include "sip_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "sdp.h"

namespace media_sim {
namespace {

// Also how long a failed or closed dialog stays in calls_, so retransmitted INVITEs and BYEs still
// get the same answer.
constexpr int kForgetMs = 5000;  // an ended dialog still answers retransmitted BYEs this long
// Cap on the doubling retransmit interval. With t1 500 the gaps run 500, 1000, 2000, 4000, 4000.
constexpr int kT2Ms = 4000;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string local_time() {
    time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%F %T", &lt);
    return buf;
}

std::string addr_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// "2026-01-02T03:04:05" as local time, to seconds since the epoch; 0 when it does not read.
int64_t gb_time(const std::string& s) {
    tm t{};
    const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!end || *end) return 0;
    // -1 lets mktime decide whether daylight saving applies, rather than assuming it does not.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

std::string random_token() {
    // One generator per thread, so concurrent callers never share its state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

}  // namespace

// One per INVITE dialog, owned by calls_ and touched only on the loop thread.
struct SipAgent::Call {
    std::string call_id;
    Peer peer;
    devsim::Msg invite;
    std::string to_tag;
    std::string answer;  // our final answer to the INVITE, for retransmissions
    int status = 0;
    StreamId id;
    int64_t t_start = 0, t_stop = 0;  // playback range, from the INVITE
    bool acked = false, ended = false;
    int retx_ms = 0;
    int bye_after_ms = -1;
    // media
    bool tcp = false, listening = false;
    int rtp_fd = -1, conn_fd = -1;
    uint16_t rtp_port = 0;
    simkit::Rfc4571Reader reader;
    // our BYE
    std::string bye_text;
    int bye_tries = 0, bye_retx_ms = 0;
    bool bye_answered = false;
};

// The sockets are created by init, and start must come after it.
SipAgent::SipAgent(AgentConfig cfg, SimState* state) : cfg_(std::move(cfg)), state_(state) {}

SipAgent::~SipAgent() {
    // The loop thread is joined before any descriptor it might still use is closed.
    stop();
    for (auto& [id, c] : calls_) close_media(*c);
    for (auto& [fd, c] : conns_) close(fd);
    for (int fd : {udp_, listen_, wake_, ep_})
        if (fd >= 0) close(fd);
}

bool SipAgent::init(std::string* err) {
    devsim::sip_init();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cfg_.sip_port);
    if (inet_pton(AF_INET, cfg_.ip.c_str(), &a.sin_addr) != 1) {
        *err = "bad address " + cfg_.ip;
        return false;
    }
    // UDP and TCP share the port. With an ephemeral port the TCP listener comes first: bind(0) gives it
    // a port that no TCP socket holds (not even as the local end of a connection, which would make
    // listen() refuse it), and once it is bound no outgoing connection takes that port. UDP is bound to
    // the same port next; only a UDP socket can hold it already, and then another port is taken.
    // Choosing the port by UDP first instead fails whenever the kernel's pick is some connection's
    // local port, which is common on a machine busy with many short connections.
    for (int attempt = 0;; ++attempt) {
        sockaddr_in b = a;
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (cfg_.sip_port != 0 && listen_ >= 0) {
            int one = 1;  // a fixed port is taken again at once after a restart
            setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || listen(listen_, 64) != 0) {
            *err = "cannot listen on TCP " + addr_text(b) + ": " + strerror(errno);
            if (listen_ >= 0) close(listen_);
            listen_ = -1;
            return false;
        }
        socklen_t len = sizeof b;
        // Reads back the port the kernel picked, so UDP binds to that same port.
        getsockname(listen_, reinterpret_cast<sockaddr*>(&b), &len);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (udp_ >= 0 && bind(udp_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
            port_ = ntohs(b.sin_port);
            break;
        }
        *err = "cannot bind UDP " + addr_text(b) + ": " + strerror(errno);
        if (udp_ >= 0) close(udp_);
        close(listen_);
        udp_ = listen_ = -1;
        // A fixed port fails at once; an ephemeral one retries with a fresh TCP bind.
        if (cfg_.sip_port != 0 || attempt == 50) return false;
    }
    watch(wake_, kWake);
    watch(udp_, kUdpSip);
    watch(listen_, kTcpListen);
    return true;
}

void SipAgent::start() {
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void SipAgent::stop() {
    // exchange makes a second stop, or the one in the destructor, return without writing or
    // joining.
    if (!running_.exchange(false)) return;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

// Queued rather than run here because calls_ and the sockets belong to the loop thread. The
// eventfd write wakes epoll_wait so the queued BYE runs without waiting out the timeout.
void SipAgent::bye(const std::string& call_id, const std::string& why) {
    {
        std::lock_guard<std::mutex> g(post_mu_);
        posted_.push_back([this, call_id, why] { do_bye(call_id, why); });
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void SipAgent::watch(int fd, FdKind kind, const std::string& call_id, uint32_t events) {
    epoll_event ev{};
    ev.events = events ? events : EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    // fds_ holds the kind and Call-ID, because epoll carries only the descriptor back.
    fds_[fd] = FdInfo{kind, call_id};
}

void SipAgent::unwatch_close(int* fd) {
    if (*fd < 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, *fd, nullptr);
    fds_.erase(*fd);
    close(*fd);
    *fd = -1;
}

void SipAgent::add_timer(int delay_ms, const std::string& call_id, TimerKind kind) {
    timers_.emplace(now_ms() + delay_ms, std::make_pair(call_id, kind));
}

void SipAgent::run_posted() {
    uint64_t n;
    // Drains the eventfd counter so that level-triggered epoll stops reporting it.
    while (read(wake_, &n, sizeof n) > 0) {
    }
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> g(post_mu_);
        // Swapping under the lock lets the queued work run unlocked, and lets it queue more work
        // without deadlock.
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
}

void SipAgent::loop() {
    epoll_event evs[64];
    while (running_) {
        int timeout = 200;
        if (!timers_.empty())
            timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, timers_.begin()->first - now_ms())));
        const int n = epoll_wait(ep_, evs, 64, timeout);
        for (int i = 0; i < n; ++i) {
            const int fd = evs[i].data.fd;
            auto it = fds_.find(fd);
            if (it == fds_.end()) continue;  // closed by an earlier event of this batch
            // Copied because the handler may erase this entry from fds_.
            const FdInfo info = it->second;
            switch (info.kind) {
                case kWake: run_posted(); break;
                case kUdpSip: on_udp(); break;
                case kTcpListen: on_accept(); break;
                case kTcpConn: on_conn(fd, evs[i].events); break;
                case kRtp: on_rtp(fd, info.call_id); break;
            }
        }
        const int64_t now = now_ms();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto t = timers_.begin()->second;
            // Erased before firing because fire may add new timers, including for the same dialog.
            timers_.erase(timers_.begin());
            fire(t.first, t.second);
        }
    }
}

// ---- signalling transport ----

void SipAgent::on_udp() {
    char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Returns once the non-blocking socket has no more datagrams to read.
        if (n < 0) return;
        Peer p;
        p.addr = from;
        on_text(std::string_view(buf, static_cast<size_t>(n)), p);
    }
}

void SipAgent::on_accept() {
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Connections over the limit are accepted and closed at once, so the backlog does not keep
        // waking the loop.
        if (conns_.size() >= cfg_.max_conns) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->addr = from;
        conns_[fd] = std::move(c);
        watch(fd, kTcpConn);
    }
}

void SipAgent::close_conn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    int f = fd;
    unwatch_close(&f);
    conns_.erase(it);
}

void SipAgent::on_conn(int fd, uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLOUT) {
        while (!c.out.empty()) {
            ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            c.out.erase(0, static_cast<size_t>(n));
        }
        if (c.out.empty()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            // With nothing queued the fd goes back to read-only interest, or level-triggered
            // EPOLLOUT would wake the loop without end.
            epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
        }
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A zero-byte read (peer closed) and any error other than EAGAIN both drop the connection.
        if (n <= 0) {
            close_conn(fd);
            return;
        }
        c.framer.append(buf, static_cast<size_t>(n));
    }
    std::string msg;
    Peer p;
    p.conn = fd;
    p.addr = c.addr;
    while (c.framer.next(&msg)) {
        on_text(msg, p);
        // Handling a message can close this connection through a failed send, which would leave c
        // dangling.
        if (!conns_.count(fd)) return;
    }
    if (c.framer.error()) close_conn(fd);
}

void SipAgent::send_to(Peer& peer, const std::string& text) {
    if (peer.conn < 0) {
        sendto(udp_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
        return;
    }
    auto it = conns_.find(peer.conn);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    // Sends directly only when nothing is queued, so messages keep their order on the stream.
    if (c.out.empty()) {
        ssize_t n = send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close_conn(c.fd);
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent == text.size()) return;
        // The unsent tail is queued, and EPOLLOUT interest lets on_conn flush it.
        c.out.append(text, sent, std::string::npos);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.fd = c.fd;
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        return;
    }
    // A peer that lets more than max_pending bytes pile up loses the connection.
    if (c.out.size() + text.size() > cfg_.max_pending) return close_conn(c.fd);
    c.out.append(text);
}

// A dialog whose TCP connection went away sends on a new one to where the INVITE came from.
bool SipAgent::reconnect(Call& c) {
    // UDP dialogs and dialogs whose connection still exists need nothing done.
    if (c.peer.conn < 0 || conns_.count(c.peer.conn)) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    osip_contact_t* ct = nullptr;
    sockaddr_in to = c.peer.addr;
    // The INVITE's Contact host and port, when they parse, replace the address the INVITE came
    // from.
    if (osip_message_get_contact(c.invite.get(), 0, &ct) >= 0 && ct && ct->url && ct->url->host) {
        inet_pton(AF_INET, ct->url->host, &to.sin_addr);
        if (ct->url->port) to.sin_port = htons(static_cast<uint16_t>(atoi(ct->url->port)));
    }
    // A blocking connect; the socket is made non-blocking only after it succeeds.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->addr = to;
    conns_[fd] = std::move(conn);
    watch(fd, kTcpConn);
    // Later sends in this dialog use the new connection.
    c.peer.conn = fd;
    return true;
}

void SipAgent::on_text(std::string_view text, const Peer& from) {
    devsim::Msg m = devsim::parse_sip(text);
    if (!m) return;
    if (!MSG_IS_REQUEST(m.get())) return on_response(m.get());
    const std::string method = m->sip_method;
    // Recorded before it is answered (a new dialog's INVITE with its stream, in on_invite).
    constexpr int kRequestsKept = 64;
    // For a new INVITE there is no stream yet, so this does nothing and on_invite records the
    // INVITE itself. At most 64 methods are kept per stream.
    state_->update(devsim::call_id_text(m.get()), [&](Stream* s) {
        if (s->requests_size() < kRequestsKept) s->add_requests(method);
    });
    if (method == "INVITE") {
        on_invite(std::move(m), text, from);
    } else if (method == "ACK") {
        on_ack(m.get());
    } else if (method == "BYE") {
        on_bye(m.get(), from);
    } else if (method == "CANCEL") {
        on_cancel(m.get(), from);
    } else {
        // INFO, MESSAGE, OPTIONS and the like are taken and ignored
        respond(m.get(), method == "INFO" || method == "MESSAGE" || method == "OPTIONS" ? 200 : 501, from);
    }
}

void SipAgent::respond(osip_message_t* req, int status, Peer peer, const std::string& sdp) {
    // 100 Trying carries no To-tag; any other answer gets a fresh random one.
    devsim::Msg r = devsim::build_response(req, status, status > 100 ? "ms" + random_token() : std::string());
    if (!r) return;
    if (!sdp.empty()) {
        osip_message_set_content_type(r.get(), "application/sdp");
        osip_message_set_body(r.get(), sdp.data(), sdp.size());
    }
    send_to(peer, devsim::print_sip(r.get()));
}

// ---- dialogs ----

void SipAgent::on_invite(devsim::Msg req, std::string_view raw, const Peer& from) {
    const std::string cid = devsim::call_id_text(req.get());
    // A repeated INVITE gets the stored answer again. With none stored (the silent and late
    // faults) it gets nothing.
    if (auto it = calls_.find(cid); it != calls_.end()) {  // retransmission (no re-INVITE here)
        Call& c = *it->second;
        if (!c.answer.empty()) send_answer(c);
        return;
    }
    Stream s;
    s.set_call_id(cid);
    s.set_invite(std::string(raw));
    s.add_requests("INVITE");
    std::string stream_hdr, subject, transport, mode, pb_start, pb_end;
    for (auto& [name, value] : devsim::raw_headers(raw)) {
        auto* h = s.add_invite_headers();
        h->set_name(name);
        h->set_value(value);
        if (ieq(name, "Stream-ID")) stream_hdr = value;
        else if (ieq(name, "Subject") || ieq(name, "s")) subject = value;
        else if (ieq(name, "Transport")) transport = value;
        else if (ieq(name, "TransportMode")) mode = value;
        else if (ieq(name, "Playback-Start")) pb_start = value;
        else if (ieq(name, "Playback-End")) pb_end = value;
    }
    const StreamId id = stream_id_from(stream_hdr, subject);
    s.set_key(id.key);
    s.set_subject(subject);
    s.set_device_id(id.device_id);
    s.set_channel_id(id.channel_id);
    s.set_ssrc(id.ssrc);
    s.set_download(id.download);
    s.set_stream(stream_name(id));
    s.set_hex_stream(hex_stream_name(id.ssrc));
    const bool tcp = strcasecmp(transport.c_str(), "TCP") == 0;
    // TransportMode active: the device connects, so we listen; plain TCP: the device listens.
    const bool listening = tcp && strcasecmp(mode.c_str(), "active") == 0;
    s.set_transport(!tcp ? "udp" : listening ? "tcp-passive" : "tcp-active");
    s.set_state("invited");
    s.set_started_at(local_time());

    auto call = std::make_unique<Call>();
    Call& c = *call;
    c.call_id = cid;
    c.peer = from;
    c.invite = std::move(req);
    // "ms", a sequence number and eight hex digits, so the tag is unique even if tokens repeat.
    c.to_tag = "ms" + std::to_string(++tag_seq_) + random_token().substr(0, 8);
    c.tcp = tcp;
    c.listening = listening;
    c.id = id;
    c.t_start = gb_time(pb_start);
    c.t_stop = gb_time(pb_end);
    int bye_after = 0;
    int answer_after = 0;
    // The limit is checked before the fault is taken, so a busy 486 does not use up a scripted
    // fault.
    const bool full = state_->live_streams() >= cfg_.max_streams;
    const std::string fault = full ? std::string() : state_->take_invite_fault(&bye_after, &answer_after);
    // The stream is refused when SimState still knows this Call-ID. The Call object is then
    // dropped unanswered and never enters calls_.
    if (!state_->add_stream(s)) return;  // a Call-ID we forgot the dialog of but still remember
    calls_[cid] = std::move(call);

    if (full) return answer_invite(c, 486, {});
    if (fault == "silent") return;  // no answer; a CANCEL still ends it
    if (fault == "late") {
        // With no answer stored, retransmissions stay unanswered until the timer answers; a CANCEL
        // before then still ends the dialog with 487.
        add_timer(answer_after, cid, kLateAnswer);  // till then as silent
        return;
    }
    if (fault == "trying") {
        // A provisional answer and nothing more: the caller may CANCEL (and its retransmissions of
        // the INVITE get the 100 again).
        devsim::Msg r = devsim::build_response(c.invite.get(), 100, std::string());
        if (r) c.answer = devsim::print_sip(r.get());
        send_answer(c);
        return;
    }
    if (fault.rfind("error:", 0) == 0) {
        // Example: "error:603" answers 603; "error:200" or "error:x" falls back to 486.
        const int code = atoi(fault.c_str() + 6);
        return answer_invite(c, code >= 300 && code <= 699 ? code : 486, {});
    }
    if (fault == "bye") c.bye_after_ms = bye_after;
    // "nosdp" answers 200 with no body; any other fault value left over gets a normal SDP answer.
    answer_offer(c, fault != "nosdp");
}

void SipAgent::answer_offer(Call& c, bool with_sdp) {
    std::string err;
    // When no media socket can be opened, the INVITE gets 500 and no SDP.
    if (!open_media(c, &err)) return answer_invite(c, 500, {});
    std::string offer;
    if (with_sdp) {
        simkit::MediaSdp o;
        o.user = cfg_.sip_id;
        o.address = cfg_.ip;
        o.port = c.rtp_port;
        o.tcp = c.tcp;
        // Setup is passive when we listen and active when we connect; UDP carries no setup.
        o.setup = c.tcp ? (c.listening ? simkit::Setup::kPassive : simkit::Setup::kActive) : simkit::Setup::kNone;
        o.direction = simkit::Direction::kRecvOnly;
        o.ssrc = c.id.ssrc;
        // The same rule that stream_name uses: only an SSRC starting with '1' marks a playback or
        // download session, which carries the channel URI and the INVITE's time range.
        if (!c.id.ssrc.empty() && c.id.ssrc[0] == '1') {
            o.session = c.id.download ? "Download" : "Playback";
            o.uri = c.id.channel_id + ":0";
            o.t_start = c.t_start;
            o.t_stop = c.t_stop;
        }
        offer = simkit::write_media_sdp(o);
    }
    state_->update(c.call_id, [&](Stream* st) {
        st->set_rtp_port(c.rtp_port);
        st->set_offer(offer);
    });
    answer_invite(c, 200, offer);
}

void SipAgent::send_answer(Call& c) {
    // Counts every sending, including retransmissions and repeats for INVITE retransmissions.
    state_->update(c.call_id, [](Stream* s) { s->set_answers_sent(s->answers_sent() + 1); });
    send_to(c.peer, c.answer);
}

void SipAgent::answer_invite(Call& c, int status, const std::string& sdp, const char* ended_by) {
    devsim::Msg r = devsim::build_response(c.invite.get(), status, c.to_tag);
    if (!r) return;
    if (status == 200) {
        const std::string contact = "<sip:" + cfg_.sip_id + "@" + cfg_.ip + ":" + std::to_string(port_) +
                                    (c.peer.conn >= 0 ? ";transport=tcp>" : ">");
        osip_message_set_contact(r.get(), contact.c_str());
    }
    if (!sdp.empty()) {
        osip_message_set_content_type(r.get(), "application/sdp");
        osip_message_set_body(r.get(), sdp.data(), sdp.size());
    }
    c.answer = devsim::print_sip(r.get());
    c.status = status;
    state_->update(c.call_id, [&](Stream* s) {
        s->set_answer_status(status);
        if (status == 200) {
            s->set_state("answered");
        } else {
            s->set_state("failed");
            s->set_ended_by(ended_by);
        }
    });
    // Failure answers end the dialog at once. They are sent once and then repeated only for
    // retransmitted INVITEs until kForget.
    if (status != 200) {
        close_media(c);
        c.ended = true;
        send_answer(c);
        add_timer(kForgetMs, c.call_id, kForget);
        return;
    }
    send_answer(c);
    // Over UDP the 200 is resent on a doubling timer until the ACK arrives; TCP needs no resend.
    if (c.peer.conn < 0) {
        c.retx_ms = cfg_.t1_ms;
        add_timer(c.retx_ms, c.call_id, kRetx200);
    }
    add_timer(cfg_.ack_timeout_ms, c.call_id, kAckTimeout);
}

void SipAgent::on_ack(osip_message_t* req) {
    auto it = calls_.find(devsim::call_id_text(req));
    if (it == calls_.end()) return;
    Call& c = *it->second;
    // Besides the failure ACK and repeats, an ACK for a dialog that already ended is ignored.
    if (c.status != 200 || c.acked || c.ended) return;  // the ACK of a failure answer, or a repeat
    c.acked = true;
    const std::string sdp = devsim::body_text(req);
    state_->update(c.call_id, [&](Stream* s) {
        s->set_ack_sdp(sdp);
        s->set_state("acked");
    });
    // In tcp-active mode the device's media address and port are known only now, from the SDP in
    // the ACK.
    if (c.tcp && !c.listening) connect_media(c, sdp);
    // The "bye" fault's delay counts from the ACK, not from the 200.
    if (c.bye_after_ms >= 0) add_timer(c.bye_after_ms, c.call_id, kFaultBye);
}

void SipAgent::on_bye(osip_message_t* req, const Peer& from) {
    auto it = calls_.find(devsim::call_id_text(req));
    // 481 when the dialog is unknown or already forgotten.
    if (it == calls_.end()) return respond(req, 481, from);
    Call& c = *it->second;
    if (!c.ended) {
        c.ended = true;
        close_media(c);
        state_->end(c.call_id, "closed", "bye");
        add_timer(kForgetMs, c.call_id, kForget);
    }
    // A repeated BYE for a dialog that is already ended still gets 200 while the dialog is kept.
    respond(req, 200, from);
}

void SipAgent::on_cancel(osip_message_t* req, const Peer& from) {
    auto it = calls_.find(devsim::call_id_text(req));
    if (it == calls_.end()) return respond(req, 481, from);
    Call& c = *it->second;
    respond(req, 200, from);
    // The CANCEL itself always gets 200. Only an INVITE with no final answer yet, such as one
    // under silent, late or trying, turns into 487.
    if (c.status != 0) return;  // already answered: the CANCEL changes nothing
    answer_invite(c, 487, {}, "cancel");
}

void SipAgent::on_response(osip_message_t* resp) {
    auto it = calls_.find(devsim::call_id_text(resp));
    if (it == calls_.end() || !resp->cseq || !resp->cseq->method || strcmp(resp->cseq->method, "BYE") != 0) return;
    Call& c = *it->second;
    // Only the first final answer to our BYE is recorded; provisional ones are ignored.
    if (resp->status_code < 200 || c.bye_answered) return;
    c.bye_answered = true;
    const int status = resp->status_code;
    state_->update(c.call_id, [&](Stream* s) { s->set_bye_status(status); });
    add_timer(kForgetMs, c.call_id, kForget);
}

void SipAgent::do_bye(const std::string& call_id, const std::string& why) {
    auto it = calls_.find(call_id);
    if (it == calls_.end()) return;
    Call& c = *it->second;
    // Only a dialog answered 200 and still open can be ended by us; a second call does nothing.
    if (c.ended || c.status != 200) return;
    c.ended = true;
    close_media(c);
    state_->end(c.call_id, "closed", why);
    osip_message_t* inv = c.invite.get();
    std::string uri;
    osip_contact_t* ct = nullptr;
    if (osip_message_get_contact(inv, 0, &ct) >= 0 && ct && ct->url) {
        char* u = nullptr;
        if (osip_uri_to_str(ct->url, &u) == 0 && u) {
            uri = u;
            osip_free(u);
        }
    }
    // The Request-URI is the INVITE's Contact, falling back to its From URI.
    if (uri.empty() && inv->from && inv->from->url) {
        char* u = nullptr;
        if (osip_uri_to_str(inv->from->url, &u) == 0 && u) {
            uri = u;
            osip_free(u);
        }
    }
    const std::string via = std::string("SIP/2.0/") + (c.peer.conn >= 0 ? "TCP " : "UDP ") + cfg_.ip + ":" +
                            std::to_string(port_) + ";rport;branch=z9hG4bK" + random_token();
    // Our side is the INVITE's To with the tag we answered with, and the far side is the INVITE's
    // From, so the roles are reversed from the INVITE's.
    devsim::Msg bye = devsim::build_request("BYE", uri, via, devsim::to_text(inv) + ";tag=" + c.to_tag,
                                            devsim::from_text(inv), c.call_id, "1 BYE");
    if (!bye) return;
    c.bye_text = devsim::print_sip(bye.get());
    if (!reconnect(c)) return;
    send_to(c.peer, c.bye_text);
    if (c.peer.conn < 0) {
        c.bye_retx_ms = cfg_.t1_ms;
        add_timer(c.bye_retx_ms, c.call_id, kRetxBye);
    } else {
        // Over TCP nothing is resent; the dialog is forgotten after ack_timeout_ms unless a final
        // answer arrives first and sets its own forget timer.
        add_timer(cfg_.ack_timeout_ms, c.call_id, kForget);
    }
}

void SipAgent::fire(const std::string& call_id, TimerKind kind) {
    auto it = calls_.find(call_id);
    // A timer for a forgotten dialog does nothing.
    if (it == calls_.end()) return;
    Call& c = *it->second;
    switch (kind) {
        case kRetx200:
            if (c.acked || c.ended) return;
            send_answer(c);
            c.retx_ms = std::min(c.retx_ms * 2, kT2Ms);
            add_timer(c.retx_ms, call_id, kRetx200);
            return;
        case kAckTimeout:
            // A 200 that is never ACKed is ended by our own BYE.
            if (!c.acked && !c.ended) do_bye(call_id, "ack-timeout");
            return;
        case kFaultBye:
            do_bye(call_id, "bye-sent");
            return;
        case kRetxBye:
            // At most six retransmissions after the first send. With t1 500 they go out at gaps of
            // 500, 1000, 2000, 4000, 4000 and 4000 ms. When an answer arrives, on_response has
            // already set the forget timer.
            if (c.bye_answered || ++c.bye_tries > 6) {
                if (!c.bye_answered) add_timer(kForgetMs, call_id, kForget);
                return;
            }
            send_to(c.peer, c.bye_text);
            c.bye_retx_ms = std::min(c.bye_retx_ms * 2, kT2Ms);
            add_timer(c.bye_retx_ms, call_id, kRetxBye);
            return;
        case kForget:
            // A forget timer left from before is ignored while the dialog is still open.
            if (!c.ended) return;
            close_media(c);
            // Erasing destroys c, so nothing may touch it afterward.
            calls_.erase(it);
            return;
        case kLateAnswer:
            if (c.status == 0 && !c.ended) answer_offer(c, true);  // unless a CANCEL came first
            return;
    }
}

// ---- media ----

bool SipAgent::open_media(Call& c, std::string* err) {
    int fd = socket(AF_INET, (c.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.ip.c_str(), &a.sin_addr);
    // Binding port 0 lets the kernel choose the RTP port; a passive TCP socket also listens with a
    // backlog of 4.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (c.listening && listen(fd, 4) != 0)) {
        *err = strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    c.rtp_port = ntohs(a.sin_port);
    c.rtp_fd = fd;
    // The connecting side's socket is only watched once it connects after the ACK.
    if (!c.tcp || c.listening) watch(fd, kRtp, c.call_id);
    return true;
}

void SipAgent::connect_media(Call& c, const std::string& ack_sdp) {
    simkit::MediaSdp d;
    std::string err;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (c.rtp_fd < 0 || !simkit::parse_media_sdp(ack_sdp, &d, &err) || d.port == 0 ||
        inet_pton(AF_INET, d.address.c_str(), &to.sin_addr) != 1)
        return;
    to.sin_port = htons(d.port);
    // Non-blocking, so EINPROGRESS counts as started; the socket is watched and read once data
    // arrives.
    if (connect(c.rtp_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return;
    watch(c.rtp_fd, kRtp, c.call_id);
}

void SipAgent::close_media(Call& c) {
    unwatch_close(&c.conn_fd);
    // A tcp-active socket that never connected is not in fds_ and is closed here directly; the
    // unwatch_close below then sees -1.
    if (c.rtp_fd >= 0 && !fds_.count(c.rtp_fd)) {  // bound but never watched
        close(c.rtp_fd);
        c.rtp_fd = -1;
    }
    unwatch_close(&c.rtp_fd);
}

void SipAgent::count(Call& c, const char* data, size_t n, const std::string& peer) {
    simkit::RtpHeader h;
    // Data that does not parse as RTP is not counted; bytes counts the whole packet, header
    // included.
    if (!simkit::parse_rtp(data, n, &h)) return;
    state_->count_packet(c.call_id, n, h.ssrc, h.payload_type, peer);
}

void SipAgent::on_rtp(int fd, const std::string& call_id) {
    auto it = calls_.find(call_id);
    if (it == calls_.end()) return;
    Call& c = *it->second;
    char buf[65536];
    if (!c.tcp) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Reads until the socket is drained, recording each packet with its sender's address.
            if (n < 0) return;
            count(c, buf, static_cast<size_t>(n), addr_text(from));
        }
    }
    if (c.listening && fd == c.rtp_fd) {
        int a = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a < 0) return;
        // A new media connection replaces the previous one, and the framer is reset so bytes from
        // the two senders never mix.
        unwatch_close(&c.conn_fd);  // one sender at a time
        c.conn_fd = a;
        c.reader = simkit::Rfc4571Reader();
        watch(a, kRtp, call_id);
        return;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // The peer address is read once per wakeup and recorded with each packet from this connection.
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // Only the socket that ended is closed: the accepted connection in passive mode, or
            // the connected RTP socket in active mode.
            unwatch_close(fd == c.conn_fd ? &c.conn_fd : &c.rtp_fd);
            return;
        }
        c.reader.append(buf, static_cast<size_t>(n));
        std::string pkt;
        while (c.reader.next(&pkt)) count(c, pkt.data(), pkt.size(), addr_text(peer));
    }
}

}  // namespace media_sim
