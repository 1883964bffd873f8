// Binder interface base.
//
// android::IInterface is the common base of every interface object that a
// client hands to a service. Here it is only a reference-counted type: it
// derives from android::RefBase (virtually, so that an object implementing
// several interfaces carries one count) and adds nothing the registry calls.
// Objects are created with new, held through android::sp<>, and destroyed
// through the virtual destructor when the last strong reference goes.
#ifndef CALLBACKMANAGER_BINDER_IINTERFACE_H
#define CALLBACKMANAGER_BINDER_IINTERFACE_H

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

class IInterface : public virtual RefBase {
 public:
  IInterface() = default;
  IInterface(const IInterface&) = delete;
  IInterface& operator=(const IInterface&) = delete;

 protected:
  // Destroyed only through the reference count.
  ~IInterface() override = default;
};

}  // namespace android

#endif  // CALLBACKMANAGER_BINDER_IINTERFACE_H
