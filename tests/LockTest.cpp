// The lock's promises beyond mutual exclusion: the manager cannot be copied
// or moved (the semaphore must not be), a waiter behind a long hold sleeps
// instead of spinning, the caller's errno survives every call, and a thread
// cancelled during a call finishes the call's change first.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/LockHolder.h"
#include "support/RegistryFixture.h"
#include "support/Watchdog.h"

namespace testsupport {
namespace {

static_assert(!std::is_copy_constructible_v<CallbackManager> &&
                  !std::is_copy_assignable_v<CallbackManager>,
              "a copy would share the semaphore's state");
static_assert(!std::is_move_constructible_v<CallbackManager> &&
                  !std::is_move_assignable_v<CallbackManager>,
              "a move would leave a semaphore in use behind");

using namespace std::chrono_literals;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using LockTest = RegistryTest;

TEST_F(LockTest, WaiterBehindALongHoldSleepsInsteadOfSpinning) {
  const Watchdog watchdog("the long-hold test", 20s);
  LockHolder holder(manager);
  std::atomic<bool> done{false};
  double cpu = 0;
  std::thread waiter([&] {
    const double start = threadCpuSeconds();
    EXPECT_EQ(manager.addClient(5, makeProbe()), 0);
    cpu = threadCpuSeconds() - start;
    done = true;
  });
  std::this_thread::sleep_for(1s);  // the hold
  EXPECT_FALSE(done);
  holder.release();
  waiter.join();
  // The brief spin costs microseconds; spinning through the hold, a second.
  EXPECT_LT(cpu, 0.25) << "CPU seconds the waiter used during a one-second hold";
  takeLines();
}

TEST_F(LockTest, EveryCallLeavesTheCallersErrnoAlone) {
  registerClient(1);
  manager.addClient(2, Handle());
  manager.addCallbackObject(1, 7, 5);
  manager.addCallbackObject(2, 8, 5);
  // Each call, on paths that log and paths that do not.
  const std::function<void()> calls[] = {
      [&] { manager.addClient(3, makeProbe()); },
      [&] { manager.removeClient(3); },
      [&] { manager.removeClient(3); },
      [&] { manager.addCallbackObject(1, 9, 6); },
      [&] { manager.addCallbackObject(99, 9, 6); },
      [&] { manager.removeCallbackObject(1, 9, 6); },
      [&] { manager.removeCallbackObject(1, 9, 6); },
      [&] {
        CallbackHandlerSet found;
        manager.findCallbackHandlers(5, found);
      },
      [&] {
        CallbackHandlerSet found;
        manager.findCallbackHandlers(6, found);
      },
      [&] {
        Handle handler;
        manager.getCallbackHandler(7, handler);
      },
      [&] {
        Handle handler;
        manager.getCallbackHandler(8, handler);
      },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    errno = EDOM;
    calls[i]();
    EXPECT_EQ(errno, EDOM) << "call " << i;
  }
  takeLines();

  // A contended call: the waiter's tries fail with EAGAIN before it sleeps.
  const Watchdog watchdog("the contended errno test", 20s);
  LockHolder holder(manager);
  std::atomic<bool> started{false};
  int waiterErrno = 0;
  std::thread waiter([&] {
    started = true;
    errno = EDOM;
    manager.addClient(4, makeProbe());
    waiterErrno = errno;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // well past the spin
  holder.release();
  waiter.join();
  EXPECT_EQ(waiterErrno, EDOM);
  takeLines();
}

// Every call waits for the lock, the calls added beside the specified ones
// too: while another thread holds it, none of them completes.
TEST_F(LockTest, EveryCallWaitsWhileAnotherThreadHoldsTheLock) {
  const Handle first = registerClient(1);
  manager.addCallbackObject(1, 7, 5);
  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);  // a cached result for the visit
  const std::function<void()> calls[] = {
      [&] { manager.addCallbackObject(1, 8, 5, first); },
      [&] { manager.removeCallbackObject(1, 9, 6, first); },
      [&] { manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}); },
      [&] { manager.visitCallbackHandlers(6, [](const CallbackTarget&) {}); },
      [&] { manager.retireClient(2, first); },
      [&] { manager.hasClient(1); },
      [&] {
        Handle handler;
        manager.getClientHandler(1, handler);
      },
      [&] {
        std::vector<CallbackSubscription> subscriptions;
        manager.getSubscriptions(1, subscriptions);
      },
      [&] { manager.getCounts(); },
      [&] {
        std::string text;
        manager.dump(text);
      },
  };
  const Watchdog watchdog("the lock-wait test", 20s);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  {
    LockHolder holder(manager);
    for (const auto& call : calls) {
      threads.emplace_back([&] {
        call();
        ++done;
      });
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), 0);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), static_cast<int>(std::size(calls)));
  takeLines();
}

// The thread to cancel, blocked in the registry's first log line of a
// withdrawal until the test has requested its cancellation; the hook then
// reaches a cancellation point, as a real log write may.
struct Cancelled {
  CallbackManager* manager;
  std::promise<pthread_t> inLog;
  std::promise<void> cancelRequested;
  std::atomic<bool> returned{false};
  int32_t status = 7;
};

void* withdrawAndReturn(void* arg) {
  auto* c = static_cast<Cancelled*>(arg);
  c->status = c->manager->removeCallbackObject(1, 7, 5);
  c->returned = true;
  pthread_testcancel();  // the cancellation takes effect here
  return nullptr;
}

TEST_F(LockTest, CancellationDuringACallTakesEffectOnlyAfterTheChangeIsComplete) {
  const Watchdog watchdog("the cancellation test", 20s);
  registerClient(1);
  manager.addCallbackObject(1, 7, 5);
  manager.addCallbackObject(1, 7, 6);
  manager.removeCallbackObject(1, 7, 6);  // 7 is listed on 5 without a binding
  expectNoLog();

  Cancelled c;
  c.manager = &manager;
  std::shared_future<void> requested = c.cancelRequested.get_future().share();
  std::atomic<bool> first{true};
  setLogHook([&] {
    if (first.exchange(false)) {
      c.inLog.set_value(pthread_self());
      requested.wait();
      pthread_testcancel();
    }
  });
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, withdrawAndReturn, &c), 0);
  const pthread_t inLog = c.inLog.get_future().get();
  ASSERT_TRUE(pthread_equal(inLog, thread));
  ASSERT_EQ(pthread_cancel(thread), 0);
  c.cancelRequested.set_value();
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  setLogHook({});

  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(c.returned) << "cancelled inside the call";
  EXPECT_EQ(c.status, 0);
  expectLog({{kWarn, "removeCallbackObject", logtext::objectNotBound(7)}});
  // The withdrawal is complete: 7 is off the list, which is gone.
  EXPECT_EQ(observe({5}, {7}), Observed{});
}

}  // namespace
}  // namespace testsupport
