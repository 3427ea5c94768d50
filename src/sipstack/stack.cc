// The public operations of sipstack::Stack: each takes the stack lock, works on the layers below and
// releases what the osip callbacks left to free (flush) before returning.
#include "sipstack/stack.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "sipstack/stack_impl.h"
#include "sipstack/wire.h"

namespace sipstack {

namespace {

// A build step assigns the id the matching send will use, so the caller knows it beforehand.
void set_id(osip_message_t* m, int id) { m->application_data = reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

// Reads back the id a build step stored with set_id and clears application_data so it does not
// stay on the message. A message not made by a build step carries 0 and gets a fresh id from the
// shard.
int take_id(osip_message_t* m, Stack::Impl* im) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(m->application_data));
    m->application_data = nullptr;
    return id > 0 ? id : im->new_id();
}

// The id a build step names: a shard's id, the shard its Call-ID goes to.
int build_id(const osip_message_t* m, int shards) { return new_id(call_id_shard(m, shards), shards); }

// The From URI's user part, or "" when any level is missing; used as the user of a Contact the
// stack adds.
const char* from_user(const osip_message_t* m) {
    return m->from && m->from->url && m->from->url->username ? m->from->url->username : "";
}

// One public operation: the state lock for its work; the outermost one then, outside the lock,
// transmits the datagrams it queued and frees the transactions it finished.
class Op {
public:
    // Operations nest on one thread (call_send_ack calls call_build_ack, message_send_answer calls
    // call_send_answer), and each level takes the lock again. op_depth counts the levels so that
    // only the outermost finish settles.
    explicit Op(Stack::Impl* im) : im_(im), lock_(im->mu) { ++im_->op_depth; }
    // An early return still ends the operation here, but the value returned comes from the return
    // statement, so a refused datagram cannot change it.
    ~Op() { finish(0); }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    // The text printed for msg before the lock; the send of msg uses it.
    void printed(const osip_message_t* msg, std::string text) {
        // Lets the send reuse text printed before the lock was taken; the outermost finish clears
        // both fields.
        im_->printed_msg = msg;
        im_->printed_text = std::move(text);
    }

    // Ends the operation with result rc. A datagram the socket refused turns a success into
    // OSIP_NO_NETWORK and ends the client transaction whose first send it was, as a send refused
    // at once would have.
    int finish(int rc) {
        // A second finish (the destructor after an explicit call) finds the lock already released
        // and does nothing.
        if (!lock_.owns_lock()) return rc;
        if (--im_->op_depth > 0) {
            lock_.unlock();
            return rc;
        }
        im_->printed_msg = nullptr;
        im_->printed_text.clear();
        // The queued datagrams and finished transactions are collected under the lock, then sent
        // and freed after unlocking, so socket writes do not hold other callers back.
        Stack::Impl::Aftermath after = im_->take_aftermath();
        lock_.unlock();
        std::vector<int> failed;
        if (!im_->settle(after, &failed) && rc >= 0) rc = OSIP_NO_NETWORK;
        if (!failed.empty()) {
            // A fresh operation retakes the lock to abandon each failed transaction; its own
            // finish then settles whatever abandoning produced.
            Op again(im_);
            for (int tid : failed) im_->abandon(tid);
        }
        return rc;
    }

private:
    Stack::Impl* im_;
    std::unique_lock<StateLock> lock_;
};

// Stack::lock holds of this thread, by stack (a thread may hold several stacks, and nest), with the
// ids it built or sent during each.
struct CallerHold {
    // The hub of the stack this record holds; used to match the record against the stack.
    Stack::Hub* stack;
    // Nesting count of Stack::lock calls on this thread; the hold ends when it drops to 0.
    int depth;
    // Ids already passed to Hub::hold during this hold, each at most once, released together by
    // the outermost unlock.
    std::vector<int> ids;
};
// Kept per thread, so taking or releasing a hold never touches another thread's record.
thread_local std::vector<CallerHold> t_holds;

// While this thread holds `hub`'s lock, events about `id` wait until it lets go.
void hold_id(Stack::Hub* hub, int id) {
    // Ids of 0 or less (error codes, or no id) are not held. Without a hold on this hub by this
    // thread, the id is not recorded at all.
    if (id <= 0) return;
    for (CallerHold& h : t_holds) {
        if (h.stack != hub) continue;
        if (std::find(h.ids.begin(), h.ids.end(), id) == h.ids.end()) {
            h.ids.push_back(id);
            hub->hold(id);
        }
        return;
    }
}

}  // namespace

namespace {

// The stacks of the process, for the traffic line.
std::mutex g_report_mu;
// Every live Hub; each Hub adds itself in its constructor and removes itself in its destructor.
std::vector<Stack::Hub*> g_hubs;  // guarded by g_report_mu
// Stays 0 until the first report call, which only arms the schedule.
int64_t g_next_report_ms = 0;     // guarded by g_report_mu
constexpr int kReportIntervalMs = 10000;
// report reads this without the mutex; set_report_interval stores it.
std::atomic<int> g_report_interval_ms{kReportIntervalMs};

}  // namespace

// Registers under the mutex so report sees every live stack.
Stack::Hub::Hub() {
    std::lock_guard<std::mutex> lock(g_report_mu);
    g_hubs.push_back(this);
}

// Removes only this hub. report reads the list while holding g_report_mu, so a hub is not read
// once its destructor has taken it out.
Stack::Hub::~Hub() {
    {
        std::lock_guard<std::mutex> lock(g_report_mu);
        g_hubs.erase(std::find(g_hubs.begin(), g_hubs.end(), this));
    }
}

void Stack::Hub::report(int64_t now) {
    // With try_to_lock, a thread that finds another thread reporting returns at once instead of
    // waiting, and so does a thread that finds the line not yet due.
    std::unique_lock<std::mutex> lock(g_report_mu, std::try_to_lock);
    if (!lock.owns_lock() || now < g_next_report_ms) return;
    const bool first = g_next_report_ms == 0;
    const int interval_ms = g_report_interval_ms.load(std::memory_order_relaxed);
    g_next_report_ms = now + interval_ms;
    uint64_t r = 0, a = 0, d = 0, calls = 0, subscriptions = 0;
    std::string each;
    int busy = 0;
    for (Hub* h : g_hubs) {
        calls += h->calls_held.load(std::memory_order_relaxed);
        subscriptions += h->subscriptions_held.load(std::memory_order_relaxed);
        // Deltas since the previous report, computed unsigned. The reported_* fields advance for
        // every hub, the first call included, so traffic before that call never appears in a line.
        const uint64_t hr = h->received.load(std::memory_order_relaxed) - h->reported_received;
        const uint64_t ha = h->answered.load(std::memory_order_relaxed) - h->reported_answered;
        const uint64_t hd = h->dropped.load(std::memory_order_relaxed) - h->reported_dropped;
        h->reported_received += hr;
        h->reported_answered += ha;
        h->reported_dropped += hd;
        // A hub that only answered, with nothing received or dropped, is left out of the list and
        // of the busy count.
        if (hr == 0 && hd == 0) continue;
        r += hr;
        a += ha;
        d += hd;
        ++busy;
        each += std::string(each.empty() ? "" : "; ") + (h->transport == Transport::kUdp ? "udp " : "tcp ") +
                std::to_string(h->port.load()) + ": " + std::to_string(hr) + "/" + std::to_string(ha) + "/" +
                std::to_string(hd);
    }
    // The first call only starts the schedule, and an interval with no busy hub prints nothing.
    if (first || busy == 0) return;
    // Whole seconds, as the line has always said; a shorter interval (tests) in milliseconds.
    const std::string span = interval_ms % 1000 == 0 ? std::to_string(interval_ms / 1000) + " s"
                                                     : std::to_string(interval_ms) + " ms";
    LOG(INFO) << "sip in the last " << span << ": received " << r << ", answered " << a << ", dropped " << d
              << " (" << each << "); dialogs: " << calls << " calls, " << subscriptions << " subscriptions";
}

void Stack::set_report_interval(int ms) {
    // Zero or a negative value restores the 10000 ms default.
    const int interval_ms = ms > 0 ? ms : kReportIntervalMs;
    g_report_interval_ms.store(interval_ms, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_report_mu);
    // A shorter interval takes effect at once, not after the line already due.
    if (g_next_report_ms != 0) g_next_report_ms = std::min(g_next_report_ms, now_ms() + interval_ms);
}

Stack::Impl::Impl(StackOptions o, Hub* h, int number) : opt(std::move(o)), hub(h), shard(number) { setup_osip(); }

// Clears running and wakes the I/O thread so it sees the flag, then joins the thread if one was
// started.
void Stack::Impl::halt() {
    running = false;
    wake();
    if (io.joinable()) io.join();
}

Stack::Impl::~Impl() {
    // The I/O thread is stopped before the state below is freed; the socket is closed only when
    // this shard owns it.
    halt();
    for (auto& t : txns) free_osip(t.second.get());
    txns.clear();
    for (auto& t : graves) free_osip(t.get());
    graves.clear();
    while (!calls.empty()) drop_call(calls.begin()->first);
    while (!subs.empty()) drop_subscription(subs.begin()->first);
    while (!dialogs.empty()) drop_dialog(dialogs.begin()->first);
    for (auto& r : regs) {
        if (r.second->last) osip_message_free(r.second->last);
    }
    while (!conns.empty()) close_conn(conns.begin()->first);
    if (fd >= 0 && owns_fd) ::close(fd);
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
    if (osip) osip_release(osip);
}

// Ends a client transaction whose first send failed. An initial INVITE takes its call with it, and
// a SUBSCRIBE with no dialog yet takes its subscription; a refresh inside a dialog leaves the
// subscription in place. The transaction is marked dead, and flush frees it.
void Stack::Impl::abandon(int tid) {
    Txn* t = txn(tid);
    if (!t) return;
    if (t->kind == TxnKind::kInvite && t->client && t->cid) {
        auto c = calls.find(t->cid);
        if (c != calls.end() && c->second->invite_tid == tid) drop_call(t->cid);
    } else if (t->kind == TxnKind::kSubscribe && t->sid && !t->did) {
        drop_subscription(t->sid);
    }
    t->dead = true;
    dead.push_back(tid);
    flush();
}

// There is one shard at first; listen may add more for UDP, and impl_ stays shard 0 throughout.
Stack::Stack(StackOptions options) : hub_(new Hub) {
    shards_.emplace_back(new Impl(std::move(options), hub_.get(), 0));
    impl_ = shards_[0].get();
}

Stack::~Stack() {
    halt();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    // Shard 0, which owns the socket, goes last.
    while (shards_.size() > 1) shards_.pop_back();
    shards_.clear();
}

void Stack::halt() {
    // The receiver first, so that no shard is handed more once it has stopped.
    if (receiver_.joinable()) {
        // The eventfd write wakes the poll in receive_loop, which breaks out on any readiness of
        // stop_fd_.
        uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof(one));
        receiver_.join();
    }
    for (auto& shard : shards_) shard->halt();
}

// The ids kept when the threads started, not the std::thread objects, which halt may be joining.
bool Stack::on_own_thread() const {
    // Feed sets shard 0's io_id to the feeding thread, so that thread counts as the stack's own.
    const auto me = std::this_thread::get_id();
    if (receiver_id_.load(std::memory_order_relaxed) == me) return true;
    for (const auto& shard : shards_) {
        if (shard->io_id == me) return true;
    }
    return false;
}

namespace {

int shards_wanted(const StackOptions& o) {
    int n = o.shards;
    // Zero or a negative count asks for the default: half the cores, at least 1 and at most 4. For
    // example, 16 cores give 4, 3 cores give 1, and an unknown core count of 0 gives 1.
    if (n <= 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        n = static_cast<int>(std::min(4u, std::max(1u, cores / 2)));
    }
    // An explicit count is capped at kMaxShards as well.
    return std::min(n, kMaxShards);
}

}  // namespace

int Stack::listen(Transport transport, uint16_t port, const std::string& address) {
    int shards = 1;
    int rc = OSIP_SUCCESS;
    int open_errno = 0;
    {
        Op op(impl_);
        // A stack listens only once; the /dev/null descriptor a Feed opens also makes this return
        // OSIP_WRONG_STATE.
        if (impl_->fd >= 0) return OSIP_WRONG_STATE;
        // Ids handed out before listen named shard 0 of one: such a stack keeps one shard.
        const bool fresh = impl_->txns.empty() && impl_->regs.empty() && impl_->calls.empty() &&
                           impl_->subs.empty() && impl_->dialogs.empty();
        // Only UDP is ever sharded; TCP keeps a single shard.
        if (transport == Transport::kUdp && fresh) shards = shards_wanted(impl_->opt);
        impl_->shards = shards;
        rc = impl_->open(transport, port, address);
        // errno is saved at once, because the Op's finish on leaving the block can send and free,
        // which may change it.
        open_errno = errno;
        if (rc == OSIP_SUCCESS) {
            // report reads transport and port while holding g_report_mu.
            std::lock_guard<std::mutex> lock(g_report_mu);
            hub_->transport = transport;
            hub_->port = impl_->port;
        }
        if (rc != OSIP_SUCCESS) impl_->shards = 1;  // no I/O thread was started
    }
    if (rc != OSIP_SUCCESS) {
        errno = open_errno;  // what the bind or listen said, past whatever ending the operation did
        return rc;
    }
    if (shards == 1) return rc;
    StackOptions o;
    {
        // The options are copied under both locks, since set_user_agent writes user_agent under
        // aux_mu from other threads.
        std::lock_guard<StateLock> lock(impl_->mu);
        std::lock_guard<std::mutex> aux(impl_->aux_mu);
        o = impl_->opt;
    }
    for (int i = 1; i < shards; ++i) {
        auto shard = std::make_unique<Impl>(o, hub_.get(), i);
        shard->shards = shards;
        std::lock_guard<StateLock> lock(shard->mu);
        // Each extra shard attaches to shard 0 before it is kept; a failed attach aborts the
        // process rather than leave a partial set of shards.
        if (shard->attach(*impl_) != OSIP_SUCCESS) abort();  // out of descriptors at start-up
        shards_.push_back(std::move(shard));
    }
    // stop_fd_ is the receiver's stop signal, written by halt.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) abort();
    receiver_ = std::thread([this] {
        // Stored from inside the thread, so on_own_thread can compare ids without touching
        // receiver_, which halt may be joining.
        receiver_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        pthread_setname_np(pthread_self(), "sip-recv");
        receive_loop();
    });
    return OSIP_SUCCESS;
}

// The sharded stack's reader: datagrams in batches off the socket, each to the inbox of the shard its
// Call-ID names, so it keeps the socket's buffer empty well past the rate the shards can answer, and
// what they cannot take is dropped here, counted. Under light traffic (at most 800 datagrams in the
// last 20 ms and in this one so far) what a read brings goes through a turn of its shard right here
// when that shard's thread is idle, which saves waking it; a burst too, up to the time limit below,
// since waking four threads for a few dozen datagrams costs more than running them one after another.
// For at most half of each 20 ms, and not for half a second after a turn here took over 10 ms: under
// heavy traffic a handler that waits for a lock, or a thread that is preempted, would hold up the
// reading of the socket until the kernel drops datagrams uncounted.
void Stack::receive_loop() {
    // Up to 32 datagrams per recvmmsg, into 32 buffers of 64 KiB (2 MiB in all) that are reused
    // every round.
    constexpr int kBatch = 32;
    constexpr int64_t kStretchNs = 20'000'000, kRunHereNs = kStretchNs / 2;
    constexpr int kLightPerStretch = 800;
    constexpr int64_t kSlowTurnNs = 10'000'000, kBackOffNs = 500'000'000;
    constexpr size_t kBuffer = 65536;
    const auto mono_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    // stretch_start and read_now describe the current 20 ms stretch; ran_here_ns sums the time
    // spent running turns on this thread during it.
    int64_t stretch_start = mono_ns(), ran_here_ns = 0;
    int read_before = 0, read_now = 0;  // datagrams read in the last stretch and in this one
    // The monotonic time in ns before which no batch runs on this thread; it is set half a second
    // past a slow turn.
    int64_t run_here_from = 0;
    const int fd = impl_->fd;
    const int count = static_cast<int>(shards_.size());
    const size_t max_size = impl_->opt.max_message_size;
    std::vector<char> buffers(kBatch * kBuffer);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    std::vector<std::vector<Inbound>> batches(static_cast<size_t>(count));
    // Watches the socket and stop_fd_; poll blocks without a time limit until either is readable.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // EINTR just polls again; any other poll failure ends the reader.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        // A bounded number of rounds, then poll again for the stop.
        for (int round = 0; round < 64; ++round) {
            // The headers are rebuilt every round because recvmmsg writes msg_namelen and msg_len
            // back into them.
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers.data() + static_cast<size_t>(i) * kBuffer, kBuffer};
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            // Non-blocking: once the socket is drained it returns -1 (or 0), which ends the rounds
            // and goes back to poll.
            int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            // Every datagram read counts as received, including the oversized ones skipped below,
            // which are not counted as dropped.
            hub_->received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            for (int i = 0; i < n; ++i) {
                const char* data = static_cast<const char*>(iov[i].iov_base);
                const size_t len = msgs[i].msg_len;
                if (len > max_size) continue;  // the shard would drop it too
                const char* id = nullptr;
                size_t id_len = 0;
                // A datagram whose Call-ID cannot be found goes to shard 0; otherwise
                // call_id_shard picks the shard from the Call-ID text.
                const int to = find_call_id(data, len, &id, &id_len) ? call_id_shard(id, id_len, count) : 0;
                batches[static_cast<size_t>(to)].push_back(Inbound{std::string(data, len), from[i]});
            }
            int64_t now = mono_ns();
            if (now - stretch_start >= kStretchNs) {
                // What a stretch that ended long ago read says nothing about now.
                read_before = now - stretch_start < 2 * kStretchNs ? read_now : 0;
                read_now = 0;
                stretch_start = now;
                ran_here_ns = 0;
            }
            read_now += n;
            // Traffic is light when neither the last stretch nor this one so far, this batch
            // included, passed 800 datagrams.
            const bool light = read_before <= kLightPerStretch && read_now <= kLightPerStretch;
            for (int i = 0; i < count; ++i) {
                std::vector<Inbound>& batch = batches[static_cast<size_t>(i)];
                if (batch.empty()) continue;
                // Run here, by the shard's rules, when its thread is idle; otherwise handed in.
                if (light && ran_here_ns < kRunHereNs && now >= run_here_from &&
                    shards_[static_cast<size_t>(i)]->take_here(batch)) {
                    const int64_t done = mono_ns();
                    ran_here_ns += done - now;
                    // A turn of 12 ms, for example, stops running here until 500 ms after it
                    // ended; ran_here_ns separately caps the time run here at 10 ms per stretch.
                    if (done - now > kSlowTurnNs) run_here_from = done + kBackOffNs;
                    now = done;
                    continue;
                }
                // hand_in reports how many datagrams the shard's inbox could not take, and those
                // count as dropped.
                const size_t lost = shards_[static_cast<size_t>(i)]->hand_in(batch);
                if (lost) hub_->dropped.fetch_add(lost, std::memory_order_relaxed);
            }
            // A short batch means the socket is empty for now.
            if (n < kBatch) break;
        }
    }
}

Transport Stack::transport() const { return impl_->transport; }

uint16_t Stack::port() const { return impl_->port; }

int Stack::shard_count() const { return static_cast<int>(shards_.size()); }

// Each counter is loaded separately with relaxed order, so the three values may come from slightly
// different moments.
Traffic Stack::traffic() const {
    Traffic t;
    t.received = hub_->received.load(std::memory_order_relaxed);
    t.answered = hub_->answered.load(std::memory_order_relaxed);
    t.dropped = hub_->dropped.load(std::memory_order_relaxed);
    return t;
}

DialogCounts Stack::dialog_counts() const {
    DialogCounts c;
    c.calls = hub_->calls_held.load(std::memory_order_relaxed);
    c.subscriptions = hub_->subscriptions_held.load(std::memory_order_relaxed);
    return c;
}

// An id encodes its shard (build_id and new_id put it there), so any later operation on that id
// reaches the shard that holds its state.
Stack::Impl* Stack::shard_of(int id) const {
    return shards_[static_cast<size_t>(id_shard(id, static_cast<int>(shards_.size())))].get();
}

// Picks the shard by Call-ID, for a message that carries no id yet.
Stack::Impl* Stack::shard_of(const osip_message_t* msg) const {
    return shards_[static_cast<size_t>(call_id_shard(msg, static_cast<int>(shards_.size())))].get();
}

// Taken under aux_mu as well as the state lock, because request builds read user_agent while
// holding only aux_mu.
void Stack::set_user_agent(const std::string& user_agent) {
    for (auto& shard : shards_) {
        Op op(shard.get());
        std::lock_guard<std::mutex> aux(shard->aux_mu);
        shard->opt.user_agent = user_agent;
    }
}

// Values of 0 or less are ignored. opt.t1_ms is read when a timer starts, for example the 2xx
// retransmission in call_send_answer.
void Stack::set_t1(int ms) {
    for (auto& shard : shards_) {
        Op op(shard.get());
        if (ms > 0) shard->opt.t1_ms = ms;
    }
}

// A hold is this thread's own record: callers never wait for each other or for the stack. Only the
// ids they name reach the stack's shared state (Hub::hold), and only the events about those wait.
void Stack::lock() {
    // A thread that already holds this stack only deepens its hold.
    for (CallerHold& h : t_holds) {
        if (h.stack == hub_.get()) {
            ++h.depth;
            return;
        }
    }
    t_holds.push_back(CallerHold{hub_.get(), 1, {}});
}

void Stack::unlock() {
    for (size_t i = 0; i < t_holds.size(); ++i) {
        if (t_holds[i].stack != hub_.get()) continue;
        // Only the outermost unlock releases the held ids, all at once; an unlock without a
        // matching lock finds no record and does nothing.
        if (--t_holds[i].depth == 0) {
            if (!t_holds[i].ids.empty()) hub_->release(t_holds[i].ids);
            t_holds.erase(t_holds.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

// Set under qmu, the lock that guards the event queue.
void Stack::set_event_sink(EventSink sink) {
    std::lock_guard<std::mutex> lock(hub_->qmu);
    hub_->sink = std::move(sink);
}

std::unique_ptr<Event> Stack::wait_event(int timeout_ms) {
    std::unique_lock<std::mutex> lock(hub_->qmu);
    // A negative timeout counts as 0, meaning one check of the queue without waiting; the result
    // is nullptr when the queue is still empty.
    if (!hub_->qcv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                            [this] { return !hub_->queue.empty(); }))
        return nullptr;
    // From here the caller owns the event.
    std::unique_ptr<Event> e = std::move(hub_->queue.front());
    hub_->queue.pop_front();
    return e;
}

namespace {

// Each RAND_bytes call costs thousands of instructions whatever its size, and a request needs three
// short random texts: draw from it in blocks. A forked child drops its parent's block, so the two
// never hand out the same bytes.
std::atomic<unsigned> g_fork_generation{0};

void random_bytes(unsigned char* out, size_t n) {
    // The fork handler is registered once per process, the first time any thread asks for bytes.
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; }); });
    struct Pool {
        unsigned char bytes[1024];
        size_t left = 0;
        unsigned generation = 0;
    };
    // Each thread has its own pool, so drawing from it needs no lock.
    thread_local Pool pool;
    unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
    // After a fork the child finds a new generation, so its pool is wiped and refilled before use.
    if (pool.generation != generation) {
        OPENSSL_cleanse(pool.bytes, sizeof(pool.bytes));
        pool.left = 0;
        pool.generation = generation;
    }
    // Requests over 256 bytes (a quarter of the pool) bypass the pool; random_text's 256-byte
    // chunks still use it.
    if (n > sizeof(pool.bytes) / 4) {
        // RAND_bytes only fails without an entropy source; never fall back to a predictable value.
        if (RAND_bytes(out, static_cast<int>(n)) != 1) abort();
        return;
    }
    // A refill discards any remainder smaller than n.
    if (pool.left < n) {
        if (RAND_bytes(pool.bytes, sizeof(pool.bytes)) != 1) abort();
        pool.left = sizeof(pool.bytes);
    }
    // Bytes are handed out from the front: with 1024 left and n = 16 the copy starts at offset 0,
    // then 1008 remain and the next copy starts at offset 16.
    unsigned char* from = pool.bytes + sizeof(pool.bytes) - pool.left;
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);  // handed out once
    pool.left -= n;
}

}  // namespace

// Two hex digits per random byte, so 8 bytes give 16 characters. Longer requests are drawn in
// 256-byte chunks: 300 bytes come as 256, then 44.
std::string Stack::random_text(size_t bytes) {
    unsigned char raw[256];
    std::string out;
    out.reserve(bytes * 2);
    static const char kHex[] = "0123456789abcdef";
    while (bytes > 0) {
        size_t n = bytes < sizeof(raw) ? bytes : sizeof(raw);
        random_bytes(raw, n);
        for (size_t i = 0; i < n; ++i) {
            out += kHex[raw[i] >> 4];
            out += kHex[raw[i] & 15];
        }
        bytes -= n;
    }
    return out;
}

// ---- outside a dialog ----

// Request builds read only what is fixed at listen and the aux_mu-guarded parts: no state lock.
int Stack::message_build_request(osip_message_t** out, const std::string& method, const std::string& to,
                                 const std::string& from, const std::string& route) {
    // INVITE, ACK and CANCEL have their own paths: call_build_initial_invite, call_build_ack and
    // call_terminate.
    if (method.empty() || method == "INVITE" || method == "ACK" || method == "CANCEL") return OSIP_BADPARAMETER;
    int rc = impl_->build_request(out, method.c_str(), to, from, route);
    if (rc != 0) return rc;
    // The id is drawn for the shard the Call-ID maps to, so message_send_request finds that shard
    // from the id alone. The id is returned as the tid and is held if this thread holds the stack.
    int tid = build_id(*out, shard_count());
    set_id(*out, tid);
    hold_id(hub_.get(), tid);
    return tid;
}

int Stack::message_send_request(osip_message_t* request) {
    // The shard comes from the id a build step stored, or else from the Call-ID.
    Stack::Impl* im = request && request->application_data
        ? shard_of(static_cast<int>(reinterpret_cast<intptr_t>(request->application_data)))
        : shard_of(request);
    if (!request) return OSIP_BADPARAMETER;
    if (!MSG_IS_REQUEST(request)) {
        osip_message_free(request);
        return OSIP_BADPARAMETER;
    }
    // Printing and creating the osip transaction happen before the lock is taken; Op::printed then
    // hands the text to the send.
    std::string text = Stack::Impl::print(request);
    // Over UDP a request outside any dialog runs lean (no osip transaction object).
    osip_transaction_t* tr = im->transport == Transport::kUdp && !MSG_IS_INVITE(request)
        ? nullptr
        : im->new_osip_txn(request, MSG_IS_INVITE(request) ? ICT : NICT);
    Op op(im);
    // Without a socket, the request and any transaction made for it are freed here.
    if (im->fd < 0) {
        if (tr) osip_transaction_free(tr);
        osip_message_free(request);
        return OSIP_NO_NETWORK;
    }
    op.printed(request, std::move(text));
    int tid = take_id(request, im);
    hold_id(hub_.get(), tid);
    // The id becomes the transaction's id, which the caller already has from the build.
    int rc = im->start_client(request, TxnKind::kMessage, 0, 0, 0, 0, 0, tid, tr);
    im->flush();
    return op.finish(rc);
}

int Stack::message_build_answer(int tid, int status, osip_message_t** answer) {
    Stack::Impl* im = shard_of(tid);
    if (!answer) return OSIP_BADPARAMETER;
    *answer = nullptr;
    // base keeps the shared template alive after the lock is released.
    std::shared_ptr<osip_message_t> base;
    std::string tag;
    {
        Op op(im);
        Txn* t = im->txn(tid);
        if (!t || t->client) return OSIP_NOTFOUND;
        // An INVITE server transaction is answered by call_build_answer, nested in this operation,
        // which adds Record-Route and Contact.
        if (t->kind == TxnKind::kInvite) return call_build_answer(tid, status, answer);
        if (t->final_sent) return OSIP_WRONG_STATE;
        // Only statuses from 101 to 699 are accepted, so a 100 is never built here.
        if (status < 101 || status > 699) return OSIP_BADPARAMETER;
        if (!t->answer_base) {
            *answer = im->build_response(t, status);
            return *answer ? OSIP_SUCCESS : OSIP_UNDEFINED_ERROR;
        }
        base = t->answer_base;
        // The To tag depends on the transaction, so it is chosen while the lock is still held.
        tag = im->answer_tag(t, status);
    }
    // The template never changes once made (and this reference keeps it): copied without the lock.
    *answer = im->response_from(base.get(), status, tag);
    return *answer ? OSIP_SUCCESS : OSIP_UNDEFINED_ERROR;
}

int Stack::message_send_answer(int tid, int status, osip_message_t* answer) {
    Stack::Impl* im = shard_of(tid);
    std::string text = Stack::Impl::print(answer);
    Op op(im);
    if (answer) op.printed(answer, std::move(text));  // an INVITE's answer is sent as it is too
    Txn* t = im->txn(tid);
    // INVITE server transactions go to call_send_answer, nested in this operation, which also sets
    // up the dialog a 2xx creates.
    if (t && !t->client && t->kind == TxnKind::kInvite) return op.finish(call_send_answer(tid, status, answer));
    int rc = im->respond(t, status, answer);
    im->flush();
    return op.finish(rc);
}

int Stack::message_send_refusal(int tid, int status, osip_message_t* answer) {
    Stack::Impl* im = shard_of(tid);
    Op op(im);
    // Refusals are final failures only, 300 to 699; with any other status the answer is freed.
    if (status < 300 || status > 699) {
        if (answer) osip_message_free(answer);
        return OSIP_BADPARAMETER;
    }
    Txn* t = im->txn(tid);
    // An unknown, client, already answered or in-dialog transaction takes the ordinary answer path
    // instead.
    if (!t || t->client || t->final_sent || !im->outside_dialog(t))
        return op.finish(message_send_answer(tid, status, answer));
    // Outside a dialog, the refusal is sent without keeping transaction state for it.
    const int rc = im->respond_statelessly(t, status, answer);
    im->flush();
    return op.finish(rc);
}

// ---- calls ----

int Stack::call_build_initial_invite(osip_message_t** out, const std::string& to, const std::string& from,
                                     const std::string& route, const std::string& subject) {
    int rc = impl_->build_request(out, "INVITE", to, from, route);
    if (rc != 0) return rc;
    // Subject is added only when given; the cid returned is also the id the send will use.
    if (!subject.empty()) osip_message_set_header(*out, "Subject", subject.c_str());
    int cid = build_id(*out, shard_count());
    set_id(*out, cid);
    hold_id(hub_.get(), cid);
    return cid;
}

int Stack::call_send_initial_invite(osip_message_t* invite) {
    Stack::Impl* im = invite && invite->application_data
        ? shard_of(static_cast<int>(reinterpret_cast<intptr_t>(invite->application_data)))
        : shard_of(invite);
    Op op(im);
    if (!invite) return OSIP_BADPARAMETER;
    // On a bad message or with no socket the INVITE is freed, so the send consumes the message
    // either way.
    if (im->fd < 0 || !MSG_IS_INVITE(invite)) {
        osip_message_free(invite);
        return im->fd < 0 ? OSIP_NO_NETWORK : OSIP_BADPARAMETER;
    }
    int cid = take_id(invite, im);
    hold_id(hub_.get(), cid);
    std::string host;
    int port = 0;
    Stack::Impl::destination(invite, &host, &port);
    // A Contact is added only when the caller gave none, using the From user and the host the
    // request is sent to.
    if (osip_list_size(&invite->contacts) == 0) im->add_contact(invite, from_user(invite), host);
    auto call = std::make_unique<Call>();
    call->cid = cid;
    call->peer = im->peer_at(host, port);
    // The INVITE transaction gets its own id, separate from the cid returned to the caller, and
    // the call keeps a copy of the INVITE.
    call->invite_tid = im->new_id();
    osip_message_clone(invite, &call->invite);
    int tid = call->invite_tid;
    // The call is registered before start_client runs, and removed again if the start fails.
    im->add_call(std::move(call));
    int rc = im->start_client(invite, TxnKind::kInvite, cid, 0, 0, 0, 0, tid);
    if (rc < 0) im->drop_call(cid);
    im->flush();
    return op.finish(rc < 0 ? rc : cid);
}

int Stack::call_build_ack(int did, osip_message_t** ack) {
    Stack::Impl* im = shard_of(did);
    Op op(im);
    if (!ack) return OSIP_BADPARAMETER;
    *ack = nullptr;
    auto d = im->dialogs.find(did);
    if (d == im->dialogs.end() || !d->second->cid) return OSIP_NOTFOUND;
    auto c = im->calls.find(d->second->cid);
    // An ACK is built here only for a call we placed (not uas) that has received a 2xx.
    if (c == im->calls.end() || c->second->uas || !c->second->got_2xx) return OSIP_WRONG_STATE;
    *ack = im->build_in_dialog(d->second.get(), "ACK", false);
    return *ack ? OSIP_SUCCESS : OSIP_UNDEFINED_ERROR;
}

int Stack::call_send_ack(int did, osip_message_t* ack) {
    Stack::Impl* im = shard_of(did);
    Op op(im);
    auto d = im->dialogs.find(did);
    if (d == im->dialogs.end()) {
        if (ack) osip_message_free(ack);
        return OSIP_NOTFOUND;
    }
    // A null ack is built here, in a nested operation.
    if (!ack) {
        int rc = call_build_ack(did, &ack);
        if (rc != 0) return rc;
    }
    return op.finish(im->send_ack(d->second.get(), ack));
}

int Stack::call_build_answer(int tid, int status, osip_message_t** answer) {
    Stack::Impl* im = shard_of(tid);
    Op op(im);
    if (!answer) return OSIP_BADPARAMETER;
    *answer = nullptr;
    Txn* t = im->txn(tid);
    if (!t || t->client || t->kind != TxnKind::kInvite) return OSIP_NOTFOUND;
    if (t->final_sent) return OSIP_WRONG_STATE;
    if (status < 101 || status > 699) return OSIP_BADPARAMETER;
    osip_message_t* r = im->build_response(t, status);
    if (!r) return OSIP_UNDEFINED_ERROR;
    const osip_message_t* req = t->tr->orig_request;
    // Provisional and success answers carry the request's Record-Route set and a Contact; failure
    // answers get neither.
    if (status < 300) {
        osip_list_clone(&req->record_routes, &r->record_routes,
                        reinterpret_cast<int (*)(void*, void**)>(osip_from_clone));
        const osip_via_t* via = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0));
        osip_generic_param_t* received = nullptr;
        if (via) osip_via_param_get_byname(const_cast<osip_via_t*>(via), const_cast<char*>("received"), &received);
        // The Contact is aimed at the top Via's received address when there is one, else at its
        // host: a Via for host h with received=r gives r.
        std::string toward = received && received->gvalue ? received->gvalue : via && via->host ? via->host : "";
        // The Contact user is the Request-URI user, or empty when there is none.
        im->add_contact(r, req->req_uri && req->req_uri->username ? req->req_uri->username : "", toward);
    }
    *answer = r;
    return OSIP_SUCCESS;
}

int Stack::call_send_answer(int tid, int status, osip_message_t* answer) {
    Stack::Impl* im = shard_of(tid);
    Op op(im);
    Txn* t = im->txn(tid);
    if (!t || t->client || t->kind != TxnKind::kInvite) {
        if (answer) osip_message_free(answer);
        return OSIP_NOTFOUND;
    }
    if (!answer) {
        int rc = call_build_answer(tid, status, &answer);
        if (rc != 0) return rc;
    }
    bool is_2xx = status >= 200 && status < 300;
    osip_message_t* keep = nullptr;
    // The 2xx is copied before respond is given the answer; the dialog keeps that copy for
    // retransmission.
    if (is_2xx) osip_message_clone(answer, &keep);
    int cid = t->cid, did = t->did;
    bool initial = false;
    auto c = im->calls.find(cid);
    // initial is true only when tid is the call's first INVITE, not a re-INVITE.
    if (c != im->calls.end()) initial = c->second->invite_tid == tid;
    osip_message_t* req = nullptr;
    // The request is copied only when a 2xx has to create a new dialog.
    if (is_2xx && !did) osip_message_clone(t->tr->orig_request, &req);
    uint64_t conn = t->conn;
    int rc = im->respond(t, status, answer);
    if (rc == 0 && is_2xx) {
        Dialog* d = nullptr;
        auto it = im->dialogs.find(did);
        if (it != im->dialogs.end()) {
            d = it->second.get();
        } else if (req) {
            osip_dialog_t* dd = nullptr;
            if (osip_dialog_init_as_uas(&dd, req, keep) == 0) {
                d = im->new_dialog(dd, cid, 0, conn, c != im->calls.end() ? c->second->peer : PeerAddress());
                d->invite = req;
                req = nullptr;
                d->invite_tid = tid;
                if (c != im->calls.end()) c->second->did = d->did;
            }
        }
        if (d) {
            // A 2xx confirms the dialog, whether it was just made or already existed (re-INVITE),
            // and replaces any 2xx kept before.
            osip_dialog_set_state(d->d, DIALOG_CONFIRMED);
            if (d->final_2xx) osip_message_free(d->final_2xx);
            d->final_2xx = keep;
            keep = nullptr;
            d->invite_tid = tid;
            int64_t now = now_ms();
            // Over UDP the 2xx repeats from T1 after now until 64*T1: with T1 of 500 ms, the first
            // repeat is at now+500 and the last deadline is now+32000. Over TCP no timer is
            // pushed.
            d->retx_interval = im->opt.t1_ms;
            d->retx_until = now + 64 * static_cast<int64_t>(im->opt.t1_ms);
            d->retx_at = im->transport == Transport::kTcp ? INT64_MAX : now + im->opt.t1_ms;
            if (d->retx_at != INT64_MAX) {
                d->scheduled_ms = d->retx_at;
                im->push_timer(d->retx_at, d->did);
            }
        }
    } else if (rc == 0 && status >= 300 && initial) {
        im->drop_call(cid);
    }
    // Copies not handed to a dialog are freed here.
    if (keep) osip_message_free(keep);
    if (req) osip_message_free(req);
    im->flush();
    return op.finish(rc);
}

int Stack::call_terminate(int cid, int did) {
    // Either id picks the shard; given only did, the call is found through the dialog.
    Stack::Impl* im = shard_of(cid ? cid : did);
    Op op(im);
    if (!cid && did) {
        auto d = im->dialogs.find(did);
        if (d != im->dialogs.end()) cid = d->second->cid;
    }
    auto it = im->calls.find(cid);
    if (it == im->calls.end()) return OSIP_NOTFOUND;
    Call* c = it->second.get();
    int rc = OSIP_SUCCESS;
    // As callee: an unanswered INVITE is refused with 603 and the call dropped; an existing dialog
    // gets a BYE; otherwise the call is only dropped.
    if (c->uas) {
        Txn* inv = im->txn(c->invite_tid);
        auto d = im->dialogs.find(c->did);
        if (inv && !inv->final_sent) {
            rc = im->respond(inv, 603, nullptr);
            im->drop_call(cid);
        } else if (d != im->dialogs.end()) {
            rc = im->send_bye(d->second.get());
        } else {
            im->drop_call(cid);
        }
    } else if (c->got_2xx) {
        auto d = im->dialogs.find(c->did);
        if (d == im->dialogs.end()) {
            im->drop_call(cid);
        } else {
            if (!d->second->ack) {
                osip_message_t* ack = im->build_in_dialog(d->second.get(), "ACK", false);
                if (ack) im->send_ack(d->second.get(), ack);
            }
            rc = im->send_bye(d->second.get());
        }
    } else if (c->got_1xx) {
        // After a provisional answer a CANCEL is sent, at most once.
        if (!c->cancelled) rc = im->send_cancel(c);
    } else {
        c->cancel_pending = true;  // CANCEL may only follow a provisional answer
    }
    im->flush();
    return op.finish(rc);
}

// ---- subscriptions ----

int Stack::subscription_build_initial_subscribe(osip_message_t** out, const std::string& to,
                                                const std::string& from, const std::string& route,
                                                const std::string& event, int expires) {
    int rc = impl_->build_request(out, "SUBSCRIBE", to, from, route);
    if (rc != 0) return rc;
    // Event is added only when given; Expires is always set, even to 0.
    if (!event.empty()) osip_message_set_header(*out, "Event", event.c_str());
    osip_message_set_expires(*out, std::to_string(expires).c_str());
    int sid = build_id(*out, shard_count());
    set_id(*out, sid);
    hold_id(hub_.get(), sid);
    return sid;
}

int Stack::subscription_send_initial_request(osip_message_t* subscribe) {
    Stack::Impl* im = subscribe && subscribe->application_data
        ? shard_of(static_cast<int>(reinterpret_cast<intptr_t>(subscribe->application_data)))
        : shard_of(subscribe);
    Op op(im);
    if (!subscribe) return OSIP_BADPARAMETER;
    // A Call-ID is required, because the subscription key is built from it.
    if (im->fd < 0 || !MSG_IS_SUBSCRIBE(subscribe) || !subscribe->call_id) {
        osip_message_free(subscribe);
        return im->fd < 0 ? OSIP_NO_NETWORK : OSIP_BADPARAMETER;
    }
    int sid = take_id(subscribe, im);
    hold_id(hub_.get(), sid);
    std::string host;
    int port = 0;
    Stack::Impl::destination(subscribe, &host, &port);
    if (osip_list_size(&subscribe->contacts) == 0) im->add_contact(subscribe, from_user(subscribe), host);
    auto s = std::make_unique<Subscription>();
    s->sid = sid;
    s->peer = im->peer_at(host, port);
    std::string call_id = subscribe->call_id->number ? subscribe->call_id->number : "";
    if (subscribe->call_id->host) call_id += std::string("@") + subscribe->call_id->host;
    // The key joins the Call-ID (number@host) and the From tag with "|", for example "abc@h|x1";
    // sub_keys maps it to the sid.
    s->key = call_id + "|" + header_tag(subscribe->from);
    uint64_t n = 0;
    // CSeq is read as a decimal of at most 0x7fffffff; without a CSeq number, n stays 0.
    if (subscribe->cseq && subscribe->cseq->number) parse_decimal(subscribe->cseq->number, 0x7fffffff, &n);
    s->cseq = static_cast<int>(n);
    im->sub_keys[s->key] = sid;
    im->add_subscription(std::move(s));
    // The SUBSCRIBE runs under its own new transaction id, while the caller gets the sid.
    int rc = im->start_client(subscribe, TxnKind::kSubscribe, 0, 0, sid, 0, 0, im->new_id());
    if (rc < 0) im->drop_subscription(sid);
    im->flush();
    return op.finish(rc < 0 ? rc : sid);
}

int Stack::subscription_build_refresh_request(int did, osip_message_t** out) {
    Stack::Impl* im = shard_of(did);
    Op op(im);
    if (!out) return OSIP_BADPARAMETER;
    *out = nullptr;
    auto d = im->dialogs.find(did);
    if (d == im->dialogs.end() || !d->second->sid) return OSIP_NOTFOUND;
    // An in-dialog SUBSCRIBE whose Contact is aimed at the dialog's destination.
    osip_message_t* m = im->build_in_dialog(d->second.get(), "SUBSCRIBE", true);
    if (!m) return OSIP_UNDEFINED_ERROR;
    std::string host;
    int port = 0;
    im->in_dialog_destination(d->second.get(), m, &host, &port);
    im->add_contact(m, from_user(m), host);
    *out = m;
    return OSIP_SUCCESS;
}

int Stack::subscription_send_refresh_request(int did, osip_message_t* subscribe) {
    Stack::Impl* im = shard_of(did);
    Op op(im);
    auto d = im->dialogs.find(did);
    if (!subscribe) return OSIP_BADPARAMETER;
    if (d == im->dialogs.end() || !d->second->sid) {
        osip_message_free(subscribe);
        return OSIP_NOTFOUND;
    }
    // The transaction carries the dialog, its subscription and the dialog's connection; the caller
    // gets OSIP_SUCCESS, not the transaction id.
    int rc = im->start_client(subscribe, TxnKind::kSubscribe, 0, did, d->second->sid, 0, d->second->conn,
                                 im->new_id());
    im->flush();
    return op.finish(rc < 0 ? rc : OSIP_SUCCESS);
}

int Stack::subscription_remove(int did) {
    Stack::Impl* im = shard_of(did);
    Op op(im);
    auto d = im->dialogs.find(did);
    if (d == im->dialogs.end() || !d->second->sid) return OSIP_NOTFOUND;
    // Drops the whole subscription that the dialog belongs to.
    im->drop_subscription(d->second->sid);
    return OSIP_SUCCESS;
}

// ---- peers behind NAT ----

int Stack::follow_peer(int id) {
    Stack::Impl* im = shard_of(id);
    Op op(im);
    PeerAddress* peer = nullptr;
    int did = 0;
    auto c = im->calls.find(id);
    // The id is tried as a call first, then as a subscription.
    auto s = c == im->calls.end() ? im->subs.find(id) : im->subs.end();
    if (c != im->calls.end()) {
        peer = &c->second->peer;
        did = c->second->did;
    } else if (s != im->subs.end()) {
        peer = &s->second->peer;
        did = s->second->did;
    } else {
        return OSIP_NOTFOUND;
    }
    // A peer with no resolved address cannot be followed.
    if (!peer->ip) return OSIP_WRONG_STATE;
    // next_hop is set on the record and on its dialog; move_peer moves only peers marked this way.
    peer->next_hop = true;
    auto d = did ? im->dialogs.find(did) : im->dialogs.end();
    if (d != im->dialogs.end()) d->second->peer.next_hop = true;
    return OSIP_SUCCESS;
}

int Stack::move_peer(const std::string& old_host, int old_port, const std::string& new_host, int new_port) {
    const PeerAddress from = impl_->peer_at(old_host, old_port), to = impl_->peer_at(new_host, new_port);
    // Both addresses must resolve; the lookup uses shard 0's peer_at.
    if (!from.ip || !to.ip) return OSIP_BADPARAMETER;
    const auto moved = [&](PeerAddress& p) {
        if (!p.next_hop || p.ip != from.ip || p.port != from.port) return false;
        p.ip = to.ip;
        p.port = to.port;
        return true;
    };
    // The count covers calls and subscriptions; dialogs move too but are not counted.
    int count = 0;
    for (const auto& shard : shards_) {
        Stack::Impl* im = shard.get();
        Op op(im);
        for (auto& c : im->calls) count += moved(c.second->peer);
        for (auto& s : im->subs) count += moved(s.second->peer);
        for (auto& d : im->dialogs) moved(d.second->peer);
    }
    return count;
}

// ---- registrations ----

int Stack::register_build_initial_register(osip_message_t** out, const std::string& from,
                                           const std::string& proxy, const std::string& contact, int expires) {
    if (!out) return OSIP_BADPARAMETER;
    // From serves as both To and From, with no route.
    int rc = impl_->build_request(out, "REGISTER", from, from, "");
    if (rc != 0) return rc;
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, proxy.c_str()) != 0) {
        if (uri) osip_uri_free(uri);
        osip_message_free(*out);
        *out = nullptr;
        return OSIP_BADPARAMETER;
    }
    // The Request-URI is replaced by the parsed proxy; a proxy that does not parse frees the
    // request and fails.
    osip_uri_free((*out)->req_uri);
    (*out)->req_uri = nullptr;
    osip_message_set_uri(*out, uri);
    // The Via was written for the To address; re-aim it at the registrar.
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&(*out)->vias, 0));
    if (via) {
        osip_list_remove(&(*out)->vias, 0);
        osip_via_free(via);
    }
    impl_->set_new_via(*out, uri->host ? uri->host : "");
    if (!contact.empty()) osip_message_set_contact(*out, contact.c_str());
    osip_message_set_expires(*out, std::to_string(expires).c_str());
    // Unlike the other builds, this one creates state: a Registration with CSeq 1 and a copy of
    // the request, on the shard of its Call-ID. It returns that registration's rid.
    Stack::Impl* im = shard_of(*out);
    Op op(im);
    auto r = std::make_unique<Registration>();
    r->rid = im->new_id();
    r->cseq = 1;
    osip_message_clone(*out, &r->last);
    int rid = r->rid;
    im->regs.emplace(rid, std::move(r));
    hold_id(hub_.get(), rid);
    return rid;
}

int Stack::register_build_register(int rid, int expires, osip_message_t** out) {
    Stack::Impl* im = shard_of(rid);
    Op op(im);
    if (!out) return OSIP_BADPARAMETER;
    *out = nullptr;
    auto it = im->regs.find(rid);
    if (it == im->regs.end() || !it->second->last) return OSIP_NOTFOUND;
    Registration* r = it->second.get();
    osip_message_t* m = nullptr;
    // Built from the copy of the last request sent, or from the initial build's copy.
    if (osip_message_clone(r->last, &m) != 0) return OSIP_NOMEM;
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (via) {
        osip_list_remove(&m->vias, 0);
        osip_via_free(via);
    }
    im->set_new_via(m, m->req_uri && m->req_uri->host ? m->req_uri->host : "");
    // The CSeq advances at every build, whether sent or not: the stored 1 becomes 2 on the first
    // refresh.
    r->cseq += 1;
    osip_free(m->cseq->number);
    m->cseq->number = osip_strdup(std::to_string(r->cseq).c_str());
    osip_header_t* h = nullptr;
    int pos;
    // Every Expires header is removed before the new one is set.
    while ((pos = osip_message_header_get_byname(m, "expires", 0, &h)) >= 0) {
        osip_list_remove(&m->headers, pos);
        osip_header_free(h);
    }
    osip_message_set_expires(m, std::to_string(expires).c_str());
    // Marks the message changed so that osip prints it anew.
    osip_message_force_update(m);
    *out = m;
    return OSIP_SUCCESS;
}

int Stack::register_send_register(int rid, osip_message_t* request) {
    Stack::Impl* im = shard_of(rid);
    Op op(im);
    if (!request) return OSIP_BADPARAMETER;
    auto it = im->regs.find(rid);
    if (it == im->regs.end() || im->fd < 0) {
        osip_message_free(request);
        return it == im->regs.end() ? OSIP_NOTFOUND : OSIP_NO_NETWORK;
    }
    // Clears any id a build step stored; rid names this registration.
    request->application_data = nullptr;
    hold_id(hub_.get(), rid);
    osip_message_t* copy = nullptr;
    // What is sent becomes the next build's base, including headers the caller added.
    if (osip_message_clone(request, &copy) == 0) {
        if (it->second->last) osip_message_free(it->second->last);
        it->second->last = copy;
    }
    int rc = im->start_client(request, TxnKind::kRegister, 0, 0, 0, rid, 0, im->new_id());
    im->flush();
    return op.finish(rc < 0 ? rc : OSIP_SUCCESS);
}

int Stack::register_remove(int rid) {
    Stack::Impl* im = shard_of(rid);
    Op op(im);
    auto it = im->regs.find(rid);
    if (it == im->regs.end()) return OSIP_NOTFOUND;
    // The stored request is freed; later builds and sends for rid return OSIP_NOTFOUND.
    if (it->second->last) osip_message_free(it->second->last);
    im->regs.erase(it);
    return OSIP_SUCCESS;
}

}  // namespace sipstack
