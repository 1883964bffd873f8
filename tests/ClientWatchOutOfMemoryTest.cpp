// ClientWatch::reap() and admit() when memory runs out: the binary replaces
// the global operator new (support/FailingAllocator.h). reap() allocates
// only its result: once before it changes anything, and again only when
// more clients have ended than that first reservation holds (a batch of the
// kernel's, 64). admit() allocates the watch's entry and the registry's.
#include <callbackmanager/ClientWatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
  // `count` clients, registered and watched (or admitted), that have all
  // been killed.
  std::vector<pid_t> endedClients(int count, bool admitted = false) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) pids.push_back(children.spawnShared());
    for (const pid_t pid : pids) {
      if (admitted) {
        EXPECT_EQ(watch.admit(pid, makeProbe(&teardowns)), 0);
      } else {
        registry.addClient(pid, makeProbe(&teardowns));
        EXPECT_EQ(watch.watch(pid), 0);
      }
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

// Exactly a batch needs no second allocation; one client more does, and
// when that fails reap() returns the batch it took, every client of it
// retired, and leaves the rest to the next call.
TEST_F(ClientWatchOutOfMemoryTest, AResultThatCannotGrowPastABatchKeepsTheRest) {
  struct Case {
    int clients;
    bool admitted;
    std::size_t first;  // what the first reap() returns
  };
  for (const Case c :
       {Case{64, false, 64}, Case{65, false, 64}, Case{65, true, 64}, Case{129, true, 64}}) {
    SCOPED_TRACE(testing::Message() << c.clients << (c.admitted ? " admitted" : " watched"));
    teardowns.count = 0;
    const std::vector<pid_t> pids = endedClients(c.clients, c.admitted);
    ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
    const std::vector<int32_t> first = reapFailingAt(2);
    EXPECT_EQ(fired, first.size() < pids.size());
    EXPECT_EQ(first.size(), c.first);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_EQ(teardowns.count, static_cast<int>(first.size()));
    EXPECT_EQ(readable(watch.fd(), 0), first.size() < pids.size());
    for (const int32_t pid : first) EXPECT_EQ(registry.retireClient(pid), -1) << pid;
    const std::vector<int32_t> rest = watch.reap();
    std::vector<int32_t> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    std::sort(all.begin(), all.end());
    EXPECT_THAT(all, ElementsAreArray(pids));  // each once
    EXPECT_EQ(teardowns.count, c.clients);
    EXPECT_FALSE(readable(watch.fd(), 0));
    for (const pid_t pid : pids) children.wait(pid);
  }
}

// The records form by the same rules: the first reservation failing throws
// with `reaped` as it was; a later one stops early, every record appended
// naming a client retired, the rest left watched. Its records keep their
// handlers until dropped.
TEST_F(ClientWatchOutOfMemoryTest, RecordsThatCannotBeAllocatedLoseNoClient) {
  using Reaped = ClientWatch::Reaped;
  const std::vector<pid_t> pids = endedClients(70, true);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  std::vector<Reaped> records(1, Reaped{-1, Handle(), false});
  failAllocation(1);
  EXPECT_THROW(watch.reap(records), std::bad_alloc);
  EXPECT_TRUE(disarmAllocationFailure());
  EXPECT_EQ(records.size(), 1u);
  EXPECT_TRUE(readable(watch.fd(), 0));

  failAllocation(2);
  std::size_t first = 0;
  EXPECT_NO_THROW(first = watch.reap(records));
  EXPECT_TRUE(disarmAllocationFailure());
  EXPECT_EQ(first, 64u);
  ASSERT_EQ(records.size(), first + 1);
  EXPECT_TRUE(readable(watch.fd(), 0));
  EXPECT_EQ(watch.reap(records), pids.size() - first);
  std::vector<int32_t> all;
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].retired) << records[i].pid;
    all.push_back(records[i].pid);
  }
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAreArray(pids));  // each once
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_EQ(teardowns.count, 0);
  records.clear();
  EXPECT_EQ(teardowns.count, 70);
}

// Whichever allocation of admit() fails, the client ends up either admitted
// or not at all: registered and watched, or neither, its pidfd closed and
// its handler let go of. A reconnection that fails leaves the process
// unwatched, its earlier registration retired.
TEST_F(ClientWatchOutOfMemoryTest, AnAdmissionThatCannotAllocateLeavesNothingHalfDone) {
  for (const bool reconnection : {false, true}) {
    SCOPED_TRACE(reconnection ? "a reconnection" : "a first connection");
    bool sawFailure = false;
    for (std::size_t k = 1;; ++k) {
      SCOPED_TRACE(k);
      teardowns.count = 0;
      const pid_t pid = children.spawn();
      if (reconnection) {
        ASSERT_EQ(watch.admit(pid, makeProbe(&teardowns)), 0);
      }
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
      ASSERT_GE(pidfd, 0);
      Handle handler = makeProbe(&teardowns);
      int status = 1;
      failAllocation(k);
      try {
        status = watch.admit(pid, pidfd, handler);
      } catch (const std::bad_alloc&) {
      }
      fired = disarmAllocationFailure();
      handler.clear();
      if (fired) {
        sawFailure = true;
        EXPECT_EQ(status, 1);  // it threw
        EXPECT_EQ(teardowns.count, reconnection ? 2 : 1);
        EXPECT_EQ(registry.retireClient(pid), -1);
        EXPECT_EQ(watch.unwatch(pid), -ENOENT);
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(teardowns.count, reconnection ? 1 : 0);
        EXPECT_EQ(registry.retireClient(pid), 0);
        EXPECT_EQ(watch.unwatch(pid), 0);
        EXPECT_EQ(teardowns.count, reconnection ? 2 : 1);
      }
      EXPECT_FALSE(isOpen(pidfd));  // closed by the call, or by unwatch()
      children.end(pid, Children::End::kKill);
      children.wait(pid);
      if (!fired) break;
    }
    EXPECT_TRUE(sawFailure);
  }
}

}  // namespace
}  // namespace testsupport
