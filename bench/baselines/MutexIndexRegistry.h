// A benchmark baseline: the registry's maps and its per-PID subscription
// index (the registry's own SubscriptionIndex, one per PID, with the Orphaned
// entries filed under the PID of the binding they lost) kept exactly as the
// registry keeps them, with no cache of lookup results. Writes do what the
// registry's do to the maps and the index; a lookup walks the type's ID list
// through the object and client tables and builds the caller's set under the
// lock.
//
// The index is the library's header, not a copy: the baseline is to cost
// what the maps and the index cost in the tree being measured, so that the
// registry's ratio to it is what its cache adds, whatever the index does.
//
// Under a plain std::mutex (MutexIndexRegistry), or under the registry's own
// semaphore guard (SemaphoreIndexRegistry: the semaphore taken and given
// back, errno kept): what the registry costs beyond the second is what its
// cache costs, and beyond the first, its cache and its lock.
//
// The same statuses and log lines as the registry, so that a benchmark runs
// the same calls on either.
#ifndef CALLBACKMANAGER_BENCH_BASELINES_MUTEXINDEXREGISTRY_H
#define CALLBACKMANAGER_BENCH_BASELINES_MUTEXINDEXREGISTRY_H

#include <CallbackManager.h>
#include <android/log.h>

#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <unordered_map>

#include "PreCacheSupport.h"
#include "SemaphoreLock.h"
#include "SubscriptionIndex.h"

#define MUTEXINDEX_LOG(priority, format, ...)                                                    \
  __android_log_print((priority), "CallbackManager", "[%s:%d] " format "\n", __func__, __LINE__, \
                      __VA_ARGS__)

namespace mutexindex {

// The two locks; hold() returns the scoped guard.
class StdMutex {
 public:
  std::lock_guard<std::mutex> hold() { return std::lock_guard<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
};

class Semaphore {
 public:
  Semaphore() { sem_init(&sem_, /*pshared=*/0, /*value=*/1); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  callbackmanager::SemaphoreLock hold() { return callbackmanager::SemaphoreLock(sem_); }

 private:
  sem_t sem_;
};

}  // namespace mutexindex

template <typename Lock>
class IndexRegistry {
 public:
  using Handle = android::sp<android::IInterface>;

  IndexRegistry() = default;
  IndexRegistry(const IndexRegistry&) = delete;
  IndexRegistry& operator=(const IndexRegistry&) = delete;

  int32_t addClient(int32_t pid, Handle handler) {
    const auto hold = lock_.hold();
    handlerMap_.try_emplace(pid, handler);  // `handler` itself is released after the lock
    return 0;
  }

  int32_t removeClient(int32_t pid) {
    Handle released;  // its teardown, if last, runs after the lock
    const auto hold = lock_.hold();
    const auto it = handlerMap_.find(pid);
    if (it == handlerMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!",
                     pid);
      return -1;
    }
    released = std::move(it->second);
    handlerMap_.erase(it);
    return 0;
  }

  int32_t retireClient(int32_t pid) {
    Handle released;
    const auto hold = lock_.hold();
    return retire(pid, handlerMap_.find(pid), released);
  }

  int32_t retireClient(int32_t pid, const Handle& handler) {
    Handle released;
    const auto hold = lock_.hold();
    const auto client = handlerMap_.find(pid);
    if (client == handlerMap_.end() || client->second != handler) return -1;
    return retire(pid, client, released);
  }

  int32_t addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
    const auto hold = lock_.hold();
    if (handlerMap_.find(pid) == handlerMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                     "Fatal! Client PID(%d) was not found in handler map! Please check your flow!",
                     pid);
      return -1;
    }
    const auto owner = objectMap_.lower_bound(objectId);
    const bool hasBinding = owner != objectMap_.end() && owner->first == objectId;
    const int32_t bindPid = hasBinding ? owner->second : pid;
    auto list = typeMap_.lower_bound(eType);
    bool listed;
    if (list != typeMap_.end() && list->first == eType) {
      listed = list->second.insert(objectId).second;
    } else {
      list = typeMap_.emplace_hint(list, eType, std::set<int32_t>{objectId});
      listed = true;
    }
    if (!listed && hasBinding) return 0;
    const auto orphan = hasBinding ? orphanedBy_.end() : orphanedBy_.find(objectId);
    const bool adopts = orphan != orphanedBy_.end();
    Record* record = nullptr;
    try {
      record = &records_[bindPid];
      Index index(record->bound);
      if (adopts) {  // an Orphaned object's entries are filed under its new PID
        const Record& former = records_.find(orphan->second)->second;
        for (auto it = former.orphans.lower_bound(firstOf(objectId));
             it != former.orphans.end() && it->objectId == objectId; ++it) {
          index.insert(*it);
        }
      }
      if (listed) index.insert({objectId, eType});
      if (!hasBinding) objectMap_.emplace_hint(owner, objectId, pid);
    } catch (...) {
      if (record != nullptr) {
        if (!hasBinding) Index(record->bound).eraseRange(firstOf(objectId), lastOf(objectId));
        dropIfUnused(bindPid);
      }
      if (listed) {
        list->second.erase(objectId);
        if (list->second.empty()) typeMap_.erase(list);
      }
      throw;
    }
    if (adopts) {
      const int32_t formerPid = orphan->second;
      Record& former = records_.find(formerPid)->second;
      former.orphans.erase(former.orphans.lower_bound(firstOf(objectId)),
                           former.orphans.upper_bound(lastOf(objectId)));
      orphanedBy_.erase(orphan);
      dropIfUnused(formerPid);
    }
    return 0;
  }

  int32_t removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
    const auto hold = lock_.hold();
    if (handlerMap_.find(pid) == handlerMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                     "Fatal! Client PID(%d) was not found in handler map! Please check your flow!",
                     pid);
      return -1;
    }
    const auto binding = objectMap_.find(objectId);
    if (binding == objectMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
    } else {
      // The object's entries on its other lists are Orphaned: filed under
      // the owner's orphans.
      const int32_t owner = binding->second;
      Record& record = records_.find(owner)->second;
      bool orphaned = false;
      try {
        Index(record.bound).forEach(firstOf(objectId), lastOf(objectId), [&](const Entry& e) {
          if (e.eType == eType) return;
          record.orphans.insert(e);
          orphaned = true;
        });
        if (orphaned) orphanedBy_.emplace(objectId, owner);
      } catch (...) {
        record.orphans.erase(record.orphans.lower_bound(firstOf(objectId)),
                             record.orphans.upper_bound(lastOf(objectId)));
        throw;
      }
      Index(record.bound).eraseRange(firstOf(objectId), lastOf(objectId));
      objectMap_.erase(binding);
      dropIfUnused(owner);
    }
    const auto it = typeMap_.find(eType);
    if (it == typeMap_.end() || it->second.erase(objectId) == 0) {
      MUTEXINDEX_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!",
                     objectId);
      return 0;
    }
    if (it->second.empty()) typeMap_.erase(it);
    const auto orphan = orphanedBy_.find(objectId);
    if (orphan != orphanedBy_.end()) {
      const int32_t formerPid = orphan->second;
      Record& former = records_.find(formerPid)->second;
      former.orphans.erase({objectId, eType});
      const auto next = former.orphans.lower_bound(firstOf(objectId));
      if (next == former.orphans.end() || next->objectId != objectId) orphanedBy_.erase(orphan);
      dropIfUnused(formerPid);
    }
    return 0;
  }

  // Walks the list under the lock, one search per ID in the object table and
  // one in the client table per change of PID, and inserts into `handlers`
  // as it goes.
  int32_t findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
    const auto hold = lock_.hold();
    const auto list = typeMap_.find(eType);
    if (list == typeMap_.end()) {
      __android_log_print(ANDROID_LOG_WARN, "CallbackManager",
                          "[%s:%d] No callback object is registered on callback type = 0x%x\n",
                          __func__, __LINE__, static_cast<unsigned>(eType));
      return 0;
    }
    const Handle* handler = nullptr;
    int32_t lastPid = 0;
    for (const int32_t objectId : list->second) {
      const auto object = objectMap_.find(objectId);
      if (object == objectMap_.end()) {
        MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                       "FATAL! Cannot find PID corresponding to callback object ID = %d", objectId);
        continue;
      }
      if (handler == nullptr || object->second != lastPid) {
        const auto client = handlerMap_.find(object->second);
        if (client == handlerMap_.end()) {
          MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                         "FATAL! Cannot find callback handler corresponding to PID = %d",
                         object->second);
          handler = nullptr;
          continue;
        }
        handler = &client->second;
        lastPid = object->second;
      }
      handlers.emplace_hint(handlers.end(), objectId, *handler);
    }
    return 0;
  }

  int32_t getCallbackHandler(int32_t objectId, Handle& handler) {
    Handle previous;  // the old object's teardown, if last, runs after the lock
    const auto hold = lock_.hold();
    const auto object = objectMap_.find(objectId);
    if (object == objectMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                     "FATAL! Cannot find PID corresponding to callback object ID = %d", objectId);
      return -1;
    }
    const auto client = handlerMap_.find(object->second);
    if (client == handlerMap_.end()) {
      MUTEXINDEX_LOG(ANDROID_LOG_ERROR,
                     "FATAL! Cannot find callback handler corresponding to PID = %d",
                     object->second);
      return -1;
    }
    previous = handler;
    handler = client->second;
    if (handler.get() == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, "CallbackManager",
                          "[%s:%d] FATAL! Received handler is NULL!!?\n", __func__, __LINE__);
      return -1;
    }
    return 0;
  }

 private:
  using Entry = callbackmanager::internal::Subscription;
  using Index = callbackmanager::internal::SubscriptionIndex;
  using Clients = std::map<int32_t, Handle>;
  static constexpr Entry firstOf(int32_t objectId) {
    return callbackmanager::internal::firstOf(objectId);
  }
  static constexpr Entry lastOf(int32_t objectId) {
    return callbackmanager::internal::lastOf(objectId);
  }

  struct Record {
    callbackmanager::internal::SubscriptionChunks bound;  // entries of objects bound to the PID
    std::set<Entry> orphans;  // entries of objects whose erased binding named it
  };

  void dropIfUnused(int32_t pid) noexcept {
    const auto it = records_.find(pid);
    if (it != records_.end() && it->second.bound.empty() && it->second.orphans.empty()) {
      records_.erase(it);
    }
  }

  // Withdraws every entry filed under `pid`, through the index: in
  // proportion to the client's subscriptions.
  int32_t retire(int32_t pid, Clients::iterator client, Handle& released) noexcept {
    const auto record = records_.find(pid);
    if (client == handlerMap_.end() && record == records_.end()) return -1;
    int32_t withdrawn = 0;
    if (record != records_.end()) {
      const auto withdraw = [&](const Entry& entry) {
        const auto list = typeMap_.find(entry.eType);
        withdrawn += static_cast<int32_t>(list->second.erase(entry.objectId));
        if (list->second.empty()) typeMap_.erase(list);
      };
      Index(record->second.bound)
          .forEach(firstOf(INT32_MIN), lastOf(INT32_MAX), [&](const Entry& entry) {
            objectMap_.erase(entry.objectId);
            withdraw(entry);
          });
      for (const Entry& entry : record->second.orphans) {
        orphanedBy_.erase(entry.objectId);
        withdraw(entry);
      }
      records_.erase(record);
    }
    if (client != handlerMap_.end()) {
      released = std::move(client->second);
      handlerMap_.erase(client);
    }
    return withdrawn;
  }

  Lock lock_;
  std::map<int32_t, Handle> handlerMap_;          // PID -> handler
  std::map<int32_t, int32_t> objectMap_;          // object ID -> PID
  std::map<int32_t, std::set<int32_t>> typeMap_;  // eType -> object IDs
  std::unordered_map<int32_t, Record> records_;   // what is filed under each PID
  std::map<int32_t, int32_t> orphanedBy_;         // Orphaned object -> PID of its lost binding
};

using MutexIndexRegistry = IndexRegistry<mutexindex::StdMutex>;
using SemaphoreIndexRegistry = IndexRegistry<mutexindex::Semaphore>;

#undef MUTEXINDEX_LOG

#endif  // CALLBACKMANAGER_BENCH_BASELINES_MUTEXINDEXREGISTRY_H
