// Transport layer: the UDP socket or the TCP listener and its connections, one epoll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "sipstack/stack_impl.h"
#include "sipstack/wire.h"

namespace sipstack {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenId = 1ull << 63;
constexpr size_t kMaxOutBuffer = 8u << 20;  // a peer that stops reading loses its connection
constexpr int64_t kAcceptRestMs = 100;      // the listener's rest when no descriptor is left
// What one read takes: while all connections together hold past their bound, a little, so that a
// connection allowed a request reads few ahead of it.
constexpr size_t kReadBytes = 65536;
constexpr size_t kReadBytesPressed = 4096;
// A buffer's storage follows what it holds, past this much: emptied, it gives back what it had grown
// to (idle connections keep none); holding a little of what it grew to (a connection paused a few
// requests into a 64 KiB read, or a few answers short of what its peer could not take), it keeps no more
// than four times that. A thousand paused connections would otherwise each keep a read's worth, far
// past what the bound on what all connections hold counts.
constexpr size_t kKeptCapacity = 4096;

void fit_storage(std::string* s) {
    if (s->capacity() <= kKeptCapacity) return;
    if (s->empty()) {
        std::string().swap(*s);
    } else if (s->size() * 4 <= s->capacity()) {
        s->shrink_to_fit();
    }
}

uint64_t addr_key(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

// A fed stack (see feed.h) looks no name up: every name stands for this documentation address.
constexpr char kFedNameAddress[] = "192.0.2.1";

bool resolve(const std::string& host, int port, sockaddr_in* out, bool fed) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
    if (fed) return inet_pton(AF_INET, kFedNameAddress, &out->sin_addr) == 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// A TCP socket's kernel buffers as the options say (before it connects or listens: the window it
// offers follows them).
void size_socket_buffers(int s, const StackOptions& o) {
    for (auto [option, bytes] : {std::pair<int, size_t>{SO_SNDBUF, o.tcp_send_buffer_bytes},
                                 std::pair<int, size_t>{SO_RCVBUF, o.tcp_receive_buffer_bytes}}) {
        const int size = static_cast<int>(std::min<size_t>(bytes, INT32_MAX / 2));
        if (size > 0) setsockopt(s, SOL_SOCKET, option, &size, sizeof(size));
    }
}

}  // namespace

int Stack::Impl::open(Transport t, uint16_t want_port, const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want_port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return OSIP_BADPARAMETER;
    int s = socket(AF_INET, (t == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return OSIP_NO_NETWORK;
    if (t == Transport::kTcp) {
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        size_socket_buffers(s, opt);  // accepted connections take the listener's
    } else {
        int size = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        (t == Transport::kTcp && ::listen(s, 512) != 0)) {
        const int err = errno;  // the caller names it (a port in use, no permission)
        ::close(s);
        errno = err;
        return OSIP_NO_NETWORK;
    }
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd < 0 || wakefd < 0) {
        ::close(s);
        return OSIP_NO_NETWORK;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    ev.data.u64 = kListenId;
    // A sharded stack's socket is read by the stack's receiving thread, not by an I/O thread.
    if (shards == 1) epoll_ctl(epfd, EPOLL_CTL_ADD, s, &ev);
    fd = s;
    transport = t;
    port = ntohs(sa.sin_port);
    bind_ip = address;
    running = true;
    io = std::thread([this] {
        pthread_setname_np(pthread_self(), "sip-io");
        io_loop();
    });
    io_id = io.get_id();  // under mu, which the I/O thread needs before its first event
    return OSIP_SUCCESS;
}

int Stack::Impl::attach(const Impl& first) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd < 0 || wakefd < 0) return OSIP_NO_NETWORK;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    fd = first.fd;
    owns_fd = false;
    transport = first.transport;
    port = first.port;
    bind_ip = first.bind_ip;
    running = true;
    io = std::thread([this] {
        pthread_setname_np(pthread_self(), "sip-io");
        io_loop();
    });
    io_id = io.get_id();
    return OSIP_SUCCESS;
}

size_t Stack::Impl::hand_in(std::vector<Inbound>& batch) {
    size_t dropped = 0;
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(in_mu);
        was_empty = inbox.empty();
        size_t room = inbox.size() < opt.max_queued ? opt.max_queued - inbox.size() : 0;
        if (batch.size() > room) {
            dropped = batch.size() - room;
            batch.resize(room);
        }
        if (inbox.empty()) {
            inbox.swap(batch);
        } else {
            for (Inbound& in : batch) inbox.push_back(std::move(in));
        }
    }
    batch.clear();
    // An inbox that was not empty has a wake-up on its way already: the I/O thread empties it
    // whole each time it takes it.
    if (was_empty) wake();
    return dropped;
}

bool Stack::Impl::take_here(std::vector<Inbound>& batch) {
    std::unique_lock<std::mutex> token(turn_mu, std::try_to_lock);
    if (!token.owns_lock()) return false;
    drain_inbox();
    for (const Inbound& in : batch) take_datagram(in.data.data(), in.data.size(), in.from);
    batch.clear();
    // The receiving thread never waits for a shard's state that another thread holds (it may hold it
    // for long): what was just taken is left to the shard's own thread.
    if (!mu.try_lock()) {
        token.unlock();
        wake();
        return true;
    }
    turn([] {}, false, /*state_held=*/true);
    return true;
}

void Stack::Impl::drain_inbox() {
    std::vector<Inbound> batch;
    {
        std::lock_guard<std::mutex> lock(in_mu);
        batch.swap(inbox);
    }
    for (const Inbound& in : batch) take_datagram(in.data.data(), in.data.size(), in.from);
}

void Stack::Impl::wake() {
    uint64_t one = 1;
    if (wakefd >= 0) (void)!write(wakefd, &one, sizeof(one));
}

void Stack::Impl::io_loop() {
    epoll_event evs[64];
    int timeout = 0;
    while (running.load(std::memory_order_relaxed)) {
        int n = epoll_wait(epfd, evs, 64, timeout);
        std::lock_guard<std::mutex> token(turn_mu);
        // Datagrams are read and parsed before taking the lock, so senders are not held up by it.
        bool udp_ready = false;
        for (int i = 0; i < n; ++i) udp_ready |= evs[i].data.u64 == kListenId && transport == Transport::kUdp;
        if (udp_ready) read_udp();
        if (shards > 1) drain_inbox();
        timeout = turn([&] {
            for (int i = 0; i < n; ++i) {
                uint64_t id = evs[i].data.u64;
                if (id == kWakeId) {
                    uint64_t v;
                    (void)!read(wakefd, &v, sizeof(v));
                } else if (id == kListenId) {
                    if (transport == Transport::kTcp) accept_tcp();
                } else {
                    on_conn_event(id, evs[i].events);
                }
            }
        });
        // The turn consumed the wake-ups, including any for datagrams handed in after the drain:
        // look again before sleeping.
        if (shards > 1 && timeout > 0) {
            std::lock_guard<std::mutex> lock(in_mu);
            if (!inbox.empty()) timeout = 0;
        }
    }
}

int Stack::Impl::turn(const std::function<void()>& handle_events, bool own, bool state_held) {
    Aftermath after;
    int timeout = 0;
    {
        std::unique_lock<StateLock> lock = state_held ? std::unique_lock<StateLock>(mu, std::adopt_lock)
                                                      : std::unique_lock<StateLock>(mu);
        turn_elsewhere = !own;
        for (Incoming& in : received) dispatch(std::move(in), 0);
        received.clear();
        taken_requests = 0;
        handle_events();
        resume_paused();
        int64_t now = now_ms();
        run_timers(now);
        sweep_conns(now);
        resume_accepting(now);
        flush();
        int64_t next = timers.empty() ? now + 1000 : timers.top().first;
        if (next > now + 1000) next = now + 1000;
        if (!conns.empty() && bounds_connections()) next = std::min(next, next_conn_sweep_ms);
        if (over_buffered() && !paused_conns.empty()) next = std::min(next, next_queue_look_ms);
        if (accept_resume_ms != 0) next = std::min(next, accept_resume_ms);
        timeout = next <= now ? 0 : static_cast<int>(next - now);
        if (own) io_wake_at = now + timeout;
        turn_elsewhere = false;
        after = take_aftermath();
        after.events.swap(pending_events);
    }
    // Our own sends and retransmissions that fail are left to the timers (a lost datagram).
    settle(after, nullptr);
    deliver_and_run_after(after.events);
    if (shard == 0 && !fed) {
        const int64_t now = now_ms();
        Hub::report(now);
        if (transport == Transport::kTcp) report_conns(now);
    }
    return timeout;
}

namespace {

// What the sink asked to run once the delivery in progress on this thread is over; null on threads
// that are not delivering as a shard's I/O thread.
thread_local std::vector<std::function<void()>>* t_after_delivery = nullptr;

}  // namespace

bool Stack::run_after_delivery(std::function<void()> fn) {
    if (t_after_delivery == nullptr) return false;
    t_after_delivery->push_back(std::move(fn));
    return true;
}

void Stack::Impl::deliver_and_run_after(std::vector<std::unique_ptr<Event>>& events) {
    std::vector<std::function<void()>> later;
    {
        struct Offer {
            explicit Offer(std::vector<std::function<void()>>* list) { t_after_delivery = list; }
            ~Offer() { t_after_delivery = nullptr; }
        } offer(&later);
        hub->deliver(events);
    }
    for (auto& fn : later) {
        // As a task would: what one throws is logged, and the shard goes on.
        try {
            fn();
        } catch (const std::exception& e) {
            LOG(ERROR) << "sip: work run after an event's delivery threw: " << e.what();
        } catch (...) {
            LOG(ERROR) << "sip: work run after an event's delivery threw a non-standard exception";
        }
    }
}

Stack::Impl::Aftermath Stack::Impl::take_aftermath() {
    Aftermath a;
    a.sends.swap(outbox);
    a.graves.swap(graves);
    return a;
}

bool Stack::Impl::settle(Aftermath& a, std::vector<int>* failed) {
    bool ok = true;
    for (const Outgoing& out : a.sends) {
        if (transmit(out)) continue;
        ok = false;
        if (failed && out.tid) failed->push_back(out.tid);
    }
    a.sends.clear();
    for (auto& t : a.graves) free_osip(t.get());
    a.graves.clear();
    return ok;
}

namespace {

bool names_one_of(const Event& e, const std::vector<int>& ids) {
    for (int id : {e.tid, e.cid, e.sid, e.rid}) {
        if (id > 0 && std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
    }
    return false;
}

}  // namespace

void Stack::Hub::deliver(std::vector<std::unique_ptr<Event>>& events) {
    if (events.empty()) return;
    bool queued = false;
    if (!holding.load(std::memory_order_acquire)) {
        // Nobody holds an id back: the usual case. A caller that starts holding one now names only
        // ids whose requests are not sent yet, so none of these events can be about them.
        std::lock_guard<std::mutex> lock(qmu);
        for (auto& e : events) queued |= pass_on(std::move(e));
    } else {
        std::lock_guard<std::mutex> hold_lock(hold_mu);
        std::lock_guard<std::mutex> lock(qmu);
        for (auto& e : events) {
            if (!deferred.empty() || names_one_of(*e, held)) {
                deferred.push_back(std::move(e));
            } else {
                queued |= pass_on(std::move(e));
            }
        }
        // As release() leaves it: a release between the check above and hold_mu may have emptied both.
        holding.store(!held.empty() || !deferred.empty(), std::memory_order_release);
    }
    events.clear();
    if (queued) qcv.notify_all();
}

void Stack::Hub::hold(int id) {
    std::lock_guard<std::mutex> lock(hold_mu);
    held.push_back(id);
    holding.store(true, std::memory_order_release);
}

void Stack::Hub::release(const std::vector<int>& ids) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> hold_lock(hold_mu);
        for (int id : ids) {
            auto it = std::find(held.begin(), held.end(), id);
            if (it != held.end()) held.erase(it);
        }
        if (!deferred.empty()) {
            std::lock_guard<std::mutex> lock(qmu);
            while (!deferred.empty() && !names_one_of(*deferred.front(), held)) {
                queued |= pass_on(std::move(deferred.front()));
                deferred.pop_front();
            }
        }
        // Cleared last: a delivery that sees it clear finds the released events already queued.
        holding.store(!held.empty() || !deferred.empty(), std::memory_order_release);
    }
    if (queued) qcv.notify_all();
}

void Stack::Impl::keep_sent(std::string text) const {
    std::lock_guard<std::mutex> lock(sink_mu);
    if (sink) sink->push_back(std::move(text));
}

bool Stack::Impl::transmit(const Outgoing& out) const {
    if (fed) {
        keep_sent(out.text);
        return true;
    }
    ssize_t n = sendto(fd, out.text.data(), out.text.size(), 0, reinterpret_cast<const sockaddr*>(&out.to),
                       sizeof(out.to));
    return n == static_cast<ssize_t>(out.text.size());
}

void Stack::Impl::read_udp() {
    static thread_local char buf[65536];
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) return;
        hub->received.fetch_add(1, std::memory_order_relaxed);
        take_datagram(buf, static_cast<size_t>(n), from);
    }
}

bool Stack::Impl::refuse_request(const char* data, size_t len) const {
    const int limit = static_cast<int>(opt.max_awaiting / static_cast<size_t>(shards));
    if (awaiting.load(std::memory_order_relaxed) + taken_requests < std::max(limit, 1)) return false;
    // Answers, and the requests that end something (ACK, CANCEL, BYE), are always taken.
    static constexpr const char* kTaken[] = {"SIP/2.0 ", "ACK ", "CANCEL ", "BYE "};
    for (const char* p : kTaken) {
        const size_t n = std::strlen(p);
        if (len >= n && std::memcmp(data, p, n) == 0) return false;
    }
    return len > 4 && !(data[0] == '\r' || data[0] == '\n');  // keep-alives are no requests
}

void Stack::Impl::take_datagram(const char* data, size_t len, const sockaddr_in& from) {
    if (len > opt.max_message_size) return;
    if (refuse_request(data, len)) {
        hub->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Incoming in;
    if (!parse_incoming(data, len, from, &in)) {
        refuse_truncated(data, len, from);
        return;
    }
    // A new request's osip transaction, when it runs one, is made here, outside the lock (a
    // retransmission's is unused).
    if (MSG_IS_REQUEST(in.msg) && !MSG_IS_ACK(in.msg) && !MSG_IS_CANCEL(in.msg)) {
        if (!lean_server_request(in.msg, MSG_IS_SUBSCRIBE(in.msg) ? TxnKind::kInSubscribe : TxnKind::kMessage))
            in.tr = new_osip_txn(in.msg, MSG_IS_INVITE(in.msg) ? IST : NIST);
        ++taken_requests;
    }
    received.push_back(std::move(in));
}

Conn* Stack::Impl::add_conn(int conn_fd, const sockaddr_in& peer, bool connecting) {
    auto c = std::make_unique<Conn>();
    c->id = next_conn_id++;
    c->fd = conn_fd;
    c->peer = peer;
    c->connecting = connecting;
    c->want_write = connecting;
    c->idle_since_ms = now_ms();
    conns_open.fetch_add(1, std::memory_order_relaxed);
    epoll_event ev{};
    ev.events = EPOLLIN | (connecting ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = c->id;
    if (conn_fd >= 0 && epfd >= 0) epoll_ctl(epfd, EPOLL_CTL_ADD, conn_fd, &ev);
    Conn* raw = c.get();
    conns.emplace(c->id, std::move(c));
    return raw;
}

void Stack::Impl::refuse_truncated(const char* data, size_t len, const sockaddr_in& from) {
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n')) ++i;
    bool truncated = false;
    osip_message_t* req = parse_sip_message(data + i, len - i, nullptr, &truncated);
    if (!req) return;
    if (truncated && !MSG_IS_ACK(req) && fix_top_via(req, from)) {
        // Outside the state lock: sent from here, not through the outbox.
        osip_message_t* answer = response_from(req, 400, "");
        const std::string text = print(answer);
        std::string host;
        int port_no = 0;
        sockaddr_in to{};
        if (!text.empty() && answer_address(answer, &host, &port_no) && resolve(host, port_no, &to, fed))
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (answer) osip_message_free(answer);
    }
    osip_message_free(req);
}

void Stack::Impl::accept_tcp() {
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        int c = accept4(fd, reinterpret_cast<sockaddr*>(&from), &flen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            accepted(c, from);
            continue;
        }
        // Out of descriptors (or memory) the listener stays readable, and the loop would spin on it:
        // it rests a moment instead, and the connections wait in the backlog meanwhile.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            conns_no_descriptor.fetch_add(1, std::memory_order_relaxed);
            epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
            accept_resume_ms = now_ms() + kAcceptRestMs;
        }
        return;
    }
}

void Stack::Impl::resume_accepting(int64_t now) {
    if (accept_resume_ms == 0 || now < accept_resume_ms) return;
    accept_resume_ms = 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

uint64_t Stack::Impl::accepted(int conn_fd, const sockaddr_in& from) {
    if (!under_caps(from)) {
        if (conn_fd >= 0) ::close(conn_fd);
        conns_refused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    Conn* conn = add_conn(conn_fd, from, false);
    conn->accepted = true;
    ++accepted_open;
    ++accepted_by_ip[from.sin_addr.s_addr];
    uint64_t key = addr_key(from);
    if (conn_by_addr.emplace(key, conn->id).second) conn->addr_keys.push_back(key);
    return conn->id;
}

void Stack::Impl::close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn* c = it->second.get();
    for (uint64_t k : c->addr_keys) {
        auto a = conn_by_addr.find(k);
        if (a != conn_by_addr.end() && a->second == id) conn_by_addr.erase(a);
    }
    if (c->fd >= 0) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
    }
    if (c->paused) paused_conns.erase(c->paused_at);
    count_buffered(c, /*closing=*/true);
    if (c->accepted) {
        --accepted_open;
        auto n = accepted_by_ip.find(c->peer.sin_addr.s_addr);
        if (n != accepted_by_ip.end() && --n->second == 0) accepted_by_ip.erase(n);
    }
    conns_open.fetch_sub(1, std::memory_order_relaxed);
    conns.erase(it);
}

void Stack::Impl::alias_conn(uint64_t id, const osip_message_t* req) {
    // A device that opened the connection keeps sending from it: requests to its Via sent-by
    // address reuse it instead of connecting to the device.
    const osip_via_t* via = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0));
    Conn* c = conns.count(id) ? conns[id].get() : nullptr;
    if (!c || !via || !via->host) return;
    sockaddr_in a{};
    uint64_t port = 5060;
    if (via->port && !parse_decimal(via->port, 65535, &port)) return;
    if (inet_pton(AF_INET, via->host, &a.sin_addr) != 1) return;
    a.sin_port = htons(static_cast<uint16_t>(port));
    uint64_t key = addr_key(a);
    if (conn_by_addr.emplace(key, id).second) c->addr_keys.push_back(key);
}

void Stack::Impl::on_conn_event(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn* c = it->second.get();
    if (c->connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close_conn(id);
            return;
        }
        c->connecting = false;
        c->out_waiting_since_ms = now_ms();  // what waited for the connection waits for the peer now
    }
    if ((events & EPOLLOUT) && !c->out.empty()) {
        const ssize_t n = put(c, c->out.data(), c->out.size());
        if (n < 0) {
            close_conn(id);
            return;
        }
        if (n > 0) {
            c->out.erase(0, static_cast<size_t>(n));
            fit_storage(&c->out);
            c->out_waiting_since_ms = now_ms();
            count_buffered(c);
        }
    }
    if (c->want_write && c->out.empty() && !c->connecting) {
        c->want_write = false;
        watch(c);
    }
    // Answers leaving may be what held the connection back.
    if (c->paused && !held_back(*c)) {
        resume_conn(id);
        if (!conns.count(id)) return;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    if (c->paused) {
        // Not read for now; a connection gone wrong meanwhile is closed (its peer can take no answer).
        if (events & (EPOLLERR | EPOLLHUP)) close_conn(id);
        return;
    }
    static thread_local char buf[kReadBytes];
    bool closed = false;
    for (;;) {
        if (const Hold why = hold_of(*c); why != Hold::kNone) {
            pause_conn(c, why);
            break;
        }
        const size_t want = over_buffered() ? kReadBytesPressed : kReadBytes;
        ssize_t n = ::recv(c->fd, buf, want, 0);
        if (n > 0) {
            c->in.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < want) break;
            // More is waiting: what was read is taken first, so that a pause finds little read ahead.
            take_stream(id, false);
            if (!conns.count(id)) return;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
        break;
    }
    take_stream(id, closed);
}

void Stack::Impl::take_stream(uint64_t id, bool closed) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn* c = it->second.get();
    if (closed) c->ended = true;
    if (c->paused) {  // taken when it resumes
        count_buffered(c);
        return;
    }
    size_t off = 0;
    std::string in;
    in.swap(c->in);
    const int64_t now = now_ms();
    while (off < in.size()) {
        if (const Hold why = hold_of(*c); why != Hold::kNone) {
            pause_conn(c, why);
            break;
        }
        Frame f = next_frame(std::string_view(in).substr(off), opt.max_message_size);
        if (f.kind == Frame::kIncomplete) break;
        if (f.kind == Frame::kError) {
            close_conn(id);
            return;
        }
        if (f.kind == Frame::kKeepAlive) {
            if (f.length == 4) {
                conn_write(c, "\r\n", 2);  // pong
                if (!conns.count(id)) return;
            }
        } else {
            sockaddr_in peer = c->peer;
            hub->received.fetch_add(1, std::memory_order_relaxed);
            on_datagram(in.data() + off, f.length, peer, id);
            if (!conns.count(id)) return;  // closed while handling
        }
        off += f.length;
    }
    in.erase(0, off);
    // A message still arriving is timed from its first byte: this read's when what came before it
    // ended here, else the one that began it. Not while paused: what waits then is the stack's doing.
    if (in.empty() || c->paused) {
        c->message_started_ms = 0;
    } else if (off > 0 || c->message_started_ms == 0) {
        c->message_started_ms = now;
    }
    fit_storage(&in);
    c->in.swap(in);
    count_buffered(c);
    // The end of the stream closes the connection once everything before it is taken.
    if (c->ended && !c->paused) close_conn(id);
}

void Stack::Impl::conn_write(Conn* c, const char* data, size_t len) {
    if (c->out.empty() && !c->connecting) {
        // A broken connection shows as an error or the end of its stream on the next read.
        const ssize_t n = put(c, data, len);
        if (n < 0) return;
        data += n;
        len -= static_cast<size_t>(n);
        if (len == 0) {
            if (n > 0) count_buffered(c);
            return;
        }
    }
    if (c->out.size() + len > kMaxOutBuffer) {
        // Its peer reads nothing of a flood of ours (the pacing keeps answers far below this): the
        // message cannot be dropped from a stream without a word, so the connection goes.
        conns_unread.fetch_add(1, std::memory_order_relaxed);
        close_conn(c->id);
        return;
    }
    if (c->out.empty() && c->queued == 0) c->out_waiting_since_ms = now_ms();
    c->out.append(data, len);
    count_buffered(c);
    if (!c->want_write) {
        c->want_write = true;
        watch(c);
    }
}

int Stack::Impl::send_text(std::string text, const std::string& host, int port, uint64_t conn) {
    if (fd < 0) return -1;
    if (transport == Transport::kTcp) {
        auto it = conn ? conns.find(conn) : conns.end();
        if (it != conns.end()) {
            conn_write(it->second.get(), text.data(), text.size());
            return 0;
        }
    }
    sockaddr_in to{};
    if (port <= 0 || port > 65535 || !resolve(host, port, &to, fed)) return -1;
    if (transport == Transport::kUdp) {
        outbox.push_back(Outgoing{std::move(text), to, first_send_tid});
        return 0;
    }
    auto a = conn_by_addr.find(addr_key(to));
    if (a != conn_by_addr.end()) {
        auto it = conns.find(a->second);
        if (it != conns.end()) {
            conn_write(it->second.get(), text.data(), text.size());
            return 0;
        }
    }
    int s = -1, rc = 0;
    if (!fed) {  // a fed stack's connections are open at once and lead nowhere
        s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        size_socket_buffers(s, opt);
        rc = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(s);
            return -1;
        }
    }
    Conn* raw = add_conn(s, to, rc != 0);
    uint64_t key = addr_key(to);
    conn_by_addr[key] = raw->id;
    raw->addr_keys.push_back(key);
    if (raw->connecting) {
        raw->out.append(text);
        count_buffered(raw);
    } else {
        conn_write(raw, text.data(), text.size());
    }
    return 0;
}

std::string Stack::Impl::print(const osip_message_t* msg) {
    char* buf = nullptr;
    size_t len = 0;
    std::string text;
    if (msg && osip_message_to_str(const_cast<osip_message_t*>(msg), &buf, &len) == 0 && buf) text.assign(buf, len);
    osip_free(buf);
    return text;
}

bool Stack::Impl::text_of(osip_message_t* msg, std::string* text) {
    if (msg == printed_msg && !printed_text.empty()) {
        printed_msg = nullptr;
        text->swap(printed_text);
        printed_text.clear();
        return true;
    }
    *text = print(msg);
    return !text->empty();
}

int Stack::Impl::send_message(osip_message_t* msg, const std::string& host, int port, uint64_t conn) {
    std::string text;
    if (!text_of(msg, &text)) return -1;
    return send_text(std::move(text), host, port, conn);
}

std::string Stack::Impl::user_agent() {
    std::lock_guard<std::mutex> lock(aux_mu);
    return opt.user_agent;
}

std::string Stack::Impl::local_ip_toward(const std::string& host) {
    if (bind_ip != "0.0.0.0" && !bind_ip.empty()) return bind_ip;
    {
        std::lock_guard<std::mutex> lock(aux_mu);
        auto it = local_ip_cache.find(host);
        if (it != local_ip_cache.end()) return it->second;
    }
    std::string ip = "127.0.0.1";
    sockaddr_in to{};
    if (resolve(host, 5060, &to, false)) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            sockaddr_in me{};
            socklen_t len = sizeof(me);
            char text[INET_ADDRSTRLEN];
            if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
                inet_ntop(AF_INET, &me.sin_addr, text, sizeof(text))) {
                ip = text;
            }
            ::close(s);
        }
    }
    std::lock_guard<std::mutex> lock(aux_mu);
    if (local_ip_cache.size() > 4096) local_ip_cache.clear();
    local_ip_cache.emplace(host, ip);
    return ip;
}

PeerAddress Stack::Impl::peer_at(const std::string& host, int port) const {
    PeerAddress peer;
    sockaddr_in a{};
    if (port <= 0 || port > 65535 || !resolve(host, port, &a, fed)) return peer;
    peer.ip = a.sin_addr.s_addr;
    peer.port = static_cast<uint16_t>(port);
    return peer;
}

}  // namespace sipstack
