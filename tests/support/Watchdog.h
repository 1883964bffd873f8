// Turns a hang into a prompt failure: unless the watchdog is destroyed
// within `limit`, it reports `what` and aborts the test binary. For tests
// whose fault would be a deadlock.
#ifndef CALLBACKMANAGER_TESTS_WATCHDOG_H
#define CALLBACKMANAGER_TESTS_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (wake_.wait_for(hold, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "Watchdog: %s did not finish within %lld s (a deadlock?)\n", what_.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is initialised
};

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_WATCHDOG_H
