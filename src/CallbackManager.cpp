#include <CallbackManager.h>

#include <algorithm>
#include <climits>
#include <tuple>

#include "KeepErrno.h"
#include "Log.h"
#include "ResolvedType.h"
#include "SemaphoreLock.h"
#include "SubscriptionIndex.h"

using android::IInterface;
using android::sp;
using callbackmanager::KeepErrno;
using callbackmanager::SemaphoreLock;
using callbackmanager::internal::CachedType;
using callbackmanager::internal::ResolvedCache;
using callbackmanager::internal::ResolvedType;
using callbackmanager::internal::RetiredTypes;
using callbackmanager::internal::Subscription;
using callbackmanager::internal::SubscriptionIndex;
using callbackmanager::internal::Subscriptions;

namespace callbackmanager::internal {

namespace {

// Tells whether a handler was met before, through a small table on the
// stack; once a list names more handlers than the table holds comfortably,
// every later one counts as new and `finish()` sorts the duplicates out.
class DistinctHandlers {
 public:
  bool firstSight(IInterface* handler) {
    if (overflow_) return true;
    const auto bits = reinterpret_cast<std::uintptr_t>(handler);
    for (std::size_t slot = (bits >> 4) * 0x9E3779B97F4A7C15u >> (64 - kBits);;
         slot = (slot + 1) % kSlots) {
      if (slots_[slot] == handler) return false;
      if (slots_[slot] == nullptr) {
        slots_[slot] = handler;
        overflow_ = ++count_ == kSlots / 2;
        return true;
      }
    }
  }

  void finish(std::vector<ResolvedType::Client>& clients) const {
    if (!overflow_) return;
    const auto byHandler = [](const auto& a, const auto& b) { return a.handler < b.handler; };
    const auto same = [](const auto& a, const auto& b) { return a.handler == b.handler; };
    std::sort(clients.begin(), clients.end(), byHandler);
    clients.erase(std::unique(clients.begin(), clients.end(), same), clients.end());
    clients.shrink_to_fit();  // it held one entry per change of client
  }

 private:
  static constexpr unsigned kBits = 8;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  IInterface* slots_[kSlots] = {};
  std::size_t count_ = 0;
  bool overflow_ = false;
};

// Lists the distinct handlers of `type`'s pairs as its clients.
void listClients(ResolvedType& type) {
  DistinctHandlers distinct;
  IInterface* last = nullptr;
  for (const ResolvedType::Pair& pair : type.pairs) {
    if (pair.handler == last || pair.handler == nullptr) continue;
    last = pair.handler;
    if (distinct.firstSight(last)) type.clients.push_back({last, nullptr});
  }
  distinct.finish(type.clients);
}

}  // namespace

std::shared_ptr<ResolvedType> patch(const CachedType& cached, const std::set<int32_t>& ids,
                                    const std::map<int32_t, int32_t>& objects,
                                    const std::map<int32_t, sp<IInterface>>& clients) {
  int32_t changed[CachedType::kChanged];
  const std::size_t count = cached.changedCount;
  for (std::size_t c = 0; c < count; ++c) {  // sorted by insertion: a few at most
    std::size_t at = c;
    for (; at > 0 && changed[at - 1] > cached.changed[c]; --at) changed[at] = changed[at - 1];
    changed[at] = cached.changed[c];
  }

  // What each changed object now adds: a pair, a skip, or nothing.
  ResolvedType::Pair pairs[CachedType::kChanged];
  ResolvedType::Skip skips[CachedType::kChanged];
  std::size_t pairCount = 0, skipCount = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const int32_t objectId = changed[c];
    if (ids.count(objectId) == 0) continue;
    const auto object = objects.find(objectId);
    if (object == objects.end()) {
      skips[skipCount++] = {objectId, 0, true};
      continue;
    }
    const auto client = clients.find(object->second);
    if (client == clients.end()) return nullptr;  // a PID missing: resolved afresh
    pairs[pairCount++] = {objectId, client->second.get()};
  }

  // Merges two ascending runs, leaving out the old entries of changed objects.
  const auto merge = [&](const auto& old, const auto* fresh, std::size_t freshCount, auto& out) {
    out.reserve(old.size() + freshCount);
    std::size_t f = 0, c = 0;
    for (const auto& entry : old) {
      while (f < freshCount && fresh[f].objectId < entry.objectId) out.push_back(fresh[f++]);
      while (c < count && changed[c] < entry.objectId) ++c;
      if (c < count && changed[c] == entry.objectId) continue;
      out.push_back(entry);
    }
    while (f < freshCount) out.push_back(fresh[f++]);
  };
  auto type = std::make_shared<ResolvedType>();
  const ResolvedType& base = *cached.result;
  merge(base.pairs, pairs, pairCount, type->pairs);
  merge(base.skips, skips, skipCount, type->skips);
  listClients(*type);
  return type;
}

std::shared_ptr<ResolvedType> resolve(const std::set<int32_t>& ids,
                                      const std::map<int32_t, int32_t>& objects,
                                      const std::map<int32_t, sp<IInterface>>& clients) {
  auto type = std::make_shared<ResolvedType>();
  type->pairs.reserve(ids.size());
  bool haveLast = false;  // the previous pair's client, which the next ID most often shares
  int32_t lastPid = 0;
  IInterface* lastHandler = nullptr;
  for (const int32_t objectId : ids) {
    const auto object = objects.find(objectId);
    if (object == objects.end()) {
      type->skips.push_back({objectId, 0, true});
      continue;
    }
    const int32_t pid = object->second;
    if (!haveLast || pid != lastPid) {
      const auto client = clients.find(pid);
      if (client == clients.end()) {
        type->skips.push_back({objectId, pid, false});
        type->missing.push_back(pid);
        continue;
      }
      haveLast = true;
      lastPid = pid;
      lastHandler = client->second.get();
    }
    type->pairs.push_back({objectId, lastHandler});
  }
  listClients(*type);
  std::sort(type->missing.begin(), type->missing.end());
  type->missing.erase(std::unique(type->missing.begin(), type->missing.end()), type->missing.end());
  return type;
}

}  // namespace callbackmanager::internal

namespace {

constexpr Subscription first(int32_t pid, int32_t objectId) {
  return {pid, objectId, INT32_MIN};
}
constexpr Subscription last(int32_t pid, int32_t objectId) {
  return {pid, objectId, INT32_MAX};
}

// The first step of binding `objectId` to `pid`: files its Orphaned entries
// under `pid` as well. Throws std::bad_alloc with the index as it was: the
// object has no binding, so no entry of it was filed under `pid` before.
void fileOrphans(SubscriptionIndex& bound, const Subscriptions& orphaned, int32_t pid,
                 int32_t objectId) {
  try {
    for (auto it = orphaned.lower_bound(first(0, objectId));
         it != orphaned.end() && it->objectId == objectId; ++it) {
      bound.insert({pid, objectId, it->eType});
    }
  } catch (...) {
    bound.eraseRange(first(pid, objectId), last(pid, objectId));
    throw;
  }
}

// The last step of binding `objectId`: drops its Orphaned entries, and
// marks it changed in the cached types that list it (they skipped it).
void dropOrphans(Subscriptions& orphaned, int32_t objectId, ResolvedCache& cache,
                 RetiredTypes& retired) noexcept {
  auto it = orphaned.lower_bound(first(0, objectId));
  while (it != orphaned.end() && it->objectId == objectId) {
    cache.change(it->eType, objectId, retired);
    it = orphaned.erase(it);
  }
}

}  // namespace

CallbackManager::CallbackManager(CallbackManageType_e type) : manageType(type) {
  sem_init(&lock, /*pshared=*/0, /*value=*/1);
}

int32_t CallbackManager::addClient(int32_t pid, sp<IInterface> handler) {
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  // Copies `handler` only when the entry is new. The parameter is released
  // after the guard, so a last reference passed in never dies under the lock.
  if (handlerMap.try_emplace(pid, handler).second) {
    ResolvedCache(resolved, resolvedByPid, changedResults).retireMissing(pid, retired);
  }
  return 0;
}

int32_t CallbackManager::removeClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  const auto it = handlerMap.find(pid);
  if (it == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!", pid);
    return -1;
  }
  // The cached types that name the client list one of its objects.
  ResolvedCache cache(resolved, resolvedByPid, changedResults);
  SubscriptionIndex(bound).forEach(first(pid, INT32_MIN), last(pid, INT32_MAX),
                                   [&](const Subscription& e) { cache.retire(e.eType, retired); });
  cache.retireChanged(retired);
  released = std::move(it->second);
  handlerMap.erase(it);
  return 0;
}

namespace {

// The body of both retireClient() forms, for a registered `client` (or
// clients.end()). Called under the lock.
int32_t retire(int32_t pid, std::map<int32_t, sp<IInterface>>& clients,
               std::map<int32_t, sp<IInterface>>::iterator client,
               std::map<int32_t, int32_t>& objects, std::map<int32_t, std::set<int32_t>>& types,
               SubscriptionIndex& bound, ResolvedCache& cache, sp<IInterface>& released,
               RetiredTypes& retired) noexcept {
  int32_t withdrawn = 0;
  bool any = false;
  bound.forEach(first(pid, INT32_MIN), last(pid, INT32_MAX), [&](const Subscription& entry) {
    any = true;
    objects.erase(entry.objectId);  // once per object: the entries of one object are adjacent
    // Every entry stands for one list entry of its object.
    const auto list = types.find(entry.eType);
    withdrawn += static_cast<int32_t>(list->second.erase(entry.objectId));
    if (list->second.empty()) types.erase(list);
    cache.retire(entry.eType, retired);
  });
  if (client == clients.end() && !any) return -1;
  bound.eraseRange(first(pid, INT32_MIN), last(pid, INT32_MAX));
  cache.retireMissing(pid, retired);
  cache.retireChanged(retired);
  if (client != clients.end()) {
    released = std::move(client->second);
    clients.erase(client);
  }
  return withdrawn;
}

}  // namespace

int32_t CallbackManager::retireClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  ResolvedCache cache(resolved, resolvedByPid, changedResults);
  SubscriptionIndex index(bound);
  return retire(pid, handlerMap, handlerMap.find(pid), objectMap, typeMap, index, cache, released,
                retired);
}

int32_t CallbackManager::retireClient(int32_t pid, const sp<IInterface>& handler) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  const auto client = handlerMap.find(pid);
  if (client == handlerMap.end() || client->second != handler) return -1;
  ResolvedCache cache(resolved, resolvedByPid, changedResults);
  SubscriptionIndex index(bound);
  return retire(pid, handlerMap, client, objectMap, typeMap, index, cache, released, retired);
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  ResolvedCache cache(resolved, resolvedByPid, changedResults);
  SubscriptionIndex index(bound);
  const auto owner = objectMap.lower_bound(objectId);
  const bool hasBinding = owner != objectMap.end() && owner->first == objectId;

  // The list first: each branch changes typeMap in one step that either
  // completes or throws with the map as it was.
  auto list = typeMap.lower_bound(eType);
  bool listed;
  if (list != typeMap.end() && list->first == eType) {
    listed = list->second.insert(objectId).second;
  } else {
    list = typeMap.emplace_hint(list, eType, std::set<int32_t>{objectId});
    listed = true;
  }
  if (!listed && hasBinding) return 0;  // nothing changes

  // Then the index entries and the binding. Should either fail, the list
  // entry is taken back, so the call changes nothing.
  try {
    if (!hasBinding) fileOrphans(index, orphaned, pid, objectId);
    if (listed) index.insert({hasBinding ? owner->second : pid, objectId, eType});
    if (!hasBinding) objectMap.emplace_hint(owner, objectId, pid);
  } catch (...) {
    if (!hasBinding) index.eraseRange(first(pid, objectId), last(pid, objectId));
    if (listed) {
      list->second.erase(objectId);
      if (list->second.empty()) typeMap.erase(list);
    }
    throw;
  }
  // Binding an Orphaned object changes every list it stands on.
  if (!hasBinding) dropOrphans(orphaned, objectId, cache, retired);
  if (listed) cache.change(eType, objectId, retired);
  return 0;
}

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  ResolvedCache cache(resolved, resolvedByPid, changedResults);
  SubscriptionIndex index(bound);
  const auto binding = objectMap.find(objectId);
  if (binding == objectMap.end()) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  } else {
    // The object becomes Orphaned on its other lists: those entries are
    // filed under no PID before anything else changes, the only step that
    // may fail.
    const int32_t owner = binding->second;
    try {
      index.visitAndErase(first(owner, objectId), last(owner, objectId),
                          [&](const Subscription& e) {
                            if (e.eType != eType) orphaned.insert({0, objectId, e.eType});
                            cache.change(e.eType, objectId, retired);
                          });
    } catch (...) {
      orphaned.erase(orphaned.lower_bound(first(0, objectId)),
                     orphaned.upper_bound(last(0, objectId)));
      throw;
    }
    objectMap.erase(binding);
  }
  // A type without a list is treated as a list that lacks the ID; no list is
  // created for it.
  const auto it = typeMap.find(eType);
  if (it == typeMap.end() || it->second.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
  } else {
    if (it->second.empty()) typeMap.erase(it);
    orphaned.erase({0, objectId, eType});
    cache.change(eType, objectId, retired);
  }
  return 0;
}

int32_t CallbackManager::findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
  // Under the lock: find (or build) the type's resolved list, take a
  // reference to it and write its log lines. The caller's set is filled after
  // the lock is given back; the reference keeps every handler it names alive
  // until then, even if its client is removed meanwhile.
  std::shared_ptr<const ResolvedType> type;
  RetiredTypes retired;  // a result patched here, released after the guard
  {
    SemaphoreLock guard(lock);
    ResolvedCache cache(resolved, resolvedByPid, changedResults);
    CachedType* cached = cache.find(eType);
    if (cached == nullptr || cached->changedCount != 0) {
      const auto list = typeMap.find(eType);
      // Changed since it was made: patched, or, where that cannot be done,
      // made afresh.
      if (cached != nullptr) {
        auto patched = list == typeMap.end() ? nullptr
                                             : callbackmanager::internal::patch(
                                                   *cached, list->second, objectMap, handlerMap);
        if (patched != nullptr) {
          cache.replace(*cached, std::move(patched), retired);
        } else {
          cache.retire(eType, retired);
          cached = nullptr;
        }
      }
      if (cached == nullptr) {
        if (list == typeMap.end()) {
          CBM_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
                  static_cast<unsigned>(eType));
          return 0;
        }
        cached = &cache.insert(
            eType, callbackmanager::internal::resolve(list->second, objectMap, handlerMap));
      }
    }
    type = cached->result;
    for (const ResolvedType::Skip& skip : type->skips) {
      if (skip.noBinding) {
        CBM_LOG(ANDROID_LOG_ERROR,
                "FATAL! Cannot find PID corresponding to callback object ID = %d", skip.objectId);
      } else {
        CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find callback handler corresponding to PID = %d",
                skip.pid);
      }
    }
  }
  // A failing allocation of the caller's set leaves ENOMEM in errno.
  const KeepErrno keepErrno;
  for (const ResolvedType::Pair& pair : type->pairs) {
    // In ID order, so a set that held nothing of this type takes each pair
    // at its end without a search.
    handlers.emplace_hint(handlers.end(), std::piecewise_construct,
                          std::forward_as_tuple(pair.objectId),
                          std::forward_as_tuple(pair.handler));
  }
  return 0;
}

int32_t CallbackManager::getCallbackHandler(int32_t objectId, sp<IInterface>& handler) {
  sp<IInterface> previous;  // outlives the guard: the old object's teardown runs unlocked
  SemaphoreLock guard(lock);
  const auto object = objectMap.find(objectId);
  if (object == objectMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find PID corresponding to callback object ID = %d",
            objectId);
    return -1;
  }
  const auto client = handlerMap.find(object->second);
  if (client == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find callback handler corresponding to PID = %d",
            object->second);
    return -1;
  }
  previous = handler;
  handler = client->second;
  if (handler.get() == nullptr) {
    CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Received handler is NULL!!?");
    return -1;
  }
  return 0;
}
