// HandlerGate: lets the SIP event handlers run until shutdown closes it, and lets shutdown wait for
// the ones already running. A handler runs only while holding a Pass; once the gate is closed no Pass
// is granted any more, so a handler still queued on a task returns without running.
//
// Thread-safe: passes are taken on any thread (the stacks' threads, background tasks) without a lock;
// close_and_wait is called once by shutdown. Shared by the tasks that carry handlers, so a task that
// runs after the publisher has gone still finds it.
#ifndef AMB_SIP_HANDLER_GATE_H
#define AMB_SIP_HANDLER_GATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class HandlerGate {
public:
    // A handler's right to run, held for the whole run; false (run nothing) once the gate is closed.
    class Pass {
    public:
        explicit Pass(HandlerGate& gate) : gate_(gate), granted_(gate.enter()) {}
        ~Pass() {
            if (granted_) gate_.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return granted_; }

    private:
        HandlerGate& gate_;
        const bool granted_;
    };

    bool closed() const { return closed_.load(); }
    // Closes the gate and waits up to `limit` for the passes already granted to be given back. true
    // when none is left.
    bool close_and_wait(std::chrono::milliseconds limit);

private:
    bool enter();
    void leave();

    // Sequentially consistent, both: a pass counts itself before it looks at closed_, and the closer
    // sets closed_ before it looks at the count, so one of the two always sees the other.
    std::atomic<int64_t> running_{0};
    std::atomic<bool> closed_{false};
    std::mutex mu_;  // only for the closer's wait
    std::condition_variable cv_;
};

#endif
