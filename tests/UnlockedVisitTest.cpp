// Visits that take no lock: which visits take it and which do not, removals
// that wait for the visits still reading a handler (and those that cannot
// wait, inside a visit), registries destroyed with work pending, and a child
// forked while other threads visit.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/LockHolder.h"
#include "support/RegistryFixture.h"
#include "support/RelayVisitors.h"
#include "support/Watchdog.h"

// ThreadSanitizer does not let the child of a multi-threaded fork() start
// threads: there the child makes its calls from its one thread.
#if defined(__SANITIZE_THREAD__)
#define CBM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CBM_TEST_TSAN 1
#endif
#endif
#ifdef CBM_TEST_TSAN
constexpr bool kThreadsInAForkedChild = false;
#else
constexpr bool kThreadsInAForkedChild = true;
#endif

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using UnlockedVisitTest = RegistryTest;

// A registry whose client 1, registered with a probe, is the one target of
// type 5, visited once: posted, so that a removal of client 1 is one a visit
// may still read.
std::unique_ptr<CallbackManager> postedRegistry(Teardowns* teardowns,
                                                std::function<void()> onTeardown = {}) {
  auto registry = std::make_unique<CallbackManager>(CALLBACK_MANAGE_TYPE_DEFAULT);
  registry->addClient(1, makeProbe(teardowns, std::move(onTeardown)));
  registry->addCallbackObject(1, 10, 5);
  EXPECT_EQ(registry->visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
  return registry;
}

// Runs a visit of `eType` on another thread: `finished` once it has returned.
class VisitOnAThread {
 public:
  VisitOnAThread(CallbackManager& manager, int32_t eType)
      : thread_([this, &manager, eType] {
          visited_ = manager.visitCallbackHandlers(eType, [](const CallbackTarget&) {});
          done_.set_value();
        }) {}
  ~VisitOnAThread() { thread_.join(); }
  VisitOnAThread(const VisitOnAThread&) = delete;
  VisitOnAThread& operator=(const VisitOnAThread&) = delete;

  bool finishedWithin(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  int32_t visited() const { return visited_; }

 private:
  std::promise<void> done_;
  std::future<void> future_ = done_.get_future();
  int32_t visited_ = -1;
  std::thread thread_;
};

// What the type's state is when the lock is taken by another thread, and
// whether a visit of it then needs the lock.
struct LockRow {
  const char* name;
  std::function<void(CallbackManager&)> before;  // after a first visit of type 5
  bool needsLock;
  int32_t visited;  // targets of type 5 then
};

void PrintTo(const LockRow& row, std::ostream* os) {
  *os << row.name;
}

class VisitLockTest : public RegistryTest, public ::testing::WithParamInterface<LockRow> {};

TEST_P(VisitLockTest, APostedTypeIsVisitedWithoutTheLock) {
  const LockRow& row = GetParam();
  registerClient(1);
  registerClient(2);
  for (int32_t id = 0; id < 6; ++id) manager.addCallbackObject(1 + id % 2, id, 5);
  EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 6);
  row.before(manager);
  takeLines();

  LockHolder holder(manager);
  VisitOnAThread visit(manager, 5);
  if (row.needsLock) {
    EXPECT_FALSE(visit.finishedWithin(100ms));
    holder.release();
  }
  ASSERT_TRUE(visit.finishedWithin(10s));
  holder.release();
  EXPECT_EQ(visit.visited(), row.visited);
  takeLines();
}

const LockRow kLockRows[] = {
    {"VisitedBefore", [](CallbackManager&) {}, false, 6},
    // A write to a type visits read posts its next result itself.
    {"Subscribed", [](CallbackManager& m) { m.addCallbackObject(1, 40, 5); }, false, 7},
    {"Withdrawn", [](CallbackManager& m) { m.removeCallbackObject(1, 0, 5); }, false, 5},
    {"AnotherTypeChanged", [](CallbackManager& m) { m.addCallbackObject(1, 41, 6); }, false, 6},
    // Written five times with no visit between: the writes post it again
    // four times, then leave it for a visit to post.
    {"WrittenOftenUnvisited",
     [](CallbackManager& m) {
       for (int32_t k = 0; k < 5; ++k) m.addCallbackObject(1, 40 + k, 5);
     },
     true, 11},
    // A retirement allocates nothing: the next visit posts the type again.
    {"ClientRetired", [](CallbackManager& m) { m.retireClient(2); }, true, 3},
    // A result with lines to write is visited under the lock, each time.
    {"ClientRemoved",
     [](CallbackManager& m) {
       m.removeClient(2);
       m.visitCallbackHandlers(5, [](const CallbackTarget&) {});
     },
     true, 3},
};

INSTANTIATE_TEST_SUITE_P(States, VisitLockTest, ::testing::ValuesIn(kLockRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Many types visited: the board that shows them grows, taking its old
// tables down as results are, and every type stays visited without the lock.
TEST_F(UnlockedVisitTest, ManyPostedTypesAreAllVisitedWithoutTheLock) {
  registerClient(1);
  constexpr int32_t kTypes = 40;
  for (int32_t type = 0; type < kTypes; ++type) {
    manager.addCallbackObject(1, type, type);
    EXPECT_EQ(manager.visitCallbackHandlers(type, [](const CallbackTarget&) {}), 1);
  }
  LockHolder holder(manager);
  std::atomic<int32_t> visited{0};
  std::thread visitor([&] {
    for (int32_t type = 0; type < kTypes; ++type) {
      visited += manager.visitCallbackHandlers(type, [](const CallbackTarget&) {});
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (visited.load() < kTypes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(visited.load(), kTypes);
  holder.release();
  visitor.join();
  takeLines();
}

// A removal on one thread while another visits a type its client is
// subscribed to: it waits for that visit, outside the lock, and lets go of
// every reference the registry held before the call returns, so the
// handler's teardown runs on the removing thread.
struct RemovalRow {
  const char* name;
  std::function<int32_t(CallbackManager&, const Handle&)> remove;
  int32_t status;
};

void PrintTo(const RemovalRow& row, std::ostream* os) {
  *os << row.name;
}

class RemovalWaitTest : public RegistryTest, public ::testing::WithParamInterface<RemovalRow> {};

TEST_P(RemovalWaitTest, WaitsForTheVisitsStillReadingTheHandler) {
  const RemovalRow& row = GetParam();
  Teardowns teardowns;
  std::atomic<bool> returned{false};
  std::thread::id teardownThread;
  Handle handler = makeProbe(&teardowns, [&] { teardownThread = std::this_thread::get_id(); });
  manager.addClient(1, handler);
  registerClient(2);
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(2, 11, 5);
  EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 2);

  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  int32_t strongInVisit = 0;
  std::thread visitor([&] {
    bool first = true;
    manager.visitCallbackHandlers(5, [&](const CallbackTarget& target) {
      if (!first) return;
      first = false;
      inside.set_value();
      released.wait();
      strongInVisit = target.handler->getStrongCount();  // still alive to be read
    });
  });
  inside.get_future().wait();

  std::thread::id removingThread;
  int32_t status = 0;
  int32_t strongAfter = 0;
  std::thread remover([&] {
    removingThread = std::this_thread::get_id();
    const Handle own = std::move(handler);  // the last reference once the call returns
    status = row.remove(manager, own);
    strongAfter = own->getStrongCount();
    returned.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());  // still waiting for the visit
  // Writes meanwhile, which let go of what no visit reads any more, leave
  // what this visit reads alone.
  for (int32_t k = 0; k < 20; ++k) {
    manager.addCallbackObject(2, 200 + k, 5);
    manager.removeCallbackObject(2, 200 + k, 5);
  }
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(teardowns.count, 0);
  release.set_value();
  visitor.join();
  remover.join();
  EXPECT_EQ(status, row.status);
  EXPECT_GT(strongInVisit, 0);
  EXPECT_EQ(strongAfter, 1);
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(teardownThread, removingThread);

  // A visit that starts after the removal returned does not deliver it.
  std::vector<int32_t> pids;
  manager.visitCallbackHandlers(5, [&](const CallbackTarget& t) { pids.push_back(t.pid); });
  EXPECT_EQ(pids, (std::vector<int32_t>{2}));
  EXPECT_EQ(clients[2]->getStrongCount(), 2);  // the fixture's and the registry's
  takeLines();
}

const RemovalRow kRemovalRows[] = {
    {"RemoveClient", [](CallbackManager& m, const Handle&) { return m.removeClient(1); }, 0},
    {"RetireClient", [](CallbackManager& m, const Handle&) { return m.retireClient(1); }, 1},
    {"RetireClientNamingItsHandler",
     [](CallbackManager& m, const Handle& h) { return m.retireClient(1, h); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Removals, RemovalWaitTest, ::testing::ValuesIn(kRemovalRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A removal from inside a visit cannot wait (the visit on its own thread may
// read the handler): it returns at once, and the teardown runs on that
// thread when its outermost visit ends, whichever registry that visit is of.
// A registry destroyed meanwhile leaves nothing for that end to do.
struct InsideRow {
  const char* name;
  bool destroyAfterRemoval;
};

class RemovalInsideAVisitTest : public RegistryTest,
                                public ::testing::WithParamInterface<InsideRow> {};

TEST_P(RemovalInsideAVisitTest, TearsDownWhenTheOutermostVisitEnds) {
  const Watchdog watchdog("a removal inside a visit", std::chrono::seconds(30));
  Teardowns teardowns;
  std::thread::id teardownThread;
  auto other = postedRegistry(&teardowns, [&] { teardownThread = std::this_thread::get_id(); });

  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  int afterInner = -1, afterRemoval = -1;
  manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
    manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
      EXPECT_EQ(other->removeClient(1), 0);
      afterRemoval = teardowns.count;
      if (GetParam().destroyAfterRemoval) other.reset();
    });
    afterInner = teardowns.count;
  });
  EXPECT_EQ(afterRemoval, 0);
  EXPECT_EQ(afterInner, GetParam().destroyAfterRemoval ? 1 : 0);
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(teardownThread, std::this_thread::get_id());
  if (other != nullptr) {
    EXPECT_EQ(other->visitCallbackHandlers(5, [](const CallbackTarget&) {}), 0);
  }
  takeLines();
}

// Each outermost visit drains what the removals inside it deferred, however
// many visits before it did so on the same thread.
TEST_F(UnlockedVisitTest, EachOutermostVisitTearsDownWhatItsRemovalsLeft) {
  Teardowns teardowns;
  CallbackManager other(CALLBACK_MANAGE_TYPE_DEFAULT);
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  for (int32_t round = 0; round < 3; ++round) {
    other.addClient(round, makeProbe(&teardowns));
    other.addCallbackObject(round, round, 5);
    EXPECT_EQ(other.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
    manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
      EXPECT_EQ(other.removeClient(round), 0);
      EXPECT_EQ(teardowns.count, round);
    });
    EXPECT_EQ(teardowns.count, round + 1);
  }
  takeLines();
}

// Removals from several registries inside one visit: each is torn down
// when the visit ends.
TEST_F(UnlockedVisitTest, RemovalsFromSeveralRegistriesInsideOneVisitAllEndWithIt) {
  Teardowns teardowns;
  std::vector<std::unique_ptr<CallbackManager>> others;
  for (int32_t r = 0; r < 3; ++r) {
    others.push_back(postedRegistry(&teardowns));
  }
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
    // Newest first and oldest first: the thread's record keeps each once.
    for (int32_t r : {2, 0, 1}) EXPECT_EQ(others[static_cast<std::size_t>(r)]->removeClient(1), 0);
    EXPECT_EQ(teardowns.count, 0);
  });
  EXPECT_EQ(teardowns.count, 3);
  takeLines();
}

// A registry destroyed while another thread is letting go of what it
// retired for a removal it deferred (here held up by the registry's lock):
// the destruction waits for that release, which is brief.
TEST_F(UnlockedVisitTest, ADestructionWaitsForADrainAlreadyReleasing) {
  const Watchdog watchdog("a destruction beside a release", std::chrono::seconds(30));
  Teardowns teardowns;
  auto other = postedRegistry(&teardowns);
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  std::promise<void> removed, go;
  std::shared_future<void> going = go.get_future().share();
  std::thread drainer([&] {
    manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
      EXPECT_EQ(other->removeClient(1), 0);  // deferred to this visit's end
      removed.set_value();
      going.wait();
    });
  });
  removed.get_future().wait();
  auto holder = std::make_unique<LockHolder>(*other);
  go.set_value();
  std::this_thread::sleep_for(50ms);  // the drainer waits for the lock, its record claimed
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    other.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  holder.reset();
  drainer.join();
  destroyer.join();
  EXPECT_EQ(teardowns.count, 1);
  takeLines();
}

// A removal beside threads that visit in relay, one of them always inside a
// visit: the removal waits only for the visits that began before it, and
// returns.
TEST_F(UnlockedVisitTest, ARemovalBesideVisitsInRelayReturns) {
  const Watchdog watchdog("a removal beside visits in relay", std::chrono::seconds(30));
  registerClient(1);
  registerClient(2);
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(2, 20, 5);
  RelayVisitors visitors(manager, 5);
  EXPECT_EQ(manager.removeClient(1), 0);
  visitors.stop();
  takeLines();
}

// A thread records four registries a visit: a removal from a fifth inside
// the same visit returns all the same, and its teardown runs when that
// registry next waits for visits, here when it is destroyed.
TEST_F(UnlockedVisitTest, AFifthRegistryInOneVisitTearsDownAtItsNextWait) {
  Teardowns teardowns;
  std::vector<std::unique_ptr<CallbackManager>> others;
  for (int32_t r = 0; r < 5; ++r) {
    others.push_back(postedRegistry(&teardowns));
  }
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
    for (auto& other : others) EXPECT_EQ(other->removeClient(1), 0);
  });
  EXPECT_EQ(teardowns.count, 4);
  others[4].reset();
  EXPECT_EQ(teardowns.count, 5);
  takeLines();
}

// A registry destroyed after a removal from it returned, while the thread
// that made it inside a visit has not yet drained it: the destruction lets
// go of the handler itself, on its own thread, without waiting for that
// visit, and the visit's end has nothing left to do for it.
TEST_F(UnlockedVisitTest, ARegistryDestroyedBeforeAnotherThreadDrainedItTearsDownItself) {
  const Watchdog watchdog("a destruction before a deferred drain", std::chrono::seconds(30));
  Teardowns teardowns;
  std::thread::id teardownThread;
  auto other = postedRegistry(&teardowns, [&] { teardownThread = std::this_thread::get_id(); });
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);

  std::promise<void> removed, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread visitor([&] {
    manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
      EXPECT_EQ(other->removeClient(1), 0);
      removed.set_value();
      released.wait();
    });
  });
  removed.get_future().wait();
  std::thread::id destroyingThread;
  std::thread destroyer([&] {
    destroyingThread = std::this_thread::get_id();
    other.reset();
  });
  destroyer.join();  // while the visit still runs
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(teardownThread, destroyingThread);
  release.set_value();
  visitor.join();
  EXPECT_EQ(teardowns.count, 1);
  takeLines();
}

// The teardown a visit's end runs for a removal inside it may destroy the
// very registry it was drained from.
TEST_F(UnlockedVisitTest, ATeardownAVisitEndRunsMayDestroyItsRegistry) {
  const Watchdog watchdog("a teardown that destroys its registry", std::chrono::seconds(30));
  Teardowns teardowns;
  auto* other = new CallbackManager(CALLBACK_MANAGE_TYPE_DEFAULT);
  other->addClient(1, makeProbe(&teardowns, [&] { delete other; }));
  other->addCallbackObject(1, 10, 5);
  EXPECT_EQ(other->visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  manager.visitCallbackHandlers(
      3, [&](const CallbackTarget&) { EXPECT_EQ(other->removeClient(1), 0); });
  EXPECT_EQ(teardowns.count, 1);
  // The thread visits on as before.
  EXPECT_EQ(manager.visitCallbackHandlers(3, [](const CallbackTarget&) {}), 1);
  takeLines();
}

// A registry destroyed inside a visit while another thread, done with its
// visit, waits for that very visit before draining the registry: the
// destruction does not wait for the drain, which then finds nothing to do.
TEST_F(UnlockedVisitTest, ADestructionInsideAVisitNeverWaitsForADrainThatWaitsForIt) {
  const Watchdog watchdog("a destruction inside a visit", std::chrono::seconds(30));
  Teardowns teardowns;
  auto other = postedRegistry(&teardowns);
  registerClient(7);
  manager.addCallbackObject(7, 70, 3);
  manager.addCallbackObject(7, 71, 4);

  std::promise<void> destroyerInside;
  std::shared_future<void> inside = destroyerInside.get_future().share();
  std::atomic<bool> drainerLeaving{false};
  std::thread destroyer([&] {
    manager.visitCallbackHandlers(4, [&](const CallbackTarget&) {
      destroyerInside.set_value();
      while (!drainerLeaving.load()) std::this_thread::yield();
      std::this_thread::sleep_for(50ms);  // the drainer is waiting for this visit now
      other.reset();
    });
  });
  inside.wait();
  std::thread drainer([&] {
    manager.visitCallbackHandlers(3, [&](const CallbackTarget&) {
      EXPECT_EQ(other->removeClient(1), 0);  // deferred to this visit's end
      drainerLeaving.store(true);
    });
  });
  drainer.join();
  destroyer.join();
  EXPECT_EQ(teardowns.count, 1);
  takeLines();
}

// A thread cancelled while its removal waits for a visit: the removal
// completes first, its teardown included, and the cancellation takes effect
// after the call.
TEST_F(UnlockedVisitTest, ACancellationDuringARemovalsWaitTakesEffectAfterTheCall) {
  Teardowns teardowns;
  manager.addClient(1, makeProbe(&teardowns));
  manager.addCallbackObject(1, 10, 5);
  EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread visitor([&] {
    manager.visitCallbackHandlers(5, [&](const CallbackTarget&) {
      inside.set_value();
      released.wait();
    });
  });
  inside.get_future().wait();
  struct Context {
    CallbackManager* manager;
    Teardowns* teardowns;
    std::atomic<int> status{-2};
    std::atomic<int> tornDownInCall{-1};
  } context{&manager, &teardowns};
  pthread_t remover;
  ASSERT_EQ(pthread_create(
                &remover, nullptr,
                [](void* arg) -> void* {
                  auto* c = static_cast<Context*>(arg);
                  c->status.store(c->manager->removeClient(1));
                  c->tornDownInCall.store(c->teardowns->count.load());
                  pthread_testcancel();
                  return nullptr;
                },
                &context),
            0);
  std::this_thread::sleep_for(100ms);  // waiting for the visit, asleep between looks
  ASSERT_EQ(pthread_cancel(remover), 0);
  std::this_thread::sleep_for(50ms);
  release.set_value();
  visitor.join();
  void* result = nullptr;
  ASSERT_EQ(pthread_join(remover, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(context.status.load(), 0);
  EXPECT_EQ(context.tornDownInCall.load(), 1);
  takeLines();
}

INSTANTIATE_TEST_SUITE_P(Registries, RemovalInsideAVisitTest,
                         ::testing::Values(InsideRow{"Kept", false},
                                           InsideRow{"DestroyedInsideTheVisit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread remembers the state of the registry it visited last; a registry
// made where a destroyed one was is a new registry all the same.
TEST_F(UnlockedVisitTest, ARegistryMadeWhereADestroyedOneWasIsVisitedAsNew) {
  alignas(CallbackManager) unsigned char storage[sizeof(CallbackManager)];
  auto* first = new (storage) CallbackManager(CALLBACK_MANAGE_TYPE_DEFAULT);
  first->addClient(1, makeProbe());
  first->addCallbackObject(1, 10, 5);
  EXPECT_EQ(first->visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
  first->~CallbackManager();

  auto* second = new (storage) CallbackManager(CALLBACK_MANAGE_TYPE_DEFAULT);
  EXPECT_EQ(second->visitCallbackHandlers(5, [](const CallbackTarget&) {}), 0);
  second->addClient(2, makeProbe());
  second->addCallbackObject(2, 20, 5);
  std::vector<int32_t> ids;
  second->visitCallbackHandlers(5, [&](const CallbackTarget& t) { ids.push_back(t.objectId); });
  EXPECT_EQ(ids, (std::vector<int32_t>{20}));
  second->~CallbackManager();
}

// fork() while every other thread is inside a visit: only the forking
// thread is in the child, and no call there may wait for the others. The
// child makes every call, and exits 0 if each answers as it should: a
// removal that waits for a visit of a thread of the child's own (which takes
// one of the slots the parent's threads left), the other calls, and the
// destruction of a registry that one of the parent's threads was to drain
// when its visit ended. A hang is killed and fails. The forking thread's own
// slot is made after the others' (and, by the main thread's, in memory of
// another arena), so that clearing "all but the forker's" cannot be told
// apart from clearing "all but those at lower addresses" by luck.
TEST_F(UnlockedVisitTest, AChildForkedWhileOtherThreadsVisitMakesEveryCall) {
  for (int32_t pid = 1; pid <= 4; ++pid) registerClient(pid);
  for (int32_t id = 0; id < 64; ++id) manager.addCallbackObject(1 + id % 4, id, id % 2);
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  const auto stayInside = [&](int32_t type) {
    bool first = true;
    manager.visitCallbackHandlers(type, [&](const CallbackTarget&) {
      if (!first) return;
      first = false;
      inside.fetch_add(1);
      while (!stop.load()) std::this_thread::yield();
    });
  };
  auto other = postedRegistry(nullptr);
  std::thread deferring([&] {
    bool first = true;
    manager.visitCallbackHandlers(0, [&](const CallbackTarget&) {
      if (!first) return;
      first = false;
      EXPECT_EQ(other->removeClient(1), 0);  // deferred to this visit's end
      inside.fetch_add(1);
      while (!stop.load()) std::this_thread::yield();
    });
  });
  std::vector<std::thread> visitors;
  for (int t = 0; t < 4; ++t) visitors.emplace_back(stayInside, t % 2);
  while (inside.load() < 5) std::this_thread::yield();

  int status = -1;
  bool hung = false;
  std::thread forker([&] {
    while (inside.load() < 6) std::this_thread::yield();  // the main thread inside too
    EXPECT_EQ(manager.visitCallbackHandlers(1, [](const CallbackTarget&) {}), 32);  // its slot
    const pid_t child = ::fork();
    if (child == 0) {
      bool ok = true;
      int32_t removal = -1;
      if (kThreadsInAForkedChild) {
        std::atomic<bool> visiting{false}, leave{false}, removed{false};
        std::thread visitor([&] {
          bool first = true;
          manager.visitCallbackHandlers(0, [&](const CallbackTarget&) {
            if (!first) return;
            first = false;
            visiting.store(true);
            while (!leave.load()) std::this_thread::yield();
          });
        });
        while (!visiting.load()) std::this_thread::yield();
        std::thread remover([&] {
          removal = manager.removeClient(1);
          removed.store(true);
        });
        std::this_thread::sleep_for(100ms);
        ok = !removed.load();  // waits for the child's own visit
        leave.store(true);
        visitor.join();
        remover.join();
      } else {
        removal = manager.removeClient(1);
      }
      ok = ok && removal == 0;
      ok = ok && manager.retireClient(2) == 16;
      ok = ok && manager.addClient(9, makeProbe()) == 0;
      ok = ok && manager.addCallbackObject(9, 100, 0) == 0;
      ok = ok && manager.visitCallbackHandlers(0, [](const CallbackTarget&) {}) == 17;
      CallbackHandlerSet found;
      ok = ok && manager.findCallbackHandlers(1, found) == 0 && found.size() == 16;
      Handle handler;
      ok = ok && manager.getCallbackHandler(100, handler) == 0;
      ok = ok && manager.removeCallbackObject(9, 100, 0) == 0;
      std::string text;
      ok = ok && manager.dump(text) == 0 && manager.hasClient(9);
      ok = ok && manager.removeClient(9) == 0 && manager.retireClient(3) == 16;
      other.reset();
      ::_exit(ok ? 0 : 1);
    }
    pid_t ended = 0;
    for (int wait = 0; wait < 3000 && ended == 0; ++wait) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      hung = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    stop.store(true);
  });
  stayInside(1);  // until the forker is done
  forker.join();
  for (auto& visitor : visitors) visitor.join();
  deferring.join();
  EXPECT_FALSE(hung) << "the child hung";
  EXPECT_TRUE(!hung && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent goes on: a thread's first visit after the fork makes its slot.
  {
    const Watchdog watchdog("a first visit after fork()", std::chrono::seconds(30));
    std::thread([&] {
      EXPECT_EQ(manager.visitCallbackHandlers(1, [](const CallbackTarget&) {}), 32);
    }).join();
  }
  takeLines();
}

// A fork() from inside a visitor: the child's only thread is still in that
// visit, so a removal the child makes on a thread of its own waits for it.
TEST_F(UnlockedVisitTest, AChildForkedInsideAVisitStillCountsThatVisit) {
  registerClient(1);
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(1, 11, 5);
  EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 2);
  pid_t child = -1;
  bool first = true;
  manager.visitCallbackHandlers(5, [&](const CallbackTarget&) {
    if (!first) return;
    first = false;
    child = ::fork();
    if (child != 0) return;
    // The child, inside the visit: a removal on another thread must wait.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
      manager.removeClient(1);
      removed.store(true);
    });
    remover.detach();
    std::this_thread::sleep_for(100ms);
    ::_exit(removed.load() ? 1 : 0);  // never leaves the visit
  });
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace testsupport
