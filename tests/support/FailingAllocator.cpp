#include "FailingAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

thread_local std::size_t t_countdown = 0;  // 0: disarmed
thread_local bool t_fired = false;

void* allocate(std::size_t size) {
  if (t_countdown != 0 && --t_countdown == 0) {
    t_fired = true;
    errno = ENOMEM;  // as a failing malloc() leaves it
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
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

}  // namespace testsupport

void* operator new(std::size_t size) {
  return testsupport::allocate(size);
}
void* operator new[](std::size_t size) {
  return testsupport::allocate(size);
}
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
