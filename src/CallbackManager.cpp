#include <CallbackManager.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "DerivedState.h"
#include "KeepErrno.h"
#include "Log.h"
#include "SemaphoreLock.h"
#include "SubscriptionIndex.h"

using android::IInterface;
using android::sp;
using callbackmanager::KeepErrno;
using callbackmanager::SemaphoreLock;
using callbackmanager::internal::Changes;
using callbackmanager::internal::ClientRecord;
using callbackmanager::internal::DerivedState;
using callbackmanager::internal::firstOf;
using callbackmanager::internal::lastOf;
using callbackmanager::internal::Merged;
using callbackmanager::internal::Result;
using callbackmanager::internal::Subscription;
using callbackmanager::internal::SubscriptionIndex;

// The checked library verifies the derived state against the tables at the
// end of every method, under the lock; the shipped one does nothing here.
#ifdef CALLBACKMANAGER_CHECKED
namespace {
class CheckOnExit {
 public:
  CheckOnExit(const std::unique_ptr<DerivedState, void (*)(DerivedState*)>& state,
              const callbackmanager::internal::ClientTable& clients,
              const callbackmanager::internal::ObjectTable& objects,
              const callbackmanager::internal::TypeTable& types)
      : state_(state), clients_(clients), objects_(objects), types_(types) {}
  ~CheckOnExit() {
    callbackmanager::internal::checkDerived(state_.get(), clients_, objects_, types_);
  }
  CheckOnExit(const CheckOnExit&) = delete;
  CheckOnExit& operator=(const CheckOnExit&) = delete;

 private:
  const std::unique_ptr<DerivedState, void (*)(DerivedState*)>& state_;
  const callbackmanager::internal::ClientTable& clients_;
  const callbackmanager::internal::ObjectTable& objects_;
  const callbackmanager::internal::TypeTable& types_;
};
}  // namespace
#define CBM_CHECK_ON_EXIT() const CheckOnExit checkOnExit(derived, handlerMap, objectMap, typeMap)
#else
#define CBM_CHECK_ON_EXIT() static_cast<void>(0)
#endif

CallbackManager::CallbackManager(CallbackManageType_e type)
    : manageType(type), derived(nullptr, nullptr) {
  sem_init(&lock, /*pshared=*/0, /*value=*/1);
}

int32_t CallbackManager::addClient(int32_t pid, sp<IInterface> handler) {
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  // Copies `handler` only when the entry is new. The parameter is released
  // after the guard, so a last reference passed in never dies under the lock.
  if (handlerMap.try_emplace(pid, handler).second && derived != nullptr) {
    if (ClientRecord* record = derived->find(pid)) {
      derived->clientAdded(*record);
      derived->dropIfUnused(pid, *record);
    }
  }
  return 0;
}

int32_t CallbackManager::removeClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  const auto it = handlerMap.find(pid);
  if (it == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!", pid);
    return -1;
  }
  if (derived != nullptr) {
    if (ClientRecord* record = derived->find(pid)) {
      derived->clientRemoved(*record, it->second);
      derived->dropIfUnused(pid, *record);
    }
  }
  if (derived != nullptr) derived->forgetClient(pid);
  released = std::move(it->second);
  handlerMap.erase(it);
  return 0;
}

namespace {

// The body of both retireClient() forms, for a registered `client` (or
// clients.end()). Called under the lock; allocates nothing.
int32_t retire(int32_t pid, std::map<int32_t, sp<IInterface>>& clients,
               std::map<int32_t, sp<IInterface>>::iterator client,
               std::map<int32_t, int32_t>& objects, std::map<int32_t, std::set<int32_t>>& types,
               DerivedState* derived, sp<IInterface>& released) noexcept {
  ClientRecord* record = derived == nullptr ? nullptr : derived->find(pid);
  const bool anyFiled = record != nullptr && (!record->bound.empty() || !record->orphans.empty());
  if (client == clients.end() && !anyFiled) return -1;
  int32_t withdrawn = 0;
  if (record != nullptr) {
    // Each entry stands for one list entry: of a bound object, or of one
    // that lost its binding to this PID.
    const auto withdraw = [&](const Subscription& entry) {
      const auto list = types.find(entry.eType);
      withdrawn += static_cast<int32_t>(list->second.erase(entry.objectId));
      if (list->second.empty()) {
        types.erase(list);
        derived->retireType(entry.eType, record);
      } else {
        derived->change(entry.eType, entry.objectId, record);
      }
    };
    SubscriptionIndex(record->bound)
        .forEach(firstOf(INT32_MIN), lastOf(INT32_MAX), [&](const Subscription& entry) {
          objects.erase(entry.objectId);  // once per object
          withdraw(entry);
        });
    for (const Subscription& entry : record->orphans) {
      derived->orphanedBy.erase(entry.objectId);
      withdraw(entry);
    }
    record->bound.clear();
    record->orphans.clear();
    if (client != clients.end()) derived->clientRemoved(*record, client->second);
    derived->dropIfUnused(pid, *record);
  }
  if (client != clients.end()) {
    if (derived != nullptr) derived->forgetClient(pid);
    released = std::move(client->second);
    clients.erase(client);
  }
  return withdrawn;
}

}  // namespace

int32_t CallbackManager::retireClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  return retire(pid, handlerMap, handlerMap.find(pid), objectMap, typeMap, derived.get(), released);
}

int32_t CallbackManager::retireClient(int32_t pid, const sp<IInterface>& handler) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  const auto client = handlerMap.find(pid);
  if (client == handlerMap.end() || client->second != handler) return -1;
  return retire(pid, handlerMap, client, objectMap, typeMap, derived.get(), released);
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (derived == nullptr || !derived->knownClient(pid)) {
    if (handlerMap.find(pid) == handlerMap.end()) {
      CBM_LOG(ANDROID_LOG_ERROR,
              "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
      return -1;
    }
    if (derived == nullptr) derived = {DerivedState::create(), &DerivedState::destroy};
    derived->rememberClient(pid);
  }
  const auto owner = objectMap.lower_bound(objectId);
  const bool hasBinding = owner != objectMap.end() && owner->first == objectId;
  const int32_t bindPid = hasBinding ? owner->second : pid;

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

  // Then the index entries and the binding. Should any step fail, the list
  // entry is taken back, so the call changes nothing. An Orphaned object's
  // entries are filed under its new PID first, and left where they were
  // until nothing can fail any more.
  const auto orphan = hasBinding ? derived->orphanedBy.end() : derived->orphanedBy.find(objectId);
  const bool adopts = orphan != derived->orphanedBy.end();
  ClientRecord* record = nullptr;
  try {
    record = &derived->record(bindPid);
    SubscriptionIndex index(record->bound);
    if (adopts) {
      const ClientRecord& former = *derived->find(orphan->second);
      for (auto it = former.orphans.lower_bound(firstOf(objectId));
           it != former.orphans.end() && it->objectId == objectId; ++it) {
        index.insert(*it);
      }
    }
    if (listed) index.insert({objectId, eType});
    if (!hasBinding) objectMap.emplace_hint(owner, objectId, pid);
  } catch (...) {
    if (record != nullptr) {
      // Unbound before, so nothing of the object was filed under `pid`.
      if (!hasBinding)
        SubscriptionIndex(record->bound).eraseRange(firstOf(objectId), lastOf(objectId));
      derived->dropIfUnused(bindPid, *record);
    }
    if (listed) {
      list->second.erase(objectId);
      if (list->second.empty()) typeMap.erase(list);
    }
    throw;
  }
  if (adopts) {
    // Bound again: every list it stands on changes.
    const int32_t formerPid = orphan->second;
    ClientRecord& former = *derived->find(formerPid);
    auto it = former.orphans.lower_bound(firstOf(objectId));
    while (it != former.orphans.end() && it->objectId == objectId) {
      derived->change(it->eType, objectId, &former);
      it = former.orphans.erase(it);
    }
    derived->orphanedBy.erase(orphan);
    derived->dropIfUnused(formerPid, former);
  }
  if (listed) derived->change(eType, objectId);
  return 0;
}

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (derived == nullptr || !derived->knownClient(pid)) {
    if (handlerMap.find(pid) == handlerMap.end()) {
      CBM_LOG(ANDROID_LOG_ERROR,
              "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
      return -1;
    }
    if (derived != nullptr) derived->rememberClient(pid);
  }
  const auto binding = objectMap.find(objectId);
  bool markedType = false;
  if (binding == objectMap.end()) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  } else {
    // A bound object has list entries, so the state and the owner's record
    // exist. The object becomes Orphaned on its other lists: those entries
    // are filed under the owner's orphans before anything else changes, the
    // only step that may fail. The same pass marks the object changed in the
    // results of its types; should the filing fail, those marks only make
    // the next lookups patch their results.
    const int32_t owner = binding->second;
    ClientRecord& record = *derived->find(owner);
    SubscriptionIndex index(record.bound);
    bool orphaned = false;
    try {
      index.forEach(firstOf(objectId), lastOf(objectId), [&](const Subscription& entry) {
        derived->change(entry.eType, objectId, &record);
        if (entry.eType == eType) {
          markedType = true;
          return;
        }
        record.orphans.insert(entry);
        orphaned = true;
      });
      if (orphaned) derived->orphanedBy.emplace(objectId, owner);
    } catch (...) {
      // Bound before, so the object had no Orphaned entries.
      record.orphans.erase(record.orphans.lower_bound(firstOf(objectId)),
                           record.orphans.upper_bound(lastOf(objectId)));
      throw;
    }
    index.eraseRange(firstOf(objectId), lastOf(objectId));
    objectMap.erase(binding);
    derived->dropIfUnused(owner, record);
  }
  // A type without a list is treated as a list that lacks the ID; no list is
  // created for it.
  const auto it = typeMap.find(eType);
  if (it == typeMap.end() || it->second.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
    return 0;
  }
  // Listed, so the state exists. An Orphaned entry of the object goes too.
  const auto orphan = derived->orphanedBy.find(objectId);
  if (orphan != derived->orphanedBy.end()) {
    const int32_t formerPid = orphan->second;
    ClientRecord& former = *derived->find(formerPid);
    former.orphans.erase({objectId, eType});
    const auto next = former.orphans.lower_bound(firstOf(objectId));
    if (next == former.orphans.end() || next->objectId != objectId)
      derived->orphanedBy.erase(orphan);
    derived->dropIfUnused(formerPid, former);
  }
  if (it->second.empty()) {
    typeMap.erase(it);
    derived->retireType(eType);  // nothing is left for it to answer
  } else if (!markedType) {      // a change already marked when its binding went
    derived->change(eType, objectId);
  }
  return 0;
}

namespace {

// Runs `f` when the scope ends, however it ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// Inserts `pairs`, in ascending object ID, into `handlers`: at its end, with
// one comparison, while each is greater than everything there, as in a set
// that held nothing of their type. Flattened, so that the set's insertion and
// that comparison are compiled into the loop: left to itself the compiler
// calls the comparison's function once per pair, a few per cent of a small
// lookup. Nearly every lookup fills its set here.
[[gnu::flatten]] void insertAscending(CallbackHandlerSet& handlers,
                                      const std::vector<Result::Pair>& pairs) {
  for (const Result::Pair& pair : pairs) {
    handlers.emplace_hint(handlers.end(), std::piecewise_construct,
                          std::forward_as_tuple(pair.objectId),
                          std::forward_as_tuple(pair.handler));
  }
}

}  // namespace

int32_t CallbackManager::findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
  // Under the lock: find (or build) the type's result, and the changes
  // pending on it if it is read with them merged in, count this call as one
  // of its readers and write its log lines. The caller's set is filled
  // after the lock is given back; while the call reads the result, a client
  // it names that leaves pins its handler in it. If a change retired the
  // result meanwhile and this call is its last reader, it takes the lock once
  // more to unlink it, and frees it (dropping those pins) after that.
  Result* result = nullptr;
  // Every client these pair with is one the result borrows, so a pin keeps
  // their handlers alive as it does the result's own.
  Changes changes;
  const OnExit release([&]() noexcept {
    if (result == nullptr) return;
    constexpr uint32_t kLastOfRetired = Result::kReader | Result::kRetired;
    if (result->state.fetch_sub(Result::kReader, std::memory_order_acq_rel) != kLastOfRetired) {
      return;
    }
    {
      SemaphoreLock guard(lock);
      CBM_CHECK_ON_EXIT();
      derived->unlinkRetired(*result);
    }
    delete result;
  });
  {
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    // A cached result stands for the type's list, which it was made from
    // (emptying the list retires it); only a missing or changed one needs it.
    Result* found = derived == nullptr ? nullptr : derived->ready(eType);
    if (found == nullptr) {
      const auto list = typeMap.find(eType);
      if (list == typeMap.end()) {
        CBM_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
                static_cast<unsigned>(eType));
        return 0;
      }
      // A listed type means an object was added, which made the state.
      found = derived->current(eType, list->second, objectMap, handlerMap, changes);
      if (found == nullptr) found = derived->publish(eType, list->second, objectMap, handlerMap);
    }
    found->state.fetch_add(Result::kReader, std::memory_order_relaxed);
    result = found;
    // Most results have nothing to report, and skip the merge's setup too.
    if (!result->skips.empty() || changes.skipCount != 0) {
      Merged<Result::Skip> skips(result->skips, changes.skips, changes.skipCount, changes.changed,
                                 changes.count);
      while (const Result::Skip* skip = skips.next()) {
        if (skip->noBinding) {
          CBM_LOG(ANDROID_LOG_ERROR,
                  "FATAL! Cannot find PID corresponding to callback object ID = %d",
                  skip->objectId);
        } else {
          CBM_LOG(ANDROID_LOG_ERROR,
                  "FATAL! Cannot find callback handler corresponding to PID = %d", skip->pid);
        }
      }
    }
  }
  // A failing allocation of the caller's set leaves ENOMEM in errno.
  const KeepErrno keepErrno;
  // In ID order, so a set that held nothing of this type takes each pair at
  // its end without a search; with pending changes, merged into that order.
  if (changes.count == 0) {
    insertAscending(handlers, result->pairs);
    return 0;
  }
  Merged<Result::Pair> pairs(result->pairs, changes.pairs, changes.pairCount, changes.changed,
                             changes.count);
  while (const Result::Pair* pair = pairs.next()) {
    handlers.emplace_hint(handlers.end(), std::piecewise_construct,
                          std::forward_as_tuple(pair->objectId),
                          std::forward_as_tuple(pair->handler));
  }
  return 0;
}

int32_t CallbackManager::getCallbackHandler(int32_t objectId, sp<IInterface>& handler) {
  sp<IInterface> previous;  // outlives the guard: the old object's teardown runs unlocked
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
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

bool CallbackManager::hasClient(int32_t pid) {
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  return handlerMap.count(pid) != 0;
}

int32_t CallbackManager::getClientHandler(int32_t pid, sp<IInterface>& handler) {
  sp<IInterface> previous;  // outlives the guard: the old object's teardown runs unlocked
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  const auto client = handlerMap.find(pid);
  if (client == handlerMap.end()) return -1;
  previous = std::move(handler);
  handler = client->second;
  return 0;
}

int32_t CallbackManager::getSubscriptions(int32_t pid,
                                          std::vector<CallbackSubscription>& subscriptions) {
  std::vector<CallbackSubscription> found;
  {
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    ClientRecord* record = derived == nullptr ? nullptr : derived->find(pid);
    if (record == nullptr) return handlerMap.count(pid) != 0 ? 0 : -1;
    SubscriptionIndex(record->bound)
        .forEach(firstOf(INT32_MIN), lastOf(INT32_MAX), [&](const Subscription& entry) {
          found.push_back({entry.objectId, entry.eType, false});
        });
    for (const Subscription& entry : record->orphans) {
      found.push_back({entry.objectId, entry.eType, true});
    }
    if (found.empty() && handlerMap.count(pid) == 0) return -1;
  }
  const KeepErrno keepErrno;  // a failing allocation leaves ENOMEM in errno
  subscriptions.insert(subscriptions.end(), found.begin(), found.end());
  return static_cast<int32_t>(found.size());
}

CallbackManagerCounts CallbackManager::getCounts() {
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  CallbackManagerCounts counts{handlerMap.size(), objectMap.size(),
                               derived == nullptr ? 0 : derived->orphanedBy.size(), typeMap.size(),
                               0};
  for (const auto& [eType, list] : typeMap) counts.subscriptions += list.size();
  return counts;
}

namespace {

// Writes all of `text` to `fd`: 0, or -errno of the write that failed. A
// closed pipe gives -EPIPE and no SIGPIPE: the signal is blocked in this
// thread during the writes, and one they raised is taken back before it is
// unblocked.
int writeAll(int fd, const std::string& text) {
  sigset_t pipeSignal, callerMask, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &callerMask);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  int status = 0;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      status = -errno;
      break;
    }
  }
  if (status == -EPIPE && !pendingBefore) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  return status;
}

}  // namespace

int32_t CallbackManager::dump(int fd) {
  const KeepErrno keepErrno;
  std::string text;
  try {
    // The copy, under the lock.
    std::vector<std::pair<int32_t, const void*>> clients;
    std::vector<std::pair<int32_t, int32_t>> bindings, orphans;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> lists;
    {
      SemaphoreLock guard(lock);
      CBM_CHECK_ON_EXIT();
      clients.reserve(handlerMap.size());
      for (const auto& [pid, handler] : handlerMap) clients.emplace_back(pid, handler.get());
      bindings.assign(objectMap.begin(), objectMap.end());
      lists.reserve(typeMap.size());
      for (const auto& [eType, ids] : typeMap) {
        lists.emplace_back(eType, std::vector<int32_t>(ids.begin(), ids.end()));
      }
      if (derived != nullptr)
        orphans.assign(derived->orphanedBy.begin(), derived->orphanedBy.end());
    }
    // The text, after it.
    std::size_t subscriptions = 0;
    for (const auto& list : lists) subscriptions += list.second.size();
    char line[96];
    std::snprintf(line, sizeof line,
                  "CallbackManager: %zu clients, %zu bound objects, %zu Orphaned objects, %zu "
                  "lists, %zu subscriptions\n",
                  clients.size(), bindings.size(), orphans.size(), lists.size(), subscriptions);
    text += line;
    text += "Clients (PID: handler):\n";
    for (const auto& [pid, handler] : clients) {
      std::snprintf(line, sizeof line, "  %d: %p\n", pid, handler);
      text += line;
    }
    text += "Bindings (object ID: PID):\n";
    for (const auto& [objectId, pid] : bindings) {
      std::snprintf(line, sizeof line, "  %d: %d\n", objectId, pid);
      text += line;
    }
    text += "Lists (callback type: object IDs):\n";
    for (const auto& [eType, ids] : lists) {
      std::snprintf(line, sizeof line, "  0x%x:", static_cast<unsigned>(eType));
      text += line;
      for (const int32_t objectId : ids) {
        std::snprintf(line, sizeof line, " %d", objectId);
        text += line;
      }
      text += '\n';
    }
    text += "Orphaned (object ID: PID its binding named):\n";
    for (const auto& [objectId, pid] : orphans) {
      std::snprintf(line, sizeof line, "  %d: %d\n", objectId, pid);
      text += line;
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return writeAll(fd, text);
}
