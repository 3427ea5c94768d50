#include "gbs/ChannelNotify.h"

#include <deque>
#include <mutex>
#include <utility>

#include "common/rwlock.h"
#include "runtime/bthread_task.h"

namespace {

RWLock g_lock;
std::set<NotifyBase*> g_listeners;

// Pending notifications, delivered by at most one background task at a time. A task per notification
// would let "ON" overtake "ADD"; one drainer keeps publication order without blocking the publisher.
struct Outbox {
    std::mutex mutex;
    std::deque<std::pair<jz::GbsChannel, NotifyEvent>> queue;
    bool draining = false;
};

Outbox& outbox() {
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
                box.draining = false;
                return;
            }
            next = std::move(box.queue.front());
            box.queue.pop_front();
        }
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
    {
        std::lock_guard<std::mutex> guard(box.mutex);
        box.queue.emplace_back(channel, event);
        if (!box.draining) {
            box.draining = true;
            start = true;
        }
    }
    if (start) {
        BthreadTask::start(drain);
    }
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
    return "";
}
