#include <utils/RefBase.h>

namespace android {

RefBase::RefBase() : mStrong(0) {}

RefBase::~RefBase() = default;

void RefBase::incStrong(const void* /*id*/) const {
  // A new reference is always made from an existing one (or from the
  // creator), so no ordering is needed to take it.
  mStrong.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong(const void* /*id*/) const {
  // Release orders this holder's writes before the decrement; the acquire on
  // the last decrement makes all of them visible to the destructor.
  if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

int32_t RefBase::getStrongCount() const {
  return mStrong.load(std::memory_order_relaxed);
}

}  // namespace android
