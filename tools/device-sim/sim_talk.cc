// The talk side of a simulated device: a Broadcast notification makes the device INVITE the talk id
// (in its own name, or in the name of the Broadcast's target channel) with an SDP offer (TCP active by
// default, y= its SSRC); after the 200 it connects to the answer's port and reads the RFC 4571-framed
// RTP, recording payload type, SSRC, sequence and timestamp order, talkspurts and the audio bytes. The
// connection can be dropped, or dropped and made again, from the control interface.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "sim.h"
#include "sim_internal.h"

namespace devsim {

namespace {

// Carries out the device side of a talk session. start_talk sends the INVITE and stores a Talk
// record. on_talk_response finds that record by Call-ID, ACKs a 2xx, reads the answer's address
// and port, and opens the media connection through connect_talk; on_talk_packet then checks each
// RTP packet against the ones before. Each Talk is shared between the device's capped talks list
// and the Call entry that holds its media descriptor, so the cmd_ handlers can drop, reconnect or
// end a live talk, and talks_json and talk_stats_json can still report its counters after its Call
// is gone.
constexpr size_t kTalksKept = 8;
// Audio kept per talk is capped at 4 << 20 = 4,194,304 bytes; packets after that are still counted
// and checked.
constexpr size_t kAudioKept = 4 << 20;
// Only the last eight talkspurt gaps are kept; older ones drop from the front.
constexpr size_t kJumpsKept = 8;

// Writes two lowercase hex digits per byte, high nibble first: byte 0xA5 becomes "a5".
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads four bytes as a big-endian value: 00 00 01 02 gives 258.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// One talk attempt and everything observed on its media. It is held by shared_ptr so it outlives
// its Call entry and can still be reported after a BYE or drop.
struct Sim::Talk {
    std::string talk_id;
    std::string call_id;
    std::string caller;      // the From user of the INVITE
    std::string offer;       // the offer mode used
    std::string ssrc;        // the y= of our offer
    std::string request_uri, from_hdr, to_hdr;
    // Taken from the INVITE; the ACK reuses it and each BYE pre-increments it.
    uint32_t cseq = 0;
    int status = 0;          // final answer to the INVITE; 0 before
    std::string answer_sdp;
    std::string addr;        // the answer's c= address
    uint16_t port = 0;       // the answer's media port
    bool connected = false;
    uint64_t connections = 0;  // RTP connections made
    std::string ended;       // "", "bye_in", "bye_out", "peer_closed"
    int bye_status = 0;
    uint64_t packets = 0;
    // -1 until the first packet; that packet's payload type and SSRC become the reference for the
    // mismatch counts.
    int pt = -1;
    uint32_t ssrc_seen = 0;
    uint64_t ssrc_mismatch = 0, pt_mismatch = 0, seq_errors = 0, ts_errors = 0;
    uint64_t markers = 0;    // packets with the marker bit: talkspurts started
    // How far the timestamp of each of the last talkspurts' first packets went beyond the previous
    // packet's end (the silence before it, in samples).
    std::deque<int64_t> jumps;
    // False before the first packet and after every new connection, so the next packet is not
    // compared with the one before.
    bool have_last = false;
    uint16_t last_seq = 0;
    uint32_t last_ts = 0;
    // The payload bytes of the last packet, which for 8-bit G.711 equal its sample count and so
    // its timestamp advance.
    size_t last_len = 0;
    std::string audio;
};

void Sim::start_talk(Device& d, const std::string& talk_id, const std::string& target) {
    if (talk_id.empty()) return;
    auto t = std::make_shared<Talk>();
    t->talk_id = talk_id;
    // The ignore mode is offered as active.
    t->offer = d.talk_offer == "ignore" ? "active" : d.talk_offer;
    t->caller = d.id;
    // In channel mode the caller is the Broadcast's target channel, or else the device's first
    // channel, or else the device itself.
    if (d.talk_as_channel) t->caller = !target.empty() ? target : d.channels.empty() ? d.id : d.channels[0].id;
    char ssrc[16];
    // The SSRC text is "01" plus eight digits: serial 3, with txn_seq_ becoming 5, gives 3 × 7919
    // + 5 = 23762 and so "0100023762"; the modulo keeps the number to eight digits.
    std::snprintf(ssrc, sizeof ssrc, "01%08u", static_cast<unsigned>((d.serial * 7919 + ++txn_seq_) % 100000000));
    t->ssrc = ssrc;
    Msg m = new_request(d, "INVITE", talk_id, t->caller);
    if (!m) return;
    t->call_id = call_id_text(m.get());
    t->request_uri = "sip:" + talk_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
    t->from_hdr = from_text(m.get());
    // The INVITE's CSeq number is kept so that the ACK and any later BYE can be built outside the
    // transaction.
    t->cseq = static_cast<uint32_t>(strtoul(m->cseq->number, nullptr, 10));
    const bool udp = t->offer == "udp";
    // talk_addr, if set, replaces only the c= address; the o= line keeps local_ip.
    const std::string& addr = d.talk_addr.empty() ? cfg_.local_ip : d.talk_addr;
    std::string sdp = "v=0\r\no=" + d.id + " 0 0 IN IP4 " + cfg_.local_ip + "\r\ns=Talk\r\nc=IN IP4 " + addr +
                      "\r\nt=0 0\r\nm=audio ";
    // Every offer is recvonly: on this call the device only receives audio.
    if (udp) {
        sdp += "15060 RTP/AVP 8\r\na=recvonly\r\na=rtpmap:8 PCMA/8000\r\n";
    } else if (t->offer == "pcmu") {
        sdp += "9 TCP/RTP/AVP 0\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n";
    } else {
        sdp += "9 TCP/RTP/AVP 8\r\na=recvonly\r\na=rtpmap:8 PCMA/8000\r\n";
    }
    // nosetup and udp carry no a=setup or a=connection line; passive asks the far end to open the
    // connection.
    if (t->offer == "active" || t->offer == "pcmu") sdp += "a=setup:active\r\na=connection:new\r\n";
    if (t->offer == "passive") sdp += "a=setup:passive\r\na=connection:new\r\n";
    sdp += "y=" + t->ssrc + "\r\nf=v/////a/1/8/1\r\n";
    osip_message_set_contact(m.get(), contact(d).c_str());
    osip_message_set_content_type(m.get(), "application/sdp");
    osip_message_set_body(m.get(), sdp.data(), sdp.size());
    ++d.c.invites;
    log_event(d, "{\"method\":\"INVITE\",\"talk\":\"" + talk_id + "\",\"offer\":\"" + t->offer + "\"}");
    // The record is stored before sending so the response can find it by Call-ID. Beyond
    // kTalksKept the oldest record is erased, though a Call still holding it keeps it alive.
    d.talks.push_back(t);
    if (d.talks.size() > kTalksKept) d.talks.erase(d.talks.begin());
    send_request(d, std::move(m), kTxTalkInvite, true);
}

// kind separates INVITE answers from BYE answers. Answers whose Call-ID matches no kept talk,
// including talks pushed out by the cap, are ignored.
void Sim::on_talk_response(Device& d, osip_message_t* resp, int kind) {
    const std::string cid = call_id_text(resp);
    auto it = std::find_if(d.talks.begin(), d.talks.end(), [&](const std::shared_ptr<Talk>& t) { return t->call_id == cid; });
    if (it == d.talks.end()) return;
    Talk& t = **it;
    if (kind == kTxTalkBye) {
        t.bye_status = resp->status_code;
        return;
    }
    t.status = resp->status_code;
    log_event(d, "{\"method\":\"INVITE\",\"talk\":\"" + t.talk_id + "\",\"status\":" + std::to_string(t.status) + "}");
    // Provisional and failed answers only record the status; no ACK is sent here for a non-2xx
    // final answer.
    if (t.status < 200 || t.status >= 300) return;
    t.to_hdr = to_text(resp);
    t.answer_sdp = body_text(resp);
    // ACK, then connect to the port the answer names.
    Msg ack = build_request("ACK", t.request_uri, via(d, random_token(12)), t.from_hdr, t.to_hdr, t.call_id,
                            std::to_string(t.cseq) + " ACK");
    // The ACK is sent directly rather than as a transaction, and it reuses the INVITE's CSeq
    // number.
    if (ack) transmit(d, print_sip(ack.get()));
    // The address defaults to the server host when the answer has no c= line.
    t.addr = cfg_.server_host;
    std::istringstream in(t.answer_sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("c=", 0) == 0) t.addr = line.substr(line.rfind(' ') + 1);
        if (line.rfind("m=", 0) == 0) {
            std::istringstream ms(line.substr(2));
            std::string media;
            unsigned p = 0;
            ms >> media >> p;
            // "m=audio 30000 TCP/RTP/AVP 8" gives port 30000. An unparsable port leaves 0, which
            // connect_talk refuses, and the last m= line wins.
            t.port = static_cast<uint16_t>(p);
        }
    }
    // On failure no Call is added, so the talk stays answered but unconnected, and cmd_talk_rtp
    // skips it.
    const int fd = connect_talk(d, t);
    if (fd < 0) return;
    Call c;
    c.call_id = t.call_id;
    c.tcp = true;
    c.rtp_fd = fd;
    c.rtp_port = t.port;
    // The Call shares the Talk record, which therefore stays valid even after the cap removes it
    // from d.talks.
    c.talk = *it;
    watch_media(d, fd, c.call_id);
    d.calls.push_back(c);
}

// Returns a non-blocking TCP descriptor bound to the device's talk source address, or -1 after
// logging. EINPROGRESS counts as success, so connected means the connect has started, not that it
// has finished.
int Sim::connect_talk(Device& d, Talk& t) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.port);
    // The connection leaves from the device's own address, as a device with one address does.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Port 0 in from lets the kernel pick the source port; only the address is fixed.
    const std::string& from_ip = d.talk_from.empty() ? cfg_.local_ip : d.talk_from;
    bool ok = fd >= 0 && t.port != 0 && inet_pton(AF_INET, t.addr.c_str(), &to.sin_addr) == 1 &&
              inet_pton(AF_INET, from_ip.c_str(), &from.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
    if (!ok) {
        if (fd >= 0) close(fd);
        log_event(d, "{\"event\":\"talk_connect_failed\",\"talk\":\"" + t.talk_id + "\"}");
        return -1;
    }
    t.connected = true;
    ++t.connections;
    // A new connection is a new view of the stream: what the old one had in flight is lost with it.
    t.have_last = false;
    return fd;
}

// Reads the 12-byte fixed RTP header at p, so n must be at least 12; the payload is taken to start
// right after it.
void Sim::on_talk_packet(Talk& t, const char* p, size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    ++t.packets;
    const int pt = u[1] & 0x7f;
    const uint16_t seq = static_cast<uint16_t>((u[2] << 8) | u[3]);
    const uint32_t ts = be32(u + 4);
    const uint32_t ssrc = be32(u + 8);
    if (t.pt < 0) {
        t.pt = pt;
        t.ssrc_seen = ssrc;
    }
    if (pt != t.pt) ++t.pt_mismatch;
    if (ssrc != t.ssrc_seen) ++t.ssrc_mismatch;
    const bool marker = (u[1] & 0x80) != 0;
    if (marker) ++t.markers;
    if (t.have_last) {
        // The cast lets 65535 followed by 0 count as in order.
        if (seq != static_cast<uint16_t>(t.last_seq + 1)) ++t.seq_errors;
        // Within a talkspurt timestamps run on by the samples before; a talkspurt may start later.
        const int32_t jump = static_cast<int32_t>(ts - (t.last_ts + static_cast<uint32_t>(t.last_len)));
        if (marker && jump >= 0) {
            t.jumps.push_back(jump);
            if (t.jumps.size() > kJumpsKept) t.jumps.pop_front();
        } else if (jump != 0) {
            ++t.ts_errors;
        }
    }
    t.have_last = true;
    t.last_seq = seq;
    t.last_ts = ts;
    t.last_len = n - 12;
    // A payload that begins with AMBT carries an 8-byte big-endian send time that is compared with
    // CLOCK_MONOTONIC microseconds, so the check needs 12 + 4 + 8 = 24 bytes.
    if (n >= 12 + 12 && std::memcmp(p + 12, "AMBT", 4) == 0) {
        uint64_t sent = 0;
        for (int k = 0; k < 8; ++k) sent = (sent << 8) | u[16 + k];
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        // A send time later than the clock reading is dropped, and a delay beyond UINT32_MAX
        // microseconds is clamped.
        if (now >= sent && talk_latency_us_.size() < kMaxSamples)
            talk_latency_us_.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - sent, UINT32_MAX)));
    }
    // Copies only what fits under kAudioKept, so the last packet kept may be cut short.
    if (t.audio.size() < kAudioKept) t.audio.append(p + 12, std::min(n - 12, kAudioKept - t.audio.size()));
}

void Sim::on_talk_ended(Talk& t, const char* why) {
    // Only the first end reason is kept; later ones are ignored.
    if (t.ended.empty()) t.ended = why;
}

std::string Sim::cmd_talk_offer(size_t i, const std::string& mode) {
    static const char* modes[] = {"active", "passive", "udp", "nosetup", "pcmu", "ignore"};
    // Anything outside the six known modes is rejected, and the old setting stays.
    if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes)) return "unknown talk offer " + mode;
    devs_[i]->talk_offer = mode;
    return "";
}

std::string Sim::cmd_talk_from(size_t i, const std::string& ip) {
    in_addr a{};
    // An empty address is accepted, and connect_talk then binds to local_ip again.
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &a) != 1) return "not an IPv4 address: " + ip;
    devs_[i]->talk_from = ip;
    return "";
}

std::string Sim::cmd_talk_addr(size_t i, const std::string& addr) {
    // The address goes straight into the SDP c= line, so spaces and control characters, which
    // would split or end that line, are refused.
    if (addr.empty() || std::any_of(addr.begin(), addr.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
        return "not an address: " + addr;
    devs_[i]->talk_addr = addr;
    return "";
}

std::string Sim::cmd_talk_caller(size_t i, const std::string& who) {
    if (who != "device" && who != "channel") return "talk caller is device or channel";
    devs_[i]->talk_as_channel = who == "channel";
    return "";
}

std::string Sim::cmd_talk_invite(size_t i, const std::string& talk_id) {
    if (talk_id.empty()) return "no talk id";
    // No target is passed, so channel mode uses the first channel or the device id.
    start_talk(*devs_[i], talk_id, "");
    return "";
}

std::string Sim::cmd_talk_rtp(size_t i, const std::string& what) {
    if (what != "drop" && what != "reconnect") return "talkrtp takes drop or reconnect";
    Device& d = *devs_[i];
    bool any = false;
    for (auto& t : d.talks) {
        // Only talks that were answered with a 2xx, have not ended and still have a Call entry are
        // touched.
        if (t->status < 200 || t->status >= 300 || !t->ended.empty()) continue;
        auto call = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == t->call_id; });
        if (call == d.calls.end()) continue;
        any = true;
        // In both modes the old connection is closed and the talk marked disconnected; a drop
        // stops here.
        close_media_fd(&call->rtp_fd);
        t->connected = false;
        log_event(d, "{\"event\":\"talk_rtp_" + what + "\",\"talk\":\"" + t->talk_id + "\"}");
        if (what == "drop") continue;
        const int fd = connect_talk(d, *t);
        if (fd < 0) continue;
        call->rtp_fd = fd;
        // A new reader, so framing starts afresh on the new connection.
        call->reader = simkit::Rfc4571Reader();
        watch_media(d, fd, call->call_id);
    }
    // Empty whenever a live talk was found, even if its reconnect failed.
    return any ? "" : "no live talk call";
}

std::string Sim::cmd_talk_bye(size_t i) {
    Device& d = *devs_[i];
    for (auto& t : d.talks) {
        if (t->status < 200 || t->status >= 300 || !t->ended.empty()) continue;
        Msg bye = build_request("BYE", t->request_uri, via(d, random_token(12)), t->from_hdr, t->to_hdr, t->call_id,
                                std::to_string(++t->cseq) + " BYE");
        if (!bye) continue;
        // The talk is marked ended, and its media closed and its Call removed, before the BYE is
        // sent, so the BYE's answer only fills bye_status.
        t->ended = "bye_out";
        auto call = std::find_if(d.calls.begin(), d.calls.end(), [&](const Call& c) { return c.call_id == t->call_id; });
        if (call != d.calls.end()) {
            close_media_fd(&call->rtp_fd);
            d.calls.erase(call);
        }
        send_request(d, std::move(bye), kTxTalkBye, true);
    }
    return "";
}

// Builds a JSON array of every kept talk of device i; with audio set, the captured bytes are added
// as hex, doubling their size in the output.
std::string Sim::talks_json(size_t i, bool audio) const {
    const Device& d = *devs_[i];
    std::string out = "[";
    for (size_t k = 0; k < d.talks.size(); ++k) {
        const Talk& t = *d.talks[k];
        if (k) out += ",";
        std::string jumps;
        for (const int64_t j : t.jumps) jumps += (jumps.empty() ? "" : ",") + std::to_string(j);
        out += "{\"talk_id\":\"" + t.talk_id + "\",\"caller\":\"" + t.caller + "\",\"offer\":\"" + t.offer +
               "\",\"ssrc\":\"" + t.ssrc + "\",\"status\":" + std::to_string(t.status) +
               ",\"port\":" + std::to_string(t.port) + ",\"connected\":" + (t.connected ? "true" : "false") +
               ",\"connections\":" + std::to_string(t.connections) + ",\"ended\":\"" + t.ended +
               "\",\"bye_status\":" + std::to_string(t.bye_status) + ",\"packets\":" + std::to_string(t.packets) +
               ",\"pt\":" + std::to_string(t.pt) + ",\"rtp_ssrc\":" + std::to_string(t.ssrc_seen) +
               ",\"pt_mismatch\":" + std::to_string(t.pt_mismatch) +
               ",\"ssrc_mismatch\":" + std::to_string(t.ssrc_mismatch) +
               ",\"seq_errors\":" + std::to_string(t.seq_errors) + ",\"ts_errors\":" + std::to_string(t.ts_errors) +
               ",\"markers\":" + std::to_string(t.markers) + ",\"jumps\":[" + jumps + "]" +
               ",\"audio_bytes\":" + std::to_string(t.audio.size());
        if (audio) out += ",\"audio_hex\":\"" + hex(t.audio) + "\"";
        out += "}";
    }
    return out + "]";
}

std::string Sim::talk_stats_json() const {
    // Sums over every kept talk of every device; talks pushed out by the cap no longer count.
    uint64_t talks = 0, answered = 0, ended = 0, packets = 0, bytes = 0, seq = 0, ts = 0, ssrc = 0, pt = 0;
    for (const auto& d : devs_) {
        for (const auto& t : d->talks) {
            ++talks;
            // answered counts status 200 only, not other 2xx codes.
            answered += t->status == 200;
            ended += !t->ended.empty();
            packets += t->packets;
            bytes += t->audio.size();
            seq += t->seq_errors;
            ts += t->ts_errors;
            ssrc += t->ssrc_mismatch;
            pt += t->pt_mismatch;
        }
    }
    std::ostringstream o;
    o << "{\"talks\":" << talks << ",\"answered\":" << answered << ",\"ended\":" << ended << ",\"packets\":" << packets
      << ",\"audio_bytes\":" << bytes << ",\"seq_errors\":" << seq << ",\"ts_errors\":" << ts
      << ",\"ssrc_mismatch\":" << ssrc << ",\"pt_mismatch\":" << pt << ",\"lat_n\":" << talk_latency_us_.size()
      << ",\"lat_p50_us\":" << percentile(talk_latency_us_, 0.5) << ",\"lat_p99_us\":" << percentile(talk_latency_us_, 0.99)
      << ",\"lat_max_us\":" << percentile(talk_latency_us_, 1.0) << "}";
    return o.str();
}

}  // namespace devsim
