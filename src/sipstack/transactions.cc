// Transaction layer: osip2's four state machines driven one transaction at a time (never through
// osip's list-walking *_execute functions), our index by branch, our timer heap, the receive dispatch.
#include <arpa/inet.h>

#include <strings.h>

#include <cstring>
#include <utility>

#include "sipstack/stack_impl.h"
#include "sipstack/wire.h"

namespace sipstack {

namespace {

// One counter per id stripe: an id is stripe + kIdStripes * n.
std::atomic<unsigned> g_next_id[kIdStripes];

// setup_osip stores this Impl as the osip instance's application context, and every callback below
// gets back to the owning stack this way.
Stack::Impl* impl_of(osip_transaction_t* tr) {
    return static_cast<Stack::Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
}

// Null when no instance was attached, which each callback checks before using it.
Txn* txn_of(osip_transaction_t* tr) { return static_cast<Txn*>(osip_transaction_get_your_instance(tr)); }

// Microseconds are truncated: {2 s, 1500 us} gives 2001 ms.
int64_t tv_ms(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

// The inverse of tv_ms: 2001 ms gives {2 s, 1000 us}.
void set_tv(timeval* tv, int64_t ms) {
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

// A tv_sec of -1 is taken as a timer that is not running: it is never due here, and at() makes it
// INT64_MAX so it never wins the minimum in deadline().
bool due(const timeval& tv, int64_t now) { return tv.tv_sec != -1 && tv_ms(tv) <= now; }

int64_t at(const timeval& tv) { return tv.tv_sec == -1 ? INT64_MAX : tv_ms(tv); }

// Only type, transaction id and message are filled; execute() overwrites transactionid with the
// transaction's own, so incoming_event passes 0.
osip_event_t* make_event(type_t type, int transactionid, osip_message_t* sip) {
    osip_event_t* ev = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
    ev->type = type;
    ev->transactionid = transactionid;
    ev->sip = sip;
    return ev;
}

// Maps a message to the receive event osip's state machines expect: INVITE, ACK or another
// request; 1xx, 2xx, or any other status as 3456XX.
osip_event_t* incoming_event(osip_message_t* msg) {
    type_t type;
    if (MSG_IS_REQUEST(msg)) {
        type = MSG_IS_INVITE(msg) ? RCV_REQINVITE : MSG_IS_ACK(msg) ? RCV_REQACK : RCV_REQUEST;
    } else {
        type = MSG_IS_STATUS_1XX(msg) ? RCV_STATUS_1XX : MSG_IS_STATUS_2XX(msg) ? RCV_STATUS_2XX : RCV_STATUS_3456XX;
    }
    return make_event(type, 0, msg);
}

// Registered for every message callback index; only the response-received and timeout kinds act,
// and a response callback with no message is ignored.
void on_osip_message(int type, osip_transaction_t* tr, osip_message_t* msg) {
    Txn* t = txn_of(tr);
    if (!t) return;
    Stack::Impl* im = impl_of(tr);
    switch (type) {
        case OSIP_ICT_STATUS_1XX_RECEIVED:
        case OSIP_ICT_STATUS_2XX_RECEIVED:
        case OSIP_ICT_STATUS_3XX_RECEIVED:
        case OSIP_ICT_STATUS_4XX_RECEIVED:
        case OSIP_ICT_STATUS_5XX_RECEIVED:
        case OSIP_ICT_STATUS_6XX_RECEIVED:
        case OSIP_NICT_STATUS_1XX_RECEIVED:
        case OSIP_NICT_STATUS_2XX_RECEIVED:
        case OSIP_NICT_STATUS_3XX_RECEIVED:
        case OSIP_NICT_STATUS_4XX_RECEIVED:
        case OSIP_NICT_STATUS_5XX_RECEIVED:
        case OSIP_NICT_STATUS_6XX_RECEIVED:
            if (msg) im->on_client_response(t, msg);
            break;
        case OSIP_ICT_STATUS_TIMEOUT:
        case OSIP_NICT_STATUS_TIMEOUT:
            im->on_client_timeout(t);
            break;
        default:
            break;
    }
}

// The dead flag makes a transaction go onto the dead list only once; it is freed later by flush(),
// not while osip is still inside its own call.
void on_osip_kill(int, osip_transaction_t* tr) {
    Txn* t = txn_of(tr);
    if (!t || t->dead) return;
    t->dead = true;
    impl_of(tr)->dead.push_back(t->tid);
}

// During a synchronous send (start_client, respond) the failure is only recorded, and that caller
// turns it into OSIP_NO_NETWORK; otherwise a client transaction reports it as a timeout and a
// server transaction's error is dropped.
void on_osip_transport_error(int, osip_transaction_t* tr, int) {
    Txn* t = txn_of(tr);
    if (!t) return;
    Stack::Impl* im = impl_of(tr);
    if (im->sync_send) {
        im->send_failed = true;
    } else if (t->client) {
        im->on_client_timeout(t);  // reported like an unanswered request
    }
}

// Requests, and messages of transactions without a Txn, go where osip says, on the transaction's
// connection when there is one; answers on server transactions are sent to answer_address()
// instead.
int on_osip_send(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int) {
    if (!tr || !host) return -1;
    Txn* t = txn_of(tr);
    Stack::Impl* im = impl_of(tr);
    if (!t || t->client || !MSG_IS_RESPONSE(msg))
        return im->send_message(msg, host, port, t ? t->conn : 0) == 0 ? 0 : -1;
    // osip would send an answer where a maddr says: ours go back where the request came from.
    std::string to;
    if (!answer_address(msg, &to, &port)) return -1;
    // Provisional answers are sent as they are and not kept.
    if (msg->status_code < 200) return im->send_message(msg, to, port, t->conn) == 0 ? 0 : -1;
    // A final answer is kept as text for the retired record (Stack::Impl::retire).
    if (!im->text_of(msg, &t->final_text)) return -1;
    t->final_host = std::move(to);
    t->final_port = port;
    return im->send_text(t->final_text, t->final_host, port, t->conn) == 0 ? 0 : -1;
}

}  // namespace

// Ids are striped so that id % kIdStripes is the stripe and stripe % shards is the shard. For
// example, with 16 stripes, 3 shards and shard 1, choices is (16 - 1 + 2) / 3 = 5, covering
// stripes 1, 4, 7, 10 and 13. The shard must lie in [0, shards).
int new_id(int shard, int shards) {
    if (shards < 1) shards = 1;
    // The stripes that map to this shard, taken in turn so that each counter advances evenly.
    static thread_local unsigned turn = 0;
    const int choices = (kIdStripes - shard + shards - 1) / shards;
    // turn is kept per thread, so each thread rotates through its shard's stripes on its own.
    const int stripe = shard + shards * static_cast<int>(turn++ % static_cast<unsigned>(choices));
    // 2^28 ids per stripe, then the count starts again (as ids are ints).
    unsigned n = g_next_id[stripe].fetch_add(1, std::memory_order_relaxed) % 0x0fffffffu + 1;
    return static_cast<int>(n) * kIdStripes + stripe;
}

namespace {

// FNV-1a: cheap, and spreads the random texts peers put in Call-IDs evenly.
int shard_of_text(const char* text, size_t len, int shards) {
    // With one shard every text maps to 0 without hashing.
    if (shards <= 1) return 0;
    uint32_t h = 2166136261u;
    // 32-bit FNV-1a: xor each byte in, then multiply, wrapping unsigned; the shard is the hash
    // modulo shards.
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return static_cast<int>(h % static_cast<uint32_t>(shards));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Spaces and tabs are trimmed at both ends, so the raw value find_call_id returns (blanks after
// the colon included) hashes like the parsed Call-ID.
int call_id_shard(const char* text, size_t len, int shards) {
    while (len > 0 && is_blank(*text)) ++text, --len;
    while (len > 0 && is_blank(text[len - 1])) --len;
    return shard_of_text(text, len, shards);
}

// Rebuilds number@host so that a parsed message lands on the same shard as its raw Call-ID text; a
// missing Call-ID gives shard 0.
int call_id_shard(const osip_message_t* msg, int shards) {
    if (shards <= 1 || !msg || !msg->call_id || !msg->call_id->number) return 0;
    // As the printer writes it: number, then @host when there is one.
    std::string text = msg->call_id->number;
    if (msg->call_id->host) {
        text += '@';
        text += msg->call_id->host;
    }
    return call_id_shard(text.data(), text.size(), shards);
}

// Finds the Call-ID in unparsed bytes. Lines end at LF with an optional CR removed, the name may
// be followed by blanks before its colon, and the full name is matched case-insensitively or as
// the compact 'i'. It returns false if the headers or the data end first.
bool find_call_id(const char* data, size_t len, const char** text, size_t* text_len) {
    size_t pos = 0;
    // Skip the start line.
    while (pos < len && data[pos] != '\n') ++pos;
    // The pre-increment steps past the previous line's '\n'; reaching len ends the scan.
    while (++pos < len) {
        size_t end = pos;
        while (end < len && data[end] != '\n') ++end;
        size_t line_end = end > pos && data[end - 1] == '\r' ? end - 1 : end;
        if (line_end == pos) return false;  // the blank line: no Call-ID among the headers
        size_t name_end = pos;
        while (name_end < line_end && data[name_end] != ':' && !is_blank(data[name_end])) ++name_end;
        size_t colon = name_end;
        while (colon < line_end && is_blank(data[colon])) ++colon;
        const size_t name_len = name_end - pos;
        // For "i : abc\r\n", name_len is 1, colon skips the blank, and text is " abc" (its leading
        // blank is left for call_id_shard to trim).
        if (colon < line_end && data[colon] == ':' &&
            ((name_len == 7 && strncasecmp(data + pos, "call-id", 7) == 0) ||
             (name_len == 1 && (data[pos] == 'i' || data[pos] == 'I')))) {
            *text = data + colon + 1;
            *text_len = line_end - colon - 1;
            return true;
        }
        pos = end;
    }
    return false;
}

// Wall-clock milliseconds from osip's gettimeofday, as used by every deadline in this file.
int64_t now_ms() {
    timeval tv;
    osip_gettimeofday(&tv, nullptr);
    return tv_ms(tv);
}

// Empty when there is no header or it has no tag; callers use empty to mean "no To-tag".
std::string header_tag(const osip_from_t* h) {
    osip_generic_param_t* tag = nullptr;
    if (h) osip_from_param_get_byname(const_cast<osip_from_t*>(h), const_cast<char*>("tag"), &tag);
    return tag && tag->gvalue ? tag->gvalue : std::string();
}

// The parser is made ready before osip_init, and the same callback is set at every index, so each
// callback must switch on the type itself.
void Stack::Impl::setup_osip() {
    ensure_osip_parser_ready();
    osip_init(&osip);
    osip_set_application_context(osip, this);
    osip_set_cb_send_message(osip, on_osip_send);
    for (int i = 0; i < OSIP_MESSAGE_CALLBACK_COUNT; ++i) osip_set_message_callback(osip, i, on_osip_message);
    for (int i = 0; i < OSIP_KILL_CALLBACK_COUNT; ++i) osip_set_kill_transaction_callback(osip, i, on_osip_kill);
    for (int i = 0; i < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++i)
        osip_set_transport_error_callback(osip, i, on_osip_transport_error);
}

// Transactions marked dead stay in txns until flush() frees them, but every lookup through here
// already treats them as gone.
Txn* Stack::Impl::txn(int tid) {
    auto it = txns.find(tid);
    return it == txns.end() || it->second->dead ? nullptr : it->second.get();
}

// On the I/O thread, or while another turn runs, events queue in pending_events; otherwise the
// event is delivered at once through the hub.
void Stack::Impl::emit(std::unique_ptr<Event> e) {
    if (turn_elsewhere || std::this_thread::get_id() == io_id) {
        pending_events.push_back(std::move(e));  // delivered once the turn lets go of mu
        return;
    }
    // A caller's own operation (a send that failed at once): held back like any other while the
    // caller still holds its id.
    std::vector<std::unique_ptr<Event>> one;
    one.push_back(std::move(e));
    hub->deliver(one);
}

// The ids are copied from the transaction, and connection and source only for server ones. A lean
// client's request is parsed again from its kept text, which lean_response empties after the final
// answer, so later events carry no request. Any other transaction gives a clone of the request it
// received, with the raw headers moved when take_raw is set and copied otherwise.
std::unique_ptr<Event> Stack::Impl::event_for(EventType type, Txn* t, bool take_raw) {
    auto e = std::make_unique<Event>(type);
    if (!t) return e;
    e->tid = t->tid;
    e->cid = t->cid;
    e->did = t->did;
    e->sid = t->sid;
    e->rid = t->rid;
    e->nid = t->nid;
    if (!t->client) {
        e->conn = t->conn;
        e->source = t->source;
    }
    if (t->lean) {
        if (!t->lean->text.empty())
            e->set_message(Part::kRequest, parse_sip_message(t->lean->text.data(), t->lean->text.size(), nullptr));
        return e;
    }
    if (const osip_message_t* req = t->received()) {
        osip_message_t* copy = nullptr;
        if (osip_message_clone(req, &copy) == 0)
            e->set_message(Part::kRequest, copy, take_raw ? std::move(t->raw) : t->raw);
    }
    return e;
}

namespace {

// What an answer copies from its request (Via, From, To, Call-ID, CSeq) and the request line.
osip_message_t* answer_template(const osip_message_t* req) {
    // Any failed copy frees the partial message and returns null, and the caller then falls back
    // to cloning.
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    bool ok = true;
    if (req->sip_method) ok = ok && (m->sip_method = osip_strdup(req->sip_method)) != nullptr;
    if (req->sip_version) ok = ok && (m->sip_version = osip_strdup(req->sip_version)) != nullptr;
    if (req->req_uri) ok = ok && osip_uri_clone(req->req_uri, &m->req_uri) == 0;
    ok = ok && osip_list_clone(&req->vias, &m->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone)) == 0;
    if (req->from) ok = ok && osip_from_clone(req->from, &m->from) == 0;
    if (req->to) ok = ok && osip_to_clone(req->to, &m->to) == 0;
    if (req->call_id) ok = ok && osip_call_id_clone(req->call_id, &m->call_id) == 0;
    if (req->cseq) ok = ok && osip_cseq_clone(req->cseq, &m->cseq) == 0;
    if (!ok) {
        osip_message_free(m);
        return nullptr;
    }
    osip_message_force_update(m);
    return m;
}

}  // namespace

// Gives the application the received request itself rather than a clone, and leaves the
// transaction a trimmed copy that holds only what answers need. When the copy cannot be made, it
// falls back to event_for with a clone and the raw headers moved.
std::unique_ptr<Event> Stack::Impl::hand_over_request(EventType type, Txn* t) {
    const osip_message_t* req = t->tr ? t->tr->orig_request : t->request.get();
    osip_message_t* keep = req ? answer_template(req) : nullptr;
    if (!keep) return event_for(type, t, true);
    auto e = event_for(type, nullptr);
    e->tid = t->tid;
    e->cid = t->cid;
    e->did = t->did;
    e->sid = t->sid;
    e->rid = t->rid;
    e->nid = t->nid;
    e->conn = t->conn;
    e->source = t->source;
    if (t->tr) {
        e->set_message(Part::kRequest, t->tr->orig_request, std::move(t->raw));
        t->tr->orig_request = keep;
    } else {
        e->set_message(Part::kRequest, t->request.release(), std::move(t->raw));
    }
    // answer_base owns the template. For osip transactions, orig_request also points at it, which
    // is why free_osip detaches it before osip_transaction_free.
    t->answer_base.reset(keep, osip_message_free);
    return e;
}

// ---- timers ----

void Stack::Impl::push_timer(int64_t when, int id) {
    // The heap's top is its earliest entry; the I/O loop is woken only when this one comes before
    // the wake-up it already planned.
    timers.emplace(when, id);
    if (when < io_wake_at) {
        io_wake_at = when;
        wake();
    }
}

void Stack::Impl::tune_timers(Txn* t) {
    // osip2 compiles T1/T2/T4 in; restate its timers with ours.
    osip_transaction_t* tr = t->tr;
    bool reliable = transport == Transport::kTcp;
    int64_t now = now_ms();
    int64_t t1 = opt.t1_ms, t64 = 64 * t1;
    if (tr->ict_context) {
        osip_ict_t* c = tr->ict_context;
        if (!reliable) {
            c->timer_a_length = static_cast<int>(t1);
            // The start field holds the moment the timer falls due, as due() compares it directly
            // with now.
            set_tv(&c->timer_a_start, now + t1);
        }
        c->timer_b_length = static_cast<int>(t64);
        set_tv(&c->timer_b_start, now + t64);
        c->timer_d_length = reliable ? 0 : static_cast<int>(t64);
    } else if (tr->nict_context) {
        osip_nict_t* c = tr->nict_context;
        if (!reliable) {
            c->timer_e_length = static_cast<int>(t1);
            set_tv(&c->timer_e_start, now + t1);
        }
        c->timer_f_length = static_cast<int>(t64);
        set_tv(&c->timer_f_start, now + t64);
        c->timer_k_length = reliable ? 0 : opt.t4_ms;
    } else if (tr->ist_context) {
        osip_ist_t* c = tr->ist_context;
        if (!reliable) c->timer_g_length = static_cast<int>(t1);
        c->timer_h_length = static_cast<int>(t64);
        c->timer_i_length = reliable ? 0 : opt.t4_ms;
    } else if (tr->nist_context) {
        tr->nist_context->timer_j_length = reliable ? 0 : static_cast<int>(t64);
    }
}

// The earliest moment any timer of the transaction's current state falls due, or INT64_MAX when
// none runs. A lean client uses forget_at once completed, and before that the earlier of
// retransmit and give-up. A lean server only has the unanswered time-out, until its final answer
// goes.
int64_t Stack::Impl::deadline(const Txn* t) const {
    if (const LeanClient* c = t->lean.get()) {
        if (c->state == LeanClient::State::kCompleted) return c->forget_at;
        return std::min(c->retransmit_at, c->give_up_at);
    }
    int64_t unanswered = t->created_ms + opt.unanswered_timeout_ms;
    if (t->lean_server) return t->final_sent ? INT64_MAX : unanswered;
    const osip_transaction_t* tr = t->tr;
    int64_t d = INT64_MAX;
    auto take = [&d](int64_t v) { d = v < d ? v : d; };
    switch (tr->ctx_type) {
        case ICT:
            if (tr->state == ICT_CALLING) {
                take(at(tr->ict_context->timer_a_start));
                take(at(tr->ict_context->timer_b_start));
            } else if (tr->state == ICT_COMPLETED) {
                take(at(tr->ict_context->timer_d_start));
            } else if (tr->state == ICT_PROCEEDING) {
                // RFC 3261 lets a call ring forever; we do not keep an unanswered INVITE open for ever.
                take(t->created_ms + 3 * 60 * 1000);
            }
            break;
        case NICT:
            if (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) {
                take(at(tr->nict_context->timer_e_start));
                take(at(tr->nict_context->timer_f_start));
            } else if (tr->state == NICT_COMPLETED) {
                take(at(tr->nict_context->timer_k_start));
            }
            break;
        case IST:
            if (tr->state == IST_PROCEEDING || tr->state == IST_PRE_PROCEEDING) {
                take(unanswered);
                // A deferred 100 Trying falls due kTryingDelayMs after the request arrived.
                if (t->trying_pending) take(t->created_ms + kTryingDelayMs);
            } else if (tr->state == IST_COMPLETED) {
                take(at(tr->ist_context->timer_g_start));
                take(at(tr->ist_context->timer_h_start));
            } else if (tr->state == IST_CONFIRMED) {
                take(at(tr->ist_context->timer_i_start));
            }
            break;
        case NIST:
            if (tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING || tr->state == NIST_PRE_TRYING) {
                take(unanswered);
            } else if (tr->state == NIST_COMPLETED) {
                take(at(tr->nist_context->timer_j_start));
            }
            break;
    }
    return d;
}

// Pushes only when the new deadline is earlier than the entry already queued. A later deadline
// leaves the earlier entry in the heap; when it fires it finds nothing due, and run_timers
// reschedules from there.
void Stack::Impl::reschedule(Txn* t) {
    if (t->dead) return;
    int64_t d = deadline(t);
    if (d < t->scheduled_ms) {
        t->scheduled_ms = d;
        push_timer(d, t->tid);
    }
}

// Handles up to 8 due steps per firing, such as a 100 Trying followed by a kill, looking the
// transaction up again each time because execute may end it. Whatever is still due after that
// waits for the next entry reschedule pushes.
void Stack::Impl::fire_due(int tid, int64_t now) {
    for (int guard = 0; guard < 8; ++guard) {
        Txn* t = txn(tid);
        if (!t) return;
        if (t->lean) {
            lean_timers(t, now);
            return;
        }
        if (t->lean_server) {
            // Nobody answered: dropped without a word, as osip's would be below.
            if (!t->final_sent && now >= t->created_ms + opt.unanswered_timeout_ms) {
                t->dead = true;
                dead.push_back(tid);
            }
            return;
        }
        osip_transaction_t* tr = t->tr;
        type_t type = UNKNOWN_EVT;
        switch (tr->ctx_type) {
            case ICT:
                // B is tested before A, so a transaction whose give-up and retransmission are both
                // due times out instead of retransmitting once more.
                if (tr->state == ICT_CALLING && due(tr->ict_context->timer_b_start, now))
                    type = TIMEOUT_B;
                else if (tr->state == ICT_CALLING && due(tr->ict_context->timer_a_start, now))
                    type = TIMEOUT_A;
                else if (tr->state == ICT_COMPLETED && due(tr->ict_context->timer_d_start, now))
                    type = TIMEOUT_D;
                else if (tr->state == ICT_PROCEEDING && now >= t->created_ms + 3 * 60 * 1000)
                    type = KILL_TRANSACTION;
                break;
            case NICT:
                if ((tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) &&
                    due(tr->nict_context->timer_f_start, now))
                    type = TIMEOUT_F;
                else if ((tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) &&
                         due(tr->nict_context->timer_e_start, now))
                    type = TIMEOUT_E;
                else if (tr->state == NICT_COMPLETED && due(tr->nict_context->timer_k_start, now))
                    type = TIMEOUT_K;
                break;
            case IST:
                if (t->trying_pending && now >= t->created_ms + kTryingDelayMs) {
                    // respond() clears trying_pending, so the next pass goes on to the other
                    // timers without sending a second 100.
                    respond(t, 100, nullptr);
                    continue;
                }
                if ((tr->state == IST_PROCEEDING || tr->state == IST_PRE_PROCEEDING) &&
                    now >= t->created_ms + opt.unanswered_timeout_ms)
                    type = KILL_TRANSACTION;
                else if (tr->state == IST_COMPLETED && due(tr->ist_context->timer_h_start, now))
                    type = TIMEOUT_H;
                else if (tr->state == IST_COMPLETED && due(tr->ist_context->timer_g_start, now))
                    type = TIMEOUT_G;
                else if (tr->state == IST_CONFIRMED && due(tr->ist_context->timer_i_start, now))
                    type = TIMEOUT_I;
                break;
            case NIST:
                if ((tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING || tr->state == NIST_PRE_TRYING) &&
                    now >= t->created_ms + opt.unanswered_timeout_ms)
                    type = KILL_TRANSACTION;
                else if (tr->state == NIST_COMPLETED && due(tr->nist_context->timer_j_start, now))
                    type = TIMEOUT_J;
                break;
        }
        if (type == UNKNOWN_EVT) return;
        if (type == KILL_TRANSACTION) {
            // Nobody answered (or an INVITE rang too long): drop it without a word, as osip would
            // otherwise keep it for ever.
            if (t->cid && !t->client) {
                auto c = calls.find(t->cid);
                if (c != calls.end() && c->second->invite_tid == tid) drop_call(t->cid);
            } else if (t->cid && t->client) {
                emit(event_for(EventType::kCallNoanswer, t));  // rang too long: the caller hears of it
                drop_call(t->cid);
            }
            t->dead = true;
            dead.push_back(tid);
            return;
        }
        execute(t, make_event(type, tr->transactionid, nullptr));
    }
}

// Expired completed records go first. An id popped from the heap is handled as a transaction if
// txns has it, otherwise as a dialog whose 2xx is retransmitted, and an id found in neither is
// dropped.
void Stack::Impl::run_timers(int64_t now) {
    expire_completed(now);
    while (!timers.empty() && timers.top().first <= now) {
        TimerEntry e = timers.top();
        timers.pop();
        auto it = txns.find(e.second);
        if (it != txns.end()) {
            Txn* t = it->second.get();
            // Only the entry reschedule last pushed resets scheduled_ms, so reschedule may push
            // again; a stale earlier entry leaves it as it is.
            if (t->scheduled_ms == e.first) t->scheduled_ms = INT64_MAX;
            fire_due(e.second, now);
            // txn() skips dead transactions, so one that ended while firing is not scheduled
            // again.
            if (Txn* again = txn(e.second)) reschedule(again);
            continue;
        }
        auto d = dialogs.find(e.second);
        if (d != dialogs.end()) {
            if (d->second->scheduled_ms == e.first) d->second->scheduled_ms = INT64_MAX;
            retransmit_2xx(d->second.get(), now);
        }
    }
}

// ---- running transactions ----

void Stack::Impl::execute(Txn* t, osip_event_t* ev) {
    // on_client_response only records a final answer's event type in pending_final while osip is
    // running; the event is built here, after osip returns.
    ev->transactionid = t->tr->transactionid;
    osip_transaction_execute(t->tr, ev);
    if (t->pending_final >= 0) {
        auto e = event_for(static_cast<EventType>(t->pending_final), nullptr);
        e->tid = t->tid;
        e->cid = t->cid;
        e->did = t->did;
        e->sid = t->sid;
        e->rid = t->rid;
        osip_transaction_t* tr = t->tr;
        // After NICT completes, the messages are moved out of osip and its pointers cleared so
        // that osip does not free them; in other states osip keeps them, so copies go instead.
        if (tr->state == NICT_COMPLETED || tr->state == NICT_TERMINATED) {
            e->set_message(Part::kRequest, tr->orig_request);
            e->set_message(Part::kResponse, tr->last_response, std::move(t->final_raw));
            tr->orig_request = nullptr;
            tr->last_response = nullptr;
        } else {
            osip_message_t* req = nullptr;
            osip_message_t* resp = nullptr;
            if (tr->orig_request) osip_message_clone(tr->orig_request, &req);
            if (tr->last_response) osip_message_clone(tr->last_response, &resp);
            e->set_message(Part::kRequest, req);
            e->set_message(Part::kResponse, resp, std::move(t->final_raw));
        }
        t->pending_final = -1;
        emit(std::move(e));
    }
    // Completed non-INVITE transactions are retired at once rather than kept for timer J or K; for
    // UDP servers the completed record answers retransmissions instead.
    if (!t->dead && (t->tr->state == NICT_COMPLETED || t->tr->state == NIST_COMPLETED)) {
        retire(t);
        return;
    }
    reschedule(t);
}

void Stack::Impl::retire(Txn* t) {
    // Only UDP server transactions with a final answer and a key leave a record, kept for 64*T1
    // (32 s with T1 = 500 ms); on_request checks it before starting a new transaction.
    const bool server = t->lean_server || t->tr->state == NIST_COMPLETED;
    if (server && transport == Transport::kUdp && !t->final_text.empty() && !t->key.empty()) {
        completed.keep(t->key, t->final_text, t->final_host, t->final_port,
                       now_ms() + 64 * static_cast<int64_t>(opt.t1_ms));
    }
    t->dead = true;
    dead.push_back(t->tid);
}

void Stack::Impl::expire_completed(int64_t now) { completed.expire(now); }

// The index entry is erased only when it still maps to this tid, since a transaction whose insert
// failed has its key cleared and shares nothing.
void Stack::Impl::free_txn(int tid) {
    auto it = txns.find(tid);
    if (it == txns.end()) return;
    Txn* t = it->second.get();
    if (!t->key.empty() && index.find(t->key) == tid) index.erase(t->key);
    settle_awaiting(t);
    // Our own request's end counts as its connection's last use (see connection_bounds.cc).
    if (t->client && bounds_connections()) set_back_conns_of(t, now_ms());
    // Kept in graves rather than destroyed here; the Txn and its osip object outlive this call.
    graves.push_back(std::move(it->second));  // osip's object is freed once the lock is released
    txns.erase(it);
}

// The flushing flag stops re-entry from code run inside the loop. The loop repeats because a
// deferred step such as drop_call can kill more transactions or defer more work.
void Stack::Impl::flush() {
    if (flushing) return;
    flushing = true;
    while (!dead.empty() || !deferred.empty()) {
        std::vector<int> d;
        d.swap(dead);
        for (int tid : d) free_txn(tid);
        std::vector<std::function<void()>> fns;
        fns.swap(deferred);
        for (auto& f : fns) f();
    }
    flushing = false;
}

// osip_transaction_init adds the transaction to osip's own list; removing it at once leaves
// matching to our index alone.
osip_transaction_t* Stack::Impl::new_osip_txn(osip_message_t* msg, osip_fsm_type_t type) {
    // osip's object is large (about 15 KB, cleared) and its list calls take osip's own mutexes.
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, type, osip, msg) != 0) return nullptr;
    osip_remove_transaction(osip, tr);  // we index it ourselves
    return tr;
}

int Stack::Impl::start_client(osip_message_t* req, TxnKind kind, int cid, int did, int sid, int rid,
                              uint64_t conn, int tid, osip_transaction_t* tr) {
    // Only a new non-INVITE client transaction of kind kMessage over UDP takes the lean path.
    osip_fsm_type_t type = MSG_IS_INVITE(req) ? ICT : NICT;
    if (!tr && type == NICT && kind == TxnKind::kMessage && transport == Transport::kUdp)
        return start_lean_client(req, tid);
    if (!tr) tr = new_osip_txn(req, type);
    if (!tr) {
        osip_message_free(req);
        return OSIP_BADPARAMETER;
    }
    std::string host;
    int port = 0;
    auto in = did ? dialogs.find(did) : dialogs.end();
    // On a bad destination, both the osip object and the request are freed here, and the caller
    // owns neither.
    if (!in_dialog_destination(in != dialogs.end() ? in->second.get() : nullptr, req, &host, &port)) {
        osip_transaction_free(tr);
        osip_message_free(req);
        return OSIP_BADPARAMETER;
    }
    // The destination host is handed to osip as its own copy.
    if (type == ICT)
        osip_ict_set_destination(tr->ict_context, osip_strdup(host.c_str()), port);
    else
        osip_nict_set_destination(tr->nict_context, osip_strdup(host.c_str()), port);
    auto owned = std::make_unique<Txn>();
    Txn* t = owned.get();
    t->tid = tid;
    t->tr = tr;
    t->client = true;
    t->kind = kind;
    t->cid = cid;
    t->did = did;
    t->sid = sid;
    t->rid = rid;
    t->conn = conn;
    t->created_ms = now_ms();
    t->key = TransactionIndex::client_key(req);
    osip_transaction_set_your_instance(tr, t);
    txns.emplace(t->tid, std::move(owned));
    // A key another transaction already holds is cleared, so free_txn never erases that other
    // transaction's entry.
    if (!index.insert(t->key, t->tid)) t->key.clear();
    tune_timers(t);
    // The outer sync_send and first_send_tid are saved and restored around the send, so a
    // start_client nested inside another send leaves that send's state as it was.
    bool outer = sync_send;
    int outer_tid = first_send_tid;
    sync_send = true;
    send_failed = false;
    first_send_tid = tid;
    execute(t, osip_new_outgoing_sipmessage(req));
    bool failed = send_failed;
    sync_send = outer;
    first_send_tid = outer_tid;
    send_failed = false;
    // A failed first send ends the transaction (flush frees it), and the caller gets
    // OSIP_NO_NETWORK instead of a tid.
    if (failed) {
        if (!t->dead) {
            t->dead = true;
            dead.push_back(tid);
        }
        return OSIP_NO_NETWORK;
    }
    return tid;
}

Txn* Stack::Impl::new_server_txn(osip_message_t* req, RawHeaders raw, uint64_t conn,
                                 const sockaddr_in& source, TxnKind kind, std::string key,
                                 osip_transaction_t* tr) {
    // A lean server transaction keeps only the parsed request, with no osip object. Every server
    // transaction counts as awaiting, both for the stack and, through took_request, for its
    // connection, until settle_awaiting runs on its final answer or when it is freed.
    const bool lean = !tr && lean_server_request(req, kind);
    if (!tr && !lean) tr = new_osip_txn(req, MSG_IS_INVITE(req) ? IST : NIST);
    if (!tr && !lean) {
        osip_message_free(req);
        return nullptr;
    }
    auto owned = std::make_unique<Txn>();
    Txn* t = owned.get();
    t->tid = new_id();
    t->tr = tr;
    t->lean_server = lean;
    if (lean) t->request.reset(req);
    t->kind = kind;
    t->conn = conn;
    t->source = source;
    t->raw = std::move(raw);
    t->created_ms = now_ms();
    // on_request passes the key it already computed; otherwise it is derived here.
    t->key = key.empty() ? TransactionIndex::server_key(req) : std::move(key);
    t->awaiting = true;
    awaiting.fetch_add(1, std::memory_order_relaxed);
    if (conn) took_request(conn);
    txns.emplace(t->tid, std::move(owned));
    if (!index.insert(t->key, t->tid)) t->key.clear();
    if (lean) {
        // A lean server has no osip timers: its only deadline is the unanswered time-out.
        reschedule(t);  // reaped when nobody answers
        return t;
    }
    osip_transaction_set_your_instance(tr, t);
    tune_timers(t);
    // current_raw lets callbacks inside execute reach the raw headers, and only for this call.
    current_raw = &t->raw;
    execute(t, incoming_event(req));
    current_raw = nullptr;
    return t;
}

// A request qualifies only if its kind is kMessage, it is not an INVITE, and it has no To-tag.
bool Stack::Impl::lean_server_request(const osip_message_t* req, TxnKind kind) const {
    // A To-tag means a dialog, or an answer the dialog layer gives (481, an early NOTIFY): osip's.
    // Over TCP too: a peer that pipelines has as many of these waiting as its connection may, and osip's
    // object is 15 KB each.
    return kind == TxnKind::kMessage && !MSG_IS_INVITE(req) && header_tag(req->to).empty();
}

// ---- answers on server transactions ----

void Stack::Impl::free_osip(Txn* t) {
    if (!t->tr) return;
    // The answer template is owned by answer_base, so it is detached here to keep osip from
    // freeing it a second time.
    if (t->answer_base && t->tr->orig_request == t->answer_base.get()) t->tr->orig_request = nullptr;
    osip_transaction_free(t->tr);
    t->tr = nullptr;
}

// No tag goes on a 100 or on an answer to a request that already carried a To-tag. Otherwise one
// random 8-character tag is made per transaction and reused, so provisional and final answers
// carry the same tag.
std::string Stack::Impl::answer_tag(Txn* t, int status) {
    const osip_message_t* req = t->received();
    if (!req || status <= 100 || !header_tag(req->to).empty()) return std::string();
    if (t->to_tag.empty()) t->to_tag = Stack::random_text(8);
    return t->to_tag;
}

osip_message_t* Stack::Impl::build_response(Txn* t, int status) {
    const osip_message_t* req = t->received();
    if (!req) return nullptr;
    return response_from(req, status, answer_tag(t, status));
}

osip_message_t* Stack::Impl::response_from(const osip_message_t* req, int status, const std::string& tag) {
    osip_message_t* r = nullptr;
    if (osip_message_init(&r) != 0) return nullptr;
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, status);
    const char* reason = osip_message_get_reason(status);
    // Codes osip has no phrase for get "Unknown".
    osip_message_set_reason_phrase(r, osip_strdup(reason ? reason : "Unknown"));
    osip_list_clone(&req->vias, &r->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone));
    osip_from_clone(req->from, &r->from);
    osip_to_clone(req->to, &r->to);
    osip_call_id_clone(req->call_id, &r->call_id);
    osip_cseq_clone(req->cseq, &r->cseq);
    if (!tag.empty() && r->to) osip_to_set_tag(r->to, osip_strdup(tag.c_str()));
    std::string ua = user_agent();
    if (!ua.empty()) osip_message_set_user_agent(r, ua.c_str());
    return r;
}

// Checked in this order: a missing or client transaction gives NOTFOUND, a final answer already
// sent gives WRONG_STATE, and a status outside 100..699 gives BADPARAMETER. For example, a second
// 200 returns OSIP_WRONG_STATE. The answer is freed on every refusal.
int Stack::Impl::respond(Txn* t, int status, osip_message_t* answer) {
    int rc = !t || t->client         ? OSIP_NOTFOUND
             : t->final_sent          ? OSIP_WRONG_STATE
             : status < 100 || status > 699 ? OSIP_BADPARAMETER
                                            : OSIP_SUCCESS;
    if (rc != OSIP_SUCCESS) {
        if (answer) osip_message_free(answer);
        return rc;
    }
    t->trying_pending = false;  // an answer goes instead of the timers' 100
    if (!answer) answer = build_response(t, status);
    if (!answer) return OSIP_UNDEFINED_ERROR;
    // The wait is settled before sending, so even a final answer that fails to leave ends it.
    if (status >= 200) {
        t->final_sent = true;
        settle_awaiting(t);
    }
    if (t->lean_server) return respond_lean(t, status, answer);
    bool outer = sync_send;
    sync_send = true;
    send_failed = false;
    execute(t, osip_new_outgoing_sipmessage(answer));
    bool failed = send_failed;
    sync_send = outer;
    send_failed = false;
    // answered counts only final answers that were actually sent.
    if (!failed && status >= 200) hub->answered.fetch_add(1, std::memory_order_relaxed);
    return failed ? OSIP_NO_NETWORK : OSIP_SUCCESS;
}

// The 100 is deferred. If the application answers within kTryingDelayMs, respond() clears the flag
// and no 100 is sent at all.
void Stack::Impl::trying_later(Txn* t) {
    t->trying_pending = true;
    reschedule(t);
}

// The answer is freed whether or not its text and address could be taken.
bool Stack::Impl::take_answer(osip_message_t* answer, std::string* text, std::string* host, int* port) {
    const bool usable = answer_address(answer, host, port) && text_of(answer, text);
    osip_message_free(answer);
    return usable;
}

int Stack::Impl::respond_lean(Txn* t, int status, osip_message_t* answer) {
    std::string text, host;
    int port_no = 5060;
    const bool usable = take_answer(answer, &text, &host, &port_no);
    if (usable) {
        t->final_text = std::move(text);
        t->final_host = std::move(host);
        t->final_port = port_no;
    }
    const bool final = status >= 200;
    // The completed record keeps its own copy of a final answer, which answers the request's
    // retransmissions from now on; a provisional one is repeated from the transaction.
    if (final) retire(t);
    // A provisional answer's text is copied, not moved, so a retransmitted request gets it again
    // from on_request.
    std::string out = final ? std::move(t->final_text) : t->final_text;
    const bool sent = usable && send_text(std::move(out), t->final_host, t->final_port, t->conn) == 0;
    if (!final) return sent ? OSIP_SUCCESS : OSIP_NO_NETWORK;
    if (sent) hub->answered.fetch_add(1, std::memory_order_relaxed);
    // Three outcomes: sent gives SUCCESS, usable but refused by the socket gives NO_NETWORK, and
    // an answer that could not be addressed or printed gives UNDEFINED_ERROR.
    return sent ? OSIP_SUCCESS : usable ? OSIP_NO_NETWORK : OSIP_UNDEFINED_ERROR;
}

// ---- the receive dispatch ----

bool Stack::Impl::parse_incoming(const char* data, size_t len, const sockaddr_in& from, Incoming* out) {
    // Leading CR and LF are skipped, so input of nothing but "\r\n\r\n" returns false without
    // being parsed.
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n')) ++i;  // keep-alives and padding
    if (i == len) return false;
    out->msg = parse_sip_message(data + i, len - i, &out->raw);
    out->from = from;
    return out->msg != nullptr;
}

// A request first gets its top Via corrected from the real source and, on a connection, the
// connection's alias; flush() then frees whatever the message ended.
void Stack::Impl::dispatch(Incoming in, uint64_t conn) {
    osip_message_t* msg = in.msg;
    if (MSG_IS_REQUEST(msg)) {
        fix_top_via(msg, in.from);
        if (conn) alias_conn(conn, msg);
        on_request(msg, std::move(in.raw), conn, in.from, in.tr);
    } else {
        on_response(msg, std::move(in.raw));
    }
    flush();
}

void Stack::Impl::on_datagram(const char* data, size_t len, const sockaddr_in& from, uint64_t conn) {
    Incoming in;
    if (parse_incoming(data, len, from, &in)) dispatch(std::move(in), conn);
}

// Order matters: foreign copies are refused, then ACKs are routed, retransmissions absorbed or
// re-answered, completed records replayed, CANCELs handled, INVITEs re-sent after our 2xx
// answered, requests for unknown dialogs refused, and only then is a transaction made.
void Stack::Impl::on_request(osip_message_t* msg, RawHeaders raw, uint64_t conn, const sockaddr_in& from,
                             osip_transaction_t* made) {
    // The transaction made for this request, when it turns out not to need one (a retransmission,
    // an ACK, a CANCEL, a refused one), is freed on the way out.
    struct Unused {
        osip_transaction_t* tr;
        ~Unused() {
            if (tr) osip_transaction_free(tr);
        }
    } unused{made};
    // Before anything matches it to a transaction: a copy of a request in progress from elsewhere
    // must not be re-answered or absorbed as that request's retransmission either.
    if (refuse_foreign(msg, from, conn)) return;
    if (MSG_IS_ACK(msg)) {
        // The ACK of a non-2xx final answer belongs to the INVITE's server transaction.
        if (Txn* t = txn(index.find(TransactionIndex::server_key(msg)))) {
            current_raw = &raw;
            execute(t, incoming_event(msg));
            current_raw = nullptr;
            return;
        }
        on_ack(msg, std::move(raw));
        return;
    }
    std::string key = TransactionIndex::server_key(msg);
    if (Txn* t = txn(index.find(key))) {
        // A retransmission: absorbed until an answer went out, then given the last one again (osip
        // does the same for its own).
        if (!t->lean_server) {
            execute(t, incoming_event(msg));
            return;
        }
        // The last answer sent, provisional or final, goes again; before any answer the
        // retransmission is simply absorbed.
        if (!t->final_text.empty()) send_text(t->final_text, t->final_host, t->final_port, t->conn);
        osip_message_free(msg);
        return;
    }
    CompletedAnswers::Answer done;
    if (completed.find(key, &done)) {
        // Records exist only for UDP, so no connection is given.
        send_text(std::string(done.text), std::string(done.host), done.port, 0);
        osip_message_free(msg);
        return;
    }
    if (MSG_IS_CANCEL(msg)) {
        on_cancel(msg, std::move(raw), conn, from);
        return;
    }
    std::string to_tag = header_tag(msg->to);
    Dialog* d = to_tag.empty() ? nullptr : dialog_for_request(msg);
    // An INVITE without a To-tag that matches a dialog's INVITE key gets the stored 2xx again, on
    // the arrival connection or the dialog's own.
    if (MSG_IS_INVITE(msg) && to_tag.empty()) {
        auto again = invite_keys.find(invite_key_of(msg));
        if (again != invite_keys.end()) {
            // Our 2xx ended the transaction and the caller has not seen it yet: repeat it.
            auto d = dialogs.find(again->second);
            std::string host;
            int port_no = 0;
            if (d != dialogs.end() && d->second->final_2xx &&
                answer_address(d->second->final_2xx, &host, &port_no))
                send_message(d->second->final_2xx, host, port_no, conn ? conn : d->second->conn);
            osip_message_free(msg);
            return;
        }
    }
    // A request that names a dialog we do not have (RFC 3261 12.2.2) is refused without a transaction.
    if (!to_tag.empty() && !d && (MSG_IS_INVITE(msg) || MSG_IS_BYE(msg))) {
        refuse_statelessly(msg, 481, conn);
        return;
    }
    if (MSG_IS_INVITE(msg)) {
        Txn* t = new_server_txn(msg, std::move(raw), conn, from, TxnKind::kInvite, std::move(key),
                                std::exchange(unused.tr, nullptr));
        if (!t) return;
        if (d) {
            t->cid = d->cid;
            t->did = d->did;
            // A dialog without a call cannot take a re-INVITE.
            if (!d->cid) {
                respond(t, 481, nullptr);
                return;
            }
            d->invite_tid = t->tid;
            trying_later(t);
            emit(event_for(EventType::kCallReinvite, t));
            return;
        }
        on_invite(t, from);
        return;
    }
    if (d) {
        // The dialog's owner decides the kind: a call, or otherwise a notification.
        TxnKind kind = d->cid ? TxnKind::kCallRequest : TxnKind::kNotify;
        Txn* t = new_server_txn(msg, std::move(raw), conn, from, kind, std::move(key),
                                std::exchange(unused.tr, nullptr));
        if (t) on_in_dialog_request(t, d);
        return;
    }
    bool is_notify = MSG_IS_NOTIFY(msg);
    bool is_subscribe = MSG_IS_SUBSCRIBE(msg);
    // Only a SUBSCRIBE without a To-tag opens an incoming subscription; any other request here is
    // a plain message.
    TxnKind kind = is_subscribe && to_tag.empty() ? TxnKind::kInSubscribe : TxnKind::kMessage;
    Txn* t = new_server_txn(msg, std::move(raw), conn, from, kind, std::move(key),
                            std::exchange(unused.tr, nullptr));
    if (!t) return;
    // A NOTIFY with a To-tag that on_early_notify takes is handled there.
    if (is_notify && !to_tag.empty() && on_early_notify(t)) return;
    if (t->kind == TxnKind::kInSubscribe) {
        t->nid = new_id();
        emit(event_for(EventType::kInSubscriptionNew, t, true));
        return;
    }
    // The application gets the request itself, and the transaction keeps only an answer template.
    emit(hand_over_request(EventType::kMessageNew, t));
}

void Stack::Impl::on_response(osip_message_t* msg, RawHeaders raw) {
    Txn* t = txn(index.find(TransactionIndex::client_key(msg)));
    if (!t) {
        // A 2xx to an INVITE with no client transaction left may be a retransmission after the
        // transaction ended, and on_2xx_retransmission gets to see it before it is freed.
        if (MSG_IS_STATUS_2XX(msg) && msg->cseq && std::strcmp(msg->cseq->method, "INVITE") == 0)
            on_2xx_retransmission(msg);
        osip_message_free(msg);
        return;
    }
    if (t->lean) {
        lean_response(t, msg, std::move(raw));
        return;
    }
    current_raw = &raw;
    execute(t, incoming_event(msg));
    current_raw = nullptr;
}

// ---- lean client transactions ----

int Stack::Impl::start_lean_client(osip_message_t* req, int tid) {
    // Only the text, host and port are kept. Retransmission starts at T1 and the transaction gives
    // up at 64*T1: with T1 = 500 ms, the first retransmission is at 500 ms and the give-up at
    // 32000 ms.
    auto c = std::make_unique<LeanClient>();
    const bool usable = destination(req, &c->host, &c->port) && text_of(req, &c->text);
    std::string key = usable ? TransactionIndex::client_key(req) : std::string();
    osip_message_free(req);  // its text is all the transaction needs
    if (!usable) return OSIP_BADPARAMETER;
    auto owned = std::make_unique<Txn>();
    Txn* t = owned.get();
    t->tid = tid;
    t->client = true;
    t->kind = TxnKind::kMessage;
    t->created_ms = now_ms();
    t->key = std::move(key);
    const int64_t t1 = opt.t1_ms;
    c->interval = t1;
    c->retransmit_at = t->created_ms + t1;
    c->give_up_at = t->created_ms + 64 * t1;
    const LeanClient& sent = *c;
    t->lean = std::move(c);
    txns.emplace(tid, std::move(owned));
    if (!index.insert(t->key, tid)) t->key.clear();
    const int outer_tid = first_send_tid;
    first_send_tid = tid;  // a datagram the socket refuses ends the transaction (Op::finish)
    const int rc = send_text(sent.text, sent.host, sent.port, 0);
    first_send_tid = outer_tid;
    if (rc != 0) {
        t->dead = true;
        dead.push_back(tid);
        return OSIP_NO_NETWORK;
    }
    reschedule(t);
    return tid;
}

// A completed lean transaction is forgotten at forget_at; otherwise it gives up at give_up_at with
// a time-out event, or retransmits when due.
void Stack::Impl::lean_timers(Txn* t, int64_t now) {
    LeanClient* c = t->lean.get();
    if (c->state == LeanClient::State::kCompleted) {
        if (now >= c->forget_at) {
            t->dead = true;
            dead.push_back(t->tid);
        }
        return;
    }
    if (now >= c->give_up_at) {
        on_client_timeout(t);  // no answer at all
        t->dead = true;
        dead.push_back(t->tid);
        return;
    }
    if (now < c->retransmit_at) return;
    // A retransmission the socket refuses is as good as lost: the next one or Timer F follows.
    send_text(c->text, c->host, c->port, 0);
    // While trying, the interval doubles up to T2: with T1 = 500 and T2 = 4000 that is 500, 1000,
    // 2000, 4000, 4000. Once proceeding, it stays at T2.
    if (c->state == LeanClient::State::kTrying) c->interval = std::min<int64_t>(2 * c->interval, opt.t2_ms);
    c->retransmit_at = now + c->interval;
}

void Stack::Impl::lean_response(Txn* t, osip_message_t* resp, RawHeaders raw) {
    LeanClient* c = t->lean.get();
    const int status = resp->status_code;
    // After completion, any answer is absorbed; a status below 100 is dropped.
    if (c->state == LeanClient::State::kCompleted || status < 100) {
        osip_message_free(resp);  // a retransmission of the final answer
        return;
    }
    if (status < 200) {
        if (c->state == LeanClient::State::kTrying) {
            c->state = LeanClient::State::kProceeding;
            // retransmit_at is not moved, so the retransmission already planned still goes, and T2
            // spacing applies from then on.
            c->interval = opt.t2_ms;
        }
        current_raw = &raw;
        on_client_response(t, resp);  // the event takes a copy
        current_raw = nullptr;
        osip_message_free(resp);
        return;
    }
    c->state = LeanClient::State::kCompleted;
    // The completed state lasts T4, absorbing retransmitted final answers.
    c->forget_at = now_ms() + opt.t4_ms;
    current_raw = &raw;
    on_client_response(t, resp);  // names the final event's type
    current_raw = nullptr;
    // on_client_response stored the final event type; with no osip execute to build the event, it
    // is built here, and the response itself moves into it rather than being freed.
    auto e = event_for(static_cast<EventType>(t->pending_final), t);
    t->pending_final = -1;
    e->set_message(Part::kResponse, resp, std::move(t->final_raw));
    std::string().swap(c->text);  // what is left only absorbs retransmitted answers
    emit(std::move(e));
    reschedule(t);
}

void Stack::Impl::on_client_response(Txn* t, osip_message_t* resp) {
    int status = resp->status_code;
    if (t->kind == TxnKind::kInvite) {
        auto c = calls.find(t->cid);
        on_invite_response(t, c == calls.end() ? nullptr : c->second.get(), resp);
        return;
    }
    if (t->kind == TxnKind::kSubscribe) {
        on_subscribe_response(t, resp);
        return;
    }
    if (t->kind == TxnKind::kCancel) return;
    EventType type;
    int cls = status / 100;
    if (t->kind == TxnKind::kRegister) {
        // Provisional answers to REGISTER are not reported.
        if (cls == 1) return;
        type = cls == 2 ? EventType::kRegistrationSuccess : EventType::kRegistrationFailure;
    } else {
        EventType base = t->kind == TxnKind::kCallRequest ? EventType::kCallMessageProceeding
                         : t->kind == TxnKind::kNotify    ? EventType::kNotificationProceeding
                                                          : EventType::kMessageProceeding;
        // The event is the base type offset by the status class: base + 0 for 1xx through base + 5
        // for 6xx, so 404 gives base + 3. Classes below 1 and above 6 are clamped. This relies on
        // the EventType values of each family being in that order.
        type = static_cast<EventType>(static_cast<int>(base) + (cls < 1 ? 0 : cls > 6 ? 5 : cls - 1));
    }
    if (cls >= 2) {
        // Built once osip is done with the answer (Stack::Impl::execute).
        t->pending_final = static_cast<int>(type);
        // The raw headers move into final_raw, which execute or lean_response attaches to the
        // final event.
        if (current_raw) t->final_raw = std::move(*current_raw);  // the answer's last use of them
        return;
    }
    auto e = event_for(type, t);
    osip_message_t* copy = nullptr;
    if (osip_message_clone(resp, &copy) == 0)
        e->set_message(Part::kResponse, copy, current_raw ? *current_raw : RawHeaders());
    emit(std::move(e));
}

void Stack::Impl::on_client_timeout(Txn* t) {
    EventType type;
    switch (t->kind) {
        case TxnKind::kInvite: type = EventType::kCallNoanswer; break;
        case TxnKind::kSubscribe: type = EventType::kSubscriptionNoanswer; break;
        case TxnKind::kRegister: type = EventType::kRegistrationFailure; break;
        case TxnKind::kCallRequest: type = EventType::kCallMessageRequestfailure; break;
        case TxnKind::kNotify: type = EventType::kNotificationNoanswer; break;
        // A CANCEL that got no answer is reported to no one.
        case TxnKind::kCancel: return;
        default: type = EventType::kMessageRequestfailure; break;
    }
    emit(event_for(type, t));
    if (t->kind == TxnKind::kInvite && t->cid) {
        int cid = t->cid;
        // The call is dropped from flush(), after the current step has finished, not from inside
        // it.
        deferred.push_back([this, cid] { drop_call(cid); });
    }
    // A SUBSCRIBE that set up no dialog leaves nothing to keep, as after a failure answer: a device
    // that never answers SUBSCRIBE would otherwise leave one subscription behind with each. A refresh
    // that got no answer ends its subscription too (RFC 3261 12.2.1.2).
    if (t->kind == TxnKind::kSubscribe && t->sid) {
        int sid = t->sid;
        deferred.push_back([this, sid] { drop_subscription(sid); });
    }
}

}  // namespace sipstack
