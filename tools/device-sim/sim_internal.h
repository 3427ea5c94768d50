// What the device simulator's source files share and nothing else sees: the per-device records and
// small text helpers. The simulator is split by concern: sim.cc (sockets, event loop, transactions,
// control and status), sim_register.cc (registration, keepalive, signing), sim_query.cc (MANSCDP
// queries, subscriptions, catalog notifications), sim_media.cc (INVITE and RTP) and sim_talk.cc
// (the talk side: INVITE of a talk id after a Broadcast, RTP over TCP from the gateway).
#pragma once

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtp.h"
#include "sim.h"

namespace devsim {

enum TxnKind { kTxRegister = 1, kTxKeepalive, kTxResponse, kTxNotify, kTxTalkInvite, kTxTalkBye, kTxBye };
enum EpKind : uint32_t { kEpDevice = 1, kEpRtp, kEpWatch };

inline uint64_t ep_key(uint32_t kind, uint32_t v) { return (static_cast<uint64_t>(kind) << 32) | v; }

inline std::string pad7(uint64_t v) {
    char b[16];
    snprintf(b, sizeof b, "%07llu", static_cast<unsigned long long>(v % 10000000ULL));
    return b;
}

inline std::string json_str(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                r += "\\\"";
                break;
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04x", c);
                    r += b;
                } else {
                    r.push_back(c);
                }
        }
    }
    return r + "\"";
}

inline std::string local_time_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    char b[64];
    size_t n = strftime(b, sizeof b, "%FT%T", &t);
    snprintf(b + n, sizeof b - n, ".%03ld", ts.tv_nsec / 1000000);
    return b;
}

inline std::string local_time_s() {
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%FT%T", &t);
    return b;
}

inline bool parse_gb_time(const std::string& s, time_t* out) {
    tm t{};
    const char* e = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!e || *e) return false;
    *out = timegm(&t);
    return true;
}

inline std::string format_gb_time(time_t v) {
    tm t;
    gmtime_r(&v, &t);
    char b[32];
    strftime(b, sizeof b, "%FT%T", &t);
    return b;
}

inline uint32_t percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

inline constexpr size_t kMaxSamples = 1 << 20;

// Identifies a request for retransmission matching: its branch, or Call-ID and CSeq without one.
inline std::string request_key(const osip_message_t* req) {
    std::string b = top_branch(req);
    if (b.empty()) b = call_id_text(req) + " " + (req->cseq && req->cseq->number ? req->cseq->number : "");
    return b + " " + req->sip_method;
}
inline constexpr size_t kAnsweredCache = 32;

struct Sim::Txn {
    uint32_t seq;
    std::string branch;
    std::string text;
    int kind;
    int interval;
    int64_t deadline;
    int64_t sent_at;
};

struct Sim::Sub {
    std::string call_id, remote_tag, event, target_uri, local_from, remote_to;
    int64_t expires_at = 0;
    uint32_t cseq = 1;
};

struct Sim::Call {
    std::string call_id;
    uint32_t serial = 0;     // names the call in its media timer
    bool tcp = false;
    bool listening = false;  // rtp_fd is a TCP listener (we are the passive side)
    int rtp_fd = -1;         // UDP socket, TCP listener or TCP connection
    int conn_fd = -1;        // the accepted connection of a listener
    uint16_t rtp_port = 0;
    uint64_t packets = 0;    // RTP received
    simkit::Rfc4571Reader reader;
    // What we send: a synthetic PS stream to the offer's address once the ACK came, until BYE.
    bool send = false;       // the offer asked for our media (not sendonly)
    bool acked = false;
    sockaddr_in dest{};      // UDP destination
    uint32_t ssrc = 0;       // y= of the offer
    std::optional<simkit::RtpPacketizer> packetizer;
    uint32_t frames = 0;
    uint64_t sent = 0, sent_bytes = 0, dropped = 0;
    std::string tcp_out;     // framed packets not yet taken by the connection
    // The dialog as our own requests (BYE) carry it.
    std::string local, remote, remote_uri;
    uint32_t cseq = 1;
    std::shared_ptr<Talk> talk;  // set for a talk call, which this device made (sim_talk.cc)
};

struct Sim::Device {
    enum State { kIdle, kRegistering, kRegistered, kUnregistering, kUnregistered, kFailed };
    size_t idx = 0;
    std::string id;
    uint64_t serial = 0;
    int fd = -1;
    uint16_t port = 0;
    bool connecting = false;
    StreamFramer framer;
    std::string out;
    State state = kIdle;
    std::string reg_call_id, reg_tag;
    uint32_t cseq = 1;
    int reg_expires = 0;
    int auth_tries = 0;
    int64_t reg_started = 0;
    std::string realm, nonce, qop;
    uint32_t nc = 0;
    std::string random1, random2;
    std::string vkek;
    std::string sign2 = "none";
    std::string password;
    bool paused = false;
    uint32_t ka_gen = 0, refresh_gen = 0;
    std::vector<Txn> txns;
    struct Answered {
        std::string key, text;
        int64_t at;
    };
    std::deque<Answered> answered;  // recent answers, for retransmitted requests
    std::vector<Sub> subs;
    std::vector<Call> calls;
    std::vector<std::shared_ptr<Talk>> talks;  // newest last, a few kept
    std::string talk_offer = "active";
    std::string talk_from;  // address the talk's RTP connection is made from; "" = local_ip
    std::string talk_addr;  // the c= address of talk offers; "" = local_ip
    bool talk_as_channel = false;  // talk INVITEs come from the Broadcast's target channel, not the device
    std::vector<ChannelDesc> channels;
    uint64_t next_channel = 0;
    std::map<std::string, Behaviour> behave;
    Counters c;
    std::deque<std::string> log;
    size_t log_base = 0;
    uint64_t sn = 0;
};

inline const char* state_name(int s) {
    static const char* names[] = {"idle",          "registering",  "registered",
                                  "unregistering", "unregistered", "failed"};
    return names[s];
}

}  // namespace devsim
