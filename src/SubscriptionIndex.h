// One client's subscriptions as an ordered set kept in sorted chunks, for a
// little over the entry's own eight bytes where a tree node per entry would
// take five times that: the registry keeps an entry for every subscription.
//
// Chunks hold up to kChunk entries each and are keyed by their first entry;
// the chunks of the map partition the set in order. A full
// chunk is split when an entry is added to it: in two halves, or, when the
// entry comes after all of its own, by moving its last eighth to a new chunk,
// so that a client that subscribes its objects in ascending order leaves its
// chunks seven-eighths full or more. An entry below every other goes to the
// front of the first chunk while that has room, so that descending
// insertions fill their chunks too. Erasing never allocates: a chunk that
// empties is dropped, and one that loses its first entry is keyed anew by
// moving its map node.
#ifndef CALLBACKMANAGER_SRC_SUBSCRIPTIONINDEX_H
#define CALLBACKMANAGER_SRC_SUBSCRIPTIONINDEX_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace callbackmanager::internal {

// One ID-list entry: object `objectId` stands on the list of `eType`.
struct Subscription {
  int32_t objectId;
  int32_t eType;
  // By object ID, then type, as signed integers.
  bool operator<(const Subscription& other) const {
    return objectId != other.objectId ? objectId < other.objectId : eType < other.eType;
  }
  bool operator==(const Subscription& other) const {
    return objectId == other.objectId && eType == other.eType;
  }
};

// The bounds of one object's entries.
constexpr Subscription firstOf(int32_t objectId) {
  return {objectId, INT32_MIN};
}
constexpr Subscription lastOf(int32_t objectId) {
  return {objectId, INT32_MAX};
}

using SubscriptionChunks = std::map<Subscription, std::vector<Subscription>>;

class SubscriptionIndex {
 public:
  // The most entries a chunk holds; a full chunk is split as above.
  static constexpr std::size_t kChunk = 128;

  explicit SubscriptionIndex(SubscriptionChunks& chunks) : chunks_(chunks) {}

  // Adds `entry`; false if it was there already. Throws std::bad_alloc with
  // the set unchanged.
  bool insert(const Subscription& entry) {
    const auto next = chunks_.upper_bound(entry);
    if (next != chunks_.begin()) return insertInto(std::prev(next), entry);
    // The entry comes before every other: into the first chunk while it has
    // room, so that descending insertions fill chunks as ascending ones do.
    if (next != chunks_.end() && next->second.size() < kChunk) {
      makeRoom(next->second);
      next->second.insert(next->second.begin(), entry);  // has room
      rekey(next);
      return true;
    }
    chunks_.emplace_hint(next, entry, std::vector<Subscription>{entry});
    return true;
  }

  // Removes every entry from `from` to `to`, both included.
  void eraseRange(const Subscription& from, const Subscription& to) noexcept {
    for (;;) {
      auto [chunk, first] = start(from);
      if (chunk == chunks_.end()) return;
      std::vector<Subscription>& run = chunk->second;
      const auto last = std::upper_bound(first, run.end(), to);
      const bool toTheEnd = last == run.end();  // never with first == last: first is an entry
      eraseIn(chunk, first, last);
      if (!toTheEnd) return;  // the range ended inside this chunk
    }
  }

  // Calls `visit(entry)` for every entry from `from` to `to`, both included,
  // in order. `visit` must not change the set.
  template <typename Visit>
  void forEach(const Subscription& from, const Subscription& to, Visit visit) const {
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
  SubscriptionChunks::iterator holder(const Subscription& entry) const {
    auto chunk = chunks_.upper_bound(entry);
    return chunk == chunks_.begin() ? chunk : std::prev(chunk);
  }

  // The first entry not below `from`: its chunk and place, or chunks_.end().
  std::pair<SubscriptionChunks::iterator, std::vector<Subscription>::iterator> start(
      const Subscription& from) const {
    if (chunks_.empty()) return {chunks_.end(), {}};
    auto chunk = holder(from);
    std::vector<Subscription>& entries = chunk->second;
    if (entries.back() < from) {  // past the chunk: the range starts in the next one
      if (++chunk == chunks_.end()) return {chunk, {}};
      return {chunk, chunk->second.begin()};
    }
    return {chunk, std::lower_bound(entries.begin(), entries.end(), from)};
  }

  // Erases [first, last) of `chunk`'s entries, dropping the chunk if it
  // empties and keying it anew if it loses its first entry.
  void eraseIn(SubscriptionChunks::iterator chunk, std::vector<Subscription>::iterator first,
               std::vector<Subscription>::iterator last) noexcept {
    if (first == last) return;
    std::vector<Subscription>& run = chunk->second;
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
  void rekey(SubscriptionChunks::iterator chunk) noexcept {
    auto node = chunks_.extract(chunk);
    node.key() = node.mapped().front();
    chunks_.insert(std::move(node));
  }

  // A chunk's array grows by half, up to kChunk, rather than doubling: the
  // chunks of entries inserted in no order are two-thirds full on average,
  // and a doubled array would leave a third of that again unused.
  static std::size_t grown(std::size_t size) { return std::min(kChunk, size + size / 2 + 1); }
  static void makeRoom(std::vector<Subscription>& entries) {
    if (entries.size() == entries.capacity()) entries.reserve(grown(entries.size()));
  }

  // Adds `entry` to `chunk`, whose first entry is not above it.
  bool insertInto(SubscriptionChunks::iterator chunk, const Subscription& entry) {
    std::vector<Subscription>& entries = chunk->second;
    const auto at = std::lower_bound(entries.begin(), entries.end(), entry);
    if (at != entries.end() && !(entry < *at)) return false;
    if (entries.size() < kChunk) {
      const auto offset = at - entries.begin();
      makeRoom(entries);
      entries.insert(entries.begin() + offset, entry);  // has room
      return true;
    }
    // Split: the upper part goes to a new chunk, and the lower part to an
    // array of its own size, both made in full before either part changes.
    // Past the last entry only a few entries move, so that the chunks of
    // ascending entries stay nearly full, yet taking the new entry back does
    // not drop the chunk it made; elsewhere half of them move.
    const std::size_t moved = at == entries.end() ? kChunk / 8 : kChunk / 2;
    const auto half = entries.end() - static_cast<std::ptrdiff_t>(moved);
    std::vector<Subscription> upper, lower;
    upper.reserve(grown(moved));
    upper.assign(half, entries.end());
    lower.reserve(grown(kChunk - moved));
    lower.assign(entries.begin(), half);
    const Subscription upperFirst = upper.front();
    const auto upperChunk = chunks_.emplace_hint(std::next(chunk), upperFirst, std::move(upper));
    const auto offset = at - entries.begin();
    entries.swap(lower);
    if (entry < upperFirst) {
      entries.insert(entries.begin() + offset, entry);  // has room
    } else {
      std::vector<Subscription>& up = upperChunk->second;
      up.insert(std::lower_bound(up.begin(), up.end(), entry), entry);  // has room
    }
    return true;
  }

  SubscriptionChunks& chunks_;
};

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_SUBSCRIPTIONINDEX_H
