#include <callbackmanager/ClientWatch.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

// glibc wraps the pidfd calls only from 2.36 on; the raw system calls work
// with every version. Their numbers are the same on every architecture but
// alpha.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
// A pidfd of one thread rather than of a whole process (Linux 6.9 on) carries
// this open flag; older headers lack the name.
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif
// The peer's pidfd of a connected AF_UNIX socket (Linux 6.5 on), which older
// headers lack (glibc's before 2.39). Its number is the generic one but on
// the architectures whose socket options are numbered apart.
#ifndef SO_PEERPIDFD
#if defined(__hppa__)
#define SO_PEERPIDFD 0x404B
#elif defined(__sparc__)
#define SO_PEERPIDFD 0x0056
#else
#define SO_PEERPIDFD 77
#endif
#endif

namespace callbackmanager {
namespace {

// A descriptor owned by one object, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (close() is not retried: on Linux the
  // descriptor is gone even when it reports EINTR) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int pidfdOpen(int32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

// Whether `fd` is a pidfd. Signal 0 is not sent: the call only checks its
// target, and only a descriptor that is no pidfd makes it fail with EBADF
// (an ended process gives ESRCH, one the caller may not signal EPERM).
bool isPidfd(int fd) {
  return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0U) == 0 || errno != EBADF;
}

// Whether the process of pidfd `fd` has ended: its pidfd is readable from
// then on. A zero timeout never sleeps.
bool hasEnded(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// PID namespaces nest 32 deep at most: a process has at most 33 PIDs, one
// in each namespace from the root's down to its own.
constexpr std::size_t kMaxLevels = 33;

// The PIDs that /proc/self/fdinfo lists for pidfd `fd` on its "NSpid:" line:
// the process's PID in each namespace from the one of the /proc mount down to
// its own (kernels without PID namespaces give only "Pid:", the first). The
// single PID -1 once the process has been waited for. Returns how many it
// stored in `pids`, or -errno when the file cannot be read (-ENOENT where
// /proc is not mounted, -EMFILE, ...), -EBADF when it lists none: the
// descriptor is no pidfd (a /proc/<pid> directory passes pidfd checks of
// the kernel's). Allocates nothing.
int fdinfoPids(int fd, int64_t (&pids)[kMaxLevels]) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return -errno;
  // A pidfd's fdinfo is a few short lines.
  char text[1024];
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(info.get(), text + length, sizeof text - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
    if (length == sizeof text - 1) break;
  }
  text[length] = '\0';
  const char* line = std::strstr(text, "\nNSpid:");
  if (line == nullptr) line = std::strstr(text, "\nPid:");
  if (line == nullptr) return -EBADF;
  const char* cursor = std::strchr(line, ':') + 1;
  const char* lineEnd = std::strchr(cursor, '\n');
  if (lineEnd == nullptr) lineEnd = text + length;
  std::size_t count = 0;
  while (count < kMaxLevels) {
    char* end = nullptr;
    const long long value = std::strtoll(cursor, &end, 10);
    if (end == cursor || end > lineEnd) break;
    pids[count++] = value;
    cursor = end;
  }
  return count == 0 ? -EBADF : static_cast<int>(count);
}

std::system_error systemError(const char* what) {
  return {errno, std::generic_category(), what};
}

}  // namespace

using Handle = android::sp<android::IInterface>;

// Member functions are defined in the class body: inline, they stay out of
// the library's exported symbols.
struct ClientWatch::State {
  // One watched client.
  struct Entry {
    UniqueFd pidfd;
    // For a client admit() registered: the handler it registered, which
    // reap() retires the client with; none for one watch() took.
    bool admitted = false;
    Handle handler;
    // Which admit() made the entry what it is, so that the call can tell
    // whether its own admission is still the one watched.
    uint64_t admission = 0;
  };
  using Table = std::map<int32_t, Entry>;

  explicit State(CallbackManager& r) : registry(r) {}

  // Whether the calling process is not the one that created the watch: a
  // child of fork() shares the epoll set with its parent, and the parent's
  // table would no longer describe it if the child changed it.
  bool foreign() const noexcept { return ::getpid() != owner; }

  // A pidfd of process `pid` opened by PID for watch(pid) and
  // admit(pid, handler), or the status they refuse the call with.
  int openByPid(int32_t pid) const {
    if (foreign()) return -EPERM;
    if (pid <= 0) return -EINVAL;
    const int pidfd = pidfdOpen(pid);
    return pidfd < 0 ? -errno : pidfd;
  }

  // The checks watch(pid, pidfd) and admit(pid, pidfd, handler) start with:
  // 0 when `owned` may be watched as process `pid`, otherwise the status of
  // the refusal (`owned` closed, or given up for -EBUSY).
  int admissible(int32_t pid, UniqueFd& owned) {
    if (foreign()) return -EPERM;
    if (owned.get() < 0) return -EBADF;
    return screen(pid, owned);
  }

  // 0 when `fd` is a pidfd of process `pid` as this process names it, and
  // of the whole process rather than one of its threads; otherwise the
  // status watch() returns.
  int checkNames(int fd, int32_t pid) const {
    // (F_GETFL cannot fail on the open pidfd checked just before.)
    if ((::fcntl(fd, F_GETFL) & PIDFD_THREAD) != 0) return -EINVAL;
    int64_t pids[kMaxLevels] = {};
    const int count = fdinfoPids(fd, pids);
    if (count < 0) return count;
    if (pids[0] == -1) return -ESRCH;
    // Fewer levels: the process lives in a namespace above this one's.
    return static_cast<std::size_t>(count) > depth && pids[depth] == pid ? 0 : -EINVAL;
  }

  // Whether `fd` is a descriptor of the watch's own: fd(), or a pidfd it
  // watches. Closing it would break the watch, and the descriptor number
  // could then be given to any file. Called with `mutex` held.
  bool holds(int fd) const noexcept {
    if (fd == epoll.get()) return true;
    return std::any_of(pidfds.begin(), pidfds.end(),
                       [fd](const auto& watched) { return watched.second.pidfd.get() == fd; });
  }

  // Refuses `owned` with `status`, closing it, unless the watch holds that
  // descriptor itself: then it is left open and the status is -EBUSY. Only
  // the refusals search the table for it; a pidfd that passes every check
  // names the PID it is handed over for, which is where the watch would
  // hold it.
  int refuse(UniqueFd& owned, int status) {
    const std::lock_guard<std::mutex> hold(mutex);
    if (holds(owned.get())) {
      owned.release();
      return -EBUSY;
    }
    owned.reset();
    return status;
  }

  // 0 when `owned` is a pidfd that may be watched as process `pid`;
  // otherwise refuses it with the status watch() returns.
  int screen(int32_t pid, UniqueFd& owned) {
    const int fd = owned.get();
    const int status = isPidfd(fd) ? checkNames(fd, pid) : -EBADF;
    return status == 0 ? 0 : refuse(owned, status);
  }

  // Watches `pid` through `owned`, which it takes, as a new entry of the
  // table. 0, or the status of a refusal (`owned` closed). Called with
  // `mutex` held, once the caller has found no entry for `pid`: `owned`,
  // which names `pid`, is then none the watch holds. Throws std::bad_alloc
  // having changed nothing (and left `owned` alone).
  int insert(int32_t pid, UniqueFd& owned, Table::iterator& at) {
    const auto it = pidfds.try_emplace(pid).first;
    if (const int error = add(pid, owned.get()); error != 0) {
      pidfds.erase(it);
      owned.reset();
      return -error;
    }
    it->second.pidfd = std::move(owned);
    at = it;
    return 0;
  }

  // Puts `fd` into the epoll set as `pid`'s. 0 or an errno value.
  int add(int32_t pid, int fd) noexcept {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint32_t>(pid);
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0) return 0;
    // EPERM: a descriptor that cannot be polled is no pidfd either.
    return errno == EPERM ? EBADF : errno;
  }

  // Takes `it`'s pidfd out of the epoll set and closes it, and drops the
  // entry, moving its handler to `released` (to be let go of once the lock
  // is given back: it may be the last reference). The explicit removal
  // matters: closing a descriptor drops it from the set only once no other
  // descriptor (a dup the caller kept, a copy inherited by a child) refers
  // to the same open file, and until then the set would go on reporting a
  // process that is no longer watched.
  void forget(Table::iterator it, Handle& released) noexcept {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.pidfd.get(), nullptr);
    released = std::move(it->second.handler);
    pidfds.erase(it);
  }

  // Retires an ended client taken from the table: through its handler if
  // it was admitted, by PID otherwise. Whether the registry retired it.
  // Called without `mutex`.
  bool retire(int32_t pid, bool admitted, const Handle& handler) {
    return (admitted ? registry.retireClient(pid, handler) : registry.retireClient(pid)) >= 0;
  }

  // What both forms of reap() do, each ended client handed to
  // `record(pid, handler, retired)` once retired, which appends it to
  // `results`: room for a batch more is reserved before anything changes
  // (std::bad_alloc escapes from there only), and for each batch as needed.
  template <typename Results, typename Record>
  void reap(Results& results, Record record) {
    if (foreign()) throw std::system_error(EPERM, std::generic_category(), "ClientWatch::reap");
    constexpr int kBatch = 64;
    // One batch of ended clients, taken from the table under the lock and
    // retired without it.
    struct Taken {
      int32_t pid = 0;
      bool admitted = false;
      Handle handler;
    };
    // The one allocation that may fail before anything changed.
    results.reserve(results.size() + kBatch);
    for (bool more = true; more;) {
      Taken taken[kBatch];
      int count = 0;
      {
        const std::lock_guard<std::mutex> hold(mutex);
        epoll_event events[kBatch];
        // A zero timeout never sleeps, so no signal interrupts the call.
        const int ready = ::epoll_wait(epoll.get(), events, kBatch, 0);
        if (ready <= 0) break;
        const auto needed = results.size() + static_cast<std::size_t>(ready);
        if (needed > results.capacity()) {
          try {
            results.reserve(std::max(needed, 2 * results.capacity()));
          } catch (const std::bad_alloc&) {
            break;  // the rest stay watched and readable
          }
        }
        // The table and the set change together under the lock, so every
        // event names a watched PID; an unknown one would be skipped.
        for (int i = 0; i < ready; ++i) {
          const auto pid = static_cast<int32_t>(static_cast<uint32_t>(events[i].data.u64));
          const auto it = pidfds.find(pid);
          if (it == pidfds.end()) continue;
          Taken& t = taken[count++];
          t.pid = pid;
          t.admitted = it->second.admitted;
          forget(it, t.handler);
        }
        // Those reported are out of the set, so a full batch may hide more.
        more = ready == kBatch;
      }
      std::sort(taken, taken + count, [](const Taken& a, const Taken& b) { return a.pid < b.pid; });
      // Unlocked: a handler's teardown may call back into the watch.
      for (int i = 0; i < count; ++i) {
        const bool retired = retire(taken[i].pid, taken[i].admitted, taken[i].handler);
        record(taken[i].pid, taken[i].handler, retired);
      }
    }
  }

  CallbackManager& registry;
  const pid_t owner = ::getpid();
  // Written by the constructor only: the epoll set, and how many PID
  // namespace levels this process lives below the one of the /proc mount.
  UniqueFd epoll;
  std::size_t depth = 0;
  std::mutex mutex;
  Table pidfds;                // PID -> its watch, guarded by `mutex`
  uint64_t lastAdmission = 0;  // guarded by `mutex`
};

ClientWatch::ClientWatch(CallbackManager& registry) : state_(std::make_unique<State>(registry)) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (state_->epoll.get() < 0) throw systemError("epoll_create1");
  // Kernels without pidfds say so here rather than at the first watch(), and
  // a pidfd of this very process tells at which level of a pidfd's PIDs
  // fdinfo names a process as this one does: the last of its own.
  const UniqueFd probe(pidfdOpen(static_cast<int32_t>(state_->owner)));
  if (probe.get() < 0) throw systemError("pidfd_open");
  int64_t pids[kMaxLevels] = {};
  const int count = fdinfoPids(probe.get(), pids);
  if (count < 0) throw std::system_error(-count, std::generic_category(), "/proc/self/fdinfo");
  state_->depth = static_cast<std::size_t>(count) - 1;
}

ClientWatch::~ClientWatch() = default;

int ClientWatch::watch(int32_t pid) {
  const int pidfd = state_->openByPid(pid);
  return pidfd < 0 ? pidfd : watch(pid, pidfd);
}

int ClientWatch::watch(int32_t pid, int pidfd) {
  UniqueFd owned(pidfd);  // closed on every path that does not keep it
  State& state = *state_;
  if (const int refused = state.admissible(pid, owned); refused != 0) return refused;

  // Whether `pidfd`'s process is a new one that has been given the PID of
  // an ended one still watched: only a live process can be.
  const bool lives = !hasEnded(pidfd);
  for (;;) {
    Handle released;  // let go of after the lock (declared before it)
    std::unique_lock<std::mutex> hold(state.mutex);
    const auto it = state.pidfds.find(pid);
    if (it == state.pidfds.end()) {
      State::Table::iterator added;
      return state.insert(pid, owned, added);
    }
    State::Entry& watched = it->second;
    if (watched.pidfd.get() == pidfd) {
      owned.release();
      return -EBUSY;
    }
    // Two live processes never share a PID: one still watched that lives
    // is the process `pidfd` names. When both have ended they may be one and
    // the same, and the watched one is reported by reap() either way.
    if (!lives || !hasEnded(watched.pidfd.get())) {
      // The caller goes on in the order of watch(): retireClient(pid), then
      // addClient(). A handler admitted before would no longer be the one
      // registered, so reap() retires the client by PID from now on.
      watched.admitted = false;
      released = std::move(watched.handler);
      hold.unlock();
      return -EEXIST;
    }
    // The watched process has ended and a live one has its PID: the ended
    // client is retired as reap() would have, before the new one registers.
    const bool admitted = watched.admitted;
    state.forget(it, released);
    hold.unlock();
    state.retire(pid, admitted, released);
    // Another thread may have watched `pid` meanwhile: look again.
  }
}

int ClientWatch::admit(int32_t pid, const android::sp<android::IInterface>& handler) {
  const int pidfd = state_->openByPid(pid);
  return pidfd < 0 ? pidfd : admit(pid, pidfd, handler);
}

int ClientWatch::admit(int32_t pid, int pidfd, const android::sp<android::IInterface>& handler) {
  UniqueFd owned(pidfd);  // closed on every path that does not keep it
  State& state = *state_;
  if (const int refused = state.admissible(pid, owned); refused != 0) return refused;

  const bool lives = !hasEnded(pidfd);
  // The handler admitted before under `pid`, if any: let go of once the
  // registry has retired its registration, without the lock.
  Handle replaced;
  uint64_t admission = 0;
  {
    const std::lock_guard<std::mutex> hold(state.mutex);
    auto it = state.pidfds.find(pid);
    if (it == state.pidfds.end()) {
      if (const int refused = state.insert(pid, owned, it); refused != 0) return refused;
    } else if (it->second.pidfd.get() == pidfd) {
      owned.release();
      return -EBUSY;
    } else if (lives && hasEnded(it->second.pidfd.get())) {
      // A new process has the PID of an ended one still watched: it takes
      // the ended one's place (whose registration the retirement below
      // drops), unreported. (`pidfd` names a live process, the watched one
      // has ended: it is none the watch holds.)
      if (const int error = state.add(pid, pidfd); error != 0) {
        owned.reset();
        return -error;
      }
      ::epoll_ctl(state.epoll.get(), EPOLL_CTL_DEL, it->second.pidfd.get(), nullptr);
      it->second.pidfd = std::move(owned);
    } else {
      // The same process is watched already (or both have ended, and
      // nothing tells them apart): its pidfd stays, and this connection's
      // handler is the one kept from now on.
      owned.reset();
    }
    State::Entry& watched = it->second;
    replaced = std::exchange(watched.handler, handler);
    watched.admitted = true;
    watched.admission = admission = ++state.lastAdmission;
  }

  // Unlocked: the registry may run teardowns that call back into the watch.
  state.registry.retireClient(pid);
  try {
    state.registry.addClient(pid, handler);
  } catch (...) {
    // Unregistered: the watch would only retire nothing, so it goes.
    Handle released;
    const std::lock_guard<std::mutex> hold(state.mutex);
    const auto it = state.pidfds.find(pid);
    if (it != state.pidfds.end() && it->second.admission == admission) state.forget(it, released);
    throw;
  }
  // A reap() on another thread may have taken the client (its process has
  // ended) before it was registered, retiring nothing: then the retirement
  // falls to this call. Later, the watch's entry retires it.
  bool stillWatched = false;
  {
    const std::lock_guard<std::mutex> hold(state.mutex);
    const auto it = state.pidfds.find(pid);
    stillWatched = it != state.pidfds.end() && it->second.admission == admission;
  }
  if (!stillWatched) state.registry.retireClient(pid, handler);
  return 0;
}

int ClientWatch::unwatch(int32_t pid) {
  if (state_->foreign()) return -EPERM;
  Handle released;  // let go of after the lock (declared before it)
  const std::lock_guard<std::mutex> hold(state_->mutex);
  const auto it = state_->pidfds.find(pid);
  if (it == state_->pidfds.end()) return -ENOENT;
  state_->forget(it, released);
  return 0;
}

int ClientWatch::fd() const {
  return state_->foreign() ? -1 : state_->epoll.get();
}

std::vector<int32_t> ClientWatch::reap() {
  std::vector<int32_t> ended;
  state_->reap(ended, [&ended](int32_t pid, Handle& handler, bool) {
    handler.clear();
    ended.push_back(pid);
  });
  std::sort(ended.begin(), ended.end());
  return ended;
}

std::size_t ClientWatch::reap(std::vector<Reaped>& reaped) {
  const std::size_t first = reaped.size();
  state_->reap(reaped, [&reaped](int32_t pid, Handle& handler, bool retired) {
    reaped.push_back(Reaped{pid, std::move(handler), retired});
  });
  std::sort(reaped.begin() + static_cast<std::ptrdiff_t>(first), reaped.end(),
            [](const Reaped& a, const Reaped& b) { return a.pid < b.pid; });
  return reaped.size() - first;
}

int ClientWatch::peerPidfd(int socket) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return -errno;
  return pidfd;
}

}  // namespace callbackmanager
