// A lookup answers from a result it resolved earlier, until a change that
// can alter that result invalidates it. Each change below alters the answer for
// a type other than, or besides, the one it names; the answer of a lookup
// made before the change must not survive it. The oracle is a manager that
// saw the same calls without the earlier lookups.
//
// Then the same from many threads: a result invalidated while lookups are
// still filling their sets from it keeps the handlers it names alive.
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/RegistryFixture.h"
#include "support/Rounds.h"

namespace testsupport {
namespace {

constexpr int32_t kA = 0, kB = 1;

struct Clients {
  Handle h[3] = {makeProbe(), makeProbe(), makeProbe()};
};

using Calls = std::function<void(CallbackManager&, const Clients&)>;

struct Change {
  const char* name;
  Calls setup;
  Calls change;
};

// Pairs by object address, and the lines both lookups logged.
struct Answer {
  std::vector<std::pair<int32_t, const void*>> pairs;
  std::vector<std::tuple<int, std::string, std::string>> lines;  // priority, method, text
  bool operator==(const Answer& o) const { return pairs == o.pairs && lines == o.lines; }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  for (const auto& [id, object] : a.pairs) os << "(" << id << ", " << object << ") ";
  for (const auto& [priority, method, text] : a.lines) {
    os << "\n  " << priority << " " << method << ": " << text;
  }
  return os;
}

Answer lookUpBoth(CallbackManager& manager) {
  Answer answer;
  for (int32_t type : {kA, kB}) {
    CallbackHandlerSet found;
    manager.findCallbackHandlers(type, found);
    for (const auto& [id, handler] : found) answer.pairs.emplace_back(id, handler.get());
  }
  for (const LogLine& line : takeLines()) {
    answer.lines.emplace_back(line.priority, line.method, line.message);
  }
  return answer;
}

void PrintTo(const Change& param, std::ostream* os) {
  *os << param.name;
}

const Change kChanges[] = {
    {"WithdrawingAnObjectFromAnotherTypeErasesTheBindingThisTypeResolves",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(1, 5, kB);
     },
     [](CallbackManager& m, const Clients&) { m.removeCallbackObject(1, 5, kB); }},
    {"WithdrawingNamingAnotherPidErasesTheBindingToo",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addClient(2, c.h[1]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(1, 5, kB);
     },
     [](CallbackManager& m, const Clients&) { m.removeCallbackObject(2, 5, kB); }},
    {"SubscribingAnOrphanedObjectElsewhereBindsItHere",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addClient(2, c.h[1]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(1, 5, kB);
       m.removeCallbackObject(1, 5, kB);  // Orphaned, still under A
     },
     [](CallbackManager& m, const Clients&) { m.addCallbackObject(2, 5, kB); }},
    {"SubscribingAnOrphanedObjectToItsOwnListAgainBindsIt",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addClient(2, c.h[1]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(1, 5, kB);
       m.removeCallbackObject(1, 5, kB);
     },
     [](CallbackManager& m, const Clients&) { m.addCallbackObject(2, 5, kA); }},
    {"RemovingAClientThatTheTypeNames",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(1, 6, kB);
     },
     [](CallbackManager& m, const Clients&) { m.removeClient(1); }},
    {"RegisteringAPidThatTheTypeFoundMissing",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addCallbackObject(1, 5, kA);
       m.removeClient(1);
     },
     [](CallbackManager& m, const Clients& c) { m.addClient(1, c.h[2]); }},
    {"RetiringTheClientOfAnObjectAnotherClientListedHere",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addClient(2, c.h[1]);
       m.addCallbackObject(1, 5, kB);
       m.addCallbackObject(2, 5, kA);  // still bound to 1
       m.addCallbackObject(2, 6, kA);
     },
     [](CallbackManager& m, const Clients&) { m.retireClient(1); }},
    {"RetiringAnUnregisteredPidWhoseBindingsRemain",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(1, c.h[0]);
       m.addClient(2, c.h[1]);
       m.addCallbackObject(1, 5, kA);
       m.addCallbackObject(2, 6, kA);
       m.removeClient(1);
     },
     [](CallbackManager& m, const Clients&) { m.retireClient(1); }},
    // A result tells its distinct clients apart through a small hash table:
    // 2, 379 and 235 share a slot there, so 235 is found past two others of
    // its slot, one below and one above it.
    {"RemovingAClientWhosePidSharesItsSlotWithTwoOthers",
     [](CallbackManager& m, const Clients& c) {
       m.addClient(2, c.h[0]);
       m.addClient(379, c.h[1]);
       m.addClient(235, c.h[2]);
       m.addCallbackObject(2, 1, kA);
       m.addCallbackObject(379, 2, kA);
       m.addCallbackObject(235, 3, kA);
       m.addCallbackObject(2, 4, kA);  // seen again
     },
     [](CallbackManager& m, const Clients&) { m.removeClient(235); }},
    // More clients than that table holds: the ones after it fills, and those
    // seen again after that, are told apart by sorting.
    {"RemovingOneOfMoreClientsThanTheTypeTellsApartOnTheStack",
     [](CallbackManager& m, const Clients& c) {
       constexpr int32_t kClients = 300;
       for (int32_t pid = 100; pid < 100 + kClients; ++pid) m.addClient(pid, c.h[pid % 3]);
       for (int32_t id = 0; id < 2 * kClients; ++id)
         m.addCallbackObject(100 + id % kClients, id, kA);
     },
     [](CallbackManager& m, const Clients&) { m.removeClient(399); }},
};

class CachedLookupTest : public ::testing::TestWithParam<Change> {
 protected:
  CachedLookupTest() { clearLines(); }
};

TEST_P(CachedLookupTest, AChangeInvalidatesEveryAnswerItAlters) {
  const Change& c = GetParam();
  Clients clients;
  CallbackManager cached{CALLBACK_MANAGE_TYPE_DEFAULT};
  c.setup(cached, clients);
  lookUpBoth(cached);  // resolves both types before the change
  c.change(cached, clients);

  CallbackManager fresh{CALLBACK_MANAGE_TYPE_DEFAULT};
  c.setup(fresh, clients);
  c.change(fresh, clients);
  takeLines();

  const Answer want = lookUpBoth(fresh);
  EXPECT_EQ(lookUpBoth(cached), want);
  EXPECT_EQ(lookUpBoth(cached), want) << "answered again from the result just resolved";
}

INSTANTIATE_TEST_SUITE_P(Changes, CachedLookupTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// A result changed since it was made may still name a client whose objects
// it no longer lists; that client leaving must not leave the result naming a
// handler the registry no longer keeps alive (AddressSanitizer builds see
// the release that would follow).
TEST(CachedLookupLifetimeTest, AChangedResultDoesNotOutliveAHandlerItNames) {
  clearLines();
  CallbackManager manager{CALLBACK_MANAGE_TYPE_DEFAULT};
  Teardowns teardowns;
  manager.addClient(1, makeProbe(&teardowns));  // the registry holds the only reference
  manager.addClient(2, makeProbe());
  manager.addCallbackObject(1, 5, kA);
  manager.addCallbackObject(2, 6, kA);
  CallbackHandlerSet found;
  manager.findCallbackHandlers(kA, found);  // names both clients
  found.clear();
  manager.removeCallbackObject(1, 5, kA);  // changes the result; client 1 lists nothing more
  ASSERT_EQ(manager.removeClient(1), 0);
  EXPECT_EQ(teardowns.count.load(), 1);
  // Retiring the result now would take a reference to every handler it names.
  ASSERT_EQ(manager.removeClient(2), 0);
  manager.findCallbackHandlers(kA, found);
  EXPECT_TRUE(found.empty());
  takeLines();
}

// Readers fill large sets whose last pairs belong to clients that a writer
// retires, or removes, as soon as a reader may have taken the resolved list:
// each handler's last reference is then the list's own, and a reader reaching
// those pairs after the lock must still find the object alive (AddressSanitizer
// and ThreadSanitizer builds run this too). Some rounds name forty clients at
// once; some patch the result after a change first. (A list of more clients
// than a result tells apart on the stack is a case of the table above.)
// A registry whose type kType lists kStable objects of one stable client,
// and four readers looking the type up until stopped, each handing what it
// found to `inspect` (on the reader's thread).
class FillingReaders {
 public:
  static constexpr int32_t kType = 3;
  static constexpr int32_t kStable = 2000;  // pairs filled before the transient clients'

  FillingReaders() : stable(makeProbe()) {
    manager.addClient(1, stable);
    for (int32_t id = 0; id < kStable; ++id) manager.addCallbackObject(1, id, kType);
  }
  ~FillingReaders() { stop(); }

  template <typename Inspect>
  void start(Inspect inspect) {
    for (int r = 0; r < 4; ++r) {
      readers_.emplace_back([this, inspect] {
        while (!stopping_.load()) {
          CallbackHandlerSet found;
          lookups_.fetch_add(1);
          manager.findCallbackHandlers(kType, found);
          inspect(found);
        }
      });
    }
  }
  // Returns once the readers have started `more` lookups after the call.
  void awaitLookups(long more) {
    for (const long target = lookups_.load() + more; lookups_.load() < target;) {
      std::this_thread::yield();
    }
  }
  void stop() {
    stopping_.store(true);
    for (auto& reader : readers_) reader.join();
    readers_.clear();
  }

  CallbackManager manager{CALLBACK_MANAGE_TYPE_DEFAULT};
  const Handle stable;

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<long> lookups_{0};
  std::vector<std::thread> readers_;
};

TEST(CachedLookupThreadsTest, AnInvalidatedResultKeepsItsHandlersAliveForLookupsFillingFromIt) {
  constexpr int32_t kType = FillingReaders::kType, kStable = FillingReaders::kStable;
  constexpr int kRounds = scaledRounds(300);
  clearLines();
  FillingReaders readers;
  CallbackManager& manager = readers.manager;
  std::atomic<long> transientPairs{0};
  readers.start([&](const CallbackHandlerSet& found) {
    for (auto it = found.lower_bound({kStable, Handle()}); it != found.end(); ++it) {
      ASSERT_GE(it->second->getStrongCount(), 1);  // reads the object
      transientPairs.fetch_add(1);
    }
  });
  Teardowns teardowns;
  int registered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int32_t clients = round % 3 == 0 ? 40 : 2;
    for (int32_t c = 0; c < clients; ++c) {
      manager.addClient(10 + c, makeProbe(&teardowns));  // the registry holds the only reference
      manager.addCallbackObject(10 + c, kStable + 2 * c, kType);
      manager.addCallbackObject(10 + c, kStable + 2 * c + 1, kType);
    }
    registered += clients;
    if (round % 4 == 1) {
      // Readers resolve the list and start filling from it; it changes and
      // a reader patches it, leaving the old result to the readers still
      // filling from it, where the clients' retirement below cannot reach.
      readers.awaitLookups(4);
      manager.addCallbackObject(1, -1, kType);
      readers.awaitLookups(1);
      manager.removeCallbackObject(1, -1, kType);
    } else {
      CallbackHandlerSet resolvedNow;  // resolves the list with the transient clients in it
      manager.findCallbackHandlers(kType, resolvedNow);
      std::this_thread::yield();
    }
    for (int32_t c = 0; c < clients; ++c) {
      if (round % 2 == 0) {
        EXPECT_EQ(manager.retireClient(10 + c), 2);
      } else {
        EXPECT_EQ(manager.removeClient(10 + c), 0);
        EXPECT_EQ(manager.retireClient(10 + c), 2);
      }
    }
  }
  readers.stop();
  takeLines();
  EXPECT_EQ(teardowns.count.load(), registered);
  EXPECT_GT(transientPairs.load(), 0) << "no reader ever saw a transient client";
  EXPECT_EQ(readers.stable->getStrongCount(), 2);  // the test's and the registry's
}

// A lookup may answer from a result with the changes pending on it merged
// in, rather than patch it first. A change that binds a listed object to a
// client the result does not name must not be merged so: nothing would keep
// that client's handler alive for the reader once the client leaves, while
// the reader is still filling the pairs before it (AddressSanitizer and
// ThreadSanitizer builds see the release).
TEST(CachedLookupThreadsTest, ALookupMergesNoChangeThatNamesAClientTheResultDoesNot) {
  constexpr int32_t kType = FillingReaders::kType, kStable = FillingReaders::kStable;
  constexpr int kRounds = scaledRounds(300);
  clearLines();
  FillingReaders readers;
  CallbackManager& manager = readers.manager;
  std::atomic<long> transientPairs{0};
  readers.start([&](const CallbackHandlerSet& found) {
    const auto transient = found.lower_bound({kStable, Handle()});
    if (transient != found.end()) {
      ASSERT_GE(transient->second->getStrongCount(), 1);  // reads the object
      transientPairs.fetch_add(1);
    }
  });
  Teardowns teardowns;
  for (int round = 0; round < kRounds; ++round) {
    manager.addClient(10, makeProbe(&teardowns));   // the registry holds the only reference
    manager.addCallbackObject(10, kStable, kType);  // a change the cached result does not name
    readers.awaitLookups(2);
    EXPECT_EQ(manager.removeClient(10), 0);
    EXPECT_EQ(manager.retireClient(10), 1);
  }
  readers.stop();
  takeLines();
  EXPECT_EQ(teardowns.count.load(), kRounds);
  EXPECT_GT(transientPairs.load(), 0) << "no reader ever saw the transient client";
  EXPECT_EQ(readers.stable->getStrongCount(), 2);  // the test's and the registry's
}

}  // namespace
}  // namespace testsupport
