// Every method under allocation failure: the exception reaches the caller,
// the lock is free afterwards, and the state is what the method promises.
#include <chrono>
#include <functional>
#include <future>
#include <new>

#include "support/FailingAllocator.h"
#include "support/RegistryFixture.h"

namespace testsupport {
namespace {

using OutOfMemoryTest = RegistryTest;

// Runs `call` with its k-th allocation failing, for k = 1, 2, ... until the
// call succeeds; after each failure runs `check`. Returns the number of
// failure points tried.
int forEachFailurePoint(const std::function<void()>& call, const std::function<void()>& check) {
  for (int k = 1;; ++k) {
    failAllocation(k);
    try {
      call();
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(disarmAllocationFailure());
      check();
      continue;
    }
    const bool fired = disarmAllocationFailure();
    EXPECT_FALSE(fired);
    return k - 1;
  }
}

// True if another thread can take the manager's lock within a few seconds.
bool lockIsFree(CallbackManager& manager) {
  auto other = std::async(std::launch::async, [&manager] { return manager.removeClient(-999); });
  return other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST_F(OutOfMemoryTest, AddClientLeavesTheTableAndTheHandlerAsTheyWere) {
  Handle handler = makeProbe();
  const int points = forEachFailurePoint(
      [&] { manager.addClient(4, handler); },
      [&] {
        EXPECT_EQ(handler->getStrongCount(), 1);  // the call's copy was released
        ASSERT_TRUE(lockIsFree(manager));
        EXPECT_EQ(manager.removeClient(4), -1);  // not registered
      });
  EXPECT_GE(points, 1);
  EXPECT_EQ(handler->getStrongCount(), 2);
  EXPECT_EQ(manager.removeClient(4), 0);
}

}  // namespace
}  // namespace testsupport
