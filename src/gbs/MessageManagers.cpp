/*
 * Keeps two tables behind read-write locks: closures awaiting a reply, keyed by transaction id,
 * and message handlers keyed by serial number. Lookups take the shared lock; adds and removals
 * take the exclusive one.
 */
#include "gbs/MessageManagers.h"

#include <glog/logging.h>

void MessageResponseManager::add_closure(int tid, std::shared_ptr<MessageClosure> closure) {
    VLOG(2) << "add msg closure: " << tid;
    WriteLockGuard guard(&lock_);
    // If the transaction id is already present, emplace keeps the existing closure and drops this
    // one.
    closures_.emplace(tid, std::move(closure));
}

// Finding and erasing under one exclusive lock means only one caller can take a given closure;
// later calls get null.
std::shared_ptr<MessageClosure> MessageResponseManager::take_closure(int tid) {
    std::shared_ptr<MessageClosure> closure;
    {
        WriteLockGuard guard(&lock_);
        auto it = closures_.find(tid);
        if (it == closures_.end()) {
            return nullptr;
        }
        closure = std::move(it.value());
        closures_.erase(it);
    }
    VLOG(2) << "find msg closure: " << tid;
    return closure;
}

// Unlike take_closure, the entry stays in the table, so the caller shares it with the table.
std::shared_ptr<MessageClosure> MessageResponseManager::find_closure(int tid) {
    ReadLockGuard guard(&lock_);
    auto it = closures_.find(tid);
    if (it == closures_.end()) {
        return nullptr;
    }
    VLOG(2) << "find msg closure: " << tid;
    return it->second;
}

void MessageResponseManager::remove_closure(int tid) {
    VLOG(2) << "remove msg closure: " << tid;
    WriteLockGuard guard(&lock_);
    closures_.erase(tid);
}

size_t MessageResponseManager::size() {
    ReadLockGuard guard(&lock_);
    return closures_.size();
}

void MessageHandlerManager::add_handler(uint64_t sn, Handler handler) {
    VLOG(2) << "add msg handler: " << sn;
    WriteLockGuard guard(&lock_);
    handlers_.emplace(sn, std::move(handler));
}

// Returns a copy, so the handler can be called after the lock is released; an unknown sn gives an
// empty handler.
MessageHandlerManager::Handler MessageHandlerManager::find_handler(uint64_t sn) {
    ReadLockGuard guard(&lock_);
    auto it = handlers_.find(sn);
    if (it == handlers_.end()) {
        return nullptr;
    }
    VLOG(2) << "find msg handler: " << sn;
    return it->second;
}

void MessageHandlerManager::remove_handler(uint64_t sn) {
    VLOG(2) << "remove msg handler: " << sn;
    WriteLockGuard guard(&lock_);
    handlers_.erase(sn);
}

size_t MessageHandlerManager::size() {
    ReadLockGuard guard(&lock_);
    return handlers_.size();
}
