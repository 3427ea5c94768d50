// Index of open transactions by RFC 3261 matching key, in place of osip2's linear list scans.
//
// Keys (section 17.1.3 and 17.2.3):
//  - client side (our request, the responses to it): branch + CSeq method;
//  - server side (a received request, its retransmissions, the ACK of a non-2xx final answer):
//    branch + sent-by + method, ACK counted as INVITE; CANCEL has its own key, and
//    invite_key_for_cancel() gives the key of the INVITE it cancels. A request without an RFC 3261
//    branch (no "z9hG4bK") falls back to Call-ID, CSeq number, From tag and top Via.
// Constant expected cost per operation whatever the number of open transactions.
// Not synchronised: the owning Stack guards it with its lock.
#pragma once

#include <sys/time.h>  // osip2 headers need it first

#include "sipstack/osip.h"

#include <string>
#include <unordered_map>

namespace sipstack {

class TransactionIndex {
public:
    // Empty when the message lacks a top Via or CSeq.
    static std::string client_key(const osip_message_t* msg);
    static std::string server_key(const osip_message_t* request);
    static std::string invite_key_for_cancel(const osip_message_t* cancel);

    // False (and no change) when the key is empty or already taken.
    bool insert(const std::string& key, int tid);
    // The tid under key, or 0.
    int find(const std::string& key) const;
    void erase(const std::string& key);
    size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::string, int> map_;
};

}  // namespace sipstack
