#include <CallbackManager.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>

#include "Log.h"
#include "SemaphoreLock.h"

using android::IInterface;
using android::sp;
using callbackmanager::SemaphoreLock;

namespace {

// The first entry of `map` at or after `from` whose key is not below `key`
// (`from` must not be past it). Walks up to `steps` entries first, which
// beats a fresh search when the next key is that close; searches afresh
// otherwise.
template <typename Map>
typename Map::const_iterator seek(const Map& map, typename Map::const_iterator from, int32_t key,
                                  int steps) {
  for (int step = 0; from != map.cend() && from->first < key; ++step, ++from) {
    if (step == steps) return map.lower_bound(key);
  }
  return from;
}

// The pairs a lookup found, held from the walk (under the lock) until they
// are inserted into the caller's set (after it). Only the first pair of each
// run of consecutive pairs with one handler holds a reference; the others
// share it. Entries live in blocks that are never moved: the first on the
// stack, so small results allocate nothing, the others small enough for the
// allocator's fast path.
class FoundPairs {
 public:
  FoundPairs() = default;
  FoundPairs(const FoundPairs&) = delete;
  FoundPairs& operator=(const FoundPairs&) = delete;

  // Gives up the references, and then the blocks.
  ~FoundPairs() {
    for (Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) block->entries[i].~Entry();
    }
    for (std::unique_ptr<Block> block = std::move(first_.next); block;) {
      block = std::move(block->next);  // one at a time, without recursion
    }
  }

  // Adds (id, handler). A new block may throw std::bad_alloc; what was added
  // stays. `handler` must stay alive while pairs are added.
  void add(int32_t id, const sp<IInterface>& handler) {
    if (inTail_ == kBlock) {
      tail_->next = std::make_unique<Block>();
      tail_ = tail_->next.get();
      inTail_ = 0;
    }
    const bool startsRun = empty() || handler.get() != last_;
    if (startsRun) {
      new (&tail_->entries[inTail_]) Entry(id, true, handler);
    } else {
      new (&tail_->entries[inTail_]) Entry(id, false, sp<IInterface>());
    }
    ++inTail_;
    last_ = handler.get();
  }

  // Calls insert(id, handler) for each pair, in the order added.
  template <typename Insert>
  void forEach(Insert insert) const {
    const sp<IInterface>* handler = nullptr;
    for (const Block* block = &first_; block != nullptr; block = block->next.get()) {
      const std::size_t used = block == tail_ ? inTail_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) {
        const Entry& entry = block->entries[i];
        if (entry.startsRun) handler = &entry.handler;
        insert(entry.id, *handler);
      }
    }
  }

 private:
  bool empty() const { return tail_ == &first_ && inTail_ == 0; }

  struct Entry {
    Entry(int32_t i, bool s, const sp<IInterface>& h) : id(i), startsRun(s), handler(h) {}
    int32_t id;
    bool startsRun;
    sp<IInterface> handler;
  };
  static constexpr std::size_t kBlock = 60;  // 16-byte entries: a block stays under 1 KiB

  struct Block {
    // User-provided (a defaulted one would be deleted for the union):
    // entries are constructed one by one as they are added, and destroyed by
    // FoundPairs.
    Block() {}   // NOLINT(modernize-use-equals-default)
    ~Block() {}  // NOLINT(modernize-use-equals-default)
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    union {
      Entry entries[kBlock];
    };
    std::unique_ptr<Block> next;
  };

  Block first_;
  Block* tail_ = &first_;
  std::size_t inTail_ = 0;
  const IInterface* last_ = nullptr;
};

}  // namespace

CallbackManager::CallbackManager(CallbackManageType_e type) : manageType(type) {
  sem_init(&lock, /*pshared=*/0, /*value=*/1);
}

int32_t CallbackManager::addClient(int32_t pid, sp<IInterface> handler) {
  SemaphoreLock guard(lock);
  // Copies `handler` only when the entry is new. The parameter is released
  // after the guard, so a last reference passed in never dies under the lock.
  handlerMap.try_emplace(pid, handler);
  return 0;
}

int32_t CallbackManager::removeClient(int32_t pid) {
  sp<IInterface> released;  // outlives the guard: teardown runs unlocked
  SemaphoreLock guard(lock);
  const auto it = handlerMap.find(pid);
  if (it == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR, "[%s:%d] Client PID(%d) that is trying to remove does not exist!\n",
            pid);
    return -1;
  }
  released = it->second;
  handlerMap.erase(it);
  return 0;
}

int32_t CallbackManager::addCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "[%s:%d] Fatal! Client PID(%d) was not found in handler map! Please check your flow!\n",
            pid);
    return -1;
  }
  objectMap.try_emplace(objectId, pid);  // binds only an unbound ID

  // Each branch changes typeMap in one step that either completes or throws
  // with the map as it was, so no list is ever lost or left empty.
  const auto it = typeMap.lower_bound(eType);
  if (it != typeMap.end() && it->first == eType) {
    it->second.insert(objectId);
  } else {
    typeMap.emplace_hint(it, eType, std::set<int32_t>{objectId});
  }
  return 0;
}

int32_t CallbackManager::removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType) {
  SemaphoreLock guard(lock);
  if (handlerMap.find(pid) == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "[%s:%d] Fatal! Client PID(%d) was not found in handler map! Please check your flow!\n",
            pid);
    return -1;
  }
  if (objectMap.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "[%s:%d] Object ID(%d) was not found in map!\n", objectId);
  }
  // A type without a list is treated as a list that lacks the ID; no list is
  // created for it.
  const auto it = typeMap.find(eType);
  if (it == typeMap.end() || it->second.erase(objectId) == 0) {
    CBM_LOG(ANDROID_LOG_WARN, "[%s:%d] Object ID(%d) was not found in <eType,ID list> map!\n",
            objectId);
  } else if (it->second.empty()) {
    typeMap.erase(it);
  }
  return 0;
}

int32_t CallbackManager::findCallbackHandlers(
    int32_t eType, std::set<std::pair<int32_t, sp<IInterface>>>& handlers) {
  // The walk runs under the lock and only reads the maps; the caller's set is
  // filled after the lock is given back, so its allocations hold no other
  // caller up. `found` keeps every handler alive until then and drops its
  // references after the lock.
  FoundPairs found;
  {
    SemaphoreLock guard(lock);
    const auto type = typeMap.find(eType);
    if (type == typeMap.end()) {
      CBM_LOG(ANDROID_LOG_WARN,
              "[%s:%d] No callback object is registered on callback type = 0x%x\n",
              static_cast<unsigned>(eType));
      return 0;
    }
    // IDs ascend, so each ID's binding lies at or after the previous ID's in
    // objectMap, and consecutive IDs of one client share the client lookup.
    // Where the type's IDs are most of objectMap, the next binding is a step
    // or two away and walking there is cheaper than a search; where other
    // types' objects lie between them, a fresh search per ID is cheaper
    // (measured on the benchmark's interleaved layout).
    const int steps = type->second.size() * 2 >= objectMap.size() ? 2 : 0;
    auto object = objectMap.cbegin();
    auto client = handlerMap.cend();
    for (const int32_t objectId : type->second) {
      object = seek(objectMap, object, objectId, steps);
      if (object == objectMap.cend() || object->first != objectId) {
        CBM_LOG(ANDROID_LOG_ERROR,
                "[%s:%d] FATAL! Cannot find PID corresponding to callback object ID = %d\n",
                objectId);
        continue;
      }
      const int32_t pid = object->second;
      if (client == handlerMap.cend() || client->first != pid) {
        client = handlerMap.find(pid);
        if (client == handlerMap.cend()) {
          CBM_LOG(ANDROID_LOG_ERROR,
                  "[%s:%d] FATAL! Cannot find callback handler corresponding to PID = %d\n", pid);
          continue;
        }
      }
      found.add(objectId, client->second);
    }
  }

  // IDs ascend, so each pair belongs just after the one inserted before it:
  // at the end, when the caller's set starts empty.
  const bool append = handlers.empty();
  auto hint = handlers.end();
  found.forEach([&](int32_t objectId, const sp<IInterface>& handler) {
    const auto inserted = handlers.emplace_hint(hint, objectId, handler);
    if (!append) hint = std::next(inserted);
  });
  return 0;
}

int32_t CallbackManager::getCallbackHandler(int32_t objectId, sp<IInterface>& handler) {
  sp<IInterface> previous;  // outlives the guard: the old object's teardown runs unlocked
  SemaphoreLock guard(lock);
  const auto object = objectMap.find(objectId);
  if (object == objectMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "[%s:%d] FATAL! Cannot find PID corresponding to callback object ID = %d\n", objectId);
    return -1;
  }
  const auto client = handlerMap.find(object->second);
  if (client == handlerMap.end()) {
    CBM_LOG(ANDROID_LOG_ERROR,
            "[%s:%d] FATAL! Cannot find callback handler corresponding to PID = %d\n",
            object->second);
    return -1;
  }
  previous = handler;
  handler = client->second;
  if (handler.get() == nullptr) {
    CBM_LOG(ANDROID_LOG_ERROR, "[%s:%d] FATAL! Received handler is NULL!!?\n");
    return -1;
  }
  return 0;
}
