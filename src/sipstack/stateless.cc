// Answers that keep nothing (RFC 3261 8.2.7): a refusal of a request outside any dialog is sent and the
// request forgotten at once. A server transaction kept for the answer's retransmissions (an INVITE's
// until Timer H, tens of KB each, with the answer sent again and again to a peer that never ACKs) or a
// completed record kept until Timer J costs whatever rate of requests anyone sends; a peer that missed
// the answer sends its request again and is answered again by the same rule.
#include <openssl/evp.h>

#include "sipstack/stack_impl.h"

namespace sipstack {

namespace {

// Mixed into every stateless To-tag, so that nobody can tell one in advance.
const std::string& tag_secret() {
    static const std::string secret = Stack::random_text(16);
    return secret;
}

void add_part(std::string* out, const char* part) {
    if (part) out->append(part);
    out->push_back('\n');
}

}  // namespace

std::string Stack::Impl::stateless_tag(const osip_message_t* req) {
    // What names the request and every copy of it: Call-ID, From tag, CSeq and the top Via's branch.
    std::string data = tag_secret();
    if (req->call_id) {
        add_part(&data, req->call_id->number);
        add_part(&data, req->call_id->host);
    }
    add_part(&data, header_tag(req->from).c_str());
    if (req->cseq) {
        add_part(&data, req->cseq->number);
        add_part(&data, req->cseq->method);
    }
    const osip_via_t* via = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0));
    osip_generic_param_t* branch = nullptr;
    if (via) osip_via_param_get_byname(const_cast<osip_via_t*>(via), const_cast<char*>("branch"), &branch);
    add_part(&data, branch ? branch->gvalue : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 8)
        return Stack::random_text(8);  // never the same tag for different requests
    static const char kHex[] = "0123456789abcdef";
    std::string tag;
    for (int i = 0; i < 8; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 15];
    }
    return tag;
}

int Stack::Impl::send_stateless(const osip_message_t* req, osip_message_t* answer, uint64_t conn) {
    if (!answer) return OSIP_UNDEFINED_ERROR;
    // A request that names a dialog keeps its To-tag in the answer; for any other, ours.
    if (answer->to && header_tag(req->to).empty()) {
        const std::string tag = stateless_tag(req);
        osip_generic_param_t* param = nullptr;
        if (osip_to_param_get_byname(answer->to, const_cast<char*>("tag"), &param) == 0 && param) {
            osip_free(param->gvalue);
            param->gvalue = osip_strdup(tag.c_str());
        } else {
            osip_to_set_tag(answer->to, osip_strdup(tag.c_str()));
        }
        osip_message_force_update(answer);
    }
    std::string text, host;
    int port_no = 5060;
    if (!take_answer(answer, &text, &host, &port_no)) return OSIP_UNDEFINED_ERROR;
    if (send_text(std::move(text), host, port_no, conn) != 0) return OSIP_NO_NETWORK;
    hub->answered.fetch_add(1, std::memory_order_relaxed);
    return OSIP_SUCCESS;
}

void Stack::Impl::refuse_statelessly(osip_message_t* req, int status, uint64_t conn) {
    send_stateless(req, response_from(req, status, ""), conn);
    osip_message_free(req);
}

bool Stack::Impl::outside_dialog(const Txn* t) const {
    switch (t->kind) {
        case TxnKind::kMessage:
        case TxnKind::kInSubscribe:
            return true;
        case TxnKind::kInvite: {
            // The dialog an INVITE we took makes at once is the stack's own until a 2xx confirms it.
            auto c = calls.find(t->cid);
            return c != calls.end() && c->second->uas && c->second->invite_tid == t->tid;
        }
        default:
            return false;
    }
}

int Stack::Impl::respond_statelessly(Txn* t, int status, osip_message_t* answer) {
    const osip_message_t* req = t->received();
    if (!req) {
        if (answer) osip_message_free(answer);
        return OSIP_UNDEFINED_ERROR;
    }
    if (!answer) answer = response_from(req, status, "");
    t->final_sent = true;
    settle_awaiting(t);
    const int rc = send_stateless(req, answer, t->conn);
    // Forgotten: the transaction, and an INVITE's call with the dialog made for it.
    if (t->kind == TxnKind::kInvite) drop_call(t->cid);
    t->dead = true;
    dead.push_back(t->tid);
    return rc;
}

}  // namespace sipstack
