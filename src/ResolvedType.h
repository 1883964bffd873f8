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
using ResolvedTypes = std::unordered_map<int32_t, std::shared_ptr<ResolvedType>>;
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
 public:
  ResolvedCache(ResolvedTypes& types, ResolvedByPid& byPid) : types_(types), byPid_(byPid) {}

  // The cached result for `eType`, or null.
  const std::shared_ptr<ResolvedType>* find(int32_t eType) const {
    const auto it = types_.find(eType);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Caches `type` for `eType`, which has none. Throws std::bad_alloc with
  // the cache as it was.
  const std::shared_ptr<ResolvedType>& insert(int32_t eType, std::shared_ptr<ResolvedType> type) {
    try {
      for (const int32_t pid : type->missing) byPid_.emplace(pid, eType);
      return types_.emplace(eType, std::move(type)).first->second;
    } catch (...) {
      // No entry of eType was there before: erase whatever was added.
      for (auto it = byPid_.begin(); it != byPid_.end();) {
        it = it->second == eType ? byPid_.erase(it) : std::next(it);
      }
      throw;
    }
  }

  // Retires the cached result for `eType`, if there is one.
  void retire(int32_t eType, RetiredTypes& retired) noexcept {
    const auto it = types_.find(eType);
    if (it == types_.end()) return;
    ResolvedType& type = *it->second;
    for (const int32_t pid : type.missing) byPid_.erase({pid, eType});
    // A lookup may still be filling from it; its clients may leave the
    // table as soon as the lock is given back.
    for (auto& client : type.clients) client.pin = client.handler;
    retired.add(std::move(it->second));
    types_.erase(it);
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
  ResolvedTypes& types_;
  ResolvedByPid& byPid_;
};

// Resolves the ID list `ids` through the two tables. Throws std::bad_alloc;
// the tables are only read.
std::shared_ptr<ResolvedType> resolve(
    const std::set<int32_t>& ids, const std::map<int32_t, int32_t>& objects,
    const std::map<int32_t, android::sp<android::IInterface>>& clients);

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_RESOLVEDTYPE_H
