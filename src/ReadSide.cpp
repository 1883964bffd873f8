#include "ReadSide.h"

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>

#include "SemaphoreLock.h"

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
  for (ReaderSlot* slot = slots.load(std::memory_order_seq_cst); slot != nullptr;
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

// Registered as the library loads, before any thread can hold the mutex.
[[maybe_unused]] const int forkHandlers =
    pthread_atfork(beforeFork, afterForkParent, afterForkChild);

}  // namespace

ReaderSlot* ReadSection::acquireSlot() {
  static_cast<void>(&holder);  // registers the holder's destructor for this thread
  const std::lock_guard<std::mutex> hold(slotsLock);
  for (ReaderSlot* slot = slots.load(std::memory_order_seq_cst); slot != nullptr;
       slot = slot->next) {
    bool free = false;
    if (slot->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return ownSlot = slot;
    }
  }
  auto* const slot = new ReaderSlot;
  // Sequentially consistent, as the announcements: a scan that misses a
  // new slot then comes before its first announcement.
  slot->next = slots.load(std::memory_order_relaxed);
  slots.store(slot, std::memory_order_seq_cst);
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

namespace {

void* claimed(void* owner) noexcept {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(owner) | 1);
}

}  // namespace

void ReadSection::drainDeferred(ReaderSlot& slot, const Drain& drain) noexcept {
  // A teardown run by a drain may visit and defer again: the loop below
  // drains that too, rather than a nested call.
  if (slot.draining) return;
  slot.draining = true;
  for (bool found = true; found;) {
    found = false;
    slot.deferredCount = 0;
    for (auto& entry : slot.deferred) {
      void* recorded = entry.load(std::memory_order_acquire);
      if (recorded == nullptr) continue;
      found = true;
      const uint64_t bound = waitForReaders();
      // A registry destroyed meanwhile has cleared the entry, and is gone.
      if (!entry.compare_exchange_strong(recorded, claimed(recorded), std::memory_order_acq_rel)) {
        continue;
      }
      void* const released = drain.release(recorded, bound);
      entry.store(nullptr, std::memory_order_release);
      drain.free(released);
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
  for (ReaderSlot* slot = slots.load(std::memory_order_seq_cst); slot != nullptr;
       slot = slot->next) {
    const uint64_t state = slot->state.load(std::memory_order_seq_cst);
    if ((state & 1) != 0 && (state >> 1) < bound) bound = state >> 1;
  }
  return bound;
}

uint64_t waitForReaders() noexcept {
  // The backing off sleeps, a cancellation point: the wait belongs to a call
  // whose change is made, and a cancellation could not unwind from here.
  const callbackmanager::NoCancel noCancel;
  const uint64_t bound = epoch.value.fetch_add(1, std::memory_order_seq_cst) + 1;
  for (ReaderSlot* slot = slots.load(std::memory_order_seq_cst); slot != nullptr;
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
  const callbackmanager::NoCancel noCancel;  // the backing off sleeps
  for (ReaderSlot* slot = slots.load(std::memory_order_seq_cst); slot != nullptr;
       slot = slot->next) {
    for (auto& entry : slot->deferred) {
      for (unsigned round = 0;;) {
        void* recorded = entry.load(std::memory_order_acquire);
        if (recorded == owner) {
          if (entry.compare_exchange_strong(recorded, nullptr, std::memory_order_acq_rel)) break;
        } else if (recorded == claimed(owner)) {
          backOff(round);  // its thread is letting go, under the owner's lock
        } else {
          break;
        }
      }
    }
  }
}

}  // namespace callbackmanager::internal
