// Answers go back to where their request came from, on real sockets: the source IP with the top Via's
// port, or with the source port when the Via carries rport. Never to the address a maddr or the Via's
// host names: anyone could write a third party's address there and aim our answers at it. Every way an
// answer leaves is covered: an answer on a transaction, its repetition to a retransmitted request, a
// stateless refusal, an INVITE's 100 Trying, its 2xx and the 2xx's retransmissions. And what the
// answers' Via says of where the request came from.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback_sockets.h"
#include "sip_lines.h"
#include "sipstack/stack.h"

namespace sipstack {
namespace {

// The address the requests name in maddr (or as their Via host): on loopback, so that a datagram sent
// there is seen by the test instead of leaving the host.
constexpr char kNamed[] = "127.0.0.5";

// "{P}" in `form` replaced by the port the request is sent from, "{Q}" by another one.
std::string filled(std::string form, uint16_t p, uint16_t q) {
    for (size_t at; (at = form.find("{P}")) != std::string::npos;) form.replace(at, 3, std::to_string(p));
    for (size_t at; (at = form.find("{Q}")) != std::string::npos;) form.replace(at, 3, std::to_string(q));
    return form;
}

std::string request(const std::string& method, const std::string& via, const std::string& call_id,
                    uint16_t stack_port) {
    return method + " sip:34020000002000000001@127.0.0.1:" + std::to_string(stack_port) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + call_id + "\r\n" +
           "From: <sip:34020000001320000001@3402000000>;tag=f-" + call_id + "\r\n" +
           "To: <sip:34020000002000000001@3402000000>\r\n" + "Call-ID: " + call_id + "\r\n" + "CSeq: 1 " +
           method + "\r\n" + "Contact: <sip:34020000001320000001@127.0.0.1>\r\n" +
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

bool has_status(const std::string& text, int status) {
    return text.rfind("SIP/2.0 " + std::to_string(status) + " ", 0) == 0;
}

// The next answer with `status` that reaches `peer` within a few seconds (others are skipped); "" if none.
std::string next_answer(LoopbackPeer& peer, int status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = peer.receive();
        if (has_status(text, status)) return text;
    }
    return "";
}

std::unique_ptr<Event> next_event(Stack& stack) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (std::unique_ptr<Event> e = stack.wait_event(100)) return e;
    }
    return nullptr;
}

// The sender, a socket at another port its Via may name, and both ports at the named address.
struct Places {
    LoopbackPeer source, other;
    LoopbackPeer named_source{kNamed, source.port()}, named_other{kNamed, other.port()};
    bool ok() const { return source.ok() && other.ok() && named_source.ok() && named_other.ok(); }
    // Ports free on 127.0.0.1 may be taken on the named address (tests of other processes run alongside):
    // a few draws until both are free on both; null if none are.
    static std::unique_ptr<Places> open() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto p = std::make_unique<Places>();
            if (p->ok()) return p;
        }
        return nullptr;
    }
};

enum class Answer {
    kOnTransaction,  // message_send_answer / call_send_answer
    kRefusal,        // message_send_refusal: stateless, the copy comes as a new request
    kLateInvite,     // an INVITE answered 200 once its 100 Trying is out
};

struct AnswerCase {
    const char* method;
    Answer how;
    int status;
};

struct ViaCase {
    const char* via;  // the top Via's sent-by and parameters ("{P}": the source port, "{Q}": another)
    bool at_other;    // answered at 127.0.0.1:{Q}, else at the source
};

TEST(AnswerAddress, SourceIpWithViaPortOrRportNeverMaddr) {
    const AnswerCase answers[] = {
        {"REGISTER", Answer::kOnTransaction, 401},
        {"MESSAGE", Answer::kOnTransaction, 200},
        {"OPTIONS", Answer::kRefusal, 405},
        {"INVITE", Answer::kRefusal, 403},
        {"INVITE", Answer::kLateInvite, 200},
    };
    const ViaCase vias[] = {
        {"127.0.0.1:{P};maddr=127.0.0.5", false},
        {"127.0.0.1:{P};rport;maddr=127.0.0.5", false},
        {"127.0.0.1:{Q};maddr=127.0.0.5", true},           // the Via's port, as there is no rport
        {"127.0.0.1:{Q};rport;maddr=127.0.0.5", false},    // rport: the port it came from
        {"127.0.0.5:{P};maddr=127.0.0.5;ttl=1", false},    // the Via's host is not where it came from
        {"127.0.0.5:{Q};received=127.0.0.5", true},        // nor a received it wrote itself
    };
    int n = 0;
    for (const AnswerCase& a : answers) {
        for (const ViaCase& v : vias) {
            SCOPED_TRACE(std::string(a.method) + " answered " + std::to_string(a.status) + ", Via " + v.via);
            StackOptions o;
            o.t1_ms = 50;  // the 2xx is retransmitted within the test
            Stack stack(o);
            ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
            std::unique_ptr<Places> places = Places::open();
            ASSERT_TRUE(places) << "no two ports free on both 127.0.0.1 and " << kNamed;
            LoopbackPeer& source = places->source;
            LoopbackPeer& other = places->other;
            LoopbackPeer& named_source = places->named_source;
            LoopbackPeer& named_other = places->named_other;
            LoopbackPeer& answered = v.at_other ? other : source;

            const std::string text = request(a.method, filled(v.via, source.port(), other.port()),
                                             "aa-" + std::to_string(++n), stack.port());
            const bool invite = std::string(a.method) == "INVITE";
            auto answer = [&](int tid) {
                if (a.how == Answer::kRefusal) return stack.message_send_refusal(tid, a.status, nullptr);
                if (invite) return stack.call_send_answer(tid, a.status, nullptr);
                return stack.message_send_answer(tid, a.status, nullptr);
            };
            ASSERT_TRUE(source.send_to(stack.port(), text));
            std::unique_ptr<Event> e = next_event(stack);
            ASSERT_TRUE(e);
            if (a.how == Answer::kLateInvite) {
                EXPECT_NE(next_answer(answered, 100), "") << "the 100 Trying";
            }
            ASSERT_EQ(answer(e->tid), 0);
            EXPECT_NE(next_answer(answered, a.status), "");
            if (a.how == Answer::kLateInvite) {
                EXPECT_NE(next_answer(answered, a.status), "") << "its retransmission";
            }
            // A copy of the request: answered again from what was kept, or refused again as a new request.
            ASSERT_TRUE(source.send_to(stack.port(), text));
            if (a.how == Answer::kRefusal) {
                e = next_event(stack);
                ASSERT_TRUE(e);
                ASSERT_EQ(answer(e->tid), 0);
            }
            EXPECT_NE(next_answer(answered, a.status), "") << "the answer to the copy";

            // Whatever the stack sent is in the sockets' queues once it has stopped: nothing went elsewhere.
            stack.halt();
            for (LoopbackPeer* elsewhere : {&named_source, &named_other, v.at_other ? &source : &other}) {
                const std::string stray = elsewhere->receive(false);
                EXPECT_EQ(stray, "") << "an answer went to a socket it must not reach (port " << elsewhere->port()
                                     << ")";
            }
        }
    }
}

// The value of parameter `name` in the top Via of `text`: "" for a flag without value, nullopt when
// absent.
std::optional<std::string> via_param(const std::string& text, const std::string& name) {
    std::string line = header_line(text, "Via");
    if (line.empty()) return std::nullopt;
    line.erase(line.size() - 2);  // CRLF
    for (size_t at = line.find(';'); at != std::string::npos;) {
        const size_t end = line.find(';', at + 1);
        const std::string param =
            line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        const size_t eq = param.find('=');
        if (param.substr(0, eq) == name) return eq == std::string::npos ? "" : param.substr(eq + 1);
        at = end;
    }
    return std::nullopt;
}

// RFC 3581 4: under rport an answer's Via carries received, the source IP, even when the Via's host is
// that IP already, and rport the source port; without rport, received only when the host is another.
// Whichever way the answer leaves: on its transaction, refused statelessly, the stack's 100 Trying.
TEST(AnswerAddress, ReceivedUnderRportEvenWhenTheViaNamesTheSource) {
    const AnswerCase answers[] = {
        {"MESSAGE", Answer::kOnTransaction, 200},
        {"OPTIONS", Answer::kRefusal, 405},
        {"INVITE", Answer::kLateInvite, 200},
    };
    struct Case {
        const char* via;            // "{P}": the source port
        const char* want_received;  // nullptr: none
        bool want_rport;            // rport=<the source port>, else no rport
    };
    const Case vias[] = {
        {"127.0.0.1:{P};rport", "127.0.0.1", true},
        {"127.0.0.5:{P};rport", "127.0.0.1", true},
        {"127.0.0.1:{P}", nullptr, false},
        {"127.0.0.5:{P}", "127.0.0.1", false},
    };
    int n = 0;
    for (const AnswerCase& a : answers) {
        for (const Case& v : vias) {
            SCOPED_TRACE(std::string(a.method) + " answered " + std::to_string(a.status) + ", Via " + v.via);
            Stack stack{StackOptions()};
            ASSERT_EQ(stack.listen(Transport::kUdp, 0, "127.0.0.1"), 0);
            LoopbackPeer source;
            ASSERT_TRUE(source.ok());
            const std::string text =
                request(a.method, filled(v.via, source.port(), 0), "rv-" + std::to_string(++n), stack.port());
            ASSERT_TRUE(source.send_to(stack.port(), text));
            std::unique_ptr<Event> e = next_event(stack);
            ASSERT_TRUE(e);
            std::vector<std::string> got;
            if (a.how == Answer::kLateInvite) got.push_back(next_answer(source, 100));
            const int sent = a.how == Answer::kRefusal ? stack.message_send_refusal(e->tid, a.status, nullptr)
                             : a.how == Answer::kLateInvite
                                 ? stack.call_send_answer(e->tid, a.status, nullptr)
                                 : stack.message_send_answer(e->tid, a.status, nullptr);
            ASSERT_EQ(sent, 0);
            got.push_back(next_answer(source, a.status));
            for (const std::string& answer : got) {
                ASSERT_NE(answer, "");
                const std::optional<std::string> received = via_param(answer, "received");
                if (v.want_received) {
                    EXPECT_EQ(received, std::optional<std::string>(v.want_received)) << answer;
                } else {
                    EXPECT_EQ(received, std::nullopt) << answer;
                }
                const std::optional<std::string> rport = via_param(answer, "rport");
                if (v.want_rport) {
                    EXPECT_EQ(rport, std::optional<std::string>(std::to_string(source.port()))) << answer;
                } else {
                    EXPECT_EQ(rport, std::nullopt) << answer;
                }
            }
        }
    }
}

}  // namespace
}  // namespace sipstack
