// KqSipContext: one SIP stack listening on one protocol (UDP or TCP) and one port on every IPv4
// address. Each of the stack's events is wrapped in a shared KqSipEvent and handed to the callback
// on the thread that produced it (the stack's I/O threads, or a sender whose own operation made it),
// in the stack's event order; the callback only passes it on (it starts a task), so no thread of our
// own waits for events in between.
//
// Created only by KqSipContextManager as a shared object; it holds the only strong reference, and
// every other holder keeps a KqSipContext::WPtr. The accessors are safe from any thread; init and
// stop are called by the owner. Senders reach the stack through getStack() and hold its lock from
// building a message to sending it; the callback never takes that lock.
#ifndef AMB_SIP_KQSIPCONTEXT_H
#define AMB_SIP_KQSIPCONTEXT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/sstatus.h"
#include "sip/KqSipEvent.h"
#include "sipstack/stack.h"

// "17_5060" for UDP port 5060, "6_5060" for TCP: the map key and the context's name.
std::string make_sip_context_key(int32_t protocol, uint16_t port);

// The cap on SIP TCP connections accepted and open at once: --sip_tcp_max_connections, at most half
// the process's open-file limit; 0 when neither applies (no cap).
int sip_tcp_connection_cap();

class KqSipContext : public std::enable_shared_from_this<KqSipContext> {
public:
    using WPtr = std::weak_ptr<KqSipContext>;
    using Callback = std::function<void(std::shared_ptr<KqSipEvent>)>;

    // protocol: 17 (UDP) or 6 (TCP). Not listening until init.
    KqSipContext(int32_t protocol, uint16_t port, Callback callback);
    // Stops the events and releases the stack.
    ~KqSipContext();
    KqSipContext(const KqSipContext&) = delete;
    KqSipContext& operator=(const KqSipContext&) = delete;

    // Creates the stack, sets its user agent, routes its events to the callback and listens. Failures:
    // -1 "could not initialize transport layer (SIP UDP port 5060 on 0.0.0.0: errno 98 Address already in
    // use)" when the port cannot be bound (the stack is released).
    SStatus init();
    // Stops the events and releases the stack. Idempotent.
    void stop();
    // Stops the events only: no callback runs after it returns (events from then on are dropped), while
    // senders that still hold the context keep a usable stack until the last holder lets go.
    // Idempotent; not from the callback.
    void stop_events();
    // Stops the events and the stack's threads, and returns once they have ended (a handler running
    // on one of them finishes first): nothing arrives, fires or is retransmitted afterwards, while
    // senders that still hold the context find a stack that takes their calls. For shutting down:
    // whoever lets go of the context last, the stack ends before the modules its handlers use.
    // Idempotent; from one of the stack's own threads it only stops the events.
    void halt();
    // TCP: the request that came on connection `conn` (its KqSipEvent::getEventConnection) was accepted
    // as a registered device's: the connection's idle time starts again, and it stays open for the next
    // `ms` whatever the idle time-out says; ms <= 0 ends the hold. Never for a refused request. Nothing
    // over UDP or when the connection has gone. From any thread.
    void holdConnection(uint64_t conn, int64_t ms);
    // Instead of init, for tests and fuzz targets: `stack` becomes this context's stack as it is
    // (typically never listening and driven by a sipstack::Feed), and its events do not reach the
    // callback: the caller reads them and hands them on itself.
    void adopt_stack(std::unique_ptr<sipstack::Stack> stack) { stack_ = std::move(stack); }

    virtual std::string getName();
    virtual void setName(const std::string& name);
    // Empty means the built-in default ("Ambrelo <release>[<build hash>]").
    virtual std::string getUserAgent();
    virtual void setUserAgent(const std::string& user_agent);
    virtual int32_t getProtocol();
    virtual void setProtocol(int32_t protocol);
    virtual uint16_t getPort();
    virtual void setPort(uint16_t port);

    // The stack; null before init, after a failed listen and after stop. Valid while a strong
    // reference to the context is held and the context is running.
    sipstack::Stack* getStack() { return stack_.get(); }

private:
    std::unique_ptr<sipstack::Stack> stack_;
    Callback callback_;
    mutable std::mutex text_mutex_;  // guards name_ and user_agent_
    std::string name_;
    std::string user_agent_;
    std::atomic<int32_t> protocol_;
    std::atomic<uint16_t> port_;
};

#endif
