/*
 * Tests that the transaction index derives matching keys from parsed SIP messages and maps those
 * keys to numeric ids. The server-side tests show that a retransmission or the ACK of an INVITE
 * yields the INVITE's key, while a CANCEL gets its own key and reaches the INVITE through
 * invite_key_for_cancel. Without the branch magic cookie, the server key still tells requests
 * apart by CSeq and From tag, but no client key is made. The map tests cover rejected inserts, 0
 * on a miss, and erase under 50000 entries.
 */
#include "sipstack/transaction_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sipstack/wire.h"

namespace sipstack {
namespace {

// Only the start line, Via, CSeq and From tag vary, so any key difference comes from them. A parse
// failure is recorded but the null pointer is still returned.
osip_message_t* parse(const std::string& start, const std::string& via, const std::string& cseq,
                      const std::string& from_tag = "1") {
    std::string text = start + "\r\nVia: " + via + "\r\nFrom: <sip:a@h>;tag=" + from_tag +
                       "\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
    osip_message_t* m = parse_sip_message(text.data(), text.size(), nullptr);
    EXPECT_NE(m, nullptr) << text;
    return m;
}

// Frees the parsed message when the test scope ends, including early exits taken by ASSERT_*
// macros.
struct Msg {
    osip_message_t* m;
    explicit Msg(osip_message_t* p) : m(p) {}
    ~Msg() {
        if (m) osip_message_free(m);
    }
};

// The branch begins with z9hG4bK, so these messages take the RFC 3261 matching path rather than
// the cookie-less one tested below.
const char* const kVia = "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKabc";

TEST(TransactionKeys, ServerSideMatching) {
    Msg invite(parse("INVITE sip:b@h SIP/2.0", kVia, "1 INVITE"));
    Msg again(parse("INVITE sip:b@h SIP/2.0", kVia, "1 INVITE"));
    Msg ack(parse("ACK sip:b@h SIP/2.0", kVia, "1 ACK"));
    Msg cancel(parse("CANCEL sip:b@h SIP/2.0", kVia, "1 CANCEL"));
    // Same branch as kVia but a different sent-by host, so branch alone must not decide the key.
    Msg other_host(parse("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKabc", "1 INVITE"));
    Msg other_branch(parse("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKabd", "1 INVITE"));
    const std::string k = TransactionIndex::server_key(invite.m);
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(TransactionIndex::server_key(again.m), k) << "a retransmission finds its transaction";
    EXPECT_EQ(TransactionIndex::server_key(ack.m), k) << "the ACK of a non-2xx answer belongs to the INVITE";
    EXPECT_NE(TransactionIndex::server_key(cancel.m), k) << "CANCEL is a transaction of its own";
    EXPECT_EQ(TransactionIndex::invite_key_for_cancel(cancel.m), k) << "...which finds the INVITE it cancels";
    EXPECT_NE(TransactionIndex::server_key(other_host.m), k) << "same branch from another sent-by";
    EXPECT_NE(TransactionIndex::server_key(other_branch.m), k);
}

TEST(TransactionKeys, ClientSideMatchesResponsesByBranchAndMethod) {
    Msg invite(parse("INVITE sip:b@h SIP/2.0", kVia, "1 INVITE"));
    Msg ok(parse("SIP/2.0 200 OK", kVia, "1 INVITE"));
    Msg cancel_ok(parse("SIP/2.0 200 OK", kVia, "1 CANCEL"));
    Msg cancel(parse("CANCEL sip:b@h SIP/2.0", kVia, "1 CANCEL"));
    EXPECT_EQ(TransactionIndex::client_key(ok.m), TransactionIndex::client_key(invite.m));
    EXPECT_EQ(TransactionIndex::client_key(cancel_ok.m), TransactionIndex::client_key(cancel.m));
    EXPECT_NE(TransactionIndex::client_key(cancel_ok.m), TransactionIndex::client_key(invite.m));
}

TEST(TransactionKeys, Rfc2543RequestsWithoutMagicCookie) {
    const char* via = "SIP/2.0/UDP 10.0.0.1:5060";
    Msg a(parse("MESSAGE sip:b@h SIP/2.0", via, "1 MESSAGE", "x"));
    Msg same(parse("MESSAGE sip:b@h SIP/2.0", via, "1 MESSAGE", "x"));
    Msg next(parse("MESSAGE sip:b@h SIP/2.0", via, "2 MESSAGE", "x"));
    Msg other_tag(parse("MESSAGE sip:b@h SIP/2.0", via, "1 MESSAGE", "y"));
    const std::string k = TransactionIndex::server_key(a.m);
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(TransactionIndex::server_key(same.m), k);
    EXPECT_NE(TransactionIndex::server_key(next.m), k);
    EXPECT_NE(TransactionIndex::server_key(other_tag.m), k);
    // With no branch there is nothing to match responses on, so the client key is empty.
    EXPECT_TRUE(TransactionIndex::client_key(a.m).empty()) << "no branch, no client key";
}

TEST(TransactionIndexMap, InsertFindErase) {
    TransactionIndex index;
    // An empty key, which the key builders return when they cannot form one, is never stored.
    EXPECT_FALSE(index.insert("", 1));
    EXPECT_TRUE(index.insert("k", 7));
    EXPECT_FALSE(index.insert("k", 8)) << "a key is not silently re-pointed";
    EXPECT_EQ(index.find("k"), 7);
    // 0 is the miss value, so stored ids must be nonzero.
    EXPECT_EQ(index.find("other"), 0);
    index.erase("k");
    EXPECT_EQ(index.find("k"), 0);
    EXPECT_EQ(index.size(), 0u);
}

TEST(TransactionIndexMap, FiftyThousandOpenTransactions) {
    // The load the index exists for: every one of them found, misses still miss.
    TransactionIndex index;
    const int n = 50000;
    // Ids run from 1 to n because a find that returns 0 would read as a miss.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(index.insert("c|z9hG4bK" + std::to_string(i) + "|MESSAGE", i));
    EXPECT_EQ(index.size(), static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) ASSERT_EQ(index.find("c|z9hG4bK" + std::to_string(i) + "|MESSAGE"), i);
    EXPECT_EQ(index.find("c|z9hG4bK0|MESSAGE"), 0);
    // The branch matches an entry but the method differs, so the lookup must still fail.
    EXPECT_EQ(index.find("c|z9hG4bK1|INVITE"), 0);
    // Erases every odd i, leaving 25000 even ones: key 2 stays found and key 3 now misses.
    for (int i = 1; i <= n; i += 2) index.erase("c|z9hG4bK" + std::to_string(i) + "|MESSAGE");
    EXPECT_EQ(index.size(), static_cast<size_t>(n / 2));
    EXPECT_EQ(index.find("c|z9hG4bK2|MESSAGE"), 2);
    EXPECT_EQ(index.find("c|z9hG4bK3|MESSAGE"), 0);
}

}  // namespace
}  // namespace sipstack
