// Many threads running random operations of all six methods and the state
// view, over keys they
// share and keys of their own. Checks that each thread's own keys behave as
// if it were alone, that every answer about shared keys is one that some
// order of the calls allows, that the lock still keeps callers apart at the
// end, that no reference is lost or leaked, and that every object is torn
// down exactly once. Run it under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/LockHolder.h"
#include "support/RegistryFixture.h"
#include "support/Watchdog.h"

namespace testsupport {
namespace {

using ::testing::AnyOf;

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 20000;
constexpr int kSharedPids = 4, kSharedIds = 16, kSharedTypes = 4, kOwnIds = 8;

class StressTest : public RegistryTest {
 protected:
  StressTest() { discardLines(true); }
  ~StressTest() override { discardLines(false); }

  // Objects the test holds one reference to, until the end.
  Handle newProbe() {
    std::lock_guard<std::mutex> hold(poolMutex);
    pool.push_back(makeProbe(&teardowns));
    inPool.insert(pool.back().get());
    return pool.back();
  }

  // Whether `handler` is null or one of the pool's objects, still alive: the
  // pool's reference and the caller's.
  bool validHandler(const Handle& handler) {
    if (handler == nullptr) return true;
    std::lock_guard<std::mutex> hold(poolMutex);
    return inPool.count(handler.get()) != 0 && handler->getStrongCount() >= 2;
  }

  // What any order of the calls allows a lookup of a shared type to find:
  // IDs ascending without repeats, among the shared IDs, each with a valid
  // handler.
  void expectPossible(const CallbackHandlerSet& found) {
    int32_t previous = 0;
    for (const auto& [id, handler] : found) {
      EXPECT_GT(id, previous);
      EXPECT_LE(id, kSharedIds);
      EXPECT_TRUE(validHandler(handler)) << "pair " << id;
      previous = id;
    }
  }

  // One thread's work. Shared keys are raced on, so each answer about them
  // is checked against what the call promises whatever the other threads
  // did; the thread's own PID, IDs and type are touched by no one else, so
  // every answer about them is checked against what the thread did.
  void worker(int t, unsigned seed) {
    std::mt19937 rng(seed);
    auto roll = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const int32_t ownPid = 1000 + t, ownType = 100 + t;
    auto ownId = [t](int k) { return 10000 * (t + 1) + k; };
    Handle ownHandler;  // null while unregistered
    bool registered = false;
    std::set<int32_t> subscribed;

    for (int i = 0; i < kOpsPerThread; ++i) {
      const int32_t pid = 1 + roll(kSharedPids), id = 1 + roll(kSharedIds),
                    type = 1 + roll(kSharedTypes);
      switch (roll(14)) {
        case 0: EXPECT_EQ(manager.addClient(pid, roll(4) == 0 ? Handle() : newProbe()), 0); break;
        case 1: EXPECT_THAT(manager.removeClient(pid), AnyOf(0, -1)); break;
        case 2: EXPECT_THAT(manager.addCallbackObject(pid, id, type), AnyOf(0, -1)); break;
        case 3: EXPECT_THAT(manager.removeCallbackObject(pid, id, type), AnyOf(0, -1)); break;
        case 4: {
          CallbackHandlerSet found;
          if (roll(2) == 0) {
            EXPECT_EQ(manager.findCallbackHandlers(type, found), 0);
          } else {  // a visit pairs as a lookup does
            const int32_t visited = manager.visitCallbackHandlers(
                type, [&](const CallbackTarget& t) { found.emplace(t.objectId, t.handler); });
            EXPECT_EQ(static_cast<std::size_t>(visited), found.size());
          }
          expectPossible(found);
          break;
        }
        case 5: {
          // 0 with a live pool object, or -1 with the handle untouched
          // (null) or set to a registered null handler.
          Handle handler;
          const int32_t status = manager.getCallbackHandler(id, handler);
          EXPECT_THAT(status, AnyOf(0, -1));
          EXPECT_EQ(status == 0, handler != nullptr);
          EXPECT_TRUE(validHandler(handler));
          break;
        }
        case 6:  // own registration toggles
          if (registered) {
            EXPECT_EQ(manager.removeClient(ownPid), 0);
            ownHandler.clear();
          } else {
            ownHandler = newProbe();
            EXPECT_EQ(manager.addClient(ownPid, ownHandler), 0);
          }
          registered = !registered;
          break;
        case 7:
        case 8: {
          const int32_t own = ownId(roll(kOwnIds));
          EXPECT_EQ(manager.addCallbackObject(ownPid, own, ownType), registered ? 0 : -1);
          if (registered) subscribed.insert(own);
          break;
        }
        case 9: {
          const int32_t own = ownId(roll(kOwnIds));
          EXPECT_EQ(manager.removeCallbackObject(ownPid, own, ownType), registered ? 0 : -1);
          if (registered) subscribed.erase(own);
          break;
        }
        case 10: {
          CallbackHandlerSet found;
          EXPECT_EQ(manager.findCallbackHandlers(ownType, found), 0);
          std::set<int32_t> ids;
          for (const auto& [foundId, handler] : found) {
            ids.insert(foundId);
            EXPECT_EQ(handler, ownHandler);
          }
          EXPECT_EQ(ids, registered ? subscribed : std::set<int32_t>{});
          break;
        }
        case 11: {  // the state view of a shared PID: any answer some order allows
          Handle handler;
          const int32_t status = manager.getClientHandler(pid, handler);
          EXPECT_THAT(status, AnyOf(0, -1));
          EXPECT_TRUE(status == 0 || handler == nullptr);
          EXPECT_TRUE(validHandler(handler));
          std::vector<CallbackSubscription> subscriptions;
          EXPECT_GE(manager.getSubscriptions(pid, subscriptions), -1);
          EXPECT_LE(manager.getCounts().clients, static_cast<std::size_t>(kSharedPids + kThreads));
          break;
        }
        case 12: {  // the state view of the thread's own PID
          Handle handler;
          EXPECT_EQ(manager.hasClient(ownPid), registered);
          EXPECT_EQ(manager.getClientHandler(ownPid, handler), registered ? 0 : -1);
          EXPECT_EQ(handler, ownHandler);
          break;
        }
        default: {
          const int32_t own = ownId(roll(kOwnIds));
          Handle handler;
          const bool reachable = registered && subscribed.count(own) != 0;
          EXPECT_EQ(manager.getCallbackHandler(own, handler), reachable ? 0 : -1);
          EXPECT_EQ(handler, reachable ? ownHandler : Handle());
          break;
        }
      }
    }
  }

  Teardowns teardowns;
  std::mutex poolMutex;
  std::vector<Handle> pool;
  std::set<const android::IInterface*> inPool;
};

TEST_F(StressTest, RandomOperationsFromManyThreadsKeepEveryInvariant) {
  const Watchdog watchdog("the stress run", std::chrono::seconds(90));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] { worker(t, 1234u + static_cast<unsigned>(t)); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(keepsASecondCallerOut(manager, 777)) << "the lock lets two callers in";

  // Unregister everything: the test's pool is then every object's only holder.
  for (int32_t pid = 1; pid <= kSharedPids; ++pid) manager.removeClient(pid);
  for (int t = 0; t < kThreads; ++t) manager.removeClient(1000 + t);
  for (const Handle& object : pool) EXPECT_EQ(object->getStrongCount(), 1);
  EXPECT_EQ(teardowns.count, 0);

  const int created = static_cast<int>(pool.size());
  pool.clear();
  EXPECT_EQ(teardowns.count, created);
}

}  // namespace
}  // namespace testsupport
