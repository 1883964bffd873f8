// Which platform layer a test binary runs on.
//
// The platform suite runs unchanged on Debian's libutils/liblog and on the
// bundled layer. The few cases where Debian's libraries behave otherwise
// (or unsafely) run on the bundled layer only and say why, so the
// difference shows in every SYSTEM run as a skipped case with its reason.
#ifndef CALLBACKMANAGER_TESTS_PLATFORMMODE_H
#define CALLBACKMANAGER_TESTS_PLATFORMMODE_H

#include <gtest/gtest.h>

namespace testsupport {

#ifdef CALLBACKMANAGER_PLATFORM_BUNDLED
inline constexpr bool kBundledPlatform = true;
#else
inline constexpr bool kBundledPlatform = false;
#endif

// What Android's libutils reports as the strong count of an object that no
// handle has taken yet.
inline constexpr int kNeverOwnedCount = 1 << 28;

}  // namespace testsupport

// Ends the current test as skipped unless it runs on the bundled layer;
// `why` says what the system library does instead. Does nothing when `why`
// is null, so a table row can leave it empty.
#define SKIP_ON_SYSTEM_PLATFORM(why)                               \
  do {                                                             \
    const char* const skipReason = (why);                          \
    if (!::testsupport::kBundledPlatform && skipReason != nullptr) \
      GTEST_SKIP() << "bundled layer only: " << skipReason;        \
  } while (false)

#endif  // CALLBACKMANAGER_TESTS_PLATFORMMODE_H
