// CatalogRefresh: the catalog queries that channel lists send to a device without waiting for them.
// At most one is in flight per device: a caller listing a device's channels in a loop would otherwise
// have the gateway send that device a Catalog query per list, each holding a SIP transaction, an
// answer handler and a copy of the device's channels until it is answered or times out. A list made
// while a query is in flight answers from the store as every list does; the query in flight refreshes
// it. Safe from any thread.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

class CatalogRefresh : public std::enable_shared_from_this<CatalogRefresh> {
public:
    // Sends the query to the device and runs `done` exactly once when it is answered, fails or times
    // out (at once, maybe before returning, when it cannot be sent).
    using SendFn = std::function<void(const std::string& device_id, google::protobuf::Closure* done)>;

    // Create with std::make_shared: a query in flight keeps the object alive.
    explicit CatalogRefresh(SendFn send);

    // Sends a query to the device unless one is in flight; true when it sent one.
    bool ask(const std::string& device_id);
    size_t in_flight();

private:
    void finished(const std::string& device_id);

    SendFn send_;
    std::mutex mutex_;
    std::unordered_set<std::string> in_flight_;  // bounded by the devices that are online
};
