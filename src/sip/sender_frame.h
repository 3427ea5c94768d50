// The common frame of every KqSipSender operation: a strong reference to the context for the whole
// operation and the stack's lock until the scope ends.
#ifndef AMB_SIP_SENDER_FRAME_H
#define AMB_SIP_SENDER_FRAME_H

#include <memory>
#include <string>

#include "common/wire_text.h"
#include "sip/KqSipContext.h"

class SenderFrame {
public:
    explicit SenderFrame(const KqSipContext::WPtr& context)
        : context_(context.lock()), stack_(context_ ? context_->getStack() : nullptr) {
        if (stack_) stack_->lock();
    }
    ~SenderFrame() {
        if (stack_) stack_->unlock();
    }
    SenderFrame(const SenderFrame&) = delete;
    SenderFrame& operator=(const SenderFrame&) = delete;

    // False when the context has gone (or no longer has a stack).
    explicit operator bool() const { return stack_ != nullptr; }
    sipstack::Stack* operator->() const { return stack_; }

    // Sends the final answer to the request of transaction tid (the stack's result). A failure (300
    // and above) keeps nothing when the request is outside any dialog (Stack::message_send_refusal):
    // anyone can send requests to be refused, at any rate, and a retransmission is simply refused
    // again. A success keeps its transaction, so a retransmission is not acted on twice.
    int send_answer(int tid, int status, osip_message_t* answer) const {
        return status >= 300 ? stack_->message_send_refusal(tid, status, answer)
                             : stack_->message_send_answer(tid, status, answer);
    }

private:
    std::shared_ptr<KqSipContext> context_;
    sipstack::Stack* stack_;
};

// Frees an osip message on scope exit unless released (handed to the stack).
class MessageGuard {
public:
    explicit MessageGuard(osip_message_t* m = nullptr) : m_(m) {}
    ~MessageGuard() {
        if (m_ != nullptr) osip_message_free(m_);
    }
    MessageGuard(const MessageGuard&) = delete;
    MessageGuard& operator=(const MessageGuard&) = delete;
    osip_message_t* get() const { return m_; }
    osip_message_t** out() { return &m_; }
    void reset() {
        if (m_ != nullptr) osip_message_free(m_);
        m_ = nullptr;
    }
    osip_message_t* release() {
        osip_message_t* m = m_;
        m_ = nullptr;
        return m;
    }

private:
    osip_message_t* m_;
};

// Adds a header whose value may hold outside text (a channel's name, an id, a peer's answer): its
// control characters are dropped, so a CR LF inside a value cannot end the header and start another.
// Every header the sender writes goes through here. The result of osip_message_set_header.
inline int set_header(osip_message_t* m, const char* name, const std::string& value) {
    if (!wire_text::has_control(value)) return osip_message_set_header(m, name, value.c_str());
    return osip_message_set_header(m, name, wire_text::strip_controls(value).c_str());
}

// Sets a body of the given Content-Type; nothing for an empty body.
inline void set_body(osip_message_t* m, const char* content_type, const std::string& body) {
    if (body.empty()) return;
    osip_message_set_content_type(m, content_type);
    osip_message_set_body(m, body.data(), body.size());
}

#endif
