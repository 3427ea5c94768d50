// The stack's state lock: recursive (an osip callback may start another operation of the stack on
// the same thread) and spinning briefly before it sleeps.
//
// Its holds are short, a few microseconds per operation, but under load the I/O thread and many
// answering threads want it at once. A plain mutex then puts each waiter to sleep and wakes it again:
// a futex round trip and two context switches per hold, more than the hold itself, and the I/O thread,
// which every received message passes through, queues behind the sleepers. An adaptive mutex spins
// on the holder first, which ends most waits without a system call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace sipstack {

class StateLock {
public:
    StateLock() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~StateLock() { pthread_mutex_destroy(&m_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void lock() {
        if (owned()) {
            ++depth_;
            return;
        }
        pthread_mutex_lock(&m_);
        take();
    }

    bool try_lock() {
        if (owned()) {
            ++depth_;
            return true;
        }
        if (pthread_mutex_trylock(&m_) != 0) return false;
        take();
        return true;
    }

    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&m_);
    }

private:
    // A per-thread address names the holder. Only the holder ever stores its own name, so a thread
    // reading its own name here holds the lock, and any other value (even a stale one) means it
    // does not.
    static uintptr_t self() {
        static thread_local char tag;
        return reinterpret_cast<uintptr_t>(&tag);
    }
    bool owned() const { return owner_.load(std::memory_order_relaxed) == self(); }
    void take() {
        owner_.store(self(), std::memory_order_relaxed);
        depth_ = 1;
    }

    pthread_mutex_t m_;
    std::atomic<uintptr_t> owner_{0};
    int depth_ = 0;  // touched only by the holder
};

}  // namespace sipstack
