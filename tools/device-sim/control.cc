/*
 * Turns text commands into simulator actions and serves them on a loopback TCP port and,
 * optionally, on standard input. execute splits a line into words and answers help, stats, quit
 * and talkstats at once. It checks every other command against a fixed list, resolves its SEL word
 * with Sim::select and applies the command to each chosen device. ControlServer registers its
 * descriptors with the simulator loop through watch and keeps a partial-line buffer per connection
 * in conns_. Each complete line goes through execute and the reply lines are written back, to
 * standard output for fd 0.
 */
#include "control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace devsim {
namespace {

// Returned line by line by help. The last entry explains SEL for all the others, so new commands
// belong above it and also in known below.
const char* kHelp[] = {
    "stats                               totals of all devices (JSON)",
    "status [SEL]                        one JSON line per device",
    "events SEL [FROM]                   what device SEL received and got answered, from event FROM on",
    "register SEL | unregister SEL       start a registration / an unregistration",
    "keepalive SEL [tamper]              send a keepalive now (tamper: signed over a different body)",
    "pause SEL | resume SEL              stop / restart periodic keepalives and registration refresh",
    "rebind SEL                          UDP: send from a new socket on a fresh port from now on",
    "behave SEL TARGET MODE              TARGET: a CmdType, REGISTER, SUBSCRIBE, refresh, INVITE or *;",
    "                                    MODE: ok silent error:CODE noresponse dup foreignsn foreignid "
    "garbage stalenonce nomedia",
    "password SEL PW                     Digest password of SEL",
    "channels SEL N                      catalog size of SEL",
    "catalogxml SEL CHANNEL FIELD [XML]  FIELD (Name or Manufacturer) of CHANNEL in catalog answers written as",
    "                                    the XML given, the rest of the line (&#13;&#10; stays); none: the plain one",
    "notify SEL EVENT CHANNEL [message]  catalog change (ADD/UPDATE/DEL/ON/OFF; CHANNEL 'new' for ADD,",
    "                                    'self' for an ADD/UPDATE item describing the device itself)",
    "talkoffer SEL MODE                  offer of SEL's talk INVITEs: active passive udp nosetup pcmu, or ignore",
    "talkinvite SEL TALK_ID              INVITE a talk id now",
    "talkfrom SEL IP                     make SEL's talk RTP connections from IP (default: --local_ip)",
    "talkaddr SEL ADDR                   the c= address of SEL's talk offers (default: --local_ip)",
    "talkcaller SEL device|channel       SEL's talk INVITEs come from the device or the Broadcast's channel",
    "talkrtp SEL drop|reconnect          close (and open again) the RTP connection of SEL's live talk calls",
    "talkbye SEL                         BYE every answered talk call of SEL",
    "talks SEL [audio]                   SEL's talk records (JSON; audio: the received audio as hex)",
    "bye SEL [CALL_ID]                   BYE in that call of SEL (every call without CALL_ID); its RTP stops",
    "talkstats                           talk totals of all devices and the latency of stamped payloads",
    "quit                                stop the simulator",
    "SEL is a device id, #INDEX, or all"};

}  // namespace

// The reply is built in out. Data lines come first, then one closing "OK" or "ERR ..." line, and a
// branch can return early with err.
std::vector<std::string> execute(Sim& sim, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    // Splitting on any run of blanks loses the original spacing, which is why catalogxml goes back
    // to the raw line for its XML.
    for (std::string t; in >> t;) w.push_back(t);
    std::vector<std::string> out;
    // err appends to out and returns it whole, so data lines already pushed stay ahead of the ERR
    // line.
    auto err = [&](const std::string& why) {
        out.push_back("ERR " + why);
        return out;
    };
    if (w.empty()) return err("empty command");
    const std::string& cmd = w[0];
    if (cmd == "help") {
        for (auto h : kHelp) out.push_back(h);
        out.push_back("OK");
        return out;
    }
    if (cmd == "stats") {
        out.push_back(sim.stats_json());
        out.push_back("OK");
        return out;
    }
    if (cmd == "quit") {
        sim.stop();
        out.push_back("OK");
        return out;
    }
    // Commands that need a device selection. A command missing from this list gets "unknown
    // command" even if it has a branch below. talkstats takes no SEL and is handled before the
    // check.
    static const char* known[] = {"status",    "events",    "register",   "unregister", "pause", "resume",
                                  "keepalive", "behave",    "password",   "channels",   "notify",
                                  "talkoffer", "talkinvite", "talkfrom", "talkaddr",  "talkcaller", "talkrtp",
                                  "talkbye",   "talks",      "bye",      "catalogxml", "rebind"};
    if (cmd == "talkstats") {
        out.push_back(sim.talk_stats_json());
        out.push_back("OK");
        return out;
    }
    if (std::find(std::begin(known), std::end(known), cmd) == std::end(known))
        return err("unknown command (try help)");
    std::vector<size_t> sel;
    // status is the only command that may omit SEL, and it then means every device. The rest need
    // w[1].
    if (cmd == "status" && w.size() == 1)
        sel = sim.select("all");
    else if (w.size() >= 2)
        sel = sim.select(w[1]);
    else
        return err("usage: " + cmd + " SEL ...");
    // An unknown id or index fails the whole command before any device is touched.
    if (sel.empty()) return err("no such device");

    // Holds the error text of a device action. In most loops below, each device overwrites it, so
    // the last selected device decides between OK and ERR.
    std::string e;
    if (cmd == "status") {
        for (size_t i : sel) out.push_back(sim.status_json(i));
    } else if (cmd == "events") {
        // FROM goes through strtoull, so a non-numeric word gives 0 and lists every kept event.
        size_t from = w.size() > 2 ? strtoull(w[2].c_str(), nullptr, 10) : 0;
        for (size_t i : sel)
            for (auto& l : sim.events(i, from)) out.push_back(l);
    } else if (cmd == "register" || cmd == "unregister" || cmd == "pause" || cmd == "resume" ||
               cmd == "rebind") {
        for (size_t i : sel) {
            if (cmd == "register")
                e = sim.cmd_register(i);
            else if (cmd == "unregister")
                e = sim.cmd_unregister(i);
            else if (cmd == "rebind")
                e = sim.cmd_rebind(i);
            else
                e = sim.cmd_pause(i, cmd == "pause");
        }
    } else if (cmd == "keepalive") {
        // The third word may only be the literal "tamper", so w.size()==3 alone means a tampered
        // keepalive.
        if (w.size() > 3 || (w.size() == 3 && w[2] != "tamper")) return err("usage: keepalive SEL [tamper]");
        for (size_t i : sel) e = sim.cmd_keepalive(i, w.size() == 3);
    } else if (cmd == "behave") {
        Behaviour b;
        // MODE is parsed once and checked before any device changes. TARGET is passed through
        // unchanged for cmd_behave to judge.
        if (w.size() != 4 || !parse_behaviour(w[3], &b)) return err("usage: behave SEL TARGET MODE");
        for (size_t i : sel) e = sim.cmd_behave(i, w[2], b);
    } else if (cmd == "password") {
        if (w.size() != 3) return err("usage: password SEL PW");
        for (size_t i : sel) e = sim.cmd_password(i, w[2]);
    } else if (cmd == "channels") {
        char* end = nullptr;
        if (w.size() != 3) return err("usage: channels SEL N");
        unsigned long n = strtoul(w[2].c_str(), &end, 10);
        // *end rejects trailing text: "12x" stops at 'x'. The cap also rejects a negative number,
        // which strtoul wraps to a huge value.
        if (*end || n > 100000) return err("usage: channels SEL N");
        for (size_t i : sel) e = sim.cmd_channels(i, n);
    } else if (cmd == "catalogxml") {
        if (w.size() < 4) return err("usage: catalogxml SEL CHANNEL FIELD [XML]");
        // The XML is the rest of the line after FIELD, blanks included.
        size_t at = 0;
        // Each pass skips the blanks before a word and then the word itself, for the command, SEL,
        // CHANNEL and FIELD in turn. For "catalogxml all 1 Name a  b", at ends at the blank after
        // "Name" and xml becomes "a  b" with both blanks kept.
        for (int k = 0; k < 4; ++k) {
            at = line.find_first_not_of(" \t", at);
            at = line.find_first_of(" \t", at);
        }
        std::string xml;
        if (at != std::string::npos) {
            at = line.find_first_not_of(" \t", at);
            if (at != std::string::npos) xml = line.substr(at);
        }
        while (!xml.empty() && (xml.back() == '\r' || xml.back() == '\n')) xml.pop_back();
        // Stops at the first device that refuses, leaving later devices unchanged.
        for (size_t i : sel) {
            e = sim.cmd_catalog_xml(i, w[2], w[3], xml);
            if (!e.empty()) break;
        }
    } else if (cmd == "talkoffer") {
        if (w.size() != 3) return err("usage: talkoffer SEL active|passive|udp|nosetup|pcmu|ignore");
        for (size_t i : sel) e = sim.cmd_talk_offer(i, w[2]);
    } else if (cmd == "talkfrom") {
        if (w.size() != 3) return err("usage: talkfrom SEL IP");
        for (size_t i : sel) e = sim.cmd_talk_from(i, w[2]);
    } else if (cmd == "talkaddr") {
        if (w.size() != 3) return err("usage: talkaddr SEL ADDR");
        for (size_t i : sel) e = sim.cmd_talk_addr(i, w[2]);
    } else if (cmd == "talkcaller") {
        if (w.size() != 3) return err("usage: talkcaller SEL device|channel");
        for (size_t i : sel) e = sim.cmd_talk_caller(i, w[2]);
    } else if (cmd == "talkrtp") {
        if (w.size() != 3) return err("usage: talkrtp SEL drop|reconnect");
        for (size_t i : sel) e = sim.cmd_talk_rtp(i, w[2]);
    } else if (cmd == "talkinvite") {
        if (w.size() != 3) return err("usage: talkinvite SEL TALK_ID");
        for (size_t i : sel) e = sim.cmd_talk_invite(i, w[2]);
    } else if (cmd == "talkbye") {
        for (size_t i : sel) e = sim.cmd_talk_bye(i);
    } else if (cmd == "talks") {
        if (w.size() > 3 || (w.size() == 3 && w[2] != "audio")) return err("usage: talks SEL [audio]");
        // One JSON line per device. A third word may only be "audio".
        for (size_t i : sel) out.push_back(sim.talks_json(i, w.size() == 3));
    } else if (cmd == "bye") {
        if (w.size() > 3) return err("usage: bye SEL [CALL_ID]");
        bool found = false;  // with several devices selected, the one holding the call answers
        // cmd_bye runs before the || so it reaches every selected device. The command succeeds if
        // any one of them held a matching call.
        for (size_t i : sel) found = sim.cmd_bye(i, w.size() == 3 ? w[2] : std::string()).empty() || found;
        if (!found) e = "no such call";
    } else if (cmd == "notify") {
        if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "message"))
            return err("usage: notify SEL EVENT CHANNEL [message]");
        for (size_t i : sel) {
            // Stops at the first failing device, so later devices get no notification.
            e = sim.cmd_notify(i, w[2], w[3], w.size() == 5);
            if (!e.empty()) break;
        }
    }
    // status, events and talks never set e, so they always end with OK once a device was selected.
    if (!e.empty()) return err(e);
    out.push_back("OK");
    return out;
}

// Every descriptor in conns_ is closed, fd 0 as well after use_stdin.
ControlServer::~ControlServer() {
    for (auto& c : conns_) close(c.first);
    if (listen_fd_ >= 0) close(listen_fd_);
}

// The socket is non-blocking so accept_one's loop ends on EAGAIN. It binds to loopback only, and
// SO_REUSEADDR lets a restart bind the same port again.
bool ControlServer::listen(uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
        return false;
    socklen_t len = sizeof a;
    // With port 0 the kernel picks the port; getsockname reads it back for port().
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sim_.watch(listen_fd_, [this] { accept_one(); });
    return true;
}

void ControlServer::use_stdin() {
    // Standard input is treated as connection 0 with its own line buffer.
    conns_.emplace_back(0, std::string());
    sim_.watch(0, [this] { on_readable(0); });
}

// One readiness event may stand for several pending connections, so this accepts until accept4
// fails. On the non-blocking socket that happens once the queue is empty.
void ControlServer::accept_one() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        conns_.emplace_back(fd, std::string());
        // The callback captures only the fd and looks the connection up on each call.
        sim_.watch(fd, [this, fd] { on_readable(fd); });
    }
}

void ControlServer::on_readable(int fd) {
    // A descriptor that is no longer in conns_ is ignored.
    auto it = std::find_if(conns_.begin(), conns_.end(), [&](auto& c) { return c.first == fd; });
    if (it == conns_.end()) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        // EAGAIN and EINTR mean no data yet. End of input or any other error drops the connection,
        // and fd 0 is unwatched but left open.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        sim_.unwatch(fd);
        if (fd != 0) close(fd);
        conns_.erase(it);
        return;
    }
    it->second.append(buf, static_cast<size_t>(n));
    // More than 64 KiB with no newline throws the whole buffer away, partial command included.
    if (it->second.size() > 65536) it->second.clear();  // nobody types that much; drop it
    size_t pos;
    // One read may hold several commands; whatever follows the last newline waits for the next
    // read.
    while ((pos = it->second.find('\n')) != std::string::npos) {
        std::string line = it->second.substr(0, pos);
        it->second.erase(0, pos + 1);
        // Accepts CRLF line ends from terminals and network clients. Blank lines get no reply.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        reply(fd, execute(sim_, line));
        // The iterator is looked up again after each command in case conns_ changed while it ran.
        // If the connection is gone, the remaining text is dropped.
        it = std::find_if(conns_.begin(), conns_.end(), [&](auto& c) { return c.first == fd; });
        if (it == conns_.end()) return;
    }
}

void ControlServer::reply(int fd, const std::vector<std::string>& lines) {
    std::string all;
    for (auto& l : lines) all += l + "\n";
    // Replies to standard input go to standard output.
    int out = fd == 0 ? 1 : fd;
    size_t off = 0;
    // Replies are small except a full status dump; a blocking wait on a slow reader is acceptable here.
    while (off < all.size()) {
        ssize_t n = write(out, all.data() + off, all.size() - off);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                // The socket is non-blocking, so a full send buffer gives EAGAIN and this polls
                // every millisecond until the reader drains it. Any other error drops the rest of
                // the reply.
                usleep(1000);
                continue;
            }
            return;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace devsim
