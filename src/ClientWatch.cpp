#include <callbackmanager/ClientWatch.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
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

namespace callbackmanager {
namespace {

// A descriptor owned by one object, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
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
// /proc is not mounted, -EMFILE, ...), -EINVAL when it lists none.
// Allocates nothing.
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
  if (line == nullptr) return -EINVAL;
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
  return count == 0 ? -EINVAL : static_cast<int>(count);
}

std::system_error systemError(const char* what) {
  return {errno, std::generic_category(), what};
}

}  // namespace

// Member functions are defined in the class body: inline, they stay out of
// the library's exported symbols.
struct ClientWatch::State {
  using Table = std::map<int32_t, UniqueFd>;

  explicit State(CallbackManager& r) : registry(r) {}

  // Whether the calling process is not the one that created the watch: a
  // child of fork() shares the epoll set with its parent, and the parent's
  // table would no longer describe it if the child changed it.
  bool foreign() const noexcept { return ::getpid() != owner; }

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

  // Takes `it`'s pidfd out of the epoll set and closes it. The explicit
  // removal matters: closing a descriptor drops it from the set only once no
  // other descriptor (a dup the caller kept, a copy inherited by a child)
  // refers to the same open file, and until then the set would go on
  // reporting a process that is no longer watched.
  void forget(Table::iterator it) noexcept {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
    pidfds.erase(it);
  }

  CallbackManager& registry;
  const pid_t owner = ::getpid();
  // Written by the constructor only: the epoll set, and how many PID
  // namespace levels this process lives below the one of the /proc mount.
  UniqueFd epoll;
  std::size_t depth = 0;
  std::mutex mutex;
  Table pidfds;  // PID -> its pidfd, guarded by `mutex`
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
  if (state_->foreign()) return -EPERM;
  if (pid <= 0) return -EINVAL;
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return -errno;
  return watch(pid, pidfd);
}

int ClientWatch::watch(int32_t pid, int pidfd) {
  UniqueFd owned(pidfd);  // closed on every path that does not keep it
  State& state = *state_;
  if (state.foreign()) return -EPERM;
  if (pidfd < 0 || !isPidfd(pidfd)) return -EBADF;
  if (const int refused = state.checkNames(pidfd, pid); refused != 0) return refused;

  // Whether `pidfd`'s process is a new one that has been given the PID of
  // an ended one still watched: only a live process can be.
  const bool lives = !hasEnded(pidfd);
  for (;;) {
    std::unique_lock<std::mutex> hold(state.mutex);
    // Leaves `owned` alone when `pid` is there already, or when the node
    // cannot be allocated.
    const auto [it, added] = state.pidfds.try_emplace(pid, std::move(owned));
    if (added) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = static_cast<uint32_t>(pid);
      if (::epoll_ctl(state.epoll.get(), EPOLL_CTL_ADD, pidfd, &event) != 0) {
        // EPERM: a descriptor that cannot be polled (a /proc/<pid> directory
        // passes the pidfd check on some kernels) is no pidfd either.
        const int error = errno == EPERM ? EBADF : errno;
        state.pidfds.erase(it);
        return -error;
      }
      return 0;
    }
    // Two live processes never share a PID: one still watched that lives
    // is the process `pidfd` names. When both have ended they may be one and
    // the same, and the watched one is reported by reap() either way.
    if (!lives || !hasEnded(it->second.get())) return -EEXIST;
    // The watched process has ended and a live one has its PID: the ended
    // client is retired as reap() would have, before the new one registers.
    state.forget(it);
    hold.unlock();
    state.registry.retireClient(pid);
    // Another thread may have watched `pid` meanwhile: look again.
  }
}

int ClientWatch::unwatch(int32_t pid) {
  if (state_->foreign()) return -EPERM;
  const std::lock_guard<std::mutex> hold(state_->mutex);
  const auto it = state_->pidfds.find(pid);
  if (it == state_->pidfds.end()) return -ENOENT;
  state_->forget(it);
  return 0;
}

int ClientWatch::fd() const {
  return state_->foreign() ? -1 : state_->epoll.get();
}

std::vector<int32_t> ClientWatch::reap() {
  if (state_->foreign()) {
    throw std::system_error(EPERM, std::generic_category(), "ClientWatch::reap");
  }
  constexpr int kBatch = 64;
  std::vector<int32_t> ended;
  ended.reserve(kBatch);  // the one allocation that may fail before anything changed
  {
    const std::lock_guard<std::mutex> hold(state_->mutex);
    epoll_event events[kBatch];
    for (;;) {
      // A zero timeout never sleeps, so no signal interrupts the call.
      const int ready = ::epoll_wait(state_->epoll.get(), events, kBatch, 0);
      if (ready <= 0) break;
      const auto needed = ended.size() + static_cast<std::size_t>(ready);
      if (needed > ended.capacity()) {
        try {
          ended.reserve(std::max(needed, 2 * ended.capacity()));
        } catch (const std::bad_alloc&) {
          break;  // the rest stay watched and readable
        }
      }
      // The table and the set change together under the lock, so every
      // event names a watched PID; an unknown one would be skipped.
      for (int i = 0; i < ready; ++i) {
        const auto pid = static_cast<int32_t>(static_cast<uint32_t>(events[i].data.u64));
        const auto it = state_->pidfds.find(pid);
        if (it == state_->pidfds.end()) continue;
        state_->forget(it);
        ended.push_back(pid);
      }
      // Those reported are out of the set, so a full batch may hide more.
      if (ready < kBatch) break;
    }
  }
  std::sort(ended.begin(), ended.end());
  // Unlocked: a handler's teardown may call back into the watch.
  for (const int32_t pid : ended) state_->registry.retireClient(pid);
  return ended;
}

}  // namespace callbackmanager
