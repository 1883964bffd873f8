// ClientWatch against real processes: the test's children (support/Children.h).
#include <android/log.h>
#include <callbackmanager/ClientWatch.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/Children.h"
#include "support/LogCapture.h"
#include "support/LogTexts.h"
#include "support/PidNamespace.h"
#include "support/Probe.h"
#include "support/Watchdog.h"

// The watch's epoll_ctl() calls reach this definition (the executable's
// comes first), which fails EPOLL_CTL_ADD with g_epollAddError while it is
// set and otherwise makes the system call.
namespace {
std::atomic<int> g_epollAddError{0};
}  // namespace
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  const int error = g_epollAddError.load();
  if (op == EPOLL_CTL_ADD && error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace testsupport {
namespace {

using callbackmanager::ClientWatch;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// pidfd_open()'s PIDFD_THREAD (Linux 6.9 on), which older headers lack.
constexpr unsigned kPidfdThread = O_EXCL;

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

using End = Children::End;

// A registry with a watch, children registered with handlers whose teardown
// the fixture records.
class ClientWatchTest : public ::testing::Test {
 protected:
  ClientWatchTest() { clearLines(); }
  ~ClientWatchTest() override {
    closing = true;  // the registry's destruction tears the rest down
    EXPECT_THAT(takeLines(), IsEmpty());
    EXPECT_EQ(malformedLines(), "");
  }

  struct Teardown {
    pid_t pid;
    int unwatch;  // what unwatch(pid) answered during the teardown
  };
  static constexpr int kNotProbed = 1;

  // Registers `pid` with a handler of its own; the test keeps no reference.
  void registerClient(pid_t pid) { registry.addClient(pid, handlerFor(pid)); }

  // Registers and watches `pid`.
  void connect(pid_t pid) {
    registerClient(pid);
    EXPECT_EQ(watch.watch(pid), 0) << pid;
  }

  Handle handlerFor(pid_t pid) {
    return makeProbe(nullptr, [this, pid] {
      if (closing) return;
      // A client is unwatched before the registry drops its handler, and the
      // watch's lock is free here: were it held, this call would never
      // return and the test would time out. So is the registry's (a key of
      // this teardown's own, registered and removed without a log line).
      const int unwatched = probeUnwatch ? watch.unwatch(pid) : kNotProbed;
      registry.addClient(-pid, Handle());
      registry.removeClient(-pid);
      if (onTeardown) onTeardown(pid);
      const std::lock_guard<std::mutex> hold(tornMutex);
      torn.push_back({pid, unwatched});
    });
  }

  // The PIDs whose handlers were torn down, in teardown order (each checked
  // to have been unwatched first).
  std::vector<pid_t> tornDown() {
    const std::lock_guard<std::mutex> hold(tornMutex);
    std::vector<pid_t> pids;
    for (const Teardown& t : torn) {
      if (t.unwatch != kNotProbed) {
        EXPECT_EQ(t.unwatch, -ENOENT) << "PID " << t.pid << " still watched in its teardown";
      }
      pids.push_back(t.pid);
    }
    return pids;
  }

  // Reaps what has ended while `pids` are known to have ended, checking that
  // fd() announced them.
  std::vector<int32_t> reapEnded(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) Children::awaitEnd(pid);
    EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
    return watch.reap();
  }

  // Each of `pids` is still registered and watched; unregisters them.
  void expectStillConnected(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      EXPECT_EQ(watch.unwatch(pid), 0) << pid;
      EXPECT_EQ(registry.removeClient(pid), 0) << pid;
    }
  }

  // Declared in this order: children are waited for after everything else
  // is gone, teardowns are recorded until the registry is gone, and the
  // registry outlives its watch.
  Children children;
  bool closing = false;
  bool probeUnwatch = true;               // teardowns call unwatch() (see handlerFor())
  std::function<void(pid_t)> onTeardown;  // runs inside each teardown
  std::mutex tornMutex;
  std::vector<Teardown> torn;
  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
  ClientWatch watch{registry};
};

TEST_F(ClientWatchTest, ReapsExactlyTheEndedClientsInAscendingOrder) {
  // Clients 1, 2, 4 and 5 end, each its own way; 0, 3 and 6 stay.
  const End ends[] = {End::kExit, End::kKill, End::kExec, End::kKill};
  std::vector<pid_t> pids;
  for (int i = 0; i < 7; ++i) pids.push_back(children.spawn());
  for (const pid_t pid : pids) connect(pid);
  const std::vector<pid_t> ending = {pids[1], pids[2], pids[4], pids[5]};
  const std::vector<pid_t> staying = {pids[0], pids[3], pids[6]};

  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());

  // Ended in descending PID order, so that the order the kernel reports
  // them in is not the order reap() owes.
  for (int i = 3; i >= 0; --i) children.end(ending[i], ends[i]);
  EXPECT_THAT(reapEnded(ending), ElementsAreArray(sorted(ending)));
  EXPECT_THAT(sorted(tornDown()), ElementsAreArray(sorted(ending)));  // once each

  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());
  for (const pid_t pid : ending) EXPECT_EQ(watch.unwatch(pid), -ENOENT) << pid;
  expectStillConnected(staying);

  // Each ended the way the test meant (the exec'd program's status is its own).
  const int exited = children.wait(ending[0]);
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == Children::kExitStatus) << exited;
  for (const pid_t pid : {ending[1], ending[3]}) {
    const int killed = children.wait(pid);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  }
  const int execd = children.wait(ending[2]);
  EXPECT_TRUE(WIFEXITED(execd) && WEXITSTATUS(execd) == kExecStatus) << execd;
}

TEST_F(ClientWatchTest, HandlerTeardownMayCallWatchUnwatchAndReap) {
  const pid_t first = children.spawn();
  const pid_t second = children.spawn();
  const pid_t late = children.spawn();
  connect(first);
  connect(second);
  registerClient(late);

  // The first client's teardown ends the second and reaps it from inside,
  // whose teardown then watches, unwatches and watches a third.
  std::vector<int32_t> nestedReap;
  std::vector<int> nestedWatch;
  onTeardown = [&](pid_t pid) {
    if (pid == first) {
      children.end(second, End::kKill);
      Children::awaitEnd(second);
      nestedReap = watch.reap();
    } else if (pid == second) {
      nestedWatch = {watch.watch(late), watch.unwatch(late), watch.watch(late)};
    }
  };
  children.end(first, End::kExit);
  EXPECT_THAT(reapEnded({first}), ElementsAre(first));
  EXPECT_THAT(nestedReap, ElementsAre(second));
  EXPECT_THAT(nestedWatch, ElementsAre(0, 0, 0));
  EXPECT_THAT(tornDown(), ElementsAre(second, first));  // the nested one finishes first
  EXPECT_FALSE(readable(watch.fd(), 0));
  expectStillConnected({late});
}

TEST_F(ClientWatchTest, RefusalsChangeNothing) {
  const pid_t live = children.spawn();
  const pid_t other = children.spawn();
  const pid_t gone = children.spawn();
  const int gonePidfd = pidfdOpen(gone);
  children.end(gone, End::kKill);
  children.wait(gone);  // its PID names no process now
  connect(live);

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[1]);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Kernels take a /proc/<pid> directory for a pidfd in some calls
  // (pidfd_send_signal() among them): it is still no pidfd.
  const int procDir =
      ::open(("/proc/" + std::to_string(live)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int livePidfd = pidfdOpen(live);
  const int otherPidfd = pidfdOpen(live);
  const int otherProcessPidfd = pidfdOpen(other);
  const int closedFd = ::dup(devNull);  // a number that stays free during the cases
  ::close(closedFd);

  struct Case {
    const char* name;
    std::function<int()> call;
    int status;
    int handedOver;  // a descriptor the call took over (closed after it), or -1
  };
  const Case cases[] = {
      {"watch of a PID without a process", [&] { return watch.watch(gone); }, -ESRCH, -1},
      {"watch of PID 0", [&] { return watch.watch(0); }, -EINVAL, -1},
      {"watch of a negative PID", [&] { return watch.watch(-live); }, -EINVAL, -1},
      {"second watch", [&] { return watch.watch(live); }, -EEXIST, -1},
      {"second watch with a pidfd", [&] { return watch.watch(live, livePidfd); }, -EEXIST,
       livePidfd},
      {"unwatch of an unknown PID", [&] { return watch.unwatch(gone); }, -ENOENT, -1},
      {"pidfd -1", [&] { return watch.watch(gone, -1); }, -EBADF, -1},
      {"pidfd that is a closed descriptor", [&] { return watch.watch(gone, closedFd); }, -EBADF,
       -1},
      {"pidfd that is a pipe", [&] { return watch.watch(gone, pipeFds[0]); }, -EBADF, pipeFds[0]},
      {"pidfd that is a file", [&] { return watch.watch(gone, devNull); }, -EBADF, devNull},
      {"pidfd that is a /proc/<pid> directory", [&] { return watch.watch(live, procDir); }, -EBADF,
       procDir},
      {"pidfd of another process", [&] { return watch.watch(gone, otherProcessPidfd); }, -EINVAL,
       otherProcessPidfd},
      {"pidfd of a process waited for", [&] { return watch.watch(gone, gonePidfd); }, -ESRCH,
       gonePidfd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    if (c.handedOver >= 0) {
      EXPECT_FALSE(isOpen(c.handedOver));
    }
  }

  // Nothing was added or lost: `live` alone is watched, and once it is not,
  // a pidfd for it is taken again.
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_EQ(watch.unwatch(live), 0);
  EXPECT_EQ(watch.unwatch(live), -ENOENT);
  // The smallest PID that names a process is watched like any other: the
  // first process of this PID namespace, which outlives the test.
  EXPECT_EQ(watch.watch(1), 0);
  EXPECT_EQ(watch.unwatch(1), 0);
  EXPECT_EQ(watch.watch(live, otherPidfd), 0);
  children.end(live, End::kKill);
  EXPECT_THAT(reapEnded({live}), ElementsAre(live));
  EXPECT_THAT(tornDown(), ElementsAre(live));
}

TEST_F(ClientWatchTest, ADescriptorTheWatchHoldsIsRefusedAndLeftOpen) {
  // Handed over again, a pidfd the watch holds, or fd() itself, is refused
  // with a status of its own and stays open: closing it would have left the
  // watch polling nothing for that process (or nothing at all) and closing,
  // later, whatever file was given the number meanwhile.
  const pid_t live = children.spawn();
  const pid_t other = children.spawn();
  const pid_t waited = children.spawn();
  connect(other);
  registerClient(live);
  registerClient(waited);
  const int livePidfd = pidfdOpen(live);
  const int waitedPidfd = pidfdOpen(waited);
  ASSERT_EQ(watch.watch(live, livePidfd), 0);
  ASSERT_EQ(watch.watch(waited, waitedPidfd), 0);
  children.end(waited, End::kKill);
  children.wait(waited);  // its pidfd no longer tells its PID (the check would say -ESRCH)
  const int epollFd = watch.fd();

  struct Case {
    const char* name;
    std::function<int()> call;
    int held;  // the descriptor handed over
  };
  const Case cases[] = {
      {"the same pidfd, same PID", [&] { return watch.watch(live, livePidfd); }, livePidfd},
      {"the same pidfd, another PID", [&] { return watch.watch(other, livePidfd); }, livePidfd},
      {"a held pidfd of a process waited for", [&] { return watch.watch(waited, waitedPidfd); },
       waitedPidfd},
      {"fd()", [&] { return watch.watch(live, epollFd); }, epollFd},
      {"fd() for a PID not watched", [&] { return watch.watch(1, epollFd); }, epollFd},
      {"admit(), the same pidfd", [&] { return watch.admit(live, livePidfd, Handle()); },
       livePidfd},
      {"admit(), the pidfd for another PID",
       [&] { return watch.admit(other, livePidfd, Handle()); }, livePidfd},
      {"admit(), fd()", [&] { return watch.admit(live, epollFd, Handle()); }, epollFd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -EBUSY);
    ASSERT_TRUE(isOpen(c.held));  // or the watch is broken for what follows
  }
  // Nothing changed: the watch reports exactly the processes it watched,
  // through the descriptors it holds, and closes them as it reaps them.
  EXPECT_THAT(watch.reap(), ElementsAre(waited));
  EXPECT_FALSE(isOpen(waitedPidfd));
  EXPECT_FALSE(readable(epollFd, 0));
  children.end(live, End::kKill);
  EXPECT_THAT(reapEnded({live}), ElementsAre(live));
  EXPECT_FALSE(isOpen(livePidfd));
  EXPECT_THAT(sorted(tornDown()), ElementsAreArray(sorted({waited, live})));
  EXPECT_EQ(watch.unwatch(1), -ENOENT);
  expectStillConnected({other});
}

TEST_F(ClientWatchTest, AnEndedClientWatchedAgainBeforeReapIsReapedOnce) {
  // A process that has ended but not been waited for still has its PID: a
  // watch taken then is reported by the next reap(), and watching it again
  // (by PID, or through a pidfd of the same process) changes nothing, as
  // nothing says a new process has the PID.
  const pid_t pid = children.spawn();
  registerClient(pid);
  children.end(pid, End::kKill);
  Children::awaitEnd(pid);
  EXPECT_EQ(watch.watch(pid, pidfdOpen(pid)), 0);
  EXPECT_EQ(watch.watch(pid), -EEXIST);
  EXPECT_EQ(watch.watch(pid, pidfdOpen(pid)), -EEXIST);
  EXPECT_THAT(tornDown(), IsEmpty());
  EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
  EXPECT_THAT(watch.reap(), ElementsAre(pid));
  EXPECT_THAT(tornDown(), ElementsAre(pid));
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());
}

// Every type's lookup, and what the lookups logged.
struct Lookups {
  std::map<int32_t, std::set<int32_t>> idsByType;  // only the types that have a list
  std::vector<LogLine> lines;
};
Lookups lookUp(CallbackManager& registry, std::initializer_list<int32_t> types) {
  Lookups found;
  for (const int32_t type : types) {
    CallbackHandlerSet handlers;
    registry.findCallbackHandlers(type, handlers);
    for (const auto& [id, handler] : handlers) found.idsByType[type].insert(id);
  }
  found.lines = takeLines();
  return found;
}

// What a lookup of a type without a list logs: nothing else is expected.
std::vector<Expected> noListFor(std::initializer_list<int32_t> types) {
  std::vector<Expected> lines;
  for (const int32_t type : types) {
    lines.push_back(
        {ANDROID_LOG_WARN, "findCallbackHandlers", logtext::typeWithoutSubscriptions(type)});
  }
  return lines;
}

TEST_F(ClientWatchTest, AReapedClientLeavesNothingBehind) {
  // The client subscribes objects to several types, one object to two, and
  // is killed; another client stays. reap() retires the ended one whether
  // the service left it registered or removed it itself (which keeps its
  // subscriptions) without unwatching it.
  for (const bool removedFirst : {false, true}) {
    SCOPED_TRACE(removedFirst ? "removed by the service first" : "registered at its end");
    const pid_t ended = children.spawn();
    const pid_t staying = children.spawn();
    connect(ended);
    connect(staying);
    ASSERT_EQ(registry.addCallbackObject(ended, 100, 1), 0);
    ASSERT_EQ(registry.addCallbackObject(ended, 100, 2), 0);
    ASSERT_EQ(registry.addCallbackObject(ended, 101, 2), 0);
    ASSERT_EQ(registry.addCallbackObject(ended, 102, 3), 0);
    ASSERT_EQ(registry.addCallbackObject(staying, 200, 2), 0);
    probeUnwatch = !removedFirst;  // the teardown's unwatch() would do the service's job
    if (removedFirst) {
      ASSERT_EQ(registry.removeClient(ended), 0);
    }
    children.end(ended, End::kKill);
    EXPECT_THAT(reapEnded({ended}), ElementsAre(ended));
    EXPECT_THAT(tornDown(), ElementsAre(ended));

    const Lookups after = lookUp(registry, {1, 2, 3});
    EXPECT_THAT(after.idsByType, ElementsAre(std::pair{2, std::set<int32_t>{200}}));
    EXPECT_THAT(after.lines, ElementsAreArray(noListFor({1, 3})));
    android::sp<android::IInterface> handler;
    EXPECT_EQ(registry.getCallbackHandler(101, handler), -1);
    EXPECT_THAT(takeLines(), ElementsAre(Expected{ANDROID_LOG_ERROR, "getCallbackHandler",
                                                  logtext::noPidForObject(101)}));
    EXPECT_FALSE(readable(watch.fd(), 0));
    EXPECT_EQ(watch.unwatch(staying), 0);
    EXPECT_EQ(registry.retireClient(staying), 1);
    torn.clear();
  }
}

TEST_F(ClientWatchTest, AThreadsPidfdIsRefused) {
  // A thread's end is not its process's: a pidfd of one thread is refused,
  // whether of the main thread (whose ID is the process's PID) or another.
  const int probe = pidfdOpen(::getpid(), kPidfdThread);
  if (probe < 0 && errno == EINVAL) GTEST_SKIP() << "no thread pidfds (Linux before 6.9)";
  ASSERT_GE(probe, 0);
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte = 0;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  const int otherThread = pidfdOpen(tid, kPidfdThread);
  EXPECT_EQ(watch.watch(::getpid(), probe), -EINVAL);
  EXPECT_EQ(watch.watch(tid, otherThread), -EINVAL);
  EXPECT_FALSE(isOpen(probe));
  EXPECT_FALSE(isOpen(otherThread));
  ::close(gate[1]);
  other.join();
  ::close(gate[0]);
  // The process's own pidfd is watched.
  EXPECT_EQ(watch.watch(::getpid(), pidfdOpen(::getpid())), 0);
  EXPECT_EQ(watch.unwatch(::getpid()), 0);
}

TEST_F(ClientWatchTest, APidfdTheEpollSetRefusesIsReportedAndClosed) {
  // The set refuses the pidfd (see epoll_ctl() above): the status says why,
  // the pidfd is closed and nothing is watched.
  struct Case {
    int error;
    int status;
  };
  const pid_t pid = children.spawn();
  registerClient(pid);
  for (const Case c : {Case{ENOSPC, -ENOSPC}, Case{ENOMEM, -ENOMEM}, Case{EPERM, -EBADF}}) {
    SCOPED_TRACE(c.error);
    const int pidfd = pidfdOpen(pid);
    g_epollAddError = c.error;
    EXPECT_EQ(watch.watch(pid, pidfd), c.status);
    g_epollAddError = 0;
    EXPECT_FALSE(isOpen(pidfd));
    EXPECT_EQ(watch.unwatch(pid), -ENOENT);
  }
  EXPECT_EQ(watch.watch(pid), 0);
  children.end(pid, End::kKill);
  EXPECT_THAT(reapEnded({pid}), ElementsAre(pid));
  EXPECT_THAT(tornDown(), ElementsAre(pid));
}

TEST_F(ClientWatchTest, CallsFromAForkedChildAreRefusedAndTouchNothing) {
  // The child of a fork() shares the watch's epoll set. Its calls are
  // refused; had they gone through, the parent's watch would have lost
  // `watched` from the set or gained `stranger` in it.
  const pid_t watched = children.spawn();
  const pid_t stranger = children.spawn();
  connect(watched);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int handedOver = pidfdOpen(stranger);
    bool threw = false;
    try {
      watch.reap();
    } catch (const std::system_error& e) {
      threw = e.code().value() == EPERM;
    }
    std::vector<ClientWatch::Reaped> records;
    try {
      watch.reap(records);
      threw = false;
    } catch (const std::system_error& e) {
      threw = threw && e.code().value() == EPERM;
    }
    const int admittedOver = pidfdOpen(stranger);
    const int results[] = {watch.watch(stranger),
                           watch.watch(stranger, handedOver),
                           isOpen(handedOver) ? 1 : 0,
                           watch.admit(stranger, Handle()),
                           watch.admit(stranger, admittedOver, Handle()),
                           isOpen(admittedOver) ? 1 : 0,
                           watch.unwatch(watched),
                           watch.fd(),
                           threw ? 1 : 0,
                           watch.watch(0),  // refused before the PID is looked at
                           watch.admit(0, Handle())};
    const bool sent = ::write(report[1], results, sizeof results) == sizeof results;
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  int results[11] = {};
  EXPECT_EQ(::read(report[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
  ::close(report[0]);
  EXPECT_THAT(results,
              ElementsAre(-EPERM, -EPERM, 0, -EPERM, -EPERM, 0, -EPERM, -1, 1, -EPERM, -EPERM));
  EXPECT_EQ(children.wait(child), 0);

  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_EQ(watch.unwatch(stranger), -ENOENT);
  children.end(watched, End::kKill);
  EXPECT_THAT(reapEnded({watched}), ElementsAre(watched));
  EXPECT_THAT(tornDown(), ElementsAre(watched));
}

TEST_F(ClientWatchTest, ReapHandsBackWhatItRetired) {
  // Three clients end: one admitted, one admitted that the service retired
  // itself meanwhile (without unwatching it), one given by watch(). Each
  // record names the client, the handler the watch kept, and whether the
  // registry retired it; the handlers the records hold are torn down only
  // when the records go.
  using Reaped = ClientWatch::Reaped;
  Teardowns teardowns;
  const pid_t admitted = children.spawn();
  const pid_t retiredMeanwhile = children.spawn();
  const pid_t watched = children.spawn();
  std::map<pid_t, const android::IInterface*> kept;
  for (const pid_t pid : {admitted, retiredMeanwhile}) {
    const Handle handler = makeProbe(&teardowns);
    kept[pid] = handler.get();
    ASSERT_EQ(watch.admit(pid, pidfdOpen(pid), handler), 0);
  }
  ASSERT_EQ(registry.addCallbackObject(admitted, 100, 1), 0);
  ASSERT_EQ(registry.retireClient(retiredMeanwhile), 0);
  registry.addClient(watched, makeProbe(&teardowns));
  ASSERT_EQ(watch.watch(watched), 0);
  EXPECT_EQ(teardowns.count, 0);  // the watch keeps the admitted handlers

  // Ended in descending PID order, so that the order the kernel reports
  // them in is not the order of the records.
  const std::vector<pid_t> ending = sorted({admitted, retiredMeanwhile, watched});
  for (auto it = ending.rbegin(); it != ending.rend(); ++it) children.end(*it, End::kKill);
  for (const pid_t pid : ending) Children::awaitEnd(pid);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  std::vector<Reaped> records;
  records.push_back({-1, Handle(), true});  // appended to, never replaced
  EXPECT_EQ(watch.reap(records), 3u);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].pid, -1);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Reaped& r = records[i];
    SCOPED_TRACE(r.pid);
    EXPECT_EQ(r.pid, ending[i - 1]);
    EXPECT_EQ(r.handler.get(), r.pid == watched ? nullptr : kept[r.pid]);
    EXPECT_EQ(r.retired, r.pid != retiredMeanwhile);
  }
  // The registry let go of each; only the one given by watch() had no other
  // reference.
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(registry.retireClient(admitted), -1);
  EXPECT_EQ(registry.retireClient(watched), -1);
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_EQ(watch.reap(records), 0u);
  EXPECT_EQ(records.size(), 4u);
  records.clear();
  EXPECT_EQ(teardowns.count, 3);
}

// The PID that /proc/self/fdinfo gives for pidfd `fd` ("Pid:"), or -2.
long long fdinfoPid(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* info = std::fopen(path, "re");
  if (info == nullptr) return -2;
  long long pid = -2;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::sscanf(line, "Pid: %lld", &pid) == 1) break;
  }
  std::fclose(info);
  return pid;
}

TEST_F(ClientWatchTest, PeerPidfdNamesTheProcessThatConnected) {
  // A child connects to a listening socket of the test's; the accepted
  // connection's peer pidfd names the child, and admits it.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof(sa_family_t);  // an abstract name of the kernel's choice
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  length = sizeof address;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connects, then waits for the test to close its end.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
    char byte = 0;
    while (::read(s, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening);
  ASSERT_GE(connection, 0);
  const int pidfd = ClientWatch::peerPidfd(connection);
  if (pidfd == -ENOPROTOOPT) {
    ::close(connection);
    children.wait(child);
    GTEST_SKIP() << "no SO_PEERPIDFD (Linux before 6.5)";
  }
  ASSERT_GE(pidfd, 0) << pidfd;
  EXPECT_EQ(fdinfoPid(pidfd), child);
  Teardowns teardowns;
  EXPECT_EQ(watch.admit(child, pidfd, makeProbe(&teardowns)), 0);
  ::close(connection);  // the child exits
  Children::awaitEnd(child);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  std::vector<ClientWatch::Reaped> records;
  EXPECT_EQ(watch.reap(records), 1u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pid, child);
  EXPECT_TRUE(records[0].retired);
  records.clear();
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(children.wait(child), 0);
}

TEST_F(ClientWatchTest, PeerPidfdOfASocketPairIsItsCreatorsAndRefusalsSayWhy) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int pidfd = ClientWatch::peerPidfd(pair[0]);
  if (pidfd == -ENOPROTOOPT) {
    ::close(pair[0]);
    ::close(pair[1]);
    GTEST_SKIP() << "no SO_PEERPIDFD (Linux before 6.5)";
  }
  ASSERT_GE(pidfd, 0) << pidfd;
  EXPECT_EQ(fdinfoPid(pidfd), ::getpid());
  ::close(pidfd);

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unconnected, 0);
  const int closedFd = ::dup(pipeFds[0]);
  ::close(closedFd);
  struct Case {
    const char* name;
    int fd;
    int status;
  };
  for (const Case& c : {Case{"-1", -1, -EBADF}, Case{"a closed descriptor", closedFd, -EBADF},
                        Case{"a pipe", pipeFds[0], -ENOTSOCK},
                        Case{"an unconnected socket", unconnected, -ENODATA}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientWatch::peerPidfd(c.fd), c.status);
  }
  for (const int fd : {pair[0], pair[1], pipeFds[0], pipeFds[1], unconnected}) ::close(fd);
}

// PIDs reused for real: inside a new PID namespace, where the test makes the
// next child get the PID of a client that has just ended (and been waited
// for). The new process registers as a socket service registers a
// connection (see the watch's header) and subscribes objects of its own:
// every lookup finds only those, whether the service reaped the ended client
// first or the new process connected before it did (and watch() retired the
// ended one).
TEST_F(ClientWatchTest, ANewProcessGivenAnEndedClientsPidInheritsNothing) {
  runInNewPidNamespace([] {
    for (const bool reapedFirst : {true, false}) {
      SCOPED_TRACE(reapedFirst ? "reaped before the new process connects"
                               : "the new process connects before reap()");
      clearLines();
      Children children;
      CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
      ClientWatch watch{registry};
      // What the teardowns' unwatch() of their own PID answered: the ended
      // client is unwatched before its handler goes, and the new one's
      // watch does not exist yet.
      std::vector<int> unwatched;
      const auto connect = [&](pid_t pid) {
        EXPECT_EQ(watch.watch(pid), 0);
        EXPECT_EQ(registry.retireClient(pid), -1);  // nothing stale is left
        registry.addClient(
            pid, makeProbe(nullptr, [&, pid] { unwatched.push_back(watch.unwatch(pid)); }));
      };

      const pid_t first = children.spawn();
      connect(first);
      for (const auto& [id, type] : {std::pair{100, 1}, {100, 2}, {101, 2}, {102, 3}}) {
        EXPECT_EQ(registry.addCallbackObject(first, id, type), 0);
      }
      children.end(first, End::kKill);
      Children::awaitEnd(first);
      if (reapedFirst) {
        EXPECT_THAT(watch.reap(), ElementsAre(first));
      }
      children.wait(first);
      if (!makeNextPid(first)) return;
      const pid_t second = children.spawn();
      if (second != first) GTEST_SKIP() << "the kernel did not give PID " << first << " again";

      connect(second);
      EXPECT_THAT(unwatched, ElementsAre(-ENOENT));
      for (const auto& [id, type] : {std::pair{200, 2}, {201, 4}}) {
        EXPECT_EQ(registry.addCallbackObject(second, id, type), 0);
      }
      const Lookups found = lookUp(registry, {1, 2, 3, 4});
      EXPECT_THAT(found.idsByType, ElementsAre(std::pair{2, std::set<int32_t>{200}},
                                               std::pair{4, std::set<int32_t>{201}}));
      EXPECT_THAT(found.lines, ElementsAreArray(noListFor({1, 3})));
      android::sp<android::IInterface> handler;
      EXPECT_EQ(registry.getCallbackHandler(101, handler), -1);
      EXPECT_EQ(registry.getCallbackHandler(200, handler), 0);
      handler.clear();
      EXPECT_THAT(takeLines(), ElementsAre(Expected{ANDROID_LOG_ERROR, "getCallbackHandler",
                                                    logtext::noPidForObject(101)}));
      EXPECT_THAT(watch.reap(), IsEmpty());

      // The new process is the one watched.
      children.end(second, End::kKill);
      Children::awaitEnd(second);
      EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
      EXPECT_THAT(watch.reap(), ElementsAre(second));
      EXPECT_THAT(unwatched, ElementsAre(-ENOENT, -ENOENT));
      EXPECT_EQ(registry.retireClient(second), -1);
    }
  });
}

TEST_F(ClientWatchTest, APidfdOfAProcessOutsideThisPidNamespaceIsRefused) {
  // This test's process has no PID inside a namespace it creates (fdinfo
  // lists fewer levels for it), and SO_PEERCRED reports such a peer as PID 0.
  const int outside = pidfdOpen(::getpid());
  ASSERT_GE(outside, 0);
  runInNewPidNamespace([outside] {
    CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
    ClientWatch watch{registry};
    EXPECT_EQ(watch.watch(0, outside), -EINVAL);
    EXPECT_FALSE(isOpen(outside));
  });
  ::close(outside);
}

TEST_F(ClientWatchTest, UnwatchedClientsAreNotReported) {
  // One watched through a pidfd of its own, one through a duplicate of a
  // pidfd the test keeps open: closing the watch's copy alone would leave
  // that one reported.
  const pid_t own = children.spawn();
  const pid_t shared = children.spawn();
  connect(own);
  registerClient(shared);
  const int kept = pidfdOpen(shared);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(watch.watch(shared, ::fcntl(kept, F_DUPFD_CLOEXEC, 0)), 0);
  EXPECT_EQ(watch.unwatch(own), 0);
  EXPECT_EQ(watch.unwatch(shared), 0);

  children.end(own, End::kKill);
  children.end(shared, End::kKill);
  Children::awaitEnd(own);
  Children::awaitEnd(shared);
  EXPECT_TRUE(readable(kept, kHangGuardMs));  // the kernel did report the end
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());
  EXPECT_THAT(tornDown(), IsEmpty());
  EXPECT_EQ(registry.removeClient(own), 0);
  EXPECT_EQ(registry.removeClient(shared), 0);
  ::close(kept);
}

TEST_F(ClientWatchTest, DestructionClosesEveryPidfdAndLeavesTheRegistryAlone) {
  const pid_t ended = children.spawn();
  const pid_t alive = children.spawn();
  registerClient(ended);
  registerClient(alive);
  const int pidfd = pidfdOpen(ended);
  int epollFd = -1;
  {
    ClientWatch scoped(registry);
    epollFd = scoped.fd();
    ASSERT_EQ(scoped.watch(ended, pidfd), 0);
    ASSERT_EQ(scoped.watch(alive), 0);
    children.end(ended, End::kKill);
    Children::awaitEnd(ended);
    EXPECT_TRUE(readable(epollFd, kHangGuardMs));
  }
  EXPECT_FALSE(isOpen(pidfd));
  EXPECT_FALSE(isOpen(epollFd));
  EXPECT_THAT(tornDown(), IsEmpty());
  EXPECT_EQ(registry.removeClient(ended), 0);
  EXPECT_EQ(registry.removeClient(alive), 0);
}

// A descriptor the constructor cannot create is reported: the epoll set when
// no descriptor is left, the probe pidfd when one is, the probe's fdinfo
// file when two are.
TEST_F(ClientWatchTest, ConstructionReportsADescriptorItCannotCreate) {
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Below the lowered limit nothing but the constructor runs: a sanitizer's
  // check of a call it has not seen before may itself need a descriptor, so
  // the error's construction is seen once here.
  CallbackManager& target = registry;
  EXPECT_STRNE(std::system_error(EMFILE, std::generic_category(), "seen").what(), "");
  const char* const steps[] = {"the epoll set", "the probe pidfd", "the probe's fdinfo"};
  const char* const calls[] = {"epoll_create1", "pidfd_open", "/proc/self/fdinfo"};
  for (const int left : {0, 1, 2}) {
    SCOPED_TRACE(std::string("none left for ") + steps[left]);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + left);
    int error = 0;
    std::string what;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
      const ClientWatch failing(target);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    } catch (const std::system_error& e) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      error = e.code().value();
      what = e.what();
    }
    EXPECT_EQ(error, EMFILE);
    EXPECT_NE(what.find(calls[left]), std::string::npos) << what;  // names the call that failed
    // What was opened on the way is closed on the way out.
    EXPECT_FALSE(isOpen(lowestFree));
    EXPECT_FALSE(isOpen(lowestFree + 1));
  }
}

// watch() reads each pidfd's fdinfo file: without a descriptor left for it,
// the pidfd is refused (and closed) with the error.
TEST_F(ClientWatchTest, AWatchThatCannotReadFdinfoReportsIt) {
  const pid_t pid = children.spawn();
  registerClient(pid);
  const int pidfd = pidfdOpen(pid);
  ASSERT_GE(pidfd, 0);
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(std::max(lowestFree, pidfd + 1));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int status = watch.watch(pid, pidfd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, -EMFILE);
  EXPECT_FALSE(isOpen(pidfd));
  EXPECT_EQ(watch.unwatch(pid), -ENOENT);
}

// errno is EINTR whenever a signal handler interrupted an earlier call of the
// caller's: reading a pidfd's fdinfo must go by what its own read() said.
TEST_F(ClientWatchTest, ErrnoEintrOnEntryIsNoInterruptedRead) {
  const Watchdog guard("fdinfo reads with errno EINTR on entry", std::chrono::seconds(30));
  const pid_t watched = children.spawn();
  const pid_t admitted = children.spawn();
  errno = EINTR;
  ClientWatch fresh(registry);
  errno = EINTR;
  EXPECT_EQ(fresh.watch(watched), 0);
  errno = EINTR;
  EXPECT_EQ(fresh.admit(admitted, pidfdOpen(admitted), handlerFor(admitted)), 0);
  EXPECT_EQ(fresh.unwatch(watched), 0);
  EXPECT_EQ(fresh.unwatch(admitted), 0);
  EXPECT_EQ(registry.removeClient(admitted), 0);
}

// Gives descriptor 0 back to what it was (or leaves it closed) at the end of
// a test that frees it.
struct RestoreStdin {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when nothing is there
  RestoreStdin() = default;
  ~RestoreStdin() {
    if (saved < 0) return;
    ::dup2(saved, 0);
    ::close(saved);
  }
  RestoreStdin(const RestoreStdin&) = delete;
  RestoreStdin& operator=(const RestoreStdin&) = delete;
};

// Descriptor 0 is a descriptor like any other: a pidfd handed over there is
// watched, and closed once its client is reaped.
TEST_F(ClientWatchTest, APidfdAtDescriptorZeroIsWatched) {
  const RestoreStdin restore;
  const pid_t child = children.spawn();
  registerClient(child);
  const int pidfd = pidfdOpen(child);
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::dup2(pidfd, 0), 0);
  ::close(pidfd);
  ASSERT_EQ(watch.watch(child, 0), 0);
  children.end(child, End::kKill);
  EXPECT_THAT(reapEnded({child}), ElementsAre(child));
  EXPECT_THAT(tornDown(), ElementsAre(child));
  EXPECT_FALSE(isOpen(0));

  // With descriptor 0 free, the watch's own check of a pidfd opens its
  // fdinfo file there.
  const pid_t other = children.spawn();
  registerClient(other);
  const int atZero = pidfdOpen(other);
  ASSERT_EQ(atZero, 0);
  const int elsewhere = ::fcntl(atZero, F_DUPFD_CLOEXEC, 3);
  ::close(atZero);
  EXPECT_EQ(watch.watch(other, elsewhere), 0);
  EXPECT_FALSE(isOpen(0));
  children.end(other, End::kKill);
  EXPECT_THAT(reapEnded({other}), ElementsAre(other));
  EXPECT_THAT(tornDown(), ElementsAre(child, other));
}

// Where descriptor 0 is free (a daemon with stdin closed), the watch's own
// descriptors are given it: its epoll set, then each pidfd it opens by PID,
// and one handed over there, for watch() and for admit() alike.
TEST_F(ClientWatchTest, EveryDescriptorTheWatchMakesMayBeDescriptorZero) {
  const RestoreStdin restore;
  // Spawned first: a child's pipe would take descriptor 0.
  const pid_t first = children.spawn();
  const pid_t byPid = children.spawn();
  const pid_t admittedByPid = children.spawn();
  const pid_t handedOver = children.spawn();
  ::close(0);
  {
    ClientWatch atZero(registry);
    ASSERT_EQ(atZero.fd(), 0);
    ASSERT_EQ(atZero.admit(first, handlerFor(first)), 0);
    children.end(first, End::kKill);
    Children::awaitEnd(first);
    EXPECT_TRUE(readable(atZero.fd(), kHangGuardMs));
    EXPECT_THAT(atZero.reap(), ElementsAre(first));
  }
  EXPECT_FALSE(isOpen(0));

  struct Case {
    const char* name;
    pid_t pid;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"watch() by PID", byPid,
       [&] {
         registerClient(byPid);
         return watch.watch(byPid);
       }},
      {"admit() by PID", admittedByPid,
       [&] { return watch.admit(admittedByPid, handlerFor(admittedByPid)); }},
      {"admit() of a pidfd at 0", handedOver,
       [&] {
         const int pidfd = pidfdOpen(handedOver);
         return pidfd == 0 ? watch.admit(handedOver, pidfd, handlerFor(handedOver)) : -EBADFD;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), 0);
    EXPECT_TRUE(isOpen(0));  // the client's pidfd
    children.end(c.pid, End::kKill);
    EXPECT_THAT(reapEnded({c.pid}), ElementsAre(c.pid));
    EXPECT_FALSE(isOpen(0));
    EXPECT_EQ(registry.retireClient(c.pid), -1);  // nothing of it is left
  }
  EXPECT_THAT(tornDown(), ElementsAre(first, byPid, admittedByPid, handedOver));
}

// ---------------------------------------------------------------- admit()

TEST_F(ClientWatchTest, AnAdmittedClientIsRetiredThroughItsOwnHandler) {
  // admit() registers the client, and reap() retires that registration once
  // the process ends. Should the PID be registered with another handler by
  // then, that registration is not the watch's to retire.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "registered anew meanwhile" : "still registered as admitted");
    torn.clear();
    const pid_t pid = children.spawn();
    ASSERT_EQ(watch.admit(pid, pidfdOpen(pid), handlerFor(pid)), 0);
    EXPECT_EQ(registry.addCallbackObject(pid, 100, 1), 0);  // it is registered
    Teardowns other;
    const Handle successor = makeProbe(&other);
    if (replaced) {
      ASSERT_EQ(registry.removeClient(pid), 0);
      registry.addClient(pid, successor);
    }
    EXPECT_THAT(tornDown(), IsEmpty());  // the watch keeps the handler it admitted
    children.end(pid, End::kKill);
    EXPECT_THAT(reapEnded({pid}), ElementsAre(pid));
    EXPECT_THAT(tornDown(), ElementsAre(pid));
    // What is left of the PID: the successor with the subscription, which
    // names the PID, or nothing.
    EXPECT_EQ(registry.retireClient(pid, successor), replaced ? 1 : -1);
    EXPECT_EQ(registry.retireClient(pid), -1);
  }
}

TEST_F(ClientWatchTest, AReconnectionMakesTheNewestHandlerTheOneKept) {
  // The same process connects again before the service has seen the end of
  // its first connection: the second admission retires the first one's
  // registration and is the one reap() retires.
  const pid_t pid = children.spawn();
  Teardowns teardowns;
  Handle first = makeProbe(&teardowns);
  ASSERT_EQ(watch.admit(pid, pidfdOpen(pid), first), 0);
  ASSERT_EQ(registry.addCallbackObject(pid, 100, 1), 0);
  const int again = pidfdOpen(pid);
  ASSERT_GE(again, 0);
  EXPECT_EQ(watch.admit(pid, again, makeProbe(&teardowns)), 0);
  EXPECT_FALSE(isOpen(again));  // the watch goes on with the pidfd it had
  // The first connection's end retires nothing; the watch let go of it.
  EXPECT_EQ(registry.retireClient(pid, first), -1);
  first.clear();
  EXPECT_EQ(teardowns.count, 1);
  EXPECT_EQ(registry.addCallbackObject(pid, 200, 1), 0);
  EXPECT_THAT(lookUp(registry, {1}).idsByType, ElementsAre(std::pair{1, std::set<int32_t>{200}}));
  children.end(pid, End::kKill);
  EXPECT_THAT(reapEnded({pid}), ElementsAre(pid));
  EXPECT_EQ(teardowns.count, 2);
  EXPECT_EQ(registry.retireClient(pid), -1);  // nothing of the second connection is left
  EXPECT_FALSE(readable(watch.fd(), 0));
}

TEST_F(ClientWatchTest, AConnectionEndUnwatchesAndLetsGoOfTheHandler) {
  // The end of an admitted connection in the documented order: the watch's
  // reference is the handler's last, let go of by unwatch() (whose lock is
  // free by then: the teardown calls it again).
  const Watchdog guard("a teardown run from unwatch()", std::chrono::seconds(30));
  const pid_t pid = children.spawn();
  Handle handler = handlerFor(pid);
  ASSERT_EQ(watch.admit(pid, handler), 0);  // a pidfd opened by PID
  EXPECT_EQ(registry.retireClient(pid, handler), 0);
  handler.clear();
  EXPECT_THAT(tornDown(), IsEmpty());
  EXPECT_EQ(watch.unwatch(pid), 0);
  EXPECT_THAT(tornDown(), ElementsAre(pid));
  children.end(pid, End::kKill);
  Children::awaitEnd(pid);
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());
}

TEST_F(ClientWatchTest, WatchOfAnAdmittedClientMakesReapRetireItByPid) {
  // A connection accepted in the older order, watch() then addClient(), of
  // a process admitted before: reap() retires what the PID has then, which
  // is no longer the handler admitted.
  const pid_t pid = children.spawn();
  Teardowns teardowns;
  ASSERT_EQ(watch.admit(pid, pidfdOpen(pid), makeProbe(&teardowns)), 0);
  EXPECT_EQ(watch.watch(pid), -EEXIST);
  EXPECT_EQ(registry.retireClient(pid), 0);
  EXPECT_EQ(teardowns.count, 1);  // the watch let go of it at watch()
  registry.addClient(pid, makeProbe(&teardowns));
  children.end(pid, End::kKill);
  EXPECT_THAT(reapEnded({pid}), ElementsAre(pid));
  EXPECT_EQ(teardowns.count, 2);
  EXPECT_EQ(registry.retireClient(pid), -1);
}

TEST_F(ClientWatchTest, AnAdmissionReapedBeforeItIsRegisteredIsRetiredByTheCall) {
  // The client has ended (not been waited for) when it is admitted, and a
  // reap() takes it from the watch after admit() has watched it and before
  // it has registered it: here from the teardown of what the PID still had
  // registered, which admit() retires first. The retirement that reap()
  // made found nothing; the call must make it.
  const pid_t pid = children.spawn();
  children.end(pid, End::kKill);
  Children::awaitEnd(pid);
  std::vector<int32_t> reapedMeanwhile;
  registry.addClient(pid, makeProbe(nullptr, [&] { reapedMeanwhile = watch.reap(); }));
  EXPECT_EQ(watch.admit(pid, pidfdOpen(pid), handlerFor(pid)), 0);
  EXPECT_THAT(reapedMeanwhile, ElementsAre(pid));
  EXPECT_THAT(tornDown(), ElementsAre(pid));
  EXPECT_EQ(registry.retireClient(pid), -1);  // nothing is left registered
  EXPECT_EQ(watch.unwatch(pid), -ENOENT);
  EXPECT_FALSE(readable(watch.fd(), 0));
}

TEST_F(ClientWatchTest, AdmitRefusalsRegisterAndRetireNothing) {
  // Each refusal leaves the registry as it was: `live` stays registered
  // (its handler is not torn down) and no refused handler is kept (each is
  // torn down once the call has returned).
  const pid_t live = children.spawn();
  const pid_t other = children.spawn();
  const pid_t gone = children.spawn();
  const int gonePidfd = pidfdOpen(gone);
  children.end(gone, End::kKill);
  children.wait(gone);
  connect(live);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[1]);
  const int procDir =
      ::open(("/proc/" + std::to_string(live)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int otherProcessPidfd = pidfdOpen(other);
  const int refusedBySet = pidfdOpen(other);

  Teardowns refused;
  const auto handler = [&] { return makeProbe(&refused); };
  struct Case {
    const char* name;
    std::function<int()> call;
    int status;
    int handedOver;  // closed by the call, or -1
  };
  const Case cases[] = {
      {"by PID, no process", [&] { return watch.admit(gone, handler()); }, -ESRCH, -1},
      {"by PID 0", [&] { return watch.admit(0, handler()); }, -EINVAL, -1},
      {"pidfd -1", [&] { return watch.admit(live, -1, handler()); }, -EBADF, -1},
      {"a pipe", [&] { return watch.admit(live, pipeFds[0], handler()); }, -EBADF, pipeFds[0]},
      {"a /proc/<pid> directory", [&] { return watch.admit(live, procDir, handler()); }, -EBADF,
       procDir},
      {"another process's pidfd", [&] { return watch.admit(live, otherProcessPidfd, handler()); },
       -EINVAL, otherProcessPidfd},
      {"a process waited for", [&] { return watch.admit(gone, gonePidfd, handler()); }, -ESRCH,
       gonePidfd},
      {"refused by the epoll set",
       [&] {
         g_epollAddError = ENOSPC;
         const int status = watch.admit(other, refusedBySet, handler());
         g_epollAddError = 0;
         return status;
       },
       -ENOSPC, refusedBySet},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(refused.count, ++count);
    if (c.handedOver >= 0) {
      EXPECT_FALSE(isOpen(c.handedOver));
    }
  }
  EXPECT_THAT(tornDown(), IsEmpty());
  EXPECT_EQ(registry.retireClient(other), -1);
  EXPECT_EQ(registry.retireClient(gone), -1);
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_EQ(watch.unwatch(other), -ENOENT);
  expectStillConnected({live});
}

// PIDs reused for real, and reap() running while a new process is admitted
// with the PID of an ended client it has taken: the teardown of another
// client reaped in the same batch, retired before it (smaller PID), admits
// the new process. reap() then retires the ended client's registration,
// which admit() has dropped already, and nothing of the new one's.
TEST_F(ClientWatchTest, AReapRetiresNothingOfAProcessAdmittedWithThePidMeanwhile) {
  runInNewPidNamespace([] {
    clearLines();
    Children children;
    CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
    ClientWatch watch{registry};
    std::function<void()> duringReap;
    const pid_t first = children.spawn();
    const pid_t ended = children.spawn();
    ASSERT_LT(first, ended);
    ASSERT_EQ(watch.admit(first, pidfdOpen(first), makeProbe(nullptr, [&] { duringReap(); })), 0);
    ASSERT_EQ(watch.admit(ended, pidfdOpen(ended), makeProbe()), 0);
    ASSERT_EQ(registry.addCallbackObject(ended, 100, 1), 0);
    children.end(first, End::kKill);
    children.end(ended, End::kKill);
    Children::awaitEnd(first);
    children.wait(ended);
    if (!makeNextPid(ended)) return;
    const pid_t successor = children.spawn();
    if (successor != ended) GTEST_SKIP() << "the kernel did not give PID " << ended << " again";

    Teardowns successorTeardowns;
    int admitted = 1;
    duringReap = [&] {
      admitted = watch.admit(successor, pidfdOpen(successor), makeProbe(&successorTeardowns));
      EXPECT_EQ(registry.addCallbackObject(successor, 200, 1), 0);
    };
    EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
    EXPECT_THAT(watch.reap(), ElementsAre(first, ended));
    EXPECT_EQ(admitted, 0);
    EXPECT_EQ(successorTeardowns.count, 0);
    // The successor is registered with its subscription alone, and watched.
    EXPECT_THAT(lookUp(registry, {1}).idsByType, ElementsAre(std::pair{1, std::set<int32_t>{200}}));
    EXPECT_THAT(watch.reap(), IsEmpty());
    children.end(successor, End::kKill);
    Children::awaitEnd(successor);
    EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
    EXPECT_THAT(watch.reap(), ElementsAre(successor));
    EXPECT_EQ(successorTeardowns.count, 1);
    EXPECT_EQ(registry.retireClient(successor), -1);
    EXPECT_THAT(takeLines(), IsEmpty());
  });
}

// A new process admitted with the PID of an ended client still watched takes
// its place: the ended client's registration is retired with the rest of
// the PID's, and reap() does not report it. Should the epoll set refuse the
// new pidfd, nothing changes: the ended client stays watched and registered.
TEST_F(ClientWatchTest, ANewProcessAdmittedWithAWatchedEndedClientsPidTakesItsPlace) {
  runInNewPidNamespace([] {
    clearLines();
    Children children;
    CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
    ClientWatch watch{registry};
    Teardowns endedTeardowns, successorTeardowns;
    const pid_t ended = children.spawn();
    ASSERT_EQ(watch.admit(ended, pidfdOpen(ended), makeProbe(&endedTeardowns)), 0);
    ASSERT_EQ(registry.addCallbackObject(ended, 100, 1), 0);
    children.end(ended, End::kKill);
    children.wait(ended);
    if (!makeNextPid(ended)) return;
    const pid_t successor = children.spawn();
    if (successor != ended) GTEST_SKIP() << "the kernel did not give PID " << ended << " again";

    const int refusedPidfd = pidfdOpen(successor);
    g_epollAddError = ENOSPC;
    ASSERT_EQ(watch.admit(successor, refusedPidfd, makeProbe(&successorTeardowns)), -ENOSPC);
    g_epollAddError = 0;
    EXPECT_FALSE(isOpen(refusedPidfd));
    EXPECT_EQ(successorTeardowns.count, 1);
    EXPECT_EQ(endedTeardowns.count, 0);
    EXPECT_THAT(lookUp(registry, {1}).idsByType, ElementsAre(std::pair{1, std::set<int32_t>{100}}));

    EXPECT_EQ(watch.admit(successor, pidfdOpen(successor), makeProbe(&successorTeardowns)), 0);
    EXPECT_EQ(endedTeardowns.count, 1);
    EXPECT_EQ(registry.addCallbackObject(successor, 200, 1), 0);
    EXPECT_THAT(lookUp(registry, {1}).idsByType, ElementsAre(std::pair{1, std::set<int32_t>{200}}));
    EXPECT_FALSE(readable(watch.fd(), 0));
    EXPECT_THAT(watch.reap(), IsEmpty());
    EXPECT_EQ(successorTeardowns.count, 1);
    children.end(successor, End::kKill);
    Children::awaitEnd(successor);
    EXPECT_TRUE(readable(watch.fd(), kHangGuardMs));
    EXPECT_THAT(watch.reap(), ElementsAre(successor));
    EXPECT_EQ(successorTeardowns.count, 2);
    EXPECT_EQ(registry.retireClient(successor), -1);
    EXPECT_THAT(takeLines(), IsEmpty());
  });
}

TEST_F(ClientWatchTest, HundredsOfClients) {
  constexpr int kClients = 300;
  std::vector<pid_t> pids;
  for (int i = 0; i < kClients; ++i) pids.push_back(children.spawnShared());
  for (const pid_t pid : pids) connect(pid);

  // A third are killed, more than reap() takes from the kernel at once.
  std::vector<pid_t> killed, rest;
  for (int i = 0; i < kClients; ++i) (i % 3 == 1 ? killed : rest).push_back(pids[i]);
  for (auto it = killed.rbegin(); it != killed.rend(); ++it) children.end(*it, End::kKill);
  EXPECT_THAT(reapEnded(killed), ElementsAreArray(sorted(killed)));
  EXPECT_THAT(sorted(tornDown()), ElementsAreArray(sorted(killed)));
  EXPECT_FALSE(readable(watch.fd(), 0));

  // The others all exit at once.
  torn.clear();
  children.closeShared();
  EXPECT_THAT(reapEnded(rest), ElementsAreArray(sorted(rest)));
  EXPECT_THAT(sorted(tornDown()), ElementsAreArray(sorted(rest)));
  EXPECT_FALSE(readable(watch.fd(), 0));
  EXPECT_THAT(watch.reap(), IsEmpty());
}

TEST_F(ClientWatchTest, RecordsOfMoreClientsThanABatchAreInAscendingOrder) {
  // More clients end at once than reap() takes from the kernel in one batch.
  constexpr int kClients = 150;
  std::vector<pid_t> pids;
  for (int i = 0; i < kClients; ++i) pids.push_back(children.spawnShared());
  for (const pid_t pid : pids) connect(pid);
  children.closeShared();
  for (const pid_t pid : pids) Children::awaitEnd(pid);
  ASSERT_TRUE(readable(watch.fd(), kHangGuardMs));
  std::vector<ClientWatch::Reaped> records;
  EXPECT_EQ(watch.reap(records), static_cast<std::size_t>(kClients));
  std::vector<pid_t> reaped;
  for (const ClientWatch::Reaped& r : records) reaped.push_back(r.pid);
  EXPECT_THAT(reaped, ElementsAreArray(sorted(pids)));
  EXPECT_FALSE(readable(watch.fd(), 0));
}

TEST_F(ClientWatchTest, ConcurrentWatchUnwatchAndReap) {
  constexpr int kWatchers = 4, kReapers = 3, kPerWatcher = 16, kCycles = 20;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWatchers * kPerWatcher; ++i) pids.push_back(children.spawnShared());
  for (const pid_t pid : pids) registerClient(pid);
  std::vector<pid_t> killed, rest;
  for (size_t i = 0; i < pids.size(); ++i) (i % 2 == 0 ? killed : rest).push_back(pids[i]);
  const std::set<pid_t> toKill(killed.begin(), killed.end());

  // Each watcher owns a slice: it watches each client, kills half of them
  // at once and cycles the others through unwatch and watch, while the
  // reapers collect what ends.
  std::atomic<int> reapedCount{0};
  std::vector<std::vector<int32_t>> reaped(kReapers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWatchers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w * kPerWatcher; i < (w + 1) * kPerWatcher; ++i) {
        const pid_t pid = pids[i];
        EXPECT_EQ(watch.watch(pid), 0);
        EXPECT_EQ(watch.watch(pid), -EEXIST);
        if (toKill.count(pid) != 0) {
          children.end(pid, End::kKill);
          continue;
        }
        for (int c = 0; c < kCycles; ++c) {
          EXPECT_EQ(watch.unwatch(pid), 0);
          EXPECT_EQ(watch.watch(pid), 0);
        }
      }
    });
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
  for (int r = 0; r < kReapers; ++r) {
    threads.emplace_back([&, r] {
      while (reapedCount.load() < static_cast<int>(killed.size()) &&
             std::chrono::steady_clock::now() < giveUp) {
        const std::vector<int32_t> got = watch.reap();
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        reaped[r].insert(reaped[r].end(), got.begin(), got.end());
        reapedCount += static_cast<int>(got.size());
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<pid_t> all;
  for (const auto& got : reaped) all.insert(all.end(), got.begin(), got.end());
  EXPECT_THAT(sorted(all), ElementsAreArray(sorted(killed)));  // each once
  EXPECT_THAT(sorted(tornDown()), ElementsAreArray(sorted(killed)));
  EXPECT_FALSE(readable(watch.fd(), 0));
  expectStillConnected(rest);
}

}  // namespace
}  // namespace testsupport
