// Sends the media server's heartbeat to the gateway: once PlatformOperation named the gateway (or
// --gateway did), every interval and at once after each PlatformOperation, with our sid and pid and one
// tuple per stream we carry; every tuple the answer marks `close` is ended with BYE. Runs its own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/channel.h"
#include "sim_state.h"
#include "sip_agent.h"

namespace media_sim {

class Heartbeater {
public:
    Heartbeater(SimState* state, SipAgent* agent, int interval_ms, int timeout_ms)
        : state_(state), agent_(agent), interval_ms_(interval_ms), timeout_ms_(timeout_ms) {}
    ~Heartbeater() { stop(); }
    void start();
    void stop();
    // The next heartbeat goes now.
    void poke();

private:
    void loop();
    void beat();

    SimState* state_;
    SipAgent* agent_;
    const int interval_ms_, timeout_ms_;
    const int64_t started_ = time(nullptr);
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false, poked_ = false;
    std::thread thread_;
    std::string channel_addr_;
    std::unique_ptr<rpc::Channel> channel_;
};

}  // namespace media_sim
