// The lock guard on its own, with sem_wait() replaced in this binary so that
// it can fail the way only a corrupt semaphore makes it fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "SemaphoreLock.h"

namespace {

std::atomic<int> g_failWith{0};               // an errno for the next sem_wait(), or 0
std::atomic<bool> g_freeAfterFailure{false};  // then give the semaphore back

}  // namespace

// Fails once with g_failWith when it is set (first freeing the semaphore if
// g_freeAfterFailure says so, so that a wait that carries on does not block);
// the C library's otherwise.
extern "C" int sem_wait(sem_t* sem) {
  if (const int error = g_failWith.exchange(0); error != 0) {
    if (g_freeAfterFailure.load()) sem_post(sem);
    errno = error;
    return -1;
  }
  using Wait = int (*)(sem_t*);
  static const auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "sem_wait"));
  return real(sem);
}

namespace {

using callbackmanager::SemaphoreLock;

TEST(SemaphoreLockTest, AnInterruptedWaitIsResumed) {
  sem_t sem;
  sem_init(&sem, 0, 0);  // held, so the guard spins and then waits
  g_failWith = EINTR;
  std::thread holder([&] {
    while (g_failWith.load() != 0) std::this_thread::yield();  // the wait was interrupted
    sem_post(&sem);
  });
  bool locked = false;
  {
    const SemaphoreLock guard(sem);
    locked = true;
  }
  holder.join();
  EXPECT_TRUE(locked);
  int value = -1;
  sem_getvalue(&sem, &value);
  EXPECT_EQ(value, 1);  // given back once
}

TEST(SemaphoreLockDeathTest, AnyOtherWaitFailureAborts) {
  sem_t sem;
  sem_init(&sem, 0, 0);                      // held, so the guard reaches sem_wait()
  for (const int error : {EINVAL, EPERM}) {  // above EINTR and below it
    EXPECT_DEATH(
        {
          g_freeAfterFailure = true;
          g_failWith = error;
          const SemaphoreLock guard(sem);
        },
        "")
        << error;
  }
}

}  // namespace
