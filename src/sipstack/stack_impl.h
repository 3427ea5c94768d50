// Private to the stack's .cc files: the state behind sipstack::Stack and the helpers its layers share.
// Layers: transport.cc (sockets, TCP framing, sends), transactions.cc (osip2 state machines, index,
// timers, the receive dispatch), dialogs.cc (calls, subscriptions, registrations), stack.cc (the
// public operations). Everything here is guarded by Impl::mu unless noted.
//
// Shards: a UDP stack may split its state into several Impl, each with its own lock, osip instance,
// tables, timers and I/O thread. A datagram belongs to the shard its Call-ID hashes to (both
// directions of a transaction and every request of a dialog carry the same Call-ID), and an id names
// its shard in its low bits (id_shard), so an operation by id goes straight to its shard. One
// receiving thread takes datagrams off the socket and hands them to the shards through bounded
// inboxes; what does not fit is dropped and counted there. Under light load it runs an idle shard's
// turn itself instead (Impl::take_here). The event queue, the ids callers hold back
// and the traffic counters are the stack's, shared by its shards (Hub). A TCP stack has one shard.
//
// Locking: `mu` is held only for the state work of one operation (or one pass of the I/O loop).
// What is costly and needs no shared state is left for after it is released: UDP datagrams are
// queued on `outbox` and transmitted then, finished transactions wait on `graves` to be freed, and the
// I/O thread's events wait on `pending_events` and are delivered to the Hub then. Lock order: mu,
// then the Hub's hold_mu, then its qmu; a shard delivers its events after releasing mu.
#pragma once

#include <sys/time.h>  // osip2 headers need it first

#include <netinet/in.h>
#include "sipstack/osip.h"
#include "sipstack/state_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sipstack/completed_answers.h"
#include "sipstack/event.h"
#include "sipstack/raw_headers.h"
#include "sipstack/stack.h"
#include "sipstack/transaction_index.h"

namespace sipstack {

// Process-wide id source for tid, cid, did, sid, rid and nid. An id's low bits (id % kIdStripes) pick
// its shard among `shards` (id_shard); new_id(shard, shards) draws one that maps to `shard`.
constexpr int kIdStripes = 8;
constexpr int kMaxShards = kIdStripes;
int new_id(int shard, int shards);
inline int id_shard(int id, int shards) { return id > 0 && shards > 1 ? (id % kIdStripes) % shards : 0; }
// The shard of a Call-ID's text (as it stands on the wire after "Call-ID:", trimmed).
int call_id_shard(const char* text, size_t len, int shards);
int call_id_shard(const osip_message_t* msg, int shards);
// The Call-ID of a datagram found by a scan of its header lines (no parse); false when it has none.
bool find_call_id(const char* data, size_t len, const char** text, size_t* text_len);
// Monotonic milliseconds on osip's clock (its timers use the same one).
int64_t now_ms();
// An incoming INVITE's 100 Trying waits this long for the application's own answer, so that an INVITE
// refused at once gets its refusal alone (RFC 3261 17.2.1: a 100 is due within 200 ms).
constexpr int64_t kTryingDelayMs = 100;

enum class TxnKind {
    kMessage,      // request outside any dialog (MESSAGE, OPTIONS, REGISTER received, ...)
    kInvite,       // INVITE (initial or re-INVITE)
    kSubscribe,    // SUBSCRIBE we send (initial or refresh)
    kRegister,     // REGISTER we send
    kCallRequest,  // non-INVITE request inside a call's dialog (BYE, INFO, ...)
    kCancel,       // CANCEL
    kNotify,       // NOTIFY inside a subscription's dialog
    kInSubscribe,  // SUBSCRIBE received
};

// A request outside any dialog that we send over UDP (the gateway's queries, mostly) runs without
// osip's transaction object, about 15 KB each: this is what retransmitting and matching it need
// (RFC 3261 17.1.2: Timer E retransmits, F gives up, K absorbs answers retransmitted after the final).
struct LeanClient {
    enum class State { kTrying, kProceeding, kCompleted };
    // The request as sent: what a retransmission sends again, and what an event's copy of the request
    // is parsed from (a built message with its print cache is several times the size of its text).
    // Emptied at the final answer.
    std::string text;
    std::string host;
    int port = 0;
    State state = State::kTrying;
    int64_t retransmit_at = INT64_MAX;  // Timer E
    int64_t interval = 0;
    int64_t give_up_at = INT64_MAX;     // Timer F
    int64_t forget_at = INT64_MAX;      // Timer K
};

// A request outside any dialog that we receive (a device's REGISTER, keepalive or answer to a query)
// likewise runs without osip's server transaction (RFC 3261 17.2.2): retransmissions of the request are
// absorbed until an answer goes out, then get the last answer sent again; over UDP the final answer
// retires it to the completed records (Impl::retire), which serve Timer J (0 over TCP).
struct OsipMessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};

struct Txn {
    int tid = 0;
    osip_transaction_t* tr = nullptr;  // null for a lean client or lean server transaction
    std::unique_ptr<LeanClient> lean;
    bool lean_server = false;
    // A lean server transaction's request, until its event takes it (answer_base then stands in).
    std::unique_ptr<osip_message_t, OsipMessageFree> request;
    // The request an answer is built from: osip's, or the lean server's own.
    const osip_message_t* received() const {
        if (tr) return tr->orig_request;
        return request ? request.get() : answer_base.get();
    }
    bool client = false;
    std::string key;
    TxnKind kind = TxnKind::kMessage;
    int cid = 0, did = 0, sid = 0, rid = 0, nid = 0;
    uint64_t conn = 0;  // TCP connection the request came on (server) or should go out on
    sockaddr_in source{};  // server side: where the request came from (Event::source)
    RawHeaders raw;     // received request's header lines (server side)
    // A request outside any dialog, once handed to its event: tr->orig_request is then the few
    // headers an answer copies, never changed again, so answers are built from it outside the lock.
    std::shared_ptr<osip_message_t> answer_base;
    std::string to_tag; // To-tag of our answers when the request had none
    int64_t created_ms = 0;
    int64_t scheduled_ms = INT64_MAX;  // earliest deadline pushed on the timer heap
    bool final_sent = false;
    // An incoming INVITE: its 100 Trying goes out at created_ms + kTryingDelayMs unless answered first.
    bool trying_pending = false;
    bool awaiting = false;  // counted in Impl::awaiting until its final answer or its end
    bool dead = false;
    // A final answer on a client transaction that is about to be retired: its event takes the
    // transaction's own request and answer instead of copies.
    int pending_final = -1;
    RawHeaders final_raw;
    // Server side: the final answer as sent, kept for the retired record (printed once); on a lean
    // server transaction also the provisional answer last sent, repeated to a retransmitted request.
    std::string final_text, final_host;
    int final_port = 0;
};

// A subscription's dialog once set up, as text: what its in-dialog requests are built from. osip's
// dialog object is some thirty allocations, kept for as long as the subscription lives (one per device
// and kind subscribed); this is one.
struct DialogText {
    enum Part { kCallId, kLocalTag, kRemoteTag, kLocalUri, kRemoteUri, kTarget, kParts };
    std::string text;            // the parts one after the other
    uint16_t ends[kParts] = {};  // where each part ends in `text`
    std::vector<std::string> routes;  // the route set, in order (usually none)
    int local_cseq = 0;
    std::string part(Part p) const {
        const size_t from = p == 0 ? 0 : ends[p - 1];
        return text.substr(from, ends[p] - from);
    }
};

// The address a dialog was made with: where we sent its INVITE or SUBSCRIBE, or where the INVITE we
// took came from. Requests inside the dialog are taken only from there (over TCP, from that IP: a
// peer may open new connections); anyone else could end or change a call they are no party to.
// With next_hop (Stack::follow_peer), ours inside it go there too over UDP, whatever its remote target
// names: a peer behind NAT names an address in its Contact that nobody outside reaches.
struct PeerAddress {
    uint32_t ip = 0;    // network order; 0 when not known (nothing to hold requests to)
    uint16_t port = 0;  // host order
    bool next_hop = false;
};

struct Dialog {
    int did = 0;
    PeerAddress peer;
    osip_dialog_t* d = nullptr;  // null once kept as `text`
    std::unique_ptr<DialogText> text;
    int cid = 0;   // call dialog
    int sid = 0;   // subscription dialog
    std::string key;
    std::string invite_key;  // entry in invite_keys (incoming calls)
    uint64_t conn = 0;
    osip_message_t* invite = nullptr;     // the INVITE that made a call dialog (ours or theirs)
    int invite_tid = 0;
    osip_message_t* ack = nullptr;        // UAC: the ACK we sent, re-sent on a retransmitted 2xx
    osip_message_t* final_2xx = nullptr;  // UAS: our 2xx, retransmitted until the ACK
    int64_t retx_at = INT64_MAX, retx_interval = 0, retx_until = 0;
    int64_t scheduled_ms = INT64_MAX;
};

struct Call {
    int cid = 0;
    bool uas = false;
    PeerAddress peer;  // the dialog's (see PeerAddress), known before the dialog is
    int invite_tid = 0;
    int did = 0;
    osip_message_t* invite = nullptr;  // UAC: the INVITE as sent (for CANCEL)
    bool got_1xx = false, got_2xx = false, cancel_pending = false, cancelled = false;
};

struct Subscription {
    int sid = 0;
    int did = 0;
    PeerAddress peer;  // where the SUBSCRIBE went; its NOTIFYs come from there
    std::string key;  // Call-ID|our tag, for a NOTIFY that beats the 2xx
    int cseq = 0;
};

struct Registration {
    int rid = 0;
    osip_message_t* last = nullptr;  // the latest REGISTER built, template of the next one
    int cseq = 0;
};

struct Conn {
    uint64_t id = 0;
    int fd = -1;
    sockaddr_in peer{};
    std::string in;
    std::string out;
    bool connecting = false;
    bool want_write = false;
    bool accepted = false;  // counted against the caps (connections we open are not)
    std::vector<uint64_t> addr_keys;  // entries of conn_by_addr pointing here
    // The bounds of StackOptions, on now_ms(): when its idle time began (its opening, then the last
    // time something that keeps it open set it back: a hold, work of our own, a call or subscription;
    // never a peer's message as such), when the first byte of the message still arriving came (0: none
    // arriving), and until when the application holds the connection open.
    int64_t idle_since_ms = 0;
    int64_t message_started_ms = 0;
    int64_t held_until_ms = 0;
    // Pacing (tcp_pacing.cc): requests taken from this connection that wait for their final answer;
    // whether it is not read for now (and its place in Impl::paused_conns), and whether its peer ended
    // its stream meanwhile (it closes once what it sent before is taken); since when `out` has waited
    // without the peer reading any of it (when it last took some, or when `out` began to fill).
    size_t unanswered = 0;
    bool paused = false;
    bool ended = false;
    std::list<uint64_t>::iterator paused_at;
    int64_t out_waiting_since_ms = 0;
    // What of ours its socket's send queue holds, as last looked at (SIOCOUTQ): only its peer's reading
    // lowers it, so between looks it is at most that. `counted`: its share of Impl::buffered.
    // out_waiting_since_ms covers what waits there too.
    size_t queued = 0;
    size_t counted = 0;
    // A fed stack's connection (feed.h) whose peer reads nothing for now: what is written to it waits
    // in `out`, as when a socket's send buffer is full.
    bool peer_stalled = false;
};

// A datagram to transmit once the state lock is released. tid: the client transaction whose first
// send it is (killed when the send fails), else 0.
struct Outgoing {
    std::string text;
    sockaddr_in to{};
    int tid = 0;
};

// What a stack's shards share: the event queue, the ids callers hold back and the traffic counters.
struct Stack::Hub {
    Hub();
    ~Hub();
    // Event queue (its own lock: never a shard's mu), or the sink that takes its place.
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<std::unique_ptr<Event>> queue;
    Stack::EventSink sink;  // under qmu
    // Under qmu: the event goes to the sink, or onto the queue (true: wait_event has one to return).
    bool pass_on(std::unique_ptr<Event> e) {
        if (sink) {
            sink(std::move(e));
            return false;
        }
        queue.push_back(std::move(e));
        return true;
    }

    // Ids that callers built or sent while holding Stack::lock, and the events held back for them
    // until their caller lets go (see Stack::lock). Once one event waits, those after it wait behind
    // it, so events keep the order they were delivered in. `holding` says either list has something,
    // so that delivery takes hold_mu only then.
    std::mutex hold_mu;
    std::vector<int> held;
    std::deque<std::unique_ptr<Event>> deferred;
    std::atomic<bool> holding{false};
    // Queues events (on a shard's I/O thread, or a caller's own operation) unless they wait for a
    // held id.
    void deliver(std::vector<std::unique_ptr<Event>>& events);
    // A caller holding Stack::lock built or sent a request with this id.
    void hold(int id);
    // A caller let go of Stack::lock: its ids are no longer held, and the events that waited only
    // for them are queued.
    void release(const std::vector<int>& ids);

    // Traffic: messages taken off the network, final answers sent, datagrams dropped unread because
    // their shard's inbox was full. Totals; report() logs what changed every 10 s, for every stack
    // of the process in one line.
    std::atomic<uint64_t> received{0}, answered{0}, dropped{0};
    uint64_t reported_received = 0, reported_answered = 0, reported_dropped = 0;  // under the report lock
    // Calls and subscriptions held by the shards (entries of their `calls` and `subs`), for
    // Stack::dialog_counts and the report.
    std::atomic<uint64_t> calls_held{0}, subscriptions_held{0};
    Transport transport = Transport::kUdp;  // set at listen, for the report
    std::atomic<uint16_t> port{0};
    // Called by each listening stack's first I/O thread; whichever comes first once the report interval
    // (10 s) has passed logs the traffic of all stacks since the last line (nothing when there was none)
    // and the dialogs they hold.
    static void report(int64_t now);
};

// A datagram the receiving thread handed to a shard.
struct Inbound {
    std::string data;
    sockaddr_in from{};
};

struct Stack::Impl {
    Impl(StackOptions o, Hub* hub, int shard);
    ~Impl();
    // Ends the I/O thread (see Stack::halt).
    void halt();

    StackOptions opt;
    StateLock mu;
    Hub* hub;
    int shard = 0;   // this shard's number
    int shards = 1;  // how many the stack has (fixed at listen)
    int new_id() { return sipstack::new_id(shard, shards); }
    // Server transactions of this shard still waiting for their final answer (changed under mu).
    // Past this shard's share of opt.max_awaiting, new requests are dropped unparsed: the
    // application is behind, and what it has not taken yet would only be answered after the
    // peer's retransmissions.
    std::atomic<int> awaiting{0};
    void settle_awaiting(Txn* t) {
        if (!t->awaiting) return;
        t->awaiting = false;
        awaiting.fetch_sub(1, std::memory_order_relaxed);
        if (t->conn) answered_on(t->conn);
    }
    int taken_requests = 0;  // I/O thread: requests parsed for the next turn, not counted above yet
    bool refuse_request(const char* data, size_t len) const;
    bool owns_fd = true;  // shard 0 owns the socket; the others send on it
    std::thread::id io_id;  // set before the I/O thread starts reading
    // Datagrams the receiving thread handed over (a sharded UDP stack), bounded by opt.max_queued.
    std::mutex in_mu;
    std::vector<Inbound> inbox;
    // Receiving thread: takes what fits (dropping the rest, counted) and wakes the I/O thread when
    // the inbox was empty. Returns how many were dropped.
    size_t hand_in(std::vector<Inbound>& batch);
    void drain_inbox();  // I/O thread: parses the inbox for the next turn
    // Whoever runs this shard's I/O work holds this: its I/O thread for each pass of its loop, or the
    // receiving thread, which runs a turn itself for a few datagrams when the shard is idle (waking
    // the shard's thread for each would cost more than the work on a machine where every cross-thread
    // wake-up is an interrupt).
    std::mutex turn_mu;
    bool turn_elsewhere = false;  // under mu: the turn running is not on the I/O thread
    // Receiving thread: runs `batch` through a turn here when nobody else is running one (after what
    // was handed in earlier, so the order holds). False, with `batch` untouched, when the shard is busy.
    bool take_here(std::vector<Inbound>& batch);
    // Starts a shard > 0 on shard 0's socket.
    int attach(const Impl& first);
    osip_t* osip = nullptr;
    Transport transport = Transport::kUdp;
    uint16_t port = 0;
    std::string bind_ip;
    int fd = -1;      // UDP socket or TCP listener
    int epfd = -1;
    int wakefd = -1;
    std::thread io;
    std::atomic<bool> running{false};
    int64_t io_wake_at = INT64_MAX;
    // A stack a Feed drives (feed.h) touches no socket: what it transmits goes to the Feed's sink
    // (dropped once that Feed is gone). `fed` is set before any other thread uses the stack and never
    // cleared; sink is guarded by sink_mu, as the application's threads may send while the feeding
    // thread reads.
    bool fed = false;
    std::vector<std::string>* sink = nullptr;
    mutable std::mutex sink_mu;
    void keep_sent(std::string text) const;

    // Transactions.
    std::unordered_map<int, std::unique_ptr<Txn>> txns;
    TransactionIndex index;
    std::vector<int> dead;
    std::vector<std::function<void()>> deferred;
    bool flushing = false;
    // Left for after the lock (see the top of this file).
    std::vector<Outgoing> outbox;
    std::vector<std::unique_ptr<Txn>> graves;
    std::vector<std::unique_ptr<Event>> pending_events;
    int op_depth = 0;     // nesting of public operations on the thread holding mu
    int first_send_tid = 0;  // client transaction whose first send is executing
    // A message a public operation printed before taking the lock, and its text.
    const osip_message_t* printed_msg = nullptr;
    std::string printed_text;
    bool sync_send = false;   // a sender is executing its own first send
    bool send_failed = false; // ... and the transport refused it
    RawHeaders* current_raw = nullptr;  // raw headers of the message being fed to osip

    // Non-INVITE server transactions over UDP that sent their final answer are retired to this: the
    // answer, re-sent to a retransmitted request until Timer J. A transaction object is far too much to
    // keep for 64*T1 at thousands of requests a second; a client transaction is freed at its final
    // answer for the same reason (a retransmitted answer then matches nothing and is dropped).
    CompletedAnswers completed;
    void retire(Txn* t);
    void expire_completed(int64_t now);
    // Whether a request that makes a server transaction of this kind runs lean (see Txn).
    bool lean_server_request(const osip_message_t* req, TxnKind kind) const;
    int respond_lean(Txn* t, int status, osip_message_t* answer);

    using TimerEntry = std::pair<int64_t, int>;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers;

    // Dialogs, calls, subscriptions, registrations.
    std::unordered_map<int, std::unique_ptr<Call>> calls;
    std::unordered_map<int, std::unique_ptr<Dialog>> dialogs;
    std::unordered_map<std::string, int> dialog_keys;  // Call-ID|local tag -> did
    // Call-ID|From tag|CSeq of INVITEs we took -> did: a copy retransmitted after our 2xx ended the
    // server transaction is the same call, not a new one.
    std::unordered_map<std::string, int> invite_keys;
    std::unordered_map<int, std::unique_ptr<Subscription>> subs;
    std::unordered_map<std::string, int> sub_keys;  // Call-ID|local tag -> sid (before a dialog)
    std::unordered_map<int, std::unique_ptr<Registration>> regs;
    // The ACKs of our calls' dialogs that have gone (by Call-ID|our tag|their tag), kept 64*T1 from then:
    // a 2xx the peer retransmits after our BYE (our ACK was lost, or the call ended as its 2xx came)
    // still gets its ACK, or the peer would resend it for 64*T1 and may keep the session. Expired when
    // used (the table only grows as our own calls end).
    CompletedAnswers ended_acks;

    // TCP connections.
    uint64_t next_conn_id = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::unordered_map<uint64_t, uint64_t> conn_by_addr;  // ip<<16|port -> conn id
    // Accepted connections open, in all and by peer IP (network order), against the caps.
    size_t accepted_open = 0;
    std::unordered_map<uint32_t, size_t> accepted_by_ip;
    // Open, and closed by the bounds since the start (read by Stack::connection_counts from any thread).
    std::atomic<uint64_t> conns_open{0}, conns_refused{0}, conns_slow{0}, conns_idle{0}, conns_no_descriptor{0};
    std::atomic<uint64_t> conns_unread{0}, conns_paused{0}, conns_pressed{0};
    // What all connections hold (Conn::counted; see StackOptions::tcp_max_buffered_bytes), and the most
    // since the last summary line (both also read outside mu).
    size_t buffered = 0;
    std::atomic<uint64_t> buffered_now{0}, buffered_most{0};
    int64_t next_queue_look_ms = 0;  // when the send queues may be looked at again
    // The connections not read for now (Conn::paused), in the order they stopped: they are looked at in
    // turn when something that holds them back eases, so one does not starve the others.
    std::list<uint64_t> paused_conns;
    bool resume_due = false;  // an answer left or a count fell: the next turn looks at paused_conns
    int64_t next_conn_sweep_ms = 0;
    // The I/O thread's summary line (report_conns, outside mu): what the last one covered, and when the next is due.
    uint64_t logged_refused = 0, logged_slow = 0, logged_idle = 0, logged_no_descriptor = 0;
    uint64_t logged_unread = 0, logged_pressed = 0;
    int64_t next_conn_report_ms = 0;
    // Request builders run without mu: the address cache and the User-Agent have their own lock.
    std::mutex aux_mu;
    std::unordered_map<std::string, std::string> local_ip_cache;  // guarded by aux_mu
    std::string user_agent();  // opt.user_agent, read under aux_mu

    // ---- transport.cc ----
    int open(Transport t, uint16_t port, const std::string& address);
    void io_loop();
    // One turn of the I/O loop after its reads: the parsed datagrams, `handle_events` (connection
    // events), the due timers; then, outside the lock, the sends and the events. Returns how long the
    // loop may sleep (ms).
    // `own`: run by the I/O thread, whose sleep it sets (a turn elsewhere leaves that to it).
    // `state_held`: the caller took the state lock already; the turn lets go of it like its own.
    int turn(const std::function<void()>& handle_events, bool own = true, bool state_held = false);
    void read_udp();
    // One datagram read: parsed (and a new request's transaction made) for the next turn. Outside mu.
    void take_datagram(const char* data, size_t len, const sockaddr_in& from);
    void accept_tcp();
    // Puts the listener back after the rest accept_tcp gave it (no descriptor was left), once due.
    void resume_accepting(int64_t now);
    int64_t accept_resume_ms = 0;  // 0: the listener is watched
    // A connection accepted from `from` (conn_fd may be -1 for a fed stack); its id.
    uint64_t accepted(int conn_fd, const sockaddr_in& from);
    Conn* add_conn(int conn_fd, const sockaddr_in& peer, bool connecting);
    void on_conn_event(uint64_t id, uint32_t events);
    // Frames what has arrived on connection id (its `in`): keep-alives are answered, messages
    // dispatched, an incomplete tail kept; a framing error closes it, as does `closed` (end of stream)
    // once the complete messages are handled.
    void take_stream(uint64_t id, bool closed);
    void close_conn(uint64_t id);
    // The connection bounds (StackOptions): whether a connection from `from` may be accepted, and the
    // periodic pass that closes slow and idle connections (then logs what it closed, every 10 s).
    bool under_caps(const sockaddr_in& from) const;
    bool bounds_connections() const;
    void sweep_conns(int64_t now);
    // What is in use at `now`: work of our own (a transaction we started, a call, a subscription) sets
    // its connections' idle time back to now; a peer's request waiting for its answer, or a call it
    // offers that we have not answered, only keeps its connection out of this sweep (added to `kept`).
    void mark_conns_in_use(int64_t now, std::unordered_set<uint64_t>* kept);
    // The idle time of the connections client transaction t goes out on starts again at `now`: also
    // at its end, for a transaction that came and went between two sweeps.
    void set_back_conns_of(const Txn* t, int64_t now);
    void set_back_conn(uint64_t id, int64_t now);
    bool call_unanswered(const Call& call) const;  // an incoming call with no final answer yet
    uint64_t conn_toward(uint32_t ip, uint16_t port) const;  // ip in network order; 0 when none
    uint64_t conn_toward(const char* host, int port) const;  // a dotted IPv4 address; 0 when none

    // ---- tcp_pacing.cc ----
    // Why connection c must not be read for now, if it must not: too many of its requests wait for their
    // answer, too many bytes wait for its peer to read them, or the stack is at opt.max_awaiting (kOwn);
    // all connections together hold past opt.tcp_max_buffered_bytes while c is not settled, whether the
    // application holds it or not (kAll).
    enum class Hold { kNone, kOwn, kAll };
    Hold hold_of(Conn& c);
    bool held_back(Conn& c) { return hold_of(c) != Hold::kNone; }
    // Stops reading c (its socket is still watched for writing and for errors) until resume_paused
    // finds it free again, counted as held by `why`. Idempotent.
    void pause_conn(Conn* c, Hold why);
    // c's share of `buffered` again, after what it holds changed (also when it closes: all of it goes).
    // Falling back under the bound lets resume_paused look at the connections it held.
    void count_buffered(Conn* c, bool closing = false);
    bool over_buffered() const {
        return opt.tcp_max_buffered_bytes > 0 && buffered > opt.tcp_max_buffered_bytes;
    }
    // Whether all connections together hold past the bound, the send queues looked at first when that
    // is due (looks are kQueueLookMs apart).
    bool pressed();
    void look_at_send_queues(int64_t now);
    // Bytes of ours connection c's socket took now (what `send` took, or all of it for a fed stack
    // whose peer reads), added to c->queued; -1 when the connection is broken.
    ssize_t put(Conn* c, const char* data, size_t len);
    // Takes the paused connections no longer held back where they stopped, once resume_due says
    // something eased, those the application holds first; resume_conn takes one: what it had read
    // first, then its socket again.
    void resume_paused();
    void resume_conn(uint64_t id);
    // A request that came on connection `conn` was handed on (counted) / got its final answer or ended.
    void took_request(uint64_t conn);
    void answered_on(uint64_t conn);
    // The socket interest of c: reading unless paused, writing while `out` holds something.
    void watch(const Conn* c);
    // Closes the connections whose peer has read nothing of what waits for it for the message time.
    void close_unread(int64_t now);
    void report_conns(int64_t now);  // I/O thread, outside mu
    void conn_write(Conn* c, const char* data, size_t len);
    void alias_conn(uint64_t id, const osip_message_t* request);
    // Sends text to host:port (TCP: on connection `conn` when still open, else one to that
    // address, else a new one; UDP: queued on the outbox). 0 or -1.
    int send_text(std::string text, const std::string& host, int port, uint64_t conn);
    int send_message(osip_message_t* msg, const std::string& host, int port, uint64_t conn);
    // Printing is the costliest step of a send and needs nothing of the stack's state: a message
    // handed to a send is printed before the lock is taken. Empty when it cannot be printed.
    static std::string print(const osip_message_t* msg);
    // msg as text: the text printed before the lock when it is that message, else printed now.
    bool text_of(osip_message_t* msg, std::string* text);
    // Outside mu: one queued datagram; false when the socket refused it.
    bool transmit(const Outgoing& out) const;
    // Outside mu: sends the queued datagrams and frees the finished transactions of a locked section.
    // The tids of client transactions whose first send failed are added to `failed`.
    struct Aftermath {
        std::vector<Outgoing> sends;
        std::vector<std::unique_ptr<Txn>> graves;
        std::vector<std::unique_ptr<Event>> events;
    };
    // Hands the I/O thread's events to the Hub, offering the sink Stack::run_after_delivery, then
    // runs what it asked for (outside every lock).
    void deliver_and_run_after(std::vector<std::unique_ptr<Event>>& events);
    Aftermath take_aftermath();  // under mu: the sends and graves (events are the I/O thread's)
    // Ends client transaction tid whose first datagram the socket refused (and the call or
    // subscription it was starting), without an event, as a send refused at once does.
    void abandon(int tid);
    bool settle(Aftermath& a, std::vector<int>* failed);  // outside mu; false when a send failed
    std::string local_ip_toward(const std::string& host);
    // host:port as a dialog's peer (a name is looked up as a send would); ip 0 when it cannot be.
    PeerAddress peer_at(const std::string& host, int port) const;
    void wake();

    // ---- transactions.cc ----
    void setup_osip();
    // An osip client or server transaction for msg, off osip's lists (we index it ourselves); nullptr
    // when osip refuses the message. Needs no lock: callers make it before taking mu.
    osip_transaction_t* new_osip_txn(osip_message_t* msg, osip_fsm_type_t type);
    // A received message, parsed (outside the lock) and ready for dispatch.
    struct Incoming {
        osip_message_t* msg = nullptr;
        RawHeaders raw;
        sockaddr_in from{};
        osip_transaction_t* tr = nullptr;  // a request's server transaction, made before the lock
    };
    static bool parse_incoming(const char* data, size_t len, const sockaddr_in& from, Incoming* out);
    // A request whose Content-Length runs past its datagram is answered 400 at once, statelessly, to
    // where it came from (RFC 3261 18.3); it goes no further.
    void refuse_truncated(const char* data, size_t len, const sockaddr_in& from);
    void dispatch(Incoming in, uint64_t conn);
    std::vector<Incoming> received;  // I/O thread only: parsed datagrams awaiting the lock
    void on_datagram(const char* data, size_t len, const sockaddr_in& from, uint64_t conn);
    // tr: the request's server transaction made before the lock, or nullptr.
    void on_request(osip_message_t* msg, RawHeaders raw, uint64_t conn, const sockaddr_in& from,
                    osip_transaction_t* tr = nullptr);
    void on_response(osip_message_t* msg, RawHeaders raw);
    // source: where req came from; key: the request's server key when the caller has it already (else
    // computed here); tr: made before the lock (new_osip_txn), else made here.
    Txn* new_server_txn(osip_message_t* req, RawHeaders raw, uint64_t conn, const sockaddr_in& source,
                        TxnKind kind, std::string key = {}, osip_transaction_t* tr = nullptr);
    // Creates, indexes and transmits a client transaction for `req` (owned), on `tr` when the caller
    // made it already (new_osip_txn). tid, or < 0.
    int start_client(osip_message_t* req, TxnKind kind, int cid, int did, int sid, int rid, uint64_t conn, int tid,
                     osip_transaction_t* tr = nullptr);
    void execute(Txn* t, osip_event_t* ev);
    // The lean client transaction of an out-of-dialog request over UDP (see LeanClient).
    int start_lean_client(osip_message_t* req, int tid);
    void lean_response(Txn* t, osip_message_t* resp, RawHeaders raw);
    void lean_timers(Txn* t, int64_t now);
    void flush();
    void free_txn(int tid);
    Txn* txn(int tid);
    void reschedule(Txn* t);
    int64_t deadline(const Txn* t) const;
    void fire_due(int tid, int64_t now);
    void run_timers(int64_t now);
    void push_timer(int64_t at, int id);
    void tune_timers(Txn* t);
    int respond(Txn* t, int status, osip_message_t* answer);  // sends on a server transaction
    // An incoming INVITE gets its 100 Trying from the timers once kTryingDelayMs have passed without an
    // answer (respond() cancels it).
    void trying_later(Txn* t);
    // Frees `answer` and gives its text and where it goes (answer_address: where its request came
    // from); false when it names nowhere or cannot be printed.
    bool take_answer(osip_message_t* answer, std::string* text, std::string* host, int* port);
    osip_message_t* build_response(Txn* t, int status);
    // The To-tag an answer with this status adds (the transaction's own, made once), or "".
    std::string answer_tag(Txn* t, int status);
    // An answer to req: status line, Via, From, To (+ tag when given), Call-ID, CSeq, User-Agent.
    // Reads only req, so it needs no lock when req cannot change.
    osip_message_t* response_from(const osip_message_t* req, int status, const std::string& tag);
    // Frees osip's transaction object of t (not a shared answer_base).
    static void free_osip(Txn* t);
    void emit(std::unique_ptr<Event> e);
    // take_raw: the event takes the request's raw headers (its last use) instead of a copy.
    std::unique_ptr<Event> event_for(EventType type, Txn* t, bool take_raw = false);
    // The last event of an out-of-dialog request: it takes the request itself (and its raw headers),
    // the transaction keeps the parts an answer is built from.
    std::unique_ptr<Event> hand_over_request(EventType type, Txn* t);
    void on_client_response(Txn* t, osip_message_t* resp);
    void on_client_timeout(Txn* t);

    // ---- stateless.cc ----
    // Whether t's request is outside any dialog: a request no dialog took, or an INVITE we took that
    // no 2xx of ours has confirmed.
    bool outside_dialog(const Txn* t) const;
    // Sends the final failure `answer` of t statelessly (send_stateless) and forgets t: it is dropped,
    // and an INVITE's call and dialog with it. Results as respond.
    int respond_statelessly(Txn* t, int status, osip_message_t* answer);
    // Sends `answer` (owned; null fails) to `req` where its Via says (TCP: on conn), keeping nothing:
    // when req has no To-tag, the answer's To-tag is stateless_tag(req). Results as respond.
    int send_stateless(const osip_message_t* req, osip_message_t* answer, uint64_t conn);
    // Answers `req` (owned) with `status` through send_stateless, without a transaction.
    void refuse_statelessly(osip_message_t* req, int status, uint64_t conn);
    // A To-tag drawn from the request alone (Call-ID, From tag, CSeq, top Via branch, and a secret of
    // the process): every copy of a request gets the same, as RFC 3261 8.2.7 asks of a stateless UAS.
    static std::string stateless_tag(const osip_message_t* req);

    // ---- dialogs.cc ----
    int build_request(osip_message_t** out, const char* method, const std::string& to, const std::string& from,
                      const std::string& route);
    osip_message_t* build_in_dialog(Dialog* d, const char* method, bool next_cseq);
    // A subscription's dialog from now on is kept as text (osip's object freed); false, with nothing
    // changed, when it cannot be.
    static bool keep_as_text(Dialog* d);
    void set_new_via(osip_message_t* msg, const std::string& dest_host);
    void add_common_headers(osip_message_t* msg);
    void add_contact(osip_message_t* msg, const char* user, const std::string& toward_host);
    static bool destination(const osip_message_t* req, std::string* host, int* port);
    // Where req, a request inside dialog d (null: none), is sent: d's peer when the dialog follows it
    // (over UDP), else its destination.
    bool in_dialog_destination(const Dialog* d, const osip_message_t* req, std::string* host,
                               int* port) const;
    Dialog* new_dialog(osip_dialog_t* d, int cid, int sid, uint64_t conn, const PeerAddress& peer);
    Dialog* dialog_for_request(const osip_message_t* req);
    Dialog* dialog_for_response(const osip_message_t* resp);
    void drop_dialog(int did);
    // Calls and subscriptions come and go only through these, which keep the Hub's counts.
    void add_call(std::unique_ptr<Call> call);
    void add_subscription(std::unique_ptr<Subscription> sub);
    void drop_call(int cid);
    void drop_subscription(int sid);
    void on_invite(Txn* t, const sockaddr_in& from);
    // Whether `source` is the peer's address (see PeerAddress); an unknown peer holds nobody to it.
    bool from_peer(const PeerAddress& peer, const sockaddr_in& source) const;
    // The peer of the dialog a request claims to belong to (by Call-ID and To-tag: a call, a
    // subscription, one whose NOTIFY beats the SUBSCRIBE's 2xx; a CANCEL: the call of the INVITE it
    // cancels); null when it claims none we have.
    const PeerAddress* claimed_peer(const osip_message_t* req);
    // A request claiming one of our dialogs from another source than its peer: answered 403 where it
    // came from, statelessly (an ACK is dropped), and gone; nothing else happens, no transaction is
    // made and no retransmission matched. False, with msg untouched, for any other request.
    bool refuse_foreign(osip_message_t* msg, const sockaddr_in& from, uint64_t conn);
    static std::string invite_key_of(const osip_message_t* invite);
    void on_in_dialog_request(Txn* t, Dialog* d);
    void on_ack(osip_message_t* ack, RawHeaders raw);
    void on_cancel(osip_message_t* cancel, RawHeaders raw, uint64_t conn, const sockaddr_in& from);
    bool on_early_notify(Txn* t);
    void on_invite_response(Txn* t, Call* call, osip_message_t* resp);
    void on_subscribe_response(Txn* t, osip_message_t* resp);
    // Whether a final answer to a refresh ends its subscription: the codes of RFC 6665 4.1.2.2, and 408
    // (RFC 3261 12.2.1.2). Other failures leave it as it was until it expires.
    static bool refresh_failure_ends_subscription(int status);
    void on_2xx_retransmission(osip_message_t* resp);
    // Keeps the ACK of our call's dialog d, which is going (see ended_acks).
    void keep_ended_ack(const Dialog* d);
    void retransmit_2xx(Dialog* d, int64_t now);
    int send_ack(Dialog* d, osip_message_t* ack);
    int send_cancel(Call* call);
    int send_bye(Dialog* d);
};

std::string header_tag(const osip_from_t* from_or_to);

}  // namespace sipstack
