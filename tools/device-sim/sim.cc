/*
 * Simulates a fleet of SIP devices that register with one server, send keepalives, answer platform
 * requests and report their activity as JSON. A single-threaded loop in run multiplexes every
 * device socket (UDP or TCP), RTP and watched descriptors through one epoll instance, and fires
 * due entries from a min-time timer queue between waits. Outgoing requests become per-device
 * transactions that are matched to final responses by Via branch and retransmitted or expired by
 * timers. Incoming requests are checked against a cache of recent answers before being dispatched
 * by method. init must succeed before run, and every handler runs on the loop's thread.
 */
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

#include "sim_internal.h"

namespace devsim {
namespace {
// Only the signal handler sets this; run checks it once per iteration, so SIGINT or SIGTERM end
// the loop at the next wakeup, at most about one second later given the wait cap there.
volatile sig_atomic_t g_signalled = 0;
void on_signal(int) { g_signalled = 1; }
}  // namespace

// Uses the monotonic clock so timer deadlines do not jump when the wall clock is changed; for
// example 5 s plus 250000000 ns gives 5250.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Accepts an exact name from the table, or "error:" followed by a decimal status from 300 to 699.
// "error:486" gives kError with code 486. "error:486x" fails because strtol stops at 'x'. "error:"
// alone parses as 0 and fails the range check. On failure *b is left untouched.
bool parse_behaviour(const std::string& t, Behaviour* b) {
    static const std::pair<const char*, Behaviour::Kind> names[] = {{"ok", Behaviour::kOk},
                                                                    {"silent", Behaviour::kSilent},
                                                                    {"noresponse", Behaviour::kNoResponse},
                                                                    {"dup", Behaviour::kDup},
                                                                    {"foreignsn", Behaviour::kForeignSn},
                                                                    {"foreignid", Behaviour::kForeignId},
                                                                    {"garbage", Behaviour::kGarbage},
                                                                    {"stalenonce", Behaviour::kStaleNonce},
                                                                    {"nomedia", Behaviour::kNoMedia}};
    for (auto& n : names) {
        if (t == n.first) {
            *b = Behaviour{n.second, 0};
            return true;
        }
    }
    // rfind with position 0 only checks for a prefix.
    if (t.rfind("error:", 0) == 0) {
        char* e = nullptr;
        long code = strtol(t.c_str() + 6, &e, 10);
        if (*e || code < 300 || code > 699) return false;
        *b = Behaviour{Behaviour::kError, static_cast<int>(code)};
        return true;
    }
    return false;
}

// Inverse of parse_behaviour, so a printed name parses back to the same kind and code.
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
        case Behaviour::kNoMedia:
            return "nomedia";
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "?";
}

Sim::Sim(Config cfg) : cfg_(std::move(cfg)) {}

// Closes each device socket and the RTP and connection descriptors of its calls, then the epoll
// descriptor.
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

// Validates the config, resolves the server, loads keys, raises the descriptor limit, builds every
// device with its ids and socket, and optionally schedules staggered starts. It returns false at
// the first failure, with *err set. Devices already pushed keep their sockets, and the destructor
// closes them.
bool Sim::init(std::string* err) {
    sip_init();
    // With no domain configured, the first 10 characters of server_id are used.
    domain_ = cfg_.domain.empty() ? cfg_.server_id.substr(0, 10) : cfg_.domain;
    // The last seven digits are parsed as a serial number below, so the id must be exactly 20
    // decimal digits.
    if (cfg_.first_id.size() != 20 || cfg_.first_id.find_first_not_of("0123456789") != std::string::npos) {
        *err = "first_id must be 20 digits";
        return false;
    }
    if (cfg_.catalog_part == 0) cfg_.catalog_part = 1;
    if (cfg_.record_part == 0) cfg_.record_part = 1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    // Only IPv4 is resolved and the first result is taken. No service is given, so the port is
    // filled in from the config afterwards.
    if (getaddrinfo(cfg_.server_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        *err = "cannot resolve " + cfg_.server_host;
        return false;
    }
    server_ = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    server_.sin_port = htons(cfg_.server_port);
    freeaddrinfo(res);

    // Every auth mode other than digest needs the device's SM2 private key. When load_pem returns
    // nothing, *err keeps whatever load_pem wrote. Only a key without a private part gets its own
    // message here.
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
    // The platform certificate is optional and is loaded in any auth mode.
    if (!cfg_.platform_cert.empty()) {
        platform_key_ = Sm2Key::load_pem(cfg_.platform_cert, err);
        if (!platform_key_) return false;
    }

    // Tens of thousands of devices need as many descriptors.
    rlimit rl;
    // Raises the soft limit to the hard limit. A setrlimit failure is ignored, so running out
    // shows up later as a socket() error.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        *err = "epoll_create1 failed";
        return false;
    }
    // The 13-character prefix stays fixed and the 7-digit tail counts up. For example, a first_id
    // ending in 0000042 with count 3 gives serials 42, 43 and 44, each appended to the prefix
    // through pad7.
    uint64_t base = strtoull(cfg_.first_id.substr(13).c_str(), nullptr, 10);
    std::string prefix = cfg_.first_id.substr(0, 13);
    // Channel numbers are serial*per+k, which keeps each device's range apart from the others.
    // With 4 channels, serial 42 takes 168..171 and serial 43 takes 172..175.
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
            // A channel id is the device id's first 10 characters, then "131", then a 7-digit
            // channel number.
            ch.id = d->id.substr(0, 10) + "131" + pad7(d->serial * per + k);
            ch.name = "Camera " + std::to_string(k + 1);
            d->channels.push_back(ch);
        }
        d->next_channel = cfg_.channels;
        // The index is recorded before the push, and it matches the vector position because
        // devices are pushed in order and a failed open returns before the push.
        by_id_[d->id] = i;
        if (!open_device(*d, err)) return false;
        devs_.push_back(std::move(d));
    }
    if (cfg_.autostart) {
        int64_t t0 = now_ms();
        for (size_t i = 0; i < devs_.size(); ++i) {
            // Starts are spaced 1000/reg_rate ms apart. With reg_rate 200, device i starts at t0 +
            // 5i ms, so device 1000 starts at 5 s. A rate of 0 or less starts all devices at once.
            int64_t at = cfg_.reg_rate > 0 ? t0 + static_cast<int64_t>(i * 1000.0 / cfg_.reg_rate) : t0;
            add_timer(at, i, kTStart);
        }
    }
    return true;
}

// TCP connects right away, and UDP binds. In both, the local port is first_port+idx when
// first_port is set, or an ephemeral port when it is 0.
bool Sim::open_device(Device& d, std::string* err) {
    if (cfg_.transport == Transport::kTcp) {
        if (!tcp_connect(d)) {
            *err = "cannot open a TCP connection for " + d.id + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    return open_udp(d, cfg_.first_port ? static_cast<uint16_t>(cfg_.first_port + d.idx) : 0, err);
}

// Binds a nonblocking datagram socket and reads the real port back with getsockname, so an
// ephemeral port can appear in Via and Contact. It then registers the socket with epoll under the
// device index.
bool Sim::open_udp(Device& d, uint16_t port, std::string* err) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err =
            std::string("socket: ") + strerror(errno) + " (one descriptor per device; run several processes)";
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, cfg_.local_ip.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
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
    // run splits this key back apart: the upper 32 bits hold the kind and the lower 32 bits hold
    // the device index.
    ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return true;
}

// Starts a nonblocking connect. EINPROGRESS counts as success: the device is marked connecting and
// armed for EPOLLOUT, and on_device_writable reads SO_ERROR once the connect completes.
// SO_REUSEADDR lets a fixed local port be bound again while the previous connection is still in
// TIME_WAIT.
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
    // A fresh framer keeps partial bytes from an earlier connection from merging into the new
    // stream.
    d.framer = StreamFramer();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = ep_key(kEpDevice, static_cast<uint32_t>(d.idx));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return true;
}

// Drops any queued output and marks the device unconnected. transmit reconnects lazily on the next
// send. Pending transactions stay and expire through their timers.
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

// Routes readiness on an arbitrary descriptor to a callback, keyed by the descriptor number
// itself.
void Sim::watch(int fd, std::function<void()> fn) {
    watched_[fd] = std::move(fn);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ep_key(kEpWatch, static_cast<uint32_t>(fd));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

// Removes the descriptor from epoll before erasing the callback, so no later event refers to a
// missing entry.
void Sim::unwatch(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
}

// Timers are never cancelled. fire discards stale ones by checking generation numbers or whether
// the transaction still exists.
void Sim::add_timer(int64_t when, size_t dev, TimerKind kind, uint32_t arg) {
    timers_.push(Timer{when, static_cast<uint32_t>(dev), kind, arg});
}

// Each iteration fires all due timers, then waits for I/O until the next timer, with the wait
// capped at one second. The loop ends when running_ is cleared or a signal arrives.
void Sim::run() {
    running_ = true;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // With SIGPIPE ignored, writing to a closed TCP peer returns an error instead of killing the
    // process. send also passes MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    std::vector<epoll_event> evs(1024);
    while (running_ && !g_signalled) {
        int64_t now = now_ms();
        // A fired timer may push a new entry that is already due. The loop re-checks the top, so
        // that entry fires in the same pass.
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
                // The writable side runs first so a finished connect is confirmed before reading.
                // If it closes the socket, the read handler returns at once on fd < 0.
                if (evs[k].events & EPOLLOUT) on_device_writable(d);
                if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_device_readable(d);
            } else if (kind == kEpRtp) {
                on_rtp(static_cast<int>(v));
            } else if (kind == kEpWatch) {
                auto it = watched_.find(static_cast<int>(v));
                if (it != watched_.end()) {
                    // The function object is copied first because erasing the map entry during the
                    // call would destroy the object being run.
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
            // The generation in arg must match the device's current refresh_gen, so timers from
            // earlier registrations do nothing.
            if (t.arg == d.refresh_gen && d.state == Device::kRegistered && !d.paused)
                start_register(d, cfg_.expires, false);
            break;
        case kTKeepalive:
            // While the generation and the registered state hold, the timer rearms itself every
            // keepalive_ms. When paused, it still rearms but sends nothing, so resuming needs no
            // new timer.
            if (t.arg != d.ka_gen || d.state != Device::kRegistered) break;
            if (!d.paused) send_keepalive(d, false);
            add_timer(now + cfg_.keepalive_ms, d.idx, kTKeepalive, d.ka_gen);
            break;
        case kTMedia:
            media_tick(d, t.arg);
            break;
        case kTRetx: {
            auto it =
                std::find_if(d.txns.begin(), d.txns.end(), [&](const Txn& x) { return x.seq == t.arg; });
            // A missing transaction has already received its final response.
            if (it == d.txns.end()) break;
            // Past the deadline, the transaction is dropped and counted as a failure by kind. A
            // register timeout also marks the device failed.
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
            // UDP retransmits with a doubling interval capped at 4000 ms and never schedules past
            // the deadline. With t1 at 500 ms, sends go out at 0, 500, 1500, 3500, 7500 and 11500
            // ms, then every 4 s until the deadline. TCP only waits for the deadline.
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

// First settles a pending connect, then flushes the output buffer. Once the buffer is empty it
// rearms for EPOLLIN only, because a level-triggered EPOLLOUT would otherwise wake the loop
// constantly.
void Sim::on_device_writable(Device& d) {
    if (d.fd < 0) return;
    if (d.connecting) {
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &e, &len);
        // A failed connect discards the queued output with the socket.
        if (e != 0) {
            close_tcp(d);
            return;
        }
        d.connecting = false;
    }
    while (!d.out.empty()) {
        ssize_t n = send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            // On EAGAIN the unsent bytes stay queued and EPOLLOUT stays armed, because the
            // function returns before the modify call. A partial send erases only the bytes
            // actually sent.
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

// UDP drains datagrams until recvfrom fails, normally with EAGAIN, and passes each sender's
// address so answers go back to it. TCP reads everything available into the framer, then handles
// each complete message.
void Sim::on_device_readable(Device& d) {
    if (d.fd < 0) return;
    char buf[65536];
    if (cfg_.transport == Transport::kUdp) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(d.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            // An empty datagram carries nothing to parse and is skipped.
            if (n == 0) continue;
            handle_datagram(d, std::string_view(buf, static_cast<size_t>(n)), &from);
        }
    }
    for (;;) {
        ssize_t n = recv(d.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A return of 0 means the peer closed. Any error other than EAGAIN also closes the
        // connection.
        if (n <= 0) {
            close_tcp(d);
            return;
        }
        d.framer.append(buf, static_cast<size_t>(n));
    }
    std::string msg;
    while (d.framer.next(&msg)) {
        handle_datagram(d, msg, nullptr);
        // A handler may have closed the connection, and the stream then no longer belongs to an
        // open socket.
        if (d.fd < 0) return;
    }
    // A framing error leaves the stream unrecoverable, so the connection is dropped and
    // re-established on the next send.
    if (d.framer.error()) close_tcp(d);
}

// UDP sends immediately to the given address or the server, ignoring send errors; request timers
// cover the loss. TCP reconnects if needed, appends to the output buffer, and either writes now or
// arms EPOLLOUT.
void Sim::transmit(Device& d, const std::string& text, const sockaddr_in* to) {
    if (cfg_.transport == Transport::kUdp) {
        const sockaddr_in* dst = to ? to : &server_;
        sendto(d.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(dst), sizeof *dst);
        return;
    }
    if (d.fd < 0 && !tcp_connect(d)) return;
    // Measured before appending, so a write is attempted only when nothing else is queued and the
    // connection is up.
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

// Messages that do not parse are logged with their size and dropped. All others are split into
// requests and responses.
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

// With advertise_host set, each device is reached at advertise_port+idx on that host. Otherwise
// the local IP and the port actually bound are used.
std::string Sim::named_address(const Device& d) const {
    if (cfg_.advertise_host.empty()) return cfg_.local_ip + ":" + std::to_string(d.port);
    return cfg_.advertise_host + ":" + std::to_string(cfg_.advertise_port + d.idx);
}

// The branch begins with the RFC 3261 magic cookie z9hG4bK, and rport asks the server to answer to
// the source port.
std::string Sim::via(const Device& d, const std::string& branch) const {
    return std::string("SIP/2.0/") + (cfg_.transport == Transport::kUdp ? "UDP " : "TCP ") +
           named_address(d) + ";rport;branch=z9hG4bK" + branch;
}

std::string Sim::contact(const Device& d) const { return "<sip:" + d.id + "@" + named_address(d) + ">"; }

// The request URI targets the server host and port. From is the device id unless from_user is
// given. Each request gets a fresh From tag and Call-ID. CSeq is post-incremented, so successive
// requests take successive numbers.
Msg Sim::new_request(Device& d, const char* method, const std::string& to_user, const std::string& from_user) {
    std::string uri = "sip:" + to_user + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
    const std::string& from = from_user.empty() ? d.id : from_user;
    return build_request(
        method, uri, via(d, random_token(12)), "<sip:" + from + "@" + domain_ + ">;tag=" + random_token(10),
        "<sip:" + to_user + "@" + domain_ + ">", random_token(20), std::to_string(d.cseq++) + " " + method);
}

// Records a transaction under a new sequence number, holding the top Via branch used to match the
// response and the text used for retransmission. It then sends and schedules the first timer. If
// printing yields nothing, it returns 0 and creates no transaction.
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

// ---- answers to our requests ----

void Sim::on_response(Device& d, osip_message_t* resp, std::string_view raw) {
    // Provisional answers are ignored, so the transaction and its timers carry on.
    if (resp->status_code < 200) return;
    std::string branch = top_branch(resp);
    // Responses are matched only against this device's transactions, by branch.
    auto it = std::find_if(d.txns.begin(), d.txns.end(), [&](const Txn& t) { return t.branch == branch; });
    if (it == d.txns.end()) return;  // a retransmitted final answer
    // The transaction is moved out and erased before dispatch, so handlers can add new
    // transactions without invalidating the iterator.
    Txn t = std::move(*it);
    d.txns.erase(it);
    int st = resp->status_code;
    // Latency runs from the first send, so retransmissions are included.
    uint32_t lat = static_cast<uint32_t>(now_ms() - t.sent_at);
    switch (t.kind) {
        case kTxRegister:
            on_register_response(d, resp, raw);
            break;
        case kTxTalkInvite:
        case kTxTalkBye:
            on_talk_response(d, resp, t.kind);
            break;
        case kTxKeepalive:
            if (st == 200) {
                ++d.c.ka_ok;
                // Latency samples stop being recorded once kMaxSamples is reached, which bounds
                // memory on long runs.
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
        case kTxBye:
            log_event(d, "{\"method\":\"BYE\",\"status\":" + std::to_string(st) + "}");
            break;
    }
}

// ---- requests from the platform ----

void Sim::answer(Device& d, osip_message_t* req, int status, const sockaddr_in* from,
                 const std::function<void(osip_message_t*)>& edit) {
    // Builds the response with a random To tag, applies the optional edit, sends it to the origin,
    // and caches it so retransmitted requests get the identical text.
    Msg r = build_response(req, status, random_token(10));
    if (!r) return;
    if (edit) edit(r.get());
    std::string text = print_sip(r.get());
    transmit(d, text, from);
    remember(d, req, text);
}

// The loop pops while the cache is full or its oldest entry is more than 32 s old, so after the
// push it holds at most kAnsweredCache entries.
void Sim::remember(Device& d, osip_message_t* req, const std::string& answer_text) {
    // A retransmission comes within the sender's transaction time; older answers only cost memory.
    int64_t now = now_ms();
    while (!d.answered.empty() &&
           (d.answered.size() >= kAnsweredCache || now - d.answered.front().at > 32000))
        d.answered.pop_front();
    d.answered.push_back(Device::Answered{request_key(req), answer_text, now});
}

// Returns "" when the device has no key and the request carries no date or note headers. It
// returns "unkeyed" when those headers arrive without a key, and "none" when keyed but a header is
// missing. Otherwise it recomputes the nonce with both Call-ID forms and returns "ok" or "bad",
// counting each outcome.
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
    // subscribe_datagrams is counted before deduplication, so it includes retransmitted
    // SUBSCRIBEs.
    std::string method = req->sip_method;
    std::string key = request_key(req);
    if (method == "SUBSCRIBE") ++d.c.subscribe_datagrams;
    // ACK is excluded because it is never answered. A cached empty text means a retransmission is
    // swallowed without a reply.
    if (method != "ACK") {
        for (auto& a : d.answered) {
            if (a.key == key) {  // a retransmission: answer as before
                if (!a.text.empty()) transmit(d, a.text, from);
                return;
            }
        }
    }
    // Counts only the first copy of each request.
    ++d.c.req_in;
    if (method == "MESSAGE") return on_message(d, req, from);
    if (method == "SUBSCRIBE") return on_subscribe(d, req, from);
    if (method == "INVITE") return on_invite(d, req, from);
    if (method == "BYE") return on_bye(d, req, from);
    if (method == "ACK") return on_ack(d, req);
    log_event(d, "{\"method\":" + json_str(method) + ",\"call_id\":" + json_str(call_id_text(req)) + "}");
    // These methods receive a bare 200. Any other unhandled method gets 405.
    if (method == "OPTIONS" || method == "NOTIFY" || method == "CANCEL" || method == "INFO")
        return answer(d, req, 200, from);
    answer(d, req, 405, from);
}

// ---- helpers ----

const Behaviour& Sim::behaviour(const Device& d, const std::string& target) const {
    // Tries the exact target, then the "*" wildcard, then a static default of kOk. The default is
    // static because it is returned by reference.
    static const Behaviour ok;
    auto it = d.behave.find(target);
    if (it != d.behave.end()) return it->second;
    it = d.behave.find("*");
    return it != d.behave.end() ? it->second : ok;
}

std::string Sim::other_device_id(const Device& d) const {
    // Picks the next device in a ring, so with 3 devices, index 2 maps to index 0.
    if (devs_.size() > 1) return devs_[(d.idx + 1) % devs_.size()]->id;
    // A lone device borrows an id one above its own.
    return d.id.substr(0, 13) + pad7(d.serial + 1);
}

void Sim::log_event(Device& d, const std::string& json) {
    // A log_depth of 0 disables logging. log_base counts dropped entries so event numbers stay
    // stable. With depth 3 and 5 events, log_base is 2 and the log holds events 2 to 4.
    if (cfg_.log_depth == 0) return;
    d.log.push_back(json);
    if (d.log.size() > cfg_.log_depth) {
        d.log.pop_front();
        ++d.log_base;
    }
}

// The display name uses the last seven characters of the id, which are the serial digits.
DeviceDesc Sim::desc(const Device& d) const {
    return DeviceDesc{d.id, "Device " + d.id.substr(13), cfg_.manufacturer, cfg_.model, cfg_.firmware};
}

// Accepts "all" or "*", "#N" for a device index, or an exact device id. No match gives an empty
// list. "#" alone and "#5x" are both rejected.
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

// Setting kOk removes the override, so lookups fall back to "*" or the default.
std::string Sim::cmd_behave(size_t i, const std::string& target, const Behaviour& b) {
    if (b.kind == Behaviour::kOk)
        devs_[i]->behave.erase(target);
    else
        devs_[i]->behave[target] = b;
    return {};
}

// Returns events from number `from` onward, raised to the oldest kept. With log_base 2, three
// entries and from 0, the result is events 2, 3 and 4.
std::vector<std::string> Sim::events(size_t i, size_t from) const {
    const Device& d = *devs_[i];
    std::vector<std::string> r;
    for (size_t k = std::max(from, d.log_base); k < d.log_base + d.log.size(); ++k)
        r.push_back("{\"n\":" + std::to_string(k) + ",\"ev\":" + d.log[k - d.log_base] + "}");
    return r;
}

// Strings go through json_str and numbers are written raw, so the output is a single JSON object.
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
      << ",\"subscribes\":" << c.subscribes << ",\"subscribe_datagrams\":" << c.subscribe_datagrams
      << ",\"subscriptions\":" << d.subs.size() << ",\"invites\":" << c.invites << ",\"byes\":" << c.byes
      << ",\"calls\":" << d.calls.size() << ",\"rtp_packets\":" << c.rtp_packets
      << ",\"rtp_sent\":" << c.rtp_sent << ",\"rtp_sent_bytes\":" << c.rtp_sent_bytes
      << ",\"rtp_dropped\":" << c.rtp_dropped << ",\"byes_sent\":" << c.byes_sent
      << ",\"channels\":" << d.channels.size() << ",\"events\":" << d.log_base + d.log.size()
      << ",\"queries\":{";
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

// Sums a subset of the per-device counters and counts registered and failed devices. reg_span_ms
// runs from the first to the last registration, or 0 if none spans time. Percentiles come from the
// shared latency samples of all devices.
std::string Sim::stats_json() const {
    Counters t;
    size_t registered = 0, failed = 0, calls = 0;
    for (auto& dp : devs_) {
        const Counters& c = dp->c;
        calls += dp->calls.size();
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
        t.rtp_sent += c.rtp_sent;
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
      << ",\"note_bad\":" << t.note_bad << ",\"rtp_packets\":" << t.rtp_packets
      << ",\"rtp_sent\":" << t.rtp_sent << ",\"calls\":" << calls << ",\"queries\":{";
    bool first = true;
    for (auto& q : t.queries) {
        o << (first ? "" : ",") << json_str(q.first) << ":" << q.second;
        first = false;
    }
    o << "}}";
    return o.str();
}

}  // namespace devsim
