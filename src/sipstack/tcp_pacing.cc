// Pacing of a TCP stack's connections: a connection is read only as fast as its answers leave.
//
// Over UDP a request the stack cannot take yet is dropped and the peer retransmits it; over TCP nothing
// is retransmitted, so nothing read may be dropped either. What bounds a peer that pipelines requests
// is therefore when its connection is read: not while too many of its requests wait for their answer
// (each holds a transaction and an event), nor while too many bytes of what we wrote wait for it to
// read them (a refusal keeps nothing but its answer's bytes), nor while the whole stack is at
// max_awaiting. Its socket then fills and the peer's writes block: the pace is the gateway's.
//
// A pause stops the framing of what was read already, too (one read can hold hundreds of small
// requests), and the connection picks up where it stopped: what it had read, in order, then its
// socket. A paused connection is still watched for writing, so that its answers leave, and for errors;
// the time the stack leaves it unread is not held against its peer by the message time-out, while a
// peer that reads nothing of what waits for it for that time loses its connection.
#include <sys/epoll.h>

#include <algorithm>
#include <vector>

#include "sipstack/stack_impl.h"

namespace sipstack {

bool Stack::Impl::held_back(const Conn& c) const {
    const size_t most_awaiting = std::max<size_t>(opt.max_awaiting / static_cast<size_t>(shards), 1);
    return (opt.tcp_max_unanswered_per_connection > 0 &&
            c.unanswered >= opt.tcp_max_unanswered_per_connection) ||
           (opt.tcp_max_unwritten_bytes_per_connection > 0 &&
            c.out.size() > opt.tcp_max_unwritten_bytes_per_connection) ||
           static_cast<size_t>(std::max(awaiting.load(std::memory_order_relaxed), 0)) >= most_awaiting;
}

void Stack::Impl::watch(const Conn* c) {
    if (c->fd < 0 || epfd < 0) return;
    epoll_event ev{};
    ev.events = (c->paused ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                (c->want_write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = c->id;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

void Stack::Impl::pause_conn(Conn* c) {
    if (c->paused) return;
    c->paused = true;
    c->paused_at = paused_conns.insert(paused_conns.end(), c->id);
    // The stack's own doing: a message half read when it stopped is timed afresh once it reads again.
    c->message_started_ms = 0;
    conns_paused.fetch_add(1, std::memory_order_relaxed);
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
    if (!resume_due) return;
    resume_due = false;
    // Each connection looked at once, in the order they stopped; those still held back go to the end.
    for (size_t n = paused_conns.size(); n > 0 && !paused_conns.empty(); --n) {
        const uint64_t id = paused_conns.front();
        auto it = conns.find(id);
        if (it != conns.end() && !held_back(*it->second)) {
            resume_conn(id);
        } else {
            paused_conns.splice(paused_conns.end(), paused_conns, paused_conns.begin());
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
        if (!c->connecting && !c->out.empty() && now - c->out_waiting_since_ms >= opt.tcp_message_timeout_ms)
            unread.push_back(entry.first);
    }
    for (uint64_t id : unread) close_conn(id);
    conns_unread.fetch_add(unread.size(), std::memory_order_relaxed);
}

}  // namespace sipstack
