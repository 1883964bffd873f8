// The registry's lock guard, log macro and lookup machinery as they were
// before its per-type cache of lookup results (commit 7a06e6c), frozen for
// PreCacheRegistry.h. Only the names changed: the namespace is `precache`
// and the macro PRECACHE_LOG, so that they never meet the library's own.
//
// The lookup's part, behind findCallbackHandlers(): the walk that resolves a
// type's object IDs to their clients' handlers, and the buffer of pairs it
// found.
//
// BindingWalk reads the registry's object and client tables, under the
// registry's lock, for one ascending ID list; it stores only iterators and
// pointers into those tables and holds no reference. It numbers the first
// clients it meets (0, 1, ... in the order met), so that the IDs of one
// client share one client lookup however they are spread over the list.
//
// FoundPairs stores the (object ID, handler) pairs found, in walk order, from
// the walk until fill() has put them into the caller's set after the lock is
// given back. From add() on it holds one strong reference per numbered
// client, and per run of consecutive pairs for a client beyond the numbers,
// so every handler it names stays alive after the lock even if its client is
// removed meanwhile. fill() copies each reference into the set for every pair
// of it but the last, and moves it there at the last: a pair then costs one
// reference operation, as copying a finished set does, and few of them run
// under the lock.
//
// Entries and references live in blocks that are never moved: the first of
// each inside the object (on the caller's stack), so small results allocate
// nothing; the others on the heap, each kept under 1 KiB so that it comes
// from the allocator's per-thread cache of small chunks instead of its
// shared, locked arenas.
#ifndef CALLBACKMANAGER_BENCH_BASELINES_PRECACHESUPPORT_H
#define CALLBACKMANAGER_BENCH_BASELINES_PRECACHESUPPORT_H

#include <android/log.h>
#include <binder/IInterface.h>
#include <pthread.h>
#include <semaphore.h>
#include <utils/StrongPointer.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <utility>

namespace precache {

constexpr const char* kLogTag = "CallbackManager";

// Puts errno back, on every exit of its scope, as it was when the object was
// made: the library's own system calls and allocations must not leave their
// errno behind in the caller's.
class KeepErrno {
 public:
  KeepErrno() noexcept : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  const int saved_;
};

// Takes the semaphore on construction and gives it back on destruction, so
// every exit from the enclosing scope, an exception included, releases it
// exactly once.
//
// While it is held the thread cannot be cancelled: a cancellation at a
// cancellation point inside (the wait, a log write) would leave the call's
// change half made. A cancellation requested meanwhile stays pending and
// takes effect at the thread's next cancellation point after the guard.
// The guard also gives the caller back its errno, which the lock's
// sem_trywait() (EAGAIN) and the log writes may change.
//
// The lock is held for microseconds at a time, so a waiter first spins
// briefly on sem_trywait() before it sleeps in sem_wait(): a waiter that
// went to sleep at once would make every hand-over of a contended lock a
// kernel round trip and convoy the threads behind it. A wait interrupted by
// a signal is simply resumed.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(sem_t& sem) : sem_(sem) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerCancelState_);
    for (int spin = 0; spin < kSpins; ++spin) {
      if (sem_trywait(&sem_) == 0) return;
      relax();
    }
    while (sem_wait(&sem_) != 0) {
      // EINTR is the only failure of a valid semaphore. Anything else means
      // the manager's memory is corrupt; carrying on unlocked would be worse.
      if (errno != EINTR) std::abort();
    }
  }
  ~SemaphoreLock() {
    sem_post(&sem_);
    pthread_setcancelstate(callerCancelState_, nullptr);
  }  // then keepErrno_ restores errno

  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

 private:
  // A few times the longest hold on the event path, so that a contended
  // hand-over rarely needs the kernel, yet short enough that a waiter behind
  // a long hold soon sleeps instead of burning its core. The benchmark's
  // event-path mix across thread counts is the measure (see the README).
  static constexpr int kSpins = 400;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  KeepErrno keepErrno_;  // first made, last destroyed: after the release
  sem_t& sem_;
  int callerCancelState_ = PTHREAD_CANCEL_ENABLE;
};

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
// `bound` bindings: the next binding lies about bound / listed entries on.
// Where the list is most of the bindings, that is a step or two and walking
// there is cheaper than a search. Where other types' bindings lie between the
// IDs, a fresh search is cheaper while the table is small enough for its
// upper levels to stay in cache, and walking a few entries is cheaper once it
// is not (the benchmark's interleaved layouts show both).
inline int seekSteps(std::size_t listed, std::size_t bound) {
  constexpr std::size_t kLargeTable = 4096;
  constexpr std::size_t kLongestWalk = 8;
  const std::size_t gap = listed == 0 ? bound : bound / listed;
  if (gap <= 2) return 2;
  if (gap <= kLongestWalk && bound >= kLargeTable) return static_cast<int>(2 * gap);
  return 0;
}

// Resolves the IDs of one ascending list, in order, to the handlers of the
// clients their bindings name. IDs ascend, so each ID's binding lies at or
// after the previous ID's. Clients are recognised by PID: first as the
// previous ID's, then through a small open-addressing table of the first
// kNumbered clients met, which a round-robin over more clients than a short
// list holds does not thrash; a client beyond them is looked up afresh
// whenever the previous ID's client differs.
class BindingWalk {
 public:
  using Objects = std::map<int32_t, int32_t>;                           // ID -> PID
  using Clients = std::map<int32_t, android::sp<android::IInterface>>;  // PID -> handler

  static constexpr std::size_t kNumbered = 32;
  static constexpr std::size_t kUnnumbered = kNumbered;

  struct Binding {
    enum Outcome { kFound, kNoBinding, kNoClient };
    Outcome outcome;
    int32_t pid;                                      // kFound, kNoClient
    const android::sp<android::IInterface>* handler;  // kFound: the client's entry
    std::size_t client;                               // kFound: the client's number, or kUnnumbered
  };

  // For a list of `listed` IDs. The tables must stay unchanged during the walk.
  BindingWalk(const Objects& objects, const Clients& clients, std::size_t listed)
      : objects_(objects),
        clients_(clients),
        steps_(seekSteps(listed, objects.size())),
        object_(objects.cbegin()) {}

  // `objectId` must be above every ID resolved before.
  Binding resolve(int32_t objectId) {
    object_ = seek(objects_, object_, objectId, steps_);
    if (object_ == objects_.cend() || object_->first != objectId) {
      return {Binding::kNoBinding, 0, nullptr, kUnnumbered};
    }
    const int32_t pid = object_->second;
    if (last_.handler == nullptr || last_.pid != pid) {
      const Met* met = numbered(pid);
      if (met != nullptr) {
        last_ = *met;
      } else {
        const auto client = clients_.find(pid);
        if (client == clients_.cend()) return {Binding::kNoClient, pid, nullptr, kUnnumbered};
        last_ = number(pid, &client->second);
      }
    }
    return {Binding::kFound, pid, last_.handler, last_.client};
  }

 private:
  struct Met {
    int32_t pid;
    std::size_t client;
    const android::sp<android::IInterface>* handler;  // null: nothing met yet
  };

  static constexpr unsigned kSlotBits = 6;  // twice kNumbered: probes stay short
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kSlots >= 2 * kNumbered, "the table must never fill up");

  static std::size_t slotOf(int32_t pid) {
    // Fibonacci hashing: consecutive PIDs land far apart.
    return (static_cast<uint32_t>(pid) * 0x9E3779B1U) >> (32 - kSlotBits);
  }

  const Met* numbered(int32_t pid) const {
    for (std::size_t slot = slotOf(pid);; slot = (slot + 1) % kSlots) {
      if (slots_[slot] == 0) return nullptr;
      const Met& met = met_[slots_[slot] - 1];
      if (met.pid == pid) return &met;
    }
  }

  // Numbers a client met for the first time, while numbers last.
  Met number(int32_t pid, const android::sp<android::IInterface>* handler) {
    if (numberedCount_ == kNumbered) return {pid, kUnnumbered, handler};
    std::size_t slot = slotOf(pid);
    while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
    met_[numberedCount_] = {pid, numberedCount_, handler};
    ++numberedCount_;
    slots_[slot] = static_cast<uint8_t>(numberedCount_);
    return met_[numberedCount_ - 1];
  }

  const Objects& objects_;
  const Clients& clients_;
  const int steps_;
  Objects::const_iterator object_;
  Met last_{0, kUnnumbered, nullptr};  // the previous ID's client
  uint8_t slots_[kSlots] = {};         // 1 + index into met_, 0 when free
  std::size_t numberedCount_ = 0;
  Met met_[kNumbered];
};

// The pairs a lookup found (see the top of this file).
class FoundPairs {
 public:
  using Handle = android::sp<android::IInterface>;

  // 16-byte entries: with the link to the next block, a block stays under 1 KiB.
  static constexpr std::size_t kBlock = 60;
  // Likewise for the references taken for clients beyond the numbered ones.
  static constexpr std::size_t kRefBlock = 60;

  FoundPairs() {}  // NOLINT(modernize-use-equals-default): numbered_ starts unconstructed
  FoundPairs(const FoundPairs&) = delete;
  FoundPairs& operator=(const FoundPairs&) = delete;

  // Gives up the references not handed over, and then the blocks.
  ~FoundPairs() {
    for (std::uint32_t left = constructed_; left != 0; left &= left - 1) {
      numbered_[__builtin_ctz(left)].~Ref();  // the lowest bit left
    }
    for (RefBlock* block = moreRefs_.get(); block != nullptr; block = block->next.get()) {
      const std::size_t used = block == refTail_ ? inRefTail_ : kRefBlock;
      for (std::size_t i = 0; i < used; ++i) block->refs[i].~Ref();
    }
    for (std::unique_ptr<RefBlock> block = std::move(moreRefs_); block;) {
      block = std::move(block->next);  // one at a time, without recursion
    }
    for (std::unique_ptr<Block> block = std::move(first_.next); block;) {
      block = std::move(block->next);
    }
  }

  // Adds (id, handler). `client` is the handler's client number as
  // BindingWalk gives it, or BindingWalk::kUnnumbered. A new block may throw
  // std::bad_alloc; what was added stays. `handler` must stay alive while
  // pairs are added.
  void add(int32_t id, const Handle& handler, std::size_t client) {
    if (inTail_ == kBlock) {
      tail_->next = std::make_unique<Block>();
      tail_ = tail_->next.get();
      inTail_ = 0;
    }
    Ref* ref = nullptr;
    if (client < kNumbered) {
      ref = &numbered_[client];
      if ((constructed_ >> client & 1U) == 0) {
        new (ref) Ref(handler);
        constructed_ |= std::uint32_t{1} << client;
      }
    } else if (lastUnnumbered_ != nullptr && lastUnnumbered_ == last_ &&
               lastUnnumbered_->handler.get() == handler.get()) {
      ref = lastUnnumbered_;  // the same run
    } else {
      ref = lastUnnumbered_ = newRef(handler);
    }
    tail_->entries[inTail_] = Entry{id, ref};
    ++inTail_;
    ++ref->uses;
    last_ = ref;
  }

  // Calls visit(id, handler) for each pair, in the order added; before
  // fill() only.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) {
        const Entry& entry = block->entries[i];
        visit(entry.id, static_cast<const Handle&>(entry.ref->handler));
      }
    }
  }

  // Inserts every pair into `handlers`, a set of (ID, handler) pairs, each
  // with its own reference, handing this buffer's references over at their
  // last pairs; once only. Pairs were added in ascending ID order, so each
  // belongs just after the one inserted before it: at the end, when the set
  // starts empty. Throws std::bad_alloc if a node cannot be allocated: the
  // pairs inserted before stay, and the references not handed over go with
  // this object.
  template <typename Set>
  void fill(Set& handlers) {
    const bool append = handlers.empty();
    auto hint = handlers.end();
    for (Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) {
        const Entry& entry = block->entries[i];
        Ref& ref = *entry.ref;
        // The set allocates its node before it builds the pair, so a failed
        // insertion leaves the reference here.
        const auto inserted = ref.uses == 1
                                  ? handlers.emplace_hint(hint, entry.id, std::move(ref.handler))
                                  : handlers.emplace_hint(hint, entry.id, ref.handler);
        --ref.uses;
        if (!append) hint = std::next(inserted);
      }
    }
  }

 private:
  static constexpr std::size_t kNumbered = BindingWalk::kNumbered;
  static_assert(kNumbered <= 32, "constructed_ has a bit per numbered client");

  struct Ref {
    // By reference: the one copy is the member's, whatever sp's move costs.
    explicit Ref(const Handle& h) : handler(h) {}  // NOLINT(modernize-pass-by-value)
    Handle handler;                                // null once handed over at its last pair
    std::uint32_t uses = 0;                        // pairs added and not yet inserted
  };
  struct Entry {
    int32_t id;
    Ref* ref;
  };

  // Members of both kinds of block are constructed one by one as they are
  // added, and destroyed by FoundPairs (hence the unions, and the
  // user-provided members a defaulted one would be deleted for).
  struct Block {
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

  struct RefBlock {
    RefBlock() {}   // NOLINT(modernize-use-equals-default)
    ~RefBlock() {}  // NOLINT(modernize-use-equals-default)
    RefBlock(const RefBlock&) = delete;
    RefBlock& operator=(const RefBlock&) = delete;
    union {
      Ref refs[kRefBlock];
    };
    std::unique_ptr<RefBlock> next;
  };
  static_assert(sizeof(RefBlock) < 1024, "a block must stay a small allocation");

  Ref* newRef(const Handle& handler) {
    if (refTail_ == nullptr || inRefTail_ == kRefBlock) {
      auto block = std::make_unique<RefBlock>();
      RefBlock* added = block.get();
      (refTail_ == nullptr ? moreRefs_ : refTail_->next) = std::move(block);
      refTail_ = added;
      inRefTail_ = 0;
    }
    Ref* ref = new (&refTail_->refs[inRefTail_]) Ref(handler);
    ++inRefTail_;
    return ref;
  }

  Block first_;
  Block* tail_ = &first_;
  std::size_t inTail_ = 0;
  Ref* last_ = nullptr;            // the previous pair's
  Ref* lastUnnumbered_ = nullptr;  // the latest taken beyond the numbered clients
  std::uint32_t constructed_ = 0;  // bit k: numbered_[k] holds a reference
  union {
    Ref numbered_[kNumbered];
  };
  std::unique_ptr<RefBlock> moreRefs_;
  RefBlock* refTail_ = nullptr;
  std::size_t inRefTail_ = 0;
};

}  // namespace precache

// Writes one line from the enclosing method, e.g.
//   PRECACHE_LOG(ANDROID_LOG_ERROR, "Object ID(%d) was not found!", id);
// as one __android_log_print() call whose format is "[%s:%d] " + the
// message's format + "\n", the first two fields filled with the method's
// name and the statement's source line. The message's format must be a
// string literal; the call is made directly, so the compiler checks the
// arguments against it (__android_log_print is declared printf-like).
//
// Up to seven arguments after the format. The helpers split the format from
// the arguments without a variadic parameter that may be left empty, which
// C++17 does not allow.
#define PRECACHE_LOG(priority, ...)                                                \
  __android_log_print((priority), ::precache::kLogTag,                             \
                      "[%s:%d] " PRECACHE_LOG_FORMAT_(__VA_ARGS__) "\n", __func__, \
                      __LINE__ PRECACHE_LOG_CAT_(PRECACHE_LOG_ARGS_,               \
                                                 PRECACHE_LOG_KIND_(__VA_ARGS__))(__VA_ARGS__))

#define PRECACHE_LOG_FORMAT_(...) PRECACHE_LOG_FIRST_(__VA_ARGS__, unused)
#define PRECACHE_LOG_FIRST_(first, ...) first
// ONE when the format comes alone, MANY when arguments follow it.
#define PRECACHE_LOG_KIND_(...) \
  PRECACHE_LOG_NINTH_(__VA_ARGS__, MANY, MANY, MANY, MANY, MANY, MANY, MANY, ONE, unused)
#define PRECACHE_LOG_NINTH_(a1, a2, a3, a4, a5, a6, a7, a8, kind, ...) kind
#define PRECACHE_LOG_CAT_(a, b) PRECACHE_LOG_CAT2_(a, b)
#define PRECACHE_LOG_CAT2_(a, b) a##b
#define PRECACHE_LOG_ARGS_ONE(format)
#define PRECACHE_LOG_ARGS_MANY(format, ...) , __VA_ARGS__

#endif  // CALLBACKMANAGER_BENCH_BASELINES_PRECACHESUPPORT_H
