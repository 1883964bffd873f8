// A call takes and drops references only to the handlers of the clients it
// names, and a lookup only to those of the type it reads. Threads on
// disjoint keys check the exact count of their own handler after each of
// their own calls; threads sharing a type record where each handler's
// teardown runs. Run under ThreadSanitizer too.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/RegistryFixture.h"
#include "support/Watchdog.h"

namespace testsupport {
namespace {

class ReferenceIsolationTest : public RegistryTest {
 protected:
  ReferenceIsolationTest() { discardLines(true); }
  ~ReferenceIsolationTest() override { discardLines(false); }
};

long pairsOf(const std::vector<CallbackHandlerSet>& sets, const Handle& handler) {
  long count = 0;
  for (const CallbackHandlerSet& set : sets) {
    for (const auto& pair : set) count += pair.second == handler;
  }
  return count;
}

// Each thread has its own PID, objects and types; its calls patch, invalidate
// and re-resolve its own results while the other threads do the same to
// theirs. Its handler's count is always 1 (the thread's) + 1 while
// registered + its pairs in the sets it keeps.
TEST_F(ReferenceIsolationTest, DisjointThreadsSeeOnlyTheirOwnReferences) {
  constexpr int kThreads = 6, kRounds = 400;
  const Watchdog watchdog("threads on disjoint keys", std::chrono::seconds(60));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int32_t pid = 100 + t, type = 1000 + t, other = 2000 + t, base = 10000 * (t + 1);
      const Handle own = makeProbe();
      std::vector<CallbackHandlerSet> sets;
      bool registered = false;
      const auto expectCount = [&](const char* after) {
        const long expected = 1 + (registered ? 1 : 0) + pairsOf(sets, own);
        const long count = own->getStrongCount();
        if (count != expected) {
          ADD_FAILURE() << "thread " << t << " after " << after << ": count " << count
                        << ", expected " << expected;
          mismatches.fetch_add(1);
        }
      };
      const auto find = [&](int32_t eType) {
        sets.emplace_back();
        manager.findCallbackHandlers(eType, sets.back());
        expectCount("findCallbackHandlers");
      };
      for (int round = 0; round < kRounds && mismatches.load() == 0; ++round) {
        manager.addClient(pid, own);
        registered = true;
        expectCount("addClient");
        for (int32_t k = 0; k < 4; ++k) {
          manager.addCallbackObject(pid, base + k, type);
          expectCount("addCallbackObject");
        }
        manager.addCallbackObject(pid, base, other);
        find(type);  // resolved
        find(other);
        manager.addCallbackObject(pid, base + 9, type);  // pending
        expectCount("addCallbackObject");
        find(type);  // patched: the result it replaces is invalidated
        manager.removeCallbackObject(pid, base + 1, type);
        expectCount("removeCallbackObject");
        if (round % 2 == 0) {
          manager.removeClient(pid);  // retires the results that borrow it
          registered = false;
          expectCount("removeClient");
          find(type);                   // finds it missing
          manager.addClient(pid, own);  // retires those
          registered = true;
          expectCount("addClient");
          find(type);
        }
        if (round % 3 == 0) sets.clear();
        expectCount("clearing its sets");
        manager.retireClient(pid);
        registered = false;
        expectCount("retireClient");
        find(type);  // nothing listed
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Removers each own a client on a type that readers keep looking up; the
// registry holds the only reference to each handler, and removers never look
// the type up. A handler's teardown runs in the thread that removed its
// client, or in a reader that was still filling from a result naming it,
// never in another remover.
TEST_F(ReferenceIsolationTest, ATeardownRunsInItsRemoverOrInAReaderOfItsType) {
  constexpr int kRemovers = 4, kReaders = 3, kRounds = 300;
  constexpr int32_t kType = 7;
  const Watchdog watchdog("threads sharing a type", std::chrono::seconds(60));
  std::mutex readersMutex;
  std::set<std::thread::id> readerIds;
  std::atomic<bool> stop{false};
  std::atomic<int> misplaced{0}, teardowns{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      {
        std::lock_guard<std::mutex> hold(readersMutex);
        readerIds.insert(std::this_thread::get_id());
      }
      while (!stop.load()) {
        CallbackHandlerSet found;
        manager.findCallbackHandlers(kType, found);
      }
    });
  }
  // A stable client keeps the type listed throughout.
  manager.addClient(1, makeProbe());
  manager.addCallbackObject(1, 1, kType);
  std::vector<std::thread> removers;
  for (int w = 0; w < kRemovers; ++w) {
    removers.emplace_back([&, w] {
      const int32_t pid = 10 + w;
      const std::thread::id self = std::this_thread::get_id();
      for (int round = 0; round < kRounds; ++round) {
        manager.addClient(pid, makeProbe(nullptr, [&, self] {
                            teardowns.fetch_add(1);
                            if (std::this_thread::get_id() == self) return;
                            std::lock_guard<std::mutex> hold(readersMutex);
                            if (readerIds.count(std::this_thread::get_id()) == 0)
                              misplaced.fetch_add(1);
                          }));
        for (int32_t k = 0; k < 3; ++k) manager.addCallbackObject(pid, 100 * pid + k, kType);
        std::this_thread::yield();  // for the readers to resolve the type with it
        if (round % 2 == 0) {
          manager.removeCallbackObject(pid, 100 * pid, kType);  // a pending change
          manager.removeClient(pid);
          manager.retireClient(pid);
        } else {
          manager.retireClient(pid);
        }
      }
    });
  }
  for (std::thread& remover : removers) remover.join();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(teardowns.load(), kRemovers * kRounds);
  EXPECT_EQ(misplaced.load(), 0) << "teardowns run in another client's remover";
}

}  // namespace
}  // namespace testsupport
