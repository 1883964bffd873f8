#include <callbackmanager/ClientWatch.h>

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

std::system_error systemError(const char* what) {
  return {errno, std::generic_category(), what};
}

}  // namespace

// Member functions are defined in the class body: inline, they stay out of
// the library's exported symbols.
struct ClientWatch::State {
  using Table = std::map<int32_t, UniqueFd>;

  explicit State(CallbackManager& r) : registry(r) {}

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
  UniqueFd epoll;  // written by the constructor only
  std::mutex mutex;
  Table pidfds;  // PID -> its pidfd, guarded by `mutex`
};

ClientWatch::ClientWatch(CallbackManager& registry) : state_(std::make_unique<State>(registry)) {
  // Kernels without pidfds say so here rather than at the first watch().
  const UniqueFd probe(pidfdOpen(static_cast<int32_t>(::getpid())));
  if (probe.get() < 0) throw systemError("pidfd_open");
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (state_->epoll.get() < 0) throw systemError("epoll_create1");
}

ClientWatch::~ClientWatch() = default;

int ClientWatch::watch(int32_t pid) {
  if (pid <= 0) return -EINVAL;
  {
    // A watched client is reported as such even when its PID no longer
    // names a process.
    const std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->pidfds.count(pid) != 0) return -EEXIST;
  }
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return -errno;
  // Should another thread watch `pid` meanwhile, this gives -EEXIST.
  return watch(pid, pidfd);
}

int ClientWatch::watch(int32_t pid, int pidfd) {
  UniqueFd owned(pidfd);  // closed on every path that does not keep it
  if (pidfd < 0 || !isPidfd(pidfd)) return -EBADF;

  const std::lock_guard<std::mutex> hold(state_->mutex);
  // Leaves `owned` alone when `pid` is there already, or when the node
  // cannot be allocated.
  const auto [it, added] = state_->pidfds.try_emplace(pid, std::move(owned));
  if (!added) return -EEXIST;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<uint32_t>(pid);
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, pidfd, &event) != 0) {
    // EPERM: a descriptor that cannot be polled (a /proc/<pid> directory
    // passes the pidfd check on some kernels) is no pidfd either.
    const int error = errno == EPERM ? EBADF : errno;
    state_->pidfds.erase(it);
    return -error;
  }
  return 0;
}

int ClientWatch::unwatch(int32_t pid) {
  const std::lock_guard<std::mutex> hold(state_->mutex);
  const auto it = state_->pidfds.find(pid);
  if (it == state_->pidfds.end()) return -ENOENT;
  state_->forget(it);
  return 0;
}

int ClientWatch::fd() const {
  return state_->epoll.get();
}

std::vector<int32_t> ClientWatch::reap() {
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
  for (const int32_t pid : ended) state_->registry.removeClient(pid);
  return ended;
}

}  // namespace callbackmanager
