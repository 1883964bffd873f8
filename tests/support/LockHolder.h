// Holds a manager's lock from another thread for as long as a test needs:
// that thread is blocked inside a log write, which the registry makes with
// the lock held. Uses the log hook while it holds.
#ifndef CALLBACKMANAGER_TESTS_LOCKHOLDER_H
#define CALLBACKMANAGER_TESTS_LOCKHOLDER_H

#include <CallbackManager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "LogCapture.h"

namespace testsupport {

class LockHolder {
 public:
  // Returns once the lock is held.
  explicit LockHolder(CallbackManager& manager) {
    setLogHook([this] {
      if (first_.exchange(false)) {
        holding_.set_value();
        released_.wait();
      }
    });
    thread_ = std::thread([&manager] { EXPECT_EQ(manager.removeClient(kUnknownPid), -1); });
    holding_.get_future().wait();
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void release() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
      setLogHook({});
    }
  }

  // The PID whose removal holds the lock (it logs one error line).
  static constexpr int32_t kUnknownPid = -5;

 private:
  std::atomic<bool> first_{true};
  std::promise<void> holding_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

// Whether the lock keeps a second caller out while it is held: a lock given
// back once too often lets the caller through.
inline bool keepsASecondCallerOut(CallbackManager& manager, int32_t freePid) {
  LockHolder holder(manager);
  std::atomic<bool> done{false};
  std::thread second([&] {
    manager.addClient(freePid, android::sp<android::IInterface>());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool keptOut = !done;
  holder.release();
  second.join();
  manager.removeClient(freePid);
  return keptOut;
}

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_LOCKHOLDER_H
