/*
 * Builds and runs one SIP stack for one protocol and port. init turns the command-line flags into
 * stack options, applying the TCP bounds only for protocol 6. It then creates the stack, sets its
 * user agent and timer, routes each stack event (wrapped in a KqSipEvent) to the callback, and
 * listens on 0.0.0.0. stop_events, halt and stop take the context down by degrees; each swaps the
 * event sink for a no-op first. stop releases the stack on a task when it runs on one of the
 * stack's own threads. Name and user agent share one mutex, while protocol and port are atomics
 * read without it.
 */
#include "sip/KqSipContext.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "runtime/descriptor_share.h"
#include "runtime/task_pool.h"

#ifndef AMB_RELEASE_TEXT
// Used only to build the default user agent when the build does not define these texts.
#define AMB_RELEASE_TEXT "unknown"
#endif
#ifndef AMB_BUILD_HASH
#define AMB_BUILD_HASH "unknown"
#endif

// Tests shorten it so request time-outs (64*T1) come within seconds.
DEFINE_int32(sip_t1_ms, 500, "SIP retransmission timer T1 (ms); time-outs are 64*T1");
// Tests shorten it to read the line within their run.
DEFINE_int32(sip_report_interval_ms, 10000,
             "ms between the INFO lines that sum up SIP traffic (received, answered, dropped) and the "
             "calls and subscriptions the SIP ports hold; <= 0: 10000");
// Applied only when positive; zero or less leaves the stack's own default in the options.
DEFINE_int32(sip_max_awaiting, 16384,
             "requests of one SIP port handed to the gateway and not answered yet, at most; past that, "
             "new requests are dropped on arrival until answers make room");

DEFINE_int32(sip_tcp_message_timeout_ms, 10000,
             "a SIP message over TCP not received whole within this many ms of its first byte closes its "
             "connection, as does a peer that reads nothing of what waits for it for as long; <= 0: no limit");
DEFINE_int32(sip_tcp_idle_timeout_ms, 30000,
             "a SIP TCP connection is closed this many ms after its accept, or after it last carried a "
             "registered device's accepted request, a transaction of the gateway's own or a call or "
             "subscription; refused requests never keep it open, a registered device keeps it while it "
             "keeps alive; <= 0: never");
// The value actually used comes from sip_tcp_connection_cap, which bounds this flag by the
// open-file limit.
DEFINE_int32(sip_tcp_max_connections, 8192,
             "SIP TCP connections accepted and open at once, at most half the process's open-file limit (the rest "
             "stays for the RPC and talk ports and outgoing connections); past it a new one is closed at once; "
             "<= 0: half the limit");
DEFINE_int32(sip_tcp_max_connections_per_ip, 1024,
             "SIP TCP connections accepted and open at once from one IP address (a site of devices behind one NAT "
             "shares one); past it a new one from there is closed at once; <= 0: no limit per address");
DEFINE_int32(sip_tcp_max_unanswered_per_connection, 128,
             "requests read from one SIP TCP connection and not answered yet; at this many the connection is not "
             "read until answers leave; <= 0: no limit");
DEFINE_int64(sip_tcp_max_unwritten_bytes_per_connection, 64 << 10,
             "bytes written to one SIP TCP connection that its peer has not read yet and its socket's "
             "send buffer could not take; past this the connection is not read until its peer reads; "
             "<= 0: no limit");
DEFINE_int32(sip_tcp_send_buffer_bytes, 32 << 10,
             "the kernel's send buffer of each SIP TCP socket (SO_SNDBUF; the kernel doubles it): what "
             "it holds of the answers a peer has not read; <= 0: the kernel's own sizing, megabytes for "
             "a peer that pipelines");
DEFINE_int32(sip_tcp_receive_buffer_bytes, 32 << 10,
             "the kernel's receive buffer of each SIP TCP socket (SO_RCVBUF; the kernel doubles it): "
             "what it holds of the requests not read yet; <= 0: the kernel's own sizing, megabytes for "
             "a peer that pipelines");
DEFINE_int64(sip_tcp_max_buffered_bytes, 32 << 20,
             "bytes all SIP TCP connections hold together: what was written to them that their peers "
             "have not read, in the gateway's buffers and the kernel's send buffers, and what was read "
             "from them and not taken yet; past this a connection is read only a request at a time, "
             "each once the answers before it were read, until they drain (a registered device's too, "
             "ahead of the others); <= 0: no bound");

namespace {

// The TCP connection bounds of the flags. The cap in all stays at half the descriptor limit whatever
// the flag says: a port that can take every descriptor starves the RPC port of them.
void bound_tcp(sipstack::StackOptions* options) {
    // Negative values clamp to 0, which the flag texts define as no limit or never.
    options->tcp_message_timeout_ms = std::max(FLAGS_sip_tcp_message_timeout_ms, 0);
    options->tcp_idle_timeout_ms = std::max(FLAGS_sip_tcp_idle_timeout_ms, 0);
    const int cap = sip_tcp_connection_cap();
    // Warns only when the flag is positive and the cap cut it down. For example, a limit of 4096
    // and a flag of 8192 take 2048.
    if (FLAGS_sip_tcp_max_connections > 0 && cap < FLAGS_sip_tcp_max_connections)
        LOG(WARNING) << "sip: --sip_tcp_max_connections=" << FLAGS_sip_tcp_max_connections
                     << " is over half the open-file limit (" << runtime::open_file_limit() << "): " << cap
                     << " taken";
    options->tcp_max_connections = static_cast<size_t>(cap);
    // Zero or negative becomes 0: no per-address limit.
    options->tcp_max_connections_per_ip =
        FLAGS_sip_tcp_max_connections_per_ip > 0 ? static_cast<size_t>(FLAGS_sip_tcp_max_connections_per_ip) : 0;
    options->tcp_max_unanswered_per_connection =
        static_cast<size_t>(std::max(FLAGS_sip_tcp_max_unanswered_per_connection, 0));
    options->tcp_max_unwritten_bytes_per_connection =
        static_cast<size_t>(std::max<int64_t>(FLAGS_sip_tcp_max_unwritten_bytes_per_connection, 0));
    options->tcp_send_buffer_bytes = static_cast<size_t>(std::max(FLAGS_sip_tcp_send_buffer_bytes, 0));
    options->tcp_receive_buffer_bytes = static_cast<size_t>(std::max(FLAGS_sip_tcp_receive_buffer_bytes, 0));
    options->tcp_max_buffered_bytes =
        static_cast<size_t>(std::max<int64_t>(FLAGS_sip_tcp_max_buffered_bytes, 0));
}

}  // namespace

int sip_tcp_connection_cap() {
    // Combines the flag with the open-file limit; the header documents the result as at most half
    // that limit, 0 for no cap.
    return runtime::connection_cap(FLAGS_sip_tcp_max_connections, runtime::open_file_limit(), 2);
}

std::string make_sip_context_key(int32_t protocol, uint16_t port) {
    // Protocol 17 and port 5060 give "17_5060", the same key the manager's map uses.
    return std::to_string(protocol) + "_" + std::to_string(port);
}

// The name starts as the map key; no stack exists until init.
KqSipContext::KqSipContext(int32_t protocol, uint16_t port, Callback callback)
    : callback_(std::move(callback)),
      name_(make_sip_context_key(protocol, port)),
      protocol_(protocol),
      port_(port) {}

// Goes through stop, so a context whose last owner lets go on a stack thread hands the stack to a
// task instead of joining that thread.
KqSipContext::~KqSipContext() { stop(); }

SStatus KqSipContext::init() {
    sipstack::StackOptions options;
    if (FLAGS_sip_max_awaiting > 0) options.max_awaiting = static_cast<size_t>(FLAGS_sip_max_awaiting);
    // Protocol 6 is TCP; a UDP context keeps the default TCP options unused.
    if (getProtocol() == 6) bound_tcp(&options);
    stack_.reset(new sipstack::Stack(options));
    std::string ua = getUserAgent();
    // The default is built on each init from the build's release text and hash; it is never stored
    // in user_agent_.
    if (ua.empty()) ua = std::string("Ambrelo ") + AMB_RELEASE_TEXT + "[" + AMB_BUILD_HASH + "]";
    stack_->set_user_agent(ua);
    // Non-positive values leave the stack's own T1.
    if (FLAGS_sip_t1_ms > 0) stack_->set_t1(FLAGS_sip_t1_ms);
    // Called on the class rather than on this stack, so each context's init sets it again from the
    // same flag.
    sipstack::Stack::set_report_interval(FLAGS_sip_report_interval_ms);
    // Never a strong reference here: the context must not end on one of its stack's threads. The
    // destructor replaces the sink first, which waits for a sink still running.
    stack_->set_event_sink([this, self = weak_from_this()](std::unique_ptr<sipstack::Event> ev) {
        // The event holds only the weak self, so handlers that keep an event do not keep the
        // context alive.
        if (callback_) callback_(std::make_shared<KqSipEvent>(self, std::move(ev)));
    });
    // Any protocol other than 6 listens on UDP.
    const auto transport = getProtocol() == 6 ? sipstack::Transport::kTcp : sipstack::Transport::kUdp;
    if (stack_->listen(transport, getPort(), "0.0.0.0") != 0) {
        // errno is read before the reset, which could overwrite it.
        const int err = errno;
        // Leaves getStack returning null after a failed listen.
        stack_.reset();
        return SStatus(-1, "could not initialize transport layer (SIP " +
                               std::string(transport == sipstack::Transport::kTcp ? "TCP" : "UDP") +
                               " port " + std::to_string(getPort()) + " on 0.0.0.0: errno " +
                               std::to_string(err) + " " + std::strerror(err) + ")");
    }
    return SStatus();
}

void KqSipContext::stop() {
    stop_events();
    // Events are stopped first so no callback runs while the stack ends.
    if (stack_ && stack_->on_own_thread()) {
        // The context's last owner let go on one of its stack's threads (an event handled there):
        // a stack cannot join the thread it runs on, so a task ends it. The task holds the only
        // reference: one kept here could outlive the task's and end the stack on this thread after all.
        std::function<void()> end([stack = std::shared_ptr<sipstack::Stack>(std::move(stack_))] {});
        runtime::start_task(std::move(end));
        return;
    }
    // Off the stack's threads the stack is destroyed here, joining its threads.
    stack_.reset();
}

void KqSipContext::stop_events() {
    // The sink runs under the stack's event lock, so once it is replaced none is still running.
    if (stack_) stack_->set_event_sink([](std::unique_ptr<sipstack::Event>) {});
}

void KqSipContext::holdConnection(uint64_t conn, int64_t ms) {
    // Connection 0 and non-TCP contexts are ignored, as is a call before init.
    if (stack_ && conn != 0 && getProtocol() == 6) stack_->hold_connection(conn, ms);
}

void KqSipContext::halt() {
    stop_events();
    // From a stack thread only the events stop; halting there would wait on the calling thread
    // itself.
    if (stack_ && !stack_->on_own_thread()) stack_->halt();
}

std::string KqSipContext::getName() {
    // Name and user agent share text_mutex_, so their setters may race with init reading the user
    // agent.
    std::lock_guard<std::mutex> lock(text_mutex_);
    return name_;
}

void KqSipContext::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(text_mutex_);
    name_ = name;
}

std::string KqSipContext::getUserAgent() {
    std::lock_guard<std::mutex> lock(text_mutex_);
    return user_agent_;
}

void KqSipContext::setUserAgent(const std::string& user_agent) {
    std::lock_guard<std::mutex> lock(text_mutex_);
    user_agent_ = user_agent;
}

// Atomic, read without the mutex. Changing it after init does not move the listening socket, but
// it changes what holdConnection and a later init see.
int32_t KqSipContext::getProtocol() { return protocol_; }
void KqSipContext::setProtocol(int32_t protocol) { protocol_ = protocol; }
uint16_t KqSipContext::getPort() { return port_; }
void KqSipContext::setPort(uint16_t port) { port_ = port; }
