// The media server's SIP side: a user agent on UDP and TCP (one port for both) that answers the
// gateway's bodiless INVITE with an SDP offer naming an RTP port it opened, takes the device's SDP from
// the ACK, receives RTP on that port (UDP, or TCP with RFC 4571 framing, listening or connecting as the
// INVITE's Transport and TransportMode headers ask), and ends the stream on BYE or CANCEL. It can send
// BYE itself. Built on libosip2's parser and printer and plain sockets, without a transaction layer.
//
// One thread (start()) owns every socket; what it learns goes into SimState. bye() may be called from
// any thread. What a message we send tells is in SimState before it goes, as a media server's own
// table is: a peer that has our answer and then asks (GetMediaList, /sim/state) finds what it says. A
// stream that a BYE ends is listed no more once the BYE's 200 is out, and its RTP sockets are closed
// by then, so packets still on their way count for nothing.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rtp.h"
#include "sim_state.h"
#include "sipmsg.h"

namespace media_sim {

struct AgentConfig {
    std::string ip = "127.0.0.1";  // SIP and RTP sockets bind here; it is the address the SDP names
    uint16_t sip_port = 0;         // 0 = ephemeral
    std::string sip_id = "34020000002020000001";
    int t1_ms = 500;               // UDP retransmission of our 200 and our BYE
    int ack_timeout_ms = 32000;    // a 200 not acknowledged by then is ended with BYE
    size_t max_streams = 20000;    // live dialogs; past it INVITEs are answered 486
    size_t max_conns = 1024;       // SIP over TCP connections; further ones are closed at once
    size_t max_pending = 1 << 20;  // bytes queued for a TCP peer that does not read; past it the connection goes
};

class SipAgent {
public:
    SipAgent(AgentConfig cfg, SimState* state);
    ~SipAgent();
    SipAgent(const SipAgent&) = delete;
    SipAgent& operator=(const SipAgent&) = delete;

    // Binds the UDP socket and the TCP listener on ip:sip_port. False with *err on failure.
    bool init(std::string* err);
    uint16_t port() const { return port_; }
    void start();
    // Ends the loop and joins it; idempotent.
    void stop();
    // Sends BYE in that dialog and ends its stream with `why` as ended_by. Does nothing for a dialog
    // that is unknown, has ended or was never answered 200.
    void bye(const std::string& call_id, const std::string& why);

private:
    struct Peer {
        int conn = -1;  // TCP connection; -1 for UDP
        sockaddr_in addr{};
    };
    struct Conn {
        int fd = -1;
        sockaddr_in addr{};
        devsim::StreamFramer framer;
        std::string out;
    };
    struct Call;
    enum FdKind { kWake, kUdpSip, kTcpListen, kTcpConn, kRtp };
    struct FdInfo {
        FdKind kind;
        std::string call_id;
    };
    enum TimerKind { kRetx200, kAckTimeout, kFaultBye, kRetxBye, kForget, kLateAnswer };

    void loop();
    void watch(int fd, FdKind kind, const std::string& call_id = {}, uint32_t events = 0);
    void unwatch_close(int* fd);
    void add_timer(int delay_ms, const std::string& call_id, TimerKind kind);
    void fire(const std::string& call_id, TimerKind kind);
    void run_posted();

    void on_udp();
    void on_accept();
    void on_conn(int fd, uint32_t events);
    void close_conn(int fd);
    void on_text(std::string_view text, const Peer& from);
    void send_to(Peer& peer, const std::string& text);
    bool reconnect(Call& c);

    void on_invite(devsim::Msg req, std::string_view raw, const Peer& from);
    void on_ack(osip_message_t* req);
    void on_bye(osip_message_t* req, const Peer& from);
    void on_cancel(osip_message_t* req, const Peer& from);
    void on_response(osip_message_t* resp);
    void respond(osip_message_t* req, int status, Peer peer, const std::string& sdp = {});
    // The 200 with our offer (an RTP port opened for it; without a body when !with_sdp), or 500 when
    // no port can be opened.
    void answer_offer(Call& c, bool with_sdp);
    // Our final answer to the INVITE; a failure ends the stream with `ended_by`. What the answer says
    // is recorded (and a failed stream's media closed) before it goes, so a peer that has it and asks
    // finds the stream so.
    void answer_invite(Call& c, int status, const std::string& sdp, const char* ended_by = "rejected");
    // Counts our latest answer to the INVITE and sends it (again).
    void send_answer(Call& c);
    void do_bye(const std::string& call_id, const std::string& why);
    bool open_media(Call& c, std::string* err);
    void connect_media(Call& c, const std::string& ack_sdp);
    void close_media(Call& c);
    void on_rtp(int fd, const std::string& call_id);
    void count(Call& c, const char* data, size_t n, const std::string& peer);

    AgentConfig cfg_;
    SimState* state_;
    uint16_t port_ = 0;
    int ep_ = -1, wake_ = -1, udp_ = -1, listen_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex post_mu_;
    std::vector<std::function<void()>> posted_;

    std::unordered_map<int, FdInfo> fds_;
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
    std::unordered_map<std::string, std::unique_ptr<Call>> calls_;
    std::multimap<int64_t, std::pair<std::string, TimerKind>> timers_;
    uint64_t tag_seq_ = 0;
};

}  // namespace media_sim
