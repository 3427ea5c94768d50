#pragma once

#include <atomic>
#include <mutex>

#include "common/adaptive_mutex.h"

// Lock of the stores and registries. Readers and writers both take the one
// mutex, so readers exclude each other too; callers rely only on mutual
// exclusion. Not re-entrant: never nest it on one thread.
// The counters exist to catch misuse in debug builds; they are maintained the
// same way in every build.
class RWLock {
public:
    RWLock() = default;
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    // Each returns 0.
    int wrlock();
    int rdlock();
    int unlock();

    int write_count() const { return write_count_.load(); }
    int read_count() const { return read_cound_.load(); }

private:
    AdaptiveMutex mutex_;
    std::atomic<int> write_count_{0};
    std::atomic<int> read_cound_{0};
};

class WriteLockGuard {
public:
    explicit WriteLockGuard(RWLock* lock) : lock_(lock) { lock_->wrlock(); }
    ~WriteLockGuard() { lock_->unlock(); }
    WriteLockGuard(const WriteLockGuard&) = delete;
    WriteLockGuard& operator=(const WriteLockGuard&) = delete;

private:
    RWLock* lock_;
};

class ReadLockGuard {
public:
    explicit ReadLockGuard(RWLock* lock) : lock_(lock) { lock_->rdlock(); }
    ~ReadLockGuard() { lock_->unlock(); }
    ReadLockGuard(const ReadLockGuard&) = delete;
    ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
    RWLock* lock_;
};
