// The derived state's checker on its own: a valid state, built through the
// state's write protocol as the registry drives it, holds every invariant;
// each invariant broken in turn, through the state's private containers, is
// the one reported, with a message that says where.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DerivedState.h"
#include "DerivedStateInvariants.h"
#include "support/Probe.h"

namespace callbackmanager::internal {

// Defined with the checker; what the checked library's local checks call.
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line) noexcept;

// The test's way into the state's containers, to break them on purpose.
struct DerivedStateAccess {
  // The accessors return references into the state, not copies, so a case's assignment, erase or
  // pointer edit changes the very state that is then checked.
  static auto& records(DerivedState& state) { return state.records_; }
  static auto& cached(DerivedState& state) { return state.cached_; }
  static auto& orphanedBy(DerivedState& state) { return state.orphanedBy_; }
  static auto& writers(DerivedState& state) { return state.writers_; }
  static auto& writerType(DerivedState& state) { return state.writers_.type; }
  static auto& readerType(DerivedState& state) { return state.readers_.type; }
  static auto& board(DerivedState& state) { return state.posted_.board; }
  static auto& retired(DerivedState& state) { return state.retired_; }
};

}  // namespace callbackmanager::internal

namespace {

using android::IInterface;
using android::sp;
using callbackmanager::internal::Board;
using callbackmanager::internal::Borrow;
using callbackmanager::internal::CachedType;
using callbackmanager::internal::Changes;
using callbackmanager::internal::ClientTable;
using callbackmanager::internal::DerivedState;
using callbackmanager::internal::findBrokenInvariant;
using callbackmanager::internal::kInvariantNames;
using callbackmanager::internal::Missing;
using callbackmanager::internal::ObjectTable;
using callbackmanager::internal::Result;
using callbackmanager::internal::Subscription;
using callbackmanager::internal::TypeTable;
using Access = callbackmanager::internal::DerivedStateAccess;

// The checker's messages print types in decimal, so kA to kD appear in the expected texts as type
// 10, 11, 12 and 13: an entry of object 40 on kD reads (40, 13).
constexpr int32_t kA = 0xA;  // 10 (P1) 11 (P1) 21 (P2) listed; 20, 21 pending; 8 merged lookups
constexpr int32_t kB = 0xB;  // 10 (P1) 22 (P2); its first result is invalidated and still read
constexpr int32_t kC = 0xC;  // 30, Orphaned by P3: a skip without a binding; posted
constexpr int32_t kD = 0xD;  // 40, bound to P4, which left: a skip of a missing PID

// The three tables and the derived state, driven as the registry does.
class Registry {
 public:
  // The order of these calls makes the state that the cases count on. It ends with 7 list entries,
  // 10, 11 and 21 on A, 10 and 22 on B, 30 on C and 40 on D, but only 5 bound objects, 10, 11, 21,
  // 22 and 40. Changing a step here changes the numbers expected in kCases.
  Registry() {
    for (int32_t pid = 1; pid <= 4; ++pid) addClient(pid);
    subscribe(1, 10, kA);
    subscribe(1, 10, kB);
    subscribe(1, 11, kA);
    subscribe(2, 20, kA);
    subscribe(3, 30, kA);
    subscribe(3, 30, kC);
    unsubscribe(30, kA);  // its entry on C is Orphaned, filed under P3
    subscribe(4, 40, kD);
    removeClient(4);  // 40 keeps its binding
    lookup(kA);
    lookup(kC);
    lookup(kD);
    // A read with no matching release: the reader's count keeps this result alive after the lookup
    // below replaces it, which gives the cases an invalidated result to work on. The destructor
    // frees it if no case has released it.
    firstB = read(kB);
    subscribe(2, 22, kB);  // P2 is not borrowed by B's result: the next lookup patches it
    lookup(kB);
    unsubscribe(20, kA);   // pending, with its pair left in the result
    subscribe(2, 21, kA);  // pending, listed, no entry yet
    for (uint32_t n = 0; n < Result::kMergedLookups; ++n) lookup(kA);
    state.post(current(kC));
  }
  ~Registry() {
    // A broken state cannot be taken apart by its own protocol: every result
    // it or this registry still holds is freed here, once.
    std::set<Result*> results(stray.begin(), stray.end());
    // One result may be reachable by more than one of these routes, and the set makes sure it is
    // deleted once.
    if (firstB != nullptr) results.insert(firstB);
    // The walk reads retiredNext from the results themselves, so nothing may be deleted until the
    // whole list has been gathered.
    for (Result* r = Access::retired(state).results; r != nullptr; r = r->retiredNext) {
      results.insert(r);
    }
    // The state's own destructor runs after this body, as a member's does. The retired list and
    // the cache are emptied first so that it finds no pointer to a result deleted here.
    Access::retired(state).results = nullptr;
    // A case may have set an entry's result to null. The null goes into the set too, and deleting
    // it does nothing.
    for (auto& entry : Access::cached(state)) results.insert(entry.second.result);
    Access::cached(state).clear();
    for (Result* result : results) delete result;
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The PID indexes handlers, so it must be from 0 to 5. The state is told only if the client was
  // not registered already.
  void addClient(int32_t pid) {
    if (clients.try_emplace(pid, handlers[pid]).second) state.clientAdded(pid);
  }
  // The PID must be registered, as the iterator is not compared with end(). The entry is erased
  // after the call because the call is given the handler stored in it.
  void removeClient(int32_t pid) {
    const auto it = clients.find(pid);
    state.clientRemoved(pid, it->second, /*deferring=*/false);
    clients.erase(it);
  }
  // Follows the registry's order: the state files the entry before a new binding goes into
  // objects, and hears of the finished subscription only when both tables are up to date. The
  // object ID goes into the type's list first, since whether it was new there decides what
  // follows.
  void subscribe(int32_t pid, int32_t objectId, int32_t eType) {
    state.rememberClient(pid);
    const bool listed = types[eType].insert(objectId).second;
    const auto binding = objects.find(objectId);
    const bool unbound = binding == objects.end();
    // Already listed and already bound: neither table would change, so the state is told nothing
    // more.
    if (!listed && !unbound) return;
    // A bound object keeps its binding, and its entry is filed under the PID it is bound to, even
    // if another PID subscribes it. The caller's PID counts only for an unbound object.
    const bool adopted =
        state.fileSubscription(unbound ? pid : binding->second, objectId, eType, listed, unbound);
    if (unbound) objects.emplace(objectId, pid);
    state.subscribed(objectId, eType, listed, adopted);
  }
  // The binding belongs to the object and not to one type, so it goes even when other types still
  // list the object. Taking 30 off A, for example, leaves it listed on C with no binding.
  void unsubscribe(int32_t objectId, int32_t eType) {
    bool marked = false;
    const auto binding = objects.find(objectId);
    if (binding != objects.end()) {
      // The state is told while the binding still exists, as the call needs the PID stored in it.
      marked = state.unbinding(binding->second, objectId, eType);
      objects.erase(binding);
    }
    const auto list = types.find(eType);
    // The binding may be gone by now even though the type never listed the object. In that case no
    // list changed, and there is no unlisting to report.
    if (list == types.end() || list->second.erase(objectId) == 0) return;
    // An empty list is erased at once, since the checker reports one as list-empty. The mark from
    // unbinding is passed on only if the list lives on.
    const bool emptied = list->second.empty();
    if (emptied) types.erase(list);
    state.unlisted(objectId, eType, emptied, emptied ? false : marked);
  }
  // Takes the ready result if there is one and resolves a new one otherwise. The type must have a
  // list when it comes to resolving, or types.at throws. Each read must be matched by one release,
  // except for a result left to the destructor.
  Result* read(int32_t eType) {
    Result* result = state.ready(eType);
    Changes changes;
    if (result == nullptr)
      result = state.resolve(eType, types.at(eType), objects, clients, changes);
    DerivedState::startRead(*result);
    return result;
  }
  // Only when endRead returns true does the result end here, and then it is unlinked before it is
  // freed, so that no list keeps a pointer to freed memory. The caller must not use the result
  // afterwards, whichever way it went.
  void release(Result* result) {
    if (!DerivedState::endRead(*result)) return;
    state.unlinkInvalidated(*result);
    DerivedState::free(result);
  }
  void lookup(int32_t eType) { release(read(eType)); }

  Result& current(int32_t eType) { return *Access::cached(state).at(eType).result; }
  // Posts B's result, then changes B: that result is retired, still held.
  Result& retireB() {
    state.post(current(kB));
    subscribe(2, 23, kB);
    return *Access::retired(state).results;
  }
  // Dereferences the board without a null check. It relies on the constructor having posted C
  // before any case runs.
  Board::Entry& entryOf(int32_t eType) { return Access::board(state).load()->slotOf(eType); }
  Borrow& borrowOf(int32_t eType, int32_t pid) {
    for (Borrow& borrow : current(eType).borrows) {
      if (borrow.pid == pid) return borrow;
    }
    throw std::logic_error("no such borrow");
  }
  Result::Pair& pairOf(int32_t eType, int32_t objectId) {
    for (Result::Pair& pair : current(eType).pairs) {
      if (pair.objectId == objectId) return pair;
    }
    throw std::logic_error("no such pair");
  }

  // The buffer is zeroed first, so the message is an empty string when nothing is written to it.
  // Returns null when every invariant holds, and the broken invariant's name otherwise.
  const char* broken(std::string& message) const {
    char text[256];
    std::memset(text, 0, sizeof text);
    const char* name = findBrokenInvariant(checked, clients, objects, types, text, sizeof text);
    message = text;
    return name;
  }

  // Indexed by PID. Slot 0 is null and slot 5 has a handler though PID 5 is never registered,
  // which lets cases name an unknown client with a real handler. Declared ahead of the tables and
  // the state, the handlers are destroyed after them, so the raw handler pointers in results do
  // not outlive them.
  sp<IInterface> handlers[6] = {nullptr,
                                testsupport::makeProbe(),
                                testsupport::makeProbe(),
                                testsupport::makeProbe(),
                                testsupport::makeProbe(),
                                testsupport::makeProbe()};
  ClientTable clients;
  ObjectTable objects;
  TypeTable types;
  DerivedState state;
  const DerivedState* checked = &state;  // what is checked against the tables
  Result* firstB = nullptr;              // invalidated, still read
  std::vector<Result*> stray;            // results a case took out of the state
};

// The lists are intrusive: prev holds the address of the pointer that leads to the node, be it the
// head or the next field of the node before. Removal thus needs no head and no special case for
// the first node. The node's own next and prev stay as they were, so it still looks linked to
// whoever reads only the node.
template <typename Node>
void unlinkNode(Node& node) {
  *node.prev = node.next;
  if (node.next != nullptr) node.next->prev = node.prev;
}
// The head must be passed by reference because the node stores its address in prev. A copy would
// leave prev pointing at a dead local. The old first node's prev is moved to the new node's next
// before the head changes.
template <typename Node>
void pushNode(Node*& head, Node& node) {
  node.next = head;
  if (head != nullptr) head->prev = &node.next;
  head = &node;
  node.prev = &head;
}

// Throws if the PID has no record, so a case cannot create one by mistake, as operator[] would.
auto& recordOf(Registry& r, int32_t pid) {
  return Access::records(r.state).at(pid);
}
// The record must have at least one chunk. PID 1's first chunk holds its three entries, (10, A),
// (10, B) and (11, A).
std::vector<Subscription>& firstChunk(Registry& r, int32_t pid) {
  return recordOf(r, pid).bound.begin()->second;
}

// The checker gives back one name, so an edit that would upset several invariants either repairs
// the others or counts on its own being reported first. The edits capture nothing, which is what
// lets the lambdas convert to plain function pointers.
struct BrokenCase {
  const char* label;
  const char* invariant;  // null: every invariant holds
  const char* mention;    // part of the message
  void (*edit)(Registry&);
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter. Without
// it a failure would show the struct's raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) {
  *out << c.label;
}

// Cases with a null invariant are the controls: they sit at the edge of a rule and must pass.
// Several are twins of a broken case that differs by one step.
const BrokenCase kCases[] = {
    {"Valid", nullptr, "", [](Registry&) {}},
    {"ValidWithoutReaders", nullptr, "",
     [](Registry& r) {
       // The release may free the result, so the pointer is cleared next. Otherwise the destructor
       // would delete it a second time.
       r.release(r.firstB);
       r.firstB = nullptr;
     }},
    {"ValidWithoutState", nullptr, "",
     [](Registry& r) {
       // With no state there may be no lists and no bindings, but registered clients are fine:
       // PIDs 1 to 3 stay in the table.
       r.checked = nullptr;
       r.types.clear();
       r.objects.clear();
     }},
    {"ValidUntrustedMemos", nullptr, "",
     [](Registry& r) {
       // The memos pair A's entry with type B, which is wrong, but their last field is false, so
       // they are not held to it. WritesTypeMemo and LookupsTypeMemo set the same values with true
       // and are reported.
       Access::writerType(r.state) = {Access::cached(r.state).find(kA), kB, false};
       Access::readerType(r.state) = {Access::cached(r.state).find(kA), kB, false};
       // The same holds here: PID 5 is neither registered nor recorded, but clientKnown is false
       // and the record is null, so the PIDs beside them mean nothing.
       Access::writers(r.state).clientKnown = false;
       Access::writers(r.state).clientPid = 5;
       Access::writers(r.state).record = nullptr;
       Access::writers(r.state).recordPid = 5;
     }},
    {"ValidPendingFull", nullptr, "",
     [](Registry& r) {
       auto& cached = Access::cached(r.state).at(kA);  // pending objects may be anything
       for (int32_t id = 1; cached.pendingCount < CachedType::kPending;)
         cached.pending[cached.pendingCount++] = id++;
     }},
    {"ValidWithRetired", nullptr, "", [](Registry& r) { r.retireB(); }},
    {"ValidWithRetiredBoard", nullptr, "",
     [](Registry& r) {
       // The count covers retired boards as well as retired results, so it has to rise with the
       // list, or retired-count would be reported.
       auto* old = new Board(8);
       Access::retired(r.state).boards = old;
       ++Access::retired(r.state).count;
     }},
    {"ValidFullChunk", nullptr, "",
     [](Registry& r) {
       // Fills the chunk exactly to kChunk, the largest size allowed. Each added entry is also
       // listed and bound to PID 1 so that no other rule breaks, and IDs from 100 up sort after 10
       // and 11, which keeps the order.
       auto& chunk = firstChunk(r, 1);
       for (int32_t id = 100; chunk.size() < callbackmanager::internal::SubscriptionIndex::kChunk;
            ++id) {
         chunk.push_back({id, 0xE});
         r.types[0xE].insert(id);
         r.objects[id] = 1;
       }
     }},
    {"ListEmpty", "list-empty", "type 149", [](Registry& r) { r.types[149]; }},
    {"NoStateListed", "state-missing", "7 IDs listed, 5 bound",
     [](Registry& r) { r.checked = nullptr; }},
    {"NoStateBound", "state-missing", "0 IDs listed, 5 bound",
     [](Registry& r) {
       r.checked = nullptr;
       r.types.clear();
     }},
    {"RecordUnused", "record-unused", "PID 9", [](Registry& r) { Access::records(r.state)[9]; }},
    {"ChunkEmpty", "chunk-size", "PID 1: a chunk of 0",
     [](Registry& r) {
       recordOf(r, 1).bound[{0, 0}];
     }},
    {"ChunkOverfull", "chunk-size", "PID 1: a chunk of 129",
     [](Registry& r) {
       // The loop runs while the size is at most kChunk, so it stops one entry over the limit, at
       // 129.
       auto& chunk = firstChunk(r, 1);
       for (int32_t id = 100; chunk.size() <= callbackmanager::internal::SubscriptionIndex::kChunk;)
         chunk.push_back({id++, kA});
     }},
    {"ChunkKey", "chunk-key", "PID 1",
     [](Registry& r) {
       // The entries are copied before clear() destroys them, then filed again unchanged under (0,
       // 0). Only the key is wrong, as the first entry is still (10, A).
       auto& bound = recordOf(r, 1).bound;
       auto entries = bound.begin()->second;
       bound.clear();
       bound.emplace(Subscription{0, 0}, entries);
     }},
    {"EntriesUnordered", "entries-unordered", "PID 1",
     [](Registry& r) {
       // The swap spares the first entry, so the chunk's key still fits and only the order is
       // broken: (10, A) (11, A) (10, B).
       auto& chunk = firstChunk(r, 1);  // (10, A) (10, B) (11, A)
       std::swap(chunk[1], chunk[2]);
     }},
    {"EntryUnbound", "entry-misfiled", "PID 1: object 11",
     [](Registry& r) { r.objects.erase(11); }},
    {"EntryBoundElsewhere", "entry-misfiled", "PID 1: object 11",
     [](Registry& r) { r.objects[11] = 2; }},
    {"EntryBoundBelow", "entry-misfiled", "PID 2: object 21",
     [](Registry& r) { r.objects[21] = 1; }},
    {"EntryTypeUnlisted", "entry-unlisted", "PID 4: entry (40, 13)",
     [](Registry& r) { r.types.erase(kD); }},
    {"EntryUnlisted", "entry-unlisted", "PID 1: entry (11, 10)",
     [](Registry& r) { r.types[kA].erase(11); }},
    {"OrphanBound", "orphan-misfiled", "PID 3: Orphaned entry of object 30",
     [](Registry& r) { r.objects[30] = 3; }},
    {"OrphanNotOrphaned", "orphan-misfiled", "PID 3: Orphaned entry of object 30",
     [](Registry& r) { Access::orphanedBy(r.state).erase(30); }},
    {"OrphanOfAnother", "orphan-misfiled", "PID 3: Orphaned entry of object 30",
     [](Registry& r) { Access::orphanedBy(r.state)[30] = 1; }},
    {"OrphanOfAnotherAbove", "orphan-misfiled", "PID 3: Orphaned entry of object 30",
     [](Registry& r) { Access::orphanedBy(r.state)[30] = 4; }},
    {"OrphanTypeUnlisted", "orphan-unlisted", "PID 3: Orphaned entry (30, 12)",
     [](Registry& r) { r.types.erase(kC); }},
    {"OrphanUnlisted", "orphan-unlisted", "PID 3: Orphaned entry (30, 12)",
     [](Registry& r) { r.types[kC] = {31}; }},
    {"BorrowMisfiled", "borrow-misfiled", "PID 2: borrows PID 5",
     [](Registry& r) { r.borrowOf(kA, 2).pid = 5; }},
    {"BorrowMisfiledBelow", "borrow-misfiled", "PID 2: borrows PID 0",
     [](Registry& r) { r.borrowOf(kA, 2).pid = 0; }},
    {"BorrowPinned", "borrow-pinned", "PID 2",
     [](Registry& r) { r.borrowOf(kA, 2).pin = r.handlers[2]; }},
    {"BorrowOfUnregistered", "borrow-handler", "PID 2", [](Registry& r) { r.clients.erase(2); }},
    {"BorrowHandler", "borrow-handler", "PID 2",
     [](Registry& r) { r.borrowOf(kA, 2).handler = r.handlers[1].get(); }},
    {"BorrowOfReplaced", "borrow-stale", "PID 1",
     [](Registry& r) { r.firstB->state.fetch_and(~Result::kInvalidated); }},
    {"BorrowOfUncached", "borrow-stale", "PID 1",
     [](Registry& r) {
       // Without its invalidated mark the old result claims to be current, and type 99 has no
       // cached entry to compare it with. BorrowOfReplaced differs in that B does have one,
       // holding another result.
       r.firstB->state.fetch_and(~Result::kInvalidated);
       r.firstB->eType = 99;
     }},
    {"MissingMisfiled", "missing-stale", "PID 4",
     [](Registry& r) { r.current(kD).missing[0].pid = 5; }},
    {"MissingMisfiledBelow", "missing-stale", "PID 4",
     [](Registry& r) { r.current(kD).missing[0].pid = 1; }},
    {"MissingOfUncached", "missing-stale", "PID 4", [](Registry& r) { r.current(kD).eType = 99; }},
    {"MissingOfReplaced", "missing-stale", "PID 4",
     [](Registry& r) { r.current(kD).missing[0].owner = r.firstB; }},
    {"ListedUnfiled", "filed-count", "7 entries filed for 8 list entries",
     [](Registry& r) { r.types[kA].insert(99); }},
    {"OrphanedWithoutRecord", "orphaned-unfiled", "object 77: Orphaned by PID 5",
     [](Registry& r) { Access::orphanedBy(r.state)[77] = 5; }},
    {"OrphanedUnfiled", "orphaned-unfiled", "object 77: Orphaned by PID 3",
     [](Registry& r) { Access::orphanedBy(r.state)[77] = 3; }},
    {"OrphanedOfOther", "orphaned-unfiled", "object 29: Orphaned by PID 3",
     [](Registry& r) { Access::orphanedBy(r.state)[29] = 3; }},
    {"ResultUnlisted", "result-unlisted", "type 98",
     [](Registry& r) {
       // The result is well formed for type 98, but no list has that type. The cache owns it, so
       // the destructor frees it with the others.
       auto& cached = Access::cached(r.state)[98];
       cached.result = new Result;
       cached.result->eType = 98;
     }},
    {"ResultNull", "result-not-current", "type 12",
     [](Registry& r) {
       // The cache held the pointer the destructor would find, so the result is kept in stray
       // before the entry is set to null. Otherwise it would leak.
       r.stray.push_back(&r.current(kC));
       Access::cached(r.state).at(kC).result = nullptr;
     }},
    {"ResultOfOtherType", "result-not-current", "type 12",
     [](Registry& r) { r.current(kC).eType = 99; }},
    {"ResultOfTypeBelow", "result-not-current", "type 12",
     [](Registry& r) { r.current(kC).eType = 1; }},
    {"ResultInvalidated", "result-not-current", "type 12",
     [](Registry& r) { r.current(kC).state.fetch_or(Result::kInvalidated); }},
    {"PendingOverflow", "pending-overflow", "type 10",
     [](Registry& r) { Access::cached(r.state).at(kA).pendingCount = 9; }},
    {"MergedOverflow", "merged-overflow", "type 10: merged into 9",
     [](Registry& r) { ++r.current(kA).mergedLookups; }},
    {"PendingTwice", "pending-twice", "type 10",
     [](Registry& r) {
       // 21 is pending already from the constructor, so this files it a second time.
       auto& cached = Access::cached(r.state).at(kA);
       cached.pending[cached.pendingCount++] = 21;
     }},
    {"PendingOnMissing", "pending-on-missing", "type 13",
     [](Registry& r) {
       // D's result names PID 4 as missing, and a result with a missing PID may have no pending
       // objects.
       auto& cached = Access::cached(r.state).at(kD);
       cached.pending[cached.pendingCount++] = 40;
     }},
    {"PairUnlisted", "pair-unlisted", "type 10: pair 5",
     [](Registry& r) {
       // Object 5 goes in front of 10 to keep the pairs in object order, so the case fails for
       // being unlisted and not for its place. PairPastList does the same at the other end, with
       // 50.
       auto& pairs = r.current(kA).pairs;
       pairs.insert(pairs.begin(), {5, 1, r.handlers[1].get()});
     }},
    {"PairPastList", "pair-unlisted", "type 10: pair 50",
     [](Registry& r) {
       r.current(kA).pairs.push_back({50, 1, r.handlers[1].get()});
     }},
    {"SkipUnlisted", "skip-unlisted", "type 10: skip 5",
     [](Registry& r) {
       r.current(kA).skips.push_back({5, 0, true});
     }},
    {"PairAbsent", "pair-wrong", "type 10: object 10 should pair with PID 1",
     [](Registry& r) {
       // The first pair is that of object 10. PID 1's borrow now counts one pair too many as well,
       // but pair-wrong is the one reported.
       auto& pairs = r.current(kA).pairs;
       pairs.erase(pairs.begin());
     }},
    {"PairAndSkip", "pair-wrong", "type 10: object 10 should pair with PID 1",
     [](Registry& r) {
       r.current(kA).skips.push_back({10, 0, true});
     }},
    {"PairOfOtherPid", "pair-wrong", "type 10: object 11 should pair with PID 1",
     [](Registry& r) { r.pairOf(kA, 11).pid = 2; }},
    {"PairOfPidBelow", "pair-wrong", "type 10: object 11 should pair with PID 1",
     [](Registry& r) { r.pairOf(kA, 11).pid = 0; }},
    {"PairOfOtherHandler", "pair-wrong", "type 10: object 11 should pair with PID 1",
     [](Registry& r) { r.pairOf(kA, 11).handler = r.handlers[2].get(); }},
    {"PairOfOtherHandlerBelow", "pair-wrong", "type 11: object 22 should pair with PID 2",
     [](Registry& r) { r.pairOf(kB, 22).handler = r.handlers[1].get(); }},
    {"SkipAndPair", "skip-wrong", "type 12: object 30 should be skipped",
     [](Registry& r) {
       r.current(kC).pairs.push_back({30, 3, r.handlers[3].get()});
     }},
    {"SkipAbsent", "skip-wrong", "type 12: object 30 should be skipped",
     [](Registry& r) { r.current(kC).skips.clear(); }},
    {"SkipOfBinding", "skip-wrong", "type 12: object 30 should be skipped",
     [](Registry& r) { r.current(kC).skips[0].noBinding = false; }},
    {"SkipOfOtherPid", "skip-wrong", "type 13: object 40 should be skipped",
     [](Registry& r) { r.current(kD).skips[0].pid = 5; }},
    {"SkipOfPidBelow", "skip-wrong", "type 13: object 40 should be skipped",
     [](Registry& r) { r.current(kD).skips[0].pid = 3; }},
    {"BorrowUnlinked", "borrow-unlinked", "type 10",
     [](Registry& r) { r.borrowOf(kA, 2).prev = nullptr; }},
    {"BorrowOfOtherOwner", "borrow-unlinked", "type 10",
     [](Registry& r) { r.borrowOf(kA, 2).owner = &r.current(kB); }},
    {"BorrowMiscounted", "borrow-count", "type 10: borrows PID 1 for 3 pairs, which 2 name",
     [](Registry& r) { r.borrowOf(kA, 1).pairs = 3; }},
    {"BorrowUndercounted", "borrow-count", "type 10: borrows PID 1 for 1 pairs, which 2 name",
     [](Registry& r) { r.borrowOf(kA, 1).pairs = 1; }},
    {"BorrowOfNoPair", "borrow-count", "type 10: borrows PID 2 for 0 pairs, which 0 name",
     [](Registry& r) {
       r.pairOf(kA, 20).pid = 1;  // pending: its pair is not checked against the tables
       // The counts are moved along with the pair: PID 1 is named by 10, 11 and now 20, which
       // makes 3, and PID 2 by none. Both counts are therefore exact, and what fails is a borrow
       // that serves no pair.
       r.borrowOf(kA, 1).pairs = 3;
       r.borrowOf(kA, 2).pairs = 0;
     }},
    {"BorrowTwice", "borrow-twice", "type 10: PID 1 twice",
     [](Registry& r) {
       // Turns P2's borrow into a second, flawless one of P1. It is moved to P1's list, given P1's
       // handler and the count 2, for the pairs of 10 and 11, so each borrow passes on its own and
       // only the repetition is left to report.
       Borrow& borrow = r.borrowOf(kA, 2);
       unlinkNode(borrow);
       pushNode(recordOf(r, 1).borrowers, borrow);
       borrow.pid = 1;
       borrow.pairs = 2;
       borrow.handler = r.handlers[1].get();
     }},
    {"PairUnborrowed", "pair-unborrowed", "type 10: pair 21",
     [](Registry& r) {
       auto& pairs = r.current(kA).pairs;  // 21 is pending: its pair is not checked
       pairs.push_back({21, 5, r.handlers[5].get()});
     }},
    {"MissingUnlinked", "missing-wrong", "type 13: a wrong missing PID 4",
     [](Registry& r) { r.current(kD).missing[0].prev = nullptr; }},
    {"MissingOfOtherOwner", "missing-wrong", "type 13: a wrong missing PID 4",
     [](Registry& r) { r.current(kD).missing[0].owner = &r.current(kA); }},
    {"MissingRegistered", "missing-wrong", "type 13: a wrong missing PID 1",
     [](Registry& r) {
       // The node moves to PID 1's record together with its PID, so it is filed correctly. What is
       // wrong is that PID 1 is registered and so cannot be missing.
       Missing& missing = r.current(kD).missing[0];
       unlinkNode(missing);
       pushNode(recordOf(r, 1).missing, missing);
       missing.pid = 1;
     }},
    {"MissingTwice", "missing-twice", "type 13: PID 4 missing twice",
     [](Registry& r) {
       auto& missing = r.current(kD).missing;
       // push_back may move the vector's elements, and the list points straight at them. All nodes
       // are unlinked before it and linked again at their new addresses after it.
       for (Missing& m : missing) unlinkNode(m);
       missing.push_back(missing[0]);
       for (Missing& m : missing) pushNode(recordOf(r, m.pid).missing, m);
     }},
    {"MissingUnnamed", "missing-unnamed", "type 12: missing PID 5",
     [](Registry& r) {
       auto& cached = Access::cached(r.state).at(kC);
       cached.pending[cached.pendingCount++] = 30;  // its skip is not checked
       // The skip now names PID 5, which the result does not have among its missing. C is posted,
       // so the pending object breaks posted-wrong too, as in PostedChanged, but missing-unnamed
       // is reported first.
       cached.result->skips[0] = {30, 5, false};
     }},
    {"BorrowsUnlinked", "borrows-unlinked", "3 borrows linked, 4 of current results",
     [](Registry& r) {
       // Releasing the old B result takes its borrow out of the count. The current results have 4,
       // PIDs 1 and 2 for A and the same for B, and unlinking one leaves 3 linked.
       r.release(r.firstB);
       r.firstB = nullptr;
       Borrow& borrow = r.borrowOf(kA, 2);
       Borrow** const prev = borrow.prev;
       unlinkNode(borrow);
       // A null prev would be caught as borrow-unlinked. With the old value back, only comparing
       // the totals shows that the borrow is in no list.
       borrow.prev = prev;  // unlinked, though it says otherwise
     }},
    {"PostedOfAnotherType", "posted-wrong", "type 12",
     [](Registry& r) { r.entryOf(kC).posted.store(&r.current(kB)); }},
    {"PostedChanged", "posted-wrong", "type 12",
     [](Registry& r) {
       // A posted result must have no pending changes. The ID itself is listed on C, so the
       // pending entry is otherwise sound.
       auto& cached = Access::cached(r.state).at(kC);
       cached.pending[cached.pendingCount++] = 30;
     }},
    {"PostedUnmarked", "posted-wrong", "type 12",
     [](Registry& r) { Access::cached(r.state).at(kC).posted = false; }},
    {"PostedElsewhere", "posted-wrong", "type 12",
     [](Registry& r) { r.current(kC).postedAt = &r.entryOf(kB).posted; }},
    {"PostedUnheld", "posted-unheld", "type 12: posted",
     [](Registry& r) { r.current(kC).held = false; }},
    {"PostedUncounted", "posted-unheld", "type 12: posted",
     [](Registry& r) { r.current(kC).state.fetch_sub(Result::kReader); }},
    {"PostedUnshown", "posted-unshown", "1 types marked posted, 0 shown",
     [](Registry& r) { r.entryOf(kC).posted.store(nullptr); }},
    {"RetiredShown", "retired-shown", "type 11",
     [](Registry& r) { r.retireB().postedAt = &r.entryOf(kB).posted; }},
    {"RetiredUnheld", "posted-unheld", "type 11: retired",
     [](Registry& r) { r.retireB().held = false; }},
    {"RetiredBoardShows", "retired-shown", "a retired board",
     [](Registry& r) {
       // The old board still shows C's result, which a retired board must not do. The count is
       // raised with it so that retired-count holds.
       auto* old = new Board(8);
       old->slotOf(kC).posted.store(&r.current(kC));
       Access::retired(r.state).boards = old;
       ++Access::retired(r.state).count;
     }},
    {"RetiredMiscounted", "retired-count", "1 retired, 2 counted",
     [](Registry& r) {
       r.retireB();
       ++Access::retired(r.state).count;
     }},
    {"WritesTypeMemo", "type-memo", "the writes' memo of type 11",
     [](Registry& r) {
       Access::writerType(r.state) = {Access::cached(r.state).find(kA), kB, true};
     }},
    {"LookupsTypeMemo", "type-memo", "the lookups' memo of type 11",
     [](Registry& r) {
       Access::readerType(r.state) = {Access::cached(r.state).find(kA), kB, true};
     }},
    {"ClientMemo", "client-memo", "PID 5",
     [](Registry& r) {
       // The memo claims that PID 5 is registered, while the client table has no such PID.
       Access::writers(r.state).clientKnown = true;
       Access::writers(r.state).clientPid = 5;
     }},
    {"RecordMemoOfOther", "record-memo", "PID 2",
     [](Registry& r) {
       // The record is a real one, but it is PID 1's. RecordMemoOfNone does the same with PID 5,
       // which has no record at all.
       Access::writers(r.state).record = &recordOf(r, 1);
       Access::writers(r.state).recordPid = 2;
     }},
    {"RecordMemoOfNone", "record-memo", "PID 5",
     [](Registry& r) {
       Access::writers(r.state).record = &recordOf(r, 1);
       Access::writers(r.state).recordPid = 5;
     }},
};

class BrokenStateTest : public ::testing::TestWithParam<BrokenCase> {};

// Each case gets a registry of its own, so an edit cannot affect the next case. The mention is
// looked for as a substring, which lets a case fix only the part of the message that says where.
TEST_P(BrokenStateTest, ReportsTheInvariantBroken) {
  const BrokenCase& c = GetParam();
  Registry registry;
  c.edit(registry);
  std::string message;
  const char* const name = registry.broken(message);
  if (c.invariant == nullptr) {
    EXPECT_EQ(name, nullptr) << message;
    return;
  }
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, c.invariant) << message;
  EXPECT_NE(message.find(c.mention), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                           // The label becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores only.
                           return std::string(info.param.label);
                         });

// Guards against an invariant added to kInvariantNames without a case that breaks it. The cases'
// own runs check the other direction, that the names they expect are really reported.
TEST(DerivedStateCheckTest, EveryInvariantHasABrokenCase) {
  for (const char* invariant : kInvariantNames) {
    bool covered = false;
    for (const BrokenCase& c : kCases)
      covered = covered || (c.invariant != nullptr && std::strcmp(c.invariant, invariant) == 0);
    EXPECT_TRUE(covered) << invariant;
  }
  // A name listed twice would pass the loop above unnoticed, but the set keeps it once and so
  // comes out smaller than the array.
  std::set<std::string> names(std::begin(kInvariantNames), std::end(kInvariantNames));
  EXPECT_EQ(names.size(), std::size(kInvariantNames)) << "a name given twice";
}

TEST(DerivedStateCheckTest, MessageIsCutToItsBuffer) {
  Registry registry;
  Access::records(registry.state)[9];
  // Room for 7 characters and the terminator, which is just "PID 9: ", the start of the whole
  // message.
  char text[8];
  // The fill is not zero, so the comparison below succeeds only if the checker writes the
  // terminator itself.
  std::memset(text, 'x', sizeof text);
  EXPECT_STREQ(findBrokenInvariant(&registry.state, registry.clients, registry.objects,
                                   registry.types, text, sizeof text),
               "record-unused");
  EXPECT_STREQ(text, "PID 9: ");
  // With a size of 0 not even a terminator may be written, yet the name must still be returned.
  // All 8 bytes have to keep their fill.
  std::memset(text, 'x', sizeof text);
  EXPECT_STREQ(findBrokenInvariant(&registry.state, registry.clients, registry.objects,
                                   registry.types, text, 0),
               "record-unused");
  // The text has no terminator here, so the string is built with an explicit length.
  EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'x'));
}

// The death tests fork without running the binary anew ("fast"): a binary
// run under an emulator (the arm64 preset's qemu-user) cannot exec itself.
// This binary starts no threads, which is what "fast" asks.
TEST(DerivedStateCheckDeathTest, FailedAssertionAbortsWithItsPlace) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(callbackmanager::internal::assertionFailed("record != nullptr", "State.cpp", 12),
               "CallbackManager: State.cpp:12: assertion failed: record != nullptr");
}

TEST(DerivedStateCheckDeathTest, CheckDerivedAbortsWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Registry registry;
  // On the valid state the check must return. It runs in the test's own process, so an abort here
  // would end the whole run.
  callbackmanager::internal::checkDerived(&registry.state, registry.clients, registry.objects,
                                          registry.types);
  // The unused record is added in the parent, before the fork, and the child inherits it. Only the
  // child aborts, so the registry here is still taken apart normally.
  Access::records(registry.state)[9];
  // The expected text is a regular expression, which is why the parentheses around the invariant's
  // name are escaped.
  EXPECT_DEATH(callbackmanager::internal::checkDerived(&registry.state, registry.clients,
                                                       registry.objects, registry.types),
               "derived state broken \\(record-unused\\): PID 9: an unused record is kept");
}

}  // namespace
