// The derived state's invariants, checked against the three tables. Built
// into the checked library, whose methods run it at the end of every call
// under the lock; it allocates nothing, so that allocation-failure tests can
// use it too.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Check.h"
#include "DerivedState.h"

namespace callbackmanager::internal {

void assertionFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "CallbackManager: %s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("CallbackManager: derived state broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

bool pending(const CachedType& cached, int32_t objectId) {
  for (std::size_t c = 0; c < cached.pendingCount; ++c) {
    if (cached.pending[c] == objectId) return true;
  }
  return false;
}

// `cached`'s pairs and skips are what resolving `list` gives now, but for
// its pending objects, whose entries may be anything.
void checkResult(int32_t eType, const CachedType& cached, const std::set<int32_t>& list,
                 const ClientTable& clients, const ObjectTable& objects) {
  const Result& result = *cached.result;
  auto pair = result.pairs.begin();
  auto skip = result.skips.begin();
  const auto passPending = [&](int64_t below) {  // entries of pending objects below `below`
    for (; pair != result.pairs.end() && pair->objectId < below; ++pair) {
      if (!pending(cached, pair->objectId))
        broken("type %d: pair %d not listed", eType, pair->objectId);
    }
    for (; skip != result.skips.end() && skip->objectId < below; ++skip) {
      if (!pending(cached, skip->objectId))
        broken("type %d: skip %d not listed", eType, skip->objectId);
    }
  };
  for (const int32_t objectId : list) {
    passPending(objectId);
    const bool pairHere = pair != result.pairs.end() && pair->objectId == objectId;
    const bool skipHere = skip != result.skips.end() && skip->objectId == objectId;
    if (pending(cached, objectId)) {
      pair += pairHere;
      skip += skipHere;
      continue;
    }
    const auto object = objects.find(objectId);
    const auto client = object == objects.end() ? clients.end() : clients.find(object->second);
    if (client != clients.end()) {
      if (!pairHere || skipHere || pair->pid != object->second ||
          pair->handler != client->second.get()) {
        broken("type %d: object %d should pair with PID %d", eType, objectId, object->second);
      }
      ++pair;
    } else {
      const bool noBinding = object == objects.end();
      if (pairHere || !skipHere || skip->noBinding != noBinding ||
          (!noBinding && skip->pid != object->second)) {
        broken("type %d: object %d should be skipped", eType, objectId);
      }
      ++skip;
    }
  }
  passPending(int64_t{INT32_MAX} + 1);
  if (pair != result.pairs.end() || skip != result.skips.end()) {
    broken("type %d: entries past the list", eType);
  }
}

}  // namespace

void checkDerived(const DerivedState* state, const ClientTable& clients, const ObjectTable& objects,
                  const TypeTable& types) {
  std::size_t listEntries = 0;
  for (const auto& [eType, list] : types) {
    if (list.empty()) broken("type %d: empty list", eType);
    listEntries += list.size();
  }
  if (state == nullptr) {
    if (listEntries != 0 || !objects.empty()) broken("no state, yet objects are subscribed");
    return;
  }

  // The index: every entry stands for a list entry of its object, filed under
  // the PID of its binding, or of the binding it lost; as many entries as
  // list entries, so each list entry is filed exactly once.
  std::size_t filed = 0;
  std::size_t linkedBorrows = 0;
  for (const auto& [pid, record] : state->records_) {
    if (record.unused()) broken("PID %d: an unused record is kept", pid);
    const Subscription* previous = nullptr;
    for (const auto& [key, chunk] : record.bound) {
      if (chunk.empty() || chunk.size() > SubscriptionIndex::kChunk) {
        broken("PID %d: a chunk of %zu entries", pid, chunk.size());
      }
      if (!(key == chunk.front())) broken("PID %d: chunk keyed by another entry", pid);
      for (const Subscription& entry : chunk) {
        if (previous != nullptr && !(*previous < entry))
          broken("PID %d: entries out of order", pid);
        previous = &entry;
        const auto object = objects.find(entry.objectId);
        if (object == objects.end() || object->second != pid) {
          broken("PID %d: object %d filed under a PID it is not bound to", pid, entry.objectId);
        }
        const auto list = types.find(entry.eType);
        if (list == types.end() || list->second.count(entry.objectId) == 0) {
          broken("PID %d: entry (%d, %d) not listed", pid, entry.objectId, entry.eType);
        }
        ++filed;
      }
    }
    for (const Subscription& entry : record.orphans) {
      const auto owner = state->orphanedBy_.find(entry.objectId);
      if (objects.count(entry.objectId) != 0 || owner == state->orphanedBy_.end() ||
          owner->second != pid) {
        broken("PID %d: Orphaned entry of object %d misfiled", pid, entry.objectId);
      }
      const auto list = types.find(entry.eType);
      if (list == types.end() || list->second.count(entry.objectId) == 0) {
        broken("PID %d: Orphaned entry (%d, %d) not listed", pid, entry.objectId, entry.eType);
      }
      ++filed;
    }
    for (const Borrow* borrow = record.borrowers; borrow != nullptr; borrow = borrow->next) {
      const Result& result = *borrow->owner;
      if (borrow->pid != pid) broken("PID %d: borrows PID %d's entry", pid, borrow->pid);
      if (borrow->pin != nullptr) broken("PID %d: a linked borrow holds a pin", pid);
      // Linked, so the handler is the client's own, whatever the result's state.
      const auto client = clients.find(pid);
      if (client == clients.end() || client->second.get() != borrow->handler) {
        broken("PID %d: a result borrows a handler the table does not hold", pid);
      }
      const uint32_t resultState = result.state.load();
      if ((resultState & Result::kInvalidated) == 0) {
        const auto cached = state->cached_.find(result.eType);
        if (cached == state->cached_.end() || cached->second.result != &result) {
          broken("PID %d: borrowed by a result neither current nor invalidated", pid);
        }
      }
      ++linkedBorrows;
    }
    for (const Missing* missing = record.missing; missing != nullptr; missing = missing->next) {
      const auto cached = state->cached_.find(missing->owner->eType);
      if (missing->pid != pid || cached == state->cached_.end() ||
          cached->second.result != missing->owner) {
        broken("PID %d: found missing by a result that is not current", pid);
      }
    }
  }
  if (filed != listEntries) broken("%zu entries filed for %zu list entries", filed, listEntries);
  for (const auto& [objectId, pid] : state->orphanedBy_) {
    const ClientRecord* record = nullptr;
    const auto it = state->records_.find(pid);
    if (it != state->records_.end()) record = &it->second;
    const auto entry = record == nullptr ? std::set<Subscription>::const_iterator{}
                                         : record->orphans.lower_bound(firstOf(objectId));
    if (record == nullptr || entry == record->orphans.end() || entry->objectId != objectId) {
      broken("object %d: Orphaned by PID %d, which files none of it", objectId, pid);
    }
  }

  // The results: each current one matches its list, borrows exactly the
  // PIDs of its pairs (linked, no pins) and names exactly the missing PIDs
  // of its skips (linked).
  std::size_t currentBorrows = 0;
  for (const auto& [eType, cached] : state->cached_) {
    const auto list = types.find(eType);
    if (list == types.end()) broken("type %d: a result kept for a type without a list", eType);
    const Result* result = cached.result;
    if (result == nullptr || result->eType != eType ||
        (result->state.load() & Result::kInvalidated)) {
      broken("type %d: the cached result is not current", eType);
    }
    if (cached.pendingCount > CachedType::kPending) broken("type %d: pending overflow", eType);
    if (result->mergedLookups > Result::kMergedLookups) {
      broken("type %d: merged into %u lookups", eType, result->mergedLookups);
    }
    for (std::size_t a = 0; a < cached.pendingCount; ++a) {
      for (std::size_t b = a + 1; b < cached.pendingCount; ++b) {
        if (cached.pending[a] == cached.pending[b])
          broken("type %d: an object pending twice", eType);
      }
    }
    if (cached.pendingCount != 0 && !result->missing.empty()) {
      broken("type %d: pending changes on a result that found a PID missing", eType);
    }
    checkResult(eType, cached, list->second, clients, objects);
    for (const Borrow& borrow : result->borrows) {
      if (borrow.prev == nullptr || borrow.owner != result)
        broken("type %d: a borrow unlinked", eType);
      uint32_t pairs = 0;
      for (const Result::Pair& pair : result->pairs) pairs += pair.pid == borrow.pid;
      if (pairs == 0 || pairs != borrow.pairs) {
        broken("type %d: borrows PID %d for %u pairs, which %u name", eType, borrow.pid,
               borrow.pairs, pairs);
      }
      for (const Borrow& other : result->borrows) {
        if (&other != &borrow && other.pid == borrow.pid)
          broken("type %d: PID %d twice", eType, borrow.pid);
      }
    }
    for (const Result::Pair& pair : result->pairs) {
      bool borrowed = false;
      for (const Borrow& borrow : result->borrows) borrowed = borrowed || borrow.pid == pair.pid;
      if (!borrowed) broken("type %d: pair %d's PID is not borrowed", eType, pair.objectId);
    }
    for (const Result::Skip& skip : result->skips) {
      if (skip.noBinding) continue;
      bool named = false;
      for (const Missing& missing : result->missing) named = named || missing.pid == skip.pid;
      if (!named) broken("type %d: missing PID %d not named", eType, skip.pid);
    }
    for (const Missing& missing : result->missing) {
      if (missing.prev == nullptr || missing.owner != result || clients.count(missing.pid) != 0) {
        broken("type %d: a wrong missing PID %d", eType, missing.pid);
      }
    }
    currentBorrows += result->borrows.size();
  }
  // Every other linked borrow belongs to an invalidated result that is still read.
  if (linkedBorrows < currentBorrows) broken("borrows of current results unlinked");

  // The memos: each names what a search would find now.
  const auto checkMemo = [&](const DerivedState::TypeMemo& memo, const char* whose) {
    if (memo.valid && memo.entry != state->cached_.find(memo.eType)) {
      broken("the %s memo of type %d names another entry", whose, memo.eType);
    }
  };
  checkMemo(state->writers_.type, "writes'");
  checkMemo(state->readers_.type, "lookups'");
  if (state->writers_.clientKnown && clients.count(state->writers_.clientPid) == 0) {
    broken("PID %d is remembered registered", state->writers_.clientPid);
  }
  if (state->writers_.record != nullptr) {
    const auto it = state->records_.find(state->writers_.recordPid);
    if (it == state->records_.end() || &it->second != state->writers_.record) {
      broken("the memo of PID %d names another record", state->writers_.recordPid);
    }
  }
}

}  // namespace callbackmanager::internal
