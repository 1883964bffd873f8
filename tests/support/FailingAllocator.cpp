/*
 * Replaces the global operator new and delete so that a test can make a chosen allocation fail, or
 * run a hook just before one. The throwing new forms go straight to allocate(), which counts down
 * two thread-local counters, hook first and failure second, before it takes memory from malloc()
 * or posix_memalign(). Since the state is per thread, arming and disarming must happen on the
 * thread whose allocations are meant.
 */
#include "FailingAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

namespace testsupport {
namespace {

thread_local std::size_t t_countdown = 0;  // 0: disarmed
thread_local bool t_fired = false;
thread_local std::size_t t_hookCountdown = 0;  // 0: no hook
thread_local std::function<void()> t_hook;

// After failAllocation(3) two calls succeed, the third takes t_countdown from 1 to 0 and throws,
// and later ones succeed because 0 means disarmed.
void* allocate(std::size_t size, std::size_t alignment = 0) {
  if (t_hookCountdown != 0 && --t_hookCountdown == 0) {
    // The countdown is already 0 here, so allocations inside the hook do not run it again.
    const std::function<void()> hook = std::move(t_hook);  // moving allocates nothing
    hook();
  }
  if (t_countdown != 0 && --t_countdown == 0) {
    t_fired = true;
    errno = ENOMEM;  // as a failing malloc() leaves it
    throw std::bad_alloc();
  }
  if (alignment == 0) {
    // malloc(0) may return null, which would pass for exhaustion, so a size of 0 asks for one
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  } else {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0) return p;
  }
  throw std::bad_alloc();
}

}  // namespace

void failAllocation(std::size_t k) {
  t_countdown = k;
  t_fired = false;
}

bool disarmAllocationFailure() {
  t_countdown = 0;
  return t_fired;
}

void beforeAllocation(std::size_t k, std::function<void()> hook) {
  t_hook = std::move(hook);
  // Armed last, so nothing that happens while the hook is stored is counted.
  t_hookCountdown = k;
}

}  // namespace testsupport

void* operator new(std::size_t size) {
  return testsupport::allocate(size);
}
void* operator new[](std::size_t size) {
  return testsupport::allocate(size);
}
// Only std::bad_alloc becomes null; anything else a hook throws ends the program, as the function
// is noexcept.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testsupport::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// Memory from malloc() and posix_memalign() alike goes back through free(), so all delete forms
// have the same body.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

// The over-aligned forms, so that an over-aligned type's allocation counts
// and fails like any other.
void* operator new(std::size_t size, std::align_val_t alignment) {
  return testsupport::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return testsupport::allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
