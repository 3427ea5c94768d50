#include "sim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>

namespace devsim {
namespace {

enum TxnKind { kTxRegister = 1, kTxKeepalive, kTxResponse, kTxNotify };
enum EpKind : uint32_t { kEpDevice = 1, kEpRtp, kEpWatch };

volatile sig_atomic_t g_signalled = 0;
void on_signal(int) { g_signalled = 1; }

uint64_t ep_key(uint32_t kind, uint32_t v) { return (static_cast<uint64_t>(kind) << 32) | v; }

std::string pad7(uint64_t v) {
    char b[16];
    snprintf(b, sizeof b, "%07llu", static_cast<unsigned long long>(v % 10000000ULL));
    return b;
}

std::string json_str(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                r += "\\\"";
                break;
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04x", c);
                    r += b;
                } else {
                    r.push_back(c);
                }
        }
    }
    return r + "\"";
}

std::string local_time_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    char b[64];
    size_t n = strftime(b, sizeof b, "%FT%T", &t);
    snprintf(b + n, sizeof b - n, ".%03ld", ts.tv_nsec / 1000000);
    return b;
}

std::string local_time_s() {
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%FT%T", &t);
    return b;
}

bool parse_gb_time(const std::string& s, time_t* out) {
    tm t{};
    const char* e = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!e || *e) return false;
    *out = timegm(&t);
    return true;
}

std::string format_gb_time(time_t v) {
    tm t;
    gmtime_r(&v, &t);
    char b[32];
    strftime(b, sizeof b, "%FT%T", &t);
    return b;
}

uint32_t percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

constexpr size_t kMaxSamples = 1 << 20;

// Identifies a request for retransmission matching: its branch, or Call-ID and CSeq without one.
std::string request_key(const osip_message_t* req) {
    std::string b = top_branch(req);
    if (b.empty()) b = call_id_text(req) + " " + (req->cseq && req->cseq->number ? req->cseq->number : "");
    return b + " " + req->sip_method;
}
constexpr size_t kAnsweredCache = 32;

}  // namespace

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool parse_behaviour(const std::string& t, Behaviour* b) {
    static const std::pair<const char*, Behaviour::Kind> names[] = {{"ok", Behaviour::kOk},
                                                                    {"silent", Behaviour::kSilent},
                                                                    {"noresponse", Behaviour::kNoResponse},
                                                                    {"dup", Behaviour::kDup},
                                                                    {"foreignsn", Behaviour::kForeignSn},
                                                                    {"foreignid", Behaviour::kForeignId},
                                                                    {"garbage", Behaviour::kGarbage},
                                                                    {"stalenonce", Behaviour::kStaleNonce}};
    for (auto& n : names) {
        if (t == n.first) {
            *b = Behaviour{n.second, 0};
            return true;
        }
    }
    if (t.rfind("error:", 0) == 0) {
        char* e = nullptr;
        long code = strtol(t.c_str() + 6, &e, 10);
        if (*e || code < 300 || code > 699) return false;
        *b = Behaviour{Behaviour::kError, static_cast<int>(code)};
        return true;
    }
    return false;
}

std::string behaviour_name(const Behaviour& b) {
    switch (b.kind) {
        case Behaviour::kOk:
            return "ok";
        case Behaviour::kSilent:
            return "silent";
        case Behaviour::kError:
            return "error:" + std::to_string(b.code);
        case Behaviour::kNoResponse:
            return "noresponse";
        case Behaviour::kDup:
            return "dup";
        case Behaviour::kForeignSn:
            return "foreignsn";
        case Behaviour::kForeignId:
            return "foreignid";
        case Behaviour::kGarbage:
            return "garbage";
        case Behaviour::kStaleNonce:
            return "stalenonce";
    }
    return "?";
}

struct Sim::Txn {
    uint32_t seq;
    std::string branch;
    std::string text;
    int kind;
    int interval;
    int64_t deadline;
    int64_t sent_at;
};

struct Sim::Sub {
    std::string call_id, remote_tag, event, target_uri, local_from, remote_to;
    int64_t expires_at = 0;
    uint32_t cseq = 1;
};

struct Sim::Call {
    std::string call_id;
    bool tcp = false;
    bool listening = false;  // rtp_fd is a TCP listener (we are the passive side)
    int rtp_fd = -1;         // UDP socket, TCP listener or TCP connection
    int conn_fd = -1;        // the accepted connection of a listener
    uint16_t rtp_port = 0;
    uint64_t packets = 0;
    std::string buf;  // RTP over TCP: 2-byte length, then the packet
};

struct Sim::Device {
    enum State { kIdle, kRegistering, kRegistered, kUnregistering, kUnregistered, kFailed };
    size_t idx = 0;
    std::string id;
    uint64_t serial = 0;
    int fd = -1;
    uint16_t port = 0;
    bool connecting = false;
    StreamFramer framer;
    std::string out;
    State state = kIdle;
    std::string reg_call_id, reg_tag;
    uint32_t cseq = 1;
    int reg_expires = 0;
    int auth_tries = 0;
    int64_t reg_started = 0;
    std::string realm, nonce, qop;
    uint32_t nc = 0;
    std::string random1, random2;
    std::string vkek;
    std::string sign2 = "none";
    std::string password;
    bool paused = false;
    uint32_t ka_gen = 0, refresh_gen = 0;
    std::vector<Txn> txns;
    struct Answered {
        std::string key, text;
        int64_t at;
    };
    std::deque<Answered> answered;  // recent answers, for retransmitted requests
    std::vector<Sub> subs;
    std::vector<Call> calls;
    std::vector<ChannelDesc> channels;
    uint64_t next_channel = 0;
    std::map<std::string, Behaviour> behave;
    Counters c;
    std::deque<std::string> log;
    size_t log_base = 0;
    uint64_t sn = 0;
};

static const char* state_name(int s) {
    static const char* names[] = {"idle",          "registering",  "registered",
                                  "unregistering", "unregistered", "failed"};
    return names[s];
}

Sim::Sim(Config cfg) : cfg_(std::move(cfg)) {}

Sim::~Sim() {
    for (auto& d : devs_) {
        if (d->fd >= 0) close(d->fd);
        for (auto& c : d->calls) {
            if (c.rtp_fd >= 0) close(c.rtp_fd);
            if (c.conn_fd >= 0) close(c.conn_fd);
        }
    }
    if (ep_ >= 0) close(ep_);
}

bool Sim::init(std::string* err) {
    sip_init();
    domain_ = cfg_.domain.empty() ? cfg_.server_id.substr(0, 10) : cfg_.domain;
    if (cfg_.first_id.size() != 20 || cfg_.first_id.find_first_not_of("0123456789") != std::string::npos) {
        *err = "first_id must be 20 digits";
        return false;
    }
    if (cfg_.catalog_part == 0) cfg_.catalog_part = 1;
    if (cfg_.record_part == 0) cfg_.record_part = 1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(cfg_.server_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        *err = "cannot resolve " + cfg_.server_host;
        return false;
    }
    server_ = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    server_.sin_port = htons(cfg_.server_port);
    freeaddrinfo(res);

    if (cfg_.auth != Auth::kDigest) {
        if (cfg_.sm2_key.empty()) {
            *err = "GB 35114 registration needs --sm2_key";
            return false;
        }
        dev_key_ = Sm2Key::load_pem(cfg_.sm2_key, err);
        if (!dev_key_ || !dev_key_->has_private()) {
            if (dev_key_) *err = cfg_.sm2_key + " holds no private key";
            return false;
        }
    }
    if (!cfg_.platform_cert.empty()) {
        platform_key_ = Sm2Key::load_pem(cfg_.platform_cert, err);
        if (!platform_key_) return false;
    }

    // Tens of thousands of devices need as many descriptors.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        *err = "epoll_create1 failed";
        return false;
    }
    uint64_t base = strtoull(cfg_.first_id.substr(13).c_str(), nullptr, 10);
    std::string prefix = cfg_.first_id.substr(0, 13);
    size_t per = std::max<size_t>(cfg_.channels, 1);
    devs_.reserve(cfg_.count);
    for (size_t i = 0; i < cfg_.count; ++i) {
        auto d = std::make_unique<Device>();
        d->idx = i;
        d->serial = base + i;
        d->id = prefix + pad7(d->serial);
        d->password = cfg_.password;
        d->reg_call_id = random_token(20);
        d->reg_tag = random_token(10);
        for (size_t k = 0; k < cfg_.channels; ++k) {
            ChannelDesc ch;
            ch.id = d->id.substr(0, 10) + "131" + pad7(d->serial * per + k);
            ch.name = "Camera " + std::to_string(k + 1);
            d->channels.push_back(ch);
        }
        d->next_channel = cfg_.channels;
        by_id_[d->id] = i;
        if (!open_device(*d, err)) return false;
        devs_.push_back(std::move(d));
    }
    if (cfg_.autostart) {
        int64_t t0 = now_ms();
        for (size_t i = 0; i < devs_.size(); ++i) {
            int64_t at = cfg_.reg_rate > 0 ? t0 + static_cast<int64_t>(i * 1000.0 / cfg_.reg_rate) : t0;
            add_timer(at, i, kTStart);
        }
    }
    return true;
}

bool Sim::open_device(Device& d, std::string* err) {
    if (cfg_.transport == Transport::kTcp) {
        if (!tcp_connect(d)) {
            *err = "cannot open a TCP connection for " + d.id + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err =
            std::string("socket: ") + strerror(errno) + " (one descriptor per device; run several processes)";
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.local_ip.c_str(), &a.sin_addr);
    a.sin_port = htons(cfg_.first_port ? static_cast<uint16_t>(cfg_.first_port + d.idx) : 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *err = "bind " + cfg_.local_ip + ":" + std::to_string(ntohs(a.sin_port)) + ": " + strerror(errno);
        close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    d.port = ntohs(a.sin_port);
    d.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return true;
}

bool Sim::tcp_connect(Device& d) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.local_ip.c_str(), &a.sin_addr);
    a.sin_port = htons(cfg_.first_port ? static_cast<uint16_t>(cfg_.first_port + d.idx) : 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    d.port = ntohs(a.sin_port);
    d.fd = fd;
    d.connecting = true;
    d.framer = StreamFramer();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return true;
}

void Sim::close_tcp(Device& d) {
    if (d.fd >= 0) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, d.fd, nullptr);
        close(d.fd);
    }
    d.fd = -1;
    d.connecting = false;
    d.out.clear();
    log_event(d, "{\"event\":\"tcp-closed\"}");
}

void Sim::watch(int fd, std::function<void()> fn) {
    watched_[fd] = std::move(fn);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpWatch, static_cast<uint32_t>(fd));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void Sim::unwatch(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
}

void Sim::add_timer(int64_t when, size_t dev, TimerKind kind, uint32_t arg) {
    timers_.push(Timer{when, static_cast<uint32_t>(dev), kind, arg});
}

void Sim::run() {
    running_ = true;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    std::vector<epoll_event> evs(1024);
    while (running_ && !g_signalled) {
        int64_t now = now_ms();
        while (!timers_.empty() && timers_.top().when <= now) {
            Timer t = timers_.top();
            timers_.pop();
            fire(t);
        }
        int wait = 1000;
        if (!timers_.empty())
            wait = static_cast<int>(std::clamp<int64_t>(timers_.top().when - now_ms(), 0, 1000));
        int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), wait);
        for (int k = 0; k < n; ++k) {
            uint32_t kind = static_cast<uint32_t>(evs[k].data.u64 >> 32);
            uint32_t v = static_cast<uint32_t>(evs[k].data.u64);
            if (kind == kEpDevice && v < devs_.size()) {
                Device& d = *devs_[v];
                if (evs[k].events & EPOLLOUT) on_device_writable(d);
                if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_device_readable(d);
            } else if (kind == kEpRtp) {
                on_rtp(static_cast<int>(v));
            } else if (kind == kEpWatch) {
                auto it = watched_.find(static_cast<int>(v));
                if (it != watched_.end()) {
                    auto fn = it->second;  // the callback may unwatch itself
                    fn();
                }
            }
        }
    }
}

void Sim::fire(const Timer& t) {
    if (t.dev >= devs_.size()) return;
    Device& d = *devs_[t.dev];
    int64_t now = now_ms();
    switch (t.kind) {
        case kTStart:
            start_register(d, cfg_.expires, false);
            break;
        case kTRefresh:
            if (t.arg == d.refresh_gen && d.state == Device::kRegistered && !d.paused)
                start_register(d, cfg_.expires, false);
            break;
        case kTKeepalive:
            if (t.arg != d.ka_gen || d.state != Device::kRegistered) break;
            if (!d.paused) send_keepalive(d, false);
            add_timer(now + cfg_.keepalive_ms, d.idx, kTKeepalive, d.ka_gen);
            break;
        case kTRetx: {
            auto it =
                std::find_if(d.txns.begin(), d.txns.end(), [&](const Txn& x) { return x.seq == t.arg; });
            if (it == d.txns.end()) break;
            if (now >= it->deadline) {
                int kind = it->kind;
                d.txns.erase(it);
                log_event(d, "{\"event\":\"timeout\",\"kind\":" + std::to_string(kind) + "}");
                if (kind == kTxRegister) {
                    ++d.c.reg_fail;
                    d.state = Device::kFailed;
                } else if (kind == kTxKeepalive) {
                    ++d.c.ka_timeout;
                } else if (kind == kTxResponse) {
                    ++d.c.resp_fail;
                } else if (kind == kTxNotify) {
                    ++d.c.notify_fail;
                }
                break;
            }
            if (cfg_.transport == Transport::kUdp) {
                transmit(d, it->text);
                it->interval = std::min(it->interval * 2, 4000);
                add_timer(std::min(now + it->interval, it->deadline), d.idx, kTRetx, it->seq);
            } else {
                add_timer(it->deadline, d.idx, kTRetx, it->seq);
            }
            break;
        }
    }
}

void Sim::on_device_writable(Device& d) {
    if (d.fd < 0) return;
    if (d.connecting) {
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0) {
            close_tcp(d);
            return;
        }
        d.connecting = false;
    }
    while (!d.out.empty()) {
        ssize_t n = send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_tcp(d);
            return;
        }
        d.out.erase(0, static_cast<size_t>(n));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
    epoll_ctl(ep_, EPOLL_CTL_MOD, d.fd, &ev);
}

void Sim::on_device_readable(Device& d) {
    if (d.fd < 0) return;
    char buf[65536];
    if (cfg_.transport == Transport::kUdp) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(d.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            if (n == 0) continue;
            handle_datagram(d, std::string_view(buf, static_cast<size_t>(n)), &from);
        }
    }
    for (;;) {
        ssize_t n = recv(d.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            close_tcp(d);
            return;
        }
        d.framer.append(buf, static_cast<size_t>(n));
    }
    std::string msg;
    while (d.framer.next(&msg)) {
        handle_datagram(d, msg, nullptr);
        if (d.fd < 0) return;
    }
    if (d.framer.error()) close_tcp(d);
}

void Sim::transmit(Device& d, const std::string& text, const sockaddr_in* to) {
    if (cfg_.transport == Transport::kUdp) {
        const sockaddr_in* dst = to ? to : &server_;
        sendto(d.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(dst), sizeof *dst);
        return;
    }
    if (d.fd < 0 && !tcp_connect(d)) return;
    bool idle = d.out.empty() && !d.connecting;
    d.out += text;
    if (idle)
        on_device_writable(d);
    else {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
        epoll_ctl(ep_, EPOLL_CTL_MOD, d.fd, &ev);
    }
}

void Sim::handle_datagram(Device& d, std::string_view text, const sockaddr_in* from) {
    Msg m = parse_sip(text);
    if (!m) {
        log_event(d, "{\"event\":\"unparsable\",\"bytes\":" + std::to_string(text.size()) + "}");
        return;
    }
    if (MSG_IS_REQUEST(m.get()))
        on_request(d, m.get(), text, from);
    else
        on_response(d, m.get(), text);
}

std::string Sim::via(const Device& d, const std::string& branch) const {
    return std::string("SIP/2.0/") + (cfg_.transport == Transport::kUdp ? "UDP " : "TCP ") + cfg_.local_ip +
           ":" + std::to_string(d.port) + ";rport;branch=z9hG4bK" + branch;
}

std::string Sim::contact(const Device& d) const {
    return "<sip:" + d.id + "@" + cfg_.local_ip + ":" + std::to_string(d.port) + ">";
}

Msg Sim::new_request(Device& d, const char* method, const std::string& to_user) {
    std::string uri = "sip:" + to_user + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
    return build_request(
        method, uri, via(d, random_token(12)), "<sip:" + d.id + "@" + domain_ + ">;tag=" + random_token(10),
        "<sip:" + to_user + "@" + domain_ + ">", random_token(20), std::to_string(d.cseq++) + " " + method);
}

uint32_t Sim::send_request(Device& d, Msg req, int kind, bool) {
    std::string text = print_sip(req.get());
    if (text.empty()) return 0;
    Txn t;
    t.seq = ++txn_seq_;
    t.branch = top_branch(req.get());
    t.text = std::move(text);
    t.kind = kind;
    t.interval = cfg_.t1_ms;
    t.sent_at = now_ms();
    t.deadline = t.sent_at + cfg_.txn_timeout_ms;
    transmit(d, t.text);
    if (cfg_.transport == Transport::kUdp)
        add_timer(std::min(t.sent_at + t.interval, t.deadline), d.idx, kTRetx, t.seq);
    else
        add_timer(t.deadline, d.idx, kTRetx, t.seq);
    d.txns.push_back(std::move(t));
    return d.txns.back().seq;
}

// ---- registration ----

void Sim::start_register(Device& d, int expires, bool stale) {
    d.reg_expires = expires;
    d.reg_started = now_ms();
    d.auth_tries = 0;
    d.state = expires > 0 ? Device::kRegistering : Device::kUnregistering;
    // Drop a registration still in flight so its answer cannot be taken for this one.
    d.txns.erase(
        std::remove_if(d.txns.begin(), d.txns.end(), [](const Txn& t) { return t.kind == kTxRegister; }),
        d.txns.end());
    if (!first_reg_ms_) first_reg_ms_ = d.reg_started;
    std::string authz;
    if (cfg_.auth == Auth::kDigest) {
        if (stale && !d.nonce.empty()) {
            // Replays the last challenge's nonce without asking for a new one.
            std::string uri =
                "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
            std::string resp =
                digest_response(d.id, d.realm, d.password, "REGISTER", uri, d.nonce, "", "", "");
            authz = "Digest username=\"" + d.id + "\", realm=\"" + d.realm + "\", nonce=\"" + d.nonce +
                    "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5";
        }
    } else {
        authz = "Capability algorithm=\"A:SM2;H:SM3\", keyversion=\"" + cfg_.key_version + "\"";
    }
    send_register(d, authz);
}

void Sim::send_register(Device& d, const std::string& authorization) {
    std::string uri =
        "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
    std::string aor = "<sip:" + d.id + "@" + domain_ + ">";
    Msg m = build_request("REGISTER", uri, via(d, random_token(12)), aor + ";tag=" + d.reg_tag, aor,
                          d.reg_call_id, std::to_string(d.cseq++) + " REGISTER");
    if (!m) return;
    osip_message_set_contact(m.get(), contact(d).c_str());
    osip_message_set_header(m.get(), "Expires", std::to_string(d.reg_expires).c_str());
    if (!authorization.empty()) osip_message_set_header(m.get(), "Authorization", authorization.c_str());
    ++d.c.reg_sent;
    send_request(d, std::move(m), kTxRegister, false);
}

void Sim::on_response(Device& d, osip_message_t* resp, std::string_view raw) {
    if (resp->status_code < 200) return;
    std::string branch = top_branch(resp);
    auto it = std::find_if(d.txns.begin(), d.txns.end(), [&](const Txn& t) { return t.branch == branch; });
    if (it == d.txns.end()) return;  // a retransmitted final answer
    Txn t = std::move(*it);
    d.txns.erase(it);
    int st = resp->status_code;
    uint32_t lat = static_cast<uint32_t>(now_ms() - t.sent_at);
    switch (t.kind) {
        case kTxRegister:
            on_register_response(d, resp, raw);
            break;
        case kTxKeepalive:
            if (st == 200) {
                ++d.c.ka_ok;
                if (ka_latency_ms_.size() < kMaxSamples) ka_latency_ms_.push_back(lat);
            } else if (st == 403) {
                ++d.c.ka_403;
            } else {
                ++d.c.ka_fail;
            }
            log_event(d,
                      "{\"method\":\"MESSAGE\",\"cmd\":\"Keepalive\",\"status\":" + std::to_string(st) + "}");
            break;
        case kTxResponse:
            (st >= 200 && st < 300) ? ++d.c.resp_ok : ++d.c.resp_fail;
            if (st >= 300)
                log_event(
                    d, "{\"method\":\"MESSAGE\",\"cmd\":\"Response\",\"status\":" + std::to_string(st) + "}");
            break;
        case kTxNotify:
            (st >= 200 && st < 300) ? ++d.c.notify_ok : ++d.c.notify_fail;
            log_event(d, "{\"method\":\"NOTIFY\",\"status\":" + std::to_string(st) + "}");
            break;
    }
}

void Sim::on_register_response(Device& d, osip_message_t* resp, std::string_view raw) {
    int st = resp->status_code;
    log_event(d, "{\"method\":\"REGISTER\",\"status\":" + std::to_string(st) + "}");
    if (d.state != Device::kRegistering && d.state != Device::kUnregistering) return;
    bool unreg = d.state == Device::kUnregistering;
    auto fail = [&](const char* why) {
        ++d.c.reg_fail;
        d.state = Device::kFailed;
        log_event(d, std::string("{\"event\":\"register-failed\",\"why\":") + json_str(why) + "}");
    };
    if (st == 401) {
        ++d.c.reg_401;
        std::string www;
        AuthHeader ch;
        if (!raw_header(raw, "WWW-Authenticate", &www) || !parse_auth_header(www, &ch))
            return fail("401 without challenge");
        if (++d.auth_tries > 2) return fail("challenged again");
        const Behaviour& b = behaviour(d, "REGISTER");
        if (cfg_.auth == Auth::kDigest) {
            if (ch.scheme != "Digest" || !ch.has("nonce")) return fail("not a Digest challenge");
            d.realm = ch.get("realm");
            d.nonce = ch.get("nonce");
            d.qop.clear();
            std::string qop_offer = ch.get("qop");
            if (qop_offer.find("auth") != std::string::npos) d.qop = "auth";
            std::string user = b.kind == Behaviour::kForeignId ? other_device_id(d) : d.id;
            std::string uri =
                "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
            std::string nc, cnonce;
            if (!d.qop.empty()) {
                char b8[16];
                snprintf(b8, sizeof b8, "%08x", ++d.nc);
                nc = b8;
                cnonce = random_token(16);
            }
            std::string r =
                digest_response(user, d.realm, d.password, "REGISTER", uri, d.nonce, d.qop, nc, cnonce);
            std::string a = "Digest username=\"" + user + "\", realm=\"" + d.realm + "\", nonce=\"" +
                            d.nonce + "\", uri=\"" + uri + "\", response=\"" + r + "\", algorithm=MD5";
            if (!ch.get("opaque").empty()) a += ", opaque=\"" + ch.get("opaque") + "\"";
            if (!d.qop.empty()) a += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
            send_register(d, a);
            return;
        }
        // GB 35114: sign random2 + random1 + the platform id with the device key.
        if (!ch.has("random1")) return fail("challenge without random1");
        d.random1 = ch.get("random1");
        d.random2 = random_token(16);
        std::string sig = dev_key_->sign(d.random2 + d.random1 + cfg_.server_id, cfg_.sm2_id);
        if (sig.empty()) return fail("SM2 sign failed");
        const char* scheme = cfg_.auth == Auth::kUnidirection ? "Unidirection" : "Bidirection";
        std::string a = std::string(scheme) + " random1=\"" + d.random1 + "\", random2=\"" + d.random2 +
                        "\", serverid=\"" + cfg_.server_id + "\", sign1=\"" + base64_encode(sig) +
                        "\", algorithm=\"A:SM2;H:SM3\"";
        send_register(d, a);
        return;
    }
    if (st >= 200 && st < 300) {
        if (unreg) {
            ++d.c.unreg_ok;
            d.state = Device::kUnregistered;
            ++d.ka_gen;
            ++d.refresh_gen;
            return;
        }
        if (cfg_.auth != Auth::kDigest && !finish_35114(d, raw)) return fail("SecurityInfo not accepted");
        ++d.c.reg_ok;
        d.state = Device::kRegistered;
        int64_t now = now_ms();
        last_reg_ms_ = now;
        if (reg_latency_ms_.size() < kMaxSamples)
            reg_latency_ms_.push_back(static_cast<uint32_t>(now - d.reg_started));
        int expires = d.reg_expires;
        std::string e = generic_header(resp, "expires");
        if (!e.empty() && atoi(e.c_str()) > 0) expires = atoi(e.c_str());
        ++d.ka_gen;
        ++d.refresh_gen;
        add_timer(now + cfg_.keepalive_first_ms, d.idx, kTKeepalive, d.ka_gen);
        add_timer(now + expires * 800LL, d.idx, kTRefresh, d.refresh_gen);
        return;
    }
    fail("refused");
}

bool Sim::finish_35114(Device& d, std::string_view raw) {
    std::string si;
    AuthHeader h;
    if (!raw_header(raw, "SecurityInfo", &si) || !parse_auth_header(si, &h)) {
        log_event(d, "{\"event\":\"no-securityinfo\"}");
        return false;
    }
    std::string cryptkey = h.get("cryptkey"), der, key;
    if (!base64_decode(cryptkey, &der) || !dev_key_->decrypt(der, &key) || key.empty()) {
        log_event(d, "{\"event\":\"cryptkey-undecryptable\"}");
        return false;
    }
    if (cfg_.auth == Auth::kBidirection) {
        if (h.scheme != "Bidirection" || h.get("random1") != d.random1 || h.get("random2") != d.random2 ||
            h.get("deviceid") != d.id) {
            d.sign2 = "mismatch";
            log_event(d, "{\"event\":\"securityinfo-mismatch\"}");
            return false;
        }
        if (platform_key_) {
            std::string sig;
            bool ok = base64_decode(h.get("sign2"), &sig) &&
                      platform_key_->verify(d.random1 + d.random2 + d.id + cryptkey, sig, cfg_.sm2_id);
            d.sign2 = ok ? "ok" : "bad";
            if (!ok) {
                log_event(d, "{\"event\":\"sign2-bad\"}");
                return false;
            }
        } else {
            d.sign2 = "unchecked";
        }
    } else if (h.scheme != "Unidirection") {
        log_event(d, "{\"event\":\"securityinfo-scheme\",\"scheme\":" + json_str(h.scheme) + "}");
        return false;
    }
    d.vkek = key;
    return true;
}

// ---- device-originated MESSAGE / NOTIFY ----

void Sim::sign(Device& d, osip_message_t* m, const std::string& body, bool tamper) {
    if (d.vkek.empty()) return;
    std::string date = local_time_ms();
    std::string signed_body = body;
    if (tamper) signed_body += " ";  // the body sent differs from the body signed
    std::string nonce =
        note_nonce(m->sip_method, from_text(m), to_text(m), call_id_text(m), date, d.vkek, signed_body);
    osip_message_set_header(m, "Date", date.c_str());
    osip_message_set_header(m, "Note", ("Digest nonce=\"" + nonce + "\",algorithm=SM3").c_str());
}

void Sim::send_manscdp(Device& d, const std::string& body, int kind, bool tamper) {
    Msg m = new_request(d, "MESSAGE", cfg_.server_id);
    if (!m) return;
    osip_message_set_content_type(m.get(), "Application/MANSCDP+xml");
    osip_message_set_body(m.get(), body.data(), body.size());
    sign(d, m.get(), body, tamper);
    send_request(d, std::move(m), kind, true);
}

void Sim::send_keepalive(Device& d, bool tamper) {
    const Behaviour& b = behaviour(d, "Keepalive");
    std::string id = b.kind == Behaviour::kForeignId ? other_device_id(d) : d.id;
    ++d.c.ka_sent;
    send_manscdp(d, write_keepalive(++d.sn, id), kTxKeepalive, tamper);
}

// ---- requests from the platform ----

void Sim::answer(Device& d, osip_message_t* req, int status, const sockaddr_in* from,
                 const std::function<void(osip_message_t*)>& edit) {
    Msg r = build_response(req, status, random_token(10));
    if (!r) return;
    if (edit) edit(r.get());
    std::string text = print_sip(r.get());
    transmit(d, text, from);
    remember(d, req, text);
}

void Sim::remember(Device& d, osip_message_t* req, const std::string& answer_text) {
    // A retransmission comes within the sender's transaction time; older answers only cost memory.
    int64_t now = now_ms();
    while (!d.answered.empty() &&
           (d.answered.size() >= kAnsweredCache || now - d.answered.front().at > 32000))
        d.answered.pop_front();
    d.answered.push_back(Device::Answered{request_key(req), answer_text, now});
}

std::string Sim::check_note(Device& d, osip_message_t* req) {
    std::string date = generic_header(req, "date"), note = generic_header(req, "note");
    if (d.vkek.empty()) return date.empty() && note.empty() ? "" : "unkeyed";
    if (date.empty() || note.empty()) {
        ++d.c.note_none;
        return "none";
    }
    AuthHeader h;
    parse_auth_header(note, &h);
    std::string body = body_text(req);
    std::string cid = req->call_id && req->call_id->number ? req->call_id->number : "";
    std::string got = h.get("nonce");
    bool ok = got == note_nonce(req->sip_method, from_text(req), to_text(req), cid, date, d.vkek, body) ||
              got == note_nonce(req->sip_method, from_text(req), to_text(req), call_id_text(req), date,
                                d.vkek, body);
    ok ? ++d.c.note_ok : ++d.c.note_bad;
    return ok ? "ok" : "bad";
}

void Sim::on_request(Device& d, osip_message_t* req, std::string_view, const sockaddr_in* from) {
    std::string method = req->sip_method;
    std::string key = request_key(req);
    if (method != "ACK") {
        for (auto& a : d.answered) {
            if (a.key == key) {  // a retransmission: answer as before
                if (!a.text.empty()) transmit(d, a.text, from);
                return;
            }
        }
    }
    ++d.c.req_in;
    if (method == "MESSAGE") return on_message(d, req, from);
    if (method == "SUBSCRIBE") return on_subscribe(d, req, from);
    if (method == "INVITE") return on_invite(d, req, from);
    if (method == "BYE") return on_bye(d, req, from);
    if (method == "ACK") {
        log_event(d, "{\"method\":\"ACK\",\"call_id\":" + json_str(call_id_text(req)) + "}");
        return;
    }
    log_event(d, "{\"method\":" + json_str(method) + "}");
    if (method == "OPTIONS" || method == "NOTIFY" || method == "CANCEL" || method == "INFO")
        return answer(d, req, 200, from);
    answer(d, req, 405, from);
}

void Sim::on_message(Device& d, osip_message_t* req, const sockaddr_in* from) {
    std::string note = check_note(d, req);
    std::string body = body_text(req);
    Incoming q;
    bool readable = read_incoming(body, &q);
    std::string ev = "{\"method\":\"MESSAGE\",\"root\":" + json_str(q.root) + ",\"cmd\":" + json_str(q.cmd) +
                     ",\"sn\":" + std::to_string(q.sn) + ",\"device_id\":" + json_str(q.device_id);
    if (!note.empty()) ev += ",\"note\":" + json_str(note);
    if (!q.ptz_cmd.empty()) ev += ",\"ptz\":" + json_str(q.ptz_cmd);
    if (!q.start_time.empty())
        ev += ",\"start\":" + json_str(q.start_time) + ",\"end\":" + json_str(q.end_time);
    if (!q.source_id.empty())
        ev += ",\"source\":" + json_str(q.source_id) + ",\"target\":" + json_str(q.target_id);
    if (!readable) ev += ",\"unreadable\":true";
    log_event(d, ev + "}");
    if (!readable) return answer(d, req, 400, from);
    const Behaviour& b = behaviour(d, q.cmd);
    if (q.root == "Query") ++d.c.queries[q.cmd];
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) return answer(d, req, b.code, from);
    answer(d, req, 200, from);
    if (b.kind == Behaviour::kNoResponse) return;
    if (q.root == "Query") {
        answer_query(d, q, b);
    } else if (q.root == "Notify" && q.cmd == "Broadcast") {
        std::string resp = write_result("Broadcast", q.sn, d.id, "OK");
        ++d.c.resp_sent;
        send_manscdp(d, resp, kTxResponse);
    }
    if (q.has_sn && q.root == "Query") {
        recent_sn_.emplace_back(d.idx, q.sn);
        if (recent_sn_.size() > 16) recent_sn_.pop_front();
    }
}

void Sim::answer_query(Device& d, const Incoming& q, const Behaviour& b) {
    uint64_t sn = q.sn;
    if (b.kind == Behaviour::kForeignSn) {
        sn = q.sn + 1;  // nobody else has been asked anything: an SN that was never sent to this device
        for (auto it = recent_sn_.rbegin(); it != recent_sn_.rend(); ++it) {
            if (it->first != d.idx) {
                sn = it->second;
                break;
            }
        }
    }
    DeviceDesc dd = desc(d);
    if (b.kind == Behaviour::kForeignId) dd.id = other_device_id(d);
    // Answers name the queried target (a channel, or the device), as devices do.
    std::string target = b.kind == Behaviour::kForeignId || q.device_id.empty() ? dd.id : q.device_id;
    std::vector<std::string> bodies;
    if (q.cmd == "Catalog") {
        std::vector<ChannelDesc> items;
        // A device that lists itself first, as NVRs do; under foreignid the self item names the other device.
        if (cfg_.catalog_self) items.push_back(ChannelDesc{dd.id, dd.name, "ON"});
        items.insert(items.end(), d.channels.begin(), d.channels.end());
        size_t first = 0;
        do {
            bodies.push_back(write_catalog(sn, target, dd, items, first, cfg_.catalog_part));
            first += cfg_.catalog_part;
        } while (first < items.size());
    } else if (q.cmd == "DeviceInfo") {
        DeviceDesc info = dd;
        info.id = target;
        bodies.push_back(write_device_info(sn, info, d.channels.size()));
    } else if (q.cmd == "DeviceStatus") {
        bodies.push_back(
            write_device_status(sn, b.kind == Behaviour::kForeignId ? dd.id : q.device_id, local_time_s()));
    } else if (q.cmd == "RecordInfo") {
        std::string ch = b.kind == Behaviour::kForeignId ? dd.id : q.device_id;
        std::vector<RecordDesc> recs;
        time_t s = 0, e = 0;
        bool times = parse_gb_time(q.start_time, &s) && parse_gb_time(q.end_time, &e) && e > s;
        for (size_t k = 0; k < cfg_.records; ++k) {
            RecordDesc r;
            r.device_id = ch;
            r.name = "record" + std::to_string(k + 1);
            r.file_path = "/records/" + ch + "/" + std::to_string(k + 1) + ".ps";
            if (times) {
                time_t span = (e - s) / static_cast<time_t>(cfg_.records);
                r.start_time = format_gb_time(s + span * static_cast<time_t>(k));
                r.end_time = format_gb_time(s + span * static_cast<time_t>(k + 1));
            } else {
                r.start_time = q.start_time;
                r.end_time = q.end_time;
            }
            r.record_id = std::to_string(k + 1);
            r.file_size = 1048576 * (k + 1);
            recs.push_back(r);
        }
        size_t first = 0;
        do {
            bodies.push_back(write_record_info(sn, ch, "Camera", recs, first, cfg_.record_part));
            first += cfg_.record_part;
        } while (first < recs.size());
    } else {
        return;  // a query this device does not know: the 200 was all
    }
    for (auto& body : bodies) {
        std::string text = b.kind == Behaviour::kGarbage ? body.substr(0, body.size() / 2) : body;
        int copies = b.kind == Behaviour::kDup ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            ++d.c.resp_sent;
            send_manscdp(d, text, kTxResponse);
        }
    }
}

void Sim::on_subscribe(Device& d, osip_message_t* req, const sockaddr_in* from) {
    std::string note = check_note(d, req);
    std::string event = generic_header(req, "event");
    if (event.empty()) event = generic_header(req, "o");
    std::string exp = generic_header(req, "expires");
    int expires = exp.empty() ? 3600 : atoi(exp.c_str());
    std::string cid = call_id_text(req);
    osip_generic_param_t* ftag = nullptr;
    osip_from_get_tag(req->from, &ftag);
    std::string rtag = ftag && ftag->gvalue ? ftag->gvalue : "";
    auto it = std::find_if(d.subs.begin(), d.subs.end(),
                           [&](const Sub& s) { return s.call_id == cid && s.remote_tag == rtag; });
    bool refresh = it != d.subs.end();
    Incoming q;
    read_incoming(body_text(req), &q);
    std::string ev = "{\"method\":\"SUBSCRIBE\",\"event\":" + json_str(event) +
                     ",\"expires\":" + std::to_string(expires) +
                     ",\"refresh\":" + (refresh ? "true" : "false") + ",\"cmd\":" + json_str(q.cmd) +
                     ",\"sn\":" + std::to_string(q.sn);
    if (!note.empty()) ev += ",\"note\":" + json_str(note);
    log_event(d, ev + "}");
    ++d.c.subscribes;
    const Behaviour& b = behaviour(d, "SUBSCRIBE");
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) return answer(d, req, b.code, from);
    std::string local_from;
    answer(d, req, 200, from, [&](osip_message_t* r) {
        osip_message_set_header(r, "Expires", std::to_string(expires).c_str());
        osip_message_set_contact(r, contact(d).c_str());
        local_from = to_text(r);
    });
    if (expires <= 0) {
        if (refresh) d.subs.erase(it);
        return;
    }
    if (!refresh) {
        Sub s;
        s.call_id = cid;
        s.remote_tag = rtag;
        s.event = event;
        s.local_from = local_from;
        s.remote_to = from_text(req);
        auto* ct = static_cast<osip_contact_t*>(osip_list_get(&req->contacts, 0));
        char* u = nullptr;
        if (ct && ct->url && osip_uri_to_str(ct->url, &u) == 0 && u) {
            s.target_uri = u;
            osip_free(u);
        } else if (req->from->url && osip_uri_to_str(req->from->url, &u) == 0 && u) {
            s.target_uri = u;
            osip_free(u);
        }
        d.subs.push_back(std::move(s));
        it = d.subs.end() - 1;
    }
    it->expires_at = now_ms() + expires * 1000LL;
}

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

// ---- helpers ----

const Behaviour& Sim::behaviour(const Device& d, const std::string& target) const {
    static const Behaviour ok;
    auto it = d.behave.find(target);
    if (it != d.behave.end()) return it->second;
    it = d.behave.find("*");
    return it != d.behave.end() ? it->second : ok;
}

std::string Sim::other_device_id(const Device& d) const {
    if (devs_.size() > 1) return devs_[(d.idx + 1) % devs_.size()]->id;
    // A lone device borrows an id one above its own.
    return d.id.substr(0, 13) + pad7(d.serial + 1);
}

void Sim::log_event(Device& d, const std::string& json) {
    if (cfg_.log_depth == 0) return;
    d.log.push_back(json);
    if (d.log.size() > cfg_.log_depth) {
        d.log.pop_front();
        ++d.log_base;
    }
}

DeviceDesc Sim::desc(const Device& d) const {
    return DeviceDesc{d.id, "Device " + d.id.substr(13), cfg_.manufacturer, cfg_.model, cfg_.firmware};
}

std::vector<size_t> Sim::select(const std::string& sel) const {
    std::vector<size_t> r;
    if (sel == "all" || sel == "*") {
        for (size_t i = 0; i < devs_.size(); ++i) r.push_back(i);
    } else if (!sel.empty() && sel[0] == '#') {
        char* e = nullptr;
        unsigned long v = strtoul(sel.c_str() + 1, &e, 10);
        if (*e == '\0' && sel.size() > 1 && v < devs_.size()) r.push_back(v);
    } else {
        auto it = by_id_.find(sel);
        if (it != by_id_.end()) r.push_back(it->second);
    }
    return r;
}

std::string Sim::cmd_register(size_t i) {
    Device& d = *devs_[i];
    start_register(d, cfg_.expires, behaviour(d, "REGISTER").kind == Behaviour::kStaleNonce);
    return {};
}

std::string Sim::cmd_unregister(size_t i) {
    Device& d = *devs_[i];
    ++d.ka_gen;
    ++d.refresh_gen;
    start_register(d, 0, false);
    return {};
}

std::string Sim::cmd_keepalive(size_t i, bool tamper) {
    send_keepalive(*devs_[i], tamper);
    return {};
}

std::string Sim::cmd_pause(size_t i, bool pause) {
    Device& d = *devs_[i];
    bool resumed = d.paused && !pause;
    d.paused = pause;
    // A refresh that fell due while paused ended its timer chain: count the registration from now.
    if (resumed && d.state == Device::kRegistered)
        add_timer(now_ms() + cfg_.expires * 800LL, d.idx, kTRefresh, ++d.refresh_gen);
    return {};
}

std::string Sim::cmd_behave(size_t i, const std::string& target, const Behaviour& b) {
    if (b.kind == Behaviour::kOk)
        devs_[i]->behave.erase(target);
    else
        devs_[i]->behave[target] = b;
    return {};
}

std::string Sim::cmd_password(size_t i, const std::string& pw) {
    devs_[i]->password = pw;
    return {};
}

std::string Sim::cmd_channels(size_t i, size_t n) {
    Device& d = *devs_[i];
    while (d.channels.size() > n) d.channels.pop_back();
    while (d.channels.size() < n) {
        ChannelDesc ch;
        ch.id =
            d.id.substr(0, 10) + "131" + pad7(d.serial * std::max<size_t>(cfg_.channels, 1) + d.next_channel);
        ch.name = "Camera " + std::to_string(++d.next_channel);
        d.channels.push_back(ch);
    }
    return {};
}

std::string Sim::cmd_notify(size_t i, const std::string& event, const std::string& channel,
                            bool via_message) {
    Device& d = *devs_[i];
    ChannelDesc ch;
    DeviceDesc dd = desc(d);
    if (behaviour(d, "Notify").kind == Behaviour::kForeignId) dd.id = other_device_id(d);
    auto it = std::find_if(d.channels.begin(), d.channels.end(),
                           [&](const ChannelDesc& c) { return c.id == channel; });
    if (channel == "self") {
        // The device describes itself (the document's DeviceID); its channel list is left alone.
        if (event != "ADD" && event != "UPDATE") return "self takes ADD or UPDATE";
        ch = ChannelDesc{dd.id, dd.name + " (updated)", "ON"};
    } else if (event == "ADD") {
        if (it != d.channels.end()) return "channel exists";
        ch.id = channel == "new" ? d.id.substr(0, 10) + "131" +
                                       pad7(d.serial * std::max<size_t>(cfg_.channels, 1) + d.next_channel)
                                 : channel;
        ch.name = "Camera " + std::to_string(++d.next_channel);
        d.channels.push_back(ch);
    } else if (event == "UPDATE" || event == "DEL" || event == "ON" || event == "OFF") {
        if (it == d.channels.end()) return "no such channel";
        if (event == "UPDATE") it->name += " (updated)";
        if (event == "ON" || event == "OFF") it->status = event;
        ch = *it;
        if (event == "DEL") d.channels.erase(it);
    } else {
        return "event must be ADD, UPDATE, DEL, ON or OFF";
    }
    std::string body = write_catalog_notify(++d.sn, dd, event, ch);
    ++d.c.notify_sent;
    auto sub = std::find_if(d.subs.begin(), d.subs.end(), [](const Sub& s) {
        return s.event.rfind("Catalog", 0) == 0 && s.expires_at > now_ms();
    });
    if (via_message || sub == d.subs.end()) {
        // Without a live catalog subscription the change goes out as a MESSAGE.
        log_event(d, "{\"event\":\"notify-as-message\",\"change\":" + json_str(event) + "}");
        send_manscdp(d, body, kTxNotify);
        return {};
    }
    Msg m = build_request("NOTIFY", sub->target_uri, via(d, random_token(12)), sub->local_from,
                          sub->remote_to, sub->call_id, std::to_string(++sub->cseq + 100) + " NOTIFY");
    if (!m) return "cannot build NOTIFY";
    osip_message_set_header(m.get(), "Event", sub->event.c_str());
    long left = static_cast<long>((sub->expires_at - now_ms()) / 1000);
    osip_message_set_header(m.get(), "Subscription-State",
                            ("active;expires=" + std::to_string(left)).c_str());
    osip_message_set_contact(m.get(), contact(d).c_str());
    osip_message_set_content_type(m.get(), "Application/MANSCDP+xml");
    osip_message_set_body(m.get(), body.data(), body.size());
    sign(d, m.get(), body, false);
    send_request(d, std::move(m), kTxNotify, true);
    return {};
}

std::vector<std::string> Sim::events(size_t i, size_t from) const {
    const Device& d = *devs_[i];
    std::vector<std::string> r;
    for (size_t k = std::max(from, d.log_base); k < d.log_base + d.log.size(); ++k)
        r.push_back("{\"n\":" + std::to_string(k) + ",\"ev\":" + d.log[k - d.log_base] + "}");
    return r;
}

std::string Sim::status_json(size_t i) const {
    const Device& d = *devs_[i];
    const Counters& c = d.c;
    std::ostringstream o;
    o << "{\"id\":" << json_str(d.id) << ",\"index\":" << d.idx << ",\"port\":" << d.port
      << ",\"state\":" << json_str(state_name(d.state))
      << ",\"keyed\":" << (d.vkek.empty() ? "false" : "true") << ",\"sign2\":" << json_str(d.sign2)
      << ",\"paused\":" << (d.paused ? "true" : "false") << ",\"reg_sent\":" << c.reg_sent
      << ",\"reg_ok\":" << c.reg_ok << ",\"reg_401\":" << c.reg_401 << ",\"reg_fail\":" << c.reg_fail
      << ",\"unreg_ok\":" << c.unreg_ok << ",\"ka_sent\":" << c.ka_sent << ",\"ka_ok\":" << c.ka_ok
      << ",\"ka_403\":" << c.ka_403 << ",\"ka_fail\":" << c.ka_fail << ",\"ka_timeout\":" << c.ka_timeout
      << ",\"resp_sent\":" << c.resp_sent << ",\"resp_ok\":" << c.resp_ok << ",\"resp_fail\":" << c.resp_fail
      << ",\"notify_sent\":" << c.notify_sent << ",\"notify_ok\":" << c.notify_ok
      << ",\"notify_fail\":" << c.notify_fail << ",\"req_in\":" << c.req_in << ",\"note_ok\":" << c.note_ok
      << ",\"note_bad\":" << c.note_bad << ",\"note_none\":" << c.note_none
      << ",\"subscribes\":" << c.subscribes << ",\"subscriptions\":" << d.subs.size()
      << ",\"invites\":" << c.invites << ",\"byes\":" << c.byes << ",\"calls\":" << d.calls.size()
      << ",\"rtp_packets\":" << c.rtp_packets << ",\"channels\":" << d.channels.size()
      << ",\"events\":" << d.log_base + d.log.size() << ",\"queries\":{";
    bool first = true;
    for (auto& q : c.queries) {
        o << (first ? "" : ",") << json_str(q.first) << ":" << q.second;
        first = false;
    }
    o << "},\"behaviour\":{";
    first = true;
    for (auto& b : d.behave) {
        o << (first ? "" : ",") << json_str(b.first) << ":" << json_str(behaviour_name(b.second));
        first = false;
    }
    o << "}}";
    return o.str();
}

std::string Sim::stats_json() const {
    Counters t;
    size_t registered = 0, failed = 0;
    for (auto& dp : devs_) {
        const Counters& c = dp->c;
        registered += dp->state == Device::kRegistered;
        failed += dp->state == Device::kFailed;
        t.reg_ok += c.reg_ok;
        t.reg_fail += c.reg_fail;
        t.reg_401 += c.reg_401;
        t.ka_sent += c.ka_sent;
        t.ka_ok += c.ka_ok;
        t.ka_403 += c.ka_403;
        t.ka_fail += c.ka_fail;
        t.ka_timeout += c.ka_timeout;
        t.resp_sent += c.resp_sent;
        t.resp_ok += c.resp_ok;
        t.resp_fail += c.resp_fail;
        t.req_in += c.req_in;
        t.note_bad += c.note_bad;
        t.rtp_packets += c.rtp_packets;
        for (auto& q : c.queries) t.queries[q.first] += q.second;
    }
    std::ostringstream o;
    o << "{\"devices\":" << devs_.size() << ",\"registered\":" << registered << ",\"failed\":" << failed
      << ",\"reg_ok\":" << t.reg_ok << ",\"reg_401\":" << t.reg_401 << ",\"reg_fail\":" << t.reg_fail
      << ",\"reg_span_ms\":" << (last_reg_ms_ > first_reg_ms_ ? last_reg_ms_ - first_reg_ms_ : 0)
      << ",\"reg_p50_ms\":" << percentile(reg_latency_ms_, 0.5)
      << ",\"reg_p99_ms\":" << percentile(reg_latency_ms_, 0.99) << ",\"ka_sent\":" << t.ka_sent
      << ",\"ka_ok\":" << t.ka_ok << ",\"ka_403\":" << t.ka_403 << ",\"ka_fail\":" << t.ka_fail
      << ",\"ka_timeout\":" << t.ka_timeout << ",\"ka_p50_ms\":" << percentile(ka_latency_ms_, 0.5)
      << ",\"ka_p99_ms\":" << percentile(ka_latency_ms_, 0.99) << ",\"resp_sent\":" << t.resp_sent
      << ",\"resp_ok\":" << t.resp_ok << ",\"resp_fail\":" << t.resp_fail << ",\"req_in\":" << t.req_in
      << ",\"note_bad\":" << t.note_bad << ",\"rtp_packets\":" << t.rtp_packets << ",\"queries\":{";
    bool first = true;
    for (auto& q : t.queries) {
        o << (first ? "" : ",") << json_str(q.first) << ":" << q.second;
        first = false;
    }
    o << "}}";
    return o.str();
}

}  // namespace devsim
