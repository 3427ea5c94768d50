#pragma once

#include <gflags/gflags_declare.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "jz_gbs_channel.pb.h"

DECLARE_int32(channel_notify_queue_max);

// The kinds of channel change published to listeners.
enum NotifyEvent {
    NOTIFY_ADD = 1,
    NOTIFY_UPDATE = 2,
    NOTIFY_DEL = 3,
    NOTIFY_ON = 4,
    NOTIFY_OFF = 5,
};

// A listener of channel changes. It must stay valid until it has removed itself.
class NotifyBase {
public:
    virtual void on_channel_notify(const jz::GbsChannel& channel, NotifyEvent event) = 0;

protected:
    ~NotifyBase() = default;
};

// Process-wide publication of channel changes. Publishing never blocks: delivery runs on a background
// task. At most channel_notify_queue_max notifications wait for delivery; a publication beyond that is
// dropped, counted and logged, so a device flooding changes cannot exhaust memory. Notifications are delivered one at a time, in the order they were published, so a listener sees
// "ADD" before "ON" for one channel. A listener runs under the listener lock and must not add or remove
// listeners. Every operation is safe from any thread.
class ChannelNotify {
public:
    static void add_listener(NotifyBase* listener);
    static void remove_listener(NotifyBase* listener);

    // Copies the channel and returns at once; listeners see the channel as it was at the call.
    static void notify_channel(const jz::GbsChannel& channel, NotifyEvent event);
    // Notifications waiting for delivery now, and dropped at a full queue since start.
    static size_t pending();
    static uint64_t dropped();
    // Calls every listener now, on the calling thread.
    static void notify_all(const jz::GbsChannel& channel, NotifyEvent event);

    // "ADD", "UPDATE", "DEL", "ON", "OFF"; "" for any other value.
    static std::string notify_event_name(NotifyEvent event);
};
