// KqSipContextManager: the process-wide owner of the SIP contexts (one per listening protocol and
// port, from the GB configuration) and the publisher of their events to the subscribed handlers.
//
// Thread safety: every operation may be called from any thread. create and findSipContext take the
// context mutex; subscribe, unsubscribe and publish take the handler mutex. publish runs on the thread
// that delivers a context's event (one of its stack's threads, or a sender whose own stack operation
// produced it) under the stack's event lock, and calls each handler's filter there with the handler
// mutex held; each accepting handler gets the event on a background task of its own, or, when it
// says the event is quick to handle, on the stack thread that delivered it once the delivery is over.
#ifndef AMB_SIP_KQSIPCONTEXTMANAGER_H
#define AMB_SIP_KQSIPCONTEXTMANAGER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "common/sstatus.h"
#include "sip/KqSipContext.h"
#include "sip/KqSipEventHandlerInterface.h"
#include "sip/handler_gate.h"

// The trace hook handed to the SIP parser: writes its lines to the log when the verbosity flag v is
// above 2 (level 0 at error severity: a parser trace never ends the process).
void osip_trace_to_log(const char* file, int line, osip_trace_level_t level, const char* fmt, va_list ap);

class KqSipContextManager : public SingleT<KqSipContextManager> {
public:
    KqSipContextManager() = default;
    // Stops every context (threads joined, stacks released) before anything else goes.
    ~KqSipContextManager() override;

    // Start-up: trace hook, user agent and ports from the GB configuration, one context per enabled
    // port (UDP first, then TCP). -1 "未监听SIP端口" when neither port is enabled, followed in brackets by
    // the record's two fields and their texts (by "the configuration service sent no GB record" when
    // every field of the record is empty); a port outside 1..65534 (other than the "off" values 0 and
    // 65535) is refused before any context opens; otherwise the status of the last create that ran.
    SStatus init();
    // The same from the configuration's texts (also used by tests and tools).
    SStatus init_ports(const std::string& udp_port, const std::string& tcp_port,
                       const std::string& user_agent);
    // Does nothing: the contexts end with the manager.
    void release() {}
    // Stops every context's events and its stack's threads (a handler running on one finishes first)
    // and forgets the contexts: no event is published and no SIP thread runs once it returns, whoever
    // still holds a context (what the destructor does first; shutdown calls it before the singletons
    // go, and a test world that ends without deleting singletons calls it, so no SIP thread logs while
    // the process tears glog down).
    void stop_contexts();
    // Shutdown's first step: from now on no event reaches a handler (each is dropped unanswered, as
    // the gateway is going away) and a handler still queued on a task returns without running; then
    // waits up to timeout_ms for the handlers already running. true when none still runs. The contexts
    // keep sending for whoever still does (the module releases).
    bool stop_handling(int64_t timeout_ms);

    // Builds, initialises and stores one context. -1 "transport is exist" when that protocol and port
    // already have one; a failing init is returned unchanged and the context discarded.
    SStatus create(int32_t protocol, uint16_t port);
    // The context of (protocol, port); with port 0 the first of that protocol in key order; empty
    // when none.
    KqSipContext::WPtr findSipContext(int32_t protocol, uint16_t port);

    // The callback of every context: publishes the event.
    void onSipEvent(std::shared_ptr<KqSipEvent> event);

    // Appends the handler (no duplicate check: a handler subscribed twice gets each event twice).
    void subscribe(std::shared_ptr<KqSipEventHandlerInterface> handler);
    // Removes every entry of that handler, and every expired entry.
    void unsubscribe(std::shared_ptr<KqSipEventHandlerInterface> handler);
    // Offers the event to every live handler in subscription order (expired ones are dropped); each
    // one whose filter accepts gets it on its own background task (or on the delivering stack thread,
    // see above). Logs "消息未处理 %s" when none did; a request nobody took is then refused at once
    // (KqSipEventHandlerInterface::sip_refusal_status), its answer sent once the delivery is over;
    // outside a dialog statelessly (KqSipSender::SendRefusal), so such requests hold nothing. Does
    // nothing once stop_handling has begun.
    void publish(std::shared_ptr<KqSipEvent> event);

    virtual uint16_t getUdpPort();
    virtual void setUdpPort(uint16_t port);
    virtual uint16_t getTcpPort();
    virtual void setTcpPort(uint16_t port);
    virtual std::string getUserAgent();
    virtual void setUserAgent(std::string user_agent);

private:
    std::mutex context_mutex_;
    std::map<std::string, std::shared_ptr<KqSipContext>> contexts_;
    std::mutex handler_mutex_;
    std::vector<std::weak_ptr<KqSipEventHandlerInterface>> handlers_;
    // Every handler run and refusal passes it; shared with the tasks that carry them.
    const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
    std::atomic<uint16_t> udp_port_{0};
    std::atomic<uint16_t> tcp_port_{0};
    std::mutex user_agent_mutex_;
    std::string user_agent_;
};

#endif
