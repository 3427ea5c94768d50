// What tests may look at inside a Stack: a shard's state lock (to stall it) and what its shards hold.
#pragma once

#include <cstddef>
#include <mutex>

#include "sipstack/stack.h"
#include "sipstack/stack_impl.h"

namespace sipstack {

struct StackProbe {
    static StateLock& shard_lock(Stack& stack, int shard) { return stack.shards_[shard]->mu; }

    // Everything a request can leave behind, over all shards.
    struct Held {
        size_t transactions = 0, completed = 0, calls = 0, dialogs = 0, subscriptions = 0;
        size_t total() const { return transactions + completed + calls + dialogs + subscriptions; }
    };
    static Held held(Stack& stack) {
        Held h;
        for (auto& shard : stack.shards_) {
            std::lock_guard<StateLock> lock(shard->mu);
            h.transactions += shard->txns.size();
            h.completed += shard->completed.size();
            h.calls += shard->calls.size();
            h.dialogs += shard->dialogs.size();
            h.subscriptions += shard->subs.size();
        }
        return h;
    }
    // The storage the TCP connections' buffers (read and not taken; written and not sent) keep, over all
    // shards: what they hold, and what they grew to and kept.
    static size_t buffer_storage(Stack& stack) {
        size_t bytes = 0;
        for (auto& shard : stack.shards_) {
            std::lock_guard<StateLock> lock(shard->mu);
            for (const auto& entry : shard->conns) bytes += entry.second->in.capacity() + entry.second->out.capacity();
        }
        return bytes;
    }
    // Whether the stack still holds the subscription that SUBSCRIBE sid started (with its dialog, if any).
    static bool has_subscription(Stack& stack, int sid) {
        for (auto& shard : stack.shards_) {
            std::lock_guard<StateLock> lock(shard->mu);
            if (shard->subs.count(sid)) return true;
        }
        return false;
    }
};

}  // namespace sipstack
