/*
 * Keeps the listener set under a reader-writer lock and a bounded outbox of channel copies.
 * notify_channel enqueues and starts a drain task only when none is running; drain delivers
 * entries in FIFO order through notify_all until the queue is empty, then clears the flag.
 */
#include "gbs/ChannelNotify.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "common/kq_log.h"
#include "common/rwlock.h"
#include "runtime/bthread_task.h"

DEFINE_int32(channel_notify_queue_max, 100000,
             "most channel notifications waiting for delivery; further ones are dropped");

namespace {

// Guards g_listeners: add and remove take it for writing, delivery for reading, so a listener
// cannot be erased mid-call.
RWLock g_lock;
std::set<NotifyBase*> g_listeners;

// Pending notifications, delivered by at most one background task at a time. A task per notification
// would let "ON" overtake "ADD"; one drainer keeps publication order without blocking the publisher.
struct Outbox {
    std::mutex mutex;
    std::deque<std::pair<jz::GbsChannel, NotifyEvent>> queue;
    bool draining = false;
    uint64_t dropped = 0;
};

Outbox& outbox() {
    // Left on the heap and never destroyed, so a late drain never touches a destroyed mutex.
    static Outbox* box = new Outbox;  // outlives every task that may still drain it at exit
    return *box;
}

void drain() {
    Outbox& box = outbox();
    for (;;) {
        std::pair<jz::GbsChannel, NotifyEvent> next;
        {
            std::lock_guard<std::mutex> guard(box.mutex);
            if (box.queue.empty()) {
                // draining is cleared under the same lock that saw the queue empty, so a publisher
                // arriving next finds it false and starts a new task; no entry is stranded.
                box.draining = false;
                return;
            }
            next = std::move(box.queue.front());
            box.queue.pop_front();
        }
        // Delivered outside the outbox mutex, so slow listeners never block publishers.
        ChannelNotify::notify_all(next.first, next.second);
    }
}

}  // namespace

void ChannelNotify::add_listener(NotifyBase* listener) {
    WriteLockGuard guard(&g_lock);
    g_listeners.insert(listener);
}

void ChannelNotify::remove_listener(NotifyBase* listener) {
    WriteLockGuard guard(&g_lock);
    g_listeners.erase(listener);
}

void ChannelNotify::notify_channel(const jz::GbsChannel& channel, NotifyEvent event) {
    Outbox& box = outbox();
    bool start = false;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(box.mutex);
        // The std::max with 1 means a flag of 0 or below still lets one notification queue.
        if (box.queue.size() >= static_cast<size_t>(std::max(FLAGS_channel_notify_queue_max, 1))) {
            dropped = ++box.dropped;
        } else {
            box.queue.emplace_back(channel, event);
        }
        if (!box.draining) {
            box.draining = true;
            start = true;
        }
    }
    if (dropped) {
        // One line per thousand drops is enough to see a flood without feeding it into the log.
        if (dropped % 1000 == 1)
            CGLOG_ERROR("channel notification queue full (%d): %s of %s dropped, %llu dropped in all",
                        FLAGS_channel_notify_queue_max, notify_event_name(event).c_str(), channel.id().c_str(),
                        static_cast<unsigned long long>(dropped));
        return;
    }
    if (start) {
        // The task starts after the mutex is released; it takes the same mutex at once.
        BthreadTask::start(drain);
    }
}

size_t ChannelNotify::pending() {
    Outbox& box = outbox();
    std::lock_guard<std::mutex> guard(box.mutex);
    return box.queue.size();
}

uint64_t ChannelNotify::dropped() {
    Outbox& box = outbox();
    std::lock_guard<std::mutex> guard(box.mutex);
    return box.dropped;
}

void ChannelNotify::notify_all(const jz::GbsChannel& channel, NotifyEvent event) {
    ReadLockGuard guard(&g_lock);
    for (NotifyBase* listener : g_listeners) {
        listener->on_channel_notify(channel, event);
    }
}

std::string ChannelNotify::notify_event_name(NotifyEvent event) {
    switch (event) {
        case NOTIFY_ADD: return "ADD";
        case NOTIFY_UPDATE: return "UPDATE";
        case NOTIFY_DEL: return "DEL";
        case NOTIFY_ON: return "ON";
        case NOTIFY_OFF: return "OFF";
    }
    // Reached only for a value outside the enum, such as one cast from an int.
    return "";
}
