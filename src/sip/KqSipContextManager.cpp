#include "sip/KqSipContextManager.h"

// osip_const.h defines WARNING as a string, which breaks glog's severities.
#undef WARNING

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "common/kq_log.h"
#include "common/kq_log/log_text.h"
#include "common/kq_log/outside_lines.h"
#include "config/config.h"
#include "rpc/channel.h"
#include "runtime/bthread_task.h"
#include "sip/KqSipSender.h"
#include "sip/sip_text.h"

namespace {

struct TraceStyle {
    const char* tag;
    const char* colour;
};

TraceStyle trace_style(int level) {
    switch (level) {
        case 0:
            return {"KQLOG OSIP_FATAL [ ", "31m"};
        case 1:
            return {"KQLOG OSIP_BUG[ ", "31m"};
        case 2:
            return {"KQLOG OSIP_ERROR[ ", "31m"};
        case 3:
            return {"KQLOG OSIP_WARNING[ ", "33m"};
        case 4:
            return {"KQLOG OSIP_INFO1[ ", "32m"};
        case 5:
            return {"KQLOG OSIP_INFO2[ ", "34m"};
        case 6:
            return {"KQLOG OSIP_INFO3[ ", "36m"};
        default:
            return {"KQLOG OSIP_INFO4[ ", "37m"};
    }
}

// A configured port: 0 = that transport is off (empty, not a number, "0" or "65535").
// False for a number outside 0..65535, which is refused rather than wrapped to another port.
bool parse_port(const std::string& text, uint16_t* port) {
    uint64_t v = 0;
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-' && p[1] >= '0' && p[1] <= '9') return false;
    if (!sip_text::parse_unsigned_prefix(p, 65535, &v)) {
        // Digits that overflow are out of range; anything else is simply not a port.
        return !(*p >= '0' && *p <= '9');
    }
    *port = v == 65535 ? 0 : static_cast<uint16_t>(v);
    return true;
}

bool enabled(uint16_t port) { return port != 0 && port != 65535; }

}  // namespace

void osip_trace_to_log(const char* file, int line, osip_trace_level_t level, const char* fmt, va_list ap) {
    if (FLAGS_v <= 2) return;
    char* buf = GetThreadSipTraceBuffer();
    // The stack's traces quote what it parsed: the message's values are escaped like any log value.
    kq_log::format_escaped(buf, kKqLogBufferSize - 1, fmt, ap);
    const TraceStyle style = trace_style(static_cast<int>(level));
    std::string text = std::string("\033[") + style.colour + style.tag + (file ? file : "") + ":" +
                       std::to_string(line) + " ]" + buf + "\033[0m";
    switch (static_cast<int>(level)) {
        case 0:  // the parser's "fatal" must not end the gateway
        case 1:
        case 2:
            LOG(ERROR) << text;
            break;
        case 3:
            LOG(WARNING) << text;
            break;
        default:
            VLOG(3) << text;
            break;
    }
}

KqSipContextManager::~KqSipContextManager() { stop_contexts(); }

void KqSipContextManager::stop_contexts() {
    std::map<std::string, std::shared_ptr<KqSipContext>> contexts;
    {
        std::lock_guard<std::mutex> lock(context_mutex_);
        contexts.swap(contexts_);
    }
    // A context may outlive the manager in a handler that still holds it; its events, which call back
    // into the manager, must not, nor its threads, on which quick handlers run.
    for (auto& entry : contexts) entry.second->halt();
    contexts.clear();
}

bool KqSipContextManager::stop_handling(int64_t timeout_ms) {
    return gate_->close_and_wait(std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)));
}

SStatus KqSipContextManager::init() {
    const kestrolan::kq::GBConfigInfo* gb = SingleT<Config>::constructor()->getGBConfig();
    SStatus st = init_ports(gb->sip_udp_port(), gb->sip_tcp_port(), gb->user_agent());
    // An absent record and an empty one read alike: every field empty, so no port.
    if (!st.ok() && gb->ByteSizeLong() == 0)
        return SStatus(st.code(), "未监听SIP端口 (the configuration service sent no GB record)");
    return st;
}

SStatus KqSipContextManager::init_ports(const std::string& udp_text, const std::string& tcp_text,
                                        const std::string& user_agent) {
    osip_trace_initialize_func(static_cast<osip_trace_level_t>(5), &osip_trace_to_log);
    SStatus result(-1, "未监听SIP端口 (GB record: sip_udp_port=\"" + udp_text + "\", sip_tcp_port=\"" +
                           tcp_text + "\"; neither is a port in 1..65534)");
    if (!user_agent.empty()) setUserAgent(user_agent);

    uint16_t udp = 0, tcp = 0;
    if (!parse_port(udp_text, &udp))
        return SStatus(-1, "SIP端口配置错误: sip_udp_port=" + udp_text + ", 须在1..65534之间");
    if (!parse_port(tcp_text, &tcp))
        return SStatus(-1, "SIP端口配置错误: sip_tcp_port=" + tcp_text + ", 须在1..65534之间");
    setUdpPort(udp);
    setTcpPort(tcp);

    if (enabled(udp)) {
        result = create(17, udp);
        if (!result.ok()) return result;
        CGLOG_INFO("\033[32m[SIP协议]监听UDP端口:%hu\033[0m", udp);
    }
    if (enabled(tcp)) {
        result = create(6, tcp);
        if (result.ok()) CGLOG_INFO("\033[32m[SIP协议]监听TCP端口:%hu\033[0m", tcp);
    }
    return result;
}

SStatus KqSipContextManager::create(int32_t protocol, uint16_t port) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    const std::string key = make_sip_context_key(protocol, port);
    if (contexts_.count(key) != 0) return SStatus(-1, "transport is exist");
    auto context = std::make_shared<KqSipContext>(
        protocol, port, [this](std::shared_ptr<KqSipEvent> event) { onSipEvent(std::move(event)); });
    // The configured user agent, when there is one; otherwise the context's built-in default.
    context->setUserAgent(getUserAgent());
    SStatus st = context->init();
    if (!st.ok()) return st;
    contexts_[key] = std::move(context);
    return SStatus();
}

KqSipContext::WPtr KqSipContextManager::findSipContext(int32_t protocol, uint16_t port) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    if (port != 0) {
        auto it = contexts_.find(make_sip_context_key(protocol, port));
        return it == contexts_.end() ? KqSipContext::WPtr() : KqSipContext::WPtr(it->second);
    }
    for (auto& kv : contexts_)
        if (kv.second->getProtocol() == protocol) return kv.second;
    return KqSipContext::WPtr();
}

void KqSipContextManager::onSipEvent(std::shared_ptr<KqSipEvent> event) { publish(std::move(event)); }

void KqSipContextManager::subscribe(std::shared_ptr<KqSipEventHandlerInterface> handler) {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    handlers_.push_back(handler);
}

void KqSipContextManager::unsubscribe(std::shared_ptr<KqSipEventHandlerInterface> handler) {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        auto live = it->lock();
        if (!live || live.get() == handler.get())
            it = handlers_.erase(it);
        else
            ++it;
    }
}

namespace {

// The quick handlers of the events one delivery brought, run together once it is over (see publish).
thread_local std::vector<std::function<void()>> t_quick_handlers;

// Runs after a delivery on the stack's thread: each handler in turn, the platform calls of every
// kBatch of them sent with one wake-up of their channel. A loaded shard delivers thousands of events
// at once; the bound keeps the calls (and other threads' calls on the same channel) from waiting for
// all of their handlers.
void run_quick_handlers() {
    constexpr size_t kBatch = 64;
    std::vector<std::function<void()>> handlers;
    handlers.swap(t_quick_handlers);
    for (size_t start = 0; start < handlers.size(); start += kBatch) {
        rpc::BatchedCalls batch;
        for (size_t i = start; i < std::min(handlers.size(), start + kBatch); ++i) {
            // As the stack does for what runs after a delivery: what one throws is logged, the rest run.
            try {
                handlers[i]();
            } catch (const std::exception& e) {
                LOG(ERROR) << "sip event handler threw: " << e.what();
            } catch (...) {
                LOG(ERROR) << "sip event handler threw a non-standard exception";
            }
        }
    }
}

// Queues a quick handler to run on the delivering thread once the delivery is over; false when this
// thread is not a delivery that offers that.
bool run_after_delivery(std::function<void()> handle) {
    if (t_quick_handlers.empty() && !sipstack::Stack::run_after_delivery(run_quick_handlers)) return false;
    t_quick_handlers.push_back(std::move(handle));
    return true;
}

// Anyone can send a request that nobody takes (an INVITE to no call, an OPTIONS): its line is bounded.
const kq_log::OutsideLine kUnhandledLine("request nobody takes");

// Whether the event brings a request that still waits for our final answer (the stack answers a BYE
// inside a call and a NOTIFY inside one of our subscriptions itself).
bool awaits_answer(const KqSipEvent& event) {
    const osip_message_t* request = event.getEventRequest();
    if (request == nullptr) return false;
    switch (static_cast<sipstack::EventType>(event.getEventType())) {
        case sipstack::EventType::kMessageNew:
        case sipstack::EventType::kCallInvite:
        case sipstack::EventType::kCallReinvite:
        case sipstack::EventType::kInSubscriptionNew:
            return true;
        case sipstack::EventType::kCallMessageNew:
            return !MSG_IS_BYE(request);
        default:
            return false;
    }
}

}  // namespace

void KqSipContextManager::publish(std::shared_ptr<KqSipEvent> event) {
    if (gate_->closed()) return;
    int refusal = 0;
    std::string allow;
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        bool handled = false;
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            std::shared_ptr<KqSipEventHandlerInterface> handler = it->lock();
            if (!handler) {
                it = handlers_.erase(it);
                continue;
            }
            ++it;
            if (!handler->sip_message_filter(event)) continue;
            handled = true;
            auto handle = [gate = gate_, handler, event]() {
                const HandlerGate::Pass pass(*gate);
                if (pass) handler->handlerEvent(event);
            };
            if (handler->handles_quickly(event) && run_after_delivery(handle)) continue;
            BthreadTask::start(std::move(handle));
        }
        if (handled) return;
        const bool request = awaits_answer(*event);
        if (!request || kUnhandledLine.admit()) CGLOG_WARN("消息未处理 %s", event->describe().c_str());
        if (!request) return;
        // Nobody takes it: answered now rather than left to hold its place in the stack until reaped.
        for (const auto& weak : handlers_) {
            std::shared_ptr<KqSipEventHandlerInterface> handler = weak.lock();
            const int status = handler ? handler->sip_refusal_status(event) : 0;
            if (status >= 300 && status <= 699) {
                refusal = status;
                if (status == 405) allow = handler->sip_allowed_methods(event);
                break;
            }
        }
    }
    if (refusal == 0) refusal = event->getEventRequestToTag().empty() ? 404 : 481;
    // The stack cannot be called from here (its event lock is held): right after the delivery.
    auto answer = [gate = gate_, event, refusal, allow]() {
        const HandlerGate::Pass pass(*gate);
        if (pass) SingleT<KqSipSender>::constructor()->SendRefusal(event, refusal, allow);
    };
    if (!run_after_delivery(answer)) BthreadTask::start(std::move(answer));
}

uint16_t KqSipContextManager::getUdpPort() { return udp_port_; }
void KqSipContextManager::setUdpPort(uint16_t port) { udp_port_ = port; }
uint16_t KqSipContextManager::getTcpPort() { return tcp_port_; }
void KqSipContextManager::setTcpPort(uint16_t port) { tcp_port_ = port; }

std::string KqSipContextManager::getUserAgent() {
    std::lock_guard<std::mutex> lock(user_agent_mutex_);
    return user_agent_;
}

void KqSipContextManager::setUserAgent(std::string user_agent) {
    std::lock_guard<std::mutex> lock(user_agent_mutex_);
    user_agent_ = std::move(user_agent);
}
