// Dialog layer: request builders, calls (INVITE, ACK, CANCEL, BYE, 2xx retransmission), subscriptions.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sipstack/stack_impl.h"
#include "sipstack/wire.h"

namespace sipstack {

namespace {

// Returns 0 when the message, its CSeq or the number is missing, or when the number is not decimal
// or exceeds 0x7fffffff. The bound keeps the cast to int from overflowing, and 0 doubles as "no
// number" for callers.
int cseq_number(const osip_message_t* m) {
    uint64_t n = 0;
    if (!m || !m->cseq || !m->cseq->number || !parse_decimal(m->cseq->number, 0x7fffffff, &n)) return 0;
    return static_cast<int>(n);
}

// Builds the lookup key used by dialog_keys and sub_keys. For example, ("abc@h", "x1") gives
// "abc@h|x1". A null Call-ID gives an empty first part, so the key still starts with '|'.
std::string key_of(const char* call_id, const std::string& tag) {
    std::string k = call_id ? call_id : "";
    k += '|';
    k += tag;
    return k;
}

// Rebuilds the Call-ID as number@host, or as the number alone when no host was parsed. It is empty
// when there is no Call-ID, and m itself must be non-null.
std::string call_id_text(const osip_message_t* m) {
    std::string s;
    if (m->call_id && m->call_id->number) {
        s = m->call_id->number;
        if (m->call_id->host) {
            s += '@';
            s += m->call_id->host;
        }
    }
    return s;
}

// The copy belongs to the caller. The result is null for a null input or when osip's clone fails.
osip_message_t* clone(const osip_message_t* m) {
    osip_message_t* c = nullptr;
    if (m) osip_message_clone(m, &c);
    return c;
}

}  // namespace

// The first Route header wins over the Request-URI, so a preloaded proxy is the next hop. The port
// defaults to 5060 when it is absent or empty. An empty host, or a port that does not parse or
// exceeds 65535, fails the whole lookup.
bool Stack::Impl::destination(const osip_message_t* req, std::string* host, int* port) {
    osip_route_t* route = nullptr;
    osip_message_get_route(req, 0, &route);
    const osip_uri_t* u = route && route->url ? route->url : req->req_uri;
    if (!u || !u->host || !*u->host) return false;
    uint64_t p = 5060;
    if (u->port && *u->port && !parse_decimal(u->port, 65535, &p)) return false;
    *host = u->host;
    *port = static_cast<int>(p);
    return true;
}

// Over UDP, when peer.next_hop and the peer's IPv4 address are set, the recorded address and port
// are used instead of the headers. In every other case the headers decide through destination().
// peer.ip goes straight into s_addr, so it is held in network byte order.
bool Stack::Impl::in_dialog_destination(const Dialog* d, const osip_message_t* req, std::string* host,
                                        int* port) const {
    if (!d || !d->peer.next_hop || !d->peer.ip || transport != Transport::kUdp)
        return destination(req, host, port);
    char text[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = d->peer.ip;
    if (!inet_ntop(AF_INET, &a, text, sizeof(text))) return false;
    *host = text;
    *port = d->peer.port;
    return true;
}

// The branch is the z9hG4bK cookie plus 10 random characters, and the bare rport parameter asks
// the peer to answer to the source port. The Via is appended at the end of the list, and
// force_update makes osip print the message anew.
void Stack::Impl::set_new_via(osip_message_t* msg, const std::string& dest_host) {
    // Built field by field: printing a Via only for osip to parse it back costs more than the rest.
    osip_via_t* via = nullptr;
    if (osip_via_init(&via) != 0) return;
    osip_via_set_version(via, osip_strdup("2.0"));
    osip_via_set_protocol(via, osip_strdup(transport == Transport::kTcp ? "TCP" : "UDP"));
    osip_via_set_host(via, osip_strdup(local_ip_toward(dest_host).c_str()));
    osip_via_set_port(via, osip_strdup(std::to_string(port).c_str()));
    osip_via_param_add(via, osip_strdup("rport"), nullptr);
    osip_via_set_branch(via, osip_strdup(("z9hG4bK" + Stack::random_text(10)).c_str()));
    osip_list_add(&msg->vias, via, -1);
    osip_message_force_update(msg);
}

void Stack::Impl::add_common_headers(osip_message_t* msg) {
    // 70 is the usual starting Max-Forwards. User-Agent is added only when one is configured.
    osip_message_set_max_forwards(msg, "70");
    std::string ua = user_agent();
    if (!ua.empty()) osip_message_set_user_agent(msg, ua.c_str());
}

void Stack::Impl::add_contact(osip_message_t* msg, const char* user, const std::string& toward_host) {
    std::string c = "<sip:";
    if (user && *user) {
        c += user;
        c += '@';
    }
    c += local_ip_toward(toward_host);
    c += ':';
    c += std::to_string(port);
    if (transport == Transport::kTcp) c += ";transport=tcp";
    c += '>';
    osip_message_set_contact(msg, c.c_str());
}

int Stack::Impl::build_request(osip_message_t** out, const char* method, const std::string& to,
                               const std::string& from, const std::string& route) {
    // *out is reset before any work, so a failure never hands back a partial message.
    if (!out) return OSIP_BADPARAMETER;
    *out = nullptr;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return OSIP_NOMEM;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    std::string host;
    int port_no = 0;
    // The conditions short-circuit so that each parsed header is checked right after its set call
    // and before it is dereferenced. The Request-URI is a clone of the To URI, and a To without a
    // host fails the build.
    bool ok = !to.empty() && !from.empty() && osip_message_set_to(m, to.c_str()) == 0 && m->to && m->to->url &&
              m->to->url->host && osip_message_set_from(m, from.c_str()) == 0 && m->from && m->from->url &&
              osip_uri_clone(m->to->url, &uri) == 0;
    if (ok) {
        osip_message_set_uri(m, uri);
        ok = route.empty() || osip_message_set_route(m, route.c_str()) == 0;
    }
    // The destination is resolved only after the Route is set, so the route decides which local
    // address goes into the Call-ID and Via. On any failure the message is freed and
    // OSIP_BADPARAMETER is returned.
    if (ok) ok = destination(m, &host, &port_no);
    if (!ok) {
        osip_message_free(m);
        return OSIP_BADPARAMETER;
    }
    // A From tag supplied by the caller is kept; only a missing one gets 8 random characters.
    if (header_tag(m->from).empty()) osip_from_set_tag(m->from, osip_strdup(Stack::random_text(8).c_str()));
    std::string call_id = Stack::random_text(12) + "@" + local_ip_toward(host);
    osip_message_set_call_id(m, call_id.c_str());
    // Every new request starts at CSeq 1, as in "1 INVITE".
    std::string cseq = std::string("1 ") + method;
    osip_message_set_cseq(m, cseq.c_str());
    set_new_via(m, host);
    add_common_headers(m);
    *out = m;
    return OSIP_SUCCESS;
}

namespace {

// Prints a From-style header. The result is empty for a null header or a print failure, and
// callers treat empty as unusable.
std::string printed(const osip_from_t* h) {
    char* buf = nullptr;
    std::string text;
    if (h && osip_from_to_str(h, &buf) == 0 && buf) text = buf;
    osip_free(buf);
    return text;
}

// This is the reverse of printed(). The returned header belongs to the caller, and the result is
// null if init or parse fails.
osip_from_t* parsed_header(const std::string& text) {
    osip_from_t* h = nullptr;
    if (osip_from_init(&h) != 0) return nullptr;
    if (osip_from_parse(h, text.c_str()) != 0) {
        osip_from_free(h);
        return nullptr;
    }
    return h;
}

// What an in-dialog request is built from: osip's dialog, or the parts of a dialog kept as text, parsed
// for the while (and freed with this).
class DialogParts {
public:
    // When the dialog still holds osip's dialog structure, every pointer borrows from it and
    // nothing is owned. Otherwise the text saved by keep_as_text is parsed into copies that the
    // destructor frees. If neither exists, everything stays null and usable() is false.
    explicit DialogParts(Dialog* d) {
        if (osip_dialog_t* dd = d->d) {
            call_id = dd->call_id ? dd->call_id : "";
            local_tag = dd->local_tag ? dd->local_tag : "";
            remote_tag = dd->remote_tag ? dd->remote_tag : "";
            local_uri = dd->local_uri;
            remote_uri = dd->remote_uri;
            // The request target is the remote Contact when there is one, else the remote URI,
            // else null.
            target = dd->remote_contact_uri && dd->remote_contact_uri->url ? dd->remote_contact_uri->url
                     : dd->remote_uri                                       ? dd->remote_uri->url
                                                                            : nullptr;
            routes = &dd->route_set;
            local_cseq = &dd->local_cseq;
            return;
        }
        const DialogText* t = d->text.get();
        if (!t) return;
        call_id = t->part(DialogText::kCallId);
        local_tag = t->part(DialogText::kLocalTag);
        remote_tag = t->part(DialogText::kRemoteTag);
        local_uri = owned_local_ = parsed_header(t->part(DialogText::kLocalUri));
        remote_uri = owned_remote_ = parsed_header(t->part(DialogText::kRemoteUri));
        const std::string contact = t->part(DialogText::kTarget);
        if (!contact.empty()) {
            // A Contact that fails to parse leaves target null, with no fallback to the remote
            // URI, so usable() turns false.
            if (osip_uri_init(&owned_target_) == 0 && osip_uri_parse(owned_target_, contact.c_str()) != 0) {
                osip_uri_free(owned_target_);
                owned_target_ = nullptr;
            }
            target = owned_target_;
        } else {
            target = remote_uri ? remote_uri->url : nullptr;
        }
        // A route that fails to parse is left out rather than failing the whole set. The order of
        // the remaining routes is kept.
        osip_list_init(&owned_routes_);
        for (const std::string& r : t->routes) {
            if (osip_from_t* h = parsed_header(r)) osip_list_add(&owned_routes_, h, -1);
        }
        routes = &owned_routes_;
        // This points into the stored DialogText, so the increment in build_in_dialog persists
        // between requests.
        local_cseq = &d->text->local_cseq;
    }
    // Routes are freed only when they were parsed here; the borrowed list belongs to osip's
    // dialog.
    ~DialogParts() {
        if (owned_local_) osip_from_free(owned_local_);
        if (owned_remote_) osip_from_free(owned_remote_);
        if (owned_target_) osip_uri_free(owned_target_);
        if (routes == &owned_routes_)
            osip_list_special_free(&owned_routes_, reinterpret_cast<void (*)(void*)>(osip_from_free));
    }
    DialogParts(const DialogParts&) = delete;
    DialogParts& operator=(const DialogParts&) = delete;

    // The Call-ID and tags may be empty. Only the target, both URIs and the CSeq counter are
    // required.
    bool usable() const { return target && local_uri && remote_uri && local_cseq; }
    std::string call_id, local_tag, remote_tag;
    const osip_from_t* local_uri = nullptr;
    const osip_to_t* remote_uri = nullptr;
    const osip_uri_t* target = nullptr;
    const osip_list_t* routes = nullptr;
    int* local_cseq = nullptr;

private:
    osip_from_t* owned_local_ = nullptr;
    osip_from_t* owned_remote_ = nullptr;
    osip_uri_t* owned_target_ = nullptr;
    osip_list_t owned_routes_{};
};

}  // namespace

// Every check runs before d is changed, so a false result leaves osip's structure in place and
// still usable. The parts are joined into one string, and ends[i] holds each end offset. For
// example, a Call-ID "ab" and a local tag "xyz" give ends 2 and 5. The uint16 offsets cap the
// total at 65535 bytes.
bool Stack::Impl::keep_as_text(Dialog* d) {
    osip_dialog_t* dd = d->d;
    if (!dd || !dd->call_id || !dd->local_uri || !dd->remote_uri) return false;
    auto t = std::make_unique<DialogText>();
    std::string target;
    // Without a remote Contact, target stays empty and DialogParts later uses the remote URI.
    if (dd->remote_contact_uri && dd->remote_contact_uri->url) {
        char* buf = nullptr;
        if (osip_uri_to_str(dd->remote_contact_uri->url, &buf) != 0 || !buf) return false;
        target = buf;
        osip_free(buf);
    }
    const std::string parts[DialogText::kParts] = {dd->call_id, dd->local_tag ? dd->local_tag : "",
                                                   dd->remote_tag ? dd->remote_tag : "", printed(dd->local_uri),
                                                   printed(dd->remote_uri), target};
    if (parts[DialogText::kLocalUri].empty() || parts[DialogText::kRemoteUri].empty()) return false;
    for (int i = 0; i < DialogText::kParts; ++i) {
        t->text += parts[i];
        if (t->text.size() > UINT16_MAX) return false;
        t->ends[i] = static_cast<uint16_t>(t->text.size());
    }
    t->text.shrink_to_fit();
    // A route that cannot be printed fails the whole conversion rather than silently shortening
    // the route set.
    for (int i = 0; i < osip_list_size(&dd->route_set); ++i) {
        const std::string r = printed(static_cast<const osip_from_t*>(osip_list_get(&dd->route_set, i)));
        if (r.empty()) return false;
        t->routes.push_back(r);
    }
    // The local CSeq carries over, so the next in-dialog request continues the numbering.
    t->local_cseq = dd->local_cseq;
    d->text = std::move(t);
    // From here on, requests are built through DialogParts' text branch. d->key was computed when
    // the dialog was created, so lookups keep working.
    osip_dialog_free(dd);
    d->d = nullptr;
    return true;
}

// The caller owns the result, and every failure frees the message and returns null. With
// next_cseq, the stored counter is pre-incremented, so a dialog at 3 sends 4. Otherwise the stored
// INVITE's number is reused, as an ACK to a 2xx needs.
osip_message_t* Stack::Impl::build_in_dialog(Dialog* d, const char* method, bool next_cseq) {
    DialogParts dp(d);
    if (!dp.usable()) return nullptr;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    if (osip_uri_clone(dp.target, &uri) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    osip_message_set_uri(m, uri);
    // To carries the remote party and From carries us. Each tag is added only when the copied
    // header lacks one.
    osip_to_clone(dp.remote_uri, &m->to);
    osip_from_clone(dp.local_uri, &m->from);
    if (m->to && header_tag(m->to).empty() && !dp.remote_tag.empty())
        osip_to_set_tag(m->to, osip_strdup(dp.remote_tag.c_str()));
    if (m->from && header_tag(m->from).empty() && !dp.local_tag.empty())
        osip_from_set_tag(m->from, osip_strdup(dp.local_tag.c_str()));
    osip_message_set_call_id(m, dp.call_id.c_str());
    // cseq_number gives 0 when no INVITE copy is stored.
    int number = next_cseq ? ++*dp.local_cseq : cseq_number(d->invite);
    std::string cseq = std::to_string(number) + " " + method;
    osip_message_set_cseq(m, cseq.c_str());
    osip_list_clone(dp.routes, &m->routes, reinterpret_cast<int (*)(void*, void**)>(osip_from_clone));
    std::string host;
    int port_no = 0;
    // Routes are copied before the destination is resolved, so the first route, not the target, is
    // the next hop unless the UDP peer address takes over.
    if (!m->to || !m->from || !in_dialog_destination(d, m, &host, &port_no)) {
        osip_message_free(m);
        return nullptr;
    }
    set_new_via(m, host);
    add_common_headers(m);
    return m;
}

// ---- dialog bookkeeping ----

Dialog* Stack::Impl::new_dialog(osip_dialog_t* dd, int cid, int sid, uint64_t conn, const PeerAddress& peer) {
    // The new dialog takes ownership of dd. It is registered under a fresh id and under
    // Call-ID|local tag. A later dialog with the same key overwrites that entry, which is why the
    // drop functions erase a key only while it still maps to their own id. The raw pointer stays
    // valid until drop_dialog.
    auto d = std::make_unique<Dialog>();
    d->did = new_id();
    d->peer = peer;
    d->d = dd;
    d->cid = cid;
    d->sid = sid;
    d->conn = conn;
    d->key = key_of(dd->call_id, dd->local_tag ? dd->local_tag : "");
    dialog_keys[d->key] = d->did;
    Dialog* raw = d.get();
    dialogs.emplace(raw->did, std::move(d));
    return raw;
}

Dialog* Stack::Impl::dialog_for_request(const osip_message_t* req) {
    // In requests we receive, our tag is in To. That matches the local tag the key was built from.
    auto it = dialog_keys.find(key_of(call_id_text(req).c_str(), header_tag(req->to)));
    if (it == dialog_keys.end()) return nullptr;
    auto d = dialogs.find(it->second);
    return d == dialogs.end() ? nullptr : d->second.get();
}

Dialog* Stack::Impl::dialog_for_response(const osip_message_t* resp) {
    // In responses to our requests, our tag is in From.
    auto it = dialog_keys.find(key_of(call_id_text(resp).c_str(), header_tag(resp->from)));
    if (it == dialog_keys.end()) return nullptr;
    auto d = dialogs.find(it->second);
    return d == dialogs.end() ? nullptr : d->second.get();
}

void Stack::Impl::drop_dialog(int did) {
    auto it = dialogs.find(did);
    if (it == dialogs.end()) return;
    Dialog* d = it->second.get();
    // An ACK we sent is saved in ended_acks before it is freed. This lets 2xx retransmissions that
    // arrive after the dialog is gone still get that ACK.
    if (d->ack) keep_ended_ack(d);
    auto k = dialog_keys.find(d->key);
    if (k != dialog_keys.end() && k->second == did) dialog_keys.erase(k);
    auto ik = d->invite_key.empty() ? invite_keys.end() : invite_keys.find(d->invite_key);
    if (ik != invite_keys.end() && ik->second == did) invite_keys.erase(ik);
    if (d->invite) osip_message_free(d->invite);
    if (d->ack) osip_message_free(d->ack);
    if (d->final_2xx) osip_message_free(d->final_2xx);
    if (d->d) osip_dialog_free(d->d);
    dialogs.erase(it);
}

void Stack::Impl::add_call(std::unique_ptr<Call> call) {
    const int cid = call->cid;
    // The held counter moves only when the id was not yet present.
    if (calls.emplace(cid, std::move(call)).second) hub->calls_held.fetch_add(1, std::memory_order_relaxed);
}

void Stack::Impl::add_subscription(std::unique_ptr<Subscription> sub) {
    const int sid = sub->sid;
    if (subs.emplace(sid, std::move(sub)).second)
        hub->subscriptions_held.fetch_add(1, std::memory_order_relaxed);
}

void Stack::Impl::drop_call(int cid) {
    auto it = calls.find(cid);
    if (it == calls.end()) return;
    // The call's dialog goes first, and with it its INVITE copy and ACK; then the call's own
    // INVITE is freed. The counter mirrors add_call.
    if (it->second->did) drop_dialog(it->second->did);
    if (it->second->invite) osip_message_free(it->second->invite);
    calls.erase(it);
    hub->calls_held.fetch_sub(1, std::memory_order_relaxed);
}

void Stack::Impl::drop_subscription(int sid) {
    auto it = subs.find(sid);
    if (it == subs.end()) return;
    if (it->second->did) drop_dialog(it->second->did);
    // The sub_keys entry is erased only while it still maps to this subscription.
    auto k = sub_keys.find(it->second->key);
    if (k != sub_keys.end() && k->second == sid) sub_keys.erase(k);
    subs.erase(it);
    hub->subscriptions_held.fetch_sub(1, std::memory_order_relaxed);
}

// ---- incoming calls ----

std::string Stack::Impl::invite_key_of(const osip_message_t* invite) {
    // The key is Call-ID|From tag|CSeq, for example "a@h|t1|1".
    return call_id_text(invite) + "|" + header_tag(invite->from) + "|" + std::to_string(cseq_number(invite));
}

void Stack::Impl::on_invite(Txn* t, const sockaddr_in& from) {
    // A call is created and reported for every INVITE with an original request. If dialog creation
    // fails, the call is still added, with did 0.
    const osip_message_t* req = t->tr->orig_request;
    if (!req) return;
    auto call = std::make_unique<Call>();
    call->cid = new_id();
    call->uas = true;
    call->invite_tid = t->tid;
    call->peer.ip = from.sin_addr.s_addr;
    call->peer.port = ntohs(from.sin_port);
    t->cid = call->cid;
    trying_later(t);
    // The dialog exists from now on, before the application answers: made from an answer with the
    // To-tag every answer of ours will carry, which is never sent.
    osip_message_t* r = build_response(t, 101);
    if (r) {
        // The INVITE's Record-Route headers are copied into the unsent 101, so osip's UAS dialog
        // takes its route set from them.
        osip_list_clone(&req->record_routes, &r->record_routes,
                        reinterpret_cast<int (*)(void*, void**)>(osip_from_clone));
        osip_dialog_t* dd = nullptr;
        if (osip_dialog_init_as_uas(&dd, const_cast<osip_message_t*>(req), r) == 0) {
            Dialog* d = new_dialog(dd, call->cid, 0, t->conn, call->peer);
            d->invite = clone(req);
            d->invite_tid = t->tid;
            d->invite_key = invite_key_of(req);
            invite_keys[d->invite_key] = d->did;
            call->did = d->did;
            t->did = d->did;
        }
        osip_message_free(r);
    }
    add_call(std::move(call));
    emit(event_for(EventType::kCallInvite, t));
}

bool Stack::Impl::from_peer(const PeerAddress& peer, const sockaddr_in& source) const {
    // A peer with no recorded address accepts any source. Over TCP only the IP has to match; over
    // UDP the port must match too.
    if (peer.ip == 0) return true;
    if (source.sin_addr.s_addr != peer.ip) return false;
    return transport == Transport::kTcp || ntohs(source.sin_port) == peer.port;
}

// Finds the peer a request claims to belong to. For a CANCEL, that is the call behind the server
// INVITE transaction it cancels. For other requests with a To tag, it is the matched dialog, and
// for a NOTIFY with no dialog yet, a pending subscription. Null means there is nothing to check
// against.
const PeerAddress* Stack::Impl::claimed_peer(const osip_message_t* req) {
    if (MSG_IS_CANCEL(req)) {
        const Txn* inv = txn(index.find(TransactionIndex::invite_key_for_cancel(req)));
        auto c = inv && !inv->client ? calls.find(inv->cid) : calls.end();
        return c != calls.end() ? &c->second->peer : nullptr;
    }
    const std::string to_tag = header_tag(req->to);
    if (to_tag.empty()) return nullptr;
    if (Dialog* d = dialog_for_request(req)) return &d->peer;
    if (!MSG_IS_NOTIFY(req)) return nullptr;
    // A NOTIFY that beats the 2xx of our SUBSCRIBE.
    auto it = sub_keys.find(key_of(call_id_text(req).c_str(), to_tag));
    auto s = it == sub_keys.end() ? subs.end() : subs.find(it->second);
    // Only a subscription without a dialog qualifies here; once it has one, dialog_for_request
    // already matched it above.
    return s != subs.end() && !s->second->did ? &s->second->peer : nullptr;
}

bool Stack::Impl::refuse_foreign(osip_message_t* msg, const sockaddr_in& from, uint64_t conn) {
    const PeerAddress* peer = claimed_peer(msg);
    // True means msg was consumed. A request that claims a known peer but comes from elsewhere
    // gets a 403 and is freed. An ACK takes no response, so it is only freed. The answered counter
    // grows only when the 403 was actually sent.
    if (!peer || from_peer(*peer, from)) return false;
    if (!MSG_IS_ACK(msg)) {
        osip_message_t* answer = response_from(msg, 403, "");
        std::string text, host;
        int port_no = 0;
        if (answer && take_answer(answer, &text, &host, &port_no) &&
            send_text(text, host, port_no, conn) == 0)
            hub->answered.fetch_add(1, std::memory_order_relaxed);
    }
    osip_message_free(msg);
    return true;
}

void Stack::Impl::on_in_dialog_request(Txn* t, Dialog* d) {
    // The ids are copied onto the transaction first so that every event built below carries them.
    t->cid = d->cid;
    t->did = d->did;
    t->sid = d->sid;
    const osip_message_t* req = t->tr->orig_request;
    if (!req) return;
    if (d->cid) {
        // BYE is answered and both events are built before drop_call removes the call and its
        // dialog.
        if (MSG_IS_BYE(req)) {
            respond(t, 200, nullptr);
            emit(event_for(EventType::kCallMessageNew, t));
            emit(event_for(EventType::kCallClosed, t));
            drop_call(d->cid);
            return;
        }
        // Other requests in a call get no answer here; answering is left to the application.
        emit(event_for(EventType::kCallMessageNew, t));
        return;
    }
    if (MSG_IS_NOTIFY(req)) {
        respond(t, 200, nullptr);
        emit(event_for(EventType::kSubscriptionNotify, t));
        return;
    }
    emit(event_for(EventType::kMessageNew, t));
}

// Handles a NOTIFY that arrives before the 2xx to our SUBSCRIBE. The dialog is built from the
// NOTIFY with the SUBSCRIBE's CSeq, then answered with 200. False leaves the request to the
// caller. If keep_as_text fails, the dialog keeps osip's structure, which DialogParts also serves.
bool Stack::Impl::on_early_notify(Txn* t) {
    osip_message_t* req = t->tr->orig_request;
    if (!req) return false;
    auto it = sub_keys.find(key_of(call_id_text(req).c_str(), header_tag(req->to)));
    if (it == sub_keys.end()) return false;
    auto s = subs.find(it->second);
    if (s == subs.end() || s->second->did) return false;
    osip_dialog_t* dd = nullptr;
    if (osip_dialog_init_as_uac_with_remote_request(&dd, req, s->second->cseq) != 0) return false;
    Dialog* d = new_dialog(dd, 0, s->second->sid, t->conn, s->second->peer);
    keep_as_text(d);
    s->second->did = d->did;
    t->kind = TxnKind::kNotify;
    t->sid = s->second->sid;
    t->did = d->did;
    respond(t, 200, nullptr);
    emit(event_for(EventType::kSubscriptionNotify, t));
    return true;
}

void Stack::Impl::on_ack(osip_message_t* ack, RawHeaders raw) {
    Dialog* d = dialog_for_request(ack);
    if (!d || !d->final_2xx) {
        osip_message_free(ack);  // stray, or a retransmitted ACK already reported
        return;
    }
    // Clearing final_2xx and retx_at stops retransmit_2xx. Later copies of this ACK then take the
    // stray branch, so only the first is reported. The event owns the ACK and a fresh copy of the
    // INVITE.
    osip_message_free(d->final_2xx);
    d->final_2xx = nullptr;
    d->retx_at = INT64_MAX;
    auto e = std::make_unique<Event>(EventType::kCallAck);
    e->tid = d->invite_tid;
    e->cid = d->cid;
    e->did = d->did;
    e->set_message(Part::kRequest, clone(d->invite));
    e->set_message(Part::kAck, ack, std::move(raw));
    emit(std::move(e));
}

void Stack::Impl::on_cancel(osip_message_t* cancel, RawHeaders raw, uint64_t conn, const sockaddr_in& from) {
    // The INVITE transaction is found before the CANCEL gets its own. It is fetched again by id
    // after new_server_txn rather than through the earlier pointer; if it has gone, the CANCEL is
    // answered 481.
    Txn* inv = txn(index.find(TransactionIndex::invite_key_for_cancel(cancel)));
    if (!inv) {
        refuse_statelessly(cancel, 481, conn);  // nothing to cancel: nothing to keep either
        return;
    }
    int inv_tid = inv->tid;
    Txn* t = new_server_txn(cancel, std::move(raw), conn, from, TxnKind::kCancel);
    if (!t) return;
    inv = txn(inv_tid);
    if (!inv) {
        respond(t, 481, nullptr);
        return;
    }
    respond(t, 200, nullptr);
    // The CANCEL always gets 200. If the INVITE already has a final answer, nothing else happens.
    // Otherwise the event is built, the INVITE is answered 487, and only then is the call dropped.
    if (inv->final_sent) return;
    auto e = event_for(EventType::kCallCancelled, inv);
    respond(inv, 487, nullptr);
    emit(std::move(e));
    drop_call(inv->cid);
}

void Stack::Impl::retransmit_2xx(Dialog* d, int64_t now) {
    // Each send doubles the interval, capped at T2. For example, starting at 500 with T2 4000
    // gives 1000, 2000, 4000, 4000 ms. Retransmission stops at retx_until or when an ACK clears
    // final_2xx. A timer is pushed only when the due time is earlier than the one already
    // scheduled.
    if (!d->final_2xx || d->retx_at == INT64_MAX) return;
    if (now >= d->retx_until) {
        d->retx_at = INT64_MAX;  // give up; a late ACK is still matched
        return;
    }
    if (now >= d->retx_at) {
        std::string host;
        int port_no = 0;
        if (answer_address(d->final_2xx, &host, &port_no)) send_message(d->final_2xx, host, port_no, d->conn);
        d->retx_interval = std::min<int64_t>(d->retx_interval * 2, opt.t2_ms);
        d->retx_at = now + d->retx_interval;
    }
    if (d->retx_at < d->scheduled_ms) {
        d->scheduled_ms = d->retx_at;
        push_timer(d->retx_at, d->did);
    }
}

// ---- outgoing calls ----

void Stack::Impl::on_invite_response(Txn* t, Call* call, osip_message_t* resp) {
    // When call is null, nothing is reported.
    int status = resp->status_code;
    EventType type;
    if (!call) return;
    if (status < 200) {
        call->got_1xx = true;
        // An early dialog is made only from a 101–199 answer that carries a To tag, and only once
        // per call.
        if (status > 100 && !call->did && !header_tag(resp->to).empty()) {
            osip_dialog_t* dd = nullptr;
            if (osip_dialog_init_as_uac(&dd, resp) == 0) {
                Dialog* d = new_dialog(dd, call->cid, 0, t->conn, call->peer);
                d->invite = clone(t->tr->orig_request);
                d->invite_tid = t->tid;
                call->did = d->did;
            }
        }
        type = status >= 180 && status <= 189 ? EventType::kCallRinging : EventType::kCallProceeding;
        // The CANCEL is deferred until this handler is done. It runs only if, by then, the call
        // still exists, has no 2xx and has not been cancelled.
        if (call->cancel_pending && !call->cancelled) {
            int cid = call->cid;
            deferred.push_back([this, cid] {
                auto c = calls.find(cid);
                if (c != calls.end() && !c->second->got_2xx && !c->second->cancelled) send_cancel(c->second.get());
            });
        }
    } else if (status < 300) {
        call->got_2xx = true;
        auto it = call->did ? dialogs.find(call->did) : dialogs.end();
        if (it != dialogs.end()) {
            // The dialog may have come from a provisional answer, so its route set and missing
            // remote tag are taken again from the 2xx before it is confirmed.
            osip_dialog_update_route_set_as_uac(it->second->d, resp);
            if (!it->second->d->remote_tag) osip_dialog_update_tag_as_uac(it->second->d, resp);
            osip_dialog_set_state(it->second->d, DIALOG_CONFIRMED);
        } else {
            osip_dialog_t* dd = nullptr;
            if (osip_dialog_init_as_uac(&dd, resp) == 0) {
                Dialog* d = new_dialog(dd, call->cid, 0, t->conn, call->peer);
                d->invite = clone(t->tr->orig_request);
                d->invite_tid = t->tid;
                call->did = d->did;
            }
        }
        type = EventType::kCallAnswered;
        if (call->cancel_pending || call->cancelled) {
            // Terminated before the answer, which may also have crossed our CANCEL: a 2xx is acknowledged
            // all the same, then the call is hung up (RFC 3261 13.2.2.4, 9.1). Its retransmissions get
            // the same ACK, from the dialog and once it has gone from ended_acks.
            int did = call->did;
            deferred.push_back([this, did] {
                auto d = dialogs.find(did);
                if (d == dialogs.end()) return;
                osip_message_t* ack = build_in_dialog(d->second.get(), "ACK", false);
                if (ack) send_ack(d->second.get(), ack);
                send_bye(d->second.get());
            });
        }
    } else {
        // For example, 486 gives class 4, a request failure. Class 6 and anything above is a
        // global failure. The drop is deferred so the event below is built while the call still
        // exists.
        int cls = status / 100;
        type = cls == 3 ? EventType::kCallRedirected
               : cls == 4 ? EventType::kCallRequestfailure
               : cls == 5 ? EventType::kCallServerfailure
                          : EventType::kCallGlobalfailure;
        int cid = call->cid;
        deferred.push_back([this, cid] { drop_call(cid); });
    }
    // This is set before event_for so the event carries the dialog id.
    t->did = call->did;
    auto e = event_for(type, t);
    e->set_message(Part::kResponse, clone(resp), current_raw ? *current_raw : RawHeaders());
    emit(std::move(e));
}

namespace {

// A call dialog as ended_acks knows it: Call-ID|our tag|their tag.
std::string ended_key(const std::string& dialog_key, const char* remote_tag) {
    // For example, "a@h|t1" and "t2" give "a@h|t1|t2".
    return dialog_key + '|' + (remote_tag ? remote_tag : "");
}

}  // namespace

void Stack::Impl::on_2xx_retransmission(osip_message_t* resp) {
    Dialog* d = dialog_for_response(resp);
    if (d) {
        // Not acknowledged yet: the application's ACK, when it comes, answers it.
        if (!d->ack) return;
        std::string host;
        int port_no = 0;
        if (in_dialog_destination(d, d->ack, &host, &port_no)) send_message(d->ack, host, port_no, d->conn);
        return;
    }
    // Once the dialog has ended, the key is Call-ID|From tag|To tag. In responses to our INVITE,
    // From carries our tag and To the remote one, so this matches the key keep_ended_ack stored.
    // Expiring first keeps a lapsed ACK from being resent.
    ended_acks.expire(now_ms());
    if (ended_acks.size() == 0) return;
    const std::string key =
        ended_key(key_of(call_id_text(resp).c_str(), header_tag(resp->from)), header_tag(resp->to).c_str());
    CompletedAnswers::Answer kept;
    if (ended_acks.find(key, &kept)) send_text(std::string(kept.text), std::string(kept.host), kept.port, 0);
}

void Stack::Impl::keep_ended_ack(const Dialog* d) {
    std::string host;
    int port_no = 0;
    // Only a dialog that still holds osip's structure is saved, because the remote tag comes from
    // it.
    if (!d->d || !in_dialog_destination(d, d->ack, &host, &port_no)) return;
    const std::string text = print(d->ack);
    if (text.empty()) return;
    const int64_t now = now_ms();
    ended_acks.expire(now);
    // The ACK is kept for 64 × T1, for example 32 s with T1 of 500 ms.
    ended_acks.keep(ended_key(d->key, d->d->remote_tag), text, host, port_no,
                    now + 64 * static_cast<int64_t>(opt.t1_ms));
}

int Stack::Impl::send_ack(Dialog* d, osip_message_t* ack) {
    std::string host;
    int port_no = 0;
    // The ACK replaces any earlier one and is kept even when the send failed. That way a
    // retransmitted 2xx can still be answered with it. The dialog takes ownership.
    int rc = in_dialog_destination(d, ack, &host, &port_no) ? send_message(ack, host, port_no, d->conn) : -1;
    if (d->ack) osip_message_free(d->ack);
    d->ack = ack;
    return rc == 0 ? OSIP_SUCCESS : OSIP_NO_NETWORK;
}

int Stack::Impl::send_cancel(Call* call) {
    // The CANCEL copies the INVITE's Request-URI, top Via with its branch, From, To, Call-ID, CSeq
    // number and routes. Without a stored INVITE that has a Via, it returns OSIP_WRONG_STATE.
    const osip_message_t* inv = call->invite;
    const osip_via_t* via = inv ? static_cast<const osip_via_t*>(osip_list_get(&inv->vias, 0)) : nullptr;
    if (!via) return OSIP_WRONG_STATE;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return OSIP_NOMEM;
    osip_message_set_method(m, osip_strdup("CANCEL"));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_clone(inv->req_uri, &uri);
    osip_message_set_uri(m, uri);
    osip_via_t* v = nullptr;
    osip_via_clone(via, &v);
    osip_list_add(&m->vias, v, -1);
    osip_from_clone(inv->from, &m->from);
    osip_to_clone(inv->to, &m->to);
    osip_call_id_clone(inv->call_id, &m->call_id);
    std::string cseq = std::to_string(cseq_number(inv)) + " CANCEL";
    osip_message_set_cseq(m, cseq.c_str());
    osip_list_clone(&inv->routes, &m->routes, reinterpret_cast<int (*)(void*, void**)>(osip_from_clone));
    add_common_headers(m);
    // cancelled is set before the transaction starts, so a deferred CANCEL or a crossing 2xx sees
    // it. The CANCEL uses the INVITE's connection while that transaction still exists, otherwise
    // 0.
    call->cancelled = true;
    Txn* inv_txn = txn(call->invite_tid);
    int rc = start_client(m, TxnKind::kCancel, call->cid, 0, 0, 0, inv_txn ? inv_txn->conn : 0, new_id());
    return rc < 0 ? rc : OSIP_SUCCESS;
}

int Stack::Impl::send_bye(Dialog* d) {
    // The call, or the bare dialog, is dropped as soon as the BYE is started, whether or not it
    // started. d must not be used after this call. Dropping the call also saves its ACK in
    // ended_acks.
    osip_message_t* bye = build_in_dialog(d, "BYE", true);
    if (!bye) return OSIP_UNDEFINED_ERROR;
    int rc = start_client(bye, TxnKind::kCallRequest, d->cid, d->did, 0, 0, d->conn, new_id());
    if (d->cid)
        drop_call(d->cid);
    else
        drop_dialog(d->did);
    return rc < 0 ? rc : OSIP_SUCCESS;
}

void Stack::Impl::on_subscribe_response(Txn* t, osip_message_t* resp) {
    int status = resp->status_code;
    int cls = status / 100;
    auto s = subs.find(t->sid);
    // A 2xx makes a dialog only when none exists; an early NOTIFY may already have made one.
    if (cls == 2 && s != subs.end() && !s->second->did) {
        osip_dialog_t* dd = nullptr;
        if (osip_dialog_init_as_uac(&dd, resp) == 0) {
            Dialog* d = new_dialog(dd, 0, t->sid, t->conn, s->second->peer);
            keep_as_text(d);
            s->second->did = d->did;
        }
    }
    if (s != subs.end()) t->did = s->second->did;
    // The type is an offset from kSubscriptionProceeding: class 1 gives +0 and class 2 gives +1,
    // up to class 6 at +5. Classes below 1 clamp to +0 and above 6 to +5. This needs the six
    // subscription response types to be consecutive in EventType.
    EventType type = static_cast<EventType>(static_cast<int>(EventType::kSubscriptionProceeding) +
                                            (cls < 1 ? 0 : cls > 6 ? 5 : cls - 1));
    auto e = event_for(type, t);
    e->set_message(Part::kResponse, clone(resp), current_raw ? *current_raw : RawHeaders());
    emit(std::move(e));
    // A failed initial SUBSCRIBE leaves no subscription (also when a NOTIFY beat its answer and made a
    // dialog), and a refresh that fails so as to end it (RFC 6665 4.1.2.2) leaves none either: the
    // application starts afresh, and a subscription kept here would be kept for good.
    if (cls >= 3 && s != subs.end() &&
        (cseq_number(resp) == s->second->cseq || refresh_failure_ends_subscription(status))) {
        int sid = t->sid;
        deferred.push_back([this, sid] { drop_subscription(sid); });
    }
}

bool Stack::Impl::refresh_failure_ends_subscription(int status) {
    // Refresh failures with these statuses end the subscription; any other status keeps it.
    static const int kEnding[] = {404, 405, 408, 410, 416, 480, 481, 482, 483, 484, 485, 489, 501, 604};
    return std::find(std::begin(kEnding), std::end(kEnding), status) != std::end(kEnding);
}

}  // namespace sipstack
