#include "ReadSide.h"

#include <pthread.h>
#include <sched.h>

#include <ctime>
#include <mutex>
#include <new>

namespace callbackmanager::internal {

Epoch epoch;
Destroyed destroyed;
__thread ReaderSlot* ownSlot = nullptr;

namespace {

// Every slot ever made, newest first; slots are reused, never freed, so a
// scan needs no lock. The mutex orders the making and reuse of slots and is
// held across fork(), so the child finds the list whole.
std::atomic<ReaderSlot*> slots{nullptr};
std::mutex slotsLock;

// Gives the thread's slot back when the thread ends.
struct SlotHolder {
  ~SlotHolder() {
    if (ownSlot == nullptr) return;
    ownSlot->state.store(0, std::memory_order_release);
    ownSlot->owned.store(false, std::memory_order_release);
    ownSlot = nullptr;
  }
};
thread_local SlotHolder holder;

void beforeFork() noexcept {
  slotsLock.lock();
}
void afterForkParent() noexcept {
  slotsLock.unlock();
}
void afterForkChild() noexcept {
  for (ReaderSlot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    if (slot == ownSlot) continue;
    slot->state.store(0, std::memory_order_relaxed);
    slot->depth = 0;
    slot->deferredCount = 0;
    slot->draining = false;
    for (auto& owner : slot->deferred) owner.store(nullptr, std::memory_order_relaxed);
    slot->owned.store(false, std::memory_order_release);
  }
  slotsLock.unlock();
}

}  // namespace

ReaderSlot* ReadSection::acquireSlot() {
  static_cast<void>(&holder);  // registers the holder's destructor for this thread
  const std::lock_guard<std::mutex> hold(slotsLock);
  // Once per process, under the mutex the handlers hold across fork().
  static const int forkHandlers = pthread_atfork(beforeFork, afterForkParent, afterForkChild);
  static_cast<void>(forkHandlers);
  for (ReaderSlot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    bool free = false;
    if (slot->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return ownSlot = slot;
    }
  }
  auto* const slot = new ReaderSlot;
  slot->next = slots.load(std::memory_order_relaxed);
  slots.store(slot, std::memory_order_release);
  return ownSlot = slot;
}

namespace {

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Backs off while a wait goes on: spins first (most visits are short), then
// yields, then sleeps briefly, so a long visitor does not cost a core.
void backOff(unsigned& round) noexcept {
  if (round < 128) {
    relax();
  } else if (round < 1024) {
    sched_yield();
  } else {
    const timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  ++round;
}

}  // namespace

void ReadSection::drainDeferred(ReaderSlot& slot, Drain drain) noexcept {
  // A teardown run by a drain may visit and defer again: the loop below
  // drains that too, rather than a nested call.
  if (slot.draining) return;
  slot.draining = true;
  while (slot.deferredCount != 0) {
    for (auto& owner : slot.deferred) {
      void* const recorded = owner.load(std::memory_order_relaxed);
      if (recorded == nullptr) continue;
      drain(recorded);
      // Cleared only now: a registry being destroyed waits for it.
      owner.store(nullptr, std::memory_order_release);
      --slot.deferredCount;
    }
  }
  slot.draining = false;
}

bool insideVisit() noexcept {
  return ownSlot != nullptr && ownSlot->depth != 0;
}

uint64_t retireTag() noexcept {
  return epoch.value.load(std::memory_order_seq_cst);
}

uint64_t safeBelow(bool advance) noexcept {
  uint64_t bound = advance ? epoch.value.fetch_add(1, std::memory_order_seq_cst) + 1
                           : epoch.value.load(std::memory_order_seq_cst);
  for (ReaderSlot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    const uint64_t state = slot->state.load(std::memory_order_seq_cst);
    if ((state & 1) != 0 && (state >> 1) < bound) bound = state >> 1;
  }
  return bound;
}

uint64_t waitForReaders() noexcept {
  const uint64_t bound = epoch.value.fetch_add(1, std::memory_order_seq_cst) + 1;
  for (ReaderSlot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    for (unsigned round = 0;; backOff(round)) {
      const uint64_t state = slot->state.load(std::memory_order_seq_cst);
      if ((state & 1) == 0 || (state >> 1) >= bound) break;
    }
  }
  return bound;
}

bool defer(void* owner) noexcept {
  ReaderSlot* const slot = ownSlot;  // inside a visit, so the thread has one
  std::atomic<void*>* empty = nullptr;
  for (auto& recorded : slot->deferred) {
    void* const now = recorded.load(std::memory_order_relaxed);
    if (now == owner) return true;
    if (now == nullptr && empty == nullptr) empty = &recorded;
  }
  if (empty == nullptr) return false;
  empty->store(owner, std::memory_order_release);
  ++slot->deferredCount;
  return true;
}

void forgetDeferred(void* owner) noexcept {
  for (ReaderSlot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    for (auto& recorded : slot->deferred) {
      if (slot != ownSlot) {
        for (unsigned round = 0; recorded.load(std::memory_order_acquire) == owner;) {
          backOff(round);
        }
      } else if (recorded.load(std::memory_order_relaxed) == owner) {
        recorded.store(nullptr, std::memory_order_relaxed);
        --slot->deferredCount;
      }
    }
  }
}

}  // namespace callbackmanager::internal
