// Scoped hold of a semaphore used as a mutual-exclusion lock.
#ifndef CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
#define CALLBACKMANAGER_SRC_SEMAPHORELOCK_H

#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

namespace callbackmanager {

// Takes the semaphore on construction and gives it back on destruction, so
// every exit from the enclosing scope, an exception included, releases it
// exactly once. A wait interrupted by a signal is simply resumed.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(sem_t& sem) : sem_(sem) {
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
  sem_t& sem_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_SRC_SEMAPHORELOCK_H
