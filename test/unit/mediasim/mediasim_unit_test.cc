// The media-server simulator's pieces: stream identity and names, the waits of GetMediaList, and the
// heartbeat loop against an in-process notification service with a real SIP dialog behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "heartbeat.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"
#include "sim_state.h"
#include "sip_agent.h"

namespace media_sim {
namespace {

using namespace std::chrono_literals;

// Each row feeds a Stream-ID and a Subject header to stream_id_from and gives the identity, name
// and hex name expected back. In the rows given, a stream: id names only device and channel, and
// the SSRC comes from the Subject. A playback: id carries its own SSRC into the name, and a
// download: id adds a trailing _1. With no Stream-ID the device is empty, so the name starts with
// an underscore.
TEST(MediasimNames, StreamIdentityFromHeaders) {
    struct {
        const char* stream_id;
        const char* subject;
        const char* device;
        const char* channel;
        const char* ssrc;
        bool download;
        const char* name;
        const char* hex;
    } cases[] = {
        {"stream:34020000001320000001:34020000001310000001", "34020000001310000001:0200000001,34020000002000000001:0",
         "34020000001320000001", "34020000001310000001", "0200000001", false,
         "34020000001320000001_34020000001310000001", "0BEBC201"},
        {"playback:D:C:1200000002", "C:1200000002,P:0", "D", "C", "1200000002", false, "D_C_1200000002", "47868C02"},
        {"download:D:C:1200000003", "C:1200000003,P:0", "D", "C", "1200000003", true, "D_C_1200000003_1", "47868C03"},
        // No Stream-ID: channel and SSRC from the Subject, no device.
        {"", "C:1200000004,P:0", "", "C", "1200000004", false, "_C_1200000004", "47868C04"},
        {"", "", "", "", "", false, "_", ""},
    };
    for (auto& c : cases) {
        // In the first row the Stream-ID has no SSRC part, so the expected 0200000001 can only
        // come from the first entry of the Subject, before its comma.
        const StreamId id = stream_id_from(c.stream_id, c.subject);
        EXPECT_EQ(id.device_id, c.device) << c.stream_id;
        EXPECT_EQ(id.channel_id, c.channel) << c.stream_id;
        EXPECT_EQ(id.ssrc, c.ssrc) << c.stream_id;
        EXPECT_EQ(id.download, c.download) << c.stream_id;
        // The expected names leave the SSRC out for a stream: id, giving
        // 34020000001320000001_34020000001310000001, while playback gives D_C_1200000002.
        EXPECT_EQ(stream_name(id), c.name) << c.stream_id;
        // hex_stream_name reads the SSRC text as a decimal number and prints it in upper-case hex.
        // For example, 0200000001 is 200000001, which is 0BEBC201, and 1200000002 is 47868C02.
        EXPECT_EQ(hex_stream_name(id.ssrc), c.hex) << c.stream_id;
    }
    // Short values are padded with zeros to eight hex digits: 255 is FF, shown as 000000FF.
    EXPECT_EQ(hex_stream_name("255"), "000000FF");
    // Zero and text with a non-digit both give an empty name instead of a number.
    EXPECT_EQ(hex_stream_name("0"), "");
    EXPECT_EQ(hex_stream_name("12a"), "");
    // A value wider than 32 bits keeps all its digits and is not cut to eight: 99999999999 is
    // 174876E7FF, ten hex digits.
    EXPECT_EQ(hex_stream_name("99999999999"), "174876E7FF");
}

// Builds the record of a dialog whose INVITE got a 200, with device D and channel C. The default
// SSRC has the hex name 0BEBC201, which the listing by hex name below relies on. The record has no
// packets yet, so it is not ready.
Stream answered(const std::string& call_id, const std::string& name, const std::string& ssrc = "0200000001") {
    Stream s;
    s.set_call_id(call_id);
    s.set_stream(name);
    s.set_hex_stream(hex_stream_name(ssrc));
    s.set_device_id("D");
    s.set_channel_id("C");
    s.set_ssrc(ssrc);
    s.set_state("answered");
    s.set_answer_status(200);
    return s;
}

// A stream is listed only after at least one packet, a blocked listing wakes on that packet, and
// ending the dialog removes the stream until another dialog under the same name gets media.
TEST(MediasimState, StreamIsListedOnlyOnceMediaArrivedAndWhileItLives) {
    SimState st;
    ASSERT_TRUE(st.add_stream(answered("c1", "D_C")));
    // add_stream refuses a second record under a Call-ID it already holds and returns false.
    EXPECT_FALSE(st.add_stream(answered("c1", "D_C"))) << "a Call-ID is one dialog";
    // A wait of 0 asks without blocking, and an answered stream with no packet is not listed.
    EXPECT_TRUE(st.ready_streams("D_C", 0).empty());

    // A waiting GetMediaList is answered when the first packet comes, not at the end of its wait.
    std::thread sender([&] {
        // The sleep makes sure ready_streams below is already blocked when the packet lands, so
        // the test measures a wake-up and not a stream that was ready from the start.
        std::this_thread::sleep_for(150ms);
        // Counting the first packet for c1 is what makes the stream ready and wakes the waiter.
        st.count_packet("c1", 100, 7, 96, "127.0.0.1:5000");
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Allows up to 10000 ms, but should return soon after the packet arrives about 150 ms in.
    auto got = st.ready_streams("D_C", 10000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    sender.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packets(), 1u);
    // At least 100 ms proves the call did block, and under 5 s proves it did not run out its full
    // ten-second wait.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    // The same stream is found by the hex form of its SSRC.
    EXPECT_EQ(st.ready_streams("0BEBC201", 0).size(), 1u) << "the hex name of single-port mode";
    EXPECT_EQ(st.ready_streams("", 0).size(), 1u) << "no name lists every stream with media";

    // A wait for a stream that never comes ends empty after about its length.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(st.ready_streams("D_X", 200).empty());
    // 190 rather than 200 ms leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 190ms);

    // The third argument is kept as the ended_by reason, which is read back below.
    st.end("c1", "closed", "bye");
    EXPECT_TRUE(st.ready_streams("D_C", 0).empty());
    EXPECT_TRUE(st.carried().empty());
    // A packet after the end is not counted; update still reaches the ended record and shows the
    // count stuck at 1.
    st.count_packet("c1", 100, 7, 96, "x");
    st.update("c1", [](Stream* s) {
        EXPECT_EQ(s->packets(), 1u) << "an ended dialog counts no more";
        EXPECT_EQ(s->ended_by(), "bye");
    });

    // The next dialog under the same name takes it over once its media flows.
    ASSERT_TRUE(st.add_stream(answered("c2", "D_C")));
    // The name moves to c2 as soon as c2 is added, before any media; ready_streams lists c2 only
    // after its packet.
    EXPECT_EQ(st.call_of("D_C"), "c2");
    st.count_packet("c2", 10, 8, 96, "y");
    got = st.ready_streams("D_C", 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].call_id(), "c2");
}

TEST(MediasimState, FaultsCountDownAndHistoryIsBounded) {
    // The argument bounds how many ended dialogs are kept. With 2, the five dialogs ended below
    // leave only e3 and e4.
    SimState st(2);
    Faults f;
    f.set_invite("error:486");
    // A fault with a count is handed out that many times and then no more: two INVITE faults, then
    // an empty string.
    f.set_invite_times(2);
    f.set_get_media_list_error(1008);
    f.set_get_media_list_times(1);
    st.set_faults(f);
    // take_invite_fault also fills bye_after; this test sets no BYE fault and does not check the
    // value.
    int bye_after = 0;
    EXPECT_EQ(st.take_invite_fault(&bye_after), "error:486");
    EXPECT_EQ(st.take_invite_fault(&bye_after), "error:486");
    EXPECT_EQ(st.take_invite_fault(&bye_after), "");
    // The GetMediaList error is given once, then 0 means no error.
    EXPECT_EQ(st.take_media_list_error(), 1008);
    EXPECT_EQ(st.take_media_list_error(), 0);
    // Clear drops the counts too, so the new faults hold only the INVITE setting.
    f.Clear();
    f.set_invite("ok");
    st.set_faults(f);
    // The setting "ok" is treated the same as no fault at all.
    EXPECT_EQ(st.take_invite_fault(&bye_after), "") << "\"ok\" is no fault";

    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(st.add_stream(answered("e" + std::to_string(i), "n")));
        st.end("e" + std::to_string(i), "closed", "bye");
    }
    ASSERT_TRUE(st.add_stream(answered("live", "n")));
    const State snap = st.snapshot();
    // Five dialogs ended and two were kept, plus the live one: three in all.
    ASSERT_EQ(snap.streams_size(), 3) << "two ended dialogs kept, and every live one";
    // Kept ended dialogs come in the order they ended, oldest kept first, with the live one after
    // them.
    EXPECT_EQ(snap.streams(0).call_id(), "e3");
    EXPECT_EQ(snap.streams(2).call_id(), "live");
    // live_streams counts only records that have not ended.
    EXPECT_EQ(st.live_streams(), 1u);
}

// The gateway's notification service as a test double: records heartbeats, closes what it is told to.
class FakeNotify : public jz::media::GbsMediaNotifyService {
public:
    // Records every heartbeat. For each reported media tuple whose SSRC equals close_ssrc, it
    // echoes the tuple back in the answer with close set, which the heartbeat test then sees end
    // in a BYE.
    void Heartbeat(google::protobuf::RpcController*, const jz::media::HeartbeatRequest* req,
                   jz::media::HeartbeatResponse* resp, google::protobuf::Closure* done) override {
        rpc::ClosureGuard g(done);
        // mu is taken because the RPC server runs this on its own thread while the test reads got
        // and sets close_ssrc.
        std::lock_guard<std::mutex> l(mu);
        got.push_back(*req);
        for (const auto& t : req->info().media()) {
            if (t.ssrc() != close_ssrc) continue;
            auto* r = resp->mutable_res()->add_media();
            *r->mutable_tuple() = t;
            r->set_close(true);
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return got.size();
    }
    jz::media::HeartbeatRequest last() {
        std::lock_guard<std::mutex> l(mu);
        // Called only once count() is above zero, because back() needs at least one request.
        return got.back();
    }
    std::mutex mu;
    std::vector<jz::media::HeartbeatRequest> got;
    std::string close_ssrc;
};

// Polls cond every 10 ms until it holds or limit passes, then checks once more so a condition that
// turns true at the deadline still counts. It is also used negatively, where a false result after
// the full wait is the expected outcome.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

std::string recv_text(int fd, int timeout_ms) {
    // Splits the timeout into seconds and microseconds: 3000 ms gives {3, 0}, and 250 ms would
    // give {0, 250000}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // On a timeout or an error, recv returns -1 and the caller gets an empty string, which then
    // fails the prefix checks.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Drives a whole heartbeat cycle. A real RPC server hosts FakeNotify, a SipAgent answers an INVITE
// sent by hand over UDP, and the Heartbeater reports that dialog until the answer asks for it to
// be closed.
TEST(MediasimHeartbeat, ReportsCarriedStreamsAndClosesWhatTheAnswerNames) {
    FakeNotify notify;
    rpc::Server server;
    // The server does not own notify, which lives on this stack frame for the whole test.
    ASSERT_EQ(server.add_service(&notify, rpc::ServiceOwnership::kServerDoesntOwnService), 0);
    ASSERT_EQ(server.start(0), 0);

    SimState st;
    st.set_pid(1234);
    AgentConfig ac;
    ac.t1_ms = 100;
    SipAgent agent(ac, &st);
    std::string err;
    // init must succeed before start; if it fails, err carries the reason.
    ASSERT_TRUE(agent.init(&err)) << err;
    agent.start();
    Heartbeater hb(&st, &agent, 100, 1000);
    hb.start();

    // The gateway's SIP side: one UDP socket, a dialog set up by hand.
    int sip = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{}, ms{};
    me.sin_family = ms.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &ms.sin_addr);
    ms.sin_port = htons(agent.port());
    // me still has port 0, so bind takes a free port. getsockname reads that port back for the Via
    // and Contact headers, where the agent sends its replies and the BYE.
    ASSERT_EQ(bind(sip, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t len = sizeof me;
    getsockname(sip, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string port = std::to_string(ntohs(me.sin_port));
    // The Stream-ID and Subject give device D1, channel C1 and SSRC 0200000009, which the first
    // heartbeat must report.
    const std::string invite =
        "INVITE sip:34020000002020000001@127.0.0.1:" + std::to_string(agent.port()) + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";rport;branch=z9hG4bKhb1\r\n"
        "From: <sip:34020000002000000001@3402000000>;tag=gw1\r\n"
        "To: <sip:34020000002020000001@3402000000>\r\n"
        "Call-ID: hbcall\r\nCSeq: 1 INVITE\r\n"
        "Contact: <sip:34020000002000000001@127.0.0.1:" + port + ">\r\n"
        "Stream-ID: stream:D1:C1\r\nSubject: C1:0200000009,34020000002000000001:0\r\nContent-Length: 0\r\n\r\n";
    sendto(sip, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&ms), sizeof ms);
    const std::string ok = recv_text(sip, 3000);
    // rfind from position 0 can only match at the start, so this is a prefix test on the status
    // line.
    ASSERT_EQ(ok.rfind("SIP/2.0 200", 0), 0u) << ok;
    const size_t tag = ok.find(";tag=");
    ASSERT_NE(tag, std::string::npos);
    // This tag, taken from the agent's answer, goes into the To header of the ACK and must come
    // back in the From header of the agent's BYE.
    const std::string to_tag = ok.substr(tag + 5, ok.find("\r\n", tag) - tag - 5);
    const std::string ack = "ACK sip:34020000002020000001@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";rport;branch=z9hG4bKhb2\r\n"
                            "From: <sip:34020000002000000001@3402000000>;tag=gw1\r\n"
                            "To: <sip:34020000002020000001@3402000000>;tag=" + to_tag + "\r\n"
                            "Call-ID: hbcall\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    // The ACK completes the dialog that the heartbeats will report.
    sendto(sip, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&ms), sizeof ms);

    // With no platform set, no heartbeat goes out, so the 300 ms wait is expected to end false.
    EXPECT_FALSE(eventually([&] { return notify.count() > 0; }, 300ms)) << "no gateway known yet";
    // Sets the sid reported in each heartbeat and the address of the fake server, whose real port
    // is read back from the server here.
    st.set_platform("ms-1", "127.0.0.1:" + std::to_string(server.listen_port()));
    hb.poke();
    ASSERT_TRUE(eventually([&] { return notify.count() > 0; }));
    auto req = notify.last();
    EXPECT_EQ(req.info().sys().sid(), "ms-1");
    EXPECT_EQ(req.info().sys().pid(), 1234);
    ASSERT_EQ(req.info().media_size(), 1);
    EXPECT_EQ(req.info().media(0).device_id(), "D1");
    EXPECT_EQ(req.info().media(0).channel_id(), "C1");
    EXPECT_EQ(req.info().media(0).ssrc(), "0200000009");
    EXPECT_FALSE(req.info().media(0).download());

    // A restarted server reports another pid.
    Faults f;
    // The pid in the faults replaces the one from set_pid in the report.
    f.set_pid(4242);
    st.set_faults(f);
    ASSERT_TRUE(eventually([&] { return notify.last().info().sys().pid() == 4242; }));

    // Paused: nothing goes out (one call may have been in flight).
    f.set_heartbeat_pause(true);
    st.set_faults(f);
    // Gives a heartbeat already under way time to finish before the count is taken.
    std::this_thread::sleep_for(150ms);
    const size_t paused_at = notify.count();
    std::this_thread::sleep_for(400ms);
    // One extra heartbeat is allowed in case it was in flight when the count was read.
    EXPECT_LE(notify.count(), paused_at + 1);
    f.set_heartbeat_pause(false);
    st.set_faults(f);

    // The answer closes the stream: our BYE comes, and later heartbeats no longer carry it.
    {
        // Locked because Heartbeat reads close_ssrc on the server thread.
        std::lock_guard<std::mutex> l(notify.mu);
        notify.close_ssrc = "0200000009";
    }
    // The next heartbeat's answer names this SSRC, so the agent ends the dialog and its BYE
    // arrives on the gateway socket.
    const std::string bye = recv_text(sip, 3000);
    // The BYE goes to the Contact of the INVITE, at the gateway socket's port.
    ASSERT_EQ(bye.rfind("BYE sip:34020000002000000001@127.0.0.1:" + port, 0), 0u) << bye;
    EXPECT_NE(bye.find("Call-ID: hbcall"), std::string::npos);
    EXPECT_NE(bye.find(";tag=" + to_tag), std::string::npos) << "From carries our tag";
    const size_t via_at = bye.find("Via: ");
    // The 200 to the BYE echoes the BYE's Via line, as a SIP response must, so the agent can match
    // it to its transaction.
    const std::string via = bye.substr(via_at, bye.find("\r\n", via_at) - via_at);
    const std::string bye_ok = "SIP/2.0 200 OK\r\n" + via + "\r\n"
                               "From: <sip:34020000002020000001@3402000000>;tag=" + to_tag + "\r\n"
                               "To: <sip:34020000002000000001@3402000000>;tag=gw1\r\n"
                               "Call-ID: hbcall\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
    sendto(sip, bye_ok.data(), bye_ok.size(), 0, reinterpret_cast<sockaddr*>(&ms), sizeof ms);
    // The stream counts as closed only once the agent has seen the 200 to its BYE.
    ASSERT_TRUE(eventually([&] {
        bool done = false;
        st.update("hbcall", [&](Stream* s) { done = s->bye_status() == 200; });
        return done;
    }));
    const State snap = st.snapshot();
    ASSERT_EQ(snap.streams_size(), 1);
    EXPECT_EQ(snap.streams(0).state(), "closed");
    // "close" marks an end asked for by a heartbeat answer, where the state test saw "bye".
    EXPECT_EQ(snap.streams(0).ended_by(), "close");
    ASSERT_GE(snap.closed_size(), 1);
    EXPECT_EQ(snap.closed(0).ssrc(), "0200000009");
    const size_t seen = notify.count();
    // Waiting for two more heartbeats makes sure at least one of them was built after the close
    // was recorded.
    ASSERT_TRUE(eventually([&] { return notify.count() >= seen + 2; }));
    EXPECT_EQ(notify.last().info().media_size(), 0);
    // snap was taken before these two waits, so at least two heartbeats had already succeeded at
    // that point.
    EXPECT_GE(snap.heartbeats().ok(), 2);

    // hb was given the agent when it was built, so it is stopped first.
    hb.stop();
    agent.stop();
    close(sip);
}

TEST(MediasimSip, TcpConnectionsPastTheBoundAreClosed) {
    SimState st;
    AgentConfig ac;
    // Only two TCP connections are allowed at once.
    ac.max_conns = 2;
    SipAgent agent(ac, &st);
    std::string err;
    ASSERT_TRUE(agent.init(&err)) << err;
    agent.start();
    sockaddr_in ms{};
    ms.sin_family = AF_INET;
    ms.sin_port = htons(agent.port());
    inet_pton(AF_INET, "127.0.0.1", &ms.sin_addr);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ms), sizeof ms), 0);
        fds.push_back(fd);
        // The pause lets each connection be accepted before the next one is made, so the third is
        // the one past the bound.
        std::this_thread::sleep_for(50ms);  // accepted in this order
    }
    // The third is closed by the agent (recv sees the end); the first two stay open (recv times out).
    auto closed = [&](int fd) {
        timeval tv{0, 300 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        return recv(fd, &c, 1, 0) == 0;
    };
    EXPECT_FALSE(closed(fds[0]));
    EXPECT_FALSE(closed(fds[1]));
    EXPECT_TRUE(closed(fds[2]));
    for (int fd : fds) close(fd);
    agent.stop();
}

}  // namespace
}  // namespace media_sim
