// Scoped hold of a semaphore used as a mutual-exclusion lock.
#ifndef CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
#define CALLBACKMANAGER_SRC_SEMAPHORELOCK_H

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

#include "KeepErrno.h"

namespace callbackmanager {

// Holds off cancellation of the calling thread for its scope, and puts the
// caller's cancel state back at its end.
class NoCancel {
 public:
  NoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerState_); }
  ~NoCancel() { pthread_setcancelstate(callerState_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int callerState_ = PTHREAD_CANCEL_ENABLE;
};

// Takes the semaphore on construction and gives it back on destruction, so
// every exit from the enclosing scope, an exception included, releases it
// exactly once.
//
// While it is held the thread cannot be cancelled: a cancellation at a
// cancellation point inside would leave the call's change half made. The
// only cancellation points a call reaches under the lock are the wait
// itself and the log writes, so cancellation is held off around exactly
// those (here, and by NoCancel in the log macro) rather than for the whole
// hold: switching it costs two atomic updates of the thread's state, as
// much as the lock itself. A cancellation requested meanwhile stays pending
// and takes effect at the thread's next cancellation point after the guard.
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
    for (int spin = 0; spin < kSpins; ++spin) {
      if (sem_trywait(&sem_) == 0) return;
      relax();
    }
    const NoCancel noCancel;  // sem_wait() is a cancellation point
    while (sem_wait(&sem_) != 0) {
      // EINTR is the only failure of a valid semaphore. Anything else means
      // the manager's memory is corrupt; carrying on unlocked would be worse.
      if (errno != EINTR) std::abort();
    }
  }
  ~SemaphoreLock() { sem_post(&sem_); }  // then keepErrno_ restores errno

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
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
