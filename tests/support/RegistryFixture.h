// Shared fixture for the registry's tests: a fresh manager, the log record
// cleared before each test and checked for well-formed lines after it.
#ifndef CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H
#define CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H

#include <CallbackManager.h>
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "LogCapture.h"
#include "Probe.h"

namespace testsupport {

constexpr int kError = ANDROID_LOG_ERROR;
constexpr int kWarn = ANDROID_LOG_WARN;

class RegistryTest : public ::testing::Test {
protected:
  RegistryTest() { clearLines(); }
  ~RegistryTest() override { EXPECT_EQ(malformedLines(), ""); }

  // The lines logged since the last call, compared without line numbers.
  void expectLog(const std::vector<Expected>& expected) {
    EXPECT_THAT(takeLines(), ::testing::ElementsAreArray(expected));
  }
  void expectNoLog() { EXPECT_THAT(takeLines(), ::testing::IsEmpty()); }

  CallbackManager manager{CALLBACK_MANAGE_TYPE_DEFAULT};
};

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_REGISTRYFIXTURE_H
