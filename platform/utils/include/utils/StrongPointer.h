// Strong pointer: a counted reference to a RefBase-derived object.
//
// An sp<T> holds either nothing (a null handle) or one strong reference on
// the object it points to. Every counting call passes the address of the
// handle that takes or gives up the reference:
//
//   sp()              null; no counting call
//   sp(T*)            incStrong(this) if non-null; nullptr, NULL and 0 give
//                     a null handle
//   sp(const sp&)     copies the pointer; incStrong(this) if non-null
//   ~sp()             decStrong(this) if non-null
//   operator=(sp)     incStrong on the new object, store the new pointer,
//                     then decStrong on the old one; so assigning a handle
//                     to itself, or to another handle of the same object,
//                     never lets the count reach zero, and the release may
//                     destroy the object that owns this very handle
//   operator=(sp&&)   takes the source's reference over without counting;
//                     a self-move changes nothing
//   get()             the stored pointer
//   comparisons       ==, !=, <, >, <=, >= on the stored pointers, between
//                     handles, with raw pointers (either side) and nullptr;
//                     the order is std::less's on the pointers, so a null
//                     handle comes before every other and handles can key
//                     ordered containers
//
// Every write stores the new pointer before it releases the old object:
// the release may run the old object's destructor, which may destroy this
// handle (a member of that object) or the handle it was assigned from.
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

  // Takes a reference on `other`, which must have been created with new.
  // There is deliberately no std::nullptr_t overload: beside this one it
  // would make `sp<T> p = NULL;` and `sp<T> p(0);` ambiguous.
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
    replace(other.m_ptr);
    return *this;
  }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp& operator=(const sp<U>& other) {
    replace(other.m_ptr);
    return *this;
  }

  // A self-move keeps the object and the handle unchanged.
  sp& operator=(sp&& other) noexcept {
    if (this != &other) take(other.m_ptr);
    return *this;
  }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp& operator=(sp<U>&& other) noexcept {
    take(other.m_ptr);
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

  // Points this handle at `next` with a reference of its own. After the
  // old object's release nothing here touches `this` again: that release
  // may have destroyed this handle.
  void replace(T* next) {
    if (next != nullptr) next->incStrong(this);
    T* const old = m_ptr;
    m_ptr = next;
    if (old != nullptr) old->decStrong(this);
  }

  // Takes over the reference that `source` holds; `source` becomes null
  // before the old object is released, as it may be a member of it.
  template <typename U>
  void take(U*& source) noexcept {
    T* const old = m_ptr;
    m_ptr = source;
    source = nullptr;
    if (old != nullptr) old->decStrong(this);
  }

  T* m_ptr;
};

// Comparisons look at the stored pointers only, converted to their common
// type first (so that a handle to a base and a handle to a derived class
// compare as the same object). Each operator comes for handle/handle,
// handle/raw pointer, raw pointer/handle, handle/nullptr and nullptr/handle.
// (`Compare` names a class template, which cannot be parenthesised.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CALLBACKMANAGER_SP_COMPARISON(op, Compare)                  \
  template <typename T, typename U>                                 \
  bool operator op(const sp<T>& a, const sp<U>& b) noexcept {       \
    return Compare<std::common_type_t<T*, U*>>()(a.get(), b.get()); \
  }                                                                 \
  template <typename T, typename U>                                 \
  bool operator op(const sp<T>& a, const U* b) noexcept {           \
    return Compare<std::common_type_t<T*, const U*>>()(a.get(), b); \
  }                                                                 \
  template <typename T, typename U>                                 \
  bool operator op(const T* a, const sp<U>& b) noexcept {           \
    return Compare<std::common_type_t<const T*, U*>>()(a, b.get()); \
  }                                                                 \
  template <typename T>                                             \
  bool operator op(const sp<T>& a, std::nullptr_t) noexcept {       \
    return Compare<T*>()(a.get(), nullptr);                         \
  }                                                                 \
  template <typename T>                                             \
  bool operator op(std::nullptr_t, const sp<T>& b) noexcept {       \
    return Compare<T*>()(nullptr, b.get());                         \
  }
// NOLINTEND(bugprone-macro-parentheses)

CALLBACKMANAGER_SP_COMPARISON(==, std::equal_to)
CALLBACKMANAGER_SP_COMPARISON(!=, std::not_equal_to)
CALLBACKMANAGER_SP_COMPARISON(<, std::less)
CALLBACKMANAGER_SP_COMPARISON(>, std::greater)
CALLBACKMANAGER_SP_COMPARISON(<=, std::less_equal)
CALLBACKMANAGER_SP_COMPARISON(>=, std::greater_equal)

#undef CALLBACKMANAGER_SP_COMPARISON

}  // namespace android

#endif  // CALLBACKMANAGER_UTILS_STRONGPOINTER_H
