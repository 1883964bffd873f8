// Child processes for the tests that watch real processes: each waits on a
// pipe until the test tells it to exit or to exec a short-lived program, or
// kills it. A child that has ended stays a zombie, its PID taken, until the
// test waits for it, so the PIDs a test checks cannot be reused under it.
#ifndef CALLBACKMANAGER_TESTS_CHILDREN_H
#define CALLBACKMANAGER_TESTS_CHILDREN_H

#include <sys/types.h>

#include <map>
#include <set>

namespace testsupport {

// Guards waits that only turn a hang into a failure; nothing measures time.
constexpr int kHangGuardMs = 60000;

// Whether `fd` is readable, waiting at most `ms` for it.
bool readable(int fd, int ms);

bool isOpen(int fd);

// pidfd_open(pid, flags), or -1 with errno.
int pidfdOpen(pid_t pid, unsigned flags = 0);

// What a child's exec runs exits with this status, one the child itself
// never uses.
constexpr int kExecStatus = 7;

// The test's children. Each blocks in read() on a pipe: a byte from the test
// makes it _exit() with that byte as its status, or exec the shell for the
// exec byte; end of file makes it _exit(0). Between fork() and its end a
// child makes only async-signal-safe calls. A child is killed when the
// thread that spawned it ends (so a test that crashes leaves none behind):
// spawn from a thread that outlives the child.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Kills and waits for every child not waited for yet.
  ~Children();

  // A child on a pipe of its own, which the test writes to with end().
  pid_t spawn();

  // A child on the pipe that all such children share; closeShared() makes
  // them all exit.
  pid_t spawnShared();
  void closeShared();

  enum class End { kExit, kKill, kExec };
  static constexpr int kExitStatus = 3;

  // Ends child `pid` (kExit and kExec need a child of spawn()).
  void end(pid_t pid, End how);

  // Blocks until `pid` has ended, leaving it a zombie (its PID stays taken).
  static void awaitEnd(pid_t pid);

  // Waits for `pid` and returns its status; its PID is free again after.
  int wait(pid_t pid);

 private:
  pid_t fork(int readFd);

  std::set<pid_t> live_;          // not waited for yet
  std::map<pid_t, int> control_;  // spawn()'s children: the test's end of their pipe
  int sharedRead_ = -1, sharedWrite_ = -1;
};

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_CHILDREN_H
