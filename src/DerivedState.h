// Everything the registry derives from its three tables, as one component:
// the subscription index of each client, the Orphaned entries, and the
// results of the types looked up with what links them to the clients they
// name. The manager keeps it behind its one private pointer; every call that
// changes a table tells it what changed, under the lock, and it keeps itself
// valid with work bounded by what the call names.
//
// Vocabulary.
//   Subscription  one ID-list entry, {object ID, type}.
//   ClientRecord  what is filed under one PID: the entries of the objects
//                 bound to it (`bound`), the entries of the objects whose
//                 erased binding named it (`orphans`), and the results that
//                 borrow its handler (`borrowers`) or found it unregistered
//                 (`missing`). A record exists while any of the four is
//                 non-empty.
//   Result        a type's ID list resolved to what a lookup of it returns
//                 and logs. Immutable once published, but for its links, the
//                 pin slots below and its count of merged lookups.
//   CachedType    the current Result of a type and the objects whose entries
//                 may have changed since it was made (its pending changes);
//                 a later lookup patches it (see below for when).
//
// A Result borrows handler pointers from the client table; each Borrow is a
// client it names, by PID. Who keeps a borrowed handler alive:
//
//   result                     handler kept alive by
//   current (cached)           the client table: removing a client retires
//                              every current result on its `borrowers` list
//   retired, being read        the client table while the Borrow is linked;
//                              the Borrow's pin once that client is removed
//   retired, no reader         nobody: it is freed at once, never read again
//
// A Result's `state` counts its readers (lookups that took it under the lock
// and fill their sets from it after) and carries a retired bit. The call that
// retires a Result nobody reads frees it then and there, touching no
// reference; otherwise the last reader does, after its fill: it takes the
// lock once more to unlink the Result and drops the pins after the guard.
// A pin for client P is only ever written by the call that removes P.
//
// What each change retires or marks:
//
//   change                                      results affected
//   an ID added to or removed from a list       that type's: marked pending
//   a binding made or erased                    the object's types': pending
//   a list emptied                              that type's: retired
//   addClient(P)                                those on P's `missing` list
//   removeClient(P), retireClient(P)            those on P's `borrowers` list
//   more than kPending objects, or a change     that type's: retired
//   to a result that found a PID missing
//
// A lookup that finds pending changes does not always patch: it may answer
// from the current result with the pending objects' entries resolved afresh
// and merged in (Changes), which costs a few searches under the lock where a
// patch copies the whole result and retires the old one. It does so while
// every client the fresh entries name is borrowed by that result already
// (so a client that leaves during the fill pins its handler there, as for
// any other pair), and only kMergedLookups times per result: the next lookup
// patches, so that a type read often after a change pays one copy rather
// than a merge per lookup, while one a writer keeps changing is not copied
// once per write.
#ifndef CALLBACKMANAGER_SRC_DERIVEDSTATE_H
#define CALLBACKMANAGER_SRC_DERIVEDSTATE_H

#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "SubscriptionIndex.h"

namespace callbackmanager::internal {

struct Result;

// A client a Result names, linked on that client's `borrowers` list.
struct Borrow {
  android::IInterface* handler = nullptr;  // the client's when the result was made; may be null
  int32_t pid = 0;
  uint32_t pairs = 0;  // how many of the result's pairs name the client
  Result* owner = nullptr;
  Borrow* next = nullptr;
  Borrow** prev = nullptr;  // null while unlinked
  android::sp<android::IInterface> pin;
};

// A PID a Result found unregistered, linked on that PID's `missing` list.
struct Missing {
  int32_t pid = 0;
  Result* owner = nullptr;
  Missing* next = nullptr;
  Missing** prev = nullptr;
};

struct Result {
  struct Pair {
    int32_t objectId;
    int32_t pid;
    android::IInterface* handler;
  };
  // An ID a lookup reports and skips: no binding, or a PID not registered.
  struct Skip {
    int32_t objectId;
    int32_t pid;
    bool noBinding;
  };
  static constexpr uint32_t kRetired = 1;
  static constexpr uint32_t kReader = 2;

  // Lookups a result answers with its type's pending changes merged in
  // before one patches it.
  static constexpr uint32_t kMergedLookups = 8;

  int32_t eType = 0;
  std::vector<Pair> pairs;         // ascending object ID
  std::vector<Skip> skips;         // ascending object ID
  std::vector<Borrow> borrows;     // one per distinct PID of the pairs
  std::vector<Missing> missing;    // one per distinct PID of the skips
  std::atomic<uint32_t> state{0};  // readers * kReader | kRetired
  uint32_t mergedLookups = 0;      // under the lock; beside `state`, which lookups write anyway
};

struct ClientRecord {
  SubscriptionChunks bound;
  std::set<Subscription> orphans;
  Borrow* borrowers = nullptr;
  Missing* missing = nullptr;
  bool unused() const {
    return bound.empty() && orphans.empty() && borrowers == nullptr && missing == nullptr;
  }
};

struct CachedType {
  // Pending changes a result takes before it is resolved afresh instead.
  static constexpr std::size_t kPending = 8;
  Result* result = nullptr;
  int32_t pending[kPending] = {};
  std::size_t pendingCount = 0;
};

// A type's pending objects, ascending, and what each adds to a lookup made
// now: a pair, a skip (no binding, or a PID not registered), or nothing (it
// left the list). Filled under the lock; the arrays only up to their counts.
struct Changes {
  static constexpr std::size_t kPending = CachedType::kPending;
  std::size_t count = 0;
  std::size_t pairCount = 0;
  std::size_t skipCount = 0;
  bool pidMissing = false;  // a skip is of a PID not registered
  bool uncovered = false;   // a pair is of a client the result does not borrow
  int32_t changed[kPending];
  Result::Pair pairs[kPending];
  Result::Skip skips[kPending];
};

// A result's entries with changes merged in: every entry of `old` but
// those of the `count` ascending objects of `changed`, and every one of
// `fresh`, in ascending object ID.
template <typename Entry>
class Merged {
 public:
  Merged(const std::vector<Entry>& old, const Entry* fresh, std::size_t freshCount,
         const int32_t* changed, std::size_t count)
      : old_(old.data()),
        oldEnd_(old.data() + old.size()),
        fresh_(fresh),
        freshEnd_(fresh + freshCount),
        changed_(changed),
        changedEnd_(changed + count) {}
  // The next entry, or null after the last.
  const Entry* next() {
    for (;;) {
      const bool haveOld = old_ != oldEnd_;
      if (fresh_ != freshEnd_ && (!haveOld || fresh_->objectId < old_->objectId)) return fresh_++;
      if (!haveOld) return nullptr;
      const Entry* entry = old_++;
      while (changed_ != changedEnd_ && *changed_ < entry->objectId) ++changed_;
      if (changed_ == changedEnd_ || *changed_ != entry->objectId) return entry;
    }
  }

 private:
  const Entry* old_;
  const Entry* oldEnd_;
  const Entry* fresh_;
  const Entry* freshEnd_;
  const int32_t* changed_;
  const int32_t* changedEnd_;
};

using ClientTable = std::map<int32_t, android::sp<android::IInterface>>;
using ObjectTable = std::map<int32_t, int32_t>;
using TypeTable = std::map<int32_t, std::set<int32_t>>;

struct DerivedState {
  DerivedState() = default;
  ~DerivedState();
  DerivedState(const DerivedState&) = delete;
  DerivedState& operator=(const DerivedState&) = delete;

  // Created by the first call that needs it, destroyed with the manager.
  static DerivedState* create() { return new DerivedState; }
  static void destroy(DerivedState* state) noexcept { delete state; }

  // `pid`'s record, or null. The last record found is remembered: a
  // client's writes name the same PID again and again. Elements of the hash
  // table stay where they are until erased, so only erasing it forgets it.
  ClientRecord* find(int32_t pid) {
    if (writers_.record == nullptr || writers_.recordPid != pid) {
      const auto it = clients.find(pid);
      if (it == clients.end()) return nullptr;
      writers_.record = &it->second;
      writers_.recordPid = pid;
    }
    return writers_.record;
  }
  // `pid`'s record, made empty if it has none. Throws std::bad_alloc having
  // changed nothing.
  ClientRecord& record(int32_t pid) {
    if (writers_.record == nullptr || writers_.recordPid != pid) {
      writers_.record = &clients[pid];
      writers_.recordPid = pid;
    }
    return *writers_.record;
  }
  // Whether client `pid` is registered, as the last write that looked
  // found: a client's writes come in runs, and the client table's search
  // walks nodes that sit beside the handlers' reference counts, which
  // lookups keep changing on other cores. Removing the client forgets it.
  bool knownClient(int32_t pid) const { return writers_.clientKnown && writers_.clientPid == pid; }
  void rememberClient(int32_t pid) noexcept {
    writers_.clientPid = pid;
    writers_.clientKnown = true;
  }
  void forgetClient(int32_t pid) noexcept {
    if (writers_.clientPid == pid) writers_.clientKnown = false;
  }
  // Erases `pid`'s record if nothing is filed under it any more, unless it
  // is `walking`, a record the caller is iterating over; the second form is
  // given the record, and searches only to erase it.
  void dropIfUnused(int32_t pid, const ClientRecord* walking = nullptr) noexcept;
  void dropIfUnused(int32_t pid, const ClientRecord& record) noexcept {
    if (record.unused()) eraseRecord(pid, record);
  }

  // Marks `objectId` pending in the result of `eType`, or retires it. Any
  // record it leaves unused is dropped, except `walking`'s. Inline: every
  // write calls it, and it mostly finds the object pending already.
  void change(int32_t eType, int32_t objectId, const ClientRecord* walking = nullptr) noexcept {
    const auto it = findType(eType);
    if (it == types.end()) return;
    CachedType& cached = it->second;
    for (std::size_t c = 0; c < cached.pendingCount; ++c) {
      if (cached.pending[c] == objectId) return;
    }
    if (cached.pendingCount == CachedType::kPending || !cached.result->missing.empty()) {
      retire(it, walking);
      return;
    }
    cached.pending[cached.pendingCount++] = objectId;
  }
  // Retires the result of `eType`, if any.
  void retireType(int32_t eType, const ClientRecord* walking = nullptr) noexcept;
  // A client registered: retires the results that found it missing.
  void clientAdded(ClientRecord& record) noexcept;
  // Client `handler` leaves: retires the current results that borrow it and
  // pins it in the retired ones still being read.
  void clientRemoved(ClientRecord& record,
                     const android::sp<android::IInterface>& handler) noexcept;

  // The current result of `eType` if it has no pending changes, else null:
  // what most lookups find, without looking at the type's list.
  Result* ready(int32_t eType) {
    const auto it = lookupType(eType);
    return it == types.end() || it->second.pendingCount != 0 ? nullptr : it->second.result;
  }
  // What a lookup of `eType` that ready() did not answer reads from: its
  // current result with `changes` set to the pending changes to merge in, or
  // patched first (the result it replaces is retired; `changes` none). Null
  // if there is none, or if it had to be dropped to be resolved afresh.
  // Throws std::bad_alloc having changed nothing.
  Result* current(int32_t eType, const std::set<int32_t>& list, const ObjectTable& objects,
                  const ClientTable& clientTable, Changes& changes);
  // Resolves `list` and publishes it as the result of `eType`, which has
  // none. Throws std::bad_alloc having changed nothing.
  Result* publish(int32_t eType, const std::set<int32_t>& list, const ObjectTable& objects,
                  const ClientTable& clientTable);
  // The last reader of retired `result`: unlinks it. The caller frees it
  // after the lock is given back, since it may hold pins.
  void unlinkRetired(Result& result) noexcept;

  std::unordered_map<int32_t, ClientRecord> clients;  // erased through eraseRecord()
  std::unordered_map<int32_t, CachedType> types;      // searched through findType(), lookupType()
  std::map<int32_t, int32_t> orphanedBy;  // Orphaned object ID -> PID of the binding it lost

 private:
  friend void checkDerived(const DerivedState*, const ClientTable&, const ObjectTable&,
                           const TypeTable&);
  using CachedTypes = std::unordered_map<int32_t, CachedType>;

  // The last search of the types, remembered: a client's writes name the
  // same type again and again, and a repeated search then costs a comparison
  // where the hash table divides by a prime. Inserting or erasing an entry
  // forgets it.
  struct TypeMemo {
    CachedTypes::iterator entry;
    int32_t eType = 0;
    bool valid = false;
  };
  // The writes' memos and the lookups' are kept apart, each in a cache line
  // of its own: lookups of one type after another would otherwise overwrite
  // the writer's memo, and each write would fetch the line back from a
  // reader's cache.
  struct alignas(64) WriterMemo {
    TypeMemo type;
    ClientRecord* record = nullptr;  // the record of `recordPid`, if not null
    int32_t recordPid = 0;
    int32_t clientPid = 0;  // registered, if `clientKnown`
    bool clientKnown = false;
  };
  struct alignas(64) ReaderMemo {
    TypeMemo type;
  };

  // The entry of `eType`, or types.end(), for writes and for lookups.
  CachedTypes::iterator findType(int32_t eType) { return search(writers_.type, eType); }
  CachedTypes::iterator lookupType(int32_t eType) { return search(readers_.type, eType); }
  CachedTypes::iterator search(TypeMemo& memo, int32_t eType) {
    if (!memo.valid || memo.eType != eType) {
      memo.entry = types.find(eType);
      memo.eType = eType;
      memo.valid = true;
    }
    return memo.entry;
  }
  void forgetTypes() noexcept {
    writers_.type.valid = false;
    readers_.type.valid = false;
  }
  // Every erasure of a record comes here, so that the writes' memo never
  // names a freed one.
  void eraseRecord(int32_t pid, const ClientRecord& record) noexcept {
    if (writers_.record == &record) writers_.record = nullptr;
    clients.erase(pid);
  }
  WriterMemo writers_;
  ReaderMemo readers_;

  // Retire a current result: `retire` with its type's entry. Each returns
  // true when it freed the result (nobody was reading it), false when its
  // last reader will.
  bool retire(std::unordered_map<int32_t, CachedType>::iterator it,
              const ClientRecord* walking) noexcept;
  bool retireResult(Result& result, const ClientRecord* walking) noexcept;
  // Unlinks `result`'s borrows, dropping the records they leave unused but
  // `walking`'s.
  void unlinkBorrows(Result& result, const ClientRecord* walking) noexcept;
  void link(Result& result) noexcept;
};

// Checks every invariant of `state` against the three tables and aborts
// with a message naming the first that does not hold. A missing state stands
// for empty derived data. Built into the checked library only.
void checkDerived(const DerivedState* state, const ClientTable& clientTable,
                  const ObjectTable& objects, const TypeTable& types);

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_DERIVEDSTATE_H
