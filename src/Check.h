// CBM_ASSERT(condition): the line after it relies on `condition`, an
// invariant of the registry's state. The checked library (the one the tests
// link, built with CALLBACKMANAGER_CHECKED) stops there with the condition,
// file and line when it does not hold, so a broken invariant shows where it
// is relied on, not as corrupted memory later. The shipped library compiles
// the condition away, whatever NDEBUG says: distribution builds leave NDEBUG
// undefined, and the shipped code's speed must not depend on it.
#ifndef CALLBACKMANAGER_SRC_CHECK_H
#define CALLBACKMANAGER_SRC_CHECK_H

#ifdef CALLBACKMANAGER_CHECKED
namespace callbackmanager::internal {
// Defined with the state checker, which only the checked library builds.
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line) noexcept;
}  // namespace callbackmanager::internal
#define CBM_ASSERT(condition)         \
  ((condition) ? static_cast<void>(0) \
               : ::callbackmanager::internal::assertionFailed(#condition, __FILE__, __LINE__))
#else
// Unevaluated, so the condition still has to compile.
#define CBM_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif

#endif  // CALLBACKMANAGER_SRC_CHECK_H
