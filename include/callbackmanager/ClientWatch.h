// ClientWatch: notices clients whose process has ended and unregisters them
// from a CallbackManager.
//
// The registry is keyed by PID and never calls out, so a client that crashes
// stays registered (its handler, and all the handler keeps alive, with it)
// until the service removes it. A ClientWatch holds one pidfd per watched
// client: Linux makes a pidfd readable once its process has ended, and the
// pidfd keeps naming that process even after its PID has been given to
// another one. fd() is an epoll set of those pidfds that the service adds to
// its own poll or epoll loop; when it turns readable, reap() removes the
// ended clients from the registry:
//
//   callbackmanager::ClientWatch watch(registry);
//   registry.addClient(pid, handler);  // a client connects
//   watch.watch(pid, pidfd);           // with its pidfd
//   ...
//   pollfd ready = {watch.fd(), POLLIN, 0};  // with the service's other fds
//   poll(&ready, 1, -1);
//   if (ready.revents & POLLIN) {
//     for (int32_t pid : watch.reap()) { /* withdraw pid's subscriptions */ }
//   }
//
// Statuses are 0 or a negative errno value, as each method lists.
//
// Ownership. The watch owns every pidfd it holds (those it opened and those
// handed to watch(pid, pidfd)) and the epoll descriptor behind fd(), and
// closes them when a client is unwatched or reaped and on destruction. It
// refers to the registry, which must outlive it.
//
// Locking. Every method may be called from any thread. One lock of the
// watch's own guards its table of pidfds; it is never held while the watch
// calls the registry, so a handler's teardown run by reap()'s removeClient()
// may call watch(), unwatch() and reap() again. The watch has no thread of
// its own and never blocks: the service decides when to wait on fd().
//
// What it does not do:
// - It does not withdraw an ended client's subscriptions: like any
//   removeClient(), reap() leaves them orphaned; lookups skip them with an
//   error line, and a new process given the same PID inherits them when it
//   registers. The service can withdraw them with the PIDs reap() returns
//   (removeCallbackObject() refuses an unregistered PID, so it registers the
//   PID again for that, a null handler will do, and removes it after).
// - It does not follow the registry: a client the service removes itself
//   should be unwatched by the service too. If it is not, reap() still
//   returns its PID once its process ends, and the registry refuses the
//   removeClient() with its usual error line for an unknown PID,
//   "Client PID(<pid>) that is trying to remove does not exist!".
// - It does not wait for (reap, in the waitpid() sense) any process.
//
// PID reuse. A PID names a process only until that process has ended and
// been waited for; after that the kernel may give it to a new process, so
// opening a pidfd by PID later, even moments after the client connected,
// may pin a stranger. Only a pidfd taken while the process is known to be
// the client, from the connection itself (SO_PEERPIDFD) or, for the
// service's own child, before it is waited for, is certain to name it.
#ifndef CALLBACKMANAGER_CLIENTWATCH_H
#define CALLBACKMANAGER_CLIENTWATCH_H

#include <CallbackManager.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace callbackmanager {

class CALLBACKMANAGER_EXPORT ClientWatch {
 public:
  // An empty watch for `registry`. Throws std::system_error when the kernel
  // offers no pidfds (ENOSYS: Linux before 5.3) or a descriptor cannot be
  // created (e.g. EMFILE), and std::bad_alloc when memory runs out.
  explicit ClientWatch(CallbackManager& registry);

  // Closes every pidfd and fd(). Never calls the registry: clients still
  // watched stay registered, ended or not. No other call may be running.
  ~ClientWatch();

  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Watches process `pid` through a pidfd it opens itself (pidfd_open()).
  // Only as safe against PID reuse as the moment of the call: fine for the
  // service's own child before it is waited for, not for a client that may
  // already have gone (see above). A process that has ended but has not been
  // waited for yet is watched, and the next reap() reports it.
  // Returns 0, or
  //   -EEXIST  `pid` is watched already (nothing changes);
  //   -ESRCH   no process has that PID;
  //   -EINVAL  `pid` cannot name a process (zero or negative);
  //   another -errno of pidfd_open() or epoll_ctl() (-EMFILE, -ENOMEM, ...).
  // Throws std::bad_alloc when memory runs out; nothing changes.
  int watch(int32_t pid);

  // Watches `pid` through `pidfd`, which the caller took when the client
  // connected and hands over: the watch owns it from the call on and closes
  // it on every failure too, so the caller never closes it. `pidfd` must
  // refer to process `pid`; that is not checked. A pidfd whose process has
  // already ended, even one already waited for, is accepted and reported by
  // the next reap().
  // Returns 0, or
  //   -EEXIST  `pid` is watched already (nothing changes but `pidfd` closed);
  //   -EBADF   `pidfd` is not an open pidfd;
  //   another -errno of epoll_ctl() (-ENOMEM, -ENOSPC, ...).
  // Throws std::bad_alloc when memory runs out; `pidfd` is closed and
  // nothing else changes.
  int watch(int32_t pid, int pidfd);

  // Stops watching `pid` and closes its pidfd; the registry is not touched.
  // Returns 0, or -ENOENT if `pid` is not watched (or was reaped already).
  int unwatch(int32_t pid);

  // An epoll descriptor, readable while a watched client whose process has
  // ended awaits reap(). It stays open as long as the watch; the caller polls
  // it and must not read, change or close it.
  int fd() const;

  // For each watched client whose process has ended: unwatches it (closing
  // its pidfd), then, with the watch's lock given back, calls
  // registry.removeClient() for it, so handler teardowns run from here.
  // Returns those PIDs in ascending order, whatever removeClient() answered;
  // an empty vector when none has ended. Never blocks. A client that ends
  // while it runs may be left for the next call; fd() stays readable for it.
  // Throws std::bad_alloc, having changed nothing, when it cannot allocate
  // its result; should memory run out later it stops early, and the clients
  // it did not get to stay watched (fd() stays readable).
  std::vector<int32_t> reap();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace callbackmanager

#endif  // CALLBACKMANAGER_CLIENTWATCH_H
