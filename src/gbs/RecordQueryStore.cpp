// The asynchronous record queries: one entry per query, grown by each Response part.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>

#include "common/jz_time.h"
#include "gbs/GbsDeviceManager.h"

namespace {

// Builds a random id in the 8-4-4-4-12 hex layout of a version-4 UUID: the third group always
// starts with 4 and the fourth with 8, 9, A or B. Each thread seeds its own engine once, so no
// lock is needed.
std::string new_guid() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    const uint64_t a = engine();
    const uint64_t b = engine();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

// The device id is the Response document's, not the item's, so every record of a part carries the
// sender's id.
kq::access::GBRecordInfo to_gb_record(const RecordItem& item, const std::string& doc_device_id) {
    kq::access::GBRecordInfo r;
    r.set_deviceid(doc_device_id);
    r.set_name(item.Name);
    r.set_filepath(item.FilePath);
    r.set_address(item.Address);
    r.set_starttime(item.StartTime);
    r.set_endtime(item.EndTime);
    r.set_secrecy(item.Secrecy);
    r.set_type(item.Type);
    r.set_recordid(item.RecordID);
    r.set_filesize(item.FileSize);
    return r;
}

// Returned by progress, set_status and remove for an id that no entry has.
const SStatus kUnknownQuery(150, "录像查询ID无效");

// A SumNum beyond what the entry holds counts as the most it can hold.
int32_t clamped_total(uint64_t sum_num) {
    // A SumNum of 5000000000, for example, becomes 2147483647.
    return sum_num > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(sum_num);
}

}  // namespace

// An unparsable start leaves start_text empty and duration_s 0. An unparsable end, or one before
// the start, keeps the start text with duration 0. From 10:00:00 to 10:01:30 gives 90.
void record_span(const std::string& start_time, const std::string& end_time, std::string* start_text,
                 int32_t* duration_s) {
    start_text->clear();
    *duration_s = 0;
    time_t start = 0;
    if (!parseIsoTime(start_time, &start)) return;
    *start_text = FormattedTime(start, ' ').date_time();
    time_t end = 0;
    if (!parseIsoTime(end_time, &end) || end < start) return;
    const long long length = static_cast<long long>(end) - static_cast<long long>(start);
    *duration_s = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}
// ---------------------------------------------------------------------------------------------------
// RecordQueryStore

RecordQueryStore& RecordQueryStore::instance() {
    static RecordQueryStore store;
    return store;
}

void RecordQueryStore::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

time_t RecordQueryStore::now() { return clock_ ? clock_() : ::time(nullptr); }

size_t RecordQueryStore::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::string RecordQueryStore::add(int32_t sn, const std::string& channel_id) {
    const std::string id = new_guid();
    std::lock_guard<std::mutex> lock(mutex_);
    const time_t t = now();
    // Entries not updated for more than 3600 seconds are dropped before the new one is appended.
    entries_.remove_if([t](const RecordQueryEntry& e) { return t - e.updated > 3600; });
    RecordQueryEntry entry;
    entry.sn = sn;
    entry.updated = t;
    entry.id = id;
    entry.channel_id = channel_id;
    entries_.push_back(std::move(entry));
    return id;
}

bool RecordQueryStore::on_response(const ResponseRecordInfo& doc) {
    // With no matching entry the answer counts as complete.
    bool result = true;
    std::lock_guard<std::mutex> lock(mutex_);
    const time_t t = now();
    for (auto& entry : entries_) {
        // sn is compared as its unsigned 32-bit value, so a stored -1 matches SN 4294967295. Every
        // matching entry is updated, and the result is the last one's.
        if (static_cast<uint64_t>(static_cast<uint32_t>(entry.sn)) != doc.SN) continue;
        entry.total = clamped_total(doc.SumNum);
        entry.updated = t;
        // Items accumulate across parts, so a part received twice is appended twice. For example,
        // SumNum 20 with 12 items gathered gives false until the part that brings them to 20.
        for (const auto& item : doc.RecordList) entry.items.push_back(to_gb_record(item, doc.DeviceID));
        result = static_cast<int64_t>(entry.items.size()) >= entry.total;
    }
    return result;
}

SStatus RecordQueryStore::progress(const std::string& id, RecordQueryProgress* out,
                                   const std::function<void(const kq::access::GBRecordInfo&)>& fn) {
    *out = RecordQueryProgress();
    std::vector<kq::access::GBRecordInfo> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&id](const RecordQueryEntry& e) { return e.id == id; });
        if (it == entries_.end()) return kUnknownQuery;
        // A negative total leaves out at its defaults and gives fn no items.
        if (it->total >= 0) {
            out->total = it->total;
            out->received = static_cast<int32_t>(it->items.size());
            out->ratio =
                it->total > 0 ? static_cast<float>(out->received) / static_cast<float>(it->total) : 0.0f;
            out->finished = out->received >= out->total;
            items = it->items;
        }
        // An error set through set_status is returned after out is filled, so the counts still
        // reach the caller, but fn is not called.
        if (!it->status.ok()) return it->status;
    }
    // fn runs on a copy after the lock is released, so it may call back into the store without
    // deadlocking on mutex_.
    if (fn) {
        for (const auto& item : items) fn(item);
    }
    return SStatus();
}

SStatus RecordQueryStore::set_status(const std::string& id, const SStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.id == id) {
            // Overwrites any earlier status; an OK one stops progress from reporting the error.
            entry.status = status;
            return SStatus();
        }
    }
    return kUnknownQuery;
}

SStatus RecordQueryStore::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&id](const RecordQueryEntry& e) { return e.id == id; });
    if (it == entries_.end()) return kUnknownQuery;
    entries_.erase(it);
    return SStatus();
}
