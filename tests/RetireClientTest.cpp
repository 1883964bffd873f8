// retireClient: what it leaves of a client, from each state a client and
// its objects can be in. PID 1 is the client retired; PID 2 another client.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/RegistryFixture.h"
#include "support/RelayVisitors.h"

namespace testsupport {
namespace {

using Clients = std::map<int32_t, Handle>;

// Registers `pid` as the fixture's registerClient() does.
void registerIn(CallbackManager& m, Clients& clients, int32_t pid) {
  clients[pid] = makeProbe();
  m.addClient(pid, clients[pid]);
}

struct State {
  const char* name;
  std::function<void(CallbackManager&, Clients&)> setup;
  int32_t withdrawn;  // retireClient(1)'s result
  Observed after;     // over types 5, 6 and objects 10, 11, 12, 20
};

class RetireClientTest : public RegistryTest, public ::testing::WithParamInterface<State> {};

void PrintTo(const State& param, std::ostream* os) {
  *os << param.name;
}

const State kStates[] = {
    {"NeverRegistered", [](CallbackManager&, Clients&) {}, -1, {}},
    {"RegisteredWithoutSubscriptions",
     [](CallbackManager& m, Clients&) { m.addClient(1, makeProbe()); },
     0,
     {}},
    {"ObjectsOnOneAndOnSeveralLists",
     [](CallbackManager& m, Clients&) {
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 11, 5);
       m.addCallbackObject(1, 11, 6);
     },
     3,
     {}},
    {"ItsObjectListedByAnotherClientUnderAnotherType",
     [](CallbackManager& m, Clients& c) {
       m.addClient(1, makeProbe());
       registerIn(m, c, 2);
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(2, 10, 6);  // stays bound to 1
       m.addCallbackObject(2, 20, 6);
     },
     2,
     {{{6, {20}}}, {{20, 2}}}},
    {"ObjectsItListedThatAreBoundToAnotherPid",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(2, 10, 5);
       m.addCallbackObject(1, 10, 6);  // bound to 2: not the client's
       m.addCallbackObject(1, 11, 6);
     },
     1,
     {{{5, {10}}, {6, {10}}}, {{10, 2}}}},
    {"ItsOrphanedObjectsGoToo",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 10, 6);
       m.removeCallbackObject(1, 10, 6);  // 10 Orphaned under 5, filed under 1
       m.addCallbackObject(1, 11, 5);
     },
     2,
     {}},
    {"OrphanedByAnotherClientsWithdrawalStillItsOwn",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 10, 6);
       m.addCallbackObject(2, 20, 6);
       m.removeCallbackObject(2, 10, 6);  // erases 1's binding: 10 Orphaned, filed under 1
     },
     1,
     {{{6, {20}}}, {{20, 2}}}},
    {"OrphansOfAnEndedClientGoWithoutItsRegistration",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 10, 6);
       m.removeCallbackObject(1, 10, 6);
       m.removeClient(1);  // only the Orphaned entry of 10 is left of it
     },
     1,
     {}},
    {"AnOrphanedObjectBoundAgainIsTheNewOwners",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 10, 6);
       m.removeCallbackObject(1, 10, 6);  // Orphaned under 5, filed under 1
       m.addCallbackObject(2, 10, 6);     // bound to 2, under 5 and 6
     },
     0,
     {{{5, {10}}, {6, {10}}}, {{10, 2}}}},
    {"UnregisteredButStillBound",
     [](CallbackManager& m, Clients&) {
       m.addClient(1, makeProbe());
       m.addCallbackObject(1, 10, 5);
       m.addCallbackObject(1, 12, 6);
       m.removeClient(1);
     },
     2,
     {}},
    {"BoundAgainAfterAnOrphanedSpell",
     [](CallbackManager& m, Clients& c) {
       registerIn(m, c, 2);
       m.addClient(1, makeProbe());
       m.addCallbackObject(2, 10, 5);
       m.addCallbackObject(2, 10, 6);
       m.removeCallbackObject(2, 10, 6);  // Orphaned under 5
       m.addCallbackObject(1, 10, 6);     // bound to 1, under 5 and 6
     },
     2,
     {}},
};

TEST_P(RetireClientTest, LeavesNothingOfTheClient) {
  const State& state = GetParam();
  state.setup(manager, clients);
  takeLines();  // the orphan's warnings, and the like
  EXPECT_EQ(manager.retireClient(1), state.withdrawn);
  expectNoLog();
  EXPECT_EQ(observe({5, 6}, {10, 11, 12, 20}), state.after);
  // Unregistered, and nothing of it is left to retire.
  EXPECT_EQ(manager.addCallbackObject(1, 30, 5), -1);
  takeLines();
  EXPECT_EQ(manager.retireClient(1), -1);
}

INSTANTIATE_TEST_SUITE_P(States, RetireClientTest, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, RetireClientNamingAHandlerActsOnlyForThatHandler) {
  const Handle first = makeProbe(), second = makeProbe();
  manager.addClient(1, first);
  manager.addCallbackObject(1, 10, 5);
  EXPECT_EQ(manager.retireClient(1, second), -1);
  EXPECT_EQ(manager.retireClient(1, Handle()), -1);
  EXPECT_EQ(first->getStrongCount(), 2);
  EXPECT_EQ(manager.retireClient(1, first), 1);
  EXPECT_EQ(first->getStrongCount(), 1);  // the manager's reference is gone
  EXPECT_EQ(manager.retireClient(1, first), -1);

  // A null handler is a handler like any other; an unregistered PID has none.
  manager.addClient(2, Handle());
  manager.addCallbackObject(2, 11, 5);
  EXPECT_EQ(manager.retireClient(2, first), -1);
  EXPECT_EQ(manager.retireClient(2, Handle()), 1);
  manager.addClient(3, first);
  manager.addCallbackObject(3, 12, 5);
  manager.removeClient(3);
  EXPECT_EQ(manager.retireClient(3, first), -1);
  EXPECT_EQ(manager.retireClient(3), 1);
  expectNoLog();
}

// A new process given the PID of one that was retired inherits nothing: its
// lookups and direct calls see only its own subscriptions.
TEST_F(RegistryTest, APidRegisteredAgainAfterRetiringInheritsNothing) {
  const Handle ended = makeProbe(), next = makeProbe();
  manager.addClient(1, ended);
  manager.addCallbackObject(1, 100, 5);
  manager.addCallbackObject(1, 101, 6);
  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);  // resolved before the client ends
  ASSERT_EQ(manager.retireClient(1), 2);
  manager.addClient(1, next);
  manager.addCallbackObject(1, 102, 5);

  found.clear();
  manager.findCallbackHandlers(5, found);
  EXPECT_EQ(found, (CallbackHandlerSet{{102, next}}));
  found.clear();
  manager.findCallbackHandlers(6, found);
  EXPECT_TRUE(found.empty());
  Handle direct;
  EXPECT_EQ(manager.getCallbackHandler(101, direct), -1);
  EXPECT_EQ(direct, nullptr);
  expectLog({{kWarn, "findCallbackHandlers", logtext::typeWithoutSubscriptions(6)},
             {kError, "getCallbackHandler", logtext::noPidForObject(101)}});
}

// What the heap holds in use, chunks the allocator mapped on their own
// included.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What the registry files under a PID lives only while something is filed
// there: a service whose clients come and go, each subscribing, looked up
// and retired, keeps the heap where it started, whatever the number of PIDs
// it has seen.
TEST_F(RegistryTest, ClientsThatComeAndGoLeaveTheHeapWhereItWas) {
  constexpr int32_t kClients = 20000;
  const auto comeAndGo = [&](int32_t from, int32_t to) {
    CallbackHandlerSet found;
    for (int32_t pid = from; pid < to; ++pid) {
      manager.addClient(pid, makeProbe());
      manager.addCallbackObject(pid, pid, 5);
      manager.addCallbackObject(pid, pid, 6);
      manager.findCallbackHandlers(5, found);  // a result that borrows the client
      manager.removeCallbackObject(pid, pid, 6);
      ASSERT_EQ(manager.retireClient(pid), 1);
      found.clear();
    }
  };
  manager.addClient(1, makeProbe());  // one that stays, subscribed to the same type
  manager.addCallbackObject(1, 1, 5);
  comeAndGo(10, 100);  // the containers at their working size
  const std::size_t before = heapInUse();
  comeAndGo(100, 100 + kClients);
  // A record kept per PID would hold at least a hash node each.
  EXPECT_LT(heapInUse(), before + kClients * sizeof(void*));
  EXPECT_EQ(manager.getCounts().subscriptions, 1u);
  expectNoLog();
}

// What a registry grew for many types it gives back once their
// subscriptions are withdrawn, without any further call.
TEST_F(RegistryTest, WithdrawingEveryTypeGivesBackWhatTheRegistryGrew) {
  constexpr int32_t kTypes = 3000;  // the checked library checks the whole state per call
  manager.addClient(1, makeProbe());
  const std::size_t before = heapInUse();
  CallbackHandlerSet found;
  for (int32_t type = 0; type < kTypes; ++type) {
    manager.addCallbackObject(1, type, type);
    manager.findCallbackHandlers(type, found);  // each type's result cached
  }
  found.clear();
  for (int32_t type = 0; type < kTypes; ++type) manager.removeCallbackObject(1, type, type);
  // Kept at its peak, the cache's table alone holds over a bucket pointer per
  // type (about 40 KB here); the allowance is for what the allocator keeps.
  EXPECT_LT(heapInUse(), before + 24 * 1024);
  expectNoLog();
}

// Each thread that visits takes a slot of the read side; a thread that ends
// gives it back for the next one, so a service whose threads come and go
// keeps the heap where it was.
TEST_F(RegistryTest, ThreadsThatVisitAndEndLeaveTheHeapWhereItWas) {
  registerClient(1);
  manager.addCallbackObject(1, 1, 5);
  const auto visitOnAThread = [&] {
    std::thread([&] {
      EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 1);
    }).join();
  };
  for (int round = 0; round < 20; ++round) visitOnAThread();
  const std::size_t before = heapInUse();
  for (int round = 0; round < 1000; ++round) visitOnAThread();
  // A slot kept per thread would be over 100 KB here.
  EXPECT_LT(heapInUse(), before + 16 * 1024);
}

// Each write to a visited type takes its posted result down; the writes
// let go of those results as soon as no visit can read them, without
// waiting, so a type written and visited in turn keeps the heap where it was.
TEST_F(RegistryTest, WritesToAVisitedTypeLeaveTheHeapWhereItWas) {
  registerClient(1);
  for (int32_t id = 0; id < 64; ++id) manager.addCallbackObject(1, id, 5);
  const auto writeAndVisit = [&] {
    manager.addCallbackObject(1, 1000, 5);
    manager.removeCallbackObject(1, 1000, 5);
    EXPECT_EQ(manager.visitCallbackHandlers(5, [](const CallbackTarget&) {}), 64);
  };
  for (int round = 0; round < 50; ++round) writeAndVisit();
  const std::size_t before = heapInUse();
  for (int round = 0; round < 2000; ++round) writeAndVisit();
  // Results kept would be over 1 KB each here.
  EXPECT_LT(heapInUse(), before + 64 * 1024);
}

// The same beside two threads that keep visiting the type in relay, so that
// at every moment one of them is inside a visit: each new visit starts after
// a result was taken down and does not hold it back.
TEST_F(RegistryTest, WritesToATypeThreadsKeepVisitingLeaveTheHeapWhereItWas) {
  registerClient(1);
  for (int32_t id = 0; id < 64; ++id) manager.addCallbackObject(1, id, 5);
  RelayVisitors visitors(manager, 5);
  // Each write after a visit of what the one before posted, so that the
  // writes keep posting.
  const auto write = [&] {
    manager.addCallbackObject(1, 1000, 5);
    visitors.awaitNewVisit();
    manager.removeCallbackObject(1, 1000, 5);
    visitors.awaitNewVisit();
  };
  for (int round = 0; round < 50; ++round) write();
  const std::size_t before = heapInUse();
  // A visitor the scheduler stops mid-visit holds back what was taken down
  // meanwhile, until it goes on: the least the heap held over the second
  // half of the run is what counts. Results kept would be over 100 KB by then.
  std::size_t least = SIZE_MAX;
  for (int round = 0; round < 2000; ++round) {
    write();
    if (round >= 1000 && round % 50 == 0) least = std::min(least, heapInUse());
  }
  visitors.stop();
  EXPECT_LT(least, before + 64 * 1024);
}

// A registry destroyed gives back all it held, what it derived from its
// tables included.
TEST(RegistryHeapTest, DestroyingARegistryGivesBackItsHeap) {
  const Handle handler = makeProbe();
  const auto useOnce = [&] {
    CallbackManager registry(CALLBACK_MANAGE_TYPE_DEFAULT);
    registry.addClient(1, handler);
    CallbackHandlerSet found;
    for (int32_t id = 0; id < 200; ++id) registry.addCallbackObject(1, id, id % 10);
    for (int32_t type = 0; type < 10; ++type) registry.findCallbackHandlers(type, found);
    registry.removeCallbackObject(1, 3, 3);
    registry.addCallbackObject(1, 3, 4);  // pending in a cached result
  };
  // The allocator's own caches at their working size first: the chunks its
  // per-thread caches keep count as in use, and they fill over some rounds.
  for (int round = 0; round < 20; ++round) useOnce();
  const std::size_t before = heapInUse();
  for (int round = 0; round < 20; ++round) useOnce();
  EXPECT_LT(heapInUse(), before + 4096);
}

}  // namespace
}  // namespace testsupport
