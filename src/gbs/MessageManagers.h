#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tsl/robin_map.h>

#include "common/rwlock.h"

class KqSipEvent;

// The SN counter of MANSCDP requests: the first SN is 1 and SNs never repeat while the process runs.
// Lock-free; safe from any thread.
class SeqGenerator {
public:
    uint64_t next() { return ++seq_; }

private:
    std::atomic<uint64_t> seq_{0};
};

// What runs when the SIP transaction of a sent MESSAGE is answered: ok is true for a final 2xx, false for
// a failure answer or a failed send (answer is then empty).
class MessageClosure {
public:
    virtual ~MessageClosure() = default;
    virtual void Run(bool ok, std::shared_ptr<KqSipEvent> answer) = 0;
    // True when Run(true, ...) does nothing: the 2xx that completes it may be handled on the SIP thread
    // that received it.
    virtual bool quiet_on_success() const { return false; }
};

class GbsMessageClosure : public MessageClosure {
public:
    using Fn = std::function<void(bool, std::shared_ptr<KqSipEvent>)>;
    // `quiet_on_success`: fn returns at once when ok is true.
    explicit GbsMessageClosure(Fn fn, bool quiet_on_success = false)
        : fn_(std::move(fn)), quiet_on_success_(quiet_on_success) {}
    void Run(bool ok, std::shared_ptr<KqSipEvent> answer) override {
        if (fn_) {
            fn_(ok, answer);
        }
    }
    bool quiet_on_success() const override { return quiet_on_success_; }

private:
    Fn fn_;
    const bool quiet_on_success_;
};

// Closures of sent MESSAGE requests, by SIP transaction id. Safe from any thread.
class MessageResponseManager {
public:
    // An entry already present for tid stays; the new closure is then dropped.
    void add_closure(int tid, std::shared_ptr<MessageClosure> closure);
    // Removes and returns the closure under tid; empty when there is none.
    std::shared_ptr<MessageClosure> take_closure(int tid);
    std::shared_ptr<MessageClosure> find_closure(int tid);
    void remove_closure(int tid);
    size_t size();

private:
    RWLock lock_;
    tsl::robin_map<int, std::shared_ptr<MessageClosure>> closures_;
};

// Handlers of the MANSCDP Responses to come, by SN. A handler gets the sender's device id and the body
// as received and returns true when the request is complete. Safe from any thread.
class MessageHandlerManager {
public:
    using Handler = std::function<bool(const std::string& device_id, const std::string& body)>;

    // An entry already present for sn stays.
    void add_handler(uint64_t sn, Handler handler);
    // A copy of the handler, or an empty function.
    Handler find_handler(uint64_t sn);
    void remove_handler(uint64_t sn);
    size_t size();

private:
    RWLock lock_;
    tsl::robin_map<uint64_t, Handler> handlers_;
};
