// The invariants the derived state keeps against the three tables, each
// named once. findBrokenInvariant() reports the first that does not hold by
// its name; it checks them in the order listed, record by record and result
// by result. Its tests break each in turn.
//
// X(enumerator, "name"), the name saying what is broken:
//   list-empty          a list of the type table holds no ID
//   state-missing       no state, yet a list or a binding exists
//   record-unused       a record with nothing filed, borrowed or missing is kept
//   chunk-size          a chunk of a record's index is empty or over kChunk
//   chunk-key           a chunk is keyed by an entry other than its first
//   entries-unordered   a record's bound entries are not strictly ascending
//   entry-misfiled      a bound entry is filed under a PID its object is not bound to
//   entry-unlisted      a bound entry stands for no list entry
//   orphan-misfiled     an Orphaned entry's object is bound, or Orphaned by another PID
//   orphan-unlisted     an Orphaned entry stands for no list entry
//   borrow-misfiled     a borrow is linked on another PID's record
//   borrow-pinned       a linked borrow holds a pin
//   borrow-handler      a linked borrow's handler is not the one the client table holds
//   borrow-stale        a borrow is linked for a result neither current nor invalidated
//   missing-stale       a Missing entry is linked on another PID's record, or for a
//                       result that is not current
//   filed-count         the records file more or fewer entries than the lists hold
//   orphaned-unfiled    an Orphaned object's former PID files none of its entries
//   result-unlisted     a result is cached for a type without a list
//   result-not-current  a cached result is missing, of another type, or invalidated
//   pending-overflow    more pending objects than kPending
//   merged-overflow     a result answered more merged lookups than kMergedLookups
//   pending-twice       an object is pending twice on one result
//   pending-on-missing  a result that found a PID missing has pending changes
//   pair-unlisted       a pair of an object that is neither listed nor pending
//   skip-unlisted       a skip of an object that is neither listed nor pending
//   pair-wrong          a listed object that is not pending and resolves to a pair
//                       has no pair, or another
//   skip-wrong          a listed object that is not pending and resolves to a skip
//                       has no skip, or another
//   borrow-unlinked     a current result's borrow is unlinked, or names another owner
//   borrow-count        a borrow counts other than the pairs of its PID, or none
//   borrow-twice        a result borrows one PID twice
//   pair-unborrowed     a pair's PID is not borrowed by its result
//   missing-wrong       a Missing entry is unlinked, names another owner, or a
//                       registered PID
//   missing-twice       a result names one missing PID twice
//   missing-unnamed     a skip's unregistered PID is not named missing by its result
//   borrows-unlinked    fewer borrows are linked on the records than the current
//                       results hold
//   type-memo           a memo of the cached types names an entry a search would
//                       not find
//   client-memo         the writes' memo remembers an unregistered PID registered
//   record-memo         the writes' memo of a record names another one
//   posted-wrong        a board entry shows a result that is not its type's current
//                       one, has pending changes, or does not know it is shown there
//   posted-unshown      a type marked posted is shown by no entry of the board
//   posted-unheld       a posted or retired result does not count its visits' reader
//   retired-shown       a retired result or board still shows what it held
//   retired-count       the retired lists hold another number than counted
#ifndef CALLBACKMANAGER_SRC_DERIVEDSTATEINVARIANTS_H
#define CALLBACKMANAGER_SRC_DERIVEDSTATEINVARIANTS_H

#include <cstddef>

#define CBM_DERIVED_INVARIANTS(X)            \
  X(kListEmpty, "list-empty")                \
  X(kStateMissing, "state-missing")          \
  X(kRecordUnused, "record-unused")          \
  X(kChunkSize, "chunk-size")                \
  X(kChunkKey, "chunk-key")                  \
  X(kEntriesUnordered, "entries-unordered")  \
  X(kEntryMisfiled, "entry-misfiled")        \
  X(kEntryUnlisted, "entry-unlisted")        \
  X(kOrphanMisfiled, "orphan-misfiled")      \
  X(kOrphanUnlisted, "orphan-unlisted")      \
  X(kBorrowMisfiled, "borrow-misfiled")      \
  X(kBorrowPinned, "borrow-pinned")          \
  X(kBorrowHandler, "borrow-handler")        \
  X(kBorrowStale, "borrow-stale")            \
  X(kMissingStale, "missing-stale")          \
  X(kFiledCount, "filed-count")              \
  X(kOrphanedUnfiled, "orphaned-unfiled")    \
  X(kResultUnlisted, "result-unlisted")      \
  X(kResultNotCurrent, "result-not-current") \
  X(kPendingOverflow, "pending-overflow")    \
  X(kMergedOverflow, "merged-overflow")      \
  X(kPendingTwice, "pending-twice")          \
  X(kPendingOnMissing, "pending-on-missing") \
  X(kPairUnlisted, "pair-unlisted")          \
  X(kSkipUnlisted, "skip-unlisted")          \
  X(kPairWrong, "pair-wrong")                \
  X(kSkipWrong, "skip-wrong")                \
  X(kBorrowUnlinked, "borrow-unlinked")      \
  X(kBorrowCount, "borrow-count")            \
  X(kBorrowTwice, "borrow-twice")            \
  X(kPairUnborrowed, "pair-unborrowed")      \
  X(kMissingWrong, "missing-wrong")          \
  X(kMissingTwice, "missing-twice")          \
  X(kMissingUnnamed, "missing-unnamed")      \
  X(kBorrowsUnlinked, "borrows-unlinked")    \
  X(kTypeMemo, "type-memo")                  \
  X(kClientMemo, "client-memo")              \
  X(kRecordMemo, "record-memo")              \
  X(kPostedWrong, "posted-wrong")            \
  X(kPostedUnshown, "posted-unshown")        \
  X(kPostedUnheld, "posted-unheld")          \
  X(kRetiredShown, "retired-shown")          \
  X(kRetiredCount, "retired-count")

namespace callbackmanager::internal {

enum class Invariant : unsigned {
#define CBM_INVARIANT_ENUMERATOR(enumerator, name) enumerator,
  CBM_DERIVED_INVARIANTS(CBM_INVARIANT_ENUMERATOR)
#undef CBM_INVARIANT_ENUMERATOR
};

// Every invariant's name, indexed by its enumerator.
inline constexpr const char* kInvariantNames[] = {
#define CBM_INVARIANT_NAME(enumerator, name) name,
    CBM_DERIVED_INVARIANTS(CBM_INVARIANT_NAME)
#undef CBM_INVARIANT_NAME
};
inline constexpr std::size_t kInvariantCount = sizeof kInvariantNames / sizeof kInvariantNames[0];

constexpr const char* invariantName(Invariant invariant) {
  return kInvariantNames[static_cast<std::size_t>(invariant)];
}

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_DERIVEDSTATEINVARIANTS_H
