// The registry's per-PID subscription index as it stands at commit 1cd0912,
// frozen for MutexIndexRegistry.h with its entry type beside it. Only the
// names changed (namespace `mutexindex`, IndexEntry for the registry's
// Subscription), so that the baseline keeps this index whatever the
// registry's own becomes.
//
// An ordered set of IndexEntries kept in sorted chunks, for a little over
// the entry's own twelve bytes where a tree node per entry would take four
// times that: the index has an entry for every subscription in the registry.
//
// Chunks hold up to kChunk entries of one PID each and are keyed by their
// first entry; the chunks of the map partition the set in order. A full
// chunk is split when an entry is added to it: in two halves, or, when the
// entry comes after all of its own, by moving its last eighth to a new chunk,
// so that the entries of a client that subscribes its objects in ascending
// order leave their chunks seven-eighths full or more, however other clients'
// subscriptions interleave. Erasing never allocates: a chunk that
// empties is dropped, and one that loses its first entry is keyed anew by
// moving its map node.
#ifndef CALLBACKMANAGER_BENCH_CHUNKEDINDEX_H
#define CALLBACKMANAGER_BENCH_CHUNKEDINDEX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace mutexindex {

// One ID-list entry of an object ID, filed under the PID its binding names.
struct IndexEntry {
  int32_t pid;
  int32_t objectId;
  int32_t eType;
  // By PID, then object ID, then type, as signed integers.
  bool operator<(const IndexEntry& other) const {
    const uint64_t key = major(), otherKey = other.major();
    return key != otherKey ? key < otherKey : eType < other.eType;
  }
  uint64_t major() const {
    constexpr uint32_t kSign = 0x80000000u;  // signed order as unsigned
    return uint64_t{static_cast<uint32_t>(pid) ^ kSign} << 32 |
           (static_cast<uint32_t>(objectId) ^ kSign);
  }
};

using IndexChunks = std::map<IndexEntry, std::vector<IndexEntry>>;

class ChunkedIndex {
 public:
  // A full chunk is split in two halves; the halves then fill again.
  static constexpr std::size_t kChunk = 128;

  explicit ChunkedIndex(IndexChunks& chunks) : chunks_(chunks) {}

  // Adds `entry`; false if it was there already. Throws std::bad_alloc with
  // the set unchanged.
  bool insert(const IndexEntry& entry) {
    const auto next = chunks_.upper_bound(entry);
    if (next != chunks_.begin() && std::prev(next)->first.pid == entry.pid) {
      return insertInto(std::prev(next), entry);
    }
    // The entry comes before every other of its PID, or its PID has none.
    if (next != chunks_.end() && next->first.pid == entry.pid && next->second.size() < kChunk) {
      next->second.insert(next->second.begin(), entry);  // all or nothing
      rekey(next);
      return true;
    }
    chunks_.emplace_hint(next, entry, std::vector<IndexEntry>{entry});
    return true;
  }

  // Calls `visit(entry)` for every entry from `from` to `to`, both
  // included, in order, and then removes them. Should `visit` throw, nothing
  // is removed.
  template <typename Visit>
  void visitAndErase(const IndexEntry& from, const IndexEntry& to, Visit visit) {
    auto [chunk, first] = start(from);
    if (chunk == chunks_.end()) return;
    std::vector<IndexEntry>& run = chunk->second;
    const auto last = std::upper_bound(first, run.end(), to);
    const auto next = std::next(chunk);
    if (last != run.end() || next == chunks_.end() || to < next->first) {
      // Within one chunk, as an object's entries nearly always are.
      for (auto it = first; it != last; ++it) visit(*it);
      eraseIn(chunk, first, last);
      return;
    }
    forEach(from, to, visit);
    eraseRange(from, to);
  }

  // Removes every entry from `from` to `to`, both included.
  void eraseRange(const IndexEntry& from, const IndexEntry& to) noexcept {
    for (;;) {
      auto [chunk, first] = start(from);
      if (chunk == chunks_.end()) return;
      std::vector<IndexEntry>& run = chunk->second;
      const auto last = std::upper_bound(first, run.end(), to);
      const bool toTheEnd = last == run.end();  // never with first == last: first is an entry
      eraseIn(chunk, first, last);
      if (!toTheEnd) return;  // the range ended inside this chunk
    }
  }

  // Calls `visit(entry)` for every entry from `from` to `to`, both included,
  // in order. `visit` must not change the set.
  template <typename Visit>
  void forEach(const IndexEntry& from, const IndexEntry& to, Visit visit) const {
    auto [chunk, at] = start(from);
    for (; chunk != chunks_.end();
         ++chunk, at = chunk == chunks_.end() ? at : chunk->second.begin()) {
      for (; at != chunk->second.end(); ++at) {
        if (to < *at) return;
        visit(*at);
      }
    }
  }

 private:
  // The chunk that holds `entry`, or would: the last whose first entry is
  // not above it, or the first chunk. The set must not be empty.
  IndexChunks::iterator holder(const IndexEntry& entry) const {
    auto chunk = chunks_.upper_bound(entry);
    return chunk == chunks_.begin() ? chunk : std::prev(chunk);
  }

  // The first entry not below `from`: its chunk and place, or chunks_.end().
  std::pair<IndexChunks::iterator, std::vector<IndexEntry>::iterator> start(
      const IndexEntry& from) const {
    if (chunks_.empty()) return {chunks_.end(), {}};
    auto chunk = holder(from);
    std::vector<IndexEntry>& entries = chunk->second;
    if (entries.back() < from) {  // as for a PID with no entries
      if (++chunk == chunks_.end()) return {chunk, {}};
      return {chunk, chunk->second.begin()};
    }
    return {chunk, std::lower_bound(entries.begin(), entries.end(), from)};
  }

  // Erases [first, last) of `chunk`'s entries, dropping the chunk if it
  // empties and keying it anew if it loses its first entry.
  void eraseIn(IndexChunks::iterator chunk, std::vector<IndexEntry>::iterator first,
               std::vector<IndexEntry>::iterator last) noexcept {
    if (first == last) return;
    std::vector<IndexEntry>& run = chunk->second;
    const bool wasFirst = first == run.begin();
    run.erase(first, last);
    if (run.empty()) {
      chunks_.erase(chunk);
    } else if (wasFirst) {
      rekey(chunk);
    }
  }

  // Keys `chunk` by its first entry again; moves the map node, allocates
  // nothing.
  void rekey(IndexChunks::iterator chunk) noexcept {
    auto node = chunks_.extract(chunk);
    node.key() = node.mapped().front();
    chunks_.insert(std::move(node));
  }

  // Adds `entry` to `chunk`, whose first entry is below it and of its PID.
  bool insertInto(IndexChunks::iterator chunk, const IndexEntry& entry) {
    std::vector<IndexEntry>& entries = chunk->second;
    const auto at = std::lower_bound(entries.begin(), entries.end(), entry);
    if (at != entries.end() && !(entry < *at)) return false;
    if (entries.size() < kChunk) {
      entries.insert(at, entry);  // all or nothing
      return true;
    }
    // Split: the upper part goes to a new chunk, made in full before either
    // part changes. Past the last entry only a few entries move, so that the
    // chunks of ascending entries stay nearly full, yet taking the new entry
    // back does not drop the chunk it made; elsewhere half of them move.
    const std::size_t moved = at == entries.end() ? kChunk / 8 : kChunk / 2;
    const auto half = entries.end() - static_cast<std::ptrdiff_t>(moved);
    std::vector<IndexEntry> upper;
    upper.reserve(2 * moved);
    upper.assign(half, entries.end());
    const IndexEntry upperFirst = upper.front();
    const auto upperChunk = chunks_.emplace_hint(std::next(chunk), upperFirst, std::move(upper));
    const auto offset = at - entries.begin();
    entries.erase(half, entries.end());
    if (entry < upperFirst) {
      entries.insert(entries.begin() + offset, entry);  // has room
    } else {
      std::vector<IndexEntry>& up = upperChunk->second;
      up.insert(std::lower_bound(up.begin(), up.end(), entry), entry);  // has room
    }
    return true;
  }

  IndexChunks& chunks_;
};

}  // namespace mutexindex

#endif  // CALLBACKMANAGER_BENCH_CHUNKEDINDEX_H
