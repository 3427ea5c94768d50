// What a stack holds of calls and subscriptions: counted as they come and go and said in the traffic
// line; and a subscription whose refresh fails so as to end it is forgotten by the stack itself.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "sip_lines.h"
#include "sipstack/feed.h"
#include "sipstack/stack.h"
#include "stack_probe.h"

namespace sipstack {
namespace {

constexpr char kDeviceIp[] = "10.0.0.9";
constexpr uint16_t kDevicePort = 5060;
const char* const kPlatform = "<sip:34020000002000000001@127.0.0.1:5060>";
const char* const kDevice = "sip:34020000001320000001@10.0.0.9:5060";

// The device's answer to a request of ours, with its To-tag (a refresh's To has it already).
std::string answer_to(const std::string& request, int status) {
    std::string to = header_line(request, "To");
    if (to.find(";tag=") == std::string::npos) to = with_tag(to, "dv1");
    return "SIP/2.0 " + std::to_string(status) + " Answer\r\n" + header_line(request, "Via") +
           header_line(request, "From") + to + header_line(request, "Call-ID") +
           header_line(request, "CSeq") + "Contact: <" + kDevice + ">\r\nContent-Length: 0\r\n\r\n";
}

// A stack fed by hand (no socket): what it sends is read back, the device's answers are fed in.
class Fed {
public:
    explicit Fed(StackOptions options = StackOptions()) : stack(options), feed(stack, Transport::kUdp) {}

    // The one request the stack sent since the last look; "" when it sent none or several.
    std::string sent() {
        std::vector<std::string> out = feed.take_sent();
        return out.size() == 1 ? out[0] : "";
    }
    void from_device(const std::string& text) { feed.datagram(text, ipv4_address(kDeviceIp, kDevicePort)); }
    std::vector<std::unique_ptr<Event>> events() {
        std::vector<std::unique_ptr<Event>> out;
        while (std::unique_ptr<Event> e = stack.wait_event(0)) out.push_back(std::move(e));
        return out;
    }
    // A subscription the device accepted: its dialog id, 0 when it could not be set up.
    int subscribe() {
        osip_message_t* m = nullptr;
        const int sid =
            stack.subscription_build_initial_subscribe(&m, kDevice, kPlatform, "", "Catalog", 600);
        if (sid <= 0 || stack.subscription_send_initial_request(m) != sid) return 0;
        from_device(answer_to(sent(), 200));
        std::vector<std::unique_ptr<Event>> answered = events();
        return answered.size() == 1 && answered[0]->type() == EventType::kSubscriptionAnswered
                   ? answered[0]->did
                   : 0;
    }
    // Sends a refresh in dialog did; its text, "" when it did not go out.
    std::string refresh(int did) {
        osip_message_t* m = nullptr;
        if (stack.subscription_build_refresh_request(did, &m) != 0) return "";
        osip_message_set_header(m, "Event", "Catalog");
        osip_message_set_expires(m, "600");
        return stack.subscription_send_refresh_request(did, m) == 0 ? sent() : "";
    }
    // A call the device answered: its dialog id, 0 when it could not be set up.
    int call() {
        osip_message_t* m = nullptr;
        const int cid = stack.call_build_initial_invite(&m, kDevice, kPlatform, "", "34020000001320000001:0");
        if (cid <= 0 || stack.call_send_initial_invite(m) != cid) return 0;
        from_device(answer_to(sent(), 200));
        std::vector<std::unique_ptr<Event>> answered = events();
        if (answered.size() != 1 || answered[0]->type() != EventType::kCallAnswered) return 0;
        stack.call_send_ack(answered[0]->did, nullptr);
        feed.take_sent();
        return answered[0]->did;
    }

    Stack stack;
    Feed feed;
};

// Both views of what the stack holds agree: its own counts and its tables.
void expect_held(Stack& stack, uint64_t calls, uint64_t subscriptions) {
    const DialogCounts counts = stack.dialog_counts();
    EXPECT_EQ(counts.calls, calls);
    EXPECT_EQ(counts.subscriptions, subscriptions);
    const StackProbe::Held held = StackProbe::held(stack);
    EXPECT_EQ(held.calls, calls);
    EXPECT_EQ(held.subscriptions, subscriptions);
    EXPECT_EQ(held.dialogs, calls + subscriptions) << "each holds one dialog here";
}

TEST(DialogCounts, FollowCallsAndSubscriptionsAsTheyComeAndGo) {
    Fed fed;
    expect_held(fed.stack, 0, 0);
    const int call = fed.call();
    ASSERT_GT(call, 0);
    const int first = fed.subscribe();
    const int second = fed.subscribe();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    expect_held(fed.stack, 1, 2);

    EXPECT_EQ(fed.stack.subscription_remove(first), 0);
    expect_held(fed.stack, 1, 1);
    EXPECT_EQ(fed.stack.subscription_remove(first), OSIP_NOTFOUND) << "gone, and counted once";
    expect_held(fed.stack, 1, 1);
    EXPECT_EQ(fed.stack.call_terminate(0, call), 0);  // a BYE
    expect_held(fed.stack, 0, 1);
    EXPECT_EQ(fed.stack.subscription_remove(second), 0);
    expect_held(fed.stack, 0, 0);
}

// RFC 6665 4.1.2.2: these answers to a refresh end the subscription, others leave it until it expires;
// RFC 3261 12.2.1.2: so do 408 and no answer at all.
TEST(DialogCounts, RefreshThatEndsTheSubscriptionForgetsItsDialog) {
    const struct {
        const char* name;
        int status;  // 0: no answer
        bool forgotten;
    } cases[] = {
        {"481", 481, true},     {"404", 404, true},  {"489", 489, true},  {"408", 408, true},
        {"no answer", 0, true}, {"500", 500, false}, {"403", 403, false}, {"200", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StackOptions options;
        options.t1_ms = 10;
        Fed fed(options);
        const int did = fed.subscribe();
        ASSERT_GT(did, 0);
        const std::string refresh = fed.refresh(did);
        ASSERT_FALSE(refresh.empty());
        if (c.status > 0) {
            fed.from_device(answer_to(refresh, c.status));
        } else {
            fed.feed.advance(64 * 10 + 10);
        }
        std::vector<std::unique_ptr<Event>> events = fed.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()->did, did) << "the application hears of it in its dialog";
        expect_held(fed.stack, 0, c.forgotten ? 0 : 1);
        osip_message_t* again = nullptr;
        EXPECT_EQ(fed.stack.subscription_build_refresh_request(did, &again), c.forgotten ? OSIP_NOTFOUND : 0);
        if (again) osip_message_free(again);
    }
}

// The traffic line of the listening stacks ends with the dialogs they hold.
TEST(DialogCounts, SaidInTheTrafficLine) {
    LogCapture capture;
    Stack::set_report_interval(100);
    Stack a, b;
    ASSERT_EQ(a.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    ASSERT_EQ(b.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
    osip_message_t* m = nullptr;
    const std::string to = "sip:34020000001320000001@127.0.0.1:" + std::to_string(b.port());
    const std::string from = "sip:34020000002000000001@127.0.0.1:" + std::to_string(a.port());
    const int sid = a.subscription_build_initial_subscribe(&m, to, from, "", "Catalog", 600);
    ASSERT_EQ(a.subscription_send_initial_request(m), sid);
    // b takes it (an incoming SUBSCRIBE is no subscription of b's) and answers it.
    std::unique_ptr<Event> in;
    for (int i = 0; i < 100 && !in; ++i) in = b.wait_event(50);
    ASSERT_TRUE(in);
    ASSERT_EQ(b.message_send_answer(in->tid, 200, nullptr), 0);
    std::unique_ptr<Event> answered;
    for (int i = 0; i < 100 && !answered; ++i) answered = a.wait_event(50);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->type(), EventType::kSubscriptionAnswered);

    // A line after the answer: each stack's I/O turn writes it once its interval passed, while there
    // is traffic, so the device keeps sending.
    const std::string said = "udp " + std::to_string(a.port()) + ": ";
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        osip_message_t* r = nullptr;
        const int tid = b.message_build_request(&r, "MESSAGE", from, to, "");
        ASSERT_GT(tid, 0);
        b.message_send_request(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const std::string& line : capture.matching("sip in the last 100 ms: ")) {
            found = found || (line.find(said) != std::string::npos &&
                              line.find("; dialogs: 0 calls, 1 subscriptions") != std::string::npos);
        }
    }
    Stack::set_report_interval(0);
    EXPECT_TRUE(found) << "no traffic line with the dialogs held";
}

}  // namespace
}  // namespace sipstack
