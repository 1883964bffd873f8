// A thread waiting for the lock that receives signals (from a handler
// installed without SA_RESTART) keeps waiting, touches nothing, and
// completes once the lock is free.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/RegistryFixture.h"
#include "support/Watchdog.h"

namespace testsupport {
namespace {

std::atomic<int> g_signals{0};
void onSignal(int) {
  g_signals.fetch_add(1);
}

TEST_F(RegistryTest, WaitInterruptedBySignalsResumesAndCompletes) {
  const Watchdog watchdog("the interrupted wait", std::chrono::seconds(10));
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // The holder blocks inside its log call, with the lock held.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  setLogHook([&] {
    if (first.exchange(false)) {
      holding.set_value();
      released.wait();
    }
  });
  std::thread holder([&] { EXPECT_EQ(manager.removeClient(-5), -1); });
  holding.get_future().wait();

  std::atomic<bool> done{false};
  std::promise<pthread_t> waiterId;
  std::thread waiter([&] {
    waiterId.set_value(pthread_self());
    EXPECT_EQ(manager.addClient(5, makeProbe()), 0);
    done = true;
  });
  const pthread_t id = waiterId.get_future().get();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pthread_kill(id, SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);  // still waiting for the lock
  EXPECT_GT(g_signals.load(), 0);

  release.set_value();
  holder.join();
  waiter.join();
  setLogHook({});
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(done);
  EXPECT_EQ(manager.removeClient(5), 0);  // registered exactly once
  takeLines();
}

}  // namespace
}  // namespace testsupport
