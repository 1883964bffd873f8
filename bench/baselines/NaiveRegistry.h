// The registry as a service author might write it by hand: the same maps
// under a std::mutex, a fresh search per ID, and the caller's set built
// while the lock is held. The benchmarks' baseline.
#ifndef CALLBACKMANAGER_BENCH_BASELINES_NAIVEREGISTRY_H
#define CALLBACKMANAGER_BENCH_BASELINES_NAIVEREGISTRY_H

#include <CallbackManager.h>

#include <map>
#include <mutex>
#include <set>

class NaiveRegistry {
 public:
  using Handle = android::sp<android::IInterface>;

  void addClient(int32_t pid, const Handle& handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    handlers_.emplace(pid, handler);
  }
  void removeClient(int32_t pid) {
    Handle released;  // its teardown, if last, runs after the lock
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = handlers_.find(pid);
    if (it == handlers_.end()) return;
    released = it->second;
    handlers_.erase(it);
  }
  void addCallbackObject(int32_t pid, int32_t id, int32_t type) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (handlers_.count(pid) == 0) return;
    objects_.emplace(id, pid);
    types_[type].insert(id);
  }
  void removeCallbackObject(int32_t pid, int32_t id, int32_t type) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (handlers_.count(pid) == 0) return;
    objects_.erase(id);
    auto list = types_.find(type);
    if (list != types_.end() && list->second.erase(id) != 0 && list->second.empty()) {
      types_.erase(list);
    }
  }
  void findCallbackHandlers(int32_t type, CallbackHandlerSet& out) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto list = types_.find(type);
    if (list == types_.end()) return;
    for (int32_t id : list->second) {
      auto object = objects_.find(id);
      if (object == objects_.end()) continue;
      auto client = handlers_.find(object->second);
      if (client == handlers_.end()) continue;
      out.insert({id, client->second});
    }
  }

 private:
  std::mutex mutex_;
  std::map<int32_t, Handle> handlers_;
  std::map<int32_t, int32_t> objects_;
  std::map<int32_t, std::set<int32_t>> types_;
};

#endif  // CALLBACKMANAGER_BENCH_BASELINES_NAIVEREGISTRY_H
