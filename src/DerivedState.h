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
//                 a later lookup merges them in or patches it (see below).
//   invalidated   said of a Result that no longer answers for its type: a
//                 change made it stale. (A client is retired; a result is
//                 invalidated.)
//
// A Result borrows handler pointers from the client table; each Borrow is a
// client it names, by PID. Who keeps a borrowed handler alive:
//
//   result                     handler kept alive by
//   current (cached)           the client table: removing a client
//                              invalidates every current result on its
//                              `borrowers` list
//   invalidated, being read    the client table while the Borrow is linked;
//                              the Borrow's pin once that client is removed
//   invalidated, no reader     nobody: it is freed at once, never read again
//
// A Result's `state` counts its readers (lookups that took it under the lock
// and fill their sets from it after) and carries an invalidated bit. The call
// that invalidates a Result nobody reads frees it then and there, touching
// no reference; otherwise the last reader does, after its fill: it takes the
// lock once more to unlink the Result and drops the pins after the guard.
// A pin for client P is only ever written by the call that removes P.
//
// What each change invalidates or marks:
//
//   change                                      results affected
//   an ID added to or removed from a list       that type's: marked pending
//   a binding made or erased                    the object's types': pending
//   a list emptied                              that type's: invalidated
//   addClient(P)                                those on P's `missing` list
//   removeClient(P), retireClient(P)            those on P's `borrowers` list
//   more than kPending objects, or a change     that type's: invalidated
//   to a result that found a PID missing
//
// How a lookup keeps its answer current. A lookup that finds pending
// changes does not always patch: it may answer from the current result with
// the pending objects' entries resolved afresh and merged in (Changes),
// which costs a few searches under the lock where a patch copies the whole
// result and invalidates the old one. It does so while every client the
// fresh entries name is borrowed by that result already (so a client that
// leaves during the fill pins its handler there, as for any other pair), and
// only kMergedLookups times per result: the next lookup patches, so that a
// type read often after a change pays one copy rather than a merge per
// lookup, while one a writer keeps changing is not copied once per write.
// A patch that would have to name a PID no longer registered resolves the
// whole list anew instead.
#ifndef CALLBACKMANAGER_SRC_DERIVEDSTATE_H
#define CALLBACKMANAGER_SRC_DERIVEDSTATE_H

#include <CallbackManager.h>
#include <binder/IInterface.h>
#include <semaphore.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "Check.h"
#include "ReadSide.h"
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
  // What a visit hands out as it is: the public target, one per pair.
  using Pair = CallbackTarget;
  // An ID a lookup reports and skips: no binding, or a PID not registered.
  struct Skip {
    int32_t objectId;
    int32_t pid;
    bool noBinding;
  };
  static constexpr uint32_t kInvalidated = 1;
  static constexpr uint32_t kReader = 2;

  // Lookups a result answers with its type's pending changes merged in
  // before one patches it.
  static constexpr uint32_t kMergedLookups = 8;

  int32_t eType = 0;
  std::vector<Pair> pairs;         // ascending object ID
  std::vector<Skip> skips;         // ascending object ID
  std::vector<Borrow> borrows;     // one per distinct PID of the pairs
  std::vector<Missing> missing;    // one per distinct PID of the skips
  std::atomic<uint32_t> state{0};  // readers * kReader | kInvalidated
  uint32_t mergedLookups = 0;      // under the lock; beside `state`, which lookups write anyway

  // Posting (see Board), under the lock. A posted result counts one reader
  // for every visit that reads it without the lock (`held`), from post() to
  // the release of that reader once no such visit can still read it; in
  // between, once taken down, it waits on the retired list, tagged.
  std::atomic<Result*>* postedAt = nullptr;  // the board entry showing it, while posted
  Result* retiredNext = nullptr;
  uint64_t retiredTag = 0;
  bool held = false;
  bool pinned = false;  // a borrow holds a pin for a removal that waits for it
  // Set by the first visit without the lock after it was posted: a write
  // keeps posting the type's results while visits read them (see CachedType).
  std::atomic<bool> visited{false};
};

// The types posted for visits without the lock: an open-addressing table
// whose keys, once set, never change; only an entry's posted result does,
// under the lock. A board that has to grow is replaced (its entries taken
// down first) and retired like a result.
struct Board {
  struct Entry {
    static constexpr uint64_t kUsed = uint64_t{1} << 32;
    std::atomic<uint64_t> key{0};  // kUsed | the type, once used
    std::atomic<Result*> posted{nullptr};
  };
  static uint64_t keyOf(int32_t eType) { return kUsedKey | static_cast<uint32_t>(eType); }
  static constexpr uint64_t kUsedKey = Entry::kUsed;

  explicit Board(std::size_t capacity) : mask(capacity - 1), entries(new Entry[capacity]) {}
  // The entry of `eType`, or the free one where it would go.
  Entry& slotOf(int32_t eType) const noexcept {
    const uint64_t key = keyOf(eType);
    uint32_t hash = static_cast<uint32_t>(eType) * 0x9E3779B9u;
    for (std::size_t at = (hash ^ hash >> 16) & mask;; at = (at + 1) & mask) {
      const uint64_t found = entries[at].key.load(std::memory_order_acquire);
      if (found == key || found == 0) return entries[at];
    }
  }
  std::size_t capacity() const noexcept { return mask + 1; }

  const std::size_t mask;
  const std::unique_ptr<Entry[]> entries;
  std::size_t used = 0;  // under the lock
  Board* retiredNext = nullptr;
  uint64_t retiredTag = 0;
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
  bool posted = false;  // `result` is posted; kept here so that writes need not fetch it
  // The results a write posted in a row that no visit read. A write posts
  // the next one itself while there are fewer than kIdleReposts: a type
  // written to between visits stays posted, so its visitors never wait for
  // the lock, and one nobody visits any more stops costing its writers.
  static constexpr uint32_t kIdleReposts = 4;
  uint32_t idleReposts = 0;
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

// The derived state's write protocol. The manager edits its three tables
// and tells the state what it changed, one call per step, under the lock:
//
//   manager's step                                   then calls
//   addClient(): a new entry in the client table     clientAdded()
//   removeClient(), retireClient(): before erasing   clientRemoved()
//   addCallbackObject(): list entry made             fileSubscription() (may throw:
//                                                    the manager takes the entry back)
//                        binding made (may throw)    unfileSubscription() if it failed
//                        both made                   subscribed()
//   removeCallbackObject(): before erasing a binding unbinding()   (may throw:
//                                                    nothing has changed)
//   removeCallbackObject(): after the list changed   unlisted()
//   retireClient(): each entry filed under the PID   withdrawAll() calls the
//                   is taken off its list            manager back for each
//
// Every container of the state is private: the manager never holds an
// iterator into it, and every record, Orphaned entry, result and memo is
// kept here.
struct DerivedState {
 public:
  DerivedState() = default;
  ~DerivedState();
  DerivedState(const DerivedState&) = delete;
  DerivedState& operator=(const DerivedState&) = delete;

  // What the state needs of its manager to release what it retired on a
  // thread that is done visiting (see drain in the manager).
  struct Owner {
    sem_t* lock = nullptr;
    const ClientTable* clients = nullptr;
    const ObjectTable* objects = nullptr;
    const TypeTable* types = nullptr;
  };

  // Made by the first call that needs it, destroyed with the manager, once
  // its last call has returned: no visit reads it any more, and what a
  // thread was still to drain of it is forgotten (drained first on another
  // thread that is at it). The pins it still holds are dropped here.
  static DerivedState* create(const Owner& owner) {
    auto* const state = new DerivedState;
    state->owner_ = owner;
    return state;
  }
  static void destroy(DerivedState* state) noexcept {
    forgetDeferred(state);
    stateDestroyed();
    delete state;
  }
  const Owner& owner() const { return owner_; }

  // Whether client `pid` is registered, as the last subscription call that
  // looked found: a client's writes come in runs, and the client table's
  // search walks nodes that sit beside the handlers' reference counts, which
  // lookups keep changing on other cores. clientRemoved() forgets it.
  bool knownClient(int32_t pid) const { return writers_.clientKnown && writers_.clientPid == pid; }
  void rememberClient(int32_t pid) noexcept {
    writers_.clientPid = pid;
    writers_.clientKnown = true;
  }

  // `pid` has just been registered: the results that found it missing are
  // invalidated.
  void clientAdded(int32_t pid) noexcept;
  // `pid`, registered with `handler`, is about to leave the client table:
  // the current results that borrow it are invalidated. Returns whether one
  // of them is held for visits without the lock: the caller then waits for
  // those visits before its own reference to `handler` goes (see the
  // manager's settle()). An invalidated result still read pins `handler`
  // when a lookup reads it (that lookup's end may be the last), or when held
  // and the caller is `deferring` (inside a visit, it cannot wait); a
  // pinned result is let go of only by a wait's release, so the pin is
  // dropped by the removal or by the visit end it deferred to.
  bool clientRemoved(int32_t pid, const android::sp<android::IInterface>& handler,
                     bool deferring) noexcept;

  // addCallbackObject() in three steps: `objectId` is being put on the list
  // of `eType` (`listed`: it was not there) and bound to `owner` unless it
  // has a binding (`unbound`: it has none, so any Orphaned entries of it are
  // adopted by `owner`). fileSubscription() files its entries under `owner`
  // before the binding is made, returns whether it adopted Orphaned ones, and
  // throws std::bad_alloc having changed nothing; unfileSubscription() takes
  // that back should the binding fail; subscribed() completes it once the
  // tables hold the subscription, given what fileSubscription() returned.
  bool fileSubscription(int32_t owner, int32_t objectId, int32_t eType, bool listed, bool unbound);
  void unfileSubscription(int32_t owner, int32_t objectId, bool unbound) noexcept;
  void subscribed(int32_t objectId, int32_t eType, bool listed, bool adopted) noexcept;
  // The binding of `objectId` to `owner` is about to be erased: its entries
  // on lists other than `eType`'s become Orphaned, filed under `owner`.
  // Returns whether the result of `eType` was marked changed. Throws
  // std::bad_alloc having changed nothing (but marks, which only make later
  // lookups resolve anew).
  bool unbinding(int32_t owner, int32_t objectId, int32_t eType);
  // `objectId` has left the list of `eType`; `emptied` when the list is empty
  // now (the manager erases it), `marked` when unbinding() marked the type.
  // A list emptied may leave the hash tables sparse: they shrink (compact()).
  void unlisted(int32_t objectId, int32_t eType, bool emptied, bool marked) noexcept;
  // Takes every entry filed under `pid` off its list through
  // `withdraw(const Subscription&, bool bound)`, which edits the tables
  // (the binding too, for a bound entry), allocates nothing and returns
  // whether the list is empty now. False, calling nothing, when nothing is
  // filed under `pid`.
  template <typename Withdraw>
  bool withdrawAll(int32_t pid, Withdraw withdraw) noexcept;

  // A lookup. The current result of `eType` if it has no pending changes,
  // else null: what most lookups find, without looking at the type's list.
  Result* ready(int32_t eType) {
    const auto it = lookupType(eType);
    return it == cached_.end() || it->second.pendingCount != 0 ? nullptr : it->second.result;
  }
  // The result of `eType`, whose list is `list`, when ready() found none:
  // the current one with `changes` set to what to merge in, or one patched
  // or resolved afresh (`changes` then empty; always so when `whole`).
  // Throws std::bad_alloc having changed nothing.
  Result* resolve(int32_t eType, const std::set<int32_t>& list, const ObjectTable& objects,
                  const ClientTable& clientTable, Changes& changes, bool whole = false);

  // Posting, for visits without the lock. posted() is their read, inside a
  // ReadSection: the posted result of `eType` or null, valid until the
  // section ends. The rest run under the lock.
  //
  //   event                                   posted result of the type
  //   a visit under the lock resolves it      posted (post())
  //   a change marks or invalidates it        taken down, retired with a tag;
  //                                           an add or remove posts the next
  //                                           one if visits read it (repost())
  //   release(bound), tag < bound             its visits' reader let go; freed
  //                                           by the caller if it was the last
  //
  // A retired result that borrows a client being removed pins its handler,
  // and clientRemoved() says so: the removal then waits for the visits that
  // may read it (or, inside a visit, defers that) and releases it.
  Result* posted(int32_t eType) const noexcept {
    // Sequentially consistent, as the announcement before it: a board taken
    // down by a write whose scan missed the announcement is not loaded.
    const Board* const board = posted_.board.load(std::memory_order_seq_cst);
    if (board == nullptr) return nullptr;
    return board->slotOf(eType).posted.load(std::memory_order_seq_cst);
  }
  // Posts `result`, the current result of its type, with no pending
  // changes. False, having changed nothing, when the board cannot grow.
  bool post(Result& result) noexcept;
  // Posts again the types this call took down that visits had read since
  // they were posted, resolved from the tables; a type that cannot be (out
  // of memory) is left for a visit to post.
  void repost(const TypeTable& types, const ObjectTable& objects,
              const ClientTable& clientTable) noexcept;
  // Lets go of the retired results and boards tagged below `bound`, but for
  // pinned results unless `pinned`. Returns the results nothing else reads,
  // unlinked, chained through retiredNext, for freeAll() after the guard
  // (they may hold pins).
  Result* release(uint64_t bound, bool pinned) noexcept;
  static void freeAll(Result* chain) noexcept;
  // The end of an add or a remove: posts again what it took down, and once
  // kReleaseAfter results and boards wait, lets go of those no visit can
  // still read, without waiting. Returns what to free after the guard.
  static constexpr std::size_t kReleaseAfter = 8;
  Result* settleWrite(const TypeTable& types, const ObjectTable& objects,
                      const ClientTable& clientTable) noexcept {
    if (retired_.repostCount != 0) repost(types, objects, clientTable);
    return releaseSome();
  }
  // The same release for the other calls that take results down.
  Result* releaseSome() noexcept {
    if (retired_.count < kReleaseAfter) return nullptr;
    return release(safeBelow(/*advance=*/true), /*pinned=*/false);
  }
  // How many results and boards wait on the retired lists.
  std::size_t retiredCount() const { return retired_.count; }
  // A lookup reads `result` from now on: after the lock is given back too.
  static void startRead(Result& result) noexcept {
    result.state.fetch_add(Result::kReader, std::memory_order_relaxed);
  }
  // The lookup is done with `result`. True when it was the last reader of an
  // invalidated result: it then calls unlinkInvalidated() under the lock,
  // and free() after giving the lock back, since the result may hold pins.
  static bool endRead(Result& result) noexcept {
    constexpr uint32_t kLastOfInvalidated = Result::kReader | Result::kInvalidated;
    return result.state.fetch_sub(Result::kReader, std::memory_order_acq_rel) == kLastOfInvalidated;
  }
  void unlinkInvalidated(Result& result) noexcept;
  static void free(Result* result) noexcept;

  // The state view. Calls `visit(objectId, eType, orphaned)` for every entry
  // filed under `pid`, bound ones first, each in ascending order; false when
  // `pid` has no record.
  template <typename Visit>
  bool forEachFiled(int32_t pid, Visit visit);
  std::size_t orphanedCount() const { return orphanedBy_.size(); }
  // Orphaned object ID -> PID of the binding it lost, ascending.
  const std::map<int32_t, int32_t>& orphaned() const { return orphanedBy_; }

 private:
  friend void checkDerived(const DerivedState*, const ClientTable&, const ObjectTable&,
                           const TypeTable&);
  friend const char* findBrokenInvariant(const DerivedState*, const ClientTable&,
                                         const ObjectTable&, const TypeTable&, char*,
                                         std::size_t) noexcept;
  friend struct DerivedStateAccess;  // the tests' way to break the state on purpose
  using Records = std::unordered_map<int32_t, ClientRecord>;
  using CachedTypes = std::unordered_map<int32_t, CachedType>;

  // `pid`'s record, or null. The last record found is remembered: a
  // client's writes name the same PID again and again. Elements of the hash
  // table stay where they are until erased, so only erasing it forgets it.
  ClientRecord* find(int32_t pid) {
    if (writers_.record == nullptr || writers_.recordPid != pid) {
      const auto it = records_.find(pid);
      if (it == records_.end()) return nullptr;
      writers_.record = &it->second;
      writers_.recordPid = pid;
    }
    return writers_.record;
  }
  // `pid`'s record, made empty if it has none. Throws std::bad_alloc having
  // changed nothing.
  ClientRecord& record(int32_t pid) {
    if (writers_.record == nullptr || writers_.recordPid != pid) {
      writers_.record = &records_[pid];
      writers_.recordPid = pid;
    }
    return *writers_.record;
  }
  // Erases `pid`'s record if nothing is filed under it any more, unless it
  // is `walking`, a record the caller is iterating over; the second form is
  // given the record, and searches only to erase it.
  void dropIfUnused(int32_t pid, const ClientRecord* walking) noexcept;
  void dropIfUnused(int32_t pid, const ClientRecord& record) noexcept {
    if (record.unused()) eraseRecord(pid, record);
  }
  // Every erasure of a record comes here, so that the writes' memo never
  // names a freed one.
  void eraseRecord(int32_t pid, const ClientRecord& record) noexcept {
    if (writers_.record == &record) writers_.record = nullptr;
    records_.erase(pid);
  }

  // Marks `objectId` pending in the result of `eType`, or invalidates it.
  // Any record it leaves unused is dropped, except `walking`'s. Inline: every
  // write calls it, and it mostly finds the object pending already.
  void change(int32_t eType, int32_t objectId, const ClientRecord* walking = nullptr) noexcept {
    const auto it = findType(eType);
    if (it == cached_.end()) return;
    CachedType& cached = it->second;
    if (cached.posted) unpost(cached);
    for (std::size_t c = 0; c < cached.pendingCount; ++c) {
      if (cached.pending[c] == objectId) return;
    }
    if (cached.pendingCount == CachedType::kPending || !cached.result->missing.empty()) {
      invalidate(it, walking);
      return;
    }
    cached.pending[cached.pendingCount++] = objectId;
  }
  // Invalidates the result of `eType`, if any.
  void invalidateType(int32_t eType, const ClientRecord* walking = nullptr) noexcept {
    const auto it = findType(eType);
    if (it != cached_.end()) invalidate(it, walking);
  }
  // Invalidate a current result: `invalidate` with its type's entry. Each
  // returns true when it freed the result (nobody was reading it), false
  // when its last reader will.
  bool invalidate(CachedTypes::iterator it, const ClientRecord* walking) noexcept;
  bool invalidateResult(Result& result, const ClientRecord* walking) noexcept;
  // Unlinks `result`'s borrows, dropping the records they leave unused but
  // `walking`'s.
  void unlinkBorrows(Result& result, const ClientRecord* walking) noexcept;
  void link(Result& result) noexcept;
  // Gives back what the hash tables kept of their peak size once most of it
  // has been withdrawn. Allocates; does nothing should that fail.
  void compact() noexcept;
  Result* resolveFresh(int32_t eType, const std::set<int32_t>& list, const ObjectTable& objects,
                       const ClientTable& clientTable);
  // Takes down the posted result of `cached` and retires it, noting its type
  // for repost() if visits read it.
  void unpost(CachedType& cached) noexcept;
  // A board with room for one more type, holding the posted ones; the old
  // one is taken down and retired. Null when it cannot be allocated.
  Board* grow(Board* old) noexcept;

  // The last search of the cached types, remembered: a client's writes name
  // the same type again and again, and a repeated search then costs a
  // comparison where the hash table divides by a prime. Inserting or
  // erasing an entry, and rehashing, forget it.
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

  // The entry of `eType`, or cached_.end(), for writes and for lookups.
  CachedTypes::iterator findType(int32_t eType) { return search(writers_.type, eType); }
  CachedTypes::iterator lookupType(int32_t eType) { return search(readers_.type, eType); }
  CachedTypes::iterator search(TypeMemo& memo, int32_t eType) {
    if (!memo.valid || memo.eType != eType) {
      memo.entry = cached_.find(eType);
      memo.eType = eType;
      memo.valid = true;
    }
    return memo.entry;
  }
  void forgetTypes() noexcept {
    writers_.type.valid = false;
    readers_.type.valid = false;
  }

  // What visits without the lock read, alone in its cache line.
  struct alignas(64) Posted {
    std::atomic<Board*> board{nullptr};
  };
  // The retired results and boards, newest first, and the types to post
  // again at the end of a write.
  struct Retired {
    static constexpr std::size_t kReposts = 4;
    Result* results = nullptr;
    Board* boards = nullptr;
    std::size_t count = 0;
    int32_t reposts[kReposts] = {};
    std::size_t repostCount = 0;
  };

  Records records_;                        // erased through eraseRecord()
  CachedTypes cached_;                     // searched through findType(), lookupType()
  std::map<int32_t, int32_t> orphanedBy_;  // Orphaned object ID -> PID of the binding it lost
  WriterMemo writers_;
  ReaderMemo readers_;
  Posted posted_;
  Retired retired_;
  Owner owner_;
};

// The subscription calls' steps, inline: every write runs one or two, and
// most of their work is in the inline searches and marks above.
inline bool DerivedState::fileSubscription(int32_t owner, int32_t objectId, int32_t eType,
                                           bool listed, bool unbound) {
  // An Orphaned object bound again: its entries are filed under the new
  // owner first, and left where they were until nothing can fail any more.
  const auto orphan = unbound ? orphanedBy_.find(objectId) : orphanedBy_.end();
  ClientRecord* record = nullptr;
  try {
    record = &this->record(owner);
    SubscriptionIndex index(record->bound);
    if (orphan != orphanedBy_.end()) {
      const ClientRecord* const former = find(orphan->second);
      CBM_ASSERT(former != nullptr);  // an Orphaned object is filed under its former PID
      for (auto it = former->orphans.lower_bound(firstOf(objectId));
           it != former->orphans.end() && it->objectId == objectId; ++it) {
        index.insert(*it);
      }
    }
    if (listed) index.insert({objectId, eType});
  } catch (...) {
    if (record != nullptr) unfileSubscription(owner, objectId, unbound);
    throw;
  }
  return orphan != orphanedBy_.end();
}

inline void DerivedState::unfileSubscription(int32_t owner, int32_t objectId,
                                             bool unbound) noexcept {
  ClientRecord* const record = find(owner);
  if (record == nullptr) return;
  // Unbound before, so nothing of the object was filed under `owner`.
  if (unbound) SubscriptionIndex(record->bound).eraseRange(firstOf(objectId), lastOf(objectId));
  dropIfUnused(owner, *record);
}

inline void DerivedState::subscribed(int32_t objectId, int32_t eType, bool listed,
                                     bool adopted) noexcept {
  if (adopted) {
    // Bound again: every list it stands on changes.
    const auto orphan = orphanedBy_.find(objectId);
    CBM_ASSERT(orphan != orphanedBy_.end());  // its entries were filed as adopted
    const int32_t formerPid = orphan->second;
    ClientRecord* const former = find(formerPid);
    CBM_ASSERT(former != nullptr);
    auto it = former->orphans.lower_bound(firstOf(objectId));
    while (it != former->orphans.end() && it->objectId == objectId) {
      change(it->eType, objectId, former);
      it = former->orphans.erase(it);
    }
    orphanedBy_.erase(orphan);
    dropIfUnused(formerPid, *former);
  }
  if (listed) change(eType, objectId);
}

inline bool DerivedState::unbinding(int32_t owner, int32_t objectId, int32_t eType) {
  ClientRecord* const found = find(owner);
  CBM_ASSERT(found != nullptr);  // a bound object's entries are filed under its PID
  ClientRecord& record = *found;
  // The entries on other lists are filed under the owner's orphans before
  // anything else changes, the only step that may fail. The same pass marks
  // the object changed in the results of its types; should the filing fail,
  // those marks only make the next lookups merge or patch.
  SubscriptionIndex index(record.bound);
  bool marked = false;
  bool orphaned = false;
  try {
    index.forEach(firstOf(objectId), lastOf(objectId), [&](const Subscription& entry) {
      change(entry.eType, objectId, &record);
      if (entry.eType == eType) {
        marked = true;
        return;
      }
      record.orphans.insert(entry);
      orphaned = true;
    });
    if (orphaned) orphanedBy_.emplace(objectId, owner);
  } catch (...) {
    // Bound before, so the object had no Orphaned entries.
    record.orphans.erase(record.orphans.lower_bound(firstOf(objectId)),
                         record.orphans.upper_bound(lastOf(objectId)));
    throw;
  }
  index.eraseRange(firstOf(objectId), lastOf(objectId));
  dropIfUnused(owner, record);
  return marked;
}

inline void DerivedState::unlisted(int32_t objectId, int32_t eType, bool emptied,
                                   bool marked) noexcept {
  // An Orphaned entry of the object goes with its list entry.
  const auto orphan = orphanedBy_.find(objectId);
  if (orphan != orphanedBy_.end()) {
    const int32_t formerPid = orphan->second;
    ClientRecord* const former = find(formerPid);
    CBM_ASSERT(former != nullptr);
    former->orphans.erase({objectId, eType});
    const auto next = former->orphans.lower_bound(firstOf(objectId));
    if (next == former->orphans.end() || next->objectId != objectId) orphanedBy_.erase(orphan);
    dropIfUnused(formerPid, *former);
  }
  if (emptied) {
    invalidateType(eType);  // nothing is left for it to answer
    compact();
  } else if (!marked) {  // a change already marked when its binding went
    change(eType, objectId);
  }
}

template <typename Withdraw>
bool DerivedState::withdrawAll(int32_t pid, Withdraw withdraw) noexcept {
  ClientRecord* const record = find(pid);
  if (record == nullptr || (record->bound.empty() && record->orphans.empty())) return false;
  // The record is walked while results are invalidated, which may drop the
  // records their borrows leave unused: never this one.
  const auto withdrawn = [&](const Subscription& entry, bool emptied) {
    if (emptied) {
      invalidateType(entry.eType, record);
    } else {
      change(entry.eType, entry.objectId, record);
    }
  };
  SubscriptionIndex(record->bound)
      .forEach(firstOf(INT32_MIN), lastOf(INT32_MAX),
               [&](const Subscription& entry) { withdrawn(entry, withdraw(entry, true)); });
  for (const Subscription& entry : record->orphans) {
    orphanedBy_.erase(entry.objectId);  // once per object
    withdrawn(entry, withdraw(entry, false));
  }
  record->bound.clear();
  record->orphans.clear();
  dropIfUnused(pid, *record);
  retired_.repostCount = 0;  // a retirement allocates nothing: visits post them again
  return true;
}

template <typename Visit>
bool DerivedState::forEachFiled(int32_t pid, Visit visit) {
  ClientRecord* const record = find(pid);
  if (record == nullptr) return false;
  SubscriptionIndex(record->bound)
      .forEach(firstOf(INT32_MIN), lastOf(INT32_MAX),
               [&](const Subscription& entry) { visit(entry.objectId, entry.eType, false); });
  for (const Subscription& entry : record->orphans) visit(entry.objectId, entry.eType, true);
  return true;
}

// Checks every invariant of `state` against the three tables (listed, in
// the order checked, in DerivedStateInvariants.h). Returns the name of the
// first that does not hold, or null when all do; the readable message goes
// to `message`, cut to `size` bytes and terminated (nothing is written when
// `size` is 0). A missing state stands for empty derived data. Allocates
// nothing, so that allocation-failure tests can run it too. Built into the
// checked library only.
const char* findBrokenInvariant(const DerivedState* state, const ClientTable& clientTable,
                                const ObjectTable& objects, const TypeTable& types, char* message,
                                std::size_t size) noexcept;
// As findBrokenInvariant(), aborting with the message when an invariant
// does not hold.
void checkDerived(const DerivedState* state, const ClientTable& clientTable,
                  const ObjectTable& objects, const TypeTable& types);

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_DERIVEDSTATE_H
