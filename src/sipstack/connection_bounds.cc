// The bounds of a TCP stack's connections (StackOptions): caps on what is accepted, in all and per
// peer IP, a time limit on each message from its first byte, and an idle time-out for connections that
// carry nothing in progress and that the application does not hold. Without them anybody can open
// connections and leave them, silent or trickling a message a byte at a time, until the process has no
// descriptor left for anything else.
//
// The idle time runs from the accept. A peer's messages as such never set it back: anyone can send a
// request to be refused every few seconds, and would hold the connection for as long as they liked.
// What does: the application's hold (its registered device's accepted requests), work of our own (a
// transaction we started, a call, a subscription), while in progress and once more as it ends. A
// peer's request waiting for its answer keeps its connection meanwhile, without setting anything back.
//
// What the bounds close is counted and summed up in one line every 10 s, never a line per connection:
// the peers that trip them are the ones who would flood the log.
#include <arpa/inet.h>

#include <glog/logging.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "sipstack/stack_impl.h"

namespace sipstack {

namespace {

constexpr int64_t kReportEveryMs = 10000;

uint64_t addr_key_of(uint32_t ip_net, uint16_t port) {
    return (static_cast<uint64_t>(ntohl(ip_net)) << 16) | port;
}

// Bytes as MiB with one decimal.
std::string mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// How often the sweep looks: a quarter of the shortest limit, so a connection goes at most a quarter
// late, between 10 ms (tests) and a second.
int64_t sweep_period(const StackOptions& o) {
    int64_t shortest = INT64_MAX;
    for (int ms : {o.tcp_message_timeout_ms, o.tcp_idle_timeout_ms}) {
        if (ms > 0) shortest = std::min<int64_t>(shortest, ms);
    }
    return std::clamp<int64_t>(shortest / 4, 10, 1000);
}

}  // namespace

bool Stack::Impl::under_caps(const sockaddr_in& from) const {
    if (opt.tcp_max_connections > 0 && accepted_open >= opt.tcp_max_connections) return false;
    if (opt.tcp_max_connections_per_ip > 0) {
        auto it = accepted_by_ip.find(from.sin_addr.s_addr);
        if (it != accepted_by_ip.end() && it->second >= opt.tcp_max_connections_per_ip) return false;
    }
    return true;
}

bool Stack::Impl::bounds_connections() const {
    return transport == Transport::kTcp && (opt.tcp_message_timeout_ms > 0 || opt.tcp_idle_timeout_ms > 0);
}

uint64_t Stack::Impl::conn_toward(uint32_t ip, uint16_t port) const {
    if (ip == 0) return 0;
    auto it = conn_by_addr.find(addr_key_of(ip, port));
    return it == conn_by_addr.end() ? 0 : it->second;
}

uint64_t Stack::Impl::conn_toward(const char* host, int port) const {
    in_addr a{};
    if (!host || port <= 0 || port > 65535 || inet_pton(AF_INET, host, &a) != 1) return 0;
    return conn_toward(a.s_addr, static_cast<uint16_t>(port));
}

void Stack::Impl::set_back_conn(uint64_t id, int64_t now) {
    if (id == 0) return;
    auto it = conns.find(id);
    if (it != conns.end()) it->second->idle_since_ms = std::max(it->second->idle_since_ms, now);
}

void Stack::Impl::set_back_conns_of(const Txn* t, int64_t now) {
    // The connection it was given, and the one open to where it goes (a request sent by address).
    set_back_conn(t->conn, now);
    if (const osip_transaction_t* tr = t->tr) {
        if (tr->ict_context)
            set_back_conn(conn_toward(tr->ict_context->destination, tr->ict_context->port), now);
        if (tr->nict_context)
            set_back_conn(conn_toward(tr->nict_context->destination, tr->nict_context->port), now);
    } else if (t->lean) {
        set_back_conn(conn_toward(t->lean->host.c_str(), t->lean->port), now);
    }
}

bool Stack::Impl::call_unanswered(const Call& call) const {
    if (!call.uas) return false;
    auto it = txns.find(call.invite_tid);
    return it != txns.end() && !it->second->final_sent;
}

void Stack::Impl::mark_conns_in_use(int64_t now, std::unordered_set<uint64_t>* kept) {
    auto keep = [kept](uint64_t id) {
        if (id) kept->insert(id);
    };
    for (const auto& entry : txns) {
        const Txn* t = entry.second.get();
        if (t->client) {
            set_back_conns_of(t, now);
        } else if (!t->final_sent) {
            keep(t->conn);
        }
    }
    // A call or a subscription: the connection it was made on, and the one to its peer. A call
    // offered to us is the peer's request until we answer it.
    auto unanswered = [this](int cid) {
        auto it = calls.find(cid);
        return it != calls.end() && call_unanswered(*it->second);
    };
    for (const auto& entry : dialogs) {
        const Dialog* d = entry.second.get();
        const uint64_t toward = conn_toward(d->peer.ip, d->peer.port);
        if (d->cid && unanswered(d->cid)) {
            keep(d->conn);
            keep(toward);
        } else {
            set_back_conn(d->conn, now);
            set_back_conn(toward, now);
        }
    }
    for (const auto& entry : calls) {
        const uint64_t toward = conn_toward(entry.second->peer.ip, entry.second->peer.port);
        if (call_unanswered(*entry.second)) {
            keep(toward);
        } else {
            set_back_conn(toward, now);
        }
    }
    for (const auto& entry : subs)
        set_back_conn(conn_toward(entry.second->peer.ip, entry.second->peer.port), now);
}

void Stack::Impl::sweep_conns(int64_t now) {
    if (!bounds_connections() || now < next_conn_sweep_ms) return;
    next_conn_sweep_ms = now + sweep_period(opt);
    // What the kernel sent since is known only by looking.
    look_at_send_queues(now);
    close_unread(now);
    if (conns.empty()) return;
    std::unordered_set<uint64_t> kept;
    if (opt.tcp_idle_timeout_ms > 0) mark_conns_in_use(now, &kept);
    std::vector<uint64_t> slow, idle;
    for (const auto& entry : conns) {
        const Conn* c = entry.second.get();
        if (opt.tcp_message_timeout_ms > 0 && c->message_started_ms != 0 &&
            now - c->message_started_ms >= opt.tcp_message_timeout_ms) {
            slow.push_back(entry.first);
        } else if (opt.tcp_idle_timeout_ms > 0 && now - c->idle_since_ms >= opt.tcp_idle_timeout_ms &&
                   now >= c->held_until_ms && !kept.count(entry.first)) {
            idle.push_back(entry.first);
        }
    }
    for (uint64_t id : slow) close_conn(id);
    for (uint64_t id : idle) close_conn(id);
    conns_slow.fetch_add(slow.size(), std::memory_order_relaxed);
    conns_idle.fetch_add(idle.size(), std::memory_order_relaxed);
}

void Stack::Impl::report_conns(int64_t now) {
    if (transport != Transport::kTcp || fed || now < next_conn_report_ms) return;
    next_conn_report_ms = now + kReportEveryMs;
    const uint64_t refused = conns_refused.load(std::memory_order_relaxed);
    const uint64_t slow = conns_slow.load(std::memory_order_relaxed);
    const uint64_t idle = conns_idle.load(std::memory_order_relaxed);
    const uint64_t no_descriptor = conns_no_descriptor.load(std::memory_order_relaxed);
    const uint64_t unread = conns_unread.load(std::memory_order_relaxed);
    const uint64_t pressed = conns_pressed.load(std::memory_order_relaxed);
    if (refused == logged_refused && slow == logged_slow && idle == logged_idle &&
        no_descriptor == logged_no_descriptor && unread == logged_unread && pressed == logged_pressed)
        return;
    const uint64_t r = refused - logged_refused;
    const uint64_t n = no_descriptor - logged_no_descriptor;
    std::string line = "sip tcp " + std::to_string(port) + " in the last 10 s: ";
    if (r > 0) {
        line += "refused " + std::to_string(r) + " connections over the caps (" +
                std::to_string(opt.tcp_max_connections) + " in all, " + std::to_string(opt.tcp_max_connections_per_ip) +
                " from one address), ";
    }
    if (n > 0) line += "could not accept " + std::to_string(n) + " times for want of a descriptor, ";
    line += "closed " + std::to_string(slow - logged_slow) + " for a message slower than " +
            std::to_string(opt.tcp_message_timeout_ms) + " ms and " + std::to_string(idle - logged_idle) +
            " idle";
    if (unread > logged_unread)
        line += ", " + std::to_string(unread - logged_unread) + " whose peer read nothing for " +
                std::to_string(opt.tcp_message_timeout_ms) + " ms";
    if (pressed > logged_pressed) {
        line += ", paused " + std::to_string(pressed - logged_pressed) + " times while all held over " +
                mib(opt.tcp_max_buffered_bytes) + " (at most " +
                mib(buffered_most.exchange(buffered_now.load(std::memory_order_relaxed))) + ")";
    }
    line += "; open now " + std::to_string(conns_open.load(std::memory_order_relaxed));
    // Refusals mean the caps are reached (someone holds many connections, or the caps are too low);
    // failed accepts, that the process has no descriptor left.
    if (r > 0 || n > 0) {
        LOG(WARNING) << line;
    } else {
        LOG(INFO) << line;
    }
    logged_refused = refused;
    logged_slow = slow;
    logged_idle = idle;
    logged_no_descriptor = no_descriptor;
    logged_unread = unread;
    logged_pressed = pressed;
}

ConnectionCounts Stack::connection_counts() const {
    ConnectionCounts c;
    c.open = impl_->conns_open.load(std::memory_order_relaxed);
    c.refused = impl_->conns_refused.load(std::memory_order_relaxed);
    c.slow = impl_->conns_slow.load(std::memory_order_relaxed);
    c.idle = impl_->conns_idle.load(std::memory_order_relaxed);
    c.no_descriptor = impl_->conns_no_descriptor.load(std::memory_order_relaxed);
    c.unread = impl_->conns_unread.load(std::memory_order_relaxed);
    c.paused = impl_->conns_paused.load(std::memory_order_relaxed);
    c.pressed = impl_->conns_pressed.load(std::memory_order_relaxed);
    c.buffered = impl_->buffered_now.load(std::memory_order_relaxed);
    return c;
}

bool Stack::hold_connection(uint64_t conn, int64_t ms) {
    std::lock_guard<StateLock> lock(impl_->mu);
    auto it = impl_->conns.find(conn);
    if (it == impl_->conns.end()) return false;
    const int64_t now = now_ms();
    it->second->idle_since_ms = std::max(it->second->idle_since_ms, now);
    it->second->held_until_ms = ms > 0 ? now + ms : 0;
    return true;
}

}  // namespace sipstack
