// The final answers of finished non-INVITE server transactions over UDP, kept until Timer J (64*T1) so
// that a retransmitted request gets the same answer again (RFC 3261 17.2.2). At thousands of requests a
// second these are hundreds of thousands of records, so each is one allocation (key, destination and
// text side by side) found through a map of views into it, and they go in the order they came, their
// lifetimes being equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sipstack {

class CompletedAnswers {
public:
    struct Answer {
        std::string_view text;
        std::string_view host;
        int port = 0;
    };

    // Keeps `text`, sent to host:port, for `key` until `expires_ms`. A record kept earlier for the same key
    // is replaced (and freed when its own time comes).
    void keep(std::string_view key, std::string_view text, std::string_view host, int port, int64_t expires_ms);
    // The answer kept for `key`; valid until the next keep or expire.
    bool find(std::string_view key, Answer* out) const;
    // Drops the records whose time has come (those kept before the later ones with a later time too).
    void expire(int64_t now_ms);
    // Every record's time moves `ms` earlier (a fed stack lets time pass this way).
    void earlier(int64_t ms);
    size_t size() const { return by_key_.size(); }

private:
    struct Record;
    struct Free {
        void operator()(Record* r) const;
    };
    using Owned = std::unique_ptr<Record, Free>;
    static std::string_view key_of(const Record* r);

    std::unordered_map<std::string_view, const Record*> by_key_;
    std::deque<Owned> in_order_;  // oldest first
};

}  // namespace sipstack
