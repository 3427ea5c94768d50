#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/service.h>

#include "common/sstatus.h"
#include "gbs/ChannelNotify.h"
#include "jz_base.pb.h"
#include "jz_gbs_channel.pb.h"
#include "jz_gbs_channel_record.pb.h"

// Once-only completion of a waiting RPC, shared by the answer handler, the SIP transaction closure and
// the time-out of one request: the first done() writes the status and runs the closure, later calls do
// nothing. done() is safe from several threads at once. Held by std::shared_ptr.
class ResponseContextGuard {
public:
    // A guard dropped before it completed (its request abandoned unanswered, as when the timer thread
    // stops at shutdown with the time-out still pending) completes now with 22 "sip request timeout":
    // the closure, which deletes itself when run, is never left behind with what it holds.
    virtual ~ResponseContextGuard();
    virtual void done(const SStatus& status);
    bool is_done() const { return done_.load(); }

protected:
    // context and closure may be null; neither is owned (the closure deletes itself when run).
    ResponseContextGuard(jz::ResponseContext* context, google::protobuf::Closure* closure)
        : context_(context), closure_(closure) {}
    // The first call returns true and completes; the caller may hold its own lock around it.
    bool complete(const SStatus& status);

private:
    std::atomic<bool> done_{false};
    jz::ResponseContext* context_;
    google::protobuf::Closure* closure_;
};

// Completion of a Catalog query, with the channels the store held for the device before the query so
// the received items can be told apart as added, updated, on, off, and the ones left over as deleted.
// check_channel() and for_each_left() are serialised per guard (parts may be handled concurrently).
class CatalogResponseGuard : public ResponseContextGuard {
public:
    CatalogResponseGuard(jz::ResponseContext* context, google::protobuf::Closure* closure)
        : ResponseContextGuard(context, closure) {}

    // Remembers a stored channel; one already remembered under that id stays.
    void add_channel(const jz::GbsChannel& channel);
    // NOTIFY_ADD for an unknown id; for a known one NOTIFY_UPDATE when the status is unchanged,
    // NOTIFY_ON when it turned "ON", NOTIFY_OFF otherwise. The known channel counts as matched.
    NotifyEvent check_channel(const jz::GbsChannel& item);
    // fn(channel, NOTIFY_DEL) for every remembered channel no item matched, in id order.
    void for_each_left(const std::function<void(const jz::GbsChannel&, NotifyEvent)>& fn);
    // Records the item ids of one answer part and the SumNum it declares; true when the answer is
    // complete: as many distinct items have arrived as the largest SumNum declared so far. A repeated
    // part or item counts once, and a later part that understates the total does not shorten it.
    bool add_part(const std::vector<std::string>& item_ids, uint64_t sum_num);

private:
    std::mutex mutex_;
    std::map<std::string, jz::GbsChannel> known_;
    std::set<std::string> received_;
    uint64_t sum_num_ = 0;
};

// Completion of a RecordInfo query that collects records into the RPC's response. Parts arriving after
// completion are dropped: the response belongs to the RPC layer again once the closure has run.
class RecordInfoResponseGuard : public ResponseContextGuard {
public:
    // response may be null; its context is created when absent.
    RecordInfoResponseGuard(jz::ChannelRecordQueryResponse* response, google::protobuf::Closure* closure);

    void done(const SStatus& status) override;
    // Appends a copy to the response; nothing when there is none or the query has completed.
    void add_record(const jz::ChannelRecord& record);
    // Records collected so far (the final count once completed); -1 when there is no response.
    int32_t record_count();

private:
    std::mutex mutex_;
    jz::ChannelRecordQueryResponse* response_;
    int32_t final_count_ = -1;
};
