// Pacing of a TCP stack's connections: a connection is read only as fast as its answers leave.
//
// Over UDP a request the stack cannot take yet is dropped and the peer retransmits it; over TCP nothing
// is retransmitted, so nothing read may be dropped either. What bounds a peer that pipelines requests
// is therefore when its connection is read: not while too many of its requests wait for their answer
// (each holds a transaction and an event), nor while too many bytes of what we wrote wait for it to
// read them (a refusal keeps nothing but its answer's bytes), nor while the whole stack is at
// max_awaiting. Its socket then fills and the peer's writes block: the pace is the gateway's.
//
// Those bounds hold each connection; a bound on what all of them hold together (what waits for their
// peers in our buffers and the kernel's send queues, what was read and not taken) holds the many. Past
// it a connection is read only while settled: nothing it sent waits for its answer and nothing we wrote
// waits for its peer. It then gets a request at a time, as fast as it reads its answers, while one that
// reads nothing gets none. That goes for a connection the application holds (a registered device) too:
// being registered costs nothing, so a thousand registered ids that pipeline and never read would hold as
// much as any thousand connections. A device that sends a request and reads its answer is settled
// whenever it sends, and never notices; those held get the first turns when paused connections resume.
// The kernel's send queues are only known by looking (SIOCOUTQ): between looks a connection counts what
// it was last seen to hold plus what was written since, which only the peer's reading lowers. The
// periodic pass looks at them all, and what waits there counts as waiting for the peer as what waits
// in our buffer does: a peer that reads none of it for the message time loses its connection.
//
// A pause stops the framing of what was read already, too (one read can hold hundreds of small
// requests), and the connection picks up where it stopped: what it had read, in order, then its
// socket. A paused connection is still watched for writing, so that its answers leave, and for errors;
// the time the stack leaves it unread is not held against its peer by the message time-out, while a
// peer that reads nothing of what waits for it for that time loses its connection.
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "sipstack/stack_impl.h"

namespace sipstack {

namespace {

// How often the send queues are looked at while all connections together hold past the bound.
constexpr int64_t kQueueLookMs = 100;

}  // namespace

Stack::Impl::Hold Stack::Impl::hold_of(Conn& c) {
    const size_t most_awaiting = std::max<size_t>(opt.max_awaiting / static_cast<size_t>(shards), 1);
    if ((opt.tcp_max_unanswered_per_connection > 0 &&
         c.unanswered >= opt.tcp_max_unanswered_per_connection) ||
        (opt.tcp_max_unwritten_bytes_per_connection > 0 &&
         c.out.size() > opt.tcp_max_unwritten_bytes_per_connection) ||
        static_cast<size_t>(std::max(awaiting.load(std::memory_order_relaxed), 0)) >= most_awaiting)
        return Hold::kOwn;
    auto settled = [&c] { return c.unanswered == 0 && c.out.empty() && c.queued == 0; };
    if (settled() || !pressed()) return Hold::kNone;
    // pressed() may have looked at c's send queue and found it empty.
    return settled() ? Hold::kNone : Hold::kAll;
}

void Stack::Impl::count_buffered(Conn* c, bool closing) {
    const size_t holds = closing ? 0 : c->out.size() + c->queued + c->in.size();
    const bool was_over = over_buffered();
    buffered = buffered - c->counted + holds;
    c->counted = holds;
    buffered_now.store(buffered, std::memory_order_relaxed);
    if (buffered > buffered_most.load(std::memory_order_relaxed))
        buffered_most.store(buffered, std::memory_order_relaxed);
    if (was_over && !over_buffered() && !paused_conns.empty() && !resume_due) {
        resume_due = true;
        wake();
    }
}

bool Stack::Impl::pressed() {
    if (!over_buffered()) return false;
    const int64_t now = now_ms();
    if (now >= next_queue_look_ms) look_at_send_queues(now);
    return over_buffered();
}

void Stack::Impl::look_at_send_queues(int64_t now) {
    next_queue_look_ms = now + kQueueLookMs;
    for (const auto& entry : conns) {
        Conn* c = entry.second.get();
        int queued = 0;
        if (c->queued == 0 || c->fd < 0 || ioctl(c->fd, SIOCOUTQ, &queued) != 0) continue;
        if (static_cast<size_t>(std::max(queued, 0)) < c->queued) {
            c->queued = static_cast<size_t>(std::max(queued, 0));
            c->out_waiting_since_ms = now;  // its peer took some
            count_buffered(c);
        }
    }
}

ssize_t Stack::Impl::put(Conn* c, const char* data, size_t len) {
    if (fed) {
        if (c->peer_stalled) return 0;
        keep_sent(std::string(data, len));
        return static_cast<ssize_t>(len);
    }
    const ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n > 0 && c->queued == 0 && c->out.empty()) c->out_waiting_since_ms = now_ms();
    c->queued += static_cast<size_t>(n);
    return n;
}

void Stack::Impl::watch(const Conn* c) {
    if (c->fd < 0 || epfd < 0) return;
    epoll_event ev{};
    ev.events = (c->paused ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                (c->want_write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = c->id;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

void Stack::Impl::pause_conn(Conn* c, Hold why) {
    if (c->paused) return;
    c->paused = true;
    c->paused_at = paused_conns.insert(paused_conns.end(), c->id);
    // The stack's own doing: a message half read when it stopped is timed afresh once it reads again.
    c->message_started_ms = 0;
    conns_paused.fetch_add(1, std::memory_order_relaxed);
    if (why == Hold::kAll) conns_pressed.fetch_add(1, std::memory_order_relaxed);
    watch(c);
}

void Stack::Impl::resume_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end() || !it->second->paused) return;
    Conn* c = it->second.get();
    paused_conns.erase(c->paused_at);
    c->paused = false;
    // What it read before the pause first; that may hold it back again, or end it.
    take_stream(id, false);
    if (conns.count(id) && !c->paused) watch(c);
}

void Stack::Impl::resume_paused() {
    // Held by what all hold: the kernel's sending meanwhile is seen only by looking.
    if (over_buffered() && !paused_conns.empty()) {
        const int64_t now = now_ms();
        if (now >= next_queue_look_ms) {
            look_at_send_queues(now);
            resume_due = true;
        }
    }
    if (!resume_due) return;
    resume_due = false;
    // Each connection looked at once, in the order they stopped, those the application holds (registered
    // devices) in a first round: what they send is taken ahead of the others'. One still held back keeps
    // its place; one that is taken from and stops again goes to the end, behind those that waited, so
    // that when few may be taken (the stack at its most awaiting) connections take turns.
    const std::vector<uint64_t> waiting(paused_conns.begin(), paused_conns.end());
    const int64_t now = now_ms();
    for (const bool held_round : {true, false}) {
        for (const uint64_t id : waiting) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            if (c.paused && (c.held_until_ms > now) == held_round && !held_back(c)) resume_conn(id);
        }
    }
}

void Stack::Impl::took_request(uint64_t conn) {
    auto it = conns.find(conn);
    if (it != conns.end()) ++it->second->unanswered;
}

void Stack::Impl::answered_on(uint64_t conn) {
    auto it = conns.find(conn);
    if (it != conns.end() && it->second->unanswered > 0) --it->second->unanswered;
    // Any answer may free a connection: its own count fell, and so did the stack's.
    if (!paused_conns.empty() && !resume_due) {
        resume_due = true;
        wake();
    }
}

void Stack::Impl::close_unread(int64_t now) {
    if (opt.tcp_message_timeout_ms <= 0) return;
    std::vector<uint64_t> unread;
    for (const auto& entry : conns) {
        const Conn* c = entry.second.get();
        if (!c->connecting && (!c->out.empty() || c->queued > 0) &&
            now - c->out_waiting_since_ms >= opt.tcp_message_timeout_ms)
            unread.push_back(entry.first);
    }
    for (uint64_t id : unread) close_conn(id);
    conns_unread.fetch_add(unread.size(), std::memory_order_relaxed);
}

}  // namespace sipstack
