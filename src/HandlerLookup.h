// The machinery behind findCallbackHandlers(): the walk that resolves a
// type's object IDs to their clients' handlers, and the buffer of pairs it
// found.
//
// BindingWalk reads the registry's object and client tables, under the
// registry's lock, for one ascending ID list; it stores only iterators into
// those tables and holds no reference. FoundPairs stores the (object ID,
// handler) pairs found, in walk order, from the walk until fill() has put
// them into the caller's set after the lock is given back; from add() until
// its destruction it holds one strong reference per run of consecutive pairs
// with one handler, so every handler it names stays alive after the lock even
// if its client is removed meanwhile. Its entries live in blocks that are
// never moved: the first inside the object (on the caller's stack), so small
// results allocate nothing; the others on the heap, each kept under 1 KiB so
// that it comes from the allocator's per-thread cache of small chunks instead
// of its shared, locked arenas.
#ifndef CALLBACKMANAGER_SRC_HANDLERLOOKUP_H
#define CALLBACKMANAGER_SRC_HANDLERLOOKUP_H

#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <new>

namespace callbackmanager {

// The first entry of `map` at or after `from` whose key is not below `key`
// (`from` must not be past it). Walks up to `steps` entries first, which
// beats a fresh search when the next key is that close; searches afresh
// otherwise.
template <typename Map>
typename Map::const_iterator seek(const Map& map, typename Map::const_iterator from, int32_t key,
                                  int steps) {
  for (int step = 0; from != map.cend() && from->first < key; ++step, ++from) {
    if (step == steps) return map.lower_bound(key);
  }
  return from;
}

// How far seek() walks before it searches, for a list of `listed` IDs among
// `bound` bindings. Where the list is most of the bindings, the next binding
// is a step or two away and walking there is cheaper than a search; where
// other types' bindings lie between the IDs, a fresh search per ID is cheaper
// (the benchmark's interleaved layout shows it).
inline int seekSteps(std::size_t listed, std::size_t bound) {
  return listed * 2 >= bound ? 2 : 0;
}

// Resolves the IDs of one ascending list, in order, to the handlers of the
// clients their bindings name. IDs ascend, so each ID's binding lies at or
// after the previous ID's, and consecutive IDs of one client share the
// client lookup.
class BindingWalk {
 public:
  using Objects = std::map<int32_t, int32_t>;                           // ID -> PID
  using Clients = std::map<int32_t, android::sp<android::IInterface>>;  // PID -> handler

  struct Binding {
    enum Outcome { kFound, kNoBinding, kNoClient };
    Outcome outcome;
    int32_t pid;                                      // kFound, kNoClient
    const android::sp<android::IInterface>* handler;  // kFound: the client's entry
  };

  // For a list of `listed` IDs. The tables must stay unchanged during the walk.
  BindingWalk(const Objects& objects, const Clients& clients, std::size_t listed)
      : objects_(objects),
        clients_(clients),
        steps_(seekSteps(listed, objects.size())),
        object_(objects.cbegin()),
        client_(clients.cend()) {}

  // `objectId` must be above every ID resolved before.
  Binding resolve(int32_t objectId) {
    object_ = seek(objects_, object_, objectId, steps_);
    if (object_ == objects_.cend() || object_->first != objectId) {
      return {Binding::kNoBinding, 0, nullptr};
    }
    const int32_t pid = object_->second;
    if (client_ == clients_.cend() || client_->first != pid) {
      client_ = clients_.find(pid);
      if (client_ == clients_.cend()) return {Binding::kNoClient, pid, nullptr};
    }
    return {Binding::kFound, pid, &client_->second};
  }

 private:
  const Objects& objects_;
  const Clients& clients_;
  const int steps_;
  Objects::const_iterator object_;
  Clients::const_iterator client_;
};

// The pairs a lookup found (see the top of this file).
class FoundPairs {
 public:
  using Handle = android::sp<android::IInterface>;

  // 16-byte entries: with the link to the next block, a block stays under 1 KiB.
  static constexpr std::size_t kBlock = 60;

  FoundPairs() = default;
  FoundPairs(const FoundPairs&) = delete;
  FoundPairs& operator=(const FoundPairs&) = delete;

  // Gives up the references, and then the blocks.
  ~FoundPairs() {
    for (Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) block->entries[i].~Entry();
    }
    for (std::unique_ptr<Block> block = std::move(first_.next); block;) {
      block = std::move(block->next);  // one at a time, without recursion
    }
  }

  // Adds (id, handler). A new block may throw std::bad_alloc; what was added
  // stays. `handler` must stay alive while pairs are added.
  void add(int32_t id, const Handle& handler) {
    if (inTail_ == kBlock) {
      tail_->next = std::make_unique<Block>();
      tail_ = tail_->next.get();
      inTail_ = 0;
    }
    const bool startsRun = empty() || handler.get() != last_;
    if (startsRun) {
      new (&tail_->entries[inTail_]) Entry(id, true, handler);
    } else {
      new (&tail_->entries[inTail_]) Entry(id, false, Handle());
    }
    ++inTail_;
    last_ = handler.get();
  }

  // Calls visit(id, handler) for each pair, in the order added.
  template <typename Visit>
  void forEach(Visit visit) const {
    const Handle* handler = nullptr;
    for (const Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) {
        const Entry& entry = block->entries[i];
        if (entry.startsRun) handler = &entry.handler;
        visit(entry.id, *handler);
      }
    }
  }

  // Inserts every pair into `handlers`, a set of (ID, handler) pairs, each
  // with its own reference. Pairs were added in ascending ID order, so each
  // belongs just after the one inserted before it: at the end, when the set
  // starts empty. Throws std::bad_alloc if a node cannot be allocated; the
  // pairs inserted before stay.
  template <typename Set>
  void fill(Set& handlers) const {
    const bool append = handlers.empty();
    auto hint = handlers.end();
    forEach([&](int32_t id, const Handle& handler) {
      const auto inserted = handlers.emplace_hint(hint, id, handler);
      if (!append) hint = std::next(inserted);
    });
  }

 private:
  bool empty() const { return tail_ == &first_ && inTail_ == 0; }

  struct Entry {
    // By reference: the one copy is the member's, whatever sp's move costs.
    Entry(int32_t i, bool s, const Handle& h)  // NOLINT(modernize-pass-by-value)
        : id(i), startsRun(s), handler(h) {}
    int32_t id;
    bool startsRun;
    Handle handler;  // null unless startsRun
  };

  struct Block {
    // User-provided (a defaulted one would be deleted for the union):
    // entries are constructed one by one as they are added, and destroyed by
    // FoundPairs.
    Block() {}   // NOLINT(modernize-use-equals-default)
    ~Block() {}  // NOLINT(modernize-use-equals-default)
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    union {
      Entry entries[kBlock];
    };
    std::unique_ptr<Block> next;
  };
  static_assert(sizeof(Block) < 1024, "a block must stay a small allocation");

  Block first_;
  Block* tail_ = &first_;
  std::size_t inTail_ = 0;
  const android::IInterface* last_ = nullptr;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_SRC_HANDLERLOOKUP_H
