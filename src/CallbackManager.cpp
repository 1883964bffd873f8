#include <CallbackManager.h>

#include "Log.h"
#include "SemaphoreLock.h"

using android::IInterface;
using android::sp;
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
    CBM_LOG(ANDROID_LOG_ERROR, "[%s:%d] Client PID(%d) that is trying to remove does not exist!\n",
            pid);
    return -1;
  }
  released = it->second;
  handlerMap.erase(it);
  return 0;
}
