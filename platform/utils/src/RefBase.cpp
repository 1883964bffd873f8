#include <utils/RefBase.h>

namespace android {

namespace {

// The count of an object that no handle has taken yet. It lies far above
// any real number of references, so the first incStrong() is told apart by
// the value it finds.
constexpr int32_t kNeverOwned = 1 << 28;

}  // namespace

RefBase::RefBase() : mStrong(kNeverOwned) {}

RefBase::~RefBase() = default;

void RefBase::incStrong(const void* /*id*/) const {
  // A new reference is always made from an existing one (or from the
  // creator), so no ordering is needed to take it.
  if (mStrong.fetch_add(1, std::memory_order_relaxed) != kNeverOwned) return;
  // The first reference: the count becomes 1 before the hook runs.
  mStrong.fetch_sub(kNeverOwned, std::memory_order_relaxed);
  const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
  // Release orders this holder's writes before the decrement; the acquire on
  // the last decrement makes all of them visible to the hook and the
  // destructor.
  if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const_cast<RefBase*>(this)->onLastStrongRef(id);
    delete this;
  }
}

int32_t RefBase::getStrongCount() const {
  return mStrong.load(std::memory_order_relaxed);
}

void RefBase::onFirstRef() {}

void RefBase::onLastStrongRef(const void* /*id*/) {}

}  // namespace android
