// A test interface object that reports its own teardown.
#ifndef CALLBACKMANAGER_TESTS_PROBE_H
#define CALLBACKMANAGER_TESTS_PROBE_H

#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <functional>
#include <utility>

namespace testsupport {

// Counts teardowns of the probes that share it.
struct Teardowns {
  std::atomic<int> count{0};
};

class Probe : public android::IInterface {
 public:
  explicit Probe(Teardowns* teardowns = nullptr, std::function<void()> onTeardown = {})
      : teardowns_(teardowns), onTeardown_(std::move(onTeardown)) {}

 protected:
  ~Probe() override {
    if (onTeardown_) onTeardown_();
    if (teardowns_ != nullptr) teardowns_->count.fetch_add(1);
  }

 private:
  Teardowns* teardowns_;
  std::function<void()> onTeardown_;
};

using Handle = android::sp<android::IInterface>;

// A new probe on the heap, held by one handle.
inline android::sp<Probe> makeProbe(Teardowns* teardowns = nullptr,
                                    std::function<void()> onTeardown = {}) {
  return android::sp<Probe>(new Probe(teardowns, std::move(onTeardown)));
}

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_PROBE_H
