// Strong pointer: a counted reference to a RefBase-derived object.
//
// An sp<T> holds either nothing (a null handle) or one strong reference on
// the object it points to. Every counting call passes the address of the
// handle that takes or gives up the reference:
//
//   sp()              null; no counting call
//   sp(const sp&)     copies the pointer; incStrong(this) if non-null
//   ~sp()             decStrong(this) if non-null
//   operator=(sp)     incStrong on the new object first, then decStrong on
//                     the old one, then stores the new pointer; so assigning
//                     a handle to itself, or to another handle of the same
//                     object, never lets the count reach zero
//   get()             the stored pointer
//   == / !=           compare stored pointers (with handles, raw pointers
//                     or nullptr)
//   <                 orders by object address; a null handle comes first
//
// A handle is not itself thread-safe: one handle must not be written by one
// thread while another thread reads or writes it. Distinct handles to one
// object may be used from any threads.
#ifndef CALLBACKMANAGER_UTILS_STRONGPOINTER_H
#define CALLBACKMANAGER_UTILS_STRONGPOINTER_H

#include <cstddef>
#include <functional>
#include <type_traits>

namespace android {

template <typename T>
class sp {
 public:
  sp() noexcept : m_ptr(nullptr) {}
  sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}  // NOLINT(google-explicit-constructor)

  // Takes a reference on `other`, which must have been created with new.
  sp(T* other) : m_ptr(other) {  // NOLINT(google-explicit-constructor)
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }

  sp(const sp& other) : m_ptr(other.m_ptr) {
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(const sp<U>& other) : m_ptr(other.m_ptr) {  // NOLINT(google-explicit-constructor)
    if (m_ptr != nullptr) m_ptr->incStrong(this);
  }

  // Moves hand the reference over without counting. (The holder id that was
  // given for it stays the source's address; this implementation does not
  // track ids.)
  sp(sp&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {  // NOLINT(google-explicit-constructor)
    other.m_ptr = nullptr;
  }

  ~sp() {
    if (m_ptr != nullptr) m_ptr->decStrong(this);
  }

  // Self-assignment is safe: the increment comes before the release.
  sp& operator=(const sp& other) {  // NOLINT(bugprone-unhandled-self-assignment)
    T* const next = other.m_ptr;
    if (next != nullptr) next->incStrong(this);
    if (m_ptr != nullptr) m_ptr->decStrong(this);
    m_ptr = next;
    return *this;
  }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp& operator=(const sp<U>& other) {
    T* const next = other.m_ptr;
    if (next != nullptr) next->incStrong(this);
    if (m_ptr != nullptr) m_ptr->decStrong(this);
    m_ptr = next;
    return *this;
  }

  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      T* const old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old != nullptr) old->decStrong(this);
    }
    return *this;
  }

  // Drops the reference, if any; the handle is null afterwards.
  void clear() {
    T* const old = m_ptr;
    m_ptr = nullptr;
    if (old != nullptr) old->decStrong(this);
  }

  T* get() const noexcept { return m_ptr; }
  T& operator*() const noexcept { return *m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }

 private:
  template <typename U>
  friend class sp;

  T* m_ptr;
};

// Comparisons look at the stored pointers only.
template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) noexcept {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) noexcept {
  return a.get() != b.get();
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) noexcept {
  return a.get() == b;
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) noexcept {
  return a.get() != b;
}
template <typename T, typename U>
bool operator==(const T* a, const sp<U>& b) noexcept {
  return a == b.get();
}
template <typename T, typename U>
bool operator!=(const T* a, const sp<U>& b) noexcept {
  return a != b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) noexcept {
  return a.get() != nullptr;
}
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& b) noexcept {
  return b.get() == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& b) noexcept {
  return b.get() != nullptr;
}

// Strict total order by object address (std::less on pointers), so handles
// can key ordered containers. A null handle orders before every other.
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) noexcept {
  using P = std::common_type_t<T*, U*>;
  return std::less<P>()(a.get(), b.get());
}

}  // namespace android

#endif  // CALLBACKMANAGER_UTILS_STRONGPOINTER_H
