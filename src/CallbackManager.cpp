#include <CallbackManager.h>

#include <algorithm>
#include <climits>
#include <tuple>

#include "KeepErrno.h"
#include "Log.h"
#include "ResolvedType.h"
#include "SemaphoreLock.h"

using android::IInterface;
using android::sp;
using callbackmanager::KeepErrno;
using callbackmanager::SemaphoreLock;
using callbackmanager::internal::ResolvedCache;
using callbackmanager::internal::ResolvedType;
using callbackmanager::internal::RetiredTypes;
using callbackmanager::internal::Subscription;
using callbackmanager::internal::Subscriptions;

namespace callbackmanager::internal {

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
      type->clients.emplace_back(pid, lastHandler);
    }
    type->pairs.push_back({objectId, lastHandler});
  }
  auto& clientList = type->clients;
  std::sort(clientList.begin(), clientList.end());
  clientList.erase(std::unique(clientList.begin(), clientList.end()), clientList.end());
  std::sort(type->missing.begin(), type->missing.end());
  type->missing.erase(std::unique(type->missing.begin(), type->missing.end()), type->missing.end());
  type->pins.reserve(clientList.size());
  return type;
}

}  // namespace callbackmanager::internal

namespace {

// The entries of `index` filed under `pid` for `objectId`.
std::pair<Subscriptions::iterator, Subscriptions::iterator> entriesOf(Subscriptions& index,
                                                                      int32_t pid,
                                                                      int32_t objectId) {
  return {index.lower_bound({pid, objectId, INT32_MIN}),
          index.upper_bound({pid, objectId, INT32_MAX})};
}

// Files the entries of `objectId` under `to` (0 for none) instead of `from`,
// retiring the types that list it: its binding was made or erased. Moves the
// index's nodes, so it allocates nothing.
void refile(Subscriptions& from, int32_t fromPid, Subscriptions& to, int32_t toPid,
            int32_t objectId, ResolvedCache& cache, RetiredTypes& retired) noexcept {
  auto [it, end] = entriesOf(from, fromPid, objectId);
  while (it != end) {
    auto node = from.extract(it++);
    node.value().pid = toPid;
    cache.retire(node.value().eType, retired);
    to.insert(std::move(node));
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
    ResolvedCache(resolved, resolvedByPid).retirePid(pid, retired);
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
  ResolvedCache(resolved, resolvedByPid).retirePid(pid, retired);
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
               Subscriptions& bound, ResolvedCache& cache, sp<IInterface>& released,
               RetiredTypes& retired) noexcept {
  const auto first = bound.lower_bound({pid, INT32_MIN, INT32_MIN});
  auto last = first;
  int32_t withdrawn = 0;
  for (; last != bound.end() && last->pid == pid; ++last) {
    objects.erase(last->objectId);  // once per object: the entries of one object are adjacent
    const auto list = types.find(last->eType);
    // An allocation failure in addCallbackObject() can leave an entry whose
    // list lacks the ID; it only stands for the binding.
    if (list != types.end() && list->second.erase(last->objectId) != 0) {
      ++withdrawn;
      if (list->second.empty()) types.erase(list);
    }
    cache.retire(last->eType, retired);
  }
  if (client == clients.end() && first == last) return -1;
  bound.erase(first, last);
  cache.retirePid(pid, retired);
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
  ResolvedCache cache(resolved, resolvedByPid);
  return retire(pid, handlerMap, handlerMap.find(pid), objectMap, typeMap, bound, cache, released,
                retired);
}

int32_t CallbackManager::retireClient(int32_t pid, const sp<IInterface>& handler) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  const auto client = handlerMap.find(pid);
  if (client == handlerMap.end() || client->second != handler) return -1;
  ResolvedCache cache(resolved, resolvedByPid);
  return retire(pid, handlerMap, client, objectMap, typeMap, bound, cache, released, retired);
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  RetiredTypes retired;
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  const auto list = typeMap.lower_bound(eType);
  const bool hasList = list != typeMap.end() && list->first == eType;
  if (hasList && list->second.count(objectId) != 0) {
    // Listed already, so bound already or Orphaned. Only binding an Orphaned
    // ID changes anything.
    if (objectMap.try_emplace(objectId, pid).second) {
      ResolvedCache cache(resolved, resolvedByPid);
      refile(orphaned, 0, bound, pid, objectId, cache, retired);
    }
    return 0;
  }

  // The new list entry is filed first: should filing or binding fail, the
  // call leaves nothing behind.
  const auto owner = objectMap.find(objectId);
  const int32_t ownerPid = owner == objectMap.end() ? pid : owner->second;
  const auto [entry, filed] = bound.insert({ownerPid, objectId, eType});
  ResolvedCache cache(resolved, resolvedByPid);
  if (owner == objectMap.end()) {
    try {
      objectMap.emplace(objectId, pid);
    } catch (...) {
      if (filed) bound.erase(entry);
      throw;
    }
    refile(orphaned, 0, bound, pid, objectId, cache, retired);
  }

  // Each branch changes typeMap in one step that either completes or throws
  // with the map as it was, so no list is ever lost or left empty. Should it
  // throw, the binding stays, and so does its entry, which then stands for
  // the binding alone.
  if (hasList) {
    list->second.insert(objectId);
  } else {
    typeMap.emplace_hint(list, eType, std::set<int32_t>{objectId});
  }
  cache.retire(eType, retired);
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
  ResolvedCache cache(resolved, resolvedByPid);
  const auto binding = objectMap.find(objectId);
  if (binding == objectMap.end()) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  } else {
    const int32_t owner = binding->second;
    objectMap.erase(binding);
    refile(bound, owner, orphaned, 0, objectId, cache, retired);
  }
  // A type without a list is treated as a list that lacks the ID; no list is
  // created for it.
  const auto it = typeMap.find(eType);
  if (it == typeMap.end() || it->second.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
  } else {
    if (it->second.empty()) typeMap.erase(it);
    orphaned.erase({0, objectId, eType});
    cache.retire(eType, retired);
  }
  return 0;
}

int32_t CallbackManager::findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
  // Under the lock: find (or build) the type's resolved list, take a
  // reference to it and write its log lines. The caller's set is filled after
  // the lock is given back; the reference keeps every handler it names alive
  // until then, even if its client is removed meanwhile.
  std::shared_ptr<const ResolvedType> type;
  {
    SemaphoreLock guard(lock);
    ResolvedCache cache(resolved, resolvedByPid);
    if (const auto* cached = cache.find(eType)) {
      type = *cached;
    } else {
      const auto list = typeMap.find(eType);
      if (list == typeMap.end()) {
        CBM_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
                static_cast<unsigned>(eType));
        return 0;
      }
      type = cache.insert(eType,
                          callbackmanager::internal::resolve(list->second, objectMap, handlerMap));
    }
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
