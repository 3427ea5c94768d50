/*
 * Keeps each answer as one block: a Record header followed by the key, host and text bytes. The
 * map's keys are views into those blocks. The deque owns the blocks in the order they were kept,
 * and expire walks it from the front.
 */
#include "sipstack/completed_answers.h"

#include <cstring>
#include <new>

namespace sipstack {

// Followed in the same allocation by the key, the host and the text.
struct CompletedAnswers::Record {
    int64_t expires_ms;
    uint32_t text_len;
    uint16_t key_len;
    uint16_t host_len;
    int port;

    // The stored bytes begin right after the struct, in the order key, host, text, as keep copies
    // them.
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

void CompletedAnswers::Free::operator()(Record* r) const {
    // The Record was built with placement new on raw storage, so it is destroyed by hand and the
    // storage freed with the matching operator delete.
    r->~Record();
    ::operator delete(r);
}

std::string_view CompletedAnswers::key_of(const Record* r) { return {r->bytes(), r->key_len}; }

void CompletedAnswers::keep(std::string_view key, std::string_view text, std::string_view host, int port,
                            int64_t expires_ms) {
    // Lengths are stored in 16- and 32-bit fields, so larger inputs are dropped without being
    // kept.
    if (key.size() > UINT16_MAX || host.size() > UINT16_MAX || text.size() > UINT32_MAX) return;
    void* raw = ::operator new(sizeof(Record) + key.size() + host.size() + text.size());
    Owned r(new (raw) Record{expires_ms, static_cast<uint32_t>(text.size()), static_cast<uint16_t>(key.size()),
                             static_cast<uint16_t>(host.size()), port});
    char* at = r->bytes();
    std::memcpy(at, key.data(), key.size());
    std::memcpy(at + key.size(), host.data(), host.size());
    std::memcpy(at + key.size() + host.size(), text.data(), text.size());
    // The map's key views the record's own copy, so it lives exactly as long as the record.
    by_key_.erase(key);
    // emplace never overwrites an existing entry, so the old key is erased first; the replaced
    // record stays in in_order_ until its own time.
    by_key_.emplace(key_of(r.get()), r.get());
    in_order_.push_back(std::move(r));
}

bool CompletedAnswers::find(std::string_view key, Answer* out) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return false;
    const Record* r = it->second;
    const char* at = r->bytes();
    out->host = std::string_view(at + r->key_len, r->host_len);
    out->text = std::string_view(at + r->key_len + r->host_len, r->text_len);
    out->port = r->port;
    return true;
}

void CompletedAnswers::expire(int64_t now_ms) {
    // This stops at the first record that has not expired, so it relies on the times rising in
    // deque order. With A kept until 100 and then B until 50, expire(60) drops neither.
    while (!in_order_.empty() && in_order_.front()->expires_ms <= now_ms) {
        const Record* r = in_order_.front().get();
        auto it = by_key_.find(key_of(r));
        if (it != by_key_.end() && it->second == r) by_key_.erase(it);  // else a later record took the key
        in_order_.pop_front();
    }
}

void CompletedAnswers::earlier(int64_t ms) {
    // Every time moves by the same amount, so the order expire depends on is kept.
    for (Owned& r : in_order_) r->expires_ms -= ms;
}

}  // namespace sipstack
