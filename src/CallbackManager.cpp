#include <CallbackManager.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "Check.h"
#include "DerivedState.h"
#include "KeepErrno.h"
#include "Log.h"
#include "ReadSide.h"
#include "SemaphoreLock.h"

using android::IInterface;
using android::sp;
using callbackmanager::KeepErrno;
using callbackmanager::SemaphoreLock;
using callbackmanager::internal::Changes;
using callbackmanager::internal::DerivedState;
using callbackmanager::internal::Merged;
using callbackmanager::internal::Result;
using callbackmanager::internal::Subscription;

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

namespace {

using ClientTable = callbackmanager::internal::ClientTable;
using ObjectTable = callbackmanager::internal::ObjectTable;
using TypeTable = callbackmanager::internal::TypeTable;
using Derived = std::unique_ptr<DerivedState, void (*)(DerivedState*)>;

// Results released after the guard, by the call that let go of them last:
// their pins are dropped, and the teardowns run, unlocked.
struct Freed {
  Result* chain = nullptr;
  Freed() = default;
  ~Freed() {
    if (chain != nullptr) DerivedState::freeAll(chain);
  }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
};

// Under `state`'s lock: lets go of all it retired below `bound`, pinned
// results too; returns the results nobody else reads, for freeAll().
Result* releaseRetired(DerivedState& state, uint64_t bound) noexcept {
  const DerivedState::Owner& owner = state.owner();
  SemaphoreLock guard(*owner.lock);
  Result* const released = state.release(bound, /*pinned=*/true);
#ifdef CALLBACKMANAGER_CHECKED
  callbackmanager::internal::checkDerived(&state, *owner.clients, *owner.objects, *owner.types);
#endif
  return released;
}

// Waits for every visit that may still read what `state` has retired, then
// lets go of it; the results nobody else reads are freed after the guard.
// Runs on the caller's thread, outside any visit of it.
void drain(DerivedState& state) noexcept {
  const uint64_t bound = callbackmanager::internal::waitForReaders();
  DerivedState::freeAll(releaseRetired(state, bound));
}

// What a thread's outermost visit does for the registries its removals
// recorded, once it has waited for the visits running then.
const callbackmanager::internal::Drain kDeferredDrain{
    [](void* state, uint64_t bound) noexcept -> void* {
      return releaseRetired(*static_cast<DerivedState*>(state), bound);
    },
    [](void* released) noexcept { DerivedState::freeAll(static_cast<Result*>(released)); }};

// After a removal whose handler a visit without the lock may still read
// (clientRemoved() said so): waits for those visits and releases it, so its
// teardown runs before the call returns; inside a visit, where waiting could
// wait for this very thread, the thread's outermost visit does it as it ends.
void settle(DerivedState& state) noexcept {
  if (!callbackmanager::internal::insideVisit()) {
    drain(state);
  } else {
    // A full record leaves it to the state's next drain, or its destruction.
    static_cast<void>(callbackmanager::internal::defer(&state));
  }
}

// The pointer word of `derived`, which visits read without the lock: written
// with a release store once, under the lock, by the call that makes the
// state, and read with an acquire load. Where the word sits in the
// unique_ptr is the standard library's choice; it is found once, on a probe.
DerivedState** derivedWord(Derived& derived) {
  static const std::size_t offset = [] {
    static unsigned char markerByte;  // an address no deleter has; never dereferenced
    auto* const marker = reinterpret_cast<DerivedState*>(&markerByte);
    Derived probe(marker, nullptr);
    constexpr std::size_t kWord = sizeof(void*);
    std::size_t at = 0;
    for (std::size_t word = 0; word + kWord <= sizeof(Derived); word += kWord) {
      void* value;
      std::memcpy(&value, reinterpret_cast<const char*>(&probe) + word, kWord);
      if (value == marker) at = word;
    }
    static_cast<void>(probe.release());
    return at;
  }();
  return reinterpret_cast<DerivedState**>(reinterpret_cast<char*>(&derived) + offset);
}

DerivedState* loadDerived(Derived& derived) {
  return __atomic_load_n(derivedWord(derived), __ATOMIC_ACQUIRE);
}

}  // namespace

int32_t CallbackManager::addClient(int32_t pid, sp<IInterface> handler) {
  Freed freed;
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  // Copies `handler` only when the entry is new. The parameter is released
  // after the guard, so a last reference passed in never dies under the lock.
  if (handlerMap.try_emplace(pid, handler).second && derived != nullptr) {
    derived->clientAdded(pid);
    freed.chain = derived->releaseSome();
  }
  return 0;
}

int32_t CallbackManager::removeClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard and the wait: teardown runs unlocked
  DerivedState* held = nullptr;
  {
    Freed freed;
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    const auto it = handlerMap.find(pid);
    if (it == handlerMap.end()) {
      CBM_LOG(ANDROID_LOG_ERROR, "Client PID(%d) that is trying to remove does not exist!", pid);
      return -1;
    }
    if (derived != nullptr &&
        derived->clientRemoved(pid, it->second, callbackmanager::internal::insideVisit()))
      held = derived.get();
    released = std::move(it->second);
    handlerMap.erase(it);
    if (held == nullptr && derived != nullptr) freed.chain = derived->releaseSome();
  }
  if (held != nullptr) settle(*held);
  return 0;
}

namespace {

// The body of both retireClient() forms, for a registered `client` (or
// clients.end()). Called under the lock; allocates nothing. `held` is set
// to the state when visits without the lock may read the client's handler;
// otherwise what no visit reads any more may be let go, into `freed`.
int32_t retire(int32_t pid, ClientTable& clients, ClientTable::iterator client,
               ObjectTable& objects, TypeTable& types, DerivedState* derived,
               sp<IInterface>& released, DerivedState*& held, Freed& freed) noexcept {
  int32_t withdrawn = 0;
  // Each entry filed under `pid` stands for one list entry: of an object
  // bound to it (whose binding goes too), or of one whose lost binding named
  // it.
  const bool filed =
      derived != nullptr && derived->withdrawAll(pid, [&](const Subscription& entry, bool bound) {
        if (bound) objects.erase(entry.objectId);  // once per object
        const auto list = types.find(entry.eType);
        CBM_ASSERT(list != types.end());  // every filed entry is listed
        withdrawn += static_cast<int32_t>(list->second.erase(entry.objectId));
        if (!list->second.empty()) return false;
        types.erase(list);
        return true;
      });
  if (client != clients.end()) {
    if (derived != nullptr &&
        derived->clientRemoved(pid, client->second, callbackmanager::internal::insideVisit()))
      held = derived;
    released = std::move(client->second);
    clients.erase(client);
  } else if (!filed) {
    return -1;
  }
  if (held == nullptr && derived != nullptr) freed.chain = derived->releaseSome();
  return withdrawn;
}

// A registered `pid` found by a subscription call: remembered in the derived
// state, which is made here the first time, since a subscription needs it.
// Throws std::bad_alloc having changed nothing. The state's pointer is
// stored last, with a release store: visits read it without the lock.
bool remember(int32_t pid, Derived& derived, const DerivedState::Owner& owner) {
  if (derived == nullptr) {
    DerivedState* const state = DerivedState::create(owner);
    derived.get_deleter() = &DerivedState::destroy;
    __atomic_store_n(derivedWord(derived), state, __ATOMIC_RELEASE);
  }
  derived->rememberClient(pid);
  return true;
}

// Whether `pid` is registered, for the subscription calls.
bool registered(int32_t pid, const ClientTable& clients, Derived& derived,
                const DerivedState::Owner& owner) {
  if (derived != nullptr && derived->knownClient(pid)) return true;
  return clients.find(pid) != clients.end() && remember(pid, derived, owner);
}

// Whether `pid` is registered with `handler` itself (the same object, or
// both null), for the calls that name the caller's handler.
bool registeredWith(int32_t pid, const sp<IInterface>& handler, const ClientTable& clients,
                    Derived& derived, const DerivedState::Owner& owner) {
  const auto client = clients.find(pid);
  return client != clients.end() && client->second == handler && remember(pid, derived, owner);
}

// addCallbackObject() for a registered `pid`. The list first, then the
// derived state's entries, then the binding: each step either completes or
// throws with what it changed as it was, and the steps before it are taken
// back, so the call changes nothing then.
int32_t subscribe(int32_t pid, int32_t objectId, int32_t eType, ObjectTable& objects,
                  TypeTable& types, DerivedState& derived) {
  const auto binding = objects.lower_bound(objectId);
  const bool unbound = binding == objects.end() || binding->first != objectId;
  const int32_t owner = unbound ? pid : binding->second;
  auto list = types.lower_bound(eType);
  bool listed;
  if (list != types.end() && list->first == eType) {
    listed = list->second.insert(objectId).second;
  } else {
    list = types.emplace_hint(list, eType, std::set<int32_t>{objectId});
    listed = true;
  }
  if (!listed && !unbound) return 0;  // nothing changes
  bool adopted;
  try {
    adopted = derived.fileSubscription(owner, objectId, eType, listed, unbound);
    try {
      if (unbound) objects.emplace_hint(binding, objectId, pid);
    } catch (...) {
      derived.unfileSubscription(owner, objectId, unbound);
      throw;
    }
  } catch (...) {
    if (listed) {
      list->second.erase(objectId);
      if (list->second.empty()) types.erase(list);
    }
    throw;
  }
  derived.subscribed(objectId, eType, listed, adopted);
  return 0;
}

}  // namespace

namespace {

// Both retireClient() forms: `handler` null retires `pid` whatever it is
// registered with (or not registered); otherwise only while it is
// registered with *handler, else -1. The lock is held for retire() alone:
// the handler's reference outlives the guard and the wait for visits, so
// its teardown runs unlocked.
int32_t retireAndSettle(int32_t pid, const sp<IInterface>* handler, sem_t& lock,
                        ClientTable& handlerMap, ObjectTable& objectMap, TypeTable& typeMap,
                        Derived& derived) {
  sp<IInterface> released;
  DerivedState* held = nullptr;
  int32_t withdrawn;
  {
    Freed freed;
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    const auto client = handlerMap.find(pid);
    if (handler != nullptr && (client == handlerMap.end() || client->second != *handler)) {
      return -1;
    }
    withdrawn =
        retire(pid, handlerMap, client, objectMap, typeMap, derived.get(), released, held, freed);
  }
  if (held != nullptr) settle(*held);
  return withdrawn;
}

}  // namespace

int32_t CallbackManager::retireClient(int32_t pid) {
  return retireAndSettle(pid, nullptr, lock, handlerMap, objectMap, typeMap, derived);
}

int32_t CallbackManager::retireClient(int32_t pid, const sp<IInterface>& handler) {
  return retireAndSettle(pid, &handler, lock, handlerMap, objectMap, typeMap, derived);
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  Freed freed;
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (!registered(pid, handlerMap, derived, {&lock, &handlerMap, &objectMap, &typeMap})) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  const int32_t status = subscribe(pid, objectId, eType, objectMap, typeMap, *derived);
  freed.chain = derived->settleWrite(typeMap, objectMap, handlerMap);
  return status;
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType,
                                           const sp<IInterface>& handler) {
  Freed freed;
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (!registeredWith(pid, handler, handlerMap, derived,
                      {&lock, &handlerMap, &objectMap, &typeMap})) {
    return -1;
  }
  const int32_t status = subscribe(pid, objectId, eType, objectMap, typeMap, *derived);
  freed.chain = derived->settleWrite(typeMap, objectMap, handlerMap);
  return status;
}

namespace {

// removeCallbackObject()'s binding step for a registered caller: erases
// `objectId`'s binding, if any, whatever PID it names. False when there was
// none. Throws std::bad_alloc having changed nothing.
struct Unbound {
  bool found;   // the object had a binding
  bool marked;  // the derived state marked the type's result already
};
Unbound unbind(int32_t objectId, int32_t eType, ObjectTable& objects, DerivedState* derived) {
  const auto binding = objects.find(objectId);
  if (binding == objects.end()) return {false, false};
  CBM_ASSERT(derived != nullptr);  // a binding was made by a subscription, which made the state
  const bool marked = derived->unbinding(binding->second, objectId, eType);
  objects.erase(binding);
  return {true, marked};
}

// removeCallbackObject()'s list step: false when the list of `eType` lacks
// `objectId` (a type without a list counts as one that lacks it; no list is
// created for it).
bool unlist(int32_t objectId, int32_t eType, bool marked, TypeTable& types,
            DerivedState* derived) noexcept {
  const auto list = types.find(eType);
  if (list == types.end() || list->second.erase(objectId) == 0) return false;
  CBM_ASSERT(derived != nullptr);  // a listed ID was subscribed, which made the state
  const bool emptied = list->second.empty();
  if (emptied) types.erase(list);
  derived->unlisted(objectId, eType, emptied, marked);
  return true;
}

}  // namespace

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  Freed freed;
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (!registered(pid, handlerMap, derived, {&lock, &handlerMap, &objectMap, &typeMap})) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "Fatal! Client PID(%d) was not found in handler map! Please check your flow!", pid);
    return -1;
  }
  const Unbound unbound = unbind(objectId, eType, objectMap, derived.get());
  if (!unbound.found) CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  if (!unlist(objectId, eType, unbound.marked, typeMap, derived.get())) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
  }
  freed.chain = derived->settleWrite(typeMap, objectMap, handlerMap);
  return 0;
}

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType,
                                              const sp<IInterface>& handler) {
  Freed freed;
  SemaphoreLock guard(lock);
  CBM_CHECK_ON_EXIT();
  if (!registeredWith(pid, handler, handlerMap, derived,
                      {&lock, &handlerMap, &objectMap, &typeMap})) {
    return -1;
  }
  // An object bound to another client is not the caller's to withdraw: it
  // stays as it is, and neither warning would be true of it.
  const auto binding = objectMap.find(objectId);
  if (binding != objectMap.end() && binding->second != pid) return 0;
  const Unbound unbound = unbind(objectId, eType, objectMap, derived.get());
  if (!unbound.found) CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in map!", objectId);
  if (!unlist(objectId, eType, unbound.marked, typeMap, derived.get())) {
    CBM_LOG(ANDROID_LOG_WARN, "Object ID(%d) was not found in <eType,ID list> map!", objectId);
  }
  freed.chain = derived->settleWrite(typeMap, objectMap, handlerMap);
  return 0;
}

namespace {

// A lookup's or a visit's hold of the result it reads after the lock is
// given back: counted as one of the result's readers from take() on. The
// last reader of a result invalidated meanwhile takes the lock once more to
// unlink it and frees it after the guard, so the pins of clients removed
// during the read are dropped, and their teardowns run, unlocked.
class ReadHold {
 public:
  ReadHold(sem_t& lock, const ClientTable& handlerMap, const ObjectTable& objectMap,
           const TypeTable& typeMap, const Derived& derived)
      : lock(lock),
        handlerMap(handlerMap),
        objectMap(objectMap),
        typeMap(typeMap),
        derived(derived) {}
  ~ReadHold() {
    if (result_ == nullptr || !DerivedState::endRead(*result_)) return;
    {
      SemaphoreLock guard(lock);
      CBM_CHECK_ON_EXIT();
      derived->unlinkInvalidated(*result_);
    }
    DerivedState::free(result_);
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  // Under the lock: the result of `eType` with `changes` to merge in, now
  // read by this hold; null when the type has no list. Throws
  // std::bad_alloc having changed nothing.
  Result* take(int32_t eType, Changes& changes) {
    Result* found = derived == nullptr ? nullptr : derived->ready(eType);
    if (found == nullptr) {
      // A cached result stands for the type's list, which it was made from
      // (emptying the list invalidates it); only a missing or changed one
      // needs the list.
      const auto list = typeMap.find(eType);
      if (list == typeMap.end()) return nullptr;
      CBM_ASSERT(derived != nullptr);  // a listed type was subscribed, which made the state
      found = derived->resolve(eType, list->second, objectMap, handlerMap, changes);
    }
    keep(*found);
    return found;
  }
  // Under the lock: `result`, current, is read by this hold from now on.
  void keep(Result& result) {
    DerivedState::startRead(result);
    result_ = &result;
  }

 private:
  // Named as the manager's fields, which the checked build's exit check reads.
  sem_t& lock;
  const ClientTable& handlerMap;
  const ObjectTable& objectMap;
  const TypeTable& typeMap;
  const Derived& derived;
  Result* result_ = nullptr;
};

// The skips of `result` with `changes` merged in, in ascending object ID:
// what a lookup or a visit reports. Null after the last.
class Skips {
 public:
  Skips(const Result& result, const Changes& changes)
      : merged_(result.skips, changes.skips, changes.skipCount, changes.changed, changes.count),
        any_(!result.skips.empty() || changes.skipCount != 0) {}
  // Most results have nothing to report, and skip the merge's setup too.
  const Result::Skip* next() { return any_ ? merged_.next() : nullptr; }

 private:
  Merged<Result::Skip> merged_;
  bool any_;
};

// Inserts the pairs `next()` yields, in ascending object ID, into
// `handlers`: at its end, with one comparison, while each is greater than
// everything there, as in a set that held nothing of their type. Flattened,
// so that the set's insertion and that comparison are compiled into the
// loop: left to itself the compiler calls the comparison's function once per
// pair, a few per cent of a small lookup.
template <typename Next>
[[gnu::flatten]] void insertAscending(CallbackHandlerSet& handlers, Next next) {
  while (const Result::Pair* pair = next()) {
    handlers.emplace_hint(handlers.end(), std::piecewise_construct,
                          std::forward_as_tuple(pair->objectId),
                          std::forward_as_tuple(pair->handler));
  }
}

}  // namespace

int32_t CallbackManager::findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers) {
  // Under the lock: find (or build) the type's result, and the changes
  // pending on it if it is read with them merged in, and write its log
  // lines. The caller's set is filled after the lock is given back; while
  // the call reads the result, a client it names that leaves pins its
  // handler in it.
  ReadHold hold(lock, handlerMap, objectMap, typeMap, derived);
  // Every client these pair with is one the result borrows, so a pin keeps
  // their handlers alive as it does the result's own.
  Changes changes;
  Result* result;
  {
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    result = hold.take(eType, changes);
    if (result == nullptr) {
      CBM_LOG(ANDROID_LOG_WARN, "No callback object is registered on callback type = 0x%x",
              static_cast<unsigned>(eType));
      return 0;
    }
    Skips skips(*result, changes);
    while (const Result::Skip* skip = skips.next()) {
      if (skip->noBinding) {
        CBM_LOG(ANDROID_LOG_ERROR,
                "FATAL! Cannot find PID corresponding to callback object ID = %d", skip->objectId);
      } else {
        CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find callback handler corresponding to PID = %d",
                skip->pid);
      }
    }
  }
  // A failing allocation of the caller's set leaves ENOMEM in errno.
  const KeepErrno keepErrno;
  // In ID order, so a set that held nothing of this type takes each pair at
  // its end without a search; with pending changes, merged into that order.
  if (changes.count == 0) {
    const Result::Pair* pair = result->pairs.data();
    const Result::Pair* const end = pair + result->pairs.size();
    insertAscending(handlers, [&]() { return pair == end ? nullptr : pair++; });
    return 0;
  }
  Merged<Result::Pair> pairs(result->pairs, changes.pairs, changes.pairCount, changes.changed,
                             changes.count);
  insertAscending(handlers, [&]() { return pairs.next(); });
  return 0;
}

int32_t CallbackManager::visitCallbackHandlers(int32_t eType, CallbackVisitor visitor,
                                               void* context) {
  // A type's posted result is read without the lock, inside a read section:
  // a removal of a client it names waits for the section to end before the
  // handler goes. A type with nothing posted, or whose result has lines to
  // write, takes the lock once: to resolve it, write its lines as
  // findCallbackHandlers() would (but the warning: an empty broadcast is no
  // anomaly) and post it. Should posting fail, the visit holds the result as
  // a lookup does instead.
  std::optional<ReadHold> hold;  // only should posting fail
  callbackmanager::internal::ReadSection section(&kDeferredDrain);
  auto* const state = static_cast<DerivedState*>(
      section.stateOf(this, [this]() noexcept -> void* { return loadDerived(derived); }));
  if (state == nullptr) return 0;  // nothing was ever subscribed
  Result* result = state->posted(eType);
  if (result != nullptr && result->skips.empty()) {
    if (!result->visited.load(std::memory_order_relaxed)) {
      result->visited.store(true, std::memory_order_relaxed);
    }
  } else {
    SemaphoreLock guard(lock);
    CBM_CHECK_ON_EXIT();
    result = state->ready(eType);
    if (result == nullptr) {
      const auto list = typeMap.find(eType);
      if (list == typeMap.end()) return 0;
      Changes changes;
      result = state->resolve(eType, list->second, objectMap, handlerMap, changes, /*whole=*/true);
    }
    for (const Result::Skip& skip : result->skips) {
      if (skip.noBinding) {
        CBM_LOG(ANDROID_LOG_ERROR,
                "FATAL! Cannot find PID corresponding to callback object ID = %d", skip.objectId);
      } else {
        CBM_LOG(ANDROID_LOG_ERROR, "FATAL! Cannot find callback handler corresponding to PID = %d",
                skip.pid);
      }
    }
    if (state->post(*result)) {
      result->visited.store(true, std::memory_order_relaxed);
    } else {
      hold.emplace(lock, handlerMap, objectMap, typeMap, derived).keep(*result);
    }
  }
  if (!result->pairs.empty()) visitor(context, result->pairs.data(), result->pairs.size());
  return static_cast<int32_t>(result->pairs.size());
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
    const bool filed =
        derived != nullptr &&
        derived->forEachFiled(pid, [&](int32_t objectId, int32_t eType, bool orphaned) {
          found.push_back({objectId, eType, orphaned});
        });
    if (!filed) return handlerMap.count(pid) != 0 ? 0 : -1;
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
                               derived == nullptr ? 0 : derived->orphanedCount(), typeMap.size(),
                               0};
  for (const auto& [eType, list] : typeMap) counts.subscriptions += list.size();
  return counts;
}

namespace {

// Writes all of `text` to `fd`: 0, or -errno of the write that failed. A
// closed pipe gives -EPIPE and no SIGPIPE: the signal is blocked in this
// thread during the writes, and one they raised is taken back before it is
// unblocked, whatever the write that follows it returned (a write cut short
// by the reader's close is followed by one that fails with EPIPE, or with
// another error should the descriptor have been closed or replaced
// meanwhile). A SIGPIPE the caller had pending before stays pending.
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
  if (!pendingBefore) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  return status;
}

// What a dump shows, copied under the lock.
struct DumpCopy {
  std::vector<std::pair<int32_t, const void*>> clients;
  std::vector<std::pair<int32_t, int32_t>> bindings, orphans;
  std::vector<std::pair<int32_t, std::vector<int32_t>>> lists;
};

void copyForDump(const ClientTable& clientTable, const ObjectTable& objects, const TypeTable& types,
                 const DerivedState* derived, DumpCopy& copy) {
  copy.clients.reserve(clientTable.size());
  for (const auto& [pid, handler] : clientTable) copy.clients.emplace_back(pid, handler.get());
  copy.bindings.assign(objects.begin(), objects.end());
  copy.lists.reserve(types.size());
  for (const auto& [eType, ids] : types) {
    copy.lists.emplace_back(eType, std::vector<int32_t>(ids.begin(), ids.end()));
  }
  if (derived != nullptr)
    copy.orphans.assign(derived->orphaned().begin(), derived->orphaned().end());
}

// Appends the dump's text to `text`.
void formatDump(const DumpCopy& copy, std::string& text) {
  std::size_t subscriptions = 0;
  for (const auto& list : copy.lists) subscriptions += list.second.size();
  char line[96];
  std::snprintf(line, sizeof line,
                "CallbackManager: %zu clients, %zu bound objects, %zu Orphaned objects, %zu "
                "lists, %zu subscriptions\n",
                copy.clients.size(), copy.bindings.size(), copy.orphans.size(), copy.lists.size(),
                subscriptions);
  text += line;
  text += "Clients (PID: handler):\n";
  for (const auto& [pid, handler] : copy.clients) {
    std::snprintf(line, sizeof line, "  %d: %p\n", pid, handler);
    text += line;
  }
  text += "Bindings (object ID: PID):\n";
  for (const auto& [objectId, pid] : copy.bindings) {
    std::snprintf(line, sizeof line, "  %d: %d\n", objectId, pid);
    text += line;
  }
  text += "Lists (callback type: object IDs):\n";
  for (const auto& [eType, ids] : copy.lists) {
    std::snprintf(line, sizeof line, "  0x%x:", static_cast<unsigned>(eType));
    text += line;
    for (const int32_t objectId : ids) {
      std::snprintf(line, sizeof line, " %d", objectId);
      text += line;
    }
    text += '\n';
  }
  text += "Orphaned (object ID: PID its binding named):\n";
  for (const auto& [objectId, pid] : copy.orphans) {
    std::snprintf(line, sizeof line, "  %d: %d\n", objectId, pid);
    text += line;
  }
}

// Copies the registry under `lock` and formats the copy after giving it
// back, into `text`, which must be empty: 0, or -ENOMEM when memory ran out.
int32_t takeDump(sem_t& lock, const ClientTable& handlerMap, const ObjectTable& objectMap,
                 const TypeTable& typeMap, const Derived& derived, std::string& text) noexcept {
  try {
    DumpCopy copy;
    {
      SemaphoreLock guard(lock);
      CBM_CHECK_ON_EXIT();
      copyForDump(handlerMap, objectMap, typeMap, derived.get(), copy);
    }
    formatDump(copy, text);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

}  // namespace

int32_t CallbackManager::dump(int fd) {
  const KeepErrno keepErrno;
  std::string text;
  const int32_t status = takeDump(lock, handlerMap, objectMap, typeMap, derived, text);
  return status != 0 ? status : writeAll(fd, text);
}

int32_t CallbackManager::dump(std::string& text) {
  const KeepErrno keepErrno;
  std::string formatted;
  const int32_t status = takeDump(lock, handlerMap, objectMap, typeMap, derived, formatted);
  if (status != 0) return status;
  try {
    text += formatted;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}
