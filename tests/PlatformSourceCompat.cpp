// Everyday service code written against Android's sp/RefBase. This unit is
// only compiled, against whichever platform headers the build uses; if it
// stops compiling in one mode, code like it would too.
#include <binder/IInterface.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <map>
#include <set>
#include <utility>

namespace compat {

using android::sp;

class IListener : public android::IInterface {
 public:
  virtual void onEvent(int value) = 0;
};

class Listener : public IListener {
 public:
  void onEvent(int value) override { last_ = value; }
  int last() const { return last_; }

 protected:
  // The lifecycle hooks, overridden as services do.
  void onFirstRef() override { IListener::onFirstRef(); }
  void onLastStrongRef(const void* id) override { IListener::onLastStrongRef(id); }

 private:
  int last_ = 0;
};

class Service {
 public:
  Service() : mListener(NULL), mSpare(0) {}

  // The NULL and 0 forms of older code.
  sp<IListener> listenerOrNull() const {
    if (mListener == NULL) return NULL;
    if (mListener != 0 && mSpare == 0) return mListener;
    return 0;
  }
  void reset() {
    mListener = NULL;
    mSpare = 0;
  }
  bool hasListener() const { return mListener != nullptr && nullptr != mListener; }

  // Upcasts: a derived handle where a base handle is expected.
  void setListener(const sp<IListener>& listener) { mListener = listener; }
  void adopt(sp<Listener> listener) { mSpare = std::move(listener); }
  void take(Listener* raw) { mListener = raw; }

  // Comparisons with handles and raw pointers, either side.
  bool isCurrent(const sp<Listener>& candidate) const {
    return mListener == candidate && candidate == mListener && !(mListener != candidate);
  }
  bool isCurrent(const IListener* raw) const { return mListener == raw && raw == mListener; }
  bool before(const sp<IListener>& a, const sp<Listener>& b) const {
    return a < b && b > a && a <= b && b >= a && !(a > b) && !(b < a);
  }
  bool beforeRaw(const sp<IListener>& a, const IListener* b) const {
    return a < b && b > a && a <= b && b >= a && !(a > b) && !(b < a);
  }

  // Handles as keys and values of ordered containers.
  void subscribe(int id, const sp<IListener>& listener) {
    mById[id] = listener;
    mAll.insert(listener);
    ++mUses[listener];
  }
  bool knows(const sp<IListener>& listener) const {
    return mAll.count(listener) != 0 && mUses.find(listener) != mUses.end();
  }

  // Read-only handles.
  int lastSeen(const sp<const Listener>& listener) const {
    const sp<const Listener> copy = listener;
    if (copy != mSpare || copy < mSpare || mSpare.get() > copy.get()) return -1;
    return copy != nullptr ? copy->last() : -1;
  }

  void deliver(int value) {
    for (const auto& entry : mById) {
      if (entry.second.get() != nullptr) entry.second->onEvent(value);
    }
    if (mListener != NULL) static_cast<Listener*>(mListener.get())->onEvent(value);
  }

 private:
  sp<IListener> mListener;
  sp<Listener> mSpare;
  std::map<int, sp<IListener>> mById;
  std::set<sp<IListener>> mAll;
  std::map<sp<IListener>, int> mUses;
};

sp<Listener> makeListener() {
  return new Listener;
}

int everything() {
  Service service;
  sp<Listener> listener = makeListener();
  sp<IListener> base = listener;
  sp<IListener> moved = std::move(base);
  const sp<const Listener> readOnly = listener;
  service.setListener(listener);
  service.adopt(listener);
  service.take(new Listener);
  service.subscribe(1, moved);
  service.deliver(7);
  const bool all = service.hasListener() && service.isCurrent(listener) &&
                   service.isCurrent(listener.get()) && service.before(moved, listener) &&
                   service.beforeRaw(moved, listener.get()) && service.knows(moved);
  const int seen = service.lastSeen(listener) + service.lastSeen(readOnly);
  sp<IListener> none = service.listenerOrNull();
  none.clear();
  service.reset();
  return all ? seen : 0;
}

}  // namespace compat
