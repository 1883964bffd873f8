// Shared fixture for the registry's tests: a fresh manager, the log record
// cleared before each test and checked for well-formed lines after it.
#ifndef CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H
#define CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H

#include <CallbackManager.h>
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <ostream>
#include <vector>

#include "LogCapture.h"
#include "LogTexts.h"
#include "Probe.h"

namespace testsupport {

constexpr int kError = ANDROID_LOG_ERROR;
constexpr int kWarn = ANDROID_LOG_WARN;

// What the lookups show of some object IDs and callback types.
struct Observed {
  // Type -> the IDs on its list, in walk order; a type without a list is absent.
  std::map<int32_t, std::vector<int32_t>> lists;
  // Object ID -> the PID its binding names; an unbound ID is absent.
  std::map<int32_t, int32_t> bindings;

  bool operator==(const Observed& o) const { return lists == o.lists && bindings == o.bindings; }
};
std::ostream& operator<<(std::ostream& os, const Observed& observed);

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { clearLines(); }
  ~RegistryTest() override { EXPECT_EQ(malformedLines(), ""); }

  // The lines logged since the last call, compared without line numbers.
  void expectLog(const std::vector<Expected>& expected) {
    EXPECT_THAT(takeLines(), ::testing::ElementsAreArray(expected));
  }
  void expectNoLog() { EXPECT_THAT(takeLines(), ::testing::IsEmpty()); }

  // Registers `pid` with a fresh probe that the fixture remembers.
  Handle registerClient(int32_t pid) {
    Handle handler = makeProbe();
    clients[pid] = handler;
    EXPECT_EQ(manager.addClient(pid, handler), 0);
    return handler;
  }

  // Reads the lists of `types` and the bindings of `ids` through the lookups
  // (consuming the lines they log). Meant for states whose bound IDs all name
  // registered clients: an ID skipped for a missing handler is not listed.
  Observed observe(std::initializer_list<int32_t> types, std::initializer_list<int32_t> ids);

  CallbackManager manager{CALLBACK_MANAGE_TYPE_DEFAULT};
  std::map<int32_t, Handle> clients;  // as registered through registerClient()
};

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H
