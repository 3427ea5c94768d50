// The SIP stack as a device meets it, over UDP and TCP at once: datagrams (leading CRLF included),
// stream bytes in pieces (carry-over, keep-alive pings, an end of stream), answers to the requests
// and calls the stack itself starts, in-dialog requests, and time passing for the retransmission and
// time-out timers. No socket is opened: the stacks are fed (sipstack::Feed) and act as a simple
// application would, answering what they are asked and acknowledging calls that are answered.
//
// Input: records split at "%%" (see fuzz/harness/sip_script.h), each an operation letter and its bytes:
//   u  a datagram to the UDP stack          t  bytes on the current TCP connection
//   c  the same, then the end of the stream  k  a new TCP connection becomes the current one
//   w  time passes (first byte * 400 ms)     I S R M  both stacks send an INVITE, SUBSCRIBE, REGISTER
//   B  both end their last call              or MESSAGE to the device
//   Q D  refresh / forget the subscription   G X  refresh / forget the registration
//   2 4  answer later INVITEs 200 / 486
#include <sys/time.h>  // osip2 headers need it first

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "harness/sip_script.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"

namespace {

constexpr char kDevice[] = "sip:34020000001320000001@10.0.0.9:5060";
constexpr char kPlatform[] = "<sip:34020000002000000001@3402000000>";

struct Side {
    Side(sipstack::Transport transport) : feed(stack, transport) {}

    sipstack::Stack stack;
    sipstack::Feed feed;
    fuzz_sip::Peer peer;
    int cid = 0, call_did = 0, sub_did = 0, rid = 0;
    int answer_status = 200;

    // Runs the application's side until the stack has nothing more to say.
    void settle() {
        for (int round = 0; round < 64; ++round) {
            for (const std::string& text : feed.take_sent()) peer.saw(text);
            std::unique_ptr<sipstack::Event> e = stack.wait_event(0);
            if (!e) return;
            react(*e);
        }
    }

    void react(const sipstack::Event& e) {
        using T = sipstack::EventType;
        switch (e.type()) {
            case T::kCallInvite:
            case T::kCallReinvite:
                cid = e.cid;
                stack.call_send_answer(e.tid, answer_status, nullptr);
                break;
            case T::kMessageNew:
            case T::kCallMessageNew:
            case T::kInSubscriptionNew:
                stack.message_send_answer(e.tid, 200, nullptr);
                break;
            case T::kCallAnswered:
                call_did = e.did;
                stack.call_send_ack(e.did, nullptr);
                break;
            case T::kCallAck:
                call_did = e.did;
                break;
            case T::kSubscriptionAnswered:
                sub_did = e.did;
                break;
            default:
                break;
        }
    }

    void start(char what) {
        osip_message_t* m = nullptr;
        switch (what) {
            case 'I':
                if (stack.call_build_initial_invite(&m, kDevice, kPlatform, "", "34020000001320000001:0") > 0)
                    cid = stack.call_send_initial_invite(m);
                break;
            case 'S':
                if (stack.subscription_build_initial_subscribe(&m, kDevice, kPlatform, "", "Catalog", 600) > 0)
                    stack.subscription_send_initial_request(m);
                break;
            case 'R':
                rid = stack.register_build_initial_register(&m, kPlatform, "sip:10.0.0.9:5060", "", 3600);
                if (rid > 0) stack.register_send_register(rid, m);
                break;
            case 'M':
                if (stack.message_build_request(&m, "MESSAGE", kDevice, kPlatform, "") > 0) {
                    osip_message_set_body(m, "<?xml version=\"1.0\"?><Query/>", 29);
                    osip_message_set_content_type(m, "Application/MANSCDP+xml");
                    stack.message_send_request(m);
                }
                break;
            case 'B':
                stack.call_terminate(cid, call_did);
                break;
            case 'Q':
                if (stack.subscription_build_refresh_request(sub_did, &m) == 0) {
                    osip_message_set_header(m, "Event", "Catalog");
                    osip_message_set_expires(m, "600");
                    stack.subscription_send_refresh_request(sub_did, m);
                }
                break;
            case 'D':
                stack.subscription_remove(sub_did);
                break;
            case 'G':
                if (stack.register_build_register(rid, 3600, &m) == 0) stack.register_send_register(rid, m);
                break;
            case 'X':
                stack.register_remove(rid);
                break;
            case '2':
                answer_status = 200;
                break;
            case '4':
                answer_status = 486;
                break;
            default:
                return;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_sip::silence_osip();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    Side udp(sipstack::Transport::kUdp);
    Side tcp(sipstack::Transport::kTcp);
    uint16_t device_port = 5060;
    const sockaddr_in device = sipstack::ipv4_address("10.0.0.9", 5060);
    uint64_t conn = tcp.feed.accept(device);
    for (const fuzz_sip::Record& r : fuzz_sip::split_records(in)) {
        switch (r.op) {
            case 'u':
                udp.feed.datagram(udp.peer.fill(r.bytes), device);
                break;
            case 't':
            case 'c':
                tcp.feed.stream(conn, tcp.peer.fill(r.bytes), r.op == 'c');
                break;
            case 'k':
                conn = tcp.feed.accept(sipstack::ipv4_address("10.0.0.9", ++device_port));
                break;
            case 'w': {
                const int64_t ms = r.bytes.empty() ? 400 : 400 * static_cast<unsigned char>(r.bytes[0]);
                udp.feed.advance(ms);
                tcp.feed.advance(ms);
                break;
            }
            default:
                udp.start(r.op);
                tcp.start(r.op);
                break;
        }
        udp.settle();
        tcp.settle();
    }
    return 0;
}
