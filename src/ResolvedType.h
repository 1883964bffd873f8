// The registry's derived state: what a lookup of one type resolves to, kept
// until a change can alter it, and the indexes that tell which change alters
// which type.
//
// A lookup of a type walks its ID list through the object and client tables
// once, stores the result here (a ResolvedType), and every later lookup of
// the type only copies it out, most of that after the lock. A change retires
// exactly the resolved types it can alter:
//
//   change                                    retires the types that
//   an ID added to or removed from a list     own the list
//   a binding made or erased                  list the object ID
//   a client registered or unregistered       name its PID (as a client, or
//                                             as a PID found missing)
//
// The object's lists, and a client's, are found through the Subscription
// index (every list entry filed under the PID of its object's binding, or
// under 0 while the object has none); the types that found a PID missing
// through the (PID, type) index that such a ResolvedType enters when it is
// cached.
#ifndef CALLBACKMANAGER_SRC_RESOLVEDTYPE_H
#define CALLBACKMANAGER_SRC_RESOLVEDTYPE_H

#include <CallbackManager.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace callbackmanager::internal {

// Immutable once cached, except for what a retiring call writes under the
// lock (the clients' `pin`, `nextRetired`), which lookups never read.
//
// Handlers are borrowed from the client table: a resolved type is retired
// before a client it names leaves the table, and retiring takes a reference
// to each client's handler (into its `pin`, so retiring allocates nothing),
// since a lookup may still be filling from it. Whoever lets go of it last
// releases those references: the retiring call after its lock guard, or the
// lookup after it has filled its set.
struct ResolvedType {
  struct Pair {
    int32_t objectId;
    android::IInterface* handler;
  };
  // An ID a lookup reports and skips: no binding, or a PID not registered.
  struct Skip {
    int32_t objectId;
    int32_t pid;
    bool noBinding;
  };
  struct Client {
    android::IInterface* handler;  // distinct, never null
    android::sp<android::IInterface> pin;
  };

  std::vector<Pair> pairs;       // ascending object ID
  std::vector<Skip> skips;       // ascending object ID
  std::vector<Client> clients;   // the handlers the pairs borrow
  std::vector<int32_t> missing;  // distinct PIDs of the skips, ascending
  std::shared_ptr<ResolvedType> nextRetired;
};

using Subscriptions = std::set<Subscription>;
using ResolvedTypes = std::unordered_map<int32_t, CachedType>;
using ResolvedByPid = std::set<std::pair<int32_t, int32_t>>;  // (PID, eType)

// The resolved types one call retired. Declared before the call's lock
// guard, so that they are released after the lock is given back: a retired
// type may hold the last references to handlers of clients that have left.
class RetiredTypes {
 public:
  RetiredTypes() = default;
  ~RetiredTypes() {
    // One at a time, not recursively: a call may retire thousands.
    while (head_ != nullptr) {
      std::shared_ptr<ResolvedType> next = std::move(head_->nextRetired);
      head_ = std::move(next);
    }
  }
  RetiredTypes(const RetiredTypes&) = delete;
  RetiredTypes& operator=(const RetiredTypes&) = delete;

  void add(std::shared_ptr<ResolvedType> type) noexcept {
    type->nextRetired = std::move(head_);
    head_ = std::move(type);
  }

 private:
  std::shared_ptr<ResolvedType> head_;
};

// The cache and its PID index, as one call works on them under the lock.
class ResolvedCache {
  // A lookup may still be filling from `type`; its clients may leave the
  // table as soon as the lock is given back.
  static void pin(ResolvedType& type) noexcept {
    for (auto& client : type.clients) client.pin = client.handler;
  }

 public:
  ResolvedCache(ResolvedTypes& types, ResolvedByPid& byPid, std::size_t& changed)
      : types_(types), byPid_(byPid), changed_(changed) {}

  // The cached entry for `eType`, or null.
  CachedType* find(int32_t eType) const {
    const auto it = types_.find(eType);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Caches `type` for `eType`, which has none. Throws std::bad_alloc with
  // the cache as it was.
  CachedType& insert(int32_t eType, const std::shared_ptr<ResolvedType>& type) {
    try {
      for (const int32_t pid : type->missing) byPid_.emplace(pid, eType);
      return types_.try_emplace(eType, CachedType{type}).first->second;
    } catch (...) {
      // No entry of eType was there before: erase whatever was added.
      for (const int32_t pid : type->missing) byPid_.erase({pid, eType});
      throw;
    }
  }

  // Puts `type`, made from the changed entry `cached`, in its place. `type`
  // finds no PID missing, nor did the result it replaces.
  void replace(CachedType& cached, std::shared_ptr<ResolvedType> type,
               RetiredTypes& retired) noexcept {
    pin(*cached.result);
    retired.add(std::move(cached.result));
    cached.result = std::move(type);
    cached.changedCount = 0;
    --changed_;
  }

  // Retires the cached result for `eType`, if there is one.
  void retire(int32_t eType, RetiredTypes& retired) noexcept {
    const auto it = types_.find(eType);
    if (it != types_.end()) retire(it, retired);
  }

  // Notes that the entries of `objectId` in the result for `eType` may have
  // changed (its list entry, or its binding), while every client the result
  // names stays registered; the next lookup patches the result. Past
  // kChanged objects, or where the result found a PID missing, it retires
  // the result instead.
  void change(int32_t eType, int32_t objectId, RetiredTypes& retired) noexcept {
    const auto it = types_.find(eType);
    if (it == types_.end()) return;
    CachedType& cached = it->second;
    const auto end = cached.changed + cached.changedCount;
    if (std::find(cached.changed, end, objectId) != end) return;
    if (cached.changedCount == CachedType::kChanged || !cached.result->missing.empty()) {
      retire(it, retired);
      return;
    }
    if (cached.changedCount == 0) ++changed_;
    cached.changed[cached.changedCount++] = objectId;
  }

  // Retires every changed result. A client that leaves the table retires
  // the results that list its objects; a changed result may still name a
  // client whose objects it no longer lists.
  void retireChanged(RetiredTypes& retired) noexcept {
    for (auto it = types_.begin(); changed_ != 0 && it != types_.end();) {
      const auto next = std::next(it);
      if (it->second.changedCount != 0) retire(it, retired);
      it = next;
    }
  }

  // Retires every cached result that found `pid` missing.
  void retireMissing(int32_t pid, RetiredTypes& retired) noexcept {
    for (auto it = byPid_.lower_bound({pid, INT32_MIN}); it != byPid_.end() && it->first == pid;
         it = byPid_.lower_bound({pid, INT32_MIN})) {
      const int32_t eType = it->second;
      byPid_.erase(it);
      retire(eType, retired);
    }
  }

 private:
  void retire(ResolvedTypes::iterator it, RetiredTypes& retired) noexcept {
    ResolvedType& type = *it->second.result;
    for (const int32_t pid : type.missing) byPid_.erase({pid, it->first});
    if (it->second.changedCount != 0) --changed_;
    pin(type);
    retired.add(std::move(it->second.result));
    types_.erase(it);
  }

  ResolvedTypes& types_;
  ResolvedByPid& byPid_;
  std::size_t& changed_;  // how many cached results have changed objects
};

// The result for `ids` made from `cached`, re-resolving only its changed
// objects; null when a changed object's PID is not registered (the caller
// resolves the list afresh). Throws std::bad_alloc; nothing is changed.
std::shared_ptr<ResolvedType> patch(
    const CachedType& cached, const std::set<int32_t>& ids,
    const std::map<int32_t, int32_t>& objects,
    const std::map<int32_t, android::sp<android::IInterface>>& clients);

// Resolves the ID list `ids` through the two tables. Throws std::bad_alloc;
// the tables are only read.
std::shared_ptr<ResolvedType> resolve(
    const std::set<int32_t>& ids, const std::map<int32_t, int32_t>& objects,
    const std::map<int32_t, android::sp<android::IInterface>>& clients);

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_RESOLVEDTYPE_H
