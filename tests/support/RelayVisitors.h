// Two threads that visit one type in relay, so that at every moment one of
// them is inside a visit, while each keeps beginning new ones: what a
// removal's wait or a write's release must get past without waiting for a
// quiet moment.
#ifndef CALLBACKMANAGER_TESTS_RELAYVISITORS_H
#define CALLBACKMANAGER_TESTS_RELAYVISITORS_H

#include <CallbackManager.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace testsupport {

class RelayVisitors {
 public:
  // Returns once both threads are visiting `eType` of `manager`.
  RelayVisitors(CallbackManager& manager, int32_t eType) {
    for (int t = 0; t < 2; ++t) {
      threads_[t] = std::thread([this, &manager, eType, t] {
        while (!stop_.load()) {
          manager.visitCallbackHandlers(eType, [&](const CallbackTarget&) {
            // Inside: leaves only once the other thread has begun a visit.
            const unsigned seen = visits_[1 - t].load();
            visits_[t].fetch_add(1);
            while (visits_[1 - t].load() == seen && !stop_.load()) std::this_thread::yield();
          });
        }
      });
    }
    while (visits_[0].load() == 0 || visits_[1].load() == 0) std::this_thread::yield();
  }
  ~RelayVisitors() { stop(); }
  RelayVisitors(const RelayVisitors&) = delete;
  RelayVisitors& operator=(const RelayVisitors&) = delete;

  // Waits until a visit begins after the call (so it reads what is posted
  // now).
  void awaitNewVisit() const {
    const unsigned before = visits_[0].load() + visits_[1].load();
    while (visits_[0].load() + visits_[1].load() < before + 2) std::this_thread::yield();
  }

  void stop() {
    stop_.store(true);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> visits_[2] = {};  // each thread's visits begun
  std::thread threads_[2];
};

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_RELAYVISITORS_H
