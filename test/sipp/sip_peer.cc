// A small SIP peer on sipstack::Stack for the SIPp tests. It answers what it receives by a fixed
// policy and sends what it is told on stdin; every event is printed as one line on stdout:
//   EV <TYPE NAME> tid=<> cid=<> did=<> sid=<> status=<> method=<>
// Commands: message <to> <from> | invite <to> <from> | ack <did> | terminate <cid> <did> |
//           subscribe <to> <from> <event> <expires> | quit
// Policy: REGISTER without Authorization -> 401 with a Digest challenge, with one -> 200; MESSAGE and
// other requests -> 200 (after --answer-delay-ms); INVITE -> 200 with an SDP; SUBSCRIBE -> 200.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sipstack/stack.h"

namespace {

using sipstack::Event;
using sipstack::EventType;
using sipstack::Part;

// Steady-clock milliseconds, used only to compare against the deadlines in the later list, so a
// change of wall-clock time cannot make a delayed answer fire early or late.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One owed answer: at is the deadline on the now_ms clock, tid is the transaction to answer, and
// status is the code to send.
struct Delayed {
    int64_t at;
    int tid;
    int status;
};

void print_event(const Event& e) {
    const osip_message_t* req = e.request();
    const osip_message_t* resp = e.response();
    // The status is -1 when the event has no response, and the method is "-" when there is no
    // request or no method. The flush lets a test reading through a pipe see each line
    // immediately.
    std::printf("EV %s tid=%d cid=%d did=%d sid=%d status=%d method=%s\n",
                sipstack::event_type_name(static_cast<int>(e.type())), e.tid, e.cid, e.did, e.sid,
                resp ? resp->status_code : -1, req && req->sip_method ? req->sip_method : "-");
    std::fflush(stdout);
}

void handle(sipstack::Stack& stack, const Event& e, int delay_ms, std::vector<Delayed>* later) {
    switch (e.type()) {
        case EventType::kMessageNew: {
            const osip_message_t* req = e.request();
            if (req && MSG_IS_REGISTER(req)) {
                // Only the presence of an Authorization header is checked; its value is printed as
                // an AUTH line for the test to inspect, not verified.
                if (e.raw_headers(Part::kRequest).find("Authorization")) {
                    std::printf("AUTH %s\n", e.raw_headers(Part::kRequest).get("Authorization").c_str());
                    std::fflush(stdout);
                    stack.message_send_answer(e.tid, 200, nullptr);
                } else {
                    osip_message_t* answer = nullptr;
                    // The challenge carries a fresh 8-character random nonce on each 401. If
                    // building the answer fails, nothing is sent for the transaction.
                    if (stack.message_build_answer(e.tid, 401, &answer) == 0) {
                        std::string challenge =
                            "Digest realm=\"test\", nonce=\"" + sipstack::Stack::random_text(8) + "\"";
                        osip_message_set_www_authenticate(answer, challenge.c_str());
                        stack.message_send_answer(e.tid, 401, answer);
                    }
                }
                return;
            }
            // With a delay, e.g. 500 ms at now 1000, the answer is due at 1500 and is sent by the
            // main loop on its first pass at or after that. Only new non-REGISTER requests are
            // delayed; subscriptions and INVITEs are answered at once.
            if (delay_ms > 0)
                later->push_back({now_ms() + delay_ms, e.tid, 200});
            else
                stack.message_send_answer(e.tid, 200, nullptr);
            return;
        }
        case EventType::kInSubscriptionNew:
            stack.message_send_answer(e.tid, 200, nullptr);
            return;
        case EventType::kCallInvite: {
            osip_message_t* answer = nullptr;
            if (stack.call_build_answer(e.tid, 200, &answer) == 0) {
                // A minimal SDP offering one audio stream with RTP/AVP payload type 8 on
                // 127.0.0.1.
                const char* sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio 9 RTP/AVP 8\r\n";
                osip_message_set_body(answer, sdp, std::strlen(sdp));
                osip_message_set_content_type(answer, "application/sdp");
                int rc = stack.call_send_answer(e.tid, 200, answer);
                std::printf("ANSWERED rc=%d\n", rc);
                std::fflush(stdout);
            }
            return;
        }
        // Every other event type is only printed by print_event.
        default:
            return;
    }
}

// Arguments are split at whitespace, so a missing one leaves an empty string or 0 and is passed on
// as such.
void command(sipstack::Stack& stack, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") {
        *quit = true;
    } else if (cmd == "message") {
        std::string to, from;
        in >> to >> from;
        osip_message_t* m = nullptr;
        int built = stack.message_build_request(&m, "MESSAGE", to, from, "");
        // A result above 0 counts as built. On failure the same value is printed as the id too, so
        // the test sees the build error in both fields.
        if (built > 0) {
            osip_message_set_content_type(m, "text/plain");
            osip_message_set_body(m, "hello", 5);
        }
        int sent = built > 0 ? stack.message_send_request(m) : built;
        std::printf("SENT built=%d id=%d\n", built, sent);
    } else if (cmd == "invite") {
        std::string to, from;
        in >> to >> from;
        osip_message_t* m = nullptr;
        int built = stack.call_build_initial_invite(&m, to, from, "", "test call");
        int sent = built > 0 ? stack.call_send_initial_invite(m) : built;
        std::printf("SENT built=%d id=%d\n", built, sent);
    } else if (cmd == "ack") {
        int did = 0;
        in >> did;
        osip_message_t* ack = nullptr;
        int rc = stack.call_build_ack(did, &ack);
        // The ACK is sent only if it was built; rc reports whichever step failed first.
        if (rc == 0) rc = stack.call_send_ack(did, ack);
        std::printf("ACKED rc=%d\n", rc);
    } else if (cmd == "terminate") {
        int cid = 0, did = 0;
        in >> cid >> did;
        std::printf("TERMINATED rc=%d\n", stack.call_terminate(cid, did));
    } else if (cmd == "subscribe") {
        std::string to, from, event;
        int expires = 0;
        in >> to >> from >> event >> expires;
        osip_message_t* m = nullptr;
        int built = stack.subscription_build_initial_subscribe(&m, to, from, "", event, expires);
        int sent = built > 0 ? stack.subscription_send_initial_request(m) : built;
        std::printf("SENT built=%d id=%d\n", built, sent);
    } else if (!cmd.empty()) {
        std::printf("ERROR unknown command %s\n", cmd.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    sipstack::StackOptions options;
    sipstack::Transport transport = sipstack::Transport::kUdp;
    int delay_ms = 0;
    // Options are read in key/value pairs. A trailing key without a value and unknown keys are
    // ignored, and any transport but "tcp" means UDP.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--transport") transport = v == "tcp" ? sipstack::Transport::kTcp : sipstack::Transport::kUdp;
        else if (k == "--t1") options.t1_ms = std::atoi(v.c_str());
        else if (k == "--answer-delay-ms") delay_ms = std::atoi(v.c_str());
        else if (k == "--unanswered-ms") options.unanswered_timeout_ms = std::atoi(v.c_str());
    }
    options.user_agent = "sip_peer";
    sipstack::Stack stack(options);
    // Port 0 lets the system choose, and the PORT line tells the test which port was bound.
    if (stack.listen(transport, 0, "127.0.0.1") != 0) {
        std::fprintf(stderr, "listen failed\n");
        return 1;
    }
    std::printf("PORT %u\n", stack.port());
    std::fflush(stdout);
    std::vector<Delayed> later;
    std::string pending;
    bool quit = false;
    while (!quit) {
        // The 10 ms wait bounds each pass, so delayed answers and standard input are checked at
        // least that often even with no SIP traffic.
        if (auto e = stack.wait_event(10)) {
            print_event(*e);
            handle(stack, *e, delay_ms, &later);
        }
        for (size_t i = 0; i < later.size();) {
            if (later[i].at <= now_ms()) {
                stack.message_send_answer(later[i].tid, later[i].status, nullptr);
                // i is not advanced after an erase, because the next entry has moved into position
                // i.
                later.erase(later.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        pollfd p{0, POLLIN, 0};
        // A zero timeout only checks whether standard input is readable and never blocks the event
        // loop.
        if (poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof(buf));
            // End of input or a read error stops the peer, just like quit.
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // Partial input stays in pending until its newline arrives, e.g. reads of "mess" and
            // then "age a b\n" run one command, "message a b". Text without a newline at end of
            // input never runs.
            while ((nl = pending.find('\n')) != std::string::npos) {
                command(stack, pending.substr(0, nl), &quit);
                pending.erase(0, nl + 1);
            }
        }
    }
    return 0;
}
