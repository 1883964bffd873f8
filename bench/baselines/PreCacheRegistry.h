// The registry as it was before its per-type cache of lookup results and its
// per-PID subscription index (src/CallbackManager.cpp at commit 7a06e6c),
// frozen as a benchmark baseline: every lookup walks the type's ID list
// through the object and client tables under the lock, and fills the
// caller's set after it. The six methods are copied unchanged but for the
// class's name; retireClient() is added, since that registry had none, as
// it would have had to be written there: without an index it scans every
// binding and every ID list.
#ifndef CALLBACKMANAGER_BENCH_BASELINES_PRECACHEREGISTRY_H
#define CALLBACKMANAGER_BENCH_BASELINES_PRECACHEREGISTRY_H

#include <CallbackManager.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "PreCacheSupport.h"

class PreCacheRegistry {
 public:
  explicit PreCacheRegistry(CallbackManageType_e type) : manageType(type) {
    sem_init(&lock, /*pshared=*/0, /*value=*/1);
  }

  PreCacheRegistry(const PreCacheRegistry&) = delete;
  PreCacheRegistry& operator=(const PreCacheRegistry&) = delete;

  int32_t addClient(int32_t pid, android::sp<android::IInterface> handler) {
    precache::SemaphoreLock guard(lock);
    // Copies `handler` only when the entry is new. The parameter is released
    // after the guard, so a last reference passed in never dies under the lock.
    handlerMap.try_emplace(pid, handler);
    return 0;
  }

  int32_t removeClient(int32_t pid) {
    android::sp<android::IInterface> released;  // outlives the guard: teardown runs unlocked
    precache::SemaphoreLock guard(lock);
    const auto it = handlerMap.find(pid);
    if (it == handlerMap.end()) {
      PRECACHE_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!",
                   pid);
      return -1;
    }
    released = it->second;
    handlerMap.erase(it);
    return 0;
  }

  // As the registry's retireClient(pid): unregisters `pid` and withdraws
  // every object ID bound to it from every list. Returns the list entries
  // withdrawn, or -1 when nothing of `pid` was there.
  int32_t retireClient(int32_t pid) {
    android::sp<android::IInterface> released;  // outlives the guard: teardown runs unlocked
    precache::SemaphoreLock guard(lock);
    return retire(pid, handlerMap.find(pid), released);
  }

  // As retireClient(pid), only while `pid` is registered with `handler`.
  int32_t retireClient(int32_t pid, const android::sp<android::IInterface>& handler) {
    android::sp<android::IInterface> released;  // outlives the guard: teardown runs unlocked
    precache::SemaphoreLock guard(lock);
    const auto client = handlerMap.find(pid);
    if (client == handlerMap.end() || client->second != handler) return -1;
    return retire(pid, client, released);
  }

  int32_t addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
    precache::SemaphoreLock guard(lock);
    if (handlerMap.find(pid) == handlerMap.end()) {
      PRECACHE_LOG(ANDROID_LOG_ERROR,
                   "Fatal! Client PID(%d) was not found in handler map! Please check your flow!",
                   pid);
      return -1;
    }
    objectMap.try_emplace(objectId, pid);  // binds only an unbound ID

    // Each branch changes typeMap in one step that either completes or throws
    // with the map as it was, so no list is ever lost or left empty.
    const auto it = typeMap.lower_bound(eType);
    if (it != typeMap.end() && it->first == eType) {
      it->second.insert(objectId);
    } else {
      typeMap.emplace_hint(it, eType, std::set<int32_t>{objectId});
    }
    return 0;
  }

  int32_t removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
    precache::SemaphoreLock guard(lock);
    if (handlerMap.find(pid) == handlerMap.end()) {
      PRECACHE_LOG(ANDROID_LOG_ERROR,
                   "Fatal! Client PID(%d) was not found in handler map! Please check your flow!",
                   pid);
      return -1;
    }
    if (objectMap.erase(objectId) == 0) {
      PRECACHE_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
    }
    // A type without a list is treated as a list that lacks the ID; no list is
    // created for it.
    const auto it = typeMap.find(eType);
    if (it == typeMap.end() || it->second.erase(objectId) == 0) {
      PRECACHE_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!",
                   objectId);
    } else if (it->second.empty()) {
      typeMap.erase(it);
    }
    return 0;
  }

  int32_t findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
    // The walk runs under the lock and only reads the maps; the caller's set is
    // filled after the lock is given back, so its allocations hold no other
    // caller up. `found` keeps every handler alive until then and drops its
    // references after the lock.
    precache::FoundPairs found;
    {
      precache::SemaphoreLock guard(lock);
      const auto type = typeMap.find(eType);
      if (type == typeMap.end()) {
        PRECACHE_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
                     static_cast<unsigned>(eType));
        return 0;
      }
      precache::BindingWalk walk(objectMap, handlerMap, type->second.size());
      for (const int32_t objectId : type->second) {
        const precache::BindingWalk::Binding binding = walk.resolve(objectId);
        if (binding.outcome == precache::BindingWalk::Binding::kNoBinding) {
          PRECACHE_LOG(ANDROID_LOG_ERROR,
                       "FATAL! Cannot find PID corresponding to callback object ID = %d", objectId);
        } else if (binding.outcome == precache::BindingWalk::Binding::kNoClient) {
          PRECACHE_LOG(ANDROID_LOG_ERROR,
                       "FATAL! Cannot find callback handler corresponding to PID = %d",
                       binding.pid);
        } else {
          found.add(objectId, *binding.handler, binding.client);
        }
      }
    }
    // A failing allocation of the caller's set leaves ENOMEM in errno.
    const precache::KeepErrno keepErrno;
    found.fill(handlers);
    return 0;
  }

  int32_t getCallbackHandler(int32_t objectId, android::sp<android::IInterface>& handler) {
    android::sp<android::IInterface> previous;  // outlives the guard: teardown runs unlocked
    precache::SemaphoreLock guard(lock);
    const auto object = objectMap.find(objectId);
    if (object == objectMap.end()) {
      PRECACHE_LOG(ANDROID_LOG_ERROR,
                   "FATAL! Cannot find PID corresponding to callback object ID = %d", objectId);
      return -1;
    }
    const auto client = handlerMap.find(object->second);
    if (client == handlerMap.end()) {
      PRECACHE_LOG(ANDROID_LOG_ERROR,
                   "FATAL! Cannot find callback handler corresponding to PID = %d", object->second);
      return -1;
    }
    previous = handler;
    handler = client->second;
    if (handler.get() == nullptr) {
      PRECACHE_LOG(ANDROID_LOG_ERROR, "FATAL! Received handler is NULL!!?");
      return -1;
    }
    return 0;
  }

 private:
  using Clients = std::map<int32_t, android::sp<android::IInterface>>;

  // The body of both retireClient() forms, under the lock: every binding is
  // read to find the client's objects, and every list is searched for them.
  // Unlike the registry's, it allocates (the IDs found).
  int32_t retire(int32_t pid, Clients::iterator client,
                 android::sp<android::IInterface>& released) {
    std::vector<int32_t> ids;  // ascending
    for (auto it = objectMap.begin(); it != objectMap.end();) {
      if (it->second == pid) {
        ids.push_back(it->first);
        it = objectMap.erase(it);
      } else {
        ++it;
      }
    }
    if (client == handlerMap.end() && ids.empty()) return -1;
    int32_t withdrawn = 0;
    if (!ids.empty()) {
      for (auto list = typeMap.begin(); list != typeMap.end();) {
        for (const int32_t id : ids) withdrawn += static_cast<int32_t>(list->second.erase(id));
        list = list->second.empty() ? typeMap.erase(list) : std::next(list);
      }
    }
    if (client != handlerMap.end()) {
      released = std::move(client->second);
      handlerMap.erase(client);
    }
    return withdrawn;
  }

  std::map<int32_t, android::sp<android::IInterface>> handlerMap;  // PID -> handler
  std::map<int32_t, int32_t> objectMap;                            // object ID -> PID
  std::map<int32_t, std::set<int32_t>> typeMap;                    // eType -> object IDs
  sem_t lock;
  [[maybe_unused]] CallbackManageType_e manageType;
};

#endif  // CALLBACKMANAGER_BENCH_BASELINES_PRECACHEREGISTRY_H
