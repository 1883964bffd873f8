// Lookups: findCallbackHandlers and getCallbackHandler.
#include <climits>
#include <string>
#include <utility>

#include "support/RegistryFixture.h"

namespace testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using LookupTest = RegistryTest;

// Looks up handlers by callback type and by object ID, and checks the result, the log lines and
// the reference counts together. Each case registers clients with `manager`, binds object IDs to a
// client and a type, and then queries. A lookup goes from object ID to PID to handler, and either
// link can be missing. The log checks cover the lines since the previous check, so set-up that
// logs is followed by takeLines(). Strong counts and Teardowns show who still holds a handler.
TEST_F(LookupTest, TypeWithoutSubscriptionsWarnsInHexAndLeavesTheSetAlone) {
  const struct {
    int32_t type;
    const char* hex;
  } rows[] = {{0, "0x0"}, {255, "0xff"}, {-2, "0xfffffffe"}, {INT32_MIN, "0x80000000"}};
  Handle kept = makeProbe();
  for (const auto& row : rows) {
    CallbackHandlerSet empty, full{{1, kept}, {2, Handle()}};
    const CallbackHandlerSet fullBefore = full;
    // No subscription is not a failure: the result is 0, as for a hit, and only the warning tells
    // them apart.
    EXPECT_EQ(manager.findCallbackHandlers(row.type, empty), 0);
    EXPECT_EQ(manager.findCallbackHandlers(row.type, full), 0);
    const std::string warning = logtext::kTypeWithoutSubscriptionsLead + row.hex;
    expectLog({{kWarn, "findCallbackHandlers", warning}, {kWarn, "findCallbackHandlers", warning}});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(full, fullBefore);
  }
}

TEST_F(LookupTest, PairsAscendByObjectIdWithEachClientsHandler) {
  Handle a = registerClient(10);
  Handle b = registerClient(-20);
  // Bound in the order 4, -2, 9 but expected as -2, 4, 9: the set sorts by signed ID, not by the
  // order of binding.
  manager.addCallbackObject(10, 4, 5);
  manager.addCallbackObject(-20, -2, 5);
  manager.addCallbackObject(10, 9, 5);
  manager.addCallbackObject(10, 11, 6);  // another type
  CallbackHandlerSet found;
  EXPECT_EQ(manager.findCallbackHandlers(5, found), 0);
  expectNoLog();
  EXPECT_THAT(found, ElementsAre(Pair(-2, b), Pair(4, a), Pair(9, a)));
  // Each pair holds its own reference: a's are the test's two (a and the
  // fixture's record), the manager's and two pairs'.
  EXPECT_EQ(a->getStrongCount(), 5);
  // The test's two, the manager's and one pair's, as b has a single object on type 5.
  EXPECT_EQ(b->getStrongCount(), 4);
}

TEST_F(LookupTest, SameSetTwiceAddsNothingTheSecondTime) {
  Handle a = registerClient(1);
  Handle other = makeProbe();
  manager.addCallbackObject(1, 1, 5);
  manager.addCallbackObject(1, 2, 5);
  // The set starts with pairs the lookup would not produce, so a lookup
  // that emptied and refilled it would show.
  CallbackHandlerSet found{{0, other}, {1, other}, {3, a}, {9, Handle()}};
  // {1, other} and {1, a} stand side by side because a pair is a duplicate only if both ID and
  // handler match. The lookup therefore adds {1, a} and {2, a} and leaves the rest.
  const CallbackHandlerSet want{{0, other}, {1, other}, {1, a}, {2, a}, {3, a}, {9, Handle()}};
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(manager.findCallbackHandlers(5, found), 0);
    EXPECT_EQ(found, want);
    // The test's two, the manager's, three in `found` and three in `want`.
    EXPECT_EQ(a->getStrongCount(), 9);
  }
}

TEST_F(LookupTest, SetKeptAcrossReRegistrationGainsTheNewHandlerBesideTheOld) {
  Teardowns oldTeardowns;
  Handle old = makeProbe(&oldTeardowns);
  manager.addClient(1, old);
  manager.addCallbackObject(1, 3, 5);
  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);
  // Leaves the manager and the pair in `found` as the only holders of the old handler.
  old.clear();

  manager.removeClient(1);
  EXPECT_EQ(oldTeardowns.count, 0);  // the set's pair keeps it alive
  // Removing the client left object 3 bound to PID 1, so the new handler is found without another
  // addCallbackObject.
  Handle fresh = registerClient(1);
  manager.findCallbackHandlers(5, found);
  expectNoLog();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& [id, handler] : found) EXPECT_EQ(id, 3);
  // Pairs with equal IDs are ordered by handler, and which handler comes first is not fixed. The
  // test checks only that they ascend, then looks for the new one by value.
  EXPECT_TRUE(found.begin()->second < std::next(found.begin())->second);
  EXPECT_EQ(found.count({3, fresh}), 1u);

  found.clear();
  EXPECT_EQ(oldTeardowns.count, 1);
}

TEST_F(LookupTest, BrokenLinksAreLoggedAndSkipped) {
  Handle a = registerClient(1);
  registerClient(2);
  // Client 1 gets objects 1, 3 and 5, client 2 gets 2 and 4.
  for (int32_t id : {1, 2, 3, 4, 5}) manager.addCallbackObject(id == 2 || id == 4 ? 2 : 1, id, 5);
  manager.addCallbackObject(1, 3, 6);
  // Removing 3 from type 6 drops its link to the PID, but type 5 still lists it.
  manager.removeCallbackObject(1, 3, 6);  // 3 is Orphaned on type 5
  manager.removeClient(2);                // 2 and 4 name a removed PID
  takeLines();

  CallbackHandlerSet found;
  EXPECT_EQ(manager.findCallbackHandlers(5, found), 0);
  // Lines come in ID order 2, 3, 4. Objects 2 and 4 share the missing PID 2, and it is reported
  // once for each of them.
  expectLog({{kError, "findCallbackHandlers", logtext::noHandlerForPid(2)},
             {kError, "findCallbackHandlers", logtext::noPidForObject(3)},
             {kError, "findCallbackHandlers", logtext::noHandlerForPid(2)}});
  EXPECT_THAT(found, ElementsAre(Pair(1, a), Pair(5, a)));

  // Starts with a real handler so that a failed lookup that overwrote it would be noticed.
  Handle handler = a;
  EXPECT_EQ(manager.getCallbackHandler(3, handler), -1);
  EXPECT_EQ(manager.getCallbackHandler(4, handler), -1);
  EXPECT_EQ(manager.getCallbackHandler(99, handler), -1);
  expectLog({{kError, "getCallbackHandler", logtext::noPidForObject(3)},
             {kError, "getCallbackHandler", logtext::noHandlerForPid(2)},
             {kError, "getCallbackHandler", logtext::noPidForObject(99)}});
  EXPECT_EQ(handler, a);  // untouched

  // The removed client comes back: its subscriptions resolve again.
  Handle back = registerClient(2);
  found.clear();
  // Object 3 is still without a PID and is logged again; takeLines() discards that line.
  manager.findCallbackHandlers(5, found);
  takeLines();
  EXPECT_THAT(found, ElementsAre(Pair(1, a), Pair(2, back), Pair(4, back), Pair(5, a)));
}

TEST_F(LookupTest, NullHandlerIsPairedSilentlyButRefusedByGetCallbackHandler) {
  manager.addClient(3, Handle());
  manager.addCallbackObject(3, 7, 5);
  manager.addCallbackObject(3, 8, 5);
  CallbackHandlerSet found;
  EXPECT_EQ(manager.findCallbackHandlers(5, found), 0);
  expectNoLog();
  EXPECT_THAT(found, ElementsAre(Pair(7, Handle()), Pair(8, Handle())));

  Teardowns teardowns;
  Handle handler = makeProbe(&teardowns);
  // Unlike a broken link, a null handler is assigned to the caller's variable before -1 is
  // returned, so the old value is lost.
  EXPECT_EQ(manager.getCallbackHandler(7, handler), -1);
  expectLog({{kError, "getCallbackHandler", logtext::kNullHandler}});
  EXPECT_TRUE(handler == nullptr);
  EXPECT_EQ(teardowns.count, 1);  // its previous object was released
}

TEST_F(LookupTest, GetCallbackHandlerHandsOutTheClientsObject) {
  Handle a = registerClient(4);
  manager.addCallbackObject(4, 7, 5);
  Teardowns teardowns;
  // This variable is the probe's only holder, so the teardown proves that the lookup released what
  // it replaced.
  Handle handler = makeProbe(&teardowns);
  EXPECT_EQ(manager.getCallbackHandler(7, handler), 0);
  expectNoLog();
  EXPECT_EQ(handler, a);
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(a->getStrongCount(), 4);  // test's two, manager's, handler's

  CallbackHandlerSet found;
  manager.findCallbackHandlers(5, found);
  EXPECT_THAT(found, ElementsAre(Pair(7, handler)));

  // Handing out the same object again keeps one reference per holder.
  EXPECT_EQ(manager.getCallbackHandler(7, handler), 0);
  // The four from before plus the pair in `found`.
  EXPECT_EQ(a->getStrongCount(), 5);
}

TEST_F(LookupTest, WhatTheCallerReceivedOutlivesTheClientAndNothingLeaks) {
  Teardowns teardowns;
  // Passed as a temporary, so the manager is the only holder until the lookups.
  manager.addClient(1, makeProbe(&teardowns));
  manager.addCallbackObject(1, 7, 5);
  CallbackHandlerSet found;
  Handle handler;
  manager.findCallbackHandlers(5, found);
  manager.getCallbackHandler(7, handler);
  manager.removeClient(1);
  EXPECT_EQ(teardowns.count, 0);
  // The pair in `found` and `handler`; the manager's reference went with the client.
  EXPECT_EQ(handler->getStrongCount(), 2);
  found.clear();
  EXPECT_EQ(teardowns.count, 0);
  handler.clear();
  EXPECT_EQ(teardowns.count, 1);
}

}  // namespace
}  // namespace testsupport
