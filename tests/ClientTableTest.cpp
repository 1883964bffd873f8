// Client registration: addClient and removeClient.
#include <climits>
#include <cstdint>
#include <string>

#include "support/RegistryFixture.h"

namespace testsupport {
namespace {

using ClientTableTest = RegistryTest;

// An ordinary PID, zero, a negative one and both ends of the int32_t range: the registry treats
// the PID as a plain key, with no value reserved or rejected.
const int32_t kPids[] = {7, 0, -1, INT32_MIN, INT32_MAX};

TEST_F(ClientTableTest, RemovingAnUnknownPidIsRefusedAndLogged) {
  for (int32_t pid : kPids) {
    EXPECT_EQ(manager.removeClient(pid), -1) << pid;
    expectLog({{kError, "removeClient", logtext::removedPidUnknown(pid)}});
  }
}

TEST_F(ClientTableTest, AddThenRemoveOnceForAnyPid) {
  for (int32_t pid : kPids) {
    EXPECT_EQ(manager.addClient(pid, makeProbe()), 0) << pid;
    EXPECT_EQ(manager.removeClient(pid), 0) << pid;
    expectNoLog();
    // The second removal shows that the first erased the entry rather than only reporting success.
    EXPECT_EQ(manager.removeClient(pid), -1) << pid;
    expectLog({{kError, "removeClient", logtext::removedPidUnknown(pid)}});
  }
}

TEST_F(ClientTableTest, ManagerHoldsOneReferenceUntilRemoval) {
  Teardowns teardowns;
  Handle handler = makeProbe(&teardowns);
  // The raw pointer takes no reference, so it can still read the count once `handler` is cleared,
  // but only while the manager keeps the object alive.
  auto* object = handler.get();
  ASSERT_EQ(manager.addClient(3, handler), 0);
  EXPECT_EQ(object->getStrongCount(), 2);

  handler.clear();  // the caller lets go; the manager's reference keeps it alive
  EXPECT_EQ(teardowns.count, 0);
  EXPECT_EQ(object->getStrongCount(), 1);

  ASSERT_EQ(manager.removeClient(3), 0);
  // The manager's reference was the last one, so `object` dangles from here on and only the
  // teardown counter may be read.
  EXPECT_EQ(teardowns.count, 1);
}

TEST_F(ClientTableTest, SecondRegistrationKeepsTheFirstHandlerAndTakesNoReference) {
  Teardowns first, second;
  Handle a = makeProbe(&first);
  Handle b = makeProbe(&second);
  EXPECT_EQ(manager.addClient(5, a), 0);
  // A duplicate also returns 0, so the status cannot tell which handler was kept; the reference
  // counts below do.
  EXPECT_EQ(manager.addClient(5, b), 0);
  expectNoLog();
  EXPECT_EQ(a->getStrongCount(), 2);
  EXPECT_EQ(b->getStrongCount(), 1);

  b.clear();
  EXPECT_EQ(second.count, 1);  // only the caller ever held the second one

  ASSERT_EQ(manager.removeClient(5), 0);
  EXPECT_EQ(a->getStrongCount(), 1);
  EXPECT_EQ(first.count, 0);
}

TEST_F(ClientTableTest, LastReferencePassedToADuplicateRegistrationDiesAfterTheCall) {
  Teardowns teardowns;
  ASSERT_EQ(manager.addClient(5, makeProbe()), 0);
  // The temporary handle dies at the end of this statement, so the next line sees 1 teardown, or 0
  // had the manager kept the handler.
  EXPECT_EQ(manager.addClient(5, makeProbe(&teardowns)), 0);
  EXPECT_EQ(teardowns.count, 1);
}

TEST_F(ClientTableTest, NullHandlerRegistersThePid) {
  EXPECT_EQ(manager.addClient(9, Handle()), 0);
  // 0 rather than -1 shows that an entry existed although its handler was null.
  EXPECT_EQ(manager.removeClient(9), 0);
  expectNoLog();
}

TEST_F(ClientTableTest, DestroyingTheManagerReleasesEveryHandler) {
  Teardowns teardowns;
  {
    // The inner scope runs the manager's destructor before the final count; it holds the only
    // references, so teardowns go from 0 to 10 there.
    CallbackManager local(CALLBACK_MANAGE_TYPE_SERVICE);
    for (int32_t pid = 0; pid < 10; ++pid) local.addClient(pid, makeProbe(&teardowns));
    EXPECT_EQ(teardowns.count, 0);
  }
  EXPECT_EQ(teardowns.count, 10);
}

// The kinds' values are part of the interface: callers store and pass them
// as numbers, and the field that keeps one is 32 bits wide.
static_assert(CALLBACK_MANAGE_TYPE_DEFAULT == 0 && CALLBACK_MANAGE_TYPE_SERVICE == 1 &&
              CALLBACK_MANAGE_TYPE_SYSTEM == 2);
static_assert(sizeof(CallbackManageType_e) == sizeof(int32_t));

TEST_F(ClientTableTest, EveryManagerTypeBehavesAlike) {
  // The last value, -42, matches no enumerator, yet must behave like the named kinds.
  for (auto type : {CALLBACK_MANAGE_TYPE_DEFAULT, CALLBACK_MANAGE_TYPE_SERVICE,
                    CALLBACK_MANAGE_TYPE_SYSTEM, static_cast<CallbackManageType_e>(-42)}) {
    CallbackManager local(type);
    EXPECT_EQ(local.addClient(1, makeProbe()), 0);
    EXPECT_EQ(local.removeClient(1), 0);
    EXPECT_EQ(local.removeClient(1), -1);
    // Of the three calls, only the refused removal is expected to log.
    expectLog({{kError, "removeClient", logtext::removedPidUnknown(1)}});
  }
}

}  // namespace
}  // namespace testsupport
