// The device simulator: N GB/T 28181 devices in one process, each with its own socket (UDP) or
// connection (TCP) and source port, driven by one epoll thread. Everything here runs on that thread;
// the control interface (control.h) calls in from the same loop. The implementation is split by concern;
// sim_internal.h says which file holds what.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "bodies.h"
#include "gm.h"
#include "sipmsg.h"

namespace devsim {

enum class Auth { kDigest, kUnidirection, kBidirection };
enum class Transport { kUdp, kTcp };

struct Config {
    std::string server_host = "127.0.0.1";
    uint16_t server_port = 5060;
    std::string server_id = "34020000002000000001";  // the platform's SIP id
    std::string domain;                              // SIP domain; first 10 digits of server_id when empty
    std::string local_ip = "127.0.0.1";
    uint16_t first_port = 0;  // 0: every device gets an ephemeral port
    // The address devices name in their Via and Contact in place of their own, device i advertise_port+i,
    // as cameras behind NAT name their private one; they still send from and receive on their own
    // sockets. Empty: their own.
    std::string advertise_host;
    uint16_t advertise_port = 0;
    Transport transport = Transport::kUdp;
    size_t count = 1;
    std::string first_id = "34020000001320000001";
    std::string password = "12345678";
    Auth auth = Auth::kDigest;
    int expires = 3600;
    int keepalive_ms = 60000;
    int keepalive_first_ms = 500;
    int subscribe_expires = 0;  // longest subscription granted (s); 0: as asked
    double reg_rate = 0;  // registrations started per second; 0: all at once
    bool autostart = true;
    size_t channels = 4;
    size_t catalog_part = 2;    // items per catalog part
    bool catalog_self = false;  // catalog answers list the device itself first
    size_t records = 3;
    size_t record_part = 1;
    int t1_ms = 500;
    int txn_timeout_ms = 32000;
    std::string manufacturer = "DevSim";
    std::string model = "SIM-IPC";
    std::string firmware = "1.0";
    std::string sm2_key, sm2_cert, platform_cert;
    std::string sm2_id = kDefaultSm2Id;
    std::string key_version = "1";
    size_t log_depth = 64;  // received-event lines kept per device
    // The stream a device sends after an INVITE: frames per second, bytes per frame, a key frame every
    // rtp_gop frames, RTP payloads of at most rtp_mtu bytes.
    int rtp_fps = 5;
    size_t rtp_frame_bytes = 2000;
    int rtp_gop = 10;
    size_t rtp_mtu = 1400;
};

// How a device answers one kind of request (a MANSCDP CmdType, or a method: REGISTER, SUBSCRIBE, INVITE).
struct Behaviour {
    enum Kind { kOk, kSilent, kError, kNoResponse, kDup, kForeignSn, kForeignId, kGarbage, kStaleNonce, kNoMedia };
    Kind kind = kOk;
    int code = 0;  // kError
};
// "ok", "silent", "error:488", "noresponse", "dup", "foreignsn", "foreignid", "garbage", "stalenonce",
// "nomedia".
bool parse_behaviour(const std::string& text, Behaviour* out);
std::string behaviour_name(const Behaviour& b);

struct Counters {
    uint64_t reg_sent = 0, reg_ok = 0, reg_401 = 0, reg_fail = 0, unreg_ok = 0;
    uint64_t ka_sent = 0, ka_ok = 0, ka_403 = 0, ka_fail = 0, ka_timeout = 0;
    uint64_t resp_sent = 0, resp_ok = 0, resp_fail = 0;
    uint64_t notify_sent = 0, notify_ok = 0, notify_fail = 0;
    uint64_t req_in = 0, note_ok = 0, note_bad = 0, note_none = 0;
    // subscribe_datagrams: every SUBSCRIBE received, retransmissions included (subscribes: new ones).
    uint64_t subscribes = 0, subscribe_datagrams = 0, invites = 0, byes = 0, rtp_packets = 0, rtp_bytes = 0;
    uint64_t rtp_sent = 0, rtp_sent_bytes = 0, rtp_dropped = 0, byes_sent = 0;
    std::map<std::string, uint64_t> queries;  // CmdType -> count
};

class Sim {
public:
    explicit Sim(Config cfg);
    ~Sim();
    // Opens the sockets, loads the keys; false with *err on failure.
    bool init(std::string* err);
    // Runs until stop() (from a control command) or a signal.
    void run();
    void stop() { running_ = false; }
    // Extra descriptors for the control interface: fn runs on the loop when fd is readable.
    void watch(int fd, std::function<void()> fn);
    void unwatch(int fd);

    // Device selection by id, "#index" or "all"/"*"; empty when nothing matches.
    std::vector<size_t> select(const std::string& sel) const;
    size_t size() const { return devs_.size(); }

    // Control operations (loop thread). Each returns "" or an error text.
    std::string cmd_register(size_t i);
    std::string cmd_unregister(size_t i);
    std::string cmd_keepalive(size_t i, bool tamper);
    std::string cmd_pause(size_t i, bool pause);
    // UDP: the device sends from a new socket on a fresh port from now on (a NAT mapping that changed);
    // its calls, subscriptions and registration stay as they are.
    std::string cmd_rebind(size_t i);
    std::string cmd_behave(size_t i, const std::string& target, const Behaviour& b);
    std::string cmd_password(size_t i, const std::string& pw);
    std::string cmd_notify(size_t i, const std::string& event, const std::string& channel, bool via_message);
    std::string cmd_channels(size_t i, size_t n);
    // The Name or Manufacturer element of a channel in catalog answers, given as XML ("" for the plain one).
    std::string cmd_catalog_xml(size_t i, const std::string& channel, const std::string& field,
                                const std::string& xml);
    // Voice talk (sim_talk.cc): the offer the device makes when it INVITEs a talk id ("active", "passive",
    // "udp", "nosetup", "pcmu"; "ignore" makes a Broadcast start nothing), the address its RTP
    // connections leave from, the c= address of its offers, who the INVITE comes from ("device" or the
    // Broadcast's target "channel"), an INVITE of a given talk id, a BYE of every live talk call, closing
    // ("drop") or closing and opening again ("reconnect") the RTP connection of every live talk call,
    // and the talk records (with the audio as hex when `audio`).
    std::string cmd_talk_offer(size_t i, const std::string& mode);
    std::string cmd_talk_from(size_t i, const std::string& ip);
    std::string cmd_talk_addr(size_t i, const std::string& addr);
    std::string cmd_talk_caller(size_t i, const std::string& who);
    std::string cmd_talk_invite(size_t i, const std::string& talk_id);
    std::string cmd_talk_bye(size_t i);
    std::string cmd_talk_rtp(size_t i, const std::string& what);
    std::string talks_json(size_t i, bool audio) const;
    // BYE in device i's call with that Call-ID (every call when empty); its media stops.
    std::string cmd_bye(size_t i, const std::string& call_id);
    // Totals over every device's talks, and the latency of stamped payloads (a payload that starts
    // with "AMBT" and 8 bytes of CLOCK_MONOTONIC microseconds, big-endian: the time it was sent).
    std::string talk_stats_json() const;

    std::string status_json(size_t i) const;
    std::string stats_json() const;
    // Received-event lines of device i from position `from` on.
    std::vector<std::string> events(size_t i, size_t from) const;

    const Config& config() const { return cfg_; }

private:
    struct Txn;
    struct Sub;
    struct Call;
    struct Device;
    struct Talk;
    struct Timer {
        int64_t when;
        uint32_t dev;
        uint8_t kind;
        uint32_t arg;
        bool operator>(const Timer& o) const { return when > o.when; }
    };
    enum TimerKind : uint8_t { kTStart, kTRefresh, kTKeepalive, kTRetx, kTMedia };

    void add_timer(int64_t when, size_t dev, TimerKind kind, uint32_t arg = 0);
    void fire(const Timer& t);
    bool open_device(Device& d, std::string* err);
    bool open_udp(Device& d, uint16_t port, std::string* err);
    bool tcp_connect(Device& d);
    void close_tcp(Device& d);
    void on_device_readable(Device& d);
    void on_device_writable(Device& d);
    void on_rtp(int fd);
    void handle_datagram(Device& d, std::string_view text, const sockaddr_in* from);
    void transmit(Device& d, const std::string& text, const sockaddr_in* to = nullptr);

    // Client side.
    void start_register(Device& d, int expires, bool with_stale_nonce);
    void send_register(Device& d, const std::string& authorization);
    uint32_t send_request(Device& d, Msg req, int kind, bool sign);
    void on_response(Device& d, osip_message_t* resp, std::string_view raw);
    void on_register_response(Device& d, osip_message_t* resp, std::string_view raw);
    bool finish_35114(Device& d, std::string_view raw);
    void send_keepalive(Device& d, bool tamper);
    void send_manscdp(Device& d, const std::string& body, int kind, bool tamper = false);
    void sign(Device& d, osip_message_t* m, const std::string& body, bool tamper);
    // From the device, or from `from_user` (one of its channels) when given.
    Msg new_request(Device& d, const char* method, const std::string& to_user, const std::string& from_user = "");

    // Server side.
    void on_request(Device& d, osip_message_t* req, std::string_view raw, const sockaddr_in* from);
    void answer(Device& d, osip_message_t* req, int status, const sockaddr_in* from,
                const std::function<void(osip_message_t*)>& edit = nullptr);
    void on_message(Device& d, osip_message_t* req, const sockaddr_in* from);
    void on_subscribe(Device& d, osip_message_t* req, const sockaddr_in* from);
    void on_invite(Device& d, osip_message_t* req, const sockaddr_in* from);
    void on_ack(Device& d, osip_message_t* req);
    void on_bye(Device& d, osip_message_t* req, const sockaddr_in* from);
    // Talk side (sim_talk.cc).
    // target: the Broadcast's TargetID (the device's first channel when empty).
    void start_talk(Device& d, const std::string& talk_id, const std::string& target);
    void on_talk_response(Device& d, osip_message_t* resp, int kind);
    // Opens the talk's RTP connection to the answer's address; -1 when it cannot.
    int connect_talk(Device& d, Talk& t);
    void on_talk_packet(Talk& t, const char* p, size_t n);
    void on_talk_ended(Talk& t, const char* why);
    void media_tick(Device& d, uint32_t serial);
    void flush_tcp(Call& c);
    void end_call(Device& d, size_t index);
    void watch_media(Device& d, int fd, const std::string& call_id);
    void close_media_fd(int* fd);
    void answer_query(Device& d, const Incoming& q, const Behaviour& b);
    void remember(Device& d, osip_message_t* req, const std::string& answer_text);
    std::string check_note(Device& d, osip_message_t* req);

    const Behaviour& behaviour(const Device& d, const std::string& target) const;
    std::string other_device_id(const Device& d) const;
    void log_event(Device& d, const std::string& json);
    DeviceDesc desc(const Device& d) const;
    // host:port the device names in its Via and Contact (Config::advertise_host).
    std::string named_address(const Device& d) const;
    std::string contact(const Device& d) const;
    std::string via(const Device& d, const std::string& branch) const;

    Config cfg_;
    std::string domain_;
    sockaddr_in server_{};
    int ep_ = -1;
    bool running_ = false;
    std::vector<std::unique_ptr<Device>> devs_;
    std::unordered_map<std::string, size_t> by_id_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::unordered_map<int, std::function<void()>> watched_;
    std::unordered_map<int, std::pair<size_t, std::string>> rtp_;  // fd -> device, call id
    std::shared_ptr<Sm2Key> dev_key_, platform_key_;
    std::deque<std::pair<size_t, uint64_t>> recent_sn_;  // (device, SN) of the latest queries
    uint32_t txn_seq_ = 0;
    uint32_t call_seq_ = 0;
    std::vector<uint32_t> reg_latency_ms_, ka_latency_ms_;
    int64_t first_reg_ms_ = 0, last_reg_ms_ = 0;
    std::vector<uint32_t> talk_latency_us_;
};

// Monotonic milliseconds.
int64_t now_ms();

}  // namespace devsim
