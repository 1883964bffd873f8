// The read side of visits: how a visit reads a type's posted result without
// the lock, and how a writer learns when no visit can still read what it has
// taken down.
//
// Every thread that visits owns one ReaderSlot, process-wide, in a cache line
// of its own. Around its outermost visit it announces the epoch it read
// (`epoch << 1 | 1`) and clears its slot after; nothing else a visit writes
// is shared. Writers never wait for readers to take something down: they
// unpost it under the lock and tag it with the epoch read then (retireTag()).
// What is tagged `t` may be released once the epoch has moved past `t` and
// no slot announces an epoch <= `t`:
//
//   caller                  how                           waits
//   a write, now and then   safeBelow(): bumps the epoch  never
//                           and reads every slot once
//   a removal of a client   waitForReaders()              for the visits that
//   a visit may still read                                were running
//   a removal inside a      defer(): recorded in the      at the end of the
//   visit                   thread's slot                 thread's outermost visit
//
// The announcement and the load of the posted pointer that follows it are
// both sequentially consistent, as are a writer's unposting store and its
// reads of the slots: either the writer sees the reader's announcement, or
// the reader sees the pointer already taken down.
//
// After fork() only the forking thread is left in the child: the slots of
// the others are cleared there, so no wait in the child waits for a thread
// that no longer exists, and their deferred drains are forgotten (what they
// would have released stays with its registry, which releases it at its next
// wait or when destroyed).
#ifndef CALLBACKMANAGER_SRC_READSIDE_H
#define CALLBACKMANAGER_SRC_READSIDE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace callbackmanager::internal {

// A visiting thread's slot, alone in its cache line. Only its thread writes
// `depth` and `deferredCount`; `state` and `deferred` are read by others.
struct alignas(64) ReaderSlot {
  static constexpr std::size_t kDeferred = 4;
  std::atomic<uint64_t> state{0};  // epoch << 1 | 1 inside a visit, else 0
  uint32_t depth = 0;              // the owner's nested visits
  uint32_t deferredCount = 0;      // entries recorded since the last drain (a hint)
  bool draining = false;           // the owner's drainDeferred() is running
  std::atomic<bool> owned{true};   // by a live thread
  // Registries to drain: an owner, or the owner with its low bit set while
  // this thread lets go of what it retired (see forgetDeferred()).
  std::atomic<void*> deferred[kDeferred] = {};
  ReaderSlot* next = nullptr;  // set before the slot is linked, never changed
  // The state of the registry this thread visited last, and the count of
  // destroyed states it was found at (see ReadSection::stateOf()).
  const void* cachedOwner = nullptr;
  void* cachedState = nullptr;
  uint64_t cachedDestroyed = 0;
};

// The epoch, alone in its cache line: every outermost visit reads it, and
// only writers that release something move it.
struct alignas(64) Epoch {
  std::atomic<uint64_t> value{1};
};
extern Epoch epoch;

// How many registries' states have been destroyed, alone in its cache line:
// every visit reads it, and only a destruction writes it.
struct alignas(64) Destroyed {
  std::atomic<uint64_t> count{0};
};
extern Destroyed destroyed;
// Called by a state's destruction before its memory goes.
inline void stateDestroyed() noexcept {
  destroyed.count.fetch_add(1, std::memory_order_seq_cst);
}

// The calling thread's slot once it has visited. A plain initial-exec
// thread-local pointer: every visit reads it, and any other TLS model costs a
// call per read in a shared library.
extern __thread ReaderSlot* ownSlot __attribute__((tls_model("initial-exec")));

// What the end of an outermost visit does for each registry recorded by
// defer(), once it has waited for the visits running then: `release` lets
// go, under the registry's lock, of what it retired below `bound` and
// returns what to free; `free` frees that after the thread's record of the
// registry is cleared (the frees may run teardowns that destroy it).
struct Drain {
  void* (*release)(void* owner, uint64_t bound) noexcept;
  void (*free)(void* released) noexcept;
};

// One visit's hold of the read side, for its scope. The first visit of a
// thread allocates its slot (throws std::bad_alloc, having announced
// nothing); every later one allocates nothing. Nested visits announce once.
class ReadSection {
 public:
  explicit ReadSection(const Drain* drain)
      : slot_(ownSlot != nullptr ? ownSlot : acquireSlot()), drain_(drain) {
    if (slot_->depth++ != 0) return;
    const uint64_t now = epoch.value.load(std::memory_order_seq_cst);
    slot_->state.store(now << 1 | 1, std::memory_order_seq_cst);
  }
  ~ReadSection() {
    if (--slot_->depth != 0) return;
    slot_->state.store(0, std::memory_order_release);
    if (slot_->deferredCount != 0) drainDeferred(*slot_, *drain_);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

  // The state of registry `owner`, as `load()` reads it from the registry:
  // remembered for the thread's next visit of the same registry while no
  // state has been destroyed since (a registry keeps its state for life, so
  // only a destruction can make a new registry at the same address). A
  // visit then reads nothing of the registry object itself, whose cache
  // line holds the lock that writers keep writing.
  template <typename Load>
  void* stateOf(const void* owner, Load load) noexcept {
    const uint64_t now = destroyed.count.load(std::memory_order_acquire);
    if (slot_->cachedOwner == owner && slot_->cachedDestroyed == now) return slot_->cachedState;
    void* const state = load();
    if (state != nullptr) {
      slot_->cachedOwner = owner;
      slot_->cachedState = state;
      slot_->cachedDestroyed = now;
    }
    return state;
  }

 private:
  // The calling thread's first visit: finds or makes its slot.
  static ReaderSlot* acquireSlot();
  // The end of an outermost visit that recorded owners: drains each.
  static void drainDeferred(ReaderSlot& slot, const Drain& drain) noexcept;

  ReaderSlot* slot_;
  const Drain* drain_;
};

// Whether the calling thread is inside a visit (of any registry).
bool insideVisit() noexcept;

// The tag of what is taken down now: the current epoch.
uint64_t retireTag() noexcept;

// Without waiting: moves the epoch on (when `advance`) and returns a bound
// below which every tag is released: no visit still reads what it tagged.
uint64_t safeBelow(bool advance) noexcept;

// Waits until every visit that may read what was tagged before the call has
// ended, and returns the bound as safeBelow() does. Never called inside a
// visit, which would wait for itself.
uint64_t waitForReaders() noexcept;

// Inside a visit (insideVisit()): records `owner` for the thread's outermost
// visit to drain when it ends. False when the thread's record is full (the
// owner then releases at its next wait or when it is destroyed).
bool defer(void* owner) noexcept;

// `owner` is being destroyed: forgets every thread's record of it, waiting
// only for a thread that is letting go of what it retired (briefly, under
// its lock); a thread still waiting for visits before that skips it. So a
// destruction inside a visit never waits for a drain that waits for it.
void forgetDeferred(void* owner) noexcept;

}  // namespace callbackmanager::internal

#endif  // CALLBACKMANAGER_SRC_READSIDE_H
