/*
 * Both modes take the same mutex exclusively; the counters only record which mode holds it, so the
 * asserts can catch misuse.
 */
#include "common/rwlock.h"

#include <cassert>

// The counter updates stay outside assert() so NDEBUG builds keep them.

int RWLock::wrlock() {
    mutex_.lock();
    assert(read_cound_ == 0);
    int w = ++write_count_;
    assert(w == 1);
    (void)w;
    return 0;
}

int RWLock::rdlock() {
    mutex_.lock();
    int r = ++read_cound_;
    assert(r > 0);
    assert(write_count_ == 0);
    (void)r;
    return 0;
}

int RWLock::unlock() {
    // The mode is read from write_count_: 1 means a writer holds the mutex, anything else means a
    // reader does.
    if (write_count_ == 1) {
        assert(read_cound_ == 0);
        int w = --write_count_;
        assert(w == 0);
        (void)w;
    } else {
        assert(write_count_ == 0);
        int r = --read_cound_;
        assert(r >= 0);
        (void)r;
    }
    mutex_.unlock();
    return 0;
}
