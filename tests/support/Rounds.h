// How many rounds the long randomised tests run.
//
// Sanitizer builds and builds whose tests run under an emulator are many
// times slower than plain ones; there the long tests divide their rounds by
// CALLBACKMANAGER_TEST_ROUNDS_DIVISOR (tests/CMakeLists.txt sets it, a cache
// variable of that name overrides it). Each test keeps enough rounds to
// catch the fault it exists for at the divided count.
#ifndef CALLBACKMANAGER_TESTS_ROUNDS_H
#define CALLBACKMANAGER_TESTS_ROUNDS_H

#ifndef CALLBACKMANAGER_TEST_ROUNDS_DIVISOR
#define CALLBACKMANAGER_TEST_ROUNDS_DIVISOR 1
#endif

namespace testsupport {

inline constexpr int kRoundsDivisor = CALLBACKMANAGER_TEST_ROUNDS_DIVISOR;
static_assert(kRoundsDivisor >= 1, "CALLBACKMANAGER_TEST_ROUNDS_DIVISOR must be at least 1");

// `rounds` in a plain build; at least one round in any build.
constexpr int scaledRounds(int rounds) {
  return rounds / kRoundsDivisor > 0 ? rounds / kRoundsDivisor : 1;
}

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_ROUNDS_H
