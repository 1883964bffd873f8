// ClientWatch::reap() when memory runs out: the binary replaces the global
// operator new (support/FailingAllocator.h). reap() allocates only its
// result: once before it changes anything, and again only when more clients
// have ended than that first reservation holds.
#include <callbackmanager/ClientWatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <set>
#include <vector>

#include "support/Children.h"
#include "support/FailingAllocator.h"
#include "support/Probe.h"

namespace testsupport {
namespace {

using callbackmanager::ClientWatch;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

class ClientWatchOutOfMemoryTest : public ::testing::Test {
 protected:
  // `count` clients, registered and watched, that have all been killed.
  std::vector<pid_t> endedClients(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) pids.push_back(children.spawnShared());
    for (const pid_t pid : pids) {
      registry.addClient(pid, makeProbe(&teardowns));
      EXPECT_EQ(watch.watch(pid), 0);
      children.end(pid, Children::End::kKill);
    }
    for (const pid_t pid : pids) Children::awaitEnd(pid);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  // reap() with the `k`-th allocation from now on failing.
  std::vector<int32_t> reapFailingAt(std::size_t k) {
    failAllocation(k);
    std::vector<int32_t> reaped;
    EXPECT_NO_THROW(reaped = watch.reap());
    fired = disarmAllocationFailure();
    return reaped;
  }

  Children children;
  Teardowns teardowns;
  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
  ClientWatch watch{registry};
  bool fired = false;
};

TEST_F(ClientWatchOutOfMemoryTest, AReapThatCannotAllocateItsResultChangesNothing) {
  const std::vector<pid_t> pids = endedClients(3);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  failAllocation(1);
  EXPECT_THROW(watch.reap(), std::bad_alloc);
  EXPECT_TRUE(disarmAllocationFailure());
  EXPECT_EQ(teardowns.count, 0);
  EXPECT_TRUE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), ElementsAreArray(pids));
  EXPECT_EQ(teardowns.count, 3);
}

TEST_F(ClientWatchOutOfMemoryTest, AResultThatFitsItsFirstReservationNeedsNoOther) {
  const std::vector<pid_t> pids = endedClients(10);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  EXPECT_THAT(reapFailingAt(2), ElementsAreArray(pids));
  EXPECT_FALSE(fired);
  EXPECT_EQ(teardowns.count, 10);
  EXPECT_FALSE(readable(watch.fd(), 0));
}

TEST_F(ClientWatchOutOfMemoryTest, AResultThatCannotGrowStopsEarlyAndLosesNoClient) {
  // More clients than the first reservation holds: growing the result
  // fails, so reap() returns those it took and leaves the rest watched.
  const std::vector<pid_t> pids = endedClients(70);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  const std::vector<int32_t> first = reapFailingAt(2);
  EXPECT_TRUE(fired);
  EXPECT_THAT(first, Not(IsEmpty()));
  EXPECT_LT(first.size(), pids.size());
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(teardowns.count, static_cast<int>(first.size()));
  EXPECT_TRUE(readable(watch.fd(), 0));
  const std::vector<int32_t> rest = watch.reap();
  std::vector<int32_t> all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAreArray(pids));  // each once
  EXPECT_EQ(teardowns.count, 70);
  EXPECT_FALSE(readable(watch.fd(), 0));
}

}  // namespace
}  // namespace testsupport
