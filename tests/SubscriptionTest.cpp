// Subscriptions: addCallbackObject and removeCallbackObject.
#include <cctype>
#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/RegistryFixture.h"

namespace testsupport {
namespace {

constexpr int32_t A = 100, B = 200;     // registered clients
constexpr int32_t X = 7, Y = 8;         // object IDs
constexpr int32_t T = 1, U = 2, W = 3;  // callback types; T is the call's type

class SubscriptionTest : public RegistryTest {
 protected:
  SubscriptionTest() {
    registerClient(A);
    registerClient(B);
  }
  void add(int32_t pid, int32_t id, int32_t type) {
    ASSERT_EQ(manager.addCallbackObject(pid, id, type), 0);
  }
  void remove(int32_t pid, int32_t id, int32_t type) {
    ASSERT_EQ(manager.removeCallbackObject(pid, id, type), 0);
  }
};

// One transition of object X: a starting state, one call, the state after
// it and the lines it logs. Each case leaves X in the state its row says
// and logs exactly the row's lines.
struct Transition {
  const char* name;
  std::function<void(CallbackManager&)> setup;
  bool add;     // addCallbackObject, else removeCallbackObject
  int32_t pid;  // the call's PID; X and T are the call's object and type
  Observed after;
  std::vector<std::string> warnings;  // removeCallbackObject's, in order
};

void PrintTo(const Transition& row, std::ostream* os) {
  *os << row.name;
}

class TransitionTest : public SubscriptionTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(TransitionTest, StateAndLog) {
  const Transition& row = GetParam();
  row.setup(manager);
  expectNoLog();
  if (row.add) {
    EXPECT_EQ(manager.addCallbackObject(row.pid, X, T), 0);
  } else {
    EXPECT_EQ(manager.removeCallbackObject(row.pid, X, T), 0);
  }
  std::vector<Expected> expected;
  for (const auto& w : row.warnings) expected.push_back({kWarn, "removeCallbackObject", w});
  expectLog(expected);
  EXPECT_EQ(observe({T, U, W}, {X, Y}), row.after);
}

// Starting states of X. "Orphaned" states are made by withdrawing one of
// several subscriptions, which drops the binding.
void freeWithListForT(CallbackManager& m) {
  m.addCallbackObject(A, Y, T);
}
void boundUnderT(CallbackManager& m) {
  m.addCallbackObject(A, X, T);
}
void boundUnderU(CallbackManager& m) {
  m.addCallbackObject(A, X, U);
}
void boundUnderTAndU(CallbackManager& m) {
  boundUnderT(m);
  boundUnderU(m);
}
void boundUnderUWithListForT(CallbackManager& m) {
  boundUnderU(m);
  freeWithListForT(m);
}
void orphanedUnderU(CallbackManager& m) {
  boundUnderU(m);
  m.addCallbackObject(A, X, W);
  m.removeCallbackObject(A, X, W);
}
void orphanedUnderT(CallbackManager& m) {
  boundUnderTAndU(m);
  m.removeCallbackObject(A, X, U);
}
void orphanedUnderTAndU(CallbackManager& m) {
  boundUnderTAndU(m);
  m.addCallbackObject(A, X, W);
  m.removeCallbackObject(A, X, W);
}
void orphanedUnderUWithListForT(CallbackManager& m) {
  orphanedUnderU(m);
  freeWithListForT(m);
}
void nothing(CallbackManager&) {}

std::vector<Transition> transitions() {
  const std::string notBound = logtext::objectNotBound(X), notListed = logtext::objectNotListed(X);
  return {
      {"Free, add", nothing, true, A, {{{T, {X}}}, {{X, A}}}, {}},
      {"Bound, add again", boundUnderT, true, A, {{{T, {X}}}, {{X, A}}}, {}},
      {"Bound to A, B adds on T", boundUnderU, true, B, {{{T, {X}}, {U, {X}}}, {{X, A}}}, {}},
      {"Orphaned, B adds and binds", orphanedUnderU, true, B, {{{T, {X}}, {U, {X}}}, {{X, B}}}, {}},
      {"Bound on T, remove", boundUnderT, false, A, {{}, {}}, {}},
      {"Bound to A, B removes", boundUnderT, false, B, {{}, {}}, {}},
      {"Bound on T and U, remove", boundUnderTAndU, false, A, {{{U, {X}}}, {}}, {}},
      {"Bound on U, T has a list",
       boundUnderUWithListForT,
       false,
       A,
       {{{T, {Y}}, {U, {X}}}, {{Y, A}}},
       {notListed}},
      {"Orphaned on T, remove", orphanedUnderT, false, A, {{}, {}}, {notBound}},
      {"Orphaned on T and U, remove", orphanedUnderTAndU, false, A, {{{U, {X}}}, {}}, {notBound}},
      {"Orphaned on U, T has a list",
       orphanedUnderUWithListForT,
       false,
       A,
       {{{T, {Y}}, {U, {X}}}, {{Y, A}}},
       {notBound, notListed}},
      {"Free, T has a list",
       freeWithListForT,
       false,
       A,
       {{{T, {Y}}}, {{Y, A}}},
       {notBound, notListed}},
      {"Free, T has no list", nothing, false, A, {{}, {}}, {notBound, notListed}},
  };
}

// "Bound to A, B adds on T" -> "Bound_to_A_B_adds_on_T"
std::string testName(const ::testing::TestParamInfo<Transition>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(ObjectX, TransitionTest, ::testing::ValuesIn(transitions()), testName);

TEST_F(SubscriptionTest, UnregisteredPidIsRefusedAndChangesNothing) {
  add(A, X, T);
  add(B, Y, T);
  registerClient(300);
  ASSERT_EQ(manager.removeClient(300), 0);
  const Observed before = observe({T}, {X, Y});
  for (int32_t pid : {999, 300, 0, -1}) {
    EXPECT_EQ(manager.addCallbackObject(pid, X, T), -1);
    EXPECT_EQ(manager.addCallbackObject(pid, 55, 56), -1);
    expectLog({{kError, "addCallbackObject", logtext::subscriberPidUnknown(pid)},
               {kError, "addCallbackObject", logtext::subscriberPidUnknown(pid)}});
    EXPECT_EQ(manager.removeCallbackObject(pid, X, T), -1);
    expectLog({{kError, "removeCallbackObject", logtext::subscriberPidUnknown(pid)}});
    EXPECT_EQ(observe({T, 56}, {X, Y, 55}), before);
  }
}

TEST_F(SubscriptionTest, OneBindingAcrossTypesAndClients) {
  add(A, X, T);
  add(B, X, U);  // never rebinds
  expectNoLog();
  EXPECT_EQ(observe({T, U}, {X}), (Observed{{{T, {X}}, {U, {X}}}, {{X, A}}}));

  // Withdrawing one subscription orphans the other; the lookup reports it
  // and a later withdrawal clears it, warning that it had no binding.
  remove(A, X, T);
  expectNoLog();
  CallbackHandlerSet found;
  EXPECT_EQ(manager.findCallbackHandlers(U, found), 0);
  EXPECT_TRUE(found.empty());
  expectLog({{kError, "findCallbackHandlers", logtext::noPidForObject(X)}});
  remove(B, X, U);
  expectLog({{kWarn, "removeCallbackObject", logtext::objectNotBound(X)}});
  EXPECT_EQ(observe({T, U}, {X}), Observed{});
}

TEST_F(SubscriptionTest, ListsAscendAsSignedIntegersWithExtremeValues) {
  const std::vector<int32_t> ids = {5, -3, 10, 0, INT32_MAX, INT32_MIN, 5};
  for (int32_t type : {0, -1, INT32_MIN, INT32_MAX}) {
    for (int32_t id : ids) add(A, id, type);
  }
  // Orphan every ID on type 0 so that the walk order shows in the log.
  for (int32_t id : ids) manager.addCallbackObject(A, id, 77);
  for (int32_t id : ids) manager.removeCallbackObject(A, id, 77);
  takeLines();
  CallbackHandlerSet found;
  manager.findCallbackHandlers(0, found);
  std::vector<std::string> order;
  for (const auto& line : takeLines())
    order.push_back(line.message.substr(line.message.rfind(' ') + 1));
  EXPECT_THAT(order, ::testing::ElementsAre("-2147483648", "-3", "0", "5", "10", "2147483647"));
}

TEST_F(SubscriptionTest, NullHandlerClientSubscribesLikeAnyOther) {
  ASSERT_EQ(manager.addClient(9, Handle()), 0);
  add(9, X, T);
  remove(9, X, T);
  add(9, X, T);
  expectNoLog();
  CallbackHandlerSet found;
  EXPECT_EQ(manager.findCallbackHandlers(T, found), 0);
  EXPECT_THAT(found, ::testing::ElementsAre(std::make_pair(X, Handle())));
}

// Many clients and objects: everything withdrawn leaves no list behind.
TEST_F(SubscriptionTest, WithdrawingEverythingLeavesNoList) {
  for (int32_t pid = 1; pid <= 50; ++pid) {
    registerClient(pid);
    for (int32_t k = 0; k < 40; ++k) add(pid, pid * 1000 + k, k % 7 - 3);
  }
  for (int32_t pid = 1; pid <= 50; ++pid) {
    for (int32_t k = 0; k < 40; ++k) remove(pid, pid * 1000 + k, k % 7 - 3);
  }
  expectNoLog();
  EXPECT_EQ(observe({-3, -2, -1, 0, 1, 2, 3}, {1000, 50039}), Observed{});
}

// The forms that name the caller's handler act only while the PID is
// registered with that very handler, and then as the plain forms do, but for
// an object bound to another client, which the remove form leaves alone.
TEST_F(SubscriptionTest, FormsNamingAHandlerActOnlyForThatHandler) {
  const Handle a = clients[A], b = clients[B], stranger = makeProbe();
  struct Refused {
    const char* what;
    int32_t pid;
    Handle handler;
  };
  const Refused refused[] = {{"another handler", A, stranger},
                             {"a null handler for a non-null one", A, Handle()},
                             {"the handler of another PID", A, b},
                             {"a PID never registered", 300, Handle()}};
  add(A, Y, U);
  for (const Refused& r : refused) {
    EXPECT_EQ(manager.addCallbackObject(r.pid, X, T, r.handler), -1) << r.what;
    EXPECT_EQ(manager.removeCallbackObject(r.pid, Y, U, r.handler), -1) << r.what;
  }
  expectNoLog();  // the plain forms' "not found" line would be false here
  EXPECT_EQ(observe({T, U}, {X, Y}), (Observed{{{U, {Y}}}, {{Y, A}}}));

  EXPECT_EQ(manager.addCallbackObject(A, X, T, a), 0);
  EXPECT_EQ(manager.addCallbackObject(B, X, U, b), 0);  // listed, still bound to A
  EXPECT_EQ(observe({T, U}, {X, Y}), (Observed{{{T, {X}}, {U, {X, Y}}}, {{X, A}, {Y, A}}}));
  // B may not withdraw A's object; the plain form would erase its binding.
  EXPECT_EQ(manager.removeCallbackObject(B, X, U, b), 0);
  expectNoLog();
  EXPECT_EQ(observe({T, U}, {X, Y}), (Observed{{{T, {X}}, {U, {X, Y}}}, {{X, A}, {Y, A}}}));
  EXPECT_EQ(manager.removeCallbackObject(A, X, U, a), 0);  // Orphaned under T
  EXPECT_EQ(manager.removeCallbackObject(A, X, T, a), 0);
  expectLog({{kWarn, "removeCallbackObject", logtext::objectNotBound(X)}});
  EXPECT_EQ(manager.removeCallbackObject(A, Y, W, a), 0);  // Orphaned under U
  expectLog({{kWarn, "removeCallbackObject", logtext::objectNotListed(Y)}});
  EXPECT_EQ(manager.getCounts().orphanedObjects, 1u);
}

// A null handler is a handler like any other: the forms accept a PID
// registered with null when given null.
TEST_F(SubscriptionTest, FormsNamingAHandlerAcceptANullRegistration) {
  manager.addClient(300, Handle());
  EXPECT_EQ(manager.addCallbackObject(300, X, T, clients[A]), -1);
  std::vector<CallbackSubscription> subscriptions;
  EXPECT_EQ(manager.getSubscriptions(300, subscriptions), 0);
  EXPECT_EQ(manager.addCallbackObject(300, X, T, Handle()), 0);
  EXPECT_EQ(manager.getSubscriptions(300, subscriptions), 1);
  EXPECT_EQ(manager.removeCallbackObject(300, X, T, Handle()), 0);
  EXPECT_EQ(manager.getCounts().subscriptions, 0u);
  expectNoLog();
}

}  // namespace
}  // namespace testsupport
