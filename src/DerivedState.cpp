#include "DerivedState.h"

#include <new>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace callbackmanager::internal {

namespace {

using android::IInterface;

template <typename Node>
void pushNode(Node*& head, Node& node) noexcept {
  node.next = head;
  if (head != nullptr) head->prev = &node.next;
  head = &node;
  node.prev = &head;
}

template <typename Node>
void unlinkNode(Node& node) noexcept {
  if (node.prev == nullptr) return;
  *node.prev = node.next;
  if (node.next != nullptr) node.next->prev = node.prev;
  node.prev = nullptr;
  node.next = nullptr;
}

// A client a result names: its PID, its handler and how many of the
// result's pairs name it.
struct Named {
  int32_t pid;
  IInterface* handler;
  uint32_t pairs;
};

// Gives `result` one borrow per client of `named` (each naming a pair),
// exactly as many as there are: a result keeps them as long as it lives.
void setBorrows(Result& result, const std::vector<Named>& named) {
  result.borrows.resize(named.size());
  for (std::size_t c = 0; c < named.size(); ++c) {
    result.borrows[c].handler = named[c].handler;
    result.borrows[c].pid = named[c].pid;
    result.borrows[c].pairs = named[c].pairs;
    result.borrows[c].owner = &result;
  }
}

// Lists the distinct PIDs of `result`'s pairs as its borrows, counting the
// pairs of each, through a small table on the stack; once a list names more
// clients than the table holds comfortably, every later run of one client's
// pairs counts as a new client, and the duplicates are merged at the end.
void listBorrows(Result& result) {
  constexpr unsigned kBits = 8;
  constexpr std::size_t kSlots = std::size_t{1} << kBits;
  int32_t slots[kSlots];
  std::size_t at[kSlots];
  bool used[kSlots] = {};
  std::vector<Named> named;
  bool overflow = false;
  // The index in `named` of `pid`'s entry, added if it has none.
  const auto entryOf = [&](int32_t pid, IInterface* handler) {
    if (!overflow) {
      for (std::size_t slot = static_cast<uint32_t>(pid) * 0x9E3779B9u >> (32 - kBits);;
           slot = (slot + 1) % kSlots) {
        if (!used[slot]) {
          used[slot] = true;
          slots[slot] = pid;
          at[slot] = named.size();
          overflow = named.size() + 1 == kSlots / 2;
          break;
        }
        if (slots[slot] == pid) return at[slot];
      }
    }
    named.push_back({pid, handler, 0});
    return named.size() - 1;
  };
  bool haveLast = false;
  int32_t lastPid = 0;
  std::size_t last = 0;
  for (const Result::Pair& pair : result.pairs) {
    if (!haveLast || pair.pid != lastPid) {
      haveLast = true;
      lastPid = pair.pid;
      last = entryOf(pair.pid, pair.handler);
    }
    ++named[last].pairs;
  }
  if (overflow) {
    std::sort(named.begin(), named.end(),
              [](const Named& a, const Named& b) { return a.pid < b.pid; });
    std::size_t kept = 0;
    for (std::size_t c = 0; c < named.size(); ++c) {
      if (kept != 0 && named[kept - 1].pid == named[c].pid) {
        named[kept - 1].pairs += named[c].pairs;
      } else {
        named[kept++] = named[c];
      }
    }
    named.resize(kept);
  }
  setBorrows(result, named);
}

// Resolves the ID list `ids` of `eType` through the two tables.
std::unique_ptr<Result> resolveList(int32_t eType, const std::set<int32_t>& ids,
                                    const ObjectTable& objects, const ClientTable& clients) {
  auto result = std::make_unique<Result>();
  result->eType = eType;
  result->pairs.reserve(ids.size());
  std::vector<int32_t> missing;
  bool haveLast = false;  // the previous pair's client, which the next ID most often shares
  int32_t lastPid = 0;
  IInterface* lastHandler = nullptr;
  for (const int32_t objectId : ids) {
    const auto object = objects.find(objectId);
    if (object == objects.end()) {
      result->skips.push_back({objectId, 0, true});
      continue;
    }
    const int32_t pid = object->second;
    if (!haveLast || pid != lastPid) {
      const auto client = clients.find(pid);
      if (client == clients.end()) {
        result->skips.push_back({objectId, pid, false});
        missing.push_back(pid);
        continue;
      }
      haveLast = true;
      lastPid = pid;
      lastHandler = client->second.get();
    }
    result->pairs.push_back({objectId, pid, lastHandler});
  }
  listBorrows(*result);
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  result->missing.reserve(missing.size());
  for (const int32_t pid : missing) {
    Missing& entry = result->missing.emplace_back();
    entry.pid = pid;
    entry.owner = result.get();
  }
  return result;
}

// Fills `changes` with `cached`'s pending objects and what each adds now to
// a lookup of `ids`. A pending object's client is looked for among `base`'s
// borrows first: a current result borrows only registered clients, each
// with the handler it is registered with, and those are the only ones a
// lookup may merge in (see `uncovered`). Only reads the tables.
void resolveChanges(const CachedType& cached, const Result& base, const std::set<int32_t>& ids,
                    const ObjectTable& objects, const ClientTable& clients, Changes& changes) {
  // A search of the borrows per pair; past this many clients a patch costs
  // less than a merge per lookup.
  constexpr std::size_t kScanned = 64;
  int32_t* const changed = changes.changed;
  const std::size_t count = cached.pendingCount;
  for (std::size_t c = 0; c < count; ++c) {  // sorted by insertion: a few at most
    std::size_t at = c;
    for (; at > 0 && changed[at - 1] > cached.pending[c]; --at) changed[at] = changed[at - 1];
    changed[at] = cached.pending[c];
  }
  changes.count = count;
  changes.pairCount = changes.skipCount = 0;
  changes.pidMissing = changes.uncovered = false;
  const bool scan = base.borrows.size() <= kScanned;
  for (std::size_t c = 0; c < count; ++c) {
    const int32_t objectId = changed[c];
    if (ids.count(objectId) == 0) continue;
    const auto object = objects.find(objectId);
    if (object == objects.end()) {
      changes.skips[changes.skipCount++] = {objectId, 0, true};
      continue;
    }
    const int32_t pid = object->second;
    if (scan) {
      const auto borrow = std::find_if(base.borrows.begin(), base.borrows.end(),
                                       [pid](const Borrow& b) { return b.pid == pid; });
      if (borrow != base.borrows.end()) {
        changes.pairs[changes.pairCount++] = {objectId, pid, borrow->handler};
        continue;
      }
    }
    const auto client = clients.find(pid);
    if (client == clients.end()) {
      changes.skips[changes.skipCount++] = {objectId, pid, false};
      changes.pidMissing = true;
      continue;
    }
    changes.pairs[changes.pairCount++] = {objectId, pid, client->second.get()};
    changes.uncovered = true;
  }
}

// The result made from `base` with `changes` merged in, which name no PID
// missing. Only reads `base`.
std::unique_ptr<Result> patch(int32_t eType, const Result& base, const Changes& changes) {
  const std::size_t count = changes.count;
  const int32_t* const changed = changes.changed;
  auto result = std::make_unique<Result>();
  result->eType = eType;
  result->pairs.reserve(base.pairs.size() + changes.pairCount);
  Merged<Result::Pair> pairs(base.pairs, changes.pairs, changes.pairCount, changed, count);
  while (const Result::Pair* pair = pairs.next()) result->pairs.push_back(*pair);
  result->skips.reserve(base.skips.size() + changes.skipCount);
  Merged<Result::Skip> skips(base.skips, changes.skips, changes.skipCount, changed, count);
  while (const Result::Skip* skip = skips.next()) result->skips.push_back(*skip);

  // The clients: the old result's, less the pairs the pending objects had,
  // plus the pairs they have now, without walking the pairs again.
  std::vector<Named> named;
  named.reserve(base.borrows.size() + changes.pairCount);
  for (const Borrow& borrow : base.borrows)
    named.push_back({borrow.pid, borrow.handler, borrow.pairs});
  const auto entryOf = [&](int32_t pid) {
    return std::find_if(named.begin(), named.end(), [pid](const Named& n) { return n.pid == pid; });
  };
  const auto byId = [](const Result::Pair& p, int32_t objectId) { return p.objectId < objectId; };
  for (std::size_t c = 0; c < count; ++c) {
    const auto old = std::lower_bound(base.pairs.begin(), base.pairs.end(), changed[c], byId);
    if (old != base.pairs.end() && old->objectId == changed[c]) --entryOf(old->pid)->pairs;
  }
  for (std::size_t f = 0; f < changes.pairCount; ++f) {
    const Result::Pair& pair = changes.pairs[f];
    const auto entry = entryOf(pair.pid);
    if (entry != named.end()) {
      ++entry->pairs;
    } else {
      named.push_back({pair.pid, pair.handler, 1});
    }
  }
  named.erase(
      std::remove_if(named.begin(), named.end(), [](const Named& n) { return n.pairs == 0; }),
      named.end());
  setBorrows(*result, named);
  return result;
}

}  // namespace

DerivedState::~DerivedState() {
  // No call runs and no visit reads anything: every retired result is let
  // go, the invalidated ones freed with their pins, and the current ones,
  // which hold none, with the table.
  freeAll(release(UINT64_MAX, /*pinned=*/true));
  for (auto& [eType, cached] : cached_) delete cached.result;
  delete posted_.board.load(std::memory_order_relaxed);
}

void DerivedState::free(Result* result) noexcept {
  delete result;
}

void DerivedState::freeAll(Result* chain) noexcept {
  while (chain != nullptr) {
    Result* const next = chain->retiredNext;
    delete chain;
    chain = next;
  }
}

void DerivedState::unpost(CachedType& cached) noexcept {
  Result& result = *cached.result;
  CBM_ASSERT(result.postedAt != nullptr && result.held);
  result.postedAt->store(nullptr, std::memory_order_seq_cst);
  result.postedAt = nullptr;
  cached.posted = false;
  result.retiredTag = retireTag();
  result.retiredNext = retired_.results;
  retired_.results = &result;
  ++retired_.count;
  cached.idleReposts = result.visited.load(std::memory_order_relaxed) ? 0 : cached.idleReposts + 1;
  if (cached.idleReposts < CachedType::kIdleReposts && retired_.repostCount < Retired::kReposts) {
    retired_.reposts[retired_.repostCount++] = result.eType;
  }
}

Board* DerivedState::grow(Board* old) noexcept {
  std::size_t live = 1;  // the type about to be posted
  for (const auto& [eType, cached] : cached_) live += cached.posted ? 1 : 0;
  // Room for twice as many again, so that growing costs little per type.
  std::size_t capacity = 8;
  while (capacity < 4 * live) capacity *= 2;
  Board* fresh;
  try {
    fresh = new Board(capacity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  for (auto& [eType, cached] : cached_) {
    if (!cached.posted) continue;
    Board::Entry& entry = fresh->slotOf(eType);
    entry.key.store(Board::keyOf(eType), std::memory_order_relaxed);
    entry.posted.store(cached.result, std::memory_order_relaxed);
    cached.result->postedAt = &entry.posted;
    ++fresh->used;
  }
  posted_.board.store(fresh, std::memory_order_seq_cst);
  if (old != nullptr) {
    // A visit still reading the old board finds nothing there and takes the
    // lock.
    for (std::size_t at = 0; at < old->capacity(); ++at) {
      old->entries[at].posted.store(nullptr, std::memory_order_seq_cst);
    }
    old->retiredTag = retireTag();
    old->retiredNext = retired_.boards;
    retired_.boards = old;
    ++retired_.count;
  }
  return fresh;
}

bool DerivedState::post(Result& result) noexcept {
  const auto it = findType(result.eType);
  CBM_ASSERT(it != cached_.end() && it->second.result == &result);  // only a current result
  CBM_ASSERT(it->second.pendingCount == 0);  // ... that answers for its type as it is
  CachedType& cached = it->second;
  if (cached.posted) return true;
  Board* board = posted_.board.load(std::memory_order_relaxed);
  Board::Entry* entry = board == nullptr ? nullptr : &board->slotOf(result.eType);
  const bool full = entry == nullptr || (entry->key.load(std::memory_order_relaxed) == 0 &&
                                         (board->used + 1) * 2 > board->capacity());
  if (full) {
    board = grow(board);
    if (board == nullptr) return false;
    entry = &board->slotOf(result.eType);
  }
  if (entry->key.load(std::memory_order_relaxed) == 0) {
    entry->key.store(Board::keyOf(result.eType), std::memory_order_release);
    ++board->used;
  }
  startRead(result);
  result.held = true;
  result.visited.store(false, std::memory_order_relaxed);
  result.postedAt = &entry->posted;
  cached.posted = true;
  entry->posted.store(&result, std::memory_order_release);
  return true;
}

void DerivedState::repost(const TypeTable& types, const ObjectTable& objects,
                          const ClientTable& clientTable) noexcept {
  const std::size_t count = retired_.repostCount;
  retired_.repostCount = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const int32_t eType = retired_.reposts[r];
    const auto list = types.find(eType);
    if (list == types.end()) continue;
    try {
      Result* result = ready(eType);
      if (result == nullptr) {
        Changes changes;
        result = resolve(eType, list->second, objects, clientTable, changes, /*whole=*/true);
      }
      post(*result);
    } catch (const std::bad_alloc&) {
      // Left unposted: the next visit resolves and posts it.
    }
  }
}

Result* DerivedState::release(uint64_t bound, bool pinned) noexcept {
  Result* freed = nullptr;
  for (Result** at = &retired_.results; *at != nullptr;) {
    Result& result = **at;
    if (result.retiredTag >= bound || (result.pinned && !pinned)) {
      at = &result.retiredNext;
      continue;
    }
    *at = result.retiredNext;
    --retired_.count;
    result.retiredNext = nullptr;
    result.held = false;
    if (endRead(result)) {
      unlinkInvalidated(result);
      result.retiredNext = freed;
      freed = &result;
    }
  }
  for (Board** at = &retired_.boards; *at != nullptr;) {
    Board* const board = *at;
    if (board->retiredTag >= bound) {
      at = &board->retiredNext;
      continue;
    }
    *at = board->retiredNext;
    --retired_.count;
    delete board;  // holds no reference: freed under the lock
  }
  return freed;
}

void DerivedState::dropIfUnused(int32_t pid, const ClientRecord* walking) noexcept {
  const auto it = records_.find(pid);
  if (it != records_.end() && &it->second != walking && it->second.unused()) {
    eraseRecord(pid, it->second);  // erasing is rare: one more search then
  }
}

void DerivedState::unlinkBorrows(Result& result, const ClientRecord* walking) noexcept {
  for (Borrow& borrow : result.borrows) {
    unlinkNode(borrow);
    dropIfUnused(borrow.pid, walking);
  }
}

void DerivedState::link(Result& result) noexcept {
  // Every PID a result names has entries filed under it: its listed objects.
  // (Searched without the writes' memo, which lookups leave alone.)
  for (Borrow& borrow : result.borrows) {
    const auto record = records_.find(borrow.pid);
    CBM_ASSERT(record != records_.end());
    pushNode(record->second.borrowers, borrow);
  }
  for (Missing& missing : result.missing) {
    const auto record = records_.find(missing.pid);
    CBM_ASSERT(record != records_.end());
    pushNode(record->second.missing, missing);
  }
}

bool DerivedState::invalidateResult(Result& result, const ClientRecord* walking) noexcept {
  for (Missing& missing : result.missing) {
    unlinkNode(missing);
    dropIfUnused(missing.pid, walking);
  }
  const uint32_t before = result.state.fetch_or(Result::kInvalidated, std::memory_order_acq_rel);
  if (before / Result::kReader != 0) return false;  // the last reader frees it
  unlinkBorrows(result, walking);
  delete &result;  // never read, so it holds no pin
  return true;
}

bool DerivedState::invalidate(CachedTypes::iterator it, const ClientRecord* walking) noexcept {
  if (it->second.posted) unpost(it->second);
  Result* result = it->second.result;
  cached_.erase(it);
  forgetTypes();
  return invalidateResult(*result, walking);
}

void DerivedState::clientAdded(int32_t pid) noexcept {
  ClientRecord* const record = find(pid);
  if (record == nullptr) return;
  // Invalidating a result unlinks its Missing entries, this one among them.
  while (record->missing != nullptr) {
    const auto it = findType(record->missing->owner->eType);
    CBM_ASSERT(it != cached_.end());  // a result that names a missing PID is current
    invalidate(it, record);
  }
  dropIfUnused(pid, *record);
  retired_.repostCount = 0;
}

bool DerivedState::clientRemoved(int32_t pid, const android::sp<android::IInterface>& handler,
                                 bool deferring) noexcept {
  if (writers_.clientPid == pid) writers_.clientKnown = false;
  ClientRecord* const record = find(pid);
  if (record == nullptr) return false;
  bool held = false;
  while (Borrow* borrow = record->borrowers) {
    unlinkNode(*borrow);
    Result& result = *borrow->owner;
    if ((result.state.load(std::memory_order_acquire) & Result::kInvalidated) == 0) {
      const auto it = findType(result.eType);
      CBM_ASSERT(it != cached_.end() && it->second.result == &result);
      if (invalidate(it, record)) continue;  // nobody read it: freed
    }
    // Invalidated, so no lookup starts reading it from now on.
    const uint32_t readers = result.state.load(std::memory_order_acquire) / Result::kReader;
    if (readers == 0) continue;  // its last reader has finished and is on its way to free it
    held = held || result.held;
    // Still read after the handler leaves the table: a lookup's end, or the
    // release a removal waits for, drops this reference.
    const bool lookups = readers > (result.held ? 1u : 0u);
    if (lookups || deferring) {
      borrow->pin = handler;
      result.pinned = result.pinned || result.held;
    }
  }
  dropIfUnused(pid, *record);
  retired_.repostCount = 0;  // a removal allocates nothing: visits post them again
  return held;
}

namespace {

// Whether a hash table of `size` elements keeps far more buckets than it
// needs: shrinking it then pays for itself, since it only happens again once
// the table has shrunk as much once more.
bool sparse(std::size_t size, std::size_t buckets) {
  constexpr std::size_t kFewBuckets = 64;
  return buckets > kFewBuckets && buckets / 8 > size;
}

}  // namespace

void DerivedState::compact() noexcept {
  try {
    if (sparse(cached_.size(), cached_.bucket_count())) {
      forgetTypes();  // a rehash moves every entry's bucket
      cached_.rehash(0);
    }
    if (sparse(records_.size(), records_.bucket_count())) records_.rehash(0);
  } catch (const std::bad_alloc&) {
    // Left as large as it was: still correct.
  }
}

Result* DerivedState::resolve(int32_t eType, const std::set<int32_t>& list,
                              const ObjectTable& objects, const ClientTable& clientTable,
                              Changes& changes, bool whole) {
  const auto it = lookupType(eType);
  if (it == cached_.end()) return resolveFresh(eType, list, objects, clientTable);
  CachedType& cached = it->second;
  CBM_ASSERT(cached.result != nullptr);  // a cached type has a current result
  Result& base = *cached.result;
  resolveChanges(cached, base, list, objects, clientTable, changes);
  if (!whole && base.mergedLookups < Result::kMergedLookups && !changes.uncovered) {
    ++base.mergedLookups;
    return &base;
  }
  // Replaced: resolved afresh when a change names a PID no longer
  // registered (so that the result names it missing), else patched.
  std::unique_ptr<Result> replacement = changes.pidMissing
                                            ? resolveList(eType, list, objects, clientTable)
                                            : patch(eType, base, changes);
  changes.count = changes.pairCount = changes.skipCount = 0;
  cached.result = replacement.release();
  cached.pendingCount = 0;
  link(*cached.result);
  invalidateResult(base, nullptr);
  return cached.result;
}

Result* DerivedState::resolveFresh(int32_t eType, const std::set<int32_t>& list,
                                   const ObjectTable& objects, const ClientTable& clientTable) {
  std::unique_ptr<Result> result = resolveList(eType, list, objects, clientTable);
  CachedType& cached = cached_.try_emplace(eType).first->second;
  forgetTypes();  // the insertion may have rehashed
  cached.result = result.release();
  link(*cached.result);
  return cached.result;
}

void DerivedState::unlinkInvalidated(Result& result) noexcept {
  unlinkBorrows(result, nullptr);
}

}  // namespace callbackmanager::internal
