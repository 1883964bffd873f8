// Every method under allocation failure: the exception reaches the caller,
// the lock is free afterwards, and the state is what the method promises.
// Then a lookup stopped at an allocation after the lock, while other calls
// change what it reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/FailingAllocator.h"
#include "support/RegistryFixture.h"

namespace testsupport {
namespace {

using OutOfMemoryTest = RegistryTest;

// Runs `call` with its k-th allocation failing, for k = 1, 2, ... until the
// call succeeds; after each failure checks that the caller's errno survived
// (the failing allocation sets ENOMEM) and runs `check`. `prepare` runs
// before each try, with allocation working. Returns the number of failure
// points tried.
int forEachFailurePoint(
    const std::function<void()>& call, const std::function<void()>& check,
    const std::function<void()>& prepare = [] {}) {
  constexpr int kCallerErrno = EDOM;
  for (int k = 1;; ++k) {
    prepare();
    failAllocation(k);
    errno = kCallerErrno;
    try {
      call();
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(errno, kCallerErrno) << "failure point " << k;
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
  const bool done = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  takeLines();  // the refusal's error line
  return done;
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

TEST_F(OutOfMemoryTest, AddCallbackObjectChangesNothingWhenItFails) {
  registerClient(1);
  ASSERT_EQ(manager.addCallbackObject(1, 10, 5), 0);
  // A new binding on an existing list, then a new binding on a new list.
  for (int32_t type : {5, 6}) {
    const int32_t id = 20 + type;
    const Observed before = observe({5, 6}, {10, id});
    Observed after = before;
    after.lists[type].push_back(id);
    std::sort(after.lists[type].begin(), after.lists[type].end());
    const int points = forEachFailurePoint([&] { manager.addCallbackObject(1, id, type); },
                                           [&] {
                                             ASSERT_TRUE(lockIsFree(manager));
                                             EXPECT_EQ(observe({5, 6}, {10, id}), before);
                                           });
    EXPECT_GE(points, 3);  // the list entry, the index entry, the binding
    after.bindings[id] = 1;
    EXPECT_EQ(observe({5, 6}, {10, id}), after);
  }
}

TEST_F(OutOfMemoryTest, FindCallbackHandlersKeepsThePairsAddedBeforeTheFailure) {
  Handle a = registerClient(1);
  const int32_t ids[] = {-5, 0, 3, 8};
  for (int32_t id : ids) manager.addCallbackObject(1, id, 5);
  const Observed before = observe({5}, {-5, 0, 3, 8});
  const int countBefore = a->getStrongCount();

  CallbackHandlerSet found;
  std::size_t longestPrefix = 0;
  const int points = forEachFailurePoint(
      [&] {
        found.clear();
        manager.findCallbackHandlers(5, found);
      },
      [&] {
        ASSERT_TRUE(lockIsFree(manager));
        // What was inserted before the failure stays: the first pairs of the
        // answer, in order, each holding one reference; nothing else holds one.
        size_t i = 0;
        for (const auto& [id, handler] : found) {
          EXPECT_EQ(id, ids[i++]);
          EXPECT_EQ(handler, a);
        }
        EXPECT_GE(found.size(), longestPrefix);
        longestPrefix = found.size();
        EXPECT_EQ(a->getStrongCount(), countBefore + static_cast<int>(found.size()));
        EXPECT_EQ(observe({5}, {-5, 0, 3, 8}), before);
      });
  EXPECT_GE(points, 4);          // at least one per pair
  EXPECT_EQ(longestPrefix, 3u);  // a failure on the last pair kept the other three
  EXPECT_EQ(found.size(), 4u);
}

// The same over a larger answer of many clients in turn, with the type's
// resolved list made afresh for each try (changes to more objects than a
// resolved list takes in retire it), so that every allocation of building it
// fails too, under the lock, as well as the insertions after it.
TEST_F(OutOfMemoryTest, FindCallbackHandlersOverManyClientsKeepsThePairsAddedBeforeTheFailure) {
  constexpr int32_t kClients = 40;
  constexpr int32_t kPairs = 130;
  std::vector<Handle> handlers;
  for (int32_t pid = 0; pid < kClients; ++pid) handlers.push_back(registerClient(pid));
  CallbackHandlerSet answer;
  for (int32_t id = 0; id < kPairs; ++id) {
    manager.addCallbackObject(id % kClients, 2 * id, 5);
    manager.addCallbackObject(id % kClients, 2 * id + 1, 6);  // between the listed IDs
    answer.emplace(2 * id, handlers[static_cast<std::size_t>(id % kClients)]);
  }
  const auto count = [&](const CallbackHandlerSet& set, const Handle& h) {
    return static_cast<int>(
        std::count_if(set.begin(), set.end(), [&](const auto& pair) { return pair.second == h; }));
  };
  std::vector<int> countBefore;  // the registry's, the fixture's and `answer`'s
  for (const Handle& h : handlers) countBefore.push_back(h->getStrongCount());

  CallbackHandlerSet found;
  const auto invalidateType = [&] {
    for (int32_t id = 100000; id < 100009; ++id) {
      ASSERT_EQ(manager.addCallbackObject(0, id, 5), 0);
      ASSERT_EQ(manager.removeCallbackObject(0, id, 5), 0);
    }
  };
  int failedBuilds = 0;
  const int points = forEachFailurePoint(
      [&] {
        found.clear();
        manager.findCallbackHandlers(5, found);
      },
      [&] {
        ASSERT_TRUE(lockIsFree(manager));
        if (found.empty()) ++failedBuilds;
        // The pairs inserted before the failure are the answer's first ones;
        // apart from them, nothing the call took still holds a reference.
        EXPECT_TRUE(std::equal(found.begin(), found.end(), answer.begin()));
        for (std::size_t k = 0; k < handlers.size(); ++k) {
          EXPECT_EQ(handlers[k]->getStrongCount(), countBefore[k] + count(found, handlers[k]))
              << "client " << k << " after a failure with " << found.size() << " pairs";
        }
      },
      invalidateType);
  EXPECT_GE(points, kPairs + 2);  // every insertion, and the build under the lock
  EXPECT_GE(failedBuilds, 3);     // the list, its arrays, its index entries
  EXPECT_EQ(found, answer);
  // A failed build left nothing behind that a later lookup would trip on.
  CallbackHandlerSet again;
  manager.findCallbackHandlers(5, again);
  EXPECT_EQ(again, answer);
}

// An object that stays on other lists when its binding goes is filed as
// Orphaned first: should that fail, the withdrawal changes nothing. Binding
// it again files its entries under the new PID first: should that fail, the
// call leaves nothing behind, and once it succeeds, retiring the new client
// finds every list the object is on.
TEST_F(OutOfMemoryTest, OrphaningAndAdoptingAnObjectChangeNothingWhenTheyFail) {
  registerClient(1);
  registerClient(2);
  for (int32_t type : {5, 6, 7}) manager.addCallbackObject(1, 10, type);
  const Observed bound = observe({5, 6, 7}, {10});
  int points = forEachFailurePoint([&] { manager.removeCallbackObject(1, 10, 5); },
                                   [&] {
                                     ASSERT_TRUE(lockIsFree(manager));
                                     EXPECT_EQ(observe({5, 6, 7}, {10}), bound);
                                   });
  EXPECT_GE(points, 2);  // one entry a list left
  takeLines();

  points = forEachFailurePoint([&] { manager.addCallbackObject(2, 10, 8); },
                               [&] {
                                 ASSERT_TRUE(lockIsFree(manager));
                                 // Still Orphaned, or bound by a call that
                                 // failed only at the new list.
                                 CallbackHandlerSet found;
                                 manager.findCallbackHandlers(6, found);
                                 if (!found.empty()) {
                                   EXPECT_EQ(found, (CallbackHandlerSet{{10, clients[2]}}));
                                 }
                                 takeLines();
                               });
  EXPECT_GE(points, 3);
  EXPECT_EQ(manager.retireClient(2), 3);  // 10 under 6, 7 and 8
  CallbackHandlerSet found;
  for (int32_t type : {5, 6, 7, 8}) manager.findCallbackHandlers(type, found);
  EXPECT_TRUE(found.empty());
  takeLines();
}

// The other methods allocate nothing, so no failure point exists for them,
// also when they invalidate resolved lists that lookups made. (Paths that log
// are left out: this binary's log capture allocates.)
TEST_F(OutOfMemoryTest, RemovalsRetirementsAndSingleLookupsAllocateNothing) {
  registerClient(1);
  const Handle second = registerClient(2);
  for (int32_t id : {7, 8, 9}) manager.addCallbackObject(1, id, 5);
  manager.addCallbackObject(2, 9, 6);  // bound to 1, listed under 6 too
  manager.addCallbackObject(2, 20, 6);
  const auto lookUp = [&] {
    CallbackHandlerSet found;
    manager.findCallbackHandlers(5, found);
    manager.findCallbackHandlers(6, found);
    takeLines();
  };
  Handle handler;
  const std::function<void()> calls[] = {
      [&] { manager.getCallbackHandler(7, handler); },
      [&] { manager.removeCallbackObject(1, 7, 5); },
      [&] { manager.removeCallbackObject(2, 20, 6); },  // on no other list
      [&] { EXPECT_EQ(manager.retireClient(2, handler), -1); },
      [&] { EXPECT_EQ(manager.retireClient(2, second), 0); },
      [&] { EXPECT_TRUE(manager.hasClient(1)); },
      [&] { EXPECT_EQ(manager.getClientHandler(1, handler), 0); },
      [&] { EXPECT_EQ(manager.getCounts().subscriptions, 3u); },
      [&] { manager.removeClient(1); },
      [&] { EXPECT_EQ(manager.retireClient(1), 3); },  // 8 and 9 under 5, 9 under 6
  };
  for (const auto& call : calls) {
    EXPECT_EQ(forEachFailurePoint(
                  call, [] {}, lookUp),
              0);
  }
  takeLines();
}

// A visit of a type whose targets are resolved allocates nothing, however
// many targets it has, nor does one of a type nobody subscribes to.
TEST_F(OutOfMemoryTest, SteadyVisitsAllocateNothing) {
  registerClient(1);
  registerClient(2);
  for (int32_t id = 0; id < 1000; ++id) manager.addCallbackObject(1 + id % 2, id, 5);
  int32_t sum = 0;
  const auto visit = [&] {
    EXPECT_EQ(manager.visitCallbackHandlers(5, [&](const CallbackTarget& t) { sum += t.pid; }),
              1000);
    EXPECT_EQ(manager.visitCallbackHandlers(6, [&](const CallbackTarget& t) { sum += t.pid; }), 0);
  };
  visit();  // resolves the type's targets once
  EXPECT_EQ(forEachFailurePoint(
                visit, [] {}, [] {}),
            0);
  EXPECT_EQ(sum, 1500 * 2);
  expectNoLog();
}

// A thread's first visit makes the thread's read slot: should that fail, the
// visit throws having called nothing, and the thread still ends cleanly; a
// later visit on it makes the slot.
TEST_F(OutOfMemoryTest, AThreadsFirstVisitThatCannotMakeItsSlotThrowsAndTheThreadEndsCleanly) {
  registerClient(1);
  manager.addCallbackObject(1, 10, 5);
  EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
  for (const bool visitAgain : {false, true}) {
    std::thread([&] {
      int calls = 0;
      bool threw = false;
      failAllocation(1);
      try {
        manager.visitCallbackHandlers(5, [&](const CallbackTarget&) { ++calls; });
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_TRUE(disarmAllocationFailure());
      EXPECT_TRUE(threw);
      EXPECT_EQ(calls, 0);
      if (visitAgain) {
        EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
      }
    }).join();
  }
  EXPECT_TRUE(lockIsFree(manager));
  expectNoLog();
}

// The state view's copies: a failure leaves the caller's vector as it was,
// and a dump writes nothing and says so.
TEST_F(OutOfMemoryTest, TheStateViewsCopiesFailWithoutAPartialResult) {
  registerClient(1);
  for (int32_t id = 0; id < 40; ++id) manager.addCallbackObject(1, id, id % 3);
  manager.removeCallbackObject(1, 0, 0);
  manager.addCallbackObject(1, 0, 1);
  std::vector<CallbackSubscription> found{{-1, -1, false}};
  const int subscriptionPoints = forEachFailurePoint([&] { manager.getSubscriptions(1, found); },
                                                     [&] { EXPECT_EQ(found.size(), 1u); });
  EXPECT_GE(subscriptionPoints, 2);  // the copy under the lock, the caller's vector
  EXPECT_EQ(found.size(), 41u);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
  char byte;
  int failures = 0;
  for (std::size_t k = 1;; ++k) {
    failAllocation(k);
    const int32_t status = manager.dump(pipeFds[1]);
    const bool fired = disarmAllocationFailure();
    if (!fired) {
      EXPECT_EQ(status, 0);
      break;
    }
    ++failures;
    EXPECT_EQ(status, -ENOMEM) << "failure point " << k;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), -1) << "written after failure point " << k;
  }
  EXPECT_GE(failures, 4);
  close(pipeFds[0]);
  close(pipeFds[1]);

  // The text form: -ENOMEM with the caller's string as it was.
  std::string text = "kept";
  int textFailures = 0;
  for (std::size_t k = 1;; ++k) {
    failAllocation(k);
    const int32_t status = manager.dump(text);
    const bool fired = disarmAllocationFailure();
    if (!fired) {
      EXPECT_EQ(status, 0);
      break;
    }
    ++textFailures;
    EXPECT_EQ(status, -ENOMEM) << "failure point " << k;
    EXPECT_EQ(text, "kept") << "failure point " << k;
  }
  EXPECT_GE(textFailures, 4);
  EXPECT_EQ(text.rfind("kept", 0), 0u);
  EXPECT_GT(text.size(), 4u);
  takeLines();
}

// A lookup fills the caller's set after giving the lock back; it is stopped
// at the set's first allocation. The client's last subscription goes
// meanwhile, and the invalidated result that the lookup still reads keeps the
// client's record: the client is still known, with no subscriptions.
using PausedLookupTest = RegistryTest;

TEST_F(PausedLookupTest, AClientWhoseLastSubscriptionGoesMeanwhileIsStillKnown) {
  Handle a = registerClient(1);
  manager.addCallbackObject(1, 5, 7);
  // Resolved now, the type's next lookup allocates nothing under the lock.
  CallbackHandlerSet found;
  manager.findCallbackHandlers(7, found);
  found.clear();

  std::promise<void> filling, resume;
  std::thread reader([&] {
    beforeAllocation(1, [&] {
      filling.set_value();
      resume.get_future().wait();
    });
    manager.findCallbackHandlers(7, found);
  });
  const bool stopped =
      filling.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped);
  if (stopped) {
    EXPECT_EQ(manager.removeCallbackObject(1, 5, 7), 0);
    std::vector<CallbackSubscription> subscriptions;
    EXPECT_EQ(manager.getSubscriptions(1, subscriptions), 0);
    EXPECT_TRUE(subscriptions.empty());
  }
  resume.set_value();
  reader.join();
  EXPECT_EQ(found, (CallbackHandlerSet{{5, a}}));
  std::vector<CallbackSubscription> subscriptions;
  EXPECT_EQ(manager.getSubscriptions(1, subscriptions), 0);  // the record gone with the result
  expectNoLog();
}

// A lookup still filling from a result that visits once read, posted and
// let go of since: a removal meanwhile leaves the handler to that lookup,
// which drops it as it ends.
TEST_F(PausedLookupTest, AResultVisitsLetGoOfKeepsAHandlerForTheLookupFillingFromIt) {
  Teardowns teardowns;
  manager.addClient(1, makeProbe(&teardowns));  // the registry's is the only reference
  manager.addCallbackObject(1, 5, 7);
  EXPECT_EQ(manager.visitCallbackHandlers(7, [](const CallbackTarget&) {}), 1);  // posted
  // Writes nobody visits: the type is posted again four times, then left
  // down, its result current with a change pending.
  for (int32_t k = 0; k < 5; ++k) {
    manager.addCallbackObject(1, 100 + k, 7);
    if (k < 4) manager.removeCallbackObject(1, 100 + k, 7);
  }
  // A removal that waits lets go of every result visits held.
  registerClient(5);
  manager.addCallbackObject(5, 50, 9);
  EXPECT_EQ(manager.visitCallbackHandlers(9, [](const CallbackTarget&) {}), 1);
  EXPECT_EQ(manager.removeClient(5), 0);

  CallbackHandlerSet found;
  std::promise<void> filling, resume;
  std::thread reader([&] {
    beforeAllocation(1, [&] {
      filling.set_value();
      resume.get_future().wait();
    });
    manager.findCallbackHandlers(7, found);
  });
  const bool stopped =
      filling.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped);
  if (stopped) {
    EXPECT_EQ(manager.removeClient(1), 0);
    EXPECT_EQ(teardowns.count, 0);  // the lookup still reads it
  }
  resume.set_value();
  reader.join();
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(teardowns.count, 0);  // the set's references keep it
  found.clear();
  EXPECT_EQ(teardowns.count, 1);
  takeLines();
}

}  // namespace
}  // namespace testsupport
