// Helpers for SIP layer tests: events built from message text, bounded waits.
#pragma once

#include <osipparser2/osip_parser.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "sip/KqSipEvent.h"
#include "sipstack/raw_headers.h"

// Parses SIP text (LF line ends are turned into CRLF). Null when it does not parse.
inline osip_message_t* parse_sip(std::string text) {
    static const bool inited = (parser_init(), true);
    (void)inited;
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    if (osip_message_parse(m, crlf.data(), crlf.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

// An event of `type` whose request (and response) are parsed from text; the request's received
// header text is kept unless `keep_raw` is false.
inline std::shared_ptr<KqSipEvent> make_event(sipstack::EventType type, const std::string& request,
                                              const std::string& response = "", bool keep_raw = true,
                                              std::weak_ptr<KqSipContext> context = {}) {
    auto ev = std::make_unique<sipstack::Event>(type);
    if (!request.empty())
        ev->set_message(sipstack::Part::kRequest, parse_sip(request),
                        keep_raw ? sipstack::RawHeaders::parse(request) : sipstack::RawHeaders());
    if (!response.empty()) ev->set_message(sipstack::Part::kResponse, parse_sip(response));
    return std::make_shared<KqSipEvent>(std::move(context), std::move(ev));
}

// Counts occurrences and lets a test wait (bounded) for a number of them.
class Counter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    // True when the count reached n within the timeout.
    bool wait_for(int n, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return n_ >= n; });
    }
    int get() {
        std::lock_guard<std::mutex> lock(mu_);
        return n_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};
