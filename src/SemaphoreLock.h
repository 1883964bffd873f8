// Scoped hold of a semaphore used as a mutual-exclusion lock.
#ifndef CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
#define CALLBACKMANAGER_SRC_SEMAPHORELOCK_H

#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

namespace callbackmanager {

// Takes the semaphore on construction and gives it back on destruction, so
// every exit from the enclosing scope, an exception included, releases it
// exactly once.
//
// The lock is held for microseconds at a time, so a waiter first spins
// briefly on sem_trywait() before it sleeps in sem_wait(): a waiter that
// went to sleep at once would make every hand-over of a contended lock a
// kernel round trip and convoy the threads behind it. A wait interrupted by
// a signal is simply resumed.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(sem_t& sem) : sem_(sem) {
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
  ~SemaphoreLock() { sem_post(&sem_); }

  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

 private:
  // About 10 microseconds of trying (one try and pause costs about 27 ns on
  // the machines measured), a few times the longest hold on the event path.
  // On the benchmark's 8-thread event-path mix, 0 spins gave 1.0x the
  // one-thread throughput, 100 gave 1.3x, 400 gave 2.1x and longer spins
  // little more for the CPU they burn.
  static constexpr int kSpins = 400;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  sem_t& sem_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
