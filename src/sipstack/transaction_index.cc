/*
 * Builds string keys that match SIP messages to open transactions, and keeps a hash map from each
 * key to a transaction id. Client keys join the top Via branch and the CSeq method. Server keys
 * join either an RFC 3261 branch or, without one, the Call-ID, CSeq number, From tag and branch,
 * and then the top Via sent-by and a method. An empty key marks a message that cannot be matched:
 * insert refuses it, so find can never return a transaction for it.
 */
#include "sipstack/transaction_index.h"

#include <osipparser2/osip_port.h>

#include <cstring>

namespace sipstack {

namespace {

const char* branch_of(const osip_via_t* via) {
    osip_generic_param_t* b = nullptr;
    osip_via_param_get_byname(const_cast<osip_via_t*>(via), const_cast<char*>("branch"), &b);
    return b && b->gvalue ? b->gvalue : nullptr;
}

std::string server_key_with(const osip_message_t* req, const char* method) {
    const osip_via_t* via = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0));
    if (!via || !via->host || !req->cseq || !req->cseq->method) return std::string();
    std::string key = "s|";
    const char* branch = branch_of(via);
    // The "z9hG4bK" prefix alone decides which form the key takes: a branch "z9hG4bKab" from
    // a.example:5060 on INVITE gives "s|z9hG4bKab|a.example:5060|INVITE".
    if (branch && std::strncmp(branch, "z9hG4bK", 7) == 0) {
        key += branch;
    } else {
        // RFC 2543 peers: no usable branch.
        osip_generic_param_t* tag = nullptr;
        if (req->from) osip_from_param_get_byname(req->from, const_cast<char*>("tag"), &tag);
        key += "2543|";
        key += req->call_id && req->call_id->number ? req->call_id->number : "";
        key += '|';
        key += req->cseq->number ? req->cseq->number : "";
        key += '|';
        key += tag && tag->gvalue ? tag->gvalue : "";
        key += '|';
        key += branch ? branch : "";
    }
    key += '|';
    key += via->host;
    key += ':';
    // A Via without a port leaves nothing after the ':', so "host" and "host:5060" produce
    // different keys.
    key += via->port ? via->port : "";
    key += '|';
    key += method;
    return key;
}

}  // namespace

std::string TransactionIndex::client_key(const osip_message_t* msg) {
    const osip_via_t* via = static_cast<const osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (!via || !msg->cseq || !msg->cseq->method) return std::string();
    const char* branch = branch_of(via);
    if (!branch) return std::string();
    std::string key = "c|";
    key += branch;
    key += '|';
    key += msg->cseq->method;
    return key;
}

std::string TransactionIndex::server_key(const osip_message_t* req) {
    if (!req->cseq || !req->cseq->method) return std::string();
    const char* method = req->cseq->method;
    // An ACK is keyed as INVITE so that it finds the server transaction of the INVITE whose
    // non-2xx answer it acknowledges.
    if (std::strcmp(method, "ACK") == 0) method = "INVITE";
    return server_key_with(req, method);
}

std::string TransactionIndex::invite_key_for_cancel(const osip_message_t* cancel) {
    return server_key_with(cancel, "INVITE");
}

bool TransactionIndex::insert(const std::string& key, int tid) {
    if (key.empty()) return false;
    // emplace never overwrites: the first transaction keeps the key and a second insert of it
    // returns false.
    return map_.emplace(key, tid).second;
}

int TransactionIndex::find(const std::string& key) const {
    auto it = map_.find(key);
    // 0 doubles as "not found", so no transaction may use tid 0.
    return it == map_.end() ? 0 : it->second;
}

void TransactionIndex::erase(const std::string& key) { map_.erase(key); }

}  // namespace sipstack
