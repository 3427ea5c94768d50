#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/detail/frame.h"
#include "rpc/detail/http_reader.h"
#include "rpc/detail/server_core.h"

// One accepted connection of a server. All its state is touched only on its io_context's thread; tasks
// reach it by posting there.
//
// Bounds: the connection is not read while it owes more answers than the options allow, or while more
// answer bytes than allowed wait to be written (a peer that sends and never reads). Reading resumes as
// answers leave; bytes already read and not yet parsed stay buffered meanwhile (at most one read). An
// HTTP request head must arrive whole within the head timeout of its first byte being read; the time
// the server itself does not read the connection (paused) does not count.
namespace rpc::detail {

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket socket);
    ~ServerConnection();

    // From the acceptor's thread: the connection starts on its own I/O thread.
    void launch();
    // From any thread.
    void post_close();

    // From the task that finished a call: queues an answer frame.
    void post_binary_answer(std::string bytes) { post_answer(Answer{false, 0, std::move(bytes), false}); }
    // From the task that finished a call: queues the answer to the seq-th HTTP request of this
    // connection; answers leave in request order.
    void post_http_answer(uint64_t seq, std::string bytes, bool close_after) {
        post_answer(Answer{true, seq, std::move(bytes), close_after});
    }

    const std::string& remote() const { return remote_; }
    // Raised once the connection has closed; calls read from it keep a copy.
    std::shared_ptr<const std::atomic<bool>> gone() const { return gone_; }

private:
    enum class Mode { kSniffing, kBinary, kHttp };

    struct Answer {
        bool http;
        uint64_t seq;
        std::string bytes;
        bool close_after;
    };

    void start();
    void post_answer(Answer&& a);
    void drain_answers();
    void touch() { last_active_ = std::chrono::steady_clock::now(); }
    void arm_idle_timer();
    // After input was processed: starts timing a request head that is now partly read, stops when none is.
    void watch_head();
    void arm_head_timer();

    // ---- reading and its bounds ----
    uint64_t unanswered() const;
    bool over_bounds() const;
    void read();
    void on_read(const boost::system::error_code& ec, size_t n);
    // After answers left: reads again when the bounds allow.
    void maybe_resume();
    // After a read of n bytes: whether the socket still had more waiting, and for how long that has been so.
    void note_read_lag(size_t n);
    std::string_view input() const;
    void process_input();

    // ---- binary ----
    void process_binary();
    void answer_binary_error(int64_t correlation_id, int code, const std::string& text);
    void handle_frame(Frame&& frame);

    // ---- HTTP ----
    void process_http();
    void handle_http(HttpReader::Request&& req);
    void queue_http_answer(uint64_t seq, std::string bytes, bool close_after);

    // ---- writing ----
    void send(std::string bytes);
    void flush();
    void close();

    std::shared_ptr<ServerCore> core_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer idle_timer_;
    boost::asio::steady_timer head_timer_;
    std::string remote_;
    boost::beast::flat_buffer buf_;
    Mode mode_ = Mode::kSniffing;
    size_t frame_need_ = 0;
    bool closed_ = false;
    // Raised by close() for the calls still running (Controller::IsCanceled), read from their threads.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
    bool stop_reading_ = false;  // for good: a request that closes the connection, or a broken stream
    bool read_pending_ = false;
    bool paused_ = false;        // by the bounds
    bool writing_ = false;
    bool hold_writes_ = false;
    bool close_after_write_ = false;
    // Answers are written as one contiguous run of bytes: gathering many small answers in one write
    // would take a system call per few dozen of them.
    std::string out_;            // answers queued while a write is in progress
    std::string writing_buf_;    // the write in progress
    int64_t unwritten_ = 0;      // bytes in out_ and writing_buf_
    HttpReader http_reader_;
    uint64_t http_next_seq_ = 0;
    uint64_t http_next_write_ = 0;
    std::map<uint64_t, std::pair<std::string, bool>> http_ready_;
    int64_t active_calls_ = 0;
    std::vector<std::function<void()>> starting_;  // calls admitted from the input at hand, not started yet
    std::mutex answers_mu_;
    std::vector<Answer> answers_;
    std::chrono::steady_clock::time_point last_active_;
    // When the last read completed, and when the first bytes of the frame being parsed arrived: a
    // caller's deadline counts from before its request reached us.
    std::chrono::steady_clock::time_point read_time_;
    std::chrono::steady_clock::time_point frame_started_;
    bool frame_started_set_ = false;
    // Read lag: what the last read asked for; since when every read found more waiting (set while
    // lagging_); behind_ once that lasted past the limit, until a read empties the socket.
    size_t read_want_ = 0;
    bool lagging_ = false;
    std::chrono::steady_clock::time_point lagging_since_;
    bool behind_ = false;
    // The request head being received: since when (set while head_started_set_), and whether
    // head_timer_ has a wait pending (at most one; it re-arms itself for a later head).
    bool head_started_set_ = false;
    bool head_wait_ = false;
    std::chrono::steady_clock::time_point head_started_;
};

}  // namespace rpc::detail
