/*
 * Plays a list of operations on a real CallbackManager and on a model made of plain containers,
 * and reports the first difference. Operations come from random numbers or fuzz bytes, and their
 * operand bytes pick values from small tables. checkAgainstModel() builds a fresh Run, whose
 * step() applies one operation to both sides and then compares status, log lines and held
 * references, and whose finish() checks that every handler is released. shrink() replays ever
 * shorter lists through the same check. Runs share the global log record, so they must not
 * overlap.
 */
#include "Model.h"

#include <CallbackManager.h>
#include <android/log.h>

#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "LogCapture.h"
#include "LogTexts.h"
#include "Probe.h"

namespace testsupport {
namespace {

// Short tables make operations hit the same PIDs, IDs and types often, which is what brings about
// duplicates, rebinding and leftovers.
const int32_t kPids[] = {0, 1, -1, INT32_MAX, INT32_MIN};
// The IDs 100, 159 and 160 also fall inside some of the runs below, so single calls can touch what
// a run added.
const int32_t kIds[] = {0, 1, 2, -1, INT32_MAX, INT32_MIN, 100, 159, 160};
// Runs of IDs: a start, a length and a stride of 1 or 2, from one byte.
const int32_t kRunStarts[] = {100, 130, 160, -200};
const int kRunLengths[] = {1, 2, 3, 16, 63, 64, 65, 200};
const int32_t kTypes[] = {0, 1, -1, INT32_MIN};
constexpr int kPool = 3;   // handler objects; index kPool stands for a null handler
constexpr int kSlots = 2;  // caller's sets and handles
// kNull, kAny and the -2 that indexOf() returns must stay distinct and negative, since 0 and up
// are pool indices.
constexpr int kNull = -1;
constexpr int kAny = -3;  // retireClient() without a handler

// The handler a named subscription call gives: a pool index or kNull, from
// the bits of the PID's byte that pick() leaves.
int namedHandler(const Op& op) {
  // pick() uses a % 5 for the PID, so the quotient is still free to choose the handler. With a = 8
  // the PID is INT32_MAX (index 3) and the handler object 1; with a = 17 the PID is -1 (index 2)
  // and the quotient 3 gives null.
  const int h = op.a / static_cast<int>(std::size(kPids)) % (kPool + 1);
  return h == kPool ? kNull : h;
}

// Which retireClient() form an operand selects: kAny (no handler), a pool
// index, or kNull.
int retireForm(uint8_t b) {
  // The remainder of b by 5 decides: 0 to 2 name a pool object, 3 is null and 4 is the form
  // without a handler.
  const int form = b % (kPool + 2);
  return form == kPool ? kNull : form == kPool + 1 ? kAny : form;
}

template <typename T, std::size_t N>
T pick(const T (&table)[N], uint8_t index) {
  // The modulo makes every byte a valid index, so no input has to be rejected.
  return table[index % N];
}

// The low three bits choose the length, the next two the start and the next one the stride; the
// top two are ignored. Index 41 gives length 2, start 130 and stride 2, so the IDs are 130 and
// 132. No length is 0, which describe() relies on when it reads the first and last ID.
std::vector<int32_t> runIds(uint8_t index) {
  const int32_t start = pick(kRunStarts, static_cast<uint8_t>(index / 8));
  const int32_t stride = 1 + index / 32 % 2;
  std::vector<int32_t> ids;
  for (int k = 0; k < pick(kRunLengths, index); ++k) ids.push_back(start + stride * k);
  return ids;
}

// The registry as plain containers. Handlers are pool indices (kNull for a
// null handler).
struct Model {
  // Client PID to the handler it registered.
  std::map<int32_t, int> handlers;
  // Object ID to the PID it is bound to. A binding may name a PID that is no longer registered,
  // because removeClient() leaves it in place.
  std::map<int32_t, int32_t> objects;
  // Callback type to its subscribed IDs. A set that becomes empty is erased with its key, so a
  // missing key is the one sign of a type without subscriptions.
  std::map<int32_t, std::set<int32_t>> types;
  // Orphaned object ID -> the PID its binding named when it was erased.
  std::map<int32_t, int32_t> orphanedBy;
  // The lines expected from the current step; compareLog() empties it after each comparison.
  std::vector<Expected> log;

  void error(const char* method, std::string text) {
    log.push_back({ANDROID_LOG_ERROR, method, std::move(text)});
  }
  void warn(const char* method, std::string text) {
    log.push_back({ANDROID_LOG_WARN, method, std::move(text)});
  }

  int32_t addClient(int32_t pid, int handler) {
    // emplace() keeps an existing entry, so adding a PID again with another handler returns 0 and
    // changes nothing.
    handlers.emplace(pid, handler);
    return 0;
  }
  int32_t removeClient(int32_t pid) {
    // Only the client entry goes. Its bindings and subscriptions stay, so later lookups log an
    // error for them, and they resolve again if the PID is added back.
    if (handlers.erase(pid) == 0) {
      error("removeClient", logtext::removedPidUnknown(pid));
      return -1;
    }
    return 0;
  }
  bool knownPid(const char* method, int32_t pid) {
    if (handlers.count(pid) != 0) return true;
    error(method, logtext::subscriberPidUnknown(pid));
    return false;
  }
  int32_t addCallbackObject(int32_t pid, int32_t id, int32_t type) {
    if (!knownPid("addCallbackObject", pid)) return -1;
    // The first binding wins: an ID already bound to another PID keeps that PID, yet is still
    // listed under the new type. An orphaned ID has no binding, so it gets this one and stops
    // being orphaned.
    objects.emplace(id, pid);
    orphanedBy.erase(id);
    types[type].insert(id);
    return 0;
  }
  bool listed(int32_t id) const {
    for (const auto& [type, ids] : types) {
      if (ids.count(id) != 0) return true;
    }
    return false;
  }
  // The binding and the list entry are removed independently, each with its own warning, binding
  // first. The PID only has to be registered; it need not be the one the object is bound to. If ID
  // 1 is listed under types 0 and -1, removing it from type 0 also drops its binding, so it stays
  // listed under -1 as an orphan.
  int32_t removeCallbackObject(int32_t pid, int32_t id, int32_t type) {
    if (!knownPid("removeCallbackObject", pid)) return -1;
    const auto binding = objects.find(id);
    if (binding == objects.end()) {
      warn("removeCallbackObject", logtext::objectNotBound(id));
    } else {
      // Remembers the owner before the binding is lost, so that retireClient() can still find the
      // leftover list entries.
      orphanedBy[id] = binding->second;
      objects.erase(binding);
    }
    const auto list = types.find(type);
    // The erase happens inside the condition, and only if the type has a list; a count of 0 means
    // the ID was not in it.
    if (list == types.end() || list->second.erase(id) == 0) {
      warn("removeCallbackObject", logtext::objectNotListed(id));
    } else if (list->second.empty()) {
      types.erase(list);
    }
    if (!listed(id)) orphanedBy.erase(id);  // Free
    return 0;
  }
  bool registeredWith(int32_t pid, int handler) const {
    const auto client = handlers.find(pid);
    return client != handlers.end() && client->second == handler;
  }
  int32_t addNamed(int32_t pid, int32_t id, int32_t type, int handler) {
    // A wrong handler or unknown PID gives -1 without a log line, unlike the form that takes no
    // handler. Once this check passes, the PID check in addCallbackObject() cannot fail.
    return registeredWith(pid, handler) ? addCallbackObject(pid, id, type) : -1;
  }
  int32_t removeNamed(int32_t pid, int32_t id, int32_t type, int handler) {
    if (!registeredWith(pid, handler)) return -1;
    const auto binding = objects.find(id);
    // Returns before anything is changed or logged. An unbound ID does go on, and gets the usual
    // warnings.
    if (binding != objects.end() && binding->second != pid) return 0;  // another client's
    return removeCallbackObject(pid, id, type);
  }
  // The visit's targets, as (object ID, handler) in order; no warning.
  int32_t visit(int32_t type, std::vector<std::pair<int32_t, int>>& targets) {
    const auto list = types.find(type);
    if (list == types.end()) return 0;
    for (int32_t id : list->second) {
      // A client registered with a null handler still resolves, so it is among the targets and in
      // the returned count; only IDs that fail to resolve are left out.
      int handler = kNull;
      if (resolve("visitCallbackHandlers", id, &handler)) targets.emplace_back(id, handler);
    }
    return static_cast<int32_t>(targets.size());
  }
  // `handler` is a pool index, kNull, or kAny for the form without one.
  int32_t retireClient(int32_t pid, int handler) {
    const auto client = handlers.find(pid);
    // The form that names a handler refuses an unregistered PID or a different handler, silently.
    // The kAny form goes on even for an unregistered PID, to clear what an earlier removeClient()
    // left.
    if (handler != kAny && (client == handlers.end() || client->second != handler)) return -1;
    int32_t withdrawn = 0;
    bool bound = false;
    // Its bound objects, then the Orphaned ones whose lost binding named it:
    // each withdrawn from every list.
    const auto withdrawAll = [&](std::map<int32_t, int32_t>& byId) {
      for (auto entry = byId.begin(); entry != byId.end();) {
        if (entry->second != pid) {
          ++entry;
          continue;
        }
        bound = true;
        for (auto list = types.begin(); list != types.end();) {
          // Counts list entries, not objects: an ID listed under three types adds 3.
          withdrawn += static_cast<int32_t>(list->second.erase(entry->first));
          list = list->second.empty() ? types.erase(list) : std::next(list);
        }
        entry = byId.erase(entry);
      }
    };
    // No ID is in both maps, as binding an ID takes it out of orphanedBy, so nothing is counted
    // twice.
    withdrawAll(objects);
    withdrawAll(orphanedBy);
    // Without a client, finding leftovers counts as success; -1 means that nothing at all belonged
    // to the PID.
    if (client == handlers.end()) return bound ? withdrawn : -1;
    handlers.erase(client);
    return withdrawn;
  }
  // Resolves `id` to a handler, logging as the lookups do; false if skipped.
  bool resolve(const char* method, int32_t id, int* handler) {
    // Two lookups, ID to PID and PID to handler, each with its own error. A null handler counts as
    // resolved, and callers that object to it check for it themselves.
    const auto object = objects.find(id);
    if (object == objects.end()) {
      error(method, logtext::noPidForObject(id));
      return false;
    }
    const auto client = handlers.find(object->second);
    if (client == handlers.end()) {
      error(method, logtext::noHandlerForPid(object->second));
      return false;
    }
    *handler = client->second;
    return true;
  }
  int32_t findCallbackHandlers(int32_t type, std::set<std::pair<int32_t, int>>& set) {
    const auto list = types.find(type);
    if (list == types.end()) {
      warn("findCallbackHandlers", logtext::typeWithoutSubscriptions(type));
      return 0;
    }
    for (int32_t id : list->second) {
      int handler = kNull;
      // Adds to what the caller's set already holds. The same ID and handler again is ignored,
      // while the same ID with another handler becomes a second entry.
      if (resolve("findCallbackHandlers", id, &handler)) set.emplace(id, handler);
    }
    return 0;
  }
  int32_t getCallbackHandler(int32_t id, int& handle) {
    int handler = kNull;
    if (!resolve("getCallbackHandler", id, &handler)) return -1;
    // Written before the null check, so a null handler clears the caller's handle even though the
    // call returns -1. If the ID does not resolve, the handle keeps its old value.
    handle = handler;
    if (handler == kNull) {
      error("getCallbackHandler", logtext::kNullHandler);
      return -1;
    }
    return 0;
  }
};

// One run: the real manager and the model side by side.
class Run {
 public:
  Run() {
    for (int i = 0; i < kPool; ++i) pool_.push_back(makeProbe(&teardowns_));
    // The manager is already constructed here, so lines from before this run or from its
    // construction do not count against the first step.
    clearLines();
  }

  // Each case must pass both sides the same operands. Returns nothing if they agree, otherwise a
  // description of the difference; a run is not continued after one.
  std::optional<std::string> step(const Op& op) {
    int32_t got = 0, want = 0;
    const int slot = op.b % kSlots;
    switch (op.kind % Op::kKinds) {
      case Op::kAddClient: {
        const int handler = op.b % (kPool + 1) == kPool ? kNull : op.b % (kPool + 1);
        got = manager_.addClient(pick(kPids, op.a), handle(handler));
        want = model_.addClient(pick(kPids, op.a), handler);
        break;
      }
      case Op::kRemoveClient:
        got = manager_.removeClient(pick(kPids, op.a));
        want = model_.removeClient(pick(kPids, op.a));
        break;
      case Op::kAddCallbackObject:
        got = manager_.addCallbackObject(pick(kPids, op.a), pick(kIds, op.b), pick(kTypes, op.c));
        want = model_.addCallbackObject(pick(kPids, op.a), pick(kIds, op.b), pick(kTypes, op.c));
        break;
      case Op::kRemoveCallbackObject:
        got =
            manager_.removeCallbackObject(pick(kPids, op.a), pick(kIds, op.b), pick(kTypes, op.c));
        want = model_.removeCallbackObject(pick(kPids, op.a), pick(kIds, op.b), pick(kTypes, op.c));
        break;
      case Op::kFindCallbackHandlers:
        got = manager_.findCallbackHandlers(pick(kTypes, op.a), sets_[slot]);
        want = model_.findCallbackHandlers(pick(kTypes, op.a), modelSets_[slot]);
        break;
      case Op::kGetCallbackHandler:
        got = manager_.getCallbackHandler(pick(kIds, op.a), handles_[slot]);
        want = model_.getCallbackHandler(pick(kIds, op.a), modelHandles_[slot]);
        break;
      case Op::kAddRun:
      case Op::kRemoveRun: {
        const bool add = op.kind % Op::kKinds == Op::kAddRun;
        const int32_t pid = pick(kPids, op.a), type = pick(kTypes, op.c);
        // Stops at the first ID whose status differs, so that got and want still hold that pair
        // afterwards. Log and state are compared once, after the whole run of IDs.
        for (const int32_t id : runIds(op.b)) {
          got = add ? manager_.addCallbackObject(pid, id, type)
                    : manager_.removeCallbackObject(pid, id, type);
          want = add ? model_.addCallbackObject(pid, id, type)
                     : model_.removeCallbackObject(pid, id, type);
          if (got != want) break;
        }
        break;
      }
      case Op::kRetireClient: {
        const int32_t pid = pick(kPids, op.a);
        const int form = retireForm(op.b);
        got = form == kAny ? manager_.retireClient(pid) : manager_.retireClient(pid, handle(form));
        want = model_.retireClient(pid, form);
        break;
      }
      case Op::kVisit: {
        std::vector<std::pair<int32_t, int>> visited, modelVisited;
        got = manager_.visitCallbackHandlers(pick(kTypes, op.a), [&](const CallbackTarget& t) {
          visited.emplace_back(t.objectId, indexOf(t.handler));
        });
        want = model_.visit(pick(kTypes, op.a), modelVisited);
        // Order matters in this comparison. If the counts differ, the status check below reports
        // that instead.
        if (got == want && visited != modelVisited) return std::string("visited other targets");
        break;
      }
      case Op::kAddNamed:
      case Op::kRemoveNamed: {
        const int32_t pid = pick(kPids, op.a), id = pick(kIds, op.b), type = pick(kTypes, op.c);
        const int handler = namedHandler(op);
        if (op.kind % Op::kKinds == Op::kAddNamed) {
          got = manager_.addCallbackObject(pid, id, type, handle(handler));
          want = model_.addNamed(pid, id, type, handler);
        } else {
          got = manager_.removeCallbackObject(pid, id, type, handle(handler));
          want = model_.removeNamed(pid, id, type, handler);
        }
        break;
      }
      default:  // kClearSet
        sets_[slot].clear();
        modelSets_[slot].clear();
        break;
    }
    // Status comes first as the shortest description, then the log, then the references.
    if (got != want) return "status " + std::to_string(got) + ", model " + std::to_string(want);
    if (auto problem = compareLog()) return problem;
    return compareState();
  }

  // Drops every reference but the pool's, then the pool's: each object must
  // be torn down exactly once, at the last release.
  std::optional<std::string> finish() {
    for (auto& set : sets_) set.clear();
    for (auto& handle : handles_) handle.clear();
    // Tries every PID the operations can use. Those not registered log an error, which takeLines()
    // then throws away.
    for (int32_t pid : kPids) manager_.removeClient(pid);
    takeLines();
    for (int i = 0; i < kPool; ++i) {
      // With sets, handles and clients gone, the pool must hold the only reference; a higher count
      // means that one was leaked.
      if (pool_[i]->getStrongCount() != 1)
        return "object " + std::to_string(i) + " still referenced at the end";
    }
    pool_.clear();
    if (teardowns_.count != kPool)
      return "teardowns " + std::to_string(teardowns_.count.load()) + " of " +
             std::to_string(kPool);
    return std::nullopt;
  }

 private:
  Handle handle(int index) const { return index == kNull ? Handle() : Handle(pool_[index]); }

  int indexOf(const android::IInterface* object) const {
    for (int i = 0; i < kPool; ++i) {
      if (pool_[i].get() == object) return i;
    }
    // An object from outside the pool gives -2, which no model value equals, so it shows up as a
    // difference.
    return object == nullptr ? kNull : -2;
  }

  std::optional<std::string> compareLog() {
    const auto lines = takeLines();
    const auto& want = model_.log;
    bool same = lines.size() == want.size();
    // Lines must match in order as well as in content; equal sizes are settled first, so want[i]
    // exists.
    for (std::size_t i = 0; same && i < lines.size(); ++i) same = lines[i] == want[i];
    std::optional<std::string> problem;
    if (!same) {
      std::ostringstream os;
      os << "log:";
      for (const auto& l : lines) os << " " << l;
      os << "\n     model:";
      for (const auto& l : want) os << " " << l;
      problem = os.str();
    }
    // Cleared on either outcome, to match takeLines(), which has emptied the real record.
    model_.log.clear();
    return problem;
  }

  // Works out how many strong references each object should have and compares that with the real
  // count. An object registered for two PIDs, in one set entry and in one handle, should have 1 +
  // 2 + 1 + 1 = 5. The manager's bindings and lists are not read here; a difference in them shows
  // in the status, log or result of a later operation.
  std::optional<std::string> compareState() const {
    std::vector<int> counts(kPool, 1);  // the pool's own reference
    for (const auto& [pid, handler] : model_.handlers) {
      if (handler != kNull) ++counts[handler];
    }
    for (int s = 0; s < kSlots; ++s) {
      // The model's set in the real set's order: by ID, then object address.
      std::vector<std::pair<int32_t, const void*>> want, got;
      for (const auto& [id, handler] : modelSets_[s]) {
        want.emplace_back(id, handler == kNull ? nullptr : pool_[handler].get());
        if (handler != kNull) ++counts[handler];
      }
      // The model orders equal IDs by pool index, which need not follow the addresses. std::less
      // gives a total order even for pointers to unrelated objects, which a plain < does not
      // promise.
      std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first
                                  : std::less<const void*>()(x.second, y.second);
      });
      for (const auto& [id, handler] : sets_[s]) got.emplace_back(id, handler.get());
      if (got != want) return "set " + std::to_string(s) + " differs from the model";
      if (indexOf(handles_[s].get()) != modelHandles_[s])
        return "handle " + std::to_string(s) + " differs from the model";
      if (modelHandles_[s] != kNull) ++counts[modelHandles_[s]];
    }
    for (int i = 0; i < kPool; ++i) {
      if (pool_[i]->getStrongCount() != counts[i]) {
        return "object " + std::to_string(i) + " strong count " +
               std::to_string(pool_[i]->getStrongCount()) + ", model " + std::to_string(counts[i]);
      }
    }
    return std::nullopt;
  }

  // Declared before the pool, and so destroyed after it, because the probes were created with its
  // address.
  Teardowns teardowns_;
  std::vector<android::sp<Probe>> pool_;
  // Destroyed before the pool, so the pool's release is the last one.
  CallbackManager manager_{CALLBACK_MANAGE_TYPE_DEFAULT};
  CallbackHandlerSet sets_[kSlots];
  Handle handles_[kSlots];
  Model model_;
  std::set<std::pair<int32_t, int>> modelSets_[kSlots];
  // Starts as null to match the default-constructed handles.
  int modelHandles_[kSlots] = {kNull, kNull};
};

}  // namespace

// Must decode operands exactly as Run::step() does, or a printed trace would not be the one that
// ran.
std::string describe(const Op& op) {
  std::ostringstream os;
  const int slot = op.b % kSlots;
  switch (op.kind % Op::kKinds) {
    case Op::kAddClient: {
      const int h = op.b % (kPool + 1);
      os << "addClient(" << pick(kPids, op.a) << ", "
         << (h == kPool ? std::string("null") : "object " + std::to_string(h)) << ")";
      break;
    }
    case Op::kRemoveClient: os << "removeClient(" << pick(kPids, op.a) << ")"; break;
    case Op::kAddCallbackObject:
      os << "addCallbackObject(" << pick(kPids, op.a) << ", " << pick(kIds, op.b) << ", "
         << pick(kTypes, op.c) << ")";
      break;
    case Op::kRemoveCallbackObject:
      os << "removeCallbackObject(" << pick(kPids, op.a) << ", " << pick(kIds, op.b) << ", "
         << pick(kTypes, op.c) << ")";
      break;
    case Op::kFindCallbackHandlers:
      os << "findCallbackHandlers(" << pick(kTypes, op.a) << ", set " << slot << ")";
      break;
    case Op::kGetCallbackHandler:
      os << "getCallbackHandler(" << pick(kIds, op.a) << ", handle " << slot << ")";
      break;
    case Op::kVisit: os << "visitCallbackHandlers(" << pick(kTypes, op.a) << ")"; break;
    case Op::kAddNamed:
    case Op::kRemoveNamed: {
      const int h = namedHandler(op);
      os << (op.kind % Op::kKinds == Op::kAddNamed ? "addCallbackObject(" : "removeCallbackObject(")
         << pick(kPids, op.a) << ", " << pick(kIds, op.b) << ", " << pick(kTypes, op.c) << ", "
         << (h == kNull ? std::string("null") : "object " + std::to_string(h)) << ")";
      break;
    }
    case Op::kAddRun:
    case Op::kRemoveRun: {
      const auto ids = runIds(op.b);
      // Printing the first two IDs and the last shows the stride; a run of one ID repeats it.
      os << (op.kind % Op::kKinds == Op::kAddRun ? "addCallbackObject(" : "removeCallbackObject(")
         << pick(kPids, op.a) << ", each of " << ids.size() << " IDs " << ids.front() << ", "
         << (ids.size() > 1 ? ids[1] : ids.front()) << " .. " << ids.back() << ", "
         << pick(kTypes, op.c) << ")";
      break;
    }
    case Op::kRetireClient: {
      const int form = retireForm(op.b);
      os << "retireClient(" << pick(kPids, op.a);
      // kAny passes neither test, so that form prints the PID alone.
      if (form == kNull) os << ", null";
      if (form >= 0) os << ", object " << form;
      os << ")";
      break;
    }
    default: os << "clear set " << slot; break;
  }
  return os.str();
}

std::string describe(const std::vector<Op>& ops) {
  std::string out;
  for (std::size_t i = 0; i < ops.size(); ++i)
    out += "  " + std::to_string(i + 1) + ". " + describe(ops[i]) + "\n";
  return out;
}

// The weights go by the numeric value of Op::Kind, so the list must follow any change to that
// enum. They add up to 42, so the kind with value 2 is drawn 8 times in 42. The standard leaves
// the distributions' algorithms open, so one seed may give different operations with another
// standard library.
std::vector<Op> randomOps(std::mt19937& rng, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  // Weighted towards subscriptions, so that lists grow before they shrink.
  std::discrete_distribution<int> kind({4, 2, 8, 6, 6, 4, 2, 1, 1, 1, 3, 2, 2});
  std::vector<Op> ops(count);
  for (auto& op : ops) {
    op.kind = static_cast<Op::Kind>(kind(rng));
    op.a = static_cast<uint8_t>(byte(rng));
    op.b = static_cast<uint8_t>(byte(rng));
    op.c = static_cast<uint8_t>(byte(rng));
  }
  return ops;
}

std::vector<Op> decodeOps(const uint8_t* data, std::size_t size) {
  std::vector<Op> ops;
  // Four bytes make one operation and a shorter tail is dropped: 10 bytes give two operations.
  // Inputs under four bytes give an empty list.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    ops.push_back(
        {static_cast<Op::Kind>(data[i] % Op::kKinds), data[i + 1], data[i + 2], data[i + 3]});
  }
  return ops;
}

// Returns nothing when both sides agree throughout. Steps are numbered from 1, as in describe(),
// and finish() runs only if every step agreed.
std::optional<std::string> checkAgainstModel(const std::vector<Op>& ops) {
  Run run;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto problem = run.step(ops[i])) {
      return "step " + std::to_string(i + 1) + " " + describe(ops[i]) + ": " + *problem;
    }
  }
  if (auto problem = run.finish()) return "at the end: " + *problem;
  return std::nullopt;
}

// Drops one operation at a time and keeps the shorter list if it still fails, even if with a
// different mismatch. Passes repeat until one removes nothing, because dropping a later operation
// can make an earlier one unnecessary. The result fails no more once any single operation is taken
// out, though a shorter failing list may exist. Each attempt replays the whole candidate on a
// fresh Run.
std::vector<Op> shrink(std::vector<Op> ops) {
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::vector<Op> shorter = ops;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
      if (checkAgainstModel(shorter)) {
        ops = std::move(shorter);
        removed = true;
        // The next operation has moved into this index, so it is tried again. At index 0 the
        // unsigned value wraps around and the loop's increment brings it back to 0.
        --i;
      }
    }
  }
  return ops;
}

}  // namespace testsupport
