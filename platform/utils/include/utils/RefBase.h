// Reference-counted base class.
//
// An object derived from RefBase carries its own count of strong references.
// android::sp<> handles take and give up references with incStrong() and
// decStrong(), passing their own address as the id of the holder (this
// implementation does not track holders; the id is accepted for source
// compatibility). When decStrong() drops the last reference the object is
// destroyed through its virtual destructor, on the thread that dropped it.
//
// Thread safety: incStrong() and decStrong() may be called on one object from
// any number of threads at once. The release that destroys the object
// synchronises with every earlier release, so the destructor sees all writes
// made by earlier holders.
//
// Lifecycle hooks, for derived classes to override:
//   onFirstRef()         called once, by the incStrong() that takes the
//                        object's first strong reference, after the count
//                        has become 1 and on that caller's thread;
//   onLastStrongRef(id)  called once, by the decStrong() that drops the
//                        last strong reference, with that call's id, after
//                        the count has become 0 and just before the object
//                        is destroyed.
// Neither is called for references taken or dropped in between.
//
// Until the first handle takes it, a new object reports a count of 1 << 28
// (what Android's libutils reports for such an object), not 0; from then
// on the count is the number of strong references. An object must be
// created with new and, once a handle has taken it, must not be deleted by
// hand.
#ifndef CALLBACKMANAGER_UTILS_REFBASE_H
#define CALLBACKMANAGER_UTILS_REFBASE_H

#include <atomic>
#include <cstdint>

#include <utils/StrongPointer.h>

namespace android {

class __attribute__((visibility("default"))) RefBase {
 public:
  // Adds one strong reference, held by `id`.
  void incStrong(const void* id) const;
  // Gives up the strong reference held by `id`; destroys the object when it
  // was the last one.
  void decStrong(const void* id) const;
  // Current number of strong references. Only a snapshot while other
  // threads hold or drop references; meant for tests and diagnostics.
  int32_t getStrongCount() const;

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

 protected:
  RefBase();
  virtual ~RefBase();

  // See the lifecycle hooks above; both do nothing here.
  virtual void onFirstRef();
  virtual void onLastStrongRef(const void* id);

 private:
  mutable std::atomic<int32_t> mStrong;
};

}  // namespace android

#endif  // CALLBACKMANAGER_UTILS_REFBASE_H
