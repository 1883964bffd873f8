/// \file
/// The pidfd watch: callbackmanager::ClientWatch.

/// \class callbackmanager::ClientWatch
/// ClientWatch: notices clients whose process has ended and retires them from
/// a CallbackManager.
///
/// The registry is keyed by PID and never calls out, so a client that crashes
/// stays registered (its handler, and all the handler keeps alive, with it)
/// until the service removes it. A ClientWatch holds one pidfd per watched
/// client: Linux makes a pidfd readable once its process has ended, and the
/// pidfd keeps naming that process even after its PID has been given to
/// another one. fd() is an epoll set of those pidfds that the service adds to
/// its own poll or epoll loop; when it turns readable, reap() retires the
/// ended clients (registry.retireClient(), with the handler admit()
/// registered): each is unregistered and every subscription bound to its PID
/// is withdrawn, so nothing of it is left for a later process given the same
/// PID to inherit.
///
/// Statuses are 0 or a negative errno value, as each method lists.
///
/// A socket service. The kernel reuses the PID of a client that has ended as
/// soon as its parent has waited for it, so a new process may connect with
/// that PID while the service still holds the old connection, its
/// registration, or its watch; and a live client may connect again before
/// the service has seen the end of its previous connection. admit() keeps
/// each PID registered with its newest connection only, and keeps reap(), on
/// whichever thread it runs, from ever retiring a successor:
///
/// On accepting connection `c` with handler `h` (one handler object per
/// connection), from the process whose PID is `pid`:
///
/// 1. Take `pid` from `getsockopt(SO_PEERCRED)` and the client's pidfd from
///    the connection itself: `ClientWatch::peerPidfd(c)` (Linux 6.5 on). Any
///    status but `-ENOPROTOOPT` means the client is gone: refuse the
///    connection. Where the kernel lacks the option, call `admit(pid, h)` in
///    step 2 instead, which opens one: that pidfd names whatever process has
///    the PID by then, a stranger should the client have ended and its PID
///    been given away since it connected.
/// 2. `admit(pid, pidfd, h)`. 0: `c` is registered and watched, as the PID's
///    newest connection. Any other status: refuse the connection (close it;
///    nothing was registered).
/// 3. The client's subscriptions, naming its handler:
///    `registry.addCallbackObject(pid, objectId, eType, h)` and
///    `registry.removeCallbackObject(pid, objectId, eType, h)` act only while
///    `pid` is registered with `h`, so a late request of a connection that
///    has been replaced never binds an object to its successor.
/// 4. On the end of `c` (a goodbye, or end of file):
///    `if (registry.retireClient(pid, h) >= 0) watch.unwatch(pid);`
///    It retires `pid` only if `c` is still its newest connection, and only
///    then is the watch `c`'s alone to drop: a later connection of the same
///    process shares it, and a new process's connection has replaced it. A
///    watch left in place is reaped with its process.
/// 5. When fd() is readable, on the service loop or on a thread of its own:
///    `reap(records)` (a `std::vector<ClientWatch::Reaped>`). Each record's
///    `handler` is the `h` of the connection whose registration was retired
///    (`retired` says whether the registry still had it): the service finds
///    that connection by its handler and closes what it still holds of it
///    (its end then retires nothing), then drops the records. A reaper thread
///    that hands the records to the loop lets the loop find the connection by
///    the handler, never by the PID alone (a new process may have been
///    admitted with the PID meanwhile).
///
/// Why it holds: the watch keeps the handler each admission registered, and
/// reap() retires through registry.retireClient(pid, handler), so it never
/// retires a registration the watch did not admit for the process that ended.
/// A reconnection of the same process makes the newest connection's handler
/// the one kept. admit() calls for one PID, and that PID's connection ends,
/// must not overlap: make them on the accepting thread, in the order they
/// happen.
///
/// The older order, with watch() (still supported): on accepting, watch(pid,
/// pidfd) (or watch(pid)); -EEXIST means the same process is watched already,
/// any other status but 0 refuses the connection; then
/// registry.retireClient(pid) and registry.addClient(pid, h); the end of a
/// connection as above. reap() then retires by PID, after giving its lock
/// back, so one running on another thread between a connection's watch() and
/// addClient() would retire that new registration: with this order the steps
/// of one accept and reap() must not interleave (run them on one thread, or
/// serialise them). A PID uses one order or the other: watch() on a client
/// admitted before makes reap() retire it by PID again.
///
/// Ownership. The watch owns every pidfd it holds (those it opened and those
/// handed to watch() and admit(); one refused with -EBUSY was the watch's
/// already) and the epoll descriptor behind fd(), and closes them when a
/// client is unwatched or reaped and on destruction. For each client
/// admitted it keeps a strong reference to the handler it registered, until
/// the client is reaped, unwatched, replaced by a new process or admitted
/// again (the newer handler is kept then), or the watch is destroyed; it
/// never calls the handler. It refers to the registry, which must outlive it.
///
/// Locking. Every method may be called from any thread (the thread rules of
/// the order above aside). One lock of the watch's own guards its table of
/// pidfds and handlers; it is never held while the watch calls the registry
/// or lets go of a handler, so a handler's teardown run from reap(),
/// unwatch(), watch() or admit() may call watch(), admit(), unwatch() and
/// reap() again. The watch has no thread of its own, and no method waits for
/// a process: reap(), watch() and admit() take the registry's lock to retire
/// or register clients (and run the teardowns of handlers they release),
/// every method takes the watch's own lock briefly; the service decides when
/// to wait on fd().
///
/// Processes. A watch belongs to the process that created it. The child of a
/// fork() shares the epoll set with its parent but has a copy of the table,
/// so its calls are refused and touch nothing: watch(), admit() and
/// unwatch() return -EPERM (closing the pidfd handed over), reap() throws
/// std::system_error(EPERM), and fd() returns -1 (which poll() ignores). The
/// child may destroy its copy: that closes only its own descriptors.
///
/// What it does not do:
/// - It does not follow the registry: a client the service retires or
///   removes itself should be unwatched by the service too. If it is not,
///   reap() still returns its PID once its process ends, and retires what
///   the watch registered for it (an admitted client's registration, as long
///   as it is still registered with that handler), or whatever that PID still
///   has in the registry (a client watched with watch()).
/// - It does not wait for (reap, in the waitpid() sense) any process.
///
/// PID reuse. A PID names a process only until that process has ended and
/// been waited for; after that the kernel may give it to a new process, so
/// opening a pidfd by PID later, even moments after the client connected,
/// may pin a stranger. Only a pidfd taken while the process is known to be
/// the client, from the connection itself (SO_PEERPIDFD) or, for the
/// service's own child, before it is waited for, is certain to name it.
#ifndef CALLBACKMANAGER_CLIENTWATCH_H
#define CALLBACKMANAGER_CLIENTWATCH_H

#include <callbackmanager/CallbackManager.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace callbackmanager {

class CALLBACKMANAGER_EXPORT ClientWatch {
 public:
  /// An empty watch for `registry`. Throws std::system_error when the kernel
  /// offers no pidfds (ENOSYS: Linux before 5.3), when /proc/self/fdinfo
  /// cannot be read (ENOENT where /proc is not mounted: watch() checks each
  /// pidfd there), or when a descriptor cannot be created (e.g. EMFILE); and
  /// std::bad_alloc when memory runs out.
  explicit ClientWatch(CallbackManager& registry);

  /// Closes every pidfd and fd() and lets go of the handlers kept. Never
  /// calls the registry: clients still watched stay registered, ended or not.
  /// No other call may be running, and a teardown of a handler let go of here
  /// must not call the watch. In another process than the watch's, closes
  /// that process's copies only.
  ~ClientWatch();

  /// Not copyable: the watch owns its descriptors.
  ClientWatch(const ClientWatch&) = delete;
  /// \copydoc ClientWatch(const ClientWatch&)
  ClientWatch& operator=(const ClientWatch&) = delete;

  /// Admits client `pid` with `handler`: watches the process through
  /// `pidfd`, which the caller took when the client connected (SO_PEERPIDFD)
  /// and hands over, retires what the PID has in the registry
  /// (registry.retireClient(pid): what an earlier connection or an ended
  /// process left), and registers registry.addClient(pid, handler). The watch
  /// keeps `handler`, and reap() retires the client through
  /// registry.retireClient(pid, handler) once its process has ended, so it
  /// never retires a later registration of the PID.
  /// If `pid` is watched already:
  /// - for the same process (a reconnection; or both processes have ended,
  ///   when nothing tells them apart): the watch keeps its pidfd, closes
  ///   `pidfd`, and keeps `handler` instead of the handler admitted before;
  /// - for an ended process while the one `pidfd` names lives (a new process
  ///   has been given the PID): the ended client is dropped from the watch,
  ///   without being reported by reap(), its registration retired with the
  ///   rest of the PID's, and the new process watched.
  /// A client whose process ends during the call is admitted all the same,
  /// and retired by the call itself should a reap() on another thread have
  /// taken it from the watch before it was registered.
  /// Returns 0 when admitted (a reconnection too), or a refusal of
  /// watch(pid, pidfd) (-EBUSY, -EBADF, -EINVAL, -ESRCH, -EPERM, ...; not
  /// -EEXIST): then nothing is registered or retired, the watch is unchanged,
  /// and `pidfd` is closed unless the status is -EBUSY.
  /// Throws std::bad_alloc when memory runs out: nothing is registered and
  /// `pid` is left unwatched, `pidfd` closed; should the registry be the one
  /// to fail, what the PID had registered is retired already.
  /// Thread rules: admit() calls for one PID, and that PID's connection ends
  /// (retireClient(pid, h), unwatch(pid)), must not overlap; reap(), and the
  /// watch's calls for other PIDs, may run on any thread meanwhile. The
  /// registry is called without the watch's lock; the handler released (one
  /// replaced) after the registry calls, also unlocked.
  int admit(int32_t pid, int pidfd, const android::sp<android::IInterface>& handler);

  /// As admit(pid, pidfd, handler) through a pidfd it opens itself
  /// (pidfd_open()): only as safe against PID reuse as watch(pid).
  /// Returns what admit(pid, pidfd, handler) returns, or -ESRCH, -EINVAL,
  /// -EPERM or another -errno of pidfd_open(), as watch(pid) does (nothing is
  /// registered then).
  int admit(int32_t pid, const android::sp<android::IInterface>& handler);

  /// Watches process `pid` through a pidfd it opens itself (pidfd_open()),
  /// then as watch(pid, pidfd). Only as safe against PID reuse as the moment
  /// of the call: fine for the service's own child before it is waited for,
  /// not for a client that may already have gone (see above). A process that
  /// has ended but has not been waited for yet is watched, and the next
  /// reap() reports it.
  /// Returns what watch(pid, pidfd) returns, or
  ///   -ESRCH   no process has that PID (nothing changes);
  ///   -EINVAL  `pid` cannot name a process (zero or negative);
  ///   -EPERM   called from another process than the watch's;
  ///   another -errno of pidfd_open() (-EMFILE, ...).
  int watch(int32_t pid);

  /// Watches `pid` through `pidfd`, which the caller took when the client
  /// connected and hands over: the watch owns it from the call on and closes
  /// it on every failure too (but -EBUSY), so the caller never closes it. A
  /// pidfd whose process has ended but not been waited for yet is accepted
  /// and reported by the next reap(). Registers nothing: reap() retires the
  /// client by PID (registry.retireClient(pid)); a client admitted before
  /// keeps its watch, and is retired by PID from then on too.
  /// If `pid` is watched already and that process has ended while the one
  /// `pidfd` names lives, a new process has been given the PID: watch()
  /// retires the ended client first (unwatches it and, with its lock given
  /// back, retires it as reap() would have, so its handler's teardown may run
  /// from here), then watches the new one.
  /// Returns 0, or
  ///   -EEXIST  `pid` is watched already, and that process lives (it is the
  ///            process `pidfd` names), or it has ended and so has `pidfd`'s
  ///            (the next reap() retires the PID);
  ///   -EBUSY   `pidfd` is a descriptor the watch holds already: a pidfd
  ///            handed over before and still watched, or fd() itself. Nothing
  ///            is closed and nothing changes;
  ///   -EBADF   `pidfd` is not an open pidfd (a `/proc/<pid>` directory, which
  ///            some kernels accept where a pidfd is expected, is none);
  ///   -EINVAL  `pidfd` names another process than `pid` as this process
  ///            sees PIDs (its /proc/self/fdinfo says which), or a single
  ///            thread (a PIDFD_THREAD pidfd: its end is not the process's);
  ///   -ESRCH   `pidfd`'s process has been waited for already, so nothing
  ///            tells which PID it had: the client is gone, register nothing;
  ///   -EPERM   called from another process than the watch's;
  ///   another -errno of reading /proc/self/fdinfo or of epoll_ctl()
  ///            (-EMFILE, -ENOMEM, -ENOSPC, ...).
  /// On every failure but -EBUSY `pidfd` is closed, and nothing else changes,
  /// except that an ended client found under `pid` stays retired. Throws
  /// std::bad_alloc when memory runs out, with the same outcome.
  int watch(int32_t pid, int pidfd);

  /// Stops watching `pid`, closes its pidfd and lets go of the handler kept
  /// for it (after giving the lock back: its teardown may run from here); the
  /// registry is not touched. Returns 0, -ENOENT if `pid` is not watched (or
  /// was reaped already), or -EPERM from another process than the watch's
  /// (nothing changes).
  int unwatch(int32_t pid);

  /// An epoll descriptor, readable while a watched client whose process has
  /// ended awaits reap(). It stays open as long as the watch; the caller polls
  /// it and must not read, change or close it (watch() and admit() refuse it
  /// with -EBUSY). -1 in another process than the watch's.
  int fd() const;

  /// For each watched client whose process has ended: unwatches it (closing
  /// its pidfd), then, with the watch's lock given back, retires it: an
  /// admitted client through registry.retireClient(pid, handler) with the
  /// handler kept (then let go of), one watched with watch() through
  /// registry.retireClient(pid). Handler teardowns run from here: each
  /// retirement waits for the registry's visits still reading the client's
  /// handler, as retireClient() says, so the caller must hold no lock that a
  /// visitor takes; called from inside a visit, the teardowns run when the
  /// thread's outermost visit ends. It takes
  /// the ended clients from the kernel in batches, each retired before the
  /// next is taken.
  /// Returns those PIDs in ascending order, whatever the registry answered;
  /// an empty vector when none has ended. Never waits for a process (it does
  /// take the registry's lock, once per client it retires). A client that
  /// ends while it runs may be left for the next call; fd() stays readable
  /// for it. May run on any thread, concurrently with admit().
  /// Throws std::bad_alloc, having changed nothing, when it cannot allocate
  /// its result; should memory run out later it stops early, having retired
  /// every client it took, and the clients it did not get to stay watched
  /// (fd() stays readable). Throws std::system_error (EPERM), having changed
  /// nothing, when called from another process than the watch's.
  std::vector<int32_t> reap();

  /// What reap(std::vector<Reaped>&) hands back of one ended client.
  struct Reaped {
    /// The client's PID.
    int32_t pid;
    /// The handler the watch kept for it: the one its newest admit()
    /// registered; null for a client given by watch() (or admitted, then
    /// watched again with watch()).
    android::sp<android::IInterface> handler;
    /// Whether the registry retired it (registry.retireClient() returned 0
    /// or more); false when the service had retired or removed it meanwhile,
    /// or, for an admitted client, a later registration holds the PID.
    bool retired;
  };

  /// As reap(), but appends one record per ended client to `reaped`, in
  /// ascending PID order after what it held, and returns how many it
  /// appended (0 when none has ended). A service finds the connection of
  /// each through the handler (the one it admitted with) without a table of
  /// its own. The watch moves its reference to each handler into the record
  /// instead of letting go of it: those handlers' teardowns run when the
  /// caller drops the records, not from here (a client given by watch() has
  /// no handler in its record: the registry's reference to its handler may
  /// be the last, and its teardown run from here as with reap()).
  /// Throws std::bad_alloc, having changed nothing (`reaped` as it was),
  /// when it cannot reserve room for its first batch of records; should
  /// memory run out later it stops early, having retired and recorded every
  /// client it took, and the clients it did not get to stay watched (fd()
  /// stays readable). Throws std::system_error (EPERM), having changed
  /// nothing, when called from another process than the watch's. Locking as
  /// reap().
  std::size_t reap(std::vector<Reaped>& reaped);

  /// The pidfd of the process at the other end of connected socket `socket`
  /// (getsockopt(SO_PEERPIDFD), Linux 6.5 on): the process that connected
  /// (or created the socket pair), even should it have ended and its PID
  /// been given away since. A new descriptor the caller owns (to hand to
  /// admit() or watch(), which take it over, or to close). Never opens a
  /// pidfd by PID: where the kernel lacks the option, whether to fall back
  /// to admit(pid, handler) is the caller's choice (see above).
  /// Returns the pidfd (0 or more), or
  ///   -ENOPROTOOPT  the kernel lacks the option;
  ///   -EBADF        `socket` is not an open descriptor;
  ///   -ENOTSOCK     `socket` is no socket;
  ///   another -errno of getsockopt() (-ENODATA: no peer process, as for a
  ///                 socket that is not connected or not AF_UNIX; -EINVAL
  ///                 or -ESRCH: the peer is gone; -EMFILE, ...).
  /// Touches no watch: static, callable from any thread and process.
  static int peerPidfd(int socket);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_CLIENTWATCH_H
