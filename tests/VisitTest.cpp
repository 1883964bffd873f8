// visitCallbackHandlers: the targets a lookup would pair, in spans, with the
// lookup's error lines and no warning for an empty broadcast; visitors that
// call back into the registry; handlers kept alive for the rest of a visit
// and let go of on the visiting thread; exceptions and cancellation.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/RegistryFixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CBM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CBM_TEST_ASAN 1
#endif
#ifdef CBM_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace testsupport {
namespace {

using VisitTest = RegistryTest;

// What one visit delivered, span by span.
struct Visited {
  std::vector<CallbackTarget> targets;
  std::vector<std::size_t> spans;
};

void record(void* context, const CallbackTarget* targets, std::size_t count) {
  auto& visited = *static_cast<Visited*>(context);
  visited.targets.insert(visited.targets.end(), targets, targets + count);
  visited.spans.push_back(count);
}

// The visit's targets as the pairs findCallbackHandlers() gives.
CallbackHandlerSet asPairs(const std::vector<CallbackTarget>& targets) {
  CallbackHandlerSet pairs;
  for (const CallbackTarget& t : targets) pairs.emplace(t.objectId, t.handler);
  return pairs;
}

bool ascending(const std::vector<CallbackTarget>& targets) {
  for (std::size_t t = 1; t < targets.size(); ++t) {
    if (targets[t - 1].objectId >= targets[t].objectId) return false;
  }
  return true;
}

TEST_F(VisitTest, VisitsWhatALookupPairsWithItsErrorLinesAndNoWarning) {
  const Handle a = registerClient(1), b = registerClient(2);
  manager.addCallbackObject(1, 9, 5);
  manager.addCallbackObject(2, -4, 5);
  manager.addCallbackObject(1, 3, 5);
  manager.addCallbackObject(2, 20, 5);
  manager.addCallbackObject(1, 7, 5);
  manager.addCallbackObject(1, 7, 6);
  manager.removeCallbackObject(1, 7, 6);  // 7 Orphaned under 5
  manager.removeClient(2);                // -4 and 20 name a PID not registered
  manager.addClient(4, makeProbe());
  manager.addCallbackObject(4, 11, 5);
  takeLines();

  Visited visited;
  EXPECT_EQ(manager.visitCallbackHandlers(5, record, &visited), 3);
  EXPECT_EQ(visited.spans, (std::vector<std::size_t>{3}));
  ASSERT_TRUE(ascending(visited.targets));
  EXPECT_EQ(visited.targets[0].pid, 1);
  EXPECT_EQ(visited.targets[2].pid, 4);
  const auto visitLines = takeLines();
  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);
  EXPECT_EQ(asPairs(visited.targets), found);
  std::vector<Expected> lookupLines;
  for (const LogLine& line : visitLines) {
    EXPECT_EQ(line.method, "visitCallbackHandlers");
    lookupLines.push_back({line.priority, "findCallbackHandlers", line.message});
  }
  EXPECT_EQ(visitLines.size(), 3u);  // -4 and 20 for PID 2, 7 for no binding
  expectLog(lookupLines);

  // A type nobody subscribes to is an empty broadcast: no call, no line.
  Visited none;
  EXPECT_EQ(manager.visitCallbackHandlers(8, record, &none), 0);
  EXPECT_TRUE(none.spans.empty());
  expectNoLog();
  found.clear();
  // Nothing of the visits holds a reference: this test's, the fixture's and
  // the registry's for the client still registered, no registry's for PID 2.
  EXPECT_EQ(a->getStrongCount(), 3);
  EXPECT_EQ(b->getStrongCount(), 2);
}

// After a change the visit may read the type's earlier targets with the
// changed ones merged in: spans of a bounded buffer, the same targets.
TEST_F(VisitTest, ChangedTypesAreVisitedInOrderedSpans) {
  registerClient(1);
  registerClient(2);
  for (int32_t id = 0; id < 300; id += 2) manager.addCallbackObject(1 + id % 4 / 2, id, 5);
  Visited first;
  ASSERT_EQ(manager.visitCallbackHandlers(5, record, &first), 150);
  for (int32_t round = 0; round < 6; ++round) {
    manager.addCallbackObject(1, 1 + round * 50, 5);  // between the others
    manager.removeCallbackObject(2, round * 8 + 2, 5);
    Visited visited;
    const int32_t count = manager.visitCallbackHandlers(5, record, &visited);
    CallbackHandlerSet found;
    manager.findCallbackHandlers(5, found);
    EXPECT_EQ(static_cast<std::size_t>(count), found.size());
    EXPECT_EQ(asPairs(visited.targets), found) << "round " << round;
    EXPECT_TRUE(ascending(visited.targets));
    std::size_t total = 0;
    for (const std::size_t span : visited.spans) {
      EXPECT_GT(span, 0u);
      total += span;
    }
    EXPECT_EQ(total, visited.targets.size());
  }
  takeLines();
}

TEST_F(VisitTest, TheCallableFormVisitsEachTarget) {
  registerClient(1);
  for (int32_t id = 10; id > 0; --id) manager.addCallbackObject(1, id, 5);
  std::vector<int32_t> ids;
  EXPECT_EQ(
      manager.visitCallbackHandlers(5, [&](const CallbackTarget& t) { ids.push_back(t.objectId); }),
      10);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  expectNoLog();
}

// A visitor may call back into the registry: each row is what it does on its
// first span, with the visited client's handler held by the visit alone.
struct Reentry {
  const char* name;
  std::function<void(CallbackManager&)> call;
  bool removesClient;  // the visited client, PID 1, is gone after the call
};

void PrintTo(const Reentry& row, std::ostream* os) {
  *os << row.name;
}

class ReentrantVisitTest : public RegistryTest, public ::testing::WithParamInterface<Reentry> {};

TEST_P(ReentrantVisitTest, RunsUnlockedAndKeepsTheVisitedHandlerForTheVisit) {
  const Reentry& row = GetParam();
  Teardowns teardowns;
  std::thread::id teardownThread;
  manager.addClient(1, makeProbe(&teardowns, [&] { teardownThread = std::this_thread::get_id(); }));
  registerClient(2);
  for (int32_t id = 0; id < 10; ++id) manager.addCallbackObject(1 + id % 2, id, 5);
  manager.addCallbackObject(2, 100, 6);

  int calls = 0;
  bool aliveAfterCall = false;
  const int32_t visited = manager.visitCallbackHandlers(5, [&](const CallbackTarget& target) {
    if (calls++ == 0) {
      row.call(manager);
      aliveAfterCall = teardowns.count == 0;
    }
    // Every borrowed handler is still alive: its count can be read.
    if (target.handler != nullptr) {
      EXPECT_GT(target.handler->getStrongCount(), 0);
    }
  });
  EXPECT_EQ(visited, 10);
  EXPECT_EQ(calls, 10);
  EXPECT_TRUE(aliveAfterCall);  // never torn down under the visitor's feet
  EXPECT_EQ(teardowns.count, row.removesClient ? 1 : 0);
  if (row.removesClient) {
    EXPECT_EQ(teardownThread, std::this_thread::get_id());
  }
  // Strong counts exact once every call has returned: the fixture's and the
  // registry's for PID 2, nothing else held.
  EXPECT_EQ(clients[2]->getStrongCount(), 2);
  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);
  EXPECT_EQ(found.size(), row.removesClient ? 5u : 10u);
  // The probe's teardown records into this test's locals: it must run before
  // they go, not with the fixture's registry.
  found.clear();
  if (!row.removesClient) {
    EXPECT_EQ(manager.removeClient(1), 0);
  }
  EXPECT_EQ(teardowns.count, 1);
  takeLines();
}

const Reentry kReentries[] = {
    {"RemovesTheVisitedClient", [](CallbackManager& m) { EXPECT_EQ(m.removeClient(1), 0); }, true},
    {"RetiresTheVisitedClient", [](CallbackManager& m) { EXPECT_EQ(m.retireClient(1), 5); }, true},
    {"SubscribesAndWithdraws",
     [](CallbackManager& m) {
       EXPECT_EQ(m.addCallbackObject(2, 50, 5), 0);
       EXPECT_EQ(m.removeCallbackObject(2, 50, 5), 0);
     },
     false},
    {"LooksUp",
     [](CallbackManager& m) {
       CallbackHandlerSet found;
       m.findCallbackHandlers(5, found);
       EXPECT_EQ(found.size(), 10u);
       Handle handler;
       EXPECT_EQ(m.getCallbackHandler(0, handler), 0);
     },
     false},
    {"VisitsAgain",
     [](CallbackManager& m) {
       EXPECT_EQ(m.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 10);
       EXPECT_EQ(m.visitCallbackHandlers(6, [](const CallbackTarget&) {}), 1);
     },
     false},
    {"RemovesTheVisitedClientInANestedVisit",
     [](CallbackManager& m) {
       m.visitCallbackHandlers(6, [&](const CallbackTarget&) { EXPECT_EQ(m.removeClient(1), 0); });
     },
     true},
    {"ReadsTheStateView",
     [](CallbackManager& m) {
       EXPECT_TRUE(m.hasClient(1));
       std::string text;
       EXPECT_EQ(m.dump(text), 0);
       EXPECT_EQ(m.getCounts().subscriptions, 11u);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Visitors, ReentrantVisitTest, ::testing::ValuesIn(kReentries),
                         [](const auto& info) { return std::string(info.param.name); });

// A visitor that throws ends the visit, and one whose thread is cancelled
// does too: either way the visit holds nothing after, so a removal's
// teardown runs within the removal.
TEST_F(VisitTest, AVisitEndedByAnExceptionOrACancellationHoldsNothing) {
  Teardowns teardowns;
  manager.addClient(1, makeProbe(&teardowns));
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(1, 11, 5);
  int calls = 0;
  EXPECT_THROW(manager.visitCallbackHandlers(5,
                                             [&](const CallbackTarget&) {
                                               ++calls;
                                               throw std::runtime_error("visitor");
                                             }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);

  // A thread cancelled deep in a call skips its frames' epilogues, which in
  // an AddressSanitizer build leaves their stack marked; the thread's own
  // exit would then trip over the marks. Its outermost frame clears them as
  // the cancellation unwinds through it.
  struct ClearsUnwoundFrames {
    ~ClearsUnwoundFrames() {
#ifdef CBM_TEST_ASAN
      __asan_handle_no_return();
#endif
    }
  };
  std::atomic<bool> inside{false};
  pthread_t thread;
  struct Context {
    CallbackManager* manager;
    std::atomic<bool>* inside;
  } context{&manager, &inside};
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  const ClearsUnwoundFrames clears;
                  auto* c = static_cast<Context*>(arg);
                  c->manager->visitCallbackHandlers(5, [c](const CallbackTarget&) {
                    c->inside->store(true);
                    for (;;) pthread_testcancel();
                  });
                  return nullptr;
                },
                &context),
            0);
  while (!inside.load()) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* status = nullptr;
  ASSERT_EQ(pthread_join(thread, &status), 0);
  EXPECT_EQ(status, PTHREAD_CANCELED);

  EXPECT_EQ(manager.removeClient(1), 0);  // no visit holds it: torn down here
  EXPECT_EQ(teardowns.count, 1);
  expectNoLog();
}

}  // namespace
}  // namespace testsupport
