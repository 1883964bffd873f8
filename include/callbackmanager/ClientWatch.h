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
/// ended clients (registry.retireClient()): each is unregistered and every
/// subscription bound to its PID is withdrawn, so nothing of it is left for a
/// later process given the same PID to inherit.
///
/// Statuses are 0 or a negative errno value, as each method lists.
///
/// A socket service. The kernel reuses the PID of a client that has ended as
/// soon as its parent has waited for it, so a new process may connect with
/// that PID while the service still holds the old connection, its
/// registration, or its watch; and a live client may connect again before
/// the service has seen the end of its previous connection. The order below
/// keeps each PID registered with its newest connection only, and keeps
/// reap() from ever retiring a successor:
///
///     On accepting connection `c` with handler `h` (one handler object per
///     connection), from the process whose PID is `pid`:
///     1. Take `pid` from getsockopt(SO_PEERCRED) and the client's pidfd from
///        the connection itself, getsockopt(SO_PEERPIDFD) (Linux 6.5 on; any
///        failure but ENOPROTOOPT means the client is gone: refuse the
///        connection). Where the kernel lacks it, call watch(pid) in step 2
///        instead, which opens one: that pidfd names whatever process has the
///        PID by then, a stranger should the client have ended and its PID been
///        given away since it connected.
///     2. watch(pid, pidfd). 0: watched; should an ended client of that PID
///        still have been watched, watch() has retired it first. -EEXIST: the
///        same process is watched already (for an earlier connection of it).
///        Any other status: refuse the connection (close it, register nothing).
///     3. registry.retireClient(pid): drops what the process's previous
///        connection left registered (a reconnection seen before the old
///        connection's end). Does nothing when there is nothing.
///     4. registry.addClient(pid, h), and the client's subscriptions.
///     On the end of `c` (a goodbye, or end of file):
///        if (registry.retireClient(pid, h) >= 0) watch.unwatch(pid);
///     It retires `pid` only if `c` is still its newest connection, and only
///     then is the watch `c`'s alone to drop: a later connection of the same
///     process shares it, and a new process's connection has replaced it. A
///     watch left in place is reaped with its process.
///     When fd() is readable: reap(). Each PID it returns is retired already;
///     the service closes what it still holds of that PID's connection (its
///     end then retires nothing).
///
/// Why this order: watch() comes first, so that an ended predecessor is
/// retired before the new client registers, never after; a PID is watched
/// as long as it is registered, and reap() retires only a PID whose watched
/// process, the newest to connect with it, has ended. The steps of one
/// accept and reap() must not interleave: run them on one thread (the
/// service loop, as above) or serialise them. reap() retires by PID after
/// giving its lock back, so one running on another thread between a new
/// connection's watch() and addClient() would retire that registration.
///
/// Ownership. The watch owns every pidfd it holds (those it opened and those
/// handed to watch(pid, pidfd)) and the epoll descriptor behind fd(), and
/// closes them when a client is unwatched or reaped and on destruction. It
/// refers to the registry, which must outlive it.
///
/// Locking. Every method may be called from any thread. One lock of the
/// watch's own guards its table of pidfds; it is never held while the watch
/// calls the registry, so a handler's teardown run by the retirements of
/// reap() or watch() may call watch(), unwatch() and reap() again. The watch
/// has no thread of its own, and no method waits for a process: reap() and
/// watch() take the registry's lock to retire clients (and run the
/// teardowns of their handlers), every method takes the watch's own lock
/// briefly; the service decides when to wait on fd().
///
/// Processes. A watch belongs to the process that created it. The child of a
/// fork() shares the epoll set with its parent but has a copy of the table,
/// so its calls are refused and touch nothing: watch() and unwatch() return
/// -EPERM (closing the pidfd handed over, as on every failure), reap()
/// throws std::system_error(EPERM), and fd() returns -1 (which poll()
/// ignores). The child may destroy its copy: that closes only its own
/// descriptors.
///
/// What it does not do:
/// - It does not follow the registry: a client the service retires or
///   removes itself should be unwatched by the service too. If it is not,
///   reap() still returns its PID once its process ends, and retires whatever
///   that PID still has in the registry.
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

  /// Closes every pidfd and fd(). Never calls the registry: clients still
  /// watched stay registered, ended or not. No other call may be running.
  /// In another process than the watch's, closes that process's copies only.
  ~ClientWatch();

  /// Not copyable: the watch owns its descriptors.
  ClientWatch(const ClientWatch&) = delete;
  /// \copydoc ClientWatch(const ClientWatch&)
  ClientWatch& operator=(const ClientWatch&) = delete;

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
  /// it on every failure too, so the caller never closes it. A pidfd whose
  /// process has ended but not been waited for yet is accepted and reported
  /// by the next reap().
  /// If `pid` is watched already and that process has ended while the one
  /// `pidfd` names lives, a new process has been given the PID: watch()
  /// retires the ended client first (unwatches it and, with its lock given
  /// back, calls registry.retireClient(pid), so its handler's teardown may run
  /// from here), then watches the new one.
  /// Returns 0, or
  ///   -EEXIST  `pid` is watched already, and that process lives (it is the
  ///            process `pidfd` names), or it has ended and so has `pidfd`'s
  ///            (the next reap() retires the PID);
  ///   -EBADF   `pidfd` is not an open pidfd;
  ///   -EINVAL  `pidfd` names another process than `pid` as this process
  ///            sees PIDs (its /proc/self/fdinfo says which), or a single
  ///            thread (a PIDFD_THREAD pidfd: its end is not the process's);
  ///   -ESRCH   `pidfd`'s process has been waited for already, so nothing
  ///            tells which PID it had: the client is gone, register nothing;
  ///   -EPERM   called from another process than the watch's;
  ///   another -errno of reading /proc/self/fdinfo or of epoll_ctl()
  ///            (-EMFILE, -ENOMEM, -ENOSPC, ...).
  /// On every failure `pidfd` is closed and nothing else changes, except that
  /// an ended client found under `pid` stays retired. Throws std::bad_alloc
  /// when memory runs out, with the same outcome.
  int watch(int32_t pid, int pidfd);

  /// Stops watching `pid` and closes its pidfd; the registry is not touched.
  /// Returns 0, -ENOENT if `pid` is not watched (or was reaped already), or
  /// -EPERM from another process than the watch's (nothing changes).
  int unwatch(int32_t pid);

  /// An epoll descriptor, readable while a watched client whose process has
  /// ended awaits reap(). It stays open as long as the watch; the caller polls
  /// it and must not read, change or close it. -1 in another process than the
  /// watch's.
  int fd() const;

  /// For each watched client whose process has ended: unwatches it (closing
  /// its pidfd), then, with the watch's lock given back, retires it
  /// (registry.retireClient(pid)), so handler teardowns run from here.
  /// Returns those PIDs in ascending order, whatever the registry answered;
  /// an empty vector when none has ended. Never waits for a process (it does
  /// take the registry's lock, once per client it retires). A client that
  /// ends while it runs may be left for the next call; fd() stays readable
  /// for it.
  /// Throws std::bad_alloc, having changed nothing, when it cannot allocate
  /// its result; should memory run out later it stops early, and the clients
  /// it did not get to stay watched (fd() stays readable). Throws
  /// std::system_error (EPERM), having changed nothing, when called from
  /// another process than the watch's.
  std::vector<int32_t> reap();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_CLIENTWATCH_H
