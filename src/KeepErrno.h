// Scoped preservation of errno.
#ifndef CALLBACKMANAGER_SRC_KEEPERRNO_H
#define CALLBACKMANAGER_SRC_KEEPERRNO_H

#include <cerrno>

namespace callbackmanager {

// Puts errno back, on every exit of its scope, as it was when the object was
// made: the library's own system calls and allocations must not leave their
// errno behind in the caller's.
class KeepErrno {
 public:
  // errno's place is the thread's own and fixed, so it is looked up once.
  KeepErrno() noexcept : errno_(&errno), saved_(*errno_) {}
  ~KeepErrno() { *errno_ = saved_; }

  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int* const errno_;
  const int saved_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_SRC_KEEPERRNO_H
