/// \file
/// The registry's public header: the CallbackManager class and the types of
/// its interface.

/// \class CallbackManager
/// CallbackManager: a service's registry of its client processes and of the
/// callback objects those clients subscribe to callback types.
///
/// Clients are known by PID, each registered with one handler: a strong
/// reference to the client's interface object. Callback objects are known by
/// an integer object ID and subscribed to integer callback types.
///
/// Ownership. The manager holds one strong reference to each registered
/// handler, from the addClient() that stores it until removeClient(),
/// retireClient() or the manager's destruction. It never calls a method of a handler; it only
/// copies and releases references.
///
/// Locking. One non-recursive lock (a process-private POSIX semaphore)
/// serialises every method: each takes it before touching the maps and gives
/// it back exactly once on every exit, exceptions included (a lookup may take
/// it once more after filling its set, to release what it read; see
/// findCallbackHandlers()). The exception is a visit of a type whose targets
/// are already resolved, which reads them without the lock
/// (visitCallbackHandlers()); a removal of a client such a visit may read
/// waits, with the lock given back, for that visit to end. Log lines are
/// written while it is held. No method calls another. A reference that may be
/// an object's last is dropped after the lock is given back, so an interface
/// object's destructor may call back into the manager.
///
/// Log lines go to __android_log_print() with the tag "CallbackManager" and
/// start with "[<method>:<source line>] ".
///
/// errno. Every method returns with errno as the caller had it (waiting for
/// the lock and writing log lines may change it on the way); only a handler's
/// teardown that the call runs may leave its own.
///
/// Cancellation. A thread cannot be cancelled while it holds the lock, so a
/// call never stops with its change half made. A cancellation requested
/// during a call takes effect at the thread's first cancellation point after
/// the lock is given back (inside the call only where a handler's teardown
/// reaches one), or after the call.
///
/// Lifetime. Construct the manager before any thread calls into it; destroy
/// it only once no call is running (its destruction releases every handler
/// reference it still holds, runs nothing later and leaves nothing pending).
/// It is neither copyable nor movable.
///
/// fork(). The child of a process whose other threads were visiting may call
/// every method, removals included: no call there waits for a thread the
/// child does not have. (As for any lock, a fork() made while another thread
/// holds the registry's lock leaves it held in the child.)
///
/// Statuses: 0 means the call was accepted, not necessarily that it changed
/// anything; -1 means it was refused (each method says what it still did).
#ifndef CALLBACKMANAGER_CALLBACKMANAGER_H
#define CALLBACKMANAGER_CALLBACKMANAGER_H

#include <callbackmanager/build_config.h>

// For consumers: <cstddef>, <cstdint>, <map>, <set>, <string>, <utility>
// and <vector> spell the types of the interface (CallbackHandlerSet, the state
// view's, the fields); <memory> the one private pointer; <semaphore.h> the
// lock.
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

/// Gives the library's exported classes default visibility.
#define CALLBACKMANAGER_EXPORT __attribute__((visibility("default")))

/// What findCallbackHandlers() fills: (object ID, handler) pairs ordered by
/// object ID, then by handler identity (object address, null first). The set
/// and the references in it belong to the caller.
using CallbackHandlerSet = std::set<std::pair<int32_t, android::sp<android::IInterface>>>;

/// The kind of manager. Stored by the constructor and never read: every kind
/// behaves alike.
enum CallbackManageType_e : int32_t {
  CALLBACK_MANAGE_TYPE_DEFAULT = 0,  ///< A default manager.
  CALLBACK_MANAGE_TYPE_SERVICE = 1,  ///< A service's manager.
  CALLBACK_MANAGE_TYPE_SYSTEM = 2,   ///< A system manager.
};

/// One subscription of a client, as getSubscriptions() reports it: `objectId`
/// stands on the ID list of `eType`, bound to the client, or Orphaned and
/// filed under it (its binding, which named the client, was erased).
struct CallbackSubscription {
  int32_t objectId;  ///< The object ID.
  int32_t eType;     ///< The callback type whose ID list holds it.
  bool orphaned;     ///< Whether it is Orphaned rather than bound to the client.
};

/// What the registry holds, as getCounts() reports it.
struct CallbackManagerCounts {
  std::size_t clients;          ///< registered PIDs
  std::size_t boundObjects;     ///< object IDs with a binding
  std::size_t orphanedObjects;  ///< object IDs on lists without a binding
  std::size_t lists;            ///< callback types with an ID list
  std::size_t subscriptions;    ///< ID-list entries, over all lists
};

/// One target of a visit (visitCallbackHandlers()): a subscribed object and
/// the handler of the client its binding names.
struct CallbackTarget {
  int32_t objectId;              ///< The object ID.
  int32_t pid;                   ///< The PID its binding names.
  android::IInterface* handler;  ///< That client's handler, borrowed for the visit; may be null.
};

/// What visitCallbackHandlers() calls: with `count` consecutive targets, in
/// ascending object ID, and the `context` the caller gave.
using CallbackVisitor = void (*)(void* context, const CallbackTarget* targets, std::size_t count);

namespace callbackmanager::internal {
// What the registry derives from its tables; defined in the implementation.
struct DerivedState;
}  // namespace callbackmanager::internal

class CALLBACKMANAGER_EXPORT CallbackManager {
 public:
  /// Empty maps, lock free. Takes no lock, logs nothing, cannot fail. The
  /// object must be constructed before any thread calls into it.
  explicit CallbackManager(CallbackManageType_e type);

  /// Not copyable or movable: the semaphore must not be copied.
  CallbackManager(const CallbackManager&) = delete;
  /// \copydoc CallbackManager(const CallbackManager&)
  CallbackManager& operator=(const CallbackManager&) = delete;

  /// Registers client `pid` with `handler` (null is stored like any other).
  /// The manager keeps its own reference. If `pid` is already registered
  /// nothing changes: the first handler stands and `handler` is not kept.
  /// Returns 0 in both cases (they cannot be told apart). Logs nothing.
  /// Throws std::bad_alloc if the entry cannot be allocated; nothing changes.
  int32_t addClient(int32_t pid, android::sp<android::IInterface> handler);

  /// Unregisters client `pid` and drops the manager's reference to its
  /// handler; the handler's teardown, if that was the last reference, runs
  /// after the lock is given back and before the call returns.
  ///
  /// Visits and lookups still reading the handler on other threads:
  ///   - a visit (visitCallbackHandlers()): the call waits, with the lock
  ///     given back, for the visits that may still read the handler to end,
  ///     then drops every reference the registry held; so a caller must not
  ///     hold a lock that a visitor takes. A client no visit can read costs
  ///     no wait.
  ///   - a lookup (findCallbackHandlers()): not waited for; that call drops
  ///     the handler, and the teardown runs there, as it ends.
  ///   - called from inside a visit (of this registry or another), the call
  ///     does not wait: if a visit may still read the handler, its teardown
  ///     runs on this thread when its outermost visit ends (a thread keeps
  ///     that record for four registries a visit; past that, the teardown
  ///     runs at that registry's next such wait, or when it is destroyed).
  ///
  /// The client's subscriptions stay: lookups skip them while `pid` is
  /// unregistered and resolve them again if `pid` registers anew (use
  /// retireClient() to drop them with the client).
  /// Returns 0, or -1 if `pid` is not registered, after logging at error:
  ///
  ///     "Client PID(<pid>) that is trying to remove does not exist!"
  int32_t removeClient(int32_t pid);

  /// Retires client `pid` in one hold of the lock: unregisters it if it is
  /// registered, and withdraws every object ID whose binding names `pid` from
  /// every type's list it stands on (whichever client subscribed it there),
  /// erasing those bindings and dropping lists that become empty. Nothing of
  /// the client is left for a later process given the same PID to inherit.
  /// Orphaned entries whose lost binding named `pid` are withdrawn as well: an
  /// object that removeCallbackObject() left Orphaned stays filed under the
  /// PID its binding named (so a later process given that PID retires them
  /// too). Use it when a client has ended.
  /// Returns the number of subscriptions (ID-list entries) withdrawn, or -1
  /// when there was nothing of `pid`: it was not registered, no binding named
  /// it and no Orphaned entry was filed under it. Logs nothing. The handler's
  /// teardown, if the manager held its last reference, runs after the lock is
  /// given back, once the visits still reading it have ended, as
  /// removeClient() says (and so does what it says of lookups, of a caller's
  /// locks and of a call from inside a visit). Allocates nothing and throws
  /// nothing: the types it changes are visited under the lock once, to be
  /// resolved again. Costs in proportion to the client's subscriptions, not
  /// to the registry's size.
  int32_t retireClient(int32_t pid);

  /// As retireClient(pid), but only while `pid` is registered with `handler`
  /// itself (the same object, or both null); otherwise changes nothing and
  /// returns -1. A connection's cleanup that names its own handler therefore
  /// never retires a successor that registered the same PID meanwhile.
  int32_t retireClient(int32_t pid, const android::sp<android::IInterface>& handler);

  /// \name Subscriptions
  /// An object ID's binding (its entry in the object table)
  /// names the PID that first subscribed it; each callback type has an ID
  /// list, ascending and without repeats, that exists while it is non-empty.
  /// An object ID is in one of three states:
  ///
  ///     state     binding       on ID lists   how it gets there
  ///     Free      none          none          never subscribed, or withdrawn from its last list
  ///     Bound     names a PID   one or more   addCallbackObject()
  ///     Orphaned  none          one or more   removeCallbackObject() from one of several lists
  ///
  /// Lookups skip Orphaned IDs, and Bound IDs whose PID is not registered,
  /// with an error line. An Orphaned ID stays filed under the PID its binding
  /// named until it is bound again or withdrawn: retireClient() of that PID
  /// withdraws it. Zero, negative and extreme values are ordinary keys.
  ///@{

  /// Subscribes `objectId` to `eType` for client `pid`. Binds `objectId` to
  /// `pid` if it has no binding (an existing binding is never changed, whatever
  /// `pid` says) and adds it to the type's ID list if it is not there yet.
  /// Returns 0, or -1 if `pid` is not registered, after logging at error:
  ///
  ///     "Fatal! Client PID(<pid>) was not found in handler map! Please check your flow!"
  ///
  /// Throws std::bad_alloc if memory runs out, having changed nothing.
  int32_t addCallbackObject(int32_t pid, int32_t objectId, int32_t eType);

  /// As addCallbackObject(pid, objectId, eType), but only while `pid` is
  /// registered with `handler` itself (the same object, or both null), as
  /// retireClient(pid, handler) checks. Otherwise changes nothing, logs
  /// nothing and returns -1. A connection that subscribes with its own
  /// handler therefore never subscribes for a successor that registered the
  /// same PID after it.
  int32_t addCallbackObject(int32_t pid, int32_t objectId, int32_t eType,
                            const android::sp<android::IInterface>& handler);

  /// Withdraws `objectId` from `eType`. Erases the object's binding, whatever
  /// PID it names and whatever lists still hold the ID, and removes the ID from
  /// the type's list, dropping the list when it becomes empty.
  /// Returns -1 if `pid` is not registered, logging the same error line as
  /// addCallbackObject(), and changes nothing. Otherwise returns 0 -- which
  /// does not say that anything was removed -- after logging at warning
  ///
  ///     "Object ID(<objectId>) was not found in map!"                when it had no binding,
  ///     "Object ID(<objectId>) was not found in <eType,ID list> map!" when the list lacks it
  ///
  /// (both, in that order, when both hold; a type with no list counts as a
  /// list that lacks the ID). Allocates when the object stays on other
  /// types' lists (it becomes Orphaned there): should that fail, it throws
  /// std::bad_alloc having changed nothing. A removal that drops a list may
  /// also give back memory the registry no longer needs (it stays held, and
  /// the call succeeds, should that allocation fail).
  int32_t removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType);

  /// As removeCallbackObject(pid, objectId, eType), but only while `pid` is
  /// registered with `handler` itself (the same object, or both null);
  /// otherwise changes nothing, logs nothing and returns -1. It erases only a
  /// binding that names `pid`: an object bound to another client is left as
  /// it is, binding and lists, and the call returns 0 without a line.
  int32_t removeCallbackObject(int32_t pid, int32_t objectId, int32_t eType,
                               const android::sp<android::IInterface>& handler);
  ///@}

  /// \name Lookups
  /// Neither changes the registry; both write only into what the
  /// caller passes, which must not be used by another thread during the call.
  ///@{

  /// Adds to `handlers` a pair (object ID, handler of the client that the
  /// object's binding names) for each object ID on the ID list of `eType`, in
  /// ascending ID order. `handlers` is not emptied first: pairs already in it
  /// stay, and an equal pair is not added twice. Each added pair holds its own
  /// reference, so it stays usable after the client is removed. A null
  /// handler gives a pair with a null handler, silently.
  /// Always returns 0 (the set tells what was found), logging
  ///
  ///     warning "No callback object is registered on callback type = 0x<eType>"
  ///              when the type has no ID list; `handlers` is untouched;
  ///     error   "FATAL! Cannot find PID corresponding to callback object ID = <id>"
  ///              for each listed ID without a binding, which is skipped;
  ///     error   "FATAL! Cannot find callback handler corresponding to PID = <pid>"
  ///              for each listed ID whose PID is not registered, which is skipped.
  ///
  /// Under the lock the call finds what the type's list resolves to and
  /// writes the log lines; `handlers` is filled after the lock is given
  /// back, at the cost of one insertion and one reference per pair. The
  /// pairs are those of the list as it stood while the lock was held. Should
  /// another thread remove a client of the list meanwhile, the call may hold
  /// the last reference to that client's handler; it then takes the lock
  /// once more, briefly and only to release what it read, and that teardown
  /// runs after it, before the call returns, never under the lock.
  /// Throws std::bad_alloc if memory runs out: the pairs added before the
  /// failure stay, the failing one is absent, the registry is unchanged (a
  /// failure under the lock comes before any pair is added).
  int32_t findCallbackHandlers(int32_t eType, CallbackHandlerSet& handlers);

  /// Delivers to the targets of `eType` without building a set: calls
  /// `visitor(context, targets, count)` with the type's (object ID, PID,
  /// handler) targets, the same ones findCallbackHandlers() pairs, in
  /// ascending object ID, as one or more consecutive spans. Returns how many
  /// targets it visited (0 for a type nobody subscribes to: an empty
  /// broadcast, with no line).
  ///
  /// Locking. A type visited before, and unchanged since or changed by
  /// addCallbackObject() or removeCallbackObject(), is visited without the
  /// lock: its targets, resolved when it last changed, are read as they
  /// stand, and the visit writes nothing that another visit writes (but the
  /// first visit of each posted result, which marks it read). Any
  /// other visit takes the lock once: to resolve the type, to write the
  /// error lines findCallbackHandlers() writes for the same state (an ID
  /// without binding, a PID not registered; a type with such lines is
  /// visited so every time), and to keep what it resolved for the visits
  /// after it. Either way no lock is held while `visitor` runs.
  ///
  /// Lifetimes. A handler pointer is borrowed: valid until the visitor
  /// returns (copy it into an android::sp to keep it). A client removed on
  /// another thread during the visit stays alive for the rest of it: the
  /// removal waits for the visit to end before the registry lets go of the
  /// handler. A visit that starts after the removal returned does not
  /// deliver that client. The teardown of a handler never runs in a visit,
  /// but for those of clients removed from inside it: torn down by the
  /// removal itself when no visit can read the handler any more, and
  /// otherwise on the visiting thread when its outermost visit ends.
  ///
  /// Reentrancy. The visitor may call every method of this registry or
  /// another, visit again, and remove or retire the client it is visiting.
  /// It must not destroy the registry it visits, keep a target's pointer
  /// past its return, or wait for another thread that is removing a client
  /// (that removal may be waiting for this visit).
  ///
  /// A visitor that throws ends the visit: the exception propagates, and the
  /// visit has let go of what it held (so does a thread cancelled inside a
  /// visitor). Throws std::bad_alloc, having called nothing, if the type's
  /// targets cannot be resolved, or on a thread's first visit if its read
  /// state cannot be allocated; a steady visit allocates nothing.
  int32_t visitCallbackHandlers(int32_t eType, CallbackVisitor visitor, void* context);

  /// The same visit with any callable `visit`, called as
  /// `visit(const CallbackTarget&)` once per target.
  template <typename Visit>
  int32_t visitCallbackHandlers(int32_t eType, Visit&& visit) {
    using Fn = std::remove_reference_t<Visit>;
    const CallbackVisitor each = [](void* context, const CallbackTarget* targets,
                                    std::size_t count) {
      Fn& fn = *static_cast<Fn*>(context);
      for (std::size_t t = 0; t < count; ++t) fn(targets[t]);
    };
    return visitCallbackHandlers(eType, each, const_cast<void*>(static_cast<const void*>(&visit)));
  }

  /// Sets `handler` to the handler of the client that `objectId`'s binding
  /// names. The object `handler` referred to before loses that reference
  /// after the lock is given back, before the call returns.
  /// Returns 0 when a non-null handler was delivered. Otherwise -1, logging
  ///
  ///     "FATAL! Cannot find PID corresponding to callback object ID = <id>"
  ///          when `objectId` has no binding; `handler` is untouched;
  ///     "FATAL! Cannot find callback handler corresponding to PID = <pid>"
  ///          when the PID is not registered; `handler` is untouched;
  ///     "FATAL! Received handler is NULL!!?"
  ///          when the client registered a null handler; `handler` is null.
  ///
  /// All at error. Allocates nothing and throws nothing.
  int32_t getCallbackHandler(int32_t objectId, android::sp<android::IInterface>& handler);
  ///@}

  /// \name State view
  /// Read-only calls for a service's own checks and for
  /// debugging. Each copies what it reports under the lock and works on the
  /// copy after it; none writes a log line or changes the registry.
  ///@{

  /// Whether `pid` is registered.
  bool hasClient(int32_t pid);

  /// Sets `handler` to the handler `pid` is registered with and returns 0
  /// (the object `handler` referred to before loses that reference after the
  /// lock is given back); -1 if `pid` is not registered, `handler` untouched.
  /// Allocates nothing and throws nothing.
  int32_t getClientHandler(int32_t pid, android::sp<android::IInterface>& handler);

  /// Appends to `subscriptions` every ID-list entry filed under `pid`: those of
  /// the objects bound to it, then those of the Orphaned objects whose binding
  /// named it, each in ascending (object ID, type) order. Returns how many it
  /// appended, or -1 when nothing is filed under `pid` and it is not
  /// registered. Throws std::bad_alloc if memory runs out, `subscriptions` as
  /// it was.
  int32_t getSubscriptions(int32_t pid, std::vector<CallbackSubscription>& subscriptions);

  /// The counts of what the registry holds. Costs in proportion to the number
  /// of lists. Allocates nothing and throws nothing.
  CallbackManagerCounts getCounts();

  /// Writes a readable dump of the whole registry to `fd`: the counts, then
  /// every client (PID and handler address), binding, ID list and Orphaned
  /// object (with the PID its binding named). Returns 0 once it is all
  /// written; -ENOMEM, having written nothing, if the copy cannot be
  /// allocated; -errno of the write that failed otherwise. A closed pipe or
  /// socket is -EPIPE: the call never raises SIGPIPE, whatever the writes
  /// return (a SIGPIPE the caller had pending stays pending). A descriptor
  /// that would block is written as it is; for a non-blocking one, whose
  /// write stops at -EAGAIN, take the text with dump(std::string&).
  int32_t dump(int fd);

  /// Appends the text dump(int) writes to `text`. Returns 0, or -ENOMEM
  /// with `text` as it was.
  int32_t dump(std::string& text);
  ///@}

 private:
  // All fields are guarded by `lock`. The first five are the registry
  // itself; their order and types are part of the binary interface (callers
  // provide the storage).
  std::map<int32_t, android::sp<android::IInterface>> handlerMap;  // PID -> handler
  std::map<int32_t, int32_t> objectMap;                            // object ID -> PID
  std::map<int32_t, std::set<int32_t>> typeMap;                    // eType -> object IDs
  sem_t lock;
  [[maybe_unused]] CallbackManageType_e manageType;

  // Derived from the maps above, never seen by callers: the index of each
  // client's subscriptions and Orphaned entries, and the results of the types
  // looked up. Made by the first addCallbackObject(); until then every call
  // treats it as empty.
  std::unique_ptr<callbackmanager::internal::DerivedState,
                  void (*)(callbackmanager::internal::DerivedState*)>
      derived;
};

#endif  // CALLBACKMANAGER_CALLBACKMANAGER_H
