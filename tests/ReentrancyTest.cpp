// Handlers whose destructors call back into the manager, released by every
// path that can drop a last reference. Were any teardown to run under the
// manager's non-recursive lock, the test would hang; its watchdog reports
// that within seconds.
#include <chrono>
#include <functional>
#include <string>

#include "support/RegistryFixture.h"
#include "support/Watchdog.h"

namespace testsupport {
namespace {

struct Path {
  const char* name;
  // Hands `handler` (the only reference the test keeps is given up) to the
  // manager and then releases it through one path.
  std::function<void(CallbackManager&, Handle)> release;
};

TEST_F(RegistryTest, TeardownOnEveryReleasePathMayCallBackIntoTheManager) {
  const Path paths[] = {
      {"removeClient",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, h);
         h.clear();
         EXPECT_EQ(m.removeClient(1), 0);
       }},
      {"duplicate addClient",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, makeProbe());
         EXPECT_EQ(m.addClient(1, std::move(h)), 0);
         m.removeClient(1);
       }},
      {"getCallbackHandler replacing the caller's handle",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, makeProbe());
         m.addCallbackObject(1, 7, 5);
         EXPECT_EQ(m.getCallbackHandler(7, h), 0);
         m.removeCallbackObject(1, 7, 5);
         m.removeClient(1);
       }},
      {"the caller's set",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, h);
         h.clear();
         m.addCallbackObject(1, 7, 5);
         CallbackHandlerSet found;
         m.findCallbackHandlers(5, found);
         m.removeCallbackObject(1, 7, 5);
         m.removeClient(1);
       }},  // `found` holds the last reference and drops it here
      {"retireClient",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, h);
         h.clear();
         m.addCallbackObject(1, 7, 5);
         CallbackHandlerSet found;
         m.findCallbackHandlers(5, found);  // resolved, then invalidated by the call below
         found.clear();
         EXPECT_EQ(m.retireClient(1), 1);
       }},
      {"retireClient naming the handler",
       [](CallbackManager& m, Handle h) {
         m.addClient(1, h);
         m.addCallbackObject(1, 7, 5);
         EXPECT_EQ(m.retireClient(1, h), 1);
       }},  // the caller's `h` goes last, after the call
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    const Watchdog watchdog(std::string("release through ") + path.name, std::chrono::seconds(10));
    Teardowns teardowns;
    int32_t nested = -7;
    // The destructor uses the manager: a lookup and a subscription change.
    Handle handler = makeProbe(&teardowns, [&] {
      CallbackHandlerSet any;
      manager.findCallbackHandlers(99, any);
      nested = manager.removeClient(12345);
    });
    path.release(manager, std::move(handler));
    EXPECT_EQ(teardowns.count, 1);
    EXPECT_EQ(nested, -1);
    takeLines();
  }
}

}  // namespace
}  // namespace testsupport
