// A mutex that spins briefly on its holder before it sleeps, for the tables every SIP thread touches
// once per request (the device store, the registration challenges, the queries waiting to go out).
//
// Those holds last a microsecond or two. With a plain mutex a thread that finds one taken sleeps in
// the kernel and is woken again when it is let go: a futex round trip and two context switches, ten
// times the hold, on both threads. An adaptive mutex waits out a short hold on the CPU instead.
// Satisfies Lockable, so std::lock_guard and std::unique_lock take it; not for condition variables.
#pragma once

#include <pthread.h>

class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};
