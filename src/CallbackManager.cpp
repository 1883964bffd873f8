#include <CallbackManager.h>

#include "HandlerLookup.h"
#include "Log.h"
#include "SemaphoreLock.h"

using android::IInterface;
using android::sp;
using callbackmanager::BindingWalk;
using callbackmanager::FoundPairs;
using callbackmanager::KeepErrno;
using callbackmanager::SemaphoreLock;

CallbackManager::CallbackManager(CallbackManageType_e type) : manageType(type) {
  sem_init(&lock, /*pshared=*/0, /*value=*/1);
}

int32_t CallbackManager::addClient(int32_t pid, sp<IInterface> handler) {
  SemaphoreLock guard(lock);
  // Copies `handler` only when the entry is new. The parameter is released
  // after the guard, so a last reference passed in never dies under the lock.
  handlerMap.try_emplace(pid, handler);
  return 0;
}

int32_t CallbackManager::removeClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  SemaphoreLock guard(lock);
  const auto it = handlerMap.find(pid);
  if (it == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!", pid);
    return -1;
  }
  released = it->second;
  handlerMap.erase(it);
  return 0;
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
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

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  if (objectMap.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  }
  // A type without a list is treated as a list that lacks the ID; no list is
  // created for it.
  const auto it = typeMap.find(eType);
  if (it == typeMap.end() || it->second.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
  } else if (it->second.empty()) {
    typeMap.erase(it);
  }
  return 0;
}

int32_t CallbackManager::findCallbackHandlers(
    int32_t eType, std::set<std::pair<int32_t, sp<IInterface>>>& handlers) {
  // The walk runs under the lock and only reads the maps; the caller's set is
  // filled after the lock is given back, so its allocations hold no other
  // caller up. `found` keeps every handler alive until then and drops its
  // references after the lock.
  FoundPairs found;
  {
    SemaphoreLock guard(lock);
    const auto type = typeMap.find(eType);
    if (type == typeMap.end()) {
      CBM_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
              static_cast<unsigned>(eType));
      return 0;
    }
    BindingWalk walk(objectMap, handlerMap, type->second.size());
    for (const int32_t objectId : type->second) {
      const BindingWalk::Binding binding = walk.resolve(objectId);
      if (binding.outcome == BindingWalk::Binding::kNoBinding) {
        CBM_LOG(ANDROID_LOG_ERROR,
                "FATAL! Cannot find PID corresponding to callback object ID = %d", objectId);
      } else if (binding.outcome == BindingWalk::Binding::kNoClient) {
        CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find callback handler corresponding to PID = %d",
                binding.pid);
      } else {
        found.add(objectId, *binding.handler, binding.client);
      }
    }
  }
  // A failing allocation of the caller's set leaves ENOMEM in errno.
  const KeepErrno keepErrno;
  found.fill(handlers);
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
