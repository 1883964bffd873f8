// CallbackManager: a service's registry of its client processes and of the
// callback objects those clients subscribe to callback types.
//
// Clients are known by PID, each registered with one handler: a strong
// reference to the client's interface object. Callback objects are known by
// an integer object ID and subscribed to integer callback types.
//
// Ownership. The manager holds one strong reference to each registered
// handler, from the addClient() that stores it until removeClient() or the
// manager's destruction. It never calls a method of a handler; it only
// copies and releases references.
//
// Locking. One non-recursive lock (a process-private POSIX semaphore)
// serialises every method: each takes it before touching the maps and gives
// it back exactly once on every exit, exceptions included. Log lines are
// written while it is held. No method calls another. A reference that may be
// an object's last is dropped after the lock is given back, so an interface
// object's destructor may call back into the manager.
//
// Log lines go to __android_log_print() with the tag "CallbackManager" and
// start with "[<method>:<source line>] ".
//
// Statuses: 0 means the call was accepted, not necessarily that it changed
// anything; -1 means it was refused and nothing changed.
#ifndef CALLBACKMANAGER_CALLBACKMANAGER_H
#define CALLBACKMANAGER_CALLBACKMANAGER_H

#include <semaphore.h>

#include <cstdint>
#include <map>
#include <set>

#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

#define CALLBACKMANAGER_EXPORT __attribute__((visibility("default")))

// The kind of manager. Stored by the constructor and never read: every kind
// behaves alike.
enum CallbackManageType_e : int32_t {
  CALLBACK_MANAGE_TYPE_DEFAULT = 0,
  CALLBACK_MANAGE_TYPE_SERVICE = 1,
  CALLBACK_MANAGE_TYPE_SYSTEM = 2,
};

class CALLBACKMANAGER_EXPORT CallbackManager {
public:
  // Empty maps, lock free. Takes no lock, logs nothing, cannot fail. The
  // object must be constructed before any thread calls into it.
  explicit CallbackManager(CallbackManageType_e type);

  // Not copyable or movable: the semaphore must not be copied.
  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  // Registers client `pid` with `handler` (null is stored like any other).
  // The manager keeps its own reference. If `pid` is already registered
  // nothing changes: the first handler stands and `handler` is not kept.
  // Returns 0 in both cases (they cannot be told apart). Logs nothing.
  // Throws std::bad_alloc if the entry cannot be allocated; nothing changes.
  int32_t addClient(int32_t pid, android::sp<android::IInterface> handler);

  // Unregisters client `pid` and drops the manager's reference to its
  // handler; the handler's teardown, if that was the last reference, runs
  // after the lock is given back and before the call returns. The client's
  // subscriptions stay: lookups skip them while `pid` is unregistered and
  // resolve them again if `pid` registers anew.
  // Returns 0, or -1 if `pid` is not registered, after logging at error:
  //   "Client PID(<pid>) that is trying to remove does not exist!"
  int32_t removeClient(int32_t pid);

  // Subscriptions. An object ID's binding (its entry in the object table)
  // names the PID that first subscribed it; each callback type has an ID
  // list, ascending and without repeats, that exists while it is non-empty.
  // An object ID is Free (no binding, on no list), Bound (binding, on one or
  // more lists) or Orphaned (no binding, still on lists: removing one of
  // several subscriptions drops the binding). Lookups skip Orphaned IDs, and
  // IDs whose PID has been removed, with an error line. Zero, negative and
  // extreme values are ordinary keys.

  // Subscribes `objectId` to `eType` for client `pid`. Binds `objectId` to
  // `pid` if it has no binding (an existing binding is never changed, whatever
  // `pid` says) and adds it to the type's ID list if it is not there yet.
  // Returns 0, or -1 if `pid` is not registered, after logging at error:
  //   "Fatal! Client PID(<pid>) was not found in handler map! Please check your flow!"
  // Throws std::bad_alloc if memory runs out; a binding made by the call
  // stays, the type's ID list is as it was.
  int32_t addCallbackObject(int32_t pid, int32_t objectId, int32_t eType);

  // Withdraws `objectId` from `eType`. Erases the object's binding, whatever
  // PID it names and whatever lists still hold the ID, and removes the ID from
  // the type's list, dropping the list when it becomes empty.
  // Returns -1 if `pid` is not registered, logging the same error line as
  // addCallbackObject(), and changes nothing. Otherwise returns 0 -- which
  // does not say that anything was removed -- after logging at warning
  //   "Object ID(<objectId>) was not found in map!"                when it had no binding,
  //   "Object ID(<objectId>) was not found in <eType,ID list> map!" when the list lacks it
  // (both, in that order, when both hold; a type with no list counts as a
  // list that lacks the ID). Allocates nothing.
  int32_t removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType);

private:
  // All fields are guarded by `lock`. Their order and types are part of the
  // binary interface: callers provide the storage.
  std::map<int32_t, android::sp<android::IInterface>> handlerMap;  // PID -> handler
  std::map<int32_t, int32_t> objectMap;                            // object ID -> PID
  std::map<int32_t, std::set<int32_t>> typeMap;                    // eType -> object IDs
  sem_t lock;
  [[maybe_unused]] CallbackManageType_e manageType;
};

#endif  // CALLBACKMANAGER_CALLBACKMANAGER_H
