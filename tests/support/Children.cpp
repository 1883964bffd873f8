/*
 * Starts child processes that block on a pipe and ends them on request. spawn() gives a child its
 * own pipe and keeps the write end in control_, while spawnShared() puts its children on one
 * common read end. Both go through fork(), which notes the PID in live_; wait() reaps the child
 * and takes the PID out again. The destructor kills and reaps what live_ still holds.
 */
#include "Children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace testsupport {

// A signal restarts the poll with the full `ms`, so the wait can run longer. A hangup with no data
// left gives POLLHUP without POLLIN and counts as not readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready == 1 && (p.revents & POLLIN) != 0;
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

namespace {

// What a child's exec runs: a program of its own that exits at once.
char kShell[] = "/bin/sh";
char kShellName[] = "sh";
char kShellFlag[] = "-c";
char kShellScript[] = "exit 7";
char* const kExecArgv[] = {kShellName, kShellFlag, kShellScript, nullptr};
char* const kExecEnvp[] = {nullptr};
constexpr unsigned char kExecByte = 'x';

// A status byte of 3 ends the child with status 3, 'x' runs the shell, and end of file or a read
// error gives 0.
[[noreturn]] void childMain(int readFd) {
  unsigned char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(readFd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1 && byte == kExecByte) {
    ::execve(kShell, kExecArgv, kExecEnvp);
    ::_exit(127);
  }
  ::_exit(got == 1 ? byte : 0);
}

}  // namespace

Children::~Children() {
  for (const pid_t pid : live_) ::kill(pid, SIGKILL);
  // Iterates over a copy, since wait() erases from live_.
  for (const pid_t pid : std::set<pid_t>(live_)) wait(pid);
  for (const auto& [pid, control] : control_) ::close(control);
  if (sharedWrite_ >= 0) ::close(sharedWrite_);
  if (sharedRead_ >= 0) ::close(sharedRead_);
}

pid_t Children::spawn() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
  const pid_t pid = fork(p[0]);
  ::close(p[0]);
  control_[pid] = p[1];
  return pid;
}

pid_t Children::spawnShared() {
  if (sharedRead_ < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
    sharedRead_ = p[0];
    sharedWrite_ = p[1];
  }
  return fork(sharedRead_);
}

void Children::closeShared() {
  ::close(sharedWrite_);
  // With -1 neither the destructor nor a later child closes a descriptor number that may be in use
  // again.
  sharedWrite_ = -1;
}

void Children::end(pid_t pid, End how) {
  if (how == End::kKill) {
    ::kill(pid, SIGKILL);
    return;
  }
  const unsigned char byte = how == End::kExec ? kExecByte : kExitStatus;
  if (::write(control_.at(pid), &byte, 1) != 1) ADD_FAILURE() << "write: " << errno;
}

void Children::awaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitid(" << pid << "): " << errno;
      return;
    }
  }
}

int Children::wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << "): " << errno;
      break;
    }
  }
  live_.erase(pid);
  return status;
}

pid_t Children::fork(int readFd) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Should the test process die (a watchdog's abort, a crash), its
    // children go with it rather than block on their pipes for good, holding
    // the test's output open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no signal will come; the changed parent PID
    // shows it.
    if (::getppid() != parent) ::_exit(0);
    // The shared pipe must reach end of file once the test closes its end.
    if (sharedWrite_ >= 0) ::close(sharedWrite_);
    childMain(readFd);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
  } else {
    live_.insert(pid);
  }
  return pid;
}

}  // namespace testsupport
