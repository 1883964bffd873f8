// The derived state's invariants (DerivedStateInvariants.h), checked against
// the three tables. Built into the checked library, whose methods run it at
// the end of every call under the lock; it allocates nothing, so that
// allocation-failure tests can use it too.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Check.h"
#include "DerivedState.h"
#include "DerivedStateInvariants.h"

namespace callbackmanager::internal {

// Ends the process, so code after a failed assertion never runs. The message goes to stderr first
// because abort() runs no destructors and need not flush open streams.
void assertionFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "CallbackManager: %s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}

namespace {

// The first broken invariant found: its name and its message, written into
// the caller's buffer.
class Report {
 public:
  // Keeps the caller's buffer without copying it, so that buffer must outlive the Report. Until
  // broken() runs, the buffer is left untouched.
  Report(char* message, std::size_t size) : message_(message), size_(size) {}
  // Records `invariant` as broken; true, so that a check can return it.
  __attribute__((format(printf, 3, 4))) bool broken(Invariant invariant, const char* format, ...) {
    // The name is handed out by findBrokenInvariant() after this Report is gone, so it has to
    // point to a string that outlives it. A second call would overwrite the first finding, which
    // is why the checks return as soon as one is broken.
    name_ = invariantName(invariant);
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message_, size_, format, args);  // writes nothing when size_ is 0
    va_end(args);
    return true;
  }
  const char* name() const { return name_; }

 private:
  char* message_;
  std::size_t size_;
  // Null means that nothing has been found broken; findBrokenInvariant() returns it as its
  // verdict.
  const char* name_ = nullptr;
};

// A linear scan of the first pendingCount slots. brokenResult() checks pendingCount against
// kPending before brokenEntries() comes here, so a corrupt count is reported rather than used as a
// loop bound.
bool pending(const CachedType& cached, int32_t objectId) {
  for (std::size_t c = 0; c < cached.pendingCount; ++c) {
    if (cached.pending[c] == objectId) return true;
  }
  return false;
}

// Whether `cached`'s pairs and skips differ from what resolving `list`
// gives now, but for its pending objects, whose entries may be anything.
bool brokenEntries(int32_t eType, const CachedType& cached, const std::set<int32_t>& list,
                   const ClientTable& clients, const ObjectTable& objects, Report& report) {
  // The result is dereferenced unchecked, since brokenResult() has already ruled out null. Pairs
  // and skips are then merged against the list in ascending object ID. With list {3, 5, 8}, pairs
  // 3 and 8 and skip 5, each step consumes one entry and both iterators finish at their ends.
  const Result& result = *cached.result;
  auto pair = result.pairs.begin();
  auto skip = result.skips.begin();
  // The list is walked in ascending order, so an entry below the next listed ID belongs to no
  // listed object. That is accepted only while the object is pending, for instance when it has
  // just left the list. The bound is 64 bits wide so that the last call can pass a value above
  // every int32_t.
  const auto passPending = [&](int64_t below) {  // entries of pending objects below `below`
    for (; pair != result.pairs.end() && pair->objectId < below; ++pair) {
      if (!pending(cached, pair->objectId)) {
        return report.broken(Invariant::kPairUnlisted, "type %d: pair %d not listed", eType,
                             pair->objectId);
      }
    }
    for (; skip != result.skips.end() && skip->objectId < below; ++skip) {
      if (!pending(cached, skip->objectId)) {
        return report.broken(Invariant::kSkipUnlisted, "type %d: skip %d not listed", eType,
                             skip->objectId);
      }
    }
    return false;
  };
  for (const int32_t objectId : list) {
    if (passPending(objectId)) return true;
    const bool pairHere = pair != result.pairs.end() && pair->objectId == objectId;
    const bool skipHere = skip != result.skips.end() && skip->objectId == objectId;
    // Nothing is compared for a pending object, but its entries must still be consumed, or the
    // next passPending() would meet them again. Adding the bool moves an iterator by one or not at
    // all, so a pair, a skip, both or neither will do.
    if (pending(cached, objectId)) {
      pair += pairHere;
      skip += skipHere;
      continue;
    }
    const auto object = objects.find(objectId);
    // Resolution takes two steps, object to PID and PID to client. Failing at either one leaves
    // clients.end(), which calls for a skip instead of a pair.
    const auto client = object == objects.end() ? clients.end() : clients.find(object->second);
    if (client != clients.end()) {
      // pairHere is tested first because the pair iterator may be at its end and must not be
      // dereferenced then. Handlers are compared by address, so a client registered again under
      // the same PID with another handler makes the old pair wrong.
      if (!pairHere || skipHere || pair->pid != object->second ||
          pair->handler != client->second.get()) {
        return report.broken(Invariant::kPairWrong, "type %d: object %d should pair with PID %d",
                             eType, objectId, object->second);
      }
      ++pair;
    } else {
      // Tells the two kinds of skip apart: an object with no binding, and one bound to a PID that
      // has no client. Only the second has a PID to compare.
      const bool noBinding = object == objects.end();
      if (pairHere || !skipHere || skip->noBinding != noBinding ||
          (!noBinding && skip->pid != object->second)) {
        return report.broken(Invariant::kSkipWrong, "type %d: object %d should be skipped", eType,
                             objectId);
      }
      ++skip;
    }
  }
  // Every entry left is below this bound, so each is checked.
  return passPending(int64_t{INT32_MAX} + 1);
}

// The index: every entry stands for a list entry of its object, filed under
// the PID of its binding, or of the binding it lost; and what links each
// record to the results that name it. Counts the entries into `filed` and
// the borrows linked into `linkedBorrows`. (The state's private types are
// deduced: only findBrokenInvariant() may name them.)
template <typename FiledUnder, typename CachedTypes>
bool brokenRecord(const FiledUnder& filedUnder, const CachedTypes& cachedTypes,
                  const std::map<int32_t, int32_t>& orphanedBy, const ClientTable& clients,
                  const ObjectTable& objects, const TypeTable& types, std::size_t& filed,
                  std::size_t& linkedBorrows, Report& report) {
  const auto& [pid, record] = filedUnder;
  if (record.unused())
    return report.broken(Invariant::kRecordUnused, "PID %d: an unused record is kept", pid);
  // Carried over from one chunk to the next, so the order is checked across chunk borders too. The
  // comparison is strict, so an entry filed twice is also reported.
  const Subscription* previous = nullptr;
  for (const auto& [key, chunk] : record.bound) {
    // Comes before the key check, which calls front() and so needs a chunk that is not empty.
    if (chunk.empty() || chunk.size() > SubscriptionIndex::kChunk) {
      return report.broken(Invariant::kChunkSize, "PID %d: a chunk of %zu entries", pid,
                           chunk.size());
    }
    if (!(key == chunk.front()))
      return report.broken(Invariant::kChunkKey, "PID %d: chunk keyed by another entry", pid);
    for (const Subscription& entry : chunk) {
      if (previous != nullptr && !(*previous < entry))
        return report.broken(Invariant::kEntriesUnordered, "PID %d: entries out of order", pid);
      previous = &entry;
      // An object has at most one binding, so this check lets its bound entries appear under one
      // PID only. The final comparison of counts in brokenState() relies on that.
      const auto object = objects.find(entry.objectId);
      if (object == objects.end() || object->second != pid) {
        return report.broken(Invariant::kEntryMisfiled,
                             "PID %d: object %d filed under a PID it is not bound to", pid,
                             entry.objectId);
      }
      const auto list = types.find(entry.eType);
      if (list == types.end() || list->second.count(entry.objectId) == 0) {
        return report.broken(Invariant::kEntryUnlisted, "PID %d: entry (%d, %d) not listed", pid,
                             entry.objectId, entry.eType);
      }
      ++filed;
    }
  }
  for (const Subscription& entry : record.orphans) {
    const auto owner = orphanedBy.find(entry.objectId);
    // An orphan's object must have no binding now, and orphanedBy must name this very PID. The
    // same entry therefore cannot count both as bound and as orphaned, or under two PIDs.
    if (objects.count(entry.objectId) != 0 || owner == orphanedBy.end() || owner->second != pid) {
      return report.broken(Invariant::kOrphanMisfiled,
                           "PID %d: Orphaned entry of object %d misfiled", pid, entry.objectId);
    }
    const auto list = types.find(entry.eType);
    if (list == types.end() || list->second.count(entry.objectId) == 0) {
      return report.broken(Invariant::kOrphanUnlisted, "PID %d: Orphaned entry (%d, %d) not listed",
                           pid, entry.objectId, entry.eType);
    }
    ++filed;
  }
  // Follows the chain of borrows that runs through the results themselves. Each owner is
  // dereferenced, so a result has to unlink its borrows before it is freed.
  for (const Borrow* borrow = record.borrowers; borrow != nullptr; borrow = borrow->next) {
    const Result& result = *borrow->owner;
    if (borrow->pid != pid) {
      return report.broken(Invariant::kBorrowMisfiled, "PID %d: borrows PID %d's entry", pid,
                           borrow->pid);
    }
    // A linked borrow relies on the handler that the client table holds, as the next check
    // confirms, so it must not carry a pin of its own.
    if (borrow->pin != nullptr)
      return report.broken(Invariant::kBorrowPinned, "PID %d: a linked borrow holds a pin", pid);
    // Linked, so the handler is the client's own, whatever the result's state.
    const auto client = clients.find(pid);
    if (client == clients.end() || client->second.get() != borrow->handler) {
      return report.broken(Invariant::kBorrowHandler,
                           "PID %d: a result borrows a handler the table does not hold", pid);
    }
    // An invalidated result may stay linked here after it has left the cache. Without that bit, it
    // has to be the very object cached for its type, not merely one of the same type.
    if ((result.state.load() & Result::kInvalidated) == 0) {
      const auto cached = cachedTypes.find(result.eType);
      if (cached == cachedTypes.end() || cached->second.result != &result) {
        return report.broken(Invariant::kBorrowStale,
                             "PID %d: borrowed by a result neither current nor invalidated", pid);
      }
    }
    // Counts the borrows of invalidated results as well, so the total may exceed what the current
    // results hold.
    ++linkedBorrows;
  }
  // Stricter than for borrows: being invalidated is no excuse here. A result must have taken its
  // missing entries off these chains by the time it is no longer the cached one.
  for (const Missing* missing = record.missing; missing != nullptr; missing = missing->next) {
    const auto cached = cachedTypes.find(missing->owner->eType);
    if (missing->pid != pid || cached == cachedTypes.end() ||
        cached->second.result != missing->owner) {
      return report.broken(Invariant::kMissingStale,
                           "PID %d: found missing by a result that is not current", pid);
    }
  }
  return false;
}

// A current result: it matches its list, borrows exactly the PIDs of its
// pairs (linked) and names exactly the missing PIDs of its skips (linked).
bool brokenResult(int32_t eType, const CachedType& cached, const TypeTable& types,
                  const ClientTable& clients, const ObjectTable& objects, Report& report) {
  const auto list = types.find(eType);
  if (list == types.end()) {
    return report.broken(Invariant::kResultUnlisted,
                         "type %d: a result kept for a type without a list", eType);
  }
  const Result* result = cached.result;
  // The order matters: null is ruled out before the fields are read. Later steps, among them the
  // borrow count in brokenState(), dereference the result without testing it again.
  if (result == nullptr || result->eType != eType ||
      (result->state.load() & Result::kInvalidated)) {
    return report.broken(Invariant::kResultNotCurrent, "type %d: the cached result is not current",
                         eType);
  }
  // Must precede every loop over the pending slots, here and in pending(), as they all trust this
  // count.
  if (cached.pendingCount > CachedType::kPending)
    return report.broken(Invariant::kPendingOverflow, "type %d: pending overflow", eType);
  if (result->mergedLookups > Result::kMergedLookups) {
    return report.broken(Invariant::kMergedOverflow, "type %d: merged into %u lookups", eType,
                         result->mergedLookups);
  }
  for (std::size_t a = 0; a < cached.pendingCount; ++a) {
    for (std::size_t b = a + 1; b < cached.pendingCount; ++b) {
      if (cached.pending[a] == cached.pending[b])
        return report.broken(Invariant::kPendingTwice, "type %d: an object pending twice", eType);
    }
  }
  // Pending changes are allowed only on a result whose missing list is empty; one that found a PID
  // missing cannot carry any.
  if (cached.pendingCount != 0 && !result->missing.empty()) {
    return report.broken(Invariant::kPendingOnMissing,
                         "type %d: pending changes on a result that found a PID missing", eType);
  }
  if (brokenEntries(eType, cached, list->second, clients, objects, report)) return true;
  for (const Borrow& borrow : result->borrows) {
    // A null prev marks a borrow that is on no chain, so even the first borrow of a chain needs a
    // prev that is not null. Whether a record's chain really reaches it is left to the totals in
    // brokenState().
    if (borrow.prev == nullptr || borrow.owner != result)
      return report.broken(Invariant::kBorrowUnlinked, "type %d: a borrow unlinked", eType);
    // Recounts the pairs that use this PID. With pairs (3, PID 40), (5, PID 40) and (8, PID 41),
    // the borrow of 40 must say 2 and that of 41 must say 1. A borrow that no pair uses is broken
    // even if its own count is 0.
    uint32_t pairs = 0;
    for (const Result::Pair& pair : result->pairs) pairs += pair.pid == borrow.pid;
    if (pairs == 0 || pairs != borrow.pairs) {
      return report.broken(Invariant::kBorrowCount,
                           "type %d: borrows PID %d for %u pairs, which %u name", eType, borrow.pid,
                           borrow.pairs, pairs);
    }
    // Entries are told apart by address, so that a borrow is not taken for its own duplicate.
    // Scanning again for each borrow avoids a lookup set, which would allocate.
    for (const Borrow& other : result->borrows) {
      if (&other != &borrow && other.pid == borrow.pid)
        return report.broken(Invariant::kBorrowTwice, "type %d: PID %d twice", eType, borrow.pid);
    }
  }
  // The converse of the loop above: there each borrow needed a pair, here each pair needs a
  // borrow. Together they make the two sets of PIDs equal.
  for (const Result::Pair& pair : result->pairs) {
    bool borrowed = false;
    for (const Borrow& borrow : result->borrows) borrowed = borrowed || borrow.pid == pair.pid;
    if (!borrowed) {
      return report.broken(Invariant::kPairUnborrowed, "type %d: pair %d's PID is not borrowed",
                           eType, pair.objectId);
    }
  }
  for (const Missing& missing : result->missing) {
    // A PID counts as missing only while no client is registered under it, so registering that
    // client has to drop or replace this result.
    if (missing.prev == nullptr || missing.owner != result || clients.count(missing.pid) != 0) {
      return report.broken(Invariant::kMissingWrong, "type %d: a wrong missing PID %d", eType,
                           missing.pid);
    }
    for (const Missing& other : result->missing) {
      if (&other != &missing && other.pid == missing.pid) {
        return report.broken(Invariant::kMissingTwice, "type %d: PID %d missing twice", eType,
                             missing.pid);
      }
    }
  }
  for (const Result::Skip& skip : result->skips) {
    // A skip without a binding has no PID that could be missing, so nothing needs to name it.
    if (skip.noBinding) continue;
    bool named = false;
    for (const Missing& missing : result->missing) named = named || missing.pid == skip.pid;
    if (!named) {
      return report.broken(Invariant::kMissingUnnamed, "type %d: missing PID %d not named", eType,
                           skip.pid);
    }
  }
  return false;
}

// The tables on their own, and against a missing state. Counts the list
// entries into `listEntries`.
bool brokenTables(bool haveState, const ObjectTable& objects, const TypeTable& types,
                  std::size_t& listEntries, Report& report) {
  for (const auto& [eType, list] : types) {
    // A type whose last ID is removed must lose its table entry too; an empty list is never a
    // valid way to say that nothing is listed.
    if (list.empty()) return report.broken(Invariant::kListEmpty, "type %d: empty list", eType);
    listEntries += list.size();
  }
  // The state may be absent only while nothing is listed and nothing is bound. Registered clients
  // alone do not require one, which is why the client table is not passed in.
  if (!haveState && (listEntries != 0 || !objects.empty())) {
    return report.broken(Invariant::kStateMissing, "no state, yet %zu IDs listed, %zu bound",
                         listEntries, objects.size());
  }
  return false;
}

// The state's containers and memos against the tables, which hold
// `listEntries` list entries.
template <typename Records, typename CachedTypes, typename WriterMemo, typename ReaderMemo>
bool brokenState(const Records& records, const CachedTypes& cachedTypes,
                 const std::map<int32_t, int32_t>& orphanedBy, const WriterMemo& writers,
                 const ReaderMemo& readers, const ClientTable& clients, const ObjectTable& objects,
                 const TypeTable& types, std::size_t listEntries, Report& report) {
  // As many entries filed as list entries, so each list entry is filed
  // exactly once.
  std::size_t filed = 0;
  std::size_t linkedBorrows = 0;
  for (const auto& filedUnder : records) {
    if (brokenRecord(filedUnder, cachedTypes, orphanedBy, clients, objects, types, filed,
                     linkedBorrows, report)) {
      return true;
    }
  }
  // brokenRecord() has shown that each filed entry is listed and belongs under one PID, so equal
  // totals leave no list entry unfiled. With type 1 listing {7, 9} and type 2 listing {7}, three
  // entries must be filed; two would mean that one was lost.
  if (filed != listEntries) {
    return report.broken(Invariant::kFiledCount, "%zu entries filed for %zu list entries", filed,
                         listEntries);
  }
  for (const auto& [objectId, pid] : orphanedBy) {
    const auto it = records.find(pid);
    // The search starts at the lowest possible entry of the object, so if any orphan of it exists,
    // lower_bound() lands on one. objectId is captured by an initializer because C++17 lambdas
    // cannot capture a structured binding directly.
    const bool files = it != records.end() && [&, objectId = objectId] {
      const auto entry = it->second.orphans.lower_bound(firstOf(objectId));
      return entry != it->second.orphans.end() && entry->objectId == objectId;
    }();
    if (!files) {
      return report.broken(Invariant::kOrphanedUnfiled,
                           "object %d: Orphaned by PID %d, which files none of it", objectId, pid);
    }
  }

  std::size_t currentBorrows = 0;
  for (const auto& [eType, cached] : cachedTypes) {
    if (brokenResult(eType, cached, types, clients, objects, report)) return true;
    // Safe to dereference only because brokenResult() has just passed this entry. If current
    // results hold 5 borrows and invalidated ones 2 more, 7 are linked, which is fine; only 4
    // linked would mean that a current borrow is on no chain.
    currentBorrows += cached.result->borrows.size();
  }
  // Every other linked borrow belongs to an invalidated result that is still read.
  if (linkedBorrows < currentBorrows) {
    return report.broken(Invariant::kBorrowsUnlinked, "%zu borrows linked, %zu of current results",
                         linkedBorrows, currentBorrows);
  }

  // The memos: each names what a search would find now.
  const auto brokenMemo = [&](const auto& memo, const char* whose) {
    // A valid memo may also remember that a type is not cached: its entry then equals end(), as a
    // fresh search would. Adding that type to the cache, or erasing a remembered one, therefore
    // has to update the memo.
    return memo.valid && memo.entry != cachedTypes.find(memo.eType) &&
           report.broken(Invariant::kTypeMemo, "the %s memo of type %d names another entry", whose,
                         memo.eType);
  };
  if (brokenMemo(writers.type, "writes'") || brokenMemo(readers.type, "lookups'")) return true;
  // Only a positive answer is remembered, so removing a client must clear this memo if it names
  // that PID.
  if (writers.clientKnown && clients.count(writers.clientPid) == 0) {
    return report.broken(Invariant::kClientMemo, "PID %d is remembered registered",
                         writers.clientPid);
  }
  // Compared by address, as the memo points straight at the record. Dropping a record has to reset
  // a memo that points to it, or the pointer would dangle.
  if (writers.record != nullptr) {
    const auto it = records.find(writers.recordPid);
    if (it == records.end() || &it->second != writers.record) {
      return report.broken(Invariant::kRecordMemo, "the memo of PID %d names another record",
                           writers.recordPid);
    }
  }
  return false;
}

// Whether a result counts the reader its posting holds for visits.
bool held(const Result& result) {
  // Dividing by kReader leaves the number of readers and discards whatever the state keeps below
  // that unit, so flags there cannot pass for a reader.
  return result.held && result.state.load() / Result::kReader != 0;
}

// The board against the cached types, and the retired lists.
template <typename CachedTypes>
bool brokenPosting(const Board* board, const CachedTypes& cachedTypes, const Result* retired,
                   const Board* retiredBoards, std::size_t retiredCount, Report& report) {
  std::size_t shown = 0;
  // Without a board the loop does not run and nothing counts as shown, so no cached type may be
  // marked posted either.
  for (std::size_t at = 0; board != nullptr && at < board->capacity(); ++at) {
    const Board::Entry& entry = board->entries[at];
    const Result* const result = entry.posted.load();
    if (result == nullptr) continue;
    ++shown;
    // Only the low 32 bits of the key give the type; the step through uint32_t brings negative
    // types back, so 4294967295 becomes -1.
    const auto eType = static_cast<int32_t>(static_cast<uint32_t>(entry.key.load()));
    const auto cached = cachedTypes.find(eType);
    // A posted result must be current and have no pending changes, since its pairs and skips have
    // to be right as they stand. postedAt must point back to this slot, so the same result cannot
    // be shown in two slots.
    if (cached == cachedTypes.end() || cached->second.result != result || !cached->second.posted ||
        cached->second.pendingCount != 0 || result->postedAt != &entry.posted) {
      return report.broken(Invariant::kPostedWrong, "type %d: the board shows a wrong result",
                           eType);
    }
    if (!held(*result)) {
      return report.broken(Invariant::kPostedUnheld, "type %d: posted, not held", eType);
    }
  }
  std::size_t marked = 0;
  for (const auto& [eType, cached] : cachedTypes) marked += cached.posted ? 1 : 0;
  // Every slot counted above stands for a different type marked posted, so equal totals prove that
  // no marked type is absent from the board.
  if (marked != shown) {
    return report.broken(Invariant::kPostedUnshown, "%zu types marked posted, %zu shown", marked,
                         shown);
  }
  // Results and boards share one counter: three retired results and one retired board must give a
  // retiredCount of 4.
  std::size_t count = 0;
  for (const Result* result = retired; result != nullptr; result = result->retiredNext) {
    ++count;
    // A result has to leave its slot, and forget it, before it goes on the retired list.
    if (result->postedAt != nullptr) {
      return report.broken(Invariant::kRetiredShown, "type %d: a retired result is shown",
                           result->eType);
    }
    if (!held(*result)) {
      return report.broken(Invariant::kPostedUnheld, "type %d: retired, not held", result->eType);
    }
  }
  for (const Board* old = retiredBoards; old != nullptr; old = old->retiredNext) {
    ++count;
    for (std::size_t at = 0; at < old->capacity(); ++at) {
      // Replacing a board means emptying every slot of the old one, so that a reader still looking
      // at it finds nothing there.
      if (old->entries[at].posted.load() != nullptr) {
        return report.broken(Invariant::kRetiredShown, "a retired board shows a result");
      }
    }
  }
  if (count != retiredCount) {
    return report.broken(Invariant::kRetiredCount, "%zu retired, %zu counted", count, retiredCount);
  }
  return false;
}

}  // namespace

// Returns the name of the first broken invariant, or null if all hold, in which case the message
// buffer is not written. It neither locks nor aborts, so the caller must keep the tables and the
// state from changing meanwhile.
const char* findBrokenInvariant(const DerivedState* state, const ClientTable& clients,
                                const ObjectTable& objects, const TypeTable& types, char* message,
                                std::size_t size) noexcept {
  Report report(message, size);
  std::size_t listEntries = 0;
  // The tables come first because they yield listEntries, which brokenState() compares with the
  // index.
  if (brokenTables(state != nullptr, objects, types, listEntries, report)) return report.name();
  if (state != nullptr) {
    // The || runs brokenPosting() only once brokenState() has passed, so the cached results it
    // compares with are known to be sound. The combined bool is dropped because the report already
    // holds the outcome.
    static_cast<void>(
        brokenState(state->records_, state->cached_, state->orphanedBy_, state->writers_,
                    state->readers_, clients, objects, types, listEntries, report) ||
        brokenPosting(state->posted_.board.load(), state->cached_, state->retired_.results,
                      state->retired_.boards, state->retired_.count, report));
  }
  return report.name();
}

void checkDerived(const DerivedState* state, const ClientTable& clients, const ObjectTable& objects,
                  const TypeTable& types) {
  // Lives on the stack, as the check must not allocate. A longer message is cut to 255 characters
  // and still ends in a null.
  char message[256];
  const char* const broken =
      findBrokenInvariant(state, clients, objects, types, message, sizeof message);
  // Has to return before the message is printed, since the buffer is uninitialized when nothing
  // was broken.
  if (broken == nullptr) return;
  std::fprintf(stderr, "CallbackManager: derived state broken (%s): %s\n", broken, message);
  std::abort();
}

}  // namespace callbackmanager::internal
