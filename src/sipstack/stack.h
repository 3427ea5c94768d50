// sipstack::Stack: one SIP user agent on one transport and port, built on libosip2.
//
// A Stack owns a socket (UDP, or a TCP listener plus its connections), osip2's transaction state
// machines, the dialogs of its calls and subscriptions, and a queue of Events. Its own I/O thread
// reads the network, runs the timers and performs the automatic behaviours (a To-tag for an incoming
// INVITE, and 100 Trying when no answer went out within 100 ms of it; 200 for an in-dialog BYE or
// NOTIFY, absorbing retransmissions, re-sending an ACK on a retransmitted 2xx, acknowledging and
// hanging up a 2xx to a call already ended, retransmitting our 2xx to an INVITE until its ACK, reaping
// server transactions nobody answered, refusing with 403 a request inside a dialog from anywhere but
// the address the dialog was made with, and with 481, keeping nothing, an INVITE, BYE or CANCEL that
// names a dialog or an INVITE it does not have). Answers go back where their request came from: its
// source IP with its top Via's port, or the source port under rport (over TCP, on its connection while
// open); never where a Via maddr or host says.
//
// Thread safety: every method may be called from any thread. A lock inside guards the stack's state
// for the few steps of each operation that need it; building and printing messages, creating osip's
// transaction objects, transmitting datagrams and freeing finished transactions happen outside it,
// so callers on many threads proceed side by side.
// Shards: a UDP stack runs several shards (StackOptions::shards), each with its own state, lock and
// I/O thread; a transaction, a dialog and everything of one Call-ID live in one shard, so their
// events keep their order. Events of different Call-IDs may come in another order than their
// datagrams arrived. A built request's Call-ID must stay as built (its id names its shard).
// lock()/unlock() are the callers' lock, held from a build to its send. While a caller holds it, no
// event about an id it built or sent during the hold (tid, cid, sid, rid) reaches wait_event() or the
// event sink, so the caller can store the id before the answer is handled; once such an event waits,
// the events after it wait behind it, so the order holds. Other events flow on, and callers never
// wait for each other or for the stack. It nests on one thread. wait_event() and the sink never take it.
//
// Ids: tid, cid, did, sid, rid and nid are unique across the process. The build step of a request
// that creates one (message_build_request: tid, call_build_initial_invite: cid,
// subscription_build_initial_subscribe: sid, register_build_initial_register: rid) returns it, and
// the send returns the same id: a caller can publish it (to an event filter) before anything leaves.
// Holding lock() from the send until the id is stored works too.
//
// Results: methods return an int, 0 or a positive id on success and a negative OSIP_* code
// (<osipparser2/osip_port.h>) on failure: OSIP_BADPARAMETER for unusable input (a URI that does not
// parse), OSIP_NOTFOUND for an unknown id, OSIP_WRONG_STATE when the transaction or dialog cannot
// take that step, OSIP_NO_NETWORK when the stack is not listening or the message could not be sent.
//
// Messages: a build method hands the caller a new message (*out) that the caller may edit with the
// osip_message_* functions (leave its application_data alone: it carries the id); the matching send
// method takes ownership whether it succeeds or not. A built message that is never sent is the
// caller's to osip_message_free.
#pragma once

#include <sys/time.h>  // osip2 headers need it first

#include "sipstack/osip.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/event.h"

namespace sipstack {

// IP protocol numbers, as the rest of the SIP layer uses them.
enum class Transport : int { kUdp = 17, kTcp = 6 };

struct StackOptions {
    // RFC 3261 timers. Retransmission intervals and the 64*T1 time-outs (B, F, H, J, D) follow t1_ms;
    // tests set a small one.
    int t1_ms = 500;
    int t2_ms = 4000;
    int t4_ms = 5000;
    // A server transaction that nobody answers is dropped (no answer sent, no event) after this long.
    int unanswered_timeout_ms = 32000;
    // Larger messages are dropped; a TCP connection announcing one is closed.
    size_t max_message_size = 65535;
    // User-Agent header of every message we build; empty means no User-Agent header.
    std::string user_agent;
    // A UDP stack splits its state into this many shards, each with its own thread (at most 8;
    // 0 picks one per two cores, up to 4). A TCP stack always has one.
    int shards = 0;
    // Datagrams received and not yet taken by their shard, per shard; more are dropped (and
    // counted) rather than queued: a shard that far behind would answer them after the peer's
    // retransmission anyway.
    size_t max_queued = 2048;
    // Requests handed to the application and not answered yet, at most; past that, new requests
    // (not answers, ACK, CANCEL or BYE) are dropped when they arrive, and counted, until answers
    // bring the number down. The peers retransmit them.
    size_t max_awaiting = 16384;
    // TCP connections, which a peer can otherwise open and leave for as long as it likes. Each 0 is "no
    // limit". A message (headers and body) not arrived whole this long after its first byte closes its
    // connection.
    int tcp_message_timeout_ms = 0;
    // A connection is closed this long after it opened, or after it was last set back: by the
    // application's hold (Stack::hold_connection), or by a transaction of ours, a call or a subscription
    // it carries (while in progress and at its end). A peer's messages as such set nothing back (a
    // request refused every few seconds would hold the connection for good); a request of the peer's
    // waiting for its answer only keeps the connection until answered.
    int tcp_idle_timeout_ms = 0;
    // Connections accepted and open at once, in all and from one IP address; past either, a new
    // connection is closed as soon as it is accepted (and counted). Connections the stack opens itself
    // to send are not capped.
    size_t tcp_max_connections = 0;
    size_t tcp_max_connections_per_ip = 0;
    // A TCP connection is read only as fast as its answers leave: it is not read (nor are the messages
    // already read from it taken further) while this many of its requests wait for their final answer,
    // or while more than this many bytes written to it wait in our buffer for its peer to read them
    // (beyond what its socket's send buffer took), nor while the stack is at max_awaiting; it is read
    // again, where it stopped, once they no longer hold. A connection whose peer reads nothing of what
    // waits for it for tcp_message_timeout_ms is closed, as is one with 8 MiB waiting in our buffer.
    // Each 0 is "no limit".
    size_t tcp_max_unanswered_per_connection = 0;
    size_t tcp_max_unwritten_bytes_per_connection = 0;
    // The kernel's send and receive buffers of every TCP socket (SO_SNDBUF, SO_RCVBUF, which the kernel
    // doubles for its own overhead): what a connection holds in the kernel, answers its peer has not read
    // and requests not read yet, stays that small. 0 leaves the kernel's sizing, which grows each to
    // megabytes for a peer that pipelines.
    size_t tcp_send_buffer_bytes = 0;
    size_t tcp_receive_buffer_bytes = 0;
    // What all TCP connections hold together: what was written to them and their peers have not read
    // yet, in our buffers and in the kernel's send queues, and what was read from them and not taken
    // yet. Past this, a connection is read only while it is settled (no request of its waits for its
    // answer, nothing written to it waits for its peer), a request at a time, until they drain; so is one
    // the application holds (Stack::hold_connection: a registered device), which gets the first turns when
    // paused connections are read again. 0: no bound.
    size_t tcp_max_buffered_bytes = 0;
};

// Traffic of a stack since it started (see Stack::traffic).
struct Traffic {
    uint64_t received = 0;  // messages taken off the network
    uint64_t answered = 0;  // final answers sent to requests
    uint64_t dropped = 0;   // datagrams dropped unprocessed (a full shard inbox, or max_awaiting)
};

// Calls and subscriptions a stack holds now, each with its dialog once it has one: from the INVITE or
// SUBSCRIBE (ours or a peer's) until the call ends or the subscription is removed or fails. The stack
// logs them beside its traffic.
struct DialogCounts {
    uint64_t calls = 0;
    uint64_t subscriptions = 0;
};

// TCP connections of a stack: open now, and closed by the stack's bounds since it started (see
// StackOptions). A stack logs what changed every 10 s while anything did.
struct ConnectionCounts {
    uint64_t open = 0;     // accepted or opened, not closed yet
    uint64_t refused = 0;  // accepted past tcp_max_connections or tcp_max_connections_per_ip, closed at once
    uint64_t slow = 0;     // closed: a message took longer than tcp_message_timeout_ms
    uint64_t idle = 0;     // closed: idle for tcp_idle_timeout_ms with nothing in progress and not held
    uint64_t no_descriptor = 0;  // accepts that failed for want of a descriptor (the listener then rests 100 ms)
    uint64_t unread = 0;   // closed: its peer read nothing of what waited for it for tcp_message_timeout_ms,
                           // or 8 MiB of ours waited in our buffer
    uint64_t paused = 0;   // times a connection stopped being read under the bounds on what it has waiting
    uint64_t pressed = 0;  // ... of those, because all connections together held past tcp_max_buffered_bytes
    uint64_t buffered = 0;  // what all connections hold now, as tcp_max_buffered_bytes counts it
};

class Stack {
public:
    explicit Stack(StackOptions options = StackOptions());
    // Stops the I/O thread, closes every socket and frees every transaction, dialog and queued event.
    ~Stack();
    // Stops the stack's threads and returns once they have ended: nothing is received, delivered,
    // retransmitted or timed out from then on. The stack stays valid: calls still made on it act on its
    // state and may still send, until it is destroyed. Idempotent; not from one of its own threads.
    void halt();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Binds `address`:`port` (port 0 picks a free one) and starts the I/O thread. Once only.
    // 0 on success; OSIP_NO_NETWORK when the socket cannot be opened or bound (port in use), errno
    // then saying why; OSIP_WRONG_STATE when already listening.
    int listen(Transport transport, uint16_t port, const std::string& address = "0.0.0.0");

    Transport transport() const;
    // The bound port (the one chosen when listen was given 0); 0 before listen.
    uint16_t port() const;

    void set_user_agent(const std::string& user_agent);
    // Changes T1 (and the timers derived from it) for transactions created from now on.
    void set_t1(int ms);

    // Received, answered and dropped so far. The stack also logs them every 10 s while there is
    // traffic, with the dialogs every stack holds (see set_report_interval).
    Traffic traffic() const;
    // The calls and subscriptions held now.
    DialogCounts dialog_counts() const;
    // How often the traffic line of all stacks is logged, process-wide (10 s unless set; tests shorten
    // it). ms <= 0 puts back the 10 s.
    static void set_report_interval(int ms);
    // How many shards the stack runs (fixed at listen).
    int shard_count() const;
    // TCP: the connections open and closed by the bounds (all zero for UDP).
    ConnectionCounts connection_counts() const;
    // TCP: the request that came on connection `conn` (its Event::conn) was a peer's the application
    // accepted (a registered device's): the connection's idle time starts again now, and it stays
    // open for the next `ms` whatever the idle time-out says (a registered device between its
    // keepalives). A later call replaces the time; ms <= 0 only starts the idle time again. Requests
    // the application refuses are never held: they must not keep a connection open. False when there
    // is no such connection.
    bool hold_connection(uint64_t conn, int64_t ms);

    // The stack's recursive lock (see above). Never held by wait_event.
    void lock();
    void unlock();

    // Waits up to timeout_ms for the next event; nullptr when none came. Events are returned in the
    // order they happened. The caller owns the event.
    std::unique_ptr<Event> wait_event(int timeout_ms);

    // Instead of the queue: hands each event to `sink` on the thread that produced it (a shard's I/O
    // thread, or a caller's own operation), in the order wait_event would return them, so no thread of
    // the caller's has to wait for events. The sink is called under the stack's event lock: it must
    // only pass the event on (queue it, start a task), never block or call into this stack. Set it
    // before listen; wait_event then returns nothing.
    using EventSink = std::function<void(std::unique_ptr<Event>)>;
    void set_event_sink(EventSink sink);
    // From the sink only: runs `fn` on the thread delivering the event, once that delivery is over and
    // the stack's locks are released, before the thread goes back to the network. Only a shard's I/O
    // turn offers this (its I/O thread, or the thread driving a Feed); anywhere else (a caller's own
    // operation, a caller letting go of lock()) it returns false and `fn` is dropped. Meant for short
    // work that never blocks: while `fn` runs, the shard's traffic waits. `fn` may call into the stack;
    // sinks called meanwhile are not offered this again.
    static bool run_after_delivery(std::function<void()> fn);
    // Whether the calling thread is one of this stack's own (a shard's I/O thread, the receiving thread).
    bool on_own_thread() const;

    // A fresh unpredictable token of `bytes` random bytes (RAND_bytes) as lower-case hex.
    static std::string random_text(size_t bytes = 16);

    // ---- Requests outside a dialog (MESSAGE, OPTIONS, INFO, ...) and answers to any request ----

    // Builds `method` to `to` (also the Request-URI) from `from` (a To or From header value, e.g.
    // "<sip:34020000001320000001@10.0.0.2:5060>"), with a Route when `route` is not empty. Returns
    // the tid the send will use (> 0); OSIP_BADPARAMETER for an unusable URI or for INVITE, ACK or
    // CANCEL (which have their own operations).
    int message_build_request(osip_message_t** out, const std::string& method, const std::string& to,
                              const std::string& from, const std::string& route);
    // Sends a request from message_build_request. Returns the tid (> 0). Its outcome comes as
    // MESSAGE_PROCEEDING / _ANSWERED / _REDIRECTED / _REQUESTFAILURE / _SERVERFAILURE /
    // _GLOBALFAILURE; no answer at all gives MESSAGE_REQUESTFAILURE without a response.
    int message_send_request(osip_message_t* request);

    // Builds an answer (status 101..699) to the received request of transaction tid: any request
    // that came as MESSAGE_NEW, CALL_MESSAGE_NEW or IN_SUBSCRIPTION_NEW (REGISTER, MESSAGE, NOTIFY,
    // INFO, ...). Via, From, To (with a To-tag), Call-ID and CSeq are copied from the request.
    int message_build_answer(int tid, int status, osip_message_t** answer);
    // Sends `answer` (or, when null, a plain answer with that status) on transaction tid.
    // 0 on success. Retransmissions of the request are answered again by the stack.
    // OSIP_WRONG_STATE or OSIP_NOTFOUND when the transaction already has its final answer, which
    // includes the requests the stack answers itself (an in-dialog BYE, a NOTIFY of one of our
    // subscriptions).
    // For an INVITE transaction both answer methods behave as call_build_answer / call_send_answer.
    int message_send_answer(int tid, int status, osip_message_t* answer);
    // Sends a final failure answer (300..699) to the request of transaction tid, as message_send_answer
    // does (`answer` from message_build_answer, or null for a plain one). When the request is outside
    // any dialog (a MESSAGE_NEW or IN_SUBSCRIPTION_NEW that no dialog took, or an INVITE that came as
    // CALL_INVITE) the answer is stateless (RFC 3261 8.2.7): once it is sent the stack forgets the
    // request, its transaction and an INVITE's call and dialog, so refusals hold nothing whatever their
    // rate. Its To-tag, when the request had none, is drawn from the request, the same for every copy;
    // a retransmission of the request comes again as a new request (a new event, to be refused by the
    // same rule), and the ACK of a refused INVITE matches nothing and is dropped. A request inside a
    // dialog is answered exactly as message_send_answer answers it.
    // 0 on success; OSIP_BADPARAMETER for another status; otherwise as message_send_answer.
    int message_send_refusal(int tid, int status, osip_message_t* answer);

    // ---- Calls (INVITE) ----

    // Builds an INVITE without Contact; call_send_initial_invite adds one (sip:<from user>@<local
    // address>:<port>) when the caller set none, so the INVITE carries exactly one Contact.
    // Returns the cid the send will use (> 0).
    int call_build_initial_invite(osip_message_t** out, const std::string& to, const std::string& from,
                                  const std::string& route, const std::string& subject);
    // Returns the cid (> 0). Events: CALL_PROCEEDING (100), CALL_RINGING (180..189, other 1xx are
    // PROCEEDING), CALL_ANSWERED (2xx; carries the did; the caller must ACK with call_send_ack),
    // CALL_REDIRECTED / _REQUESTFAILURE / _SERVERFAILURE / _GLOBALFAILURE (ACKed by the stack),
    // CALL_NOANSWER on Timer B (no response), or when a call has rung for 3 minutes without a final
    // answer (the stack then forgets it).
    int call_send_initial_invite(osip_message_t* invite);
    // Builds the ACK for the 2xx that confirmed dialog did.
    int call_build_ack(int did, osip_message_t** ack);
    // Sends it and keeps a copy, re-sent on every retransmission of the 2xx, also for 64*T1 after the
    // call has ended. 0 when it was transmitted; OSIP_NO_NETWORK when the transport failed.
    int call_send_ack(int did, osip_message_t* ack);
    // Answers an incoming INVITE (CALL_INVITE / CALL_REINVITE, transaction tid). A 2xx carries the
    // dialog's To-tag and a Contact, and is retransmitted until the ACK comes (CALL_ACK) or 64*T1.
    int call_build_answer(int tid, int status, osip_message_t** answer);
    int call_send_answer(int tid, int status, osip_message_t* answer);
    // Ends a call in the form its state calls for: BYE when the dialog is confirmed, CANCEL when only
    // a 1xx came (deferred until the first 1xx when none came yet), 603 for an incoming INVITE not yet
    // answered. cid or did may be 0 when the other identifies the call. A 2xx that comes after this
    // (or crosses the CANCEL) is acknowledged and the call hung up by the stack itself: CALL_ANSWERED
    // still reports it, and the caller sends nothing more in it (the dialog is gone).
    int call_terminate(int cid, int did);

    // ---- Subscriptions we send (SUBSCRIBE) ----

    // Builds an initial SUBSCRIBE with Event and Expires headers (Contact added at send when absent).
    // Returns the sid the send will use (> 0).
    int subscription_build_initial_subscribe(osip_message_t** out, const std::string& to,
                                             const std::string& from, const std::string& route,
                                             const std::string& event, int expires);
    // Returns the sid (> 0). Events: SUBSCRIPTION_PROCEEDING / _ANSWERED (carries the did) /
    // _REDIRECTED / _REQUESTFAILURE / _SERVERFAILURE / _GLOBALFAILURE, SUBSCRIPTION_NOANSWER on
    // Timer F. A NOTIFY in the dialog (also one that beats the 2xx) is answered 200 by the stack and
    // reported as SUBSCRIPTION_NOTIFY with sid and did.
    int subscription_send_initial_request(osip_message_t* subscribe);
    // Builds a SUBSCRIBE inside dialog did, without Event and Expires (the caller adds them).
    int subscription_build_refresh_request(int did, osip_message_t** out);
    int subscription_send_refresh_request(int did, osip_message_t* subscribe);
    // Forgets the subscription of dialog did locally (nothing is sent); a later NOTIFY in it is
    // answered 481. A refresh answered with a code that ends the subscription (RFC 6665 4.1.2.2: 404,
    // 405, 410, 416, 480-485, 489, 501, 604), or 408 or none at all (RFC 3261 12.2.1.2), forgets it as
    // well, after its event.
    int subscription_remove(int did);

    // ---- Peers behind NAT ----

    // From now on our requests inside call or subscription `id` (a cid or a sid) go to its peer, the
    // address it was made with (where its INVITE or SUBSCRIBE went, or where the INVITE we took came
    // from), as through an outbound proxy there, instead of where its route or remote target points;
    // their Request-URI stays the remote target (RFC 3261 12.2.1.1). For a peer behind NAT, whose Contact
    // names a private address nobody outside reaches. The stack's own requests in the dialog follow it
    // too: the ACK re-sent to a retransmitted 2xx, the ACK and BYE of a 2xx that came after the call was
    // ended. A CANCEL still goes where its INVITE went. Over UDP only: over TCP they go on the dialog's
    // connection as before. 0; OSIP_NOTFOUND for an unknown id, OSIP_WRONG_STATE when its peer's address
    // is not known.
    int follow_peer(int id);
    // The peer at old_host:old_port now sends from new_host:new_port (it registered again from there when
    // its NAT mapping changed): every call and subscription that follows it (follow_peer) sends its
    // requests there from now on and takes the peer's requests only from there. Looks at every call and
    // subscription of the stack. How many moved (>= 0); OSIP_BADPARAMETER for an address that is none.
    int move_peer(const std::string& old_host, int old_port, const std::string& new_host, int new_port);

    // ---- Registrations we send (REGISTER) ----

    // Builds a REGISTER of `from` at registrar `proxy` (a SIP URI) with Expires; Contact when
    // `contact` is not empty. Returns the rid (> 0) of a new registration.
    int register_build_initial_register(osip_message_t** out, const std::string& from,
                                        const std::string& proxy, const std::string& contact,
                                        int expires);
    // Builds the next REGISTER of registration rid (same Call-ID and tags, next CSeq).
    int register_build_register(int rid, int expires, osip_message_t** out);
    // Sends it. 0 on success. Events: REGISTRATION_SUCCESS (2xx), REGISTRATION_FAILURE (other
    // final answers, or none).
    int register_send_register(int rid, osip_message_t* request);
    // Forgets registration rid (nothing is sent).
    int register_remove(int rid);

    struct Impl;
    struct Hub;

private:
    friend class Feed;  // feed.h
    friend struct StackProbe;  // tests that stall a shard
    Impl* shard_of(int id) const;
    Impl* shard_of(const osip_message_t* msg) const;  // by its Call-ID
    void receive_loop();
    std::unique_ptr<Hub> hub_;
    std::vector<std::unique_ptr<Impl>> shards_;  // [0] exists from the start, the others from listen
    Impl* impl_;                                 // shards_[0]
    std::thread receiver_;                       // a sharded UDP stack's reading thread
    std::atomic<std::thread::id> receiver_id_{};  // its id, read without racing halt's join
    int stop_fd_ = -1;                           // wakes it to stop
};

}  // namespace sipstack
