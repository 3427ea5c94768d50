// The media library on loopback: the websocket server with real clients, device channels and the
// passive RTP-over-TCP sender with a real peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mediakit/ini.h"
#include "mediakit/media_source.h"
#include "mediakit/notice.h"
#include "mediakit/websocket_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Polls cond every 5 ms until `ms` milliseconds pass, then checks it once more, so a condition met
// right at the deadline still counts. Returns whether it held.
bool wait_until(const std::function<bool()>& cond, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// SO_RCVTIMEO takes seconds and microseconds, so 3000 ms becomes {3, 0} and 1500 ms becomes {1,
// 500000}.
void set_read_timeout(tcp::socket& s, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// asio's blocking reads do not honour SO_RCVTIMEO: on the timeout's EAGAIN they poll without a
// bound. The raw reads below go to recv() itself, so a read that timed out fails (would_block)
// instead of hanging the test.
size_t recv_some(tcp::socket& s, void* buf, size_t n, boost::system::error_code& ec) {
    // Returns the bytes read with ec cleared. Zero bytes from recv means the peer closed, reported
    // as eof. An interrupted call is retried. Any other failure, such as the EAGAIN of an expired
    // receive timeout, comes back in ec with 0 bytes.
    for (;;) {
        const ssize_t got = ::recv(s.native_handle(), buf, n, 0);
        if (got > 0) {
            ec.clear();
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}

// Reads exactly n bytes. A failed recv_some adds 0 to `done`, and the loop checks ec before the
// next read, so an error or an early close yields false. With n == 0 nothing is read and the
// result is true.
bool recv_exact(tcp::socket& s, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    boost::system::error_code ec;
    for (size_t done = 0; done < n; done += recv_some(s, p + done, n - done, ec)) {
        if (ec) return false;
    }
    return !ec;
}

// A blocking websocket client with bounded reads.
struct Client {
    // Each client has its own io_context, which only close_frame's asynchronous reads run on.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // The TCP connect throws boost::system::system_error when nothing listens, which the stop test
    // relies on. A refused or failed websocket handshake returns false instead.
    bool connect(uint16_t port, const std::string& path) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        set_read_timeout(ws.next_layer(), 3000);
        websocket::response_type res;
        beast::error_code ec;
        ws.handshake(res, "127.0.0.1", path, ec);
        return !ec;
    }
    // Each message is sent as binary or text as asked. A write error gives false.
    bool send(const std::string& data, bool binary = true) {
        beast::error_code ec;
        ws.binary(binary);
        ws.write(asio::buffer(data), ec);
        return !ec;
    }
    // The server's close frame (code and reason) once it ends the connection; code 0 when the
    // connection ended without one or did not end within `ms`.
    websocket::close_reason close_frame(int ms = 3000) {
        beast::flat_buffer b;
        beast::error_code result;
        bool done = false;
        // Each completed read throws the message away and starts the next one, so data messages
        // before the close are skipped. The chain ends at the first error, which is
        // websocket::error::closed when a close frame arrived.
        std::function<void()> read_next = [&] {
            ws.async_read(b, [&](const beast::error_code& ec, size_t) {
                b.consume(b.size());
                if (ec) {
                    result = ec;
                    done = true;
                } else {
                    read_next();
                }
            });
        };
        read_next();
        io.restart();
        // run_for bounds the wait. restart is needed because the context may have run out of work
        // in an earlier call.
        io.run_for(std::chrono::milliseconds(ms));
        if (!done) {
            // Ends the pending read; its handler runs once more.
            beast::get_lowest_layer(ws).close();
            // Closing the socket makes the pending read fail. io.run then lets its handler finish
            // now, because the handler refers to b, result and done on this stack frame and must
            // not run after the return.
            io.restart();
            io.run();
            return websocket::close_reason();
        }
        // Any other error, such as eof or reset, means the connection ended without a close frame.
        // That is reported as an empty reason with code 0.
        return result == websocket::error::closed ? ws.reason() : websocket::close_reason();
    }
    // True when the server ended the connection (close frame or socket closed) within the timeout.
    bool ended() {
        beast::flat_buffer b;
        beast::error_code ec;
        ws.read(b, ec);
        // One blocking read. A message that arrives, or any other error, counts as not ended.
        return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::broken_pipe;
    }
};

// The header lines of a well-formed version-13 handshake. upgrade_head uses them by default, and a
// test passes other lines where it needs them.
const char kKeyAndVersion[] = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// The head (status line and header fields) of the answer to a raw upgrade request whose fields after
// Host, Upgrade and Connection are `fields`.
std::string upgrade_head(uint16_t port, const std::string& path, const std::string& fields = kKeyAndVersion) {
    // The request goes out on a plain socket, so handshakes that beast's client would not send can
    // be tried and the answer's head read as sent.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(s, 3000);
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + fields + "\r\n";
    asio::write(s, asio::buffer(req));
    std::string got;
    char buf[512];
    boost::system::error_code ec;
    // Reads until the blank line that ends the head, or until a read fails on a timeout or close.
    // In that case find gives npos, and substr returns whatever arrived.
    while (got.find("\r\n\r\n") == std::string::npos) {
        const size_t n = recv_some(s, buf, sizeof(buf), ec);
        if (ec) break;
        got.append(buf, n);
    }
    return got.substr(0, got.find("\r\n\r\n"));
}

// The status line of the answer to a raw upgrade request.
std::string upgrade_answer(uint16_t port, const std::string& path) {
    const std::string head = upgrade_head(port, path);
    return head.substr(0, head.find("\r\n"));
}

// Records what the server hands its sessions.
struct Recorder {
    // mu guards every field. Sessions write them from their poller threads while the test reads
    // them from its own, which is why each counter read takes the lock.
    std::mutex mu;
    std::vector<std::string> frames;
    int errors = 0;
    int managers = 0;
    int attached = 0;
    std::vector<std::string> paths;
    size_t count_frames() {
        std::lock_guard<std::mutex> l(mu);
        return frames.size();
    }
    int count_errors() {
        std::lock_guard<std::mutex> l(mu);
        return errors;
    }
};

class RecSession : public toolkit::Session {
public:
    explicit RecSession(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
    // Counts attachServer calls. The first server test expects exactly one, for its one accepted
    // connection.
    void attachServer(const toolkit::TcpServer&) override {
        std::lock_guard<std::mutex> l(r_->mu);
        ++r_->attached;
    }
    void onRecv(const std::string& payload) override {
        // Frames must be delivered on the session's own poller thread.
        EXPECT_TRUE(getPoller()->isCurrentThread());
        std::lock_guard<std::mutex> l(r_->mu);
        r_->frames.push_back(payload);
    }
    // Counts each connection's end. The tests expect exactly one onError per ended connection.
    void onError(const toolkit::SockException&) override {
        std::lock_guard<std::mutex> l(r_->mu);
        ++r_->errors;
    }
    // Counts manager ticks, which come at the kWebSocketManagerMs interval while a connection is
    // open.
    void onManager() override {
        std::lock_guard<std::mutex> l(r_->mu);
        ++r_->managers;
    }

private:
    std::shared_ptr<Recorder> r_;
};

class WebSocketServerTest : public ::testing::Test {
protected:
    // Manager ticks come every 50 ms, so tests that count ticks finish quickly. A test that needs
    // a byte budget sets its own after this.
    void SetUp() override {
        mediakit::setConfig(mediakit::Setting::kWebSocketManagerMs, "50");
        mediakit::setConfig(mediakit::Setting::kWebSocketBytesPerSecond, "0");
    }
    // Stops the server if one was started, then sets the four websocket settings to 2000, 32768,
    // 262144 and 4096, since setConfig values outlive the test.
    void TearDown() override {
        if (server) server->stop();
        mediakit::setConfig(mediakit::Setting::kWebSocketManagerMs, "2000");
        mediakit::setConfig(mediakit::Setting::kWebSocketBytesPerSecond, "32768");
        mediakit::setConfig(mediakit::Setting::kWebSocketBurstBytes, "262144");
        mediakit::setConfig(mediakit::Setting::kWebSocketMaxConnections, "4096");
    }
    void start() {
        server = std::make_shared<toolkit::TcpServer>();
        // Port 0 lets the system choose a free port, which getPort reads back. The creator expects
        // every peer to be loopback.
        server->start(0, "127.0.0.1", 16, [this](const mediakit::Parser& p, const toolkit::SockInfo& info) {
            EXPECT_EQ(info.peer_ip, "127.0.0.1");
            {
                std::lock_guard<std::mutex> l(rec->mu);
                // Url() is the path without its query: "/ok/1?q=2" is recorded as "/ok/1".
                rec->paths.push_back(p.Url());
            }
            // rfind(prefix, 0) == 0 tests for a prefix. A path starting with neither "/ok" nor
            // "/early" gets a null session, which the first test shows is answered with 404 Not
            // Found.
            const bool early = p.Url().rfind("/early", 0) == 0;
            if (p.Url().rfind("/ok", 0) != 0 && !early) return toolkit::Session::Ptr();
            auto s = std::make_shared<RecSession>(rec);
            // The session is kept so a test can shut it down later.
            sessions.push_back(s);
            // Shut down before the creator returns, as a session whose talk ends at once is.
            if (early) s->shutdown(toolkit::SockException(toolkit::SockException::kShutdown, "ended at once"));
            return toolkit::Session::Ptr(s);
        });
    }
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<RecSession>> sessions;  // touched on pollers before the test reads it
    toolkit::TcpServer::Ptr server;
};

TEST_F(WebSocketServerTest, RefusesWhatTheCreatorRefusesAndPassesFramesWhole) {
    start();
    Client refused;
    // The creator refuses "/nope", so the handshake fails. The raw request that follows shows the
    // status of that refusal.
    EXPECT_FALSE(refused.connect(server->getPort(), "/nope?x=1"));
    EXPECT_EQ(upgrade_answer(server->getPort(), "/nope/again"), "HTTP/1.1 404 Not Found");

    Client c;
    ASSERT_TRUE(c.connect(server->getPort(), "/ok/1?q=2"));
    // Sizes of 1, 1000 and 65536 bytes. Each must arrive as a single onRecv payload, the 64 KiB
    // one included.
    const std::vector<std::string> sent = {std::string(1, 'a'), std::string(1000, '\xd5'), std::string(65536, 'z')};
    for (const auto& s : sent) ASSERT_TRUE(c.send(s));
    ASSERT_TRUE(c.send("text frame", false));
    // A ping in between is answered by the server and not handed to the session.
    c.ws.ping({});
    // Four payloads are expected, three binary and one text, and none for the ping sent after
    // them.
    ASSERT_TRUE(wait_until([&] { return rec->count_frames() == 4; }));
    std::lock_guard<std::mutex> l(rec->mu);
    EXPECT_EQ(rec->frames[0], sent[0]);
    EXPECT_EQ(rec->frames[1], sent[1]);
    EXPECT_EQ(rec->frames[2], sent[2]);
    EXPECT_EQ(rec->frames[3], "text frame");
    // The query never reaches the recorded path, and only "/ok/1" was attached.
    EXPECT_EQ(rec->paths, (std::vector<std::string>{"/nope", "/nope/again", "/ok/1"}));
    EXPECT_EQ(rec->attached, 1);
}

// Only a version-13 handshake reaches the creator: another version gets 426 naming 13 (RFC 6455 4.4),
// a request that is no handshake at all 400; neither makes a session.
TEST_F(WebSocketServerTest, HandshakesTheServerCannotCompleteAreRefusedBeforeTheCreator) {
    start();
    const struct {
        const char* name;
        std::string fields;
        const char* status;
    } cases[] = {
        {"version 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
         "HTTP/1.1 426 Upgrade Required"},
        {"version 14", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 14\r\n",
         "HTTP/1.1 426 Upgrade Required"},
        {"no version", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 400 Bad Request"},
        {"no key", "Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = upgrade_head(server->getPort(), "/ok/versions", c.fields);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status);
        // The head has its final CRLF cut off, so one is added to let the last header line match
        // too. A 426 answer must carry "Sec-WebSocket-Version: 13", and a 400 must not.
        const bool names_13 = (head + "\r\n").find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos;
        EXPECT_EQ(names_13, std::string(c.status).find("426") != std::string::npos) << head;
    }
    // The same path with the default fields upgrades, and it is the only path the creator
    // recorded.
    EXPECT_EQ(upgrade_answer(server->getPort(), "/ok/versions"), "HTTP/1.1 101 Switching Protocols");
    std::lock_guard<std::mutex> l(rec->mu);
    EXPECT_EQ(rec->paths, std::vector<std::string>{"/ok/versions"}) << "the creator saw only the valid handshake";
}

// A session's shutdown ends its connection with a close frame that carries the reason (cut to the
// 123 bytes a close frame holds, never inside a UTF-8 character), also when the session was shut down
// inside the creator; a server stop says it is going away.
TEST_F(WebSocketServerTest, CloseFramesCarryTheReason) {
    start();
    // 121 'x' plus two two-byte characters is 125 bytes, two over the limit. Cutting at 123 ends
    // right after the first "é", so the first character goes whole and none of the second is sent.
    const std::string long_reason = std::string(121, 'x') + "\xc3\xa9\xc3\xa9";  // 121 + two 2-byte characters
    const struct {
        const char* name;
        std::string reason;
        std::string sent;
    } cases[] = {
        {"short", "device hung up", "device hung up"},
        {"long", long_reason, long_reason.substr(0, 123)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        ASSERT_TRUE(client.connect(server->getPort(), "/ok/reason"));
        // Waiting for the server to count the connection ensures sessions.back() is this client's
        // session.
        ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 1; }));
        sessions.back()->shutdown(toolkit::SockException(toolkit::SockException::kShutdown, c.reason));
        const auto frame = client.close_frame();
        EXPECT_EQ(frame.code, websocket::close_code::normal);
        EXPECT_EQ(std::string(frame.reason.data(), frame.reason.size()), c.sent);
        // Each connection is counted out before the next case begins.
        ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 0; }));
    }
    {
        SCOPED_TRACE("shut down inside the creator");
        Client client;
        // The "/early" creator shuts its session down before returning. The client still completes
        // the handshake, then receives the close frame with that reason.
        ASSERT_TRUE(client.connect(server->getPort(), "/early")) << "the handshake completes first";
        const auto frame = client.close_frame();
        EXPECT_EQ(frame.code, websocket::close_code::normal);
        EXPECT_EQ(std::string(frame.reason.data(), frame.reason.size()), "ended at once");
        ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 0; }));
    }
    Client last;
    ASSERT_TRUE(last.connect(server->getPort(), "/ok/last"));
    ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 1; }));
    // stop runs on another thread because it returns only once every connection has ended. This
    // one ends only after the client here reads the close frame and answers it.
    std::thread stopper([&] { server->stop(); });
    const auto frame = last.close_frame();
    stopper.join();
    EXPECT_EQ(frame.code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(frame.reason.data(), frame.reason.size()), "server stopped");
    // Four connections ended: the two reason cases, "/early" and the one ended by the stop.
    EXPECT_EQ(rec->count_errors(), 4);
}

TEST_F(WebSocketServerTest, ManagerTicksWhileOpenAndEndOnClientCloseCallsOnErrorOnce) {
    start();
    Client c;
    ASSERT_TRUE(c.connect(server->getPort(), "/ok"));
    // At the 50 ms interval, three ticks show that the manager runs while the connection is open.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(rec->mu);
        return rec->managers >= 3;
    }));
    // This time the client starts the close.
    c.ws.close(websocket::close_code::normal);
    ASSERT_TRUE(wait_until([&] { return rec->count_errors() == 1; }));
    int managers_at_end;
    {
        std::lock_guard<std::mutex> l(rec->mu);
        managers_at_end = rec->managers;
    }
    // 200 ms is four tick intervals, and no tick may come in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> l(rec->mu);
    EXPECT_EQ(rec->managers, managers_at_end) << "no tick after the end";
    EXPECT_EQ(rec->errors, 1);
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(WebSocketServerTest, BadFramesCloseOnlyTheirOwnConnection) {
    struct Case {
        const char* name;
        std::function<void(Client&)> offend;
    };
    // 65537 bytes is one byte over the 65536 that the first server test saw accepted.
    const Case cases[] = {
        {"message over 64 KiB", [](Client& c) { c.send(std::string(65537, 'x')); }},
        {"reserved opcode",
         [](Client& c) {
             // FIN + opcode 3, masked, empty payload: not a frame type websocket defines.
             const unsigned char frame[] = {0x83, 0x80, 1, 2, 3, 4};
             // Written on the TCP socket beneath the stream, so these bytes go out as they are,
             // past beast's framing.
             asio::write(c.ws.next_layer(), asio::buffer(frame, sizeof(frame)));
         }},
    };
    start();
    Client bystander;
    // The bystander stays connected through both cases and must still deliver a frame after each
    // offender is closed.
    ASSERT_TRUE(bystander.connect(server->getPort(), "/ok/bystander"));
    int errors = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Client c;
        ASSERT_TRUE(c.connect(server->getPort(), "/ok/offender"));
        cs.offend(c);
        EXPECT_TRUE(c.ended());
        ++errors;
        // `errors` counts over all cases, one per closed offender.
        EXPECT_TRUE(wait_until([&] { return rec->count_errors() == errors; }));
        const size_t before = rec->count_frames();
        ASSERT_TRUE(bystander.send("still here"));
        EXPECT_TRUE(wait_until([&] { return rec->count_frames() == before + 1; }));
    }
}

TEST_F(WebSocketServerTest, ByteBudgetClosesAConnectionThatSendsTooMuch) {
    // An allowance of 1000 bytes per second with a burst of 65536.
    mediakit::setConfig(mediakit::Setting::kWebSocketBytesPerSecond, "1000");
    mediakit::setConfig(mediakit::Setting::kWebSocketBurstBytes, "65536");
    start();
    Client within;
    ASSERT_TRUE(within.connect(server->getPort(), "/ok/within"));
    // 30000 bytes here and 40000 on `over` add up to 70000, over 65536, yet both pass, so each
    // connection has its own budget.
    ASSERT_TRUE(within.send(std::string(30000, 'a')));
    Client over;
    ASSERT_TRUE(over.connect(server->getPort(), "/ok/over"));
    ASSERT_TRUE(over.send(std::string(40000, 'a')));
    // The second 40000 brings `over` to 80000, past the burst plus the little refilled at 1000
    // bytes a second. The write's result goes unchecked, as the server may close before it
    // completes.
    over.send(std::string(40000, 'b'));
    EXPECT_TRUE(over.ended());
    ASSERT_TRUE(wait_until([&] { return rec->count_errors() == 1; }));
    // The two payloads are within's 30000 and over's first 40000.
    EXPECT_EQ(rec->count_frames(), 2u) << "the message over the budget is not handed on";
    ASSERT_TRUE(within.send(std::string(100, 'c')));
    EXPECT_TRUE(wait_until([&] { return rec->count_frames() == 3; }));
}

TEST_F(WebSocketServerTest, SessionShutdownAndServerStopEndConnections) {
    start();
    Client a, b;
    ASSERT_TRUE(a.connect(server->getPort(), "/ok/a"));
    ASSERT_TRUE(b.connect(server->getPort(), "/ok/b"));
    // a's handshake completes before b connects, so sessions[0] belongs to a once both are
    // counted.
    ASSERT_TRUE(wait_until([&] { return sessions.size() == 2 && server->connectionCount() == 2; }));
    sessions[0]->shutdown();
    EXPECT_TRUE(a.ended());
    ASSERT_TRUE(wait_until([&] { return rec->count_errors() == 1; }));
    // b reads, as a client does, so it answers the close frame of the stop.
    bool b_ended = false;
    // stop waits for every connection to end, and b ends only after it reads the stop's close
    // frame. A reader thread does that read while stop blocks this one.
    std::thread reader([&] { b_ended = b.ended(); });
    server->stop();
    EXPECT_EQ(rec->count_errors(), 2) << "stop returns after every connection ended";
    reader.join();
    EXPECT_TRUE(b_ended);
    Client late;
    // After stop nothing listens on the port, so the TCP connect throws.
    EXPECT_THROW(late.connect(server->getPort(), "/ok/late"), boost::system::system_error);
}

TEST_F(WebSocketServerTest, ConnectionsBeyondTheBoundAreClosedOnArrival) {
    mediakit::setConfig(mediakit::Setting::kWebSocketMaxConnections, "2");
    start();
    Client upgraded;
    ASSERT_TRUE(upgraded.connect(server->getPort(), "/ok/a"));
    // A connection that never sends its request holds a place too.
    asio::io_context io;
    // This TCP connection never sends its request.
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->getPort()));
    ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 2; }));

    tcp::socket extra(io);
    extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->getPort()));
    set_read_timeout(extra, 3000);
    char byte;
    boost::system::error_code ec;
    // The extra connection is closed by the server, so its first read ends in eof or reset, not
    // data or a timeout.
    recv_some(extra, &byte, 1, ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // refusedCount counts the connection turned away, and connectionCount still holds the two
    // places.
    EXPECT_EQ(server->refusedCount(), 1u);
    EXPECT_EQ(server->connectionCount(), 2u);

    // The connections it holds are served as before, and a freed place is taken again.
    ASSERT_TRUE(upgraded.send("held"));
    ASSERT_TRUE(wait_until([&] { return rec->count_frames() == 1; }));
    // Closing the silent connection frees a place, so `next` is accepted and refusedCount stays at
    // 1.
    silent.close();
    ASSERT_TRUE(wait_until([&] { return server->connectionCount() == 1; }));
    Client next;
    EXPECT_TRUE(next.connect(server->getPort(), "/ok/b"));
    EXPECT_EQ(server->refusedCount(), 1u);
}

TEST(TcpServerStart, PortInUseThrows) {
    auto first = std::make_shared<toolkit::TcpServer>();
    first->start(0, "127.0.0.1", 4, [](const mediakit::Parser&, const toolkit::SockInfo&) { return nullptr; });
    auto second = std::make_shared<toolkit::TcpServer>();
    // Starting a second server on a port already bound throws.
    EXPECT_THROW(second->start(first->getPort(), "127.0.0.1", 4,
                               [](const mediakit::Parser&, const toolkit::SockInfo&) { return nullptr; }),
                 std::exception);
    first->stop();
}

// ---------------------------------------------------------------------------------------------------
// Device channels and RTP senders

struct SourceEvents {
    // mu guards changes and none_reader, which notice callbacks write from other threads.
    std::mutex mu;
    std::vector<std::string> changes;  // "+schema/app/stream" or "-..."
    int none_reader = 0;
    SourceEvents() {
        // Both listeners are registered with this object as their tag, and the destructor removes
        // them by that tag. A callback therefore never runs after the members it writes are gone.
        // Each media change adds "+" or "-", then schema/app/stream.
        toolkit::NoticeCenter::Instance().addListener<mediakit::Broadcast::MediaChangedFn>(
            this, mediakit::Broadcast::kBroadcastMediaChanged, [this](bool regist, mediakit::MediaSource& s) {
                std::lock_guard<std::mutex> l(mu);
                changes.push_back((regist ? "+" : "-") + s.getSchema() + "/" + s.getApp() + "/" + s.getId());
            });
        toolkit::NoticeCenter::Instance().addListener<mediakit::Broadcast::StreamNoneReaderFn>(
            this, mediakit::Broadcast::kBroadcastStreamNoneReader, [this](mediakit::MediaSource&) {
                std::lock_guard<std::mutex> l(mu);
                ++none_reader;
            });
    }
    ~SourceEvents() { toolkit::NoticeCenter::Instance().delListener(this); }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(mu);
        return changes;
    }
};

// A channel with an empty vhost, app "talk", the given stream and one G.711 A-law audio track. The
// first DevChannel test shows it registers only on its first audio.
mediakit::DevChannel::Ptr make_channel(const std::string& stream) {
    mediakit::ProtocolOption opt;
    auto ch = std::make_shared<mediakit::DevChannel>(mediakit::MediaTuple{"", "talk", stream}, 0.0f, opt);
    EXPECT_TRUE(ch->initAudio({mediakit::CodecId::G711A, 1, 8, 8000}));
    ch->addTrackCompleted();
    return ch;
}

uint16_t start_sender(const mediakit::MediaSource::Ptr& src, const std::string& ssrc, uint32_t delay_ms = 30000,
                      const std::vector<std::string>& peer_ips = {},
                      std::function<void(bool)> on_peer = nullptr) {
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.ssrc = ssrc;
    args.close_delay_ms = delay_ms;
    args.peer_ips = peer_ips;
    args.on_peer = std::move(on_peer);
    uint16_t port = 0;
    bool called = false;
    // startSendRtp runs on the source's own poller through sync. `called` confirms the callback
    // ran before sync returned, since port and called are locals captured by reference.
    src->getOwnerPoller()->sync([&] {
        src->startSendRtp(args, [&](uint16_t p, const toolkit::SockException& e) {
            called = true;
            port = e ? 0 : p;
        });
    });
    EXPECT_TRUE(called) << "the callback ran before startSendRtp returned";
    return port;
}

// Reads framed RTP until `payload_bytes` of payload arrived; returns the packets' (seq, ts, ssrc, pt)
// checks through gtest and the joined payload. Timestamps run on by the samples before, or further
// on a talkspurt's first packet (marker), should the feeding thread have been held up.
std::string read_rtp(tcp::socket& s, size_t payload_bytes, uint32_t want_ssrc) {
    std::string joined;
    int prev_seq = -1;
    uint32_t prev_ts = 0;
    size_t prev_len = 0;
    // Loops until enough payload has arrived or a read fails.
    while (joined.size() < payload_bytes) {
        unsigned char len2[2];
        // Each packet is preceded by its length in two big-endian bytes (RFC 4571 framing). For
        // example, {0x00, 0xac} announces 172 bytes: a 12-byte header and 160 of payload.
        if (!recv_exact(s, len2, sizeof(len2))) break;
        std::string pkt((len2[0] << 8) | len2[1], '\0');
        // A failed read, or a packet shorter than the fixed 12-byte RTP header, ends the loop and
        // returns what was joined so far.
        if (!recv_exact(s, pkt.data(), pkt.size()) || pkt.size() < 12) break;
        auto u = [&](int i) { return static_cast<uint8_t>(pkt[i]); };
        // The low seven bits of byte 1 are the payload type, and 8 is PCMA in the RTP audio/video
        // profile. The high bit is the marker tested below.
        EXPECT_EQ(u(1) & 0x7f, 8);
        // Sequence number, timestamp and SSRC are big-endian at bytes 2-3, 4-7 and 8-11.
        const int seq = (u(2) << 8) | u(3);
        const uint32_t ts = (uint32_t(u(4)) << 24) | (uint32_t(u(5)) << 16) | (uint32_t(u(6)) << 8) | u(7);
        const uint32_t ssrc = (uint32_t(u(8)) << 24) | (uint32_t(u(9)) << 16) | (uint32_t(u(10)) << 8) | u(11);
        EXPECT_EQ(ssrc, want_ssrc);
        if (prev_seq >= 0) {
            // The sequence wraps at 16 bits, so 65535 is followed by 0.
            EXPECT_EQ(seq, (prev_seq + 1) & 0xffff);
            if (u(1) & 0x80) {
                // G.711 has one byte per sample, so 160 bytes at ts 1000 require 1160 next. A
                // marked packet may only be further on. The signed difference keeps that check
                // right across a 32-bit wrap.
                EXPECT_GT(static_cast<int32_t>(ts - (prev_ts + prev_len)), 0);
            } else {
                EXPECT_EQ(ts, prev_ts + prev_len);
            }
        }
        prev_seq = seq;
        prev_ts = ts;
        prev_len = pkt.size() - 12;
        joined += pkt.substr(12);
    }
    return joined;
}

// A sender drops the audio fed before its accept ran, and a busy machine may run that accept late.
// Feeds `ch` one-byte frames until one reaches `peer` (the sender writes at once on its own poller
// thread, so after each feed the byte is either with the peer or was dropped) and reads it: every
// frame fed after this reaches the peer.
bool until_served(const mediakit::DevChannel::Ptr& ch, tcp::socket& peer, uint32_t ssrc) {
    // Gives up after 5 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        // Feeding on the channel's poller through sync means the sender has written or dropped the
        // byte by the time sync returns.
        ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
        pollfd p{peer.native_handle(), POLLIN, 0};
        // Waits 20 ms for the byte. Once data arrives, it must be exactly the one fed payload
        // "\xd5".
        if (::poll(&p, 1, 20) == 1) return read_rtp(peer, 1, ssrc) == "\xd5";
    }
    return false;
}

TEST(DevChannel, RegistersOnFirstAudioAndItsSenderCarriesTheAudio) {
    SourceEvents events;
    auto ch = make_channel("unit1");
    // Nothing is registered before the first audio.
    EXPECT_EQ(mediakit::MediaSource::find("", "talk", "unit1"), nullptr) << "not registered before audio";
    ch->getOwnerPoller()->sync([&] { ch->inputAudio(std::string(1000, '\xd5').data(), 1000, 0); });
    auto src = mediakit::MediaSource::find("", "talk", "unit1");
    ASSERT_EQ(src, ch);
    // The source is found under the rtsp schema, not under rtmp.
    EXPECT_EQ(mediakit::MediaSource::find("rtsp", "", "talk", "unit1"), ch);
    EXPECT_EQ(mediakit::MediaSource::find("rtmp", "", "talk", "unit1"), nullptr);

    // The SSRC is decimal text, so "0100000001" reaches the wire as 100000001.
    const uint16_t port = start_sender(src, "0100000001");
    ASSERT_NE(port, 0);
    asio::io_context io;
    tcp::socket peer(io);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(peer, 3000);
    ASSERT_TRUE(until_served(ch, peer, 100000001u));
    // The sender counts as the channel's one reader.
    EXPECT_EQ(ch->totalReaderCount(), 1u);
    boost::system::error_code ec;

    std::string audio;
    // Twenty 160-byte frames, each filled with its own index, so a lost, repeated or reordered
    // frame changes the joined payload.
    for (int i = 0; i < 20; ++i) audio += std::string(160, static_cast<char>(i));
    for (int i = 0; i < 20; ++i) {
        ch->getOwnerPoller()->sync([&] { ch->inputAudio(audio.data() + i * 160, 160, 0); });
    }
    EXPECT_EQ(read_rtp(peer, audio.size(), 100000001u), audio);

    // Dropping both references ends the source, and with it the peer's connection.
    ch.reset();
    src.reset();
    // The source is gone: the peer's connection is closed.
    char byte;
    recv_some(peer, &byte, 1, ec);
    EXPECT_EQ(ec, asio::error::eof);
    // One registration on the first audio and one unregistration at the end, both under rtsp.
    EXPECT_EQ(events.get(), (std::vector<std::string>{"+rtsp/talk/unit1", "-rtsp/talk/unit1"}));
}

TEST(DevChannel, SenderNobodyConnectsToEndsAfterTheCloseDelay) {
    SourceEvents events;
    auto ch = make_channel("unit2");
    ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
    // With a 100 ms close delay and nobody connecting, the sender ends. The reader count falls to
    // 0 and a single none-reader broadcast follows.
    ASSERT_NE(start_sender(ch, "1", 100), 0);
    EXPECT_EQ(ch->totalReaderCount(), 1u);
    ASSERT_TRUE(wait_until([&] { return ch->totalReaderCount() == 0; }));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(events.mu);
        return events.none_reader == 1;
    }));
}

TEST(DevChannel, UnsupportedSenderArgumentsFailInTheCallback) {
    auto ch = make_channel("unit3");
    ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
    struct Case {
        const char* name;
        std::function<void(mediakit::MediaSourceEvent::SendRtpArgs&)> edit;
    };
    // The cases: UDP, active mode, PS packaging, an SSRC that is not a number, one over 32 bits
    // (9999999999 > 4294967295), and a peer list holding a host name.
    const Case cases[] = {
        {"udp", [](auto& a) { a.is_udp = true; }},
        {"active", [](auto& a) { a.passive = false; }},
        {"ps", [](auto& a) { a.use_ps = true; }},
        {"ssrc not a number", [](auto& a) { a.ssrc = "abc"; }},
        {"ssrc over 32 bits", [](auto& a) { a.ssrc = "9999999999"; }},
        {"peer address not an address", [](auto& a) { a.peer_ips = {"127.0.0.1", "device.example"}; }},
    };
    for (const auto& c : cases) {
        mediakit::MediaSourceEvent::SendRtpArgs args;
        args.ssrc = "1234";
        c.edit(args);
        // port starts at 1, so 0 shows the callback wrote it.
        uint16_t port = 1;
        bool failed = false;
        ch->startSendRtp(args, [&](uint16_t p, const toolkit::SockException& e) {
            port = p;
            failed = static_cast<bool>(e);
        });
        EXPECT_EQ(port, 0) << c.name;
        EXPECT_TRUE(failed) << c.name;
    }
    // No failed attempt leaves a sender behind.
    EXPECT_EQ(ch->totalReaderCount(), 0u);
    // A channel whose option disables audio refuses an audio track.
    mediakit::DevChannel plain_option({"", "talk", "x"}, 0, [] {
        mediakit::ProtocolOption o;
        o.enable_audio = false;
        return o;
    }());
    EXPECT_FALSE(plain_option.initAudio({mediakit::CodecId::G711A, 1, 8, 8000}));
}

// A connection from `from` to the sender's port on 127.0.0.1.
std::unique_ptr<tcp::socket> connect_from(asio::io_context& io, const std::string& from, uint16_t port) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(*s, 3000);
    return s;
}

// Whether the sender closed that connection without sending a byte.
bool closed_unserved(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    recv_some(s, &byte, 1, ec);
    // True only when the very first read ends in eof or reset, with no byte received.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Whether the sender closed that connection, after whatever it had sent on it.
bool closed_after_its_audio(tcp::socket& s) {
    // Reads and discards until a read fails, then tells whether that failure was a close rather
    // than a timeout.
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) recv_some(s, buf, sizeof(buf), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(DevChannel, SenderTakesPeersOnlyFromTheAllowedAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> allowed;
        std::vector<std::string> refused_from;
        std::string served_from;
    };
    const Case cases[] = {
        {"one address", {"127.0.0.1"}, {"127.0.0.2", "127.0.0.3"}, "127.0.0.1"},
        {"two addresses: the second one", {"127.0.0.1", "127.0.0.3"}, {"127.0.0.2"}, "127.0.0.3"},
        {"an IPv4-mapped allowed address", {"::ffff:127.0.0.2"}, {"127.0.0.1"}, "127.0.0.2"},
        {"none given: anyone", {}, {}, "127.0.0.4"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own stream name, because a channel with a name already registered
        // replaces that source (see the last test).
        auto ch = make_channel("unit6-" + std::to_string(++n));
        ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
        const uint16_t port = start_sender(ch, "66", 30000, c.allowed);
        ASSERT_NE(port, 0);
        asio::io_context io;
        // Other addresses of this host connect first: each is closed without a byte.
        for (const auto& from : c.refused_from) {
            auto rogue = connect_from(io, from, port);
            EXPECT_TRUE(closed_unserved(*rogue)) << from;
        }
        // Refused connections do not end the sender.
        EXPECT_EQ(ch->totalReaderCount(), 1u) << "the sender still waits for its peer";
        // A peer at an allowed address is taken and served.
        auto peer = connect_from(io, c.served_from, port);
        ASSERT_TRUE(until_served(ch, *peer, 66u));
        const std::string audio(320, 'p');
        ch->getOwnerPoller()->sync([&] { ch->inputAudio(audio.data(), 320, 0); });
        EXPECT_EQ(read_rtp(*peer, audio.size(), 66u), audio);
        // While it is served, a connection from elsewhere still gets nothing and leaves it in place.
        for (const auto& from : c.refused_from) {
            auto rogue = connect_from(io, from, port);
            EXPECT_TRUE(closed_unserved(*rogue)) << from;
        }
        ch->getOwnerPoller()->sync([&] { ch->inputAudio(audio.data(), 320, 0); });
        // A second block of 320 bytes still reaches the same peer.
        EXPECT_EQ(read_rtp(*peer, audio.size(), 66u), audio);
    }
}

// Peers come and go while the sender lives: one at a time, the latest connection served, and the
// sender ends only when nobody came back within the close delay.
TEST(DevChannel, PeerThatGoesComesBackAndANewConnectionTakesOver) {
    auto ch = make_channel("unit7");
    ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
    std::mutex mu;
    std::vector<bool> reports;
    auto reported = [&] {
        std::lock_guard<std::mutex> l(mu);
        return reports;
    };
    // on_peer gets true when a peer is taken and false when it is lost. The close delay is 1500
    // ms.
    const uint16_t port = start_sender(ch, "88", 1500, {"127.0.0.1"}, [&](bool up) {
        std::lock_guard<std::mutex> l(mu);
        reports.push_back(up);
    });
    ASSERT_NE(port, 0);
    asio::io_context io;
    auto first = connect_from(io, "127.0.0.1", port);
    ASSERT_TRUE(until_served(ch, *first, 88u));
    EXPECT_EQ(reported(), std::vector<bool>{true});

    // A second connection replaces the first, which is closed; the audio goes to the second.
    auto second = connect_from(io, "127.0.0.1", port);
    ASSERT_TRUE(until_served(ch, *second, 88u));
    // The replaced connection is closed after whatever it had received.
    EXPECT_TRUE(closed_after_its_audio(*first));
    EXPECT_EQ(reported(), std::vector<bool>{true}) << "a replacement is no loss";
    EXPECT_EQ(ch->totalReaderCount(), 1u);

    // The peer goes: the sender waits, and the peer that comes back gets the audio again.
    second->close();
    // The peer's close is reported as a loss.
    ASSERT_TRUE(wait_until([&] { return reported().size() == 2; }));
    EXPECT_EQ(reported(), (std::vector<bool>{true, false}));
    EXPECT_EQ(ch->totalReaderCount(), 1u) << "the sender outlives its peer";
    auto back = connect_from(io, "127.0.0.1", port);
    ASSERT_TRUE(until_served(ch, *back, 88u));
    const std::string audio(480, 'r');
    ch->getOwnerPoller()->sync([&] { ch->inputAudio(audio.data(), 480, 0); });
    EXPECT_EQ(read_rtp(*back, audio.size(), 88u), audio);
    // A peer coming back is reported with true again.
    EXPECT_EQ(reported(), (std::vector<bool>{true, false, true}));

    // Gone again and nobody comes back within the close delay: the sender ends.
    back->close();
    // Nobody comes back within the 1500 ms delay, so the sender ends after a false report, and the
    // port has no listener.
    ASSERT_TRUE(wait_until([&] { return ch->totalReaderCount() == 0; }));
    EXPECT_EQ(reported(), (std::vector<bool>{true, false, true, false}));
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "nobody listens after the end";
}

TEST(DevChannel, SendersPerSourceAreBounded) {
    // The limit is set to 2 here and put back to 8 at the end.
    mediakit::setConfig(mediakit::Setting::kRtpMaxSendersPerSource, "2");
    auto ch = make_channel("unit5");
    ch->getOwnerPoller()->sync([&] { ch->inputAudio("\xd5", 1, 0); });
    EXPECT_NE(start_sender(ch, "1"), 0);
    EXPECT_NE(start_sender(ch, "2"), 0);
    // A third sender is refused with port 0.
    EXPECT_EQ(start_sender(ch, "3"), 0) << "a third sender is refused";
    EXPECT_EQ(ch->totalReaderCount(), 2u);
    EXPECT_TRUE(ch->stopSendRtp("1"));
    EXPECT_NE(start_sender(ch, "4"), 0) << "a stopped sender frees its place";
    mediakit::setConfig(mediakit::Setting::kRtpMaxSendersPerSource, "8");
}

TEST(DevChannel, ReplacementTakesOverSendersAndTheOldOneLeavesItInPlace) {
    SourceEvents events;
    auto first = make_channel("unit4");
    first->getOwnerPoller()->sync([&] { first->inputAudio("\xd5", 1, 0); });
    const uint16_t port = start_sender(first, "77");
    asio::io_context io;
    tcp::socket peer(io);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(peer, 3000);
    ASSERT_TRUE(until_served(first, peer, 77u));

    auto second = make_channel("unit4");
    second->getOwnerPoller()->sync([&] { second->inputAudio("\xd5", 1, 0); });
    // The second channel, with the same name, takes the registration.
    EXPECT_EQ(mediakit::MediaSource::find("", "talk", "unit4"), second);
    // The running sender moves to the successor, and the old channel's reader count drops to 0.
    EXPECT_EQ(second->totalReaderCount(), 1u);
    EXPECT_EQ(first->totalReaderCount(), 0u);
    first.reset();
    EXPECT_EQ(mediakit::MediaSource::find("", "talk", "unit4"), second) << "the old one's end left the successor";
    const std::string audio(480, 'q');
    // The successor's priming byte "\xd5" reaches the peer ahead of these 480 bytes, so 481 bytes
    // are read.
    second->getOwnerPoller()->sync([&] { second->inputAudio(audio.data(), 480, 0); });
    // The successor's priming byte already went to the sender it took over.
    EXPECT_EQ(read_rtp(peer, 1 + audio.size(), 77u), "\xd5" + audio);
    // Two registrations and no unregistration: the old channel's end did not unregister its
    // successor.
    EXPECT_EQ(events.get(), (std::vector<std::string>{"+rtsp/talk/unit4", "+rtsp/talk/unit4"}));
    second.reset();
    // Once the successor ends, nothing is registered under the name.
    EXPECT_EQ(mediakit::MediaSource::find("", "talk", "unit4"), nullptr);
}

}  // namespace
