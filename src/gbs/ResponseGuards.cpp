/*
 * The base guard completes a waiting RPC once: an atomic flag picks the first caller, which writes
 * the status and then runs the closure. The Catalog guard marks stored channels as matched by
 * clearing their ids. The RecordInfo guard appends records under its own mutex and lets go of the
 * response when it completes.
 */
#include "gbs/ResponseGuards.h"

#include <algorithm>

#include "common/jz_response.h"

namespace {
jz::ResponseContext* context_of(jz::ChannelRecordQueryResponse* response) {
    return response == nullptr ? nullptr : response->mutable_context();
}
}  // namespace

ResponseContextGuard::~ResponseContextGuard() { complete(SStatus(22, "sip request timeout")); }

bool ResponseContextGuard::complete(const SStatus& status) {
    // exchange lets exactly one of several concurrent callers through. The status is written
    // before the closure runs, so the context already holds it then.
    if (done_.exchange(true)) {
        return false;
    }
    if (context_ != nullptr) {
        set_error(context_, status);
    }
    if (closure_ != nullptr) {
        closure_->Run();
    }
    return true;
}

void ResponseContextGuard::done(const SStatus& status) { complete(status); }

void CatalogResponseGuard::add_channel(const jz::GbsChannel& channel) {
    std::lock_guard<std::mutex> guard(mutex_);
    known_.emplace(channel.id(), channel);
}

NotifyEvent CatalogResponseGuard::check_channel(const jz::GbsChannel& item) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = known_.find(item.id());
    if (it == known_.end()) {
        return NOTIFY_ADD;
    }
    // Clearing the id of the stored copy marks it matched; the map key is untouched, so a later
    // item with the same id still finds it.
    it->second.clear_id();
    if (it->second.status() == item.status()) {
        return NOTIFY_UPDATE;
    }
    // Stored "OFF" with item "ON" gives NOTIFY_ON; stored "ON" with item "OFF" gives NOTIFY_OFF.
    return item.status() == "ON" ? NOTIFY_ON : NOTIFY_OFF;
}

void CatalogResponseGuard::for_each_left(const std::function<void(const jz::GbsChannel&, NotifyEvent)>& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : known_) {
        if (!entry.second.id().empty()) {
            // fn runs with mutex_ held, so it must not call back into this guard.
            fn(entry.second, NOTIFY_DEL);
        }
    }
}

bool CatalogResponseGuard::add_part(const std::vector<std::string>& item_ids, uint64_t sum_num) {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.insert(item_ids.begin(), item_ids.end());
    sum_num_ = std::max(sum_num_, sum_num);
    // A SumNum of 0 with no items already counts as complete.
    return received_.size() >= sum_num_;
}

RecordInfoResponseGuard::RecordInfoResponseGuard(jz::ChannelRecordQueryResponse* response,
                                                 google::protobuf::Closure* closure)
    : ResponseContextGuard(context_of(response), closure), response_(response) {}

void RecordInfoResponseGuard::done(const SStatus& status) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The count is read before completing, under mutex_, so no add_record slips in between; once
    // completed, response_ is dropped and later parts are ignored.
    const int32_t count = response_ == nullptr ? -1 : response_->record_size();
    if (complete(status)) {
        final_count_ = count;
        response_ = nullptr;
    }
}

void RecordInfoResponseGuard::add_record(const jz::ChannelRecord& record) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (response_ != nullptr) {
        *response_->add_record() = record;
    }
}

int32_t RecordInfoResponseGuard::record_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return response_ == nullptr ? final_count_ : response_->record_size();
}
