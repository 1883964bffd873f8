// Starts every test with an empty log record, so that a fault shown by one
// test's lines fails that test only. For the GoogleTest binaries that link
// LogCapture.cpp.
#include <gtest/gtest.h>

#include "LogCapture.h"

namespace testsupport {
namespace {

class ResetPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { resetCapture(); }
};

// Registered before main() runs the tests; the listener list owns it.
const bool g_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetPerTest);
  return true;
}();

}  // namespace
}  // namespace testsupport
