/*
 * Drives a Stack's first shard by hand: each call feeds bytes or elapsed time into the shard's
 * receive and timer paths, then runs one turn on the calling thread. The constructor makes the
 * shard look bound and routes its transmissions into sent_. take_sent drains sent_ under sink_mu,
 * and the destructor unhooks the sink before sent_ goes away. Time passes by shifting every stored
 * deadline back rather than by moving the clock.
 */
#include "sipstack/feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "sipstack/stack_impl.h"

namespace sipstack {

// Works on shard 0 only (stack.impl_). Setting io_id to this thread makes Stack::on_own_thread
// true here, and pointing sink at sent_ makes every transmission land there.
Feed::Feed(Stack& stack, Transport transport, uint16_t port) : im_(stack.impl_) {
    std::lock_guard<StateLock> lock(im_->mu);
    // The checks for "listening" look at the socket: stand one in that carries nothing.
    im_->fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    im_->transport = transport;
    im_->port = port;
    im_->bind_ip = "127.0.0.1";
    im_->io_id = std::this_thread::get_id();
    im_->fed = true;
    im_->sink = &sent_;
}

// Takes mu before sink_mu, then clears the sink, so a send still running cannot append to sent_
// after it is destroyed.
Feed::~Feed() {
    std::lock_guard<StateLock> lock(im_->mu);
    std::lock_guard<std::mutex> sent_lock(im_->sink_mu);
    im_->sink = nullptr;
}

void Feed::datagram(std::string_view bytes, const sockaddr_in& from) {
    im_->take_datagram(bytes.data(), bytes.size(), from);
    im_->turn([] {});
}

uint64_t Feed::accept(const sockaddr_in& peer) {
    std::lock_guard<StateLock> lock(im_->mu);
    // -1 stands for the absent socket descriptor; accepted applies the connection caps and gives 0
    // when they refuse.
    return im_->accepted(-1, peer);
}

bool Feed::stream(uint64_t conn, std::string_view bytes, bool closed) {
    bool open = false;
    im_->turn([&] {
        auto it = im_->conns.find(conn);
        if (it == im_->conns.end()) return;
        it->second->in.append(bytes.data(), bytes.size());
        // take_stream frames and dispatches what is buffered and may close the connection, which
        // is why the map is checked again afterwards.
        im_->take_stream(conn, closed);
        open = im_->conns.count(conn) != 0;
    });
    return open;
}

bool Feed::peer_reads(uint64_t conn, bool reads) {
    bool open = false;
    im_->turn([&] {
        auto it = im_->conns.find(conn);
        if (it == im_->conns.end()) return;
        // While peer_stalled is set, writes stay in the connection's buffer instead of reaching
        // sent_.
        it->second->peer_stalled = !reads;
        // As a socket that takes writes again.
        if (reads) im_->on_conn_event(conn, EPOLLOUT);
        open = im_->conns.count(conn) != 0;
    });
    return open;
}

namespace {

void earlier(timeval* tv, int64_t ms) {
    if (tv->tv_sec == -1) return;  // not running
    // Working in whole milliseconds drops any sub-millisecond remainder: 10 s 500250 us moved by
    // 700 ms gives 9 s 800000 us.
    const int64_t at = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000 - ms;
    tv->tv_sec = at / 1000;
    tv->tv_usec = (at % 1000) * 1000;
}

void earlier(int64_t* at, int64_t ms) {
    // INT64_MAX marks a deadline that is not set, and it stays unset.
    if (*at != INT64_MAX) *at -= ms;
}

}  // namespace

void Feed::advance(int64_t ms) {
    {
        // osip reads the clock itself, so the clock cannot be moved: every deadline moves instead.
        std::lock_guard<StateLock> lock(im_->mu);
        while (!im_->timers.empty()) im_->timers.pop();
        for (auto& entry : im_->txns) {
            Txn* t = entry.second.get();
            t->created_ms -= ms;
            t->scheduled_ms = INT64_MAX;
            if (LeanClient* c = t->lean.get()) {
                for (int64_t* at : {&c->retransmit_at, &c->give_up_at, &c->forget_at}) earlier(at, ms);
                im_->reschedule(t);
                continue;
            }
            osip_transaction_t* tr = t->tr;
            if (!tr) {  // a lean server transaction: its deadline follows created_ms
                im_->reschedule(t);
                continue;
            }
            if (osip_ict_t* c = tr->ict_context) {
                for (timeval* tv : {&c->timer_a_start, &c->timer_b_start, &c->timer_d_start}) earlier(tv, ms);
            } else if (osip_nict_t* c = tr->nict_context) {
                for (timeval* tv : {&c->timer_e_start, &c->timer_f_start, &c->timer_k_start}) earlier(tv, ms);
            } else if (osip_ist_t* c = tr->ist_context) {
                for (timeval* tv : {&c->timer_g_start, &c->timer_h_start, &c->timer_i_start}) earlier(tv, ms);
            } else if (osip_nist_t* c = tr->nist_context) {
                earlier(&c->timer_j_start, ms);
            }
            im_->reschedule(t);
        }
        for (auto& entry : im_->dialogs) {
            Dialog* d = entry.second.get();
            earlier(&d->retx_at, ms);
            earlier(&d->retx_until, ms);
            d->scheduled_ms = d->retx_at;
            if (d->retx_at != INT64_MAX) im_->push_timer(d->retx_at, d->did);
        }
        im_->completed.earlier(ms);
        im_->ended_acks.earlier(ms);
        for (auto& entry : im_->conns) {
            Conn* c = entry.second.get();
            // A value of 0 means the field is unset, and it is left as it is.
            for (int64_t* at : {&c->idle_since_ms, &c->message_started_ms, &c->held_until_ms}) {
                if (*at != 0) *at -= ms;
            }
        }
        // Setting this to 0 makes the connection sweep due on the next turn, so the moved idle and
        // hold times are checked there.
        im_->next_conn_sweep_ms = 0;
    }
    im_->turn([] {});
}

std::vector<std::string> Feed::take_sent() {
    std::lock_guard<std::mutex> lock(im_->sink_mu);
    std::vector<std::string> out;
    out.swap(sent_);
    return out;
}

sockaddr_in ipv4_address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) a.sin_addr.s_addr = 0;
    return a;
}

}  // namespace sipstack
