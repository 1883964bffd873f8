// The state view: whether a PID is registered and with which handler, a
// client's subscriptions, the counts, and the dump. None logs or changes
// anything; the dump's write errors are statuses, SIGPIPE included.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/RegistryFixture.h"

// Found by argument-dependent lookup, beside the type.
bool operator==(const CallbackSubscription& a, const CallbackSubscription& b) {
  return a.objectId == b.objectId && a.eType == b.eType && a.orphaned == b.orphaned;
}
std::ostream& operator<<(std::ostream& os, const CallbackSubscription& s) {
  return os << "{" << s.objectId << ", " << s.eType << (s.orphaned ? ", orphaned}" : "}");
}

namespace testsupport {
namespace {

using StateViewTest = RegistryTest;

// Everything `fd`'s other end received, once the writer has closed it.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

TEST_F(StateViewTest, TellsWhetherAPidIsRegisteredAndWithWhichHandler) {
  const Handle first = registerClient(1);
  manager.addClient(2, Handle());
  EXPECT_TRUE(manager.hasClient(1));
  EXPECT_TRUE(manager.hasClient(2));
  EXPECT_FALSE(manager.hasClient(3));

  const Handle before = makeProbe();
  Handle handler = before;
  EXPECT_EQ(manager.getClientHandler(1, handler), 0);
  EXPECT_EQ(handler, first);
  EXPECT_EQ(before->getStrongCount(), 1);  // the previous object lost the handle's reference
  EXPECT_EQ(first->getStrongCount(), 4);   // the test's two, the registry's, `handler`'s
  EXPECT_EQ(manager.getClientHandler(2, handler), 0);
  EXPECT_EQ(handler, nullptr);
  handler = before;
  EXPECT_EQ(manager.getClientHandler(3, handler), -1);
  EXPECT_EQ(handler, before);  // untouched

  manager.removeClient(1);
  EXPECT_FALSE(manager.hasClient(1));
  EXPECT_EQ(manager.getClientHandler(1, handler), -1);
  expectNoLog();
}

TEST_F(StateViewTest, ListsAClientsSubscriptionsBoundAndOrphaned) {
  registerClient(1);
  registerClient(2);
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(1, 10, 6);
  manager.addCallbackObject(1, -4, 6);
  manager.addCallbackObject(2, 10, 7);  // bound to 1: filed under 1
  manager.addCallbackObject(2, 20, 5);
  manager.addCallbackObject(1, 30, 5);
  manager.addCallbackObject(1, 30, 6);
  manager.removeCallbackObject(2, 30, 6);  // Orphaned under 5, filed under 1
  takeLines();

  std::vector<CallbackSubscription> found{{99, 99, false}};  // kept: the call appends
  EXPECT_EQ(manager.getSubscriptions(1, found), 5);
  EXPECT_EQ(found, (std::vector<CallbackSubscription>{{99, 99, false},
                                                      {-4, 6, false},
                                                      {10, 5, false},
                                                      {10, 6, false},
                                                      {10, 7, false},
                                                      {30, 5, true}}));
  found.clear();
  EXPECT_EQ(manager.getSubscriptions(2, found), 1);
  EXPECT_EQ(found, (std::vector<CallbackSubscription>{{20, 5, false}}));

  // Unregistered, its bindings still filed under it; then nothing of it.
  registerClient(3);
  found.clear();
  EXPECT_EQ(manager.getSubscriptions(3, found), 0);
  manager.removeClient(2);
  EXPECT_EQ(manager.getSubscriptions(2, found), 1);
  manager.retireClient(2);
  found.clear();
  EXPECT_EQ(manager.getSubscriptions(2, found), -1);
  EXPECT_TRUE(found.empty());
  expectNoLog();
}

TEST_F(StateViewTest, CountsWhatTheRegistryHolds) {
  const auto counts = [&] {
    const CallbackManagerCounts c = manager.getCounts();
    return std::vector<std::size_t>{c.clients, c.boundObjects, c.orphanedObjects, c.lists,
                                    c.subscriptions};
  };
  EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  registerClient(1);
  registerClient(2);
  manager.addCallbackObject(1, 10, 5);
  manager.addCallbackObject(1, 10, 6);
  manager.addCallbackObject(2, 11, 6);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 2, 0, 2, 3}));
  manager.removeCallbackObject(1, 10, 5);  // Orphaned under 6
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 1, 1, 1, 2}));
  manager.removeClient(2);  // its binding stays
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 1, 1, 1, 2}));
  manager.retireClient(1);  // with its Orphaned object
  EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 1, 0, 1, 1}));
  expectNoLog();
}

TEST_F(StateViewTest, DumpsEveryPartOfTheState) {
  registerClient(1);
  manager.addClient(2, Handle());
  manager.addCallbackObject(1, 10, 0x15);
  manager.addCallbackObject(1, 10, -1);
  manager.addCallbackObject(2, -3, 0x15);
  manager.removeCallbackObject(1, 10, -1);  // 10 Orphaned under 0x15, filed under 1
  takeLines();

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  errno = EDOM;
  EXPECT_EQ(manager.dump(pipeFds[1]), 0);
  EXPECT_EQ(errno, EDOM);
  close(pipeFds[1]);
  const std::string text = drain(pipeFds[0]);
  close(pipeFds[0]);
  char client1[64];
  std::snprintf(client1, sizeof client1, "  1: %p\n", static_cast<const void*>(clients[1].get()));
  EXPECT_EQ(text, std::string("CallbackManager: 2 clients, 1 bound objects, 1 Orphaned objects, "
                              "1 lists, 2 subscriptions\n"
                              "Clients (PID: handler):\n") +
                      client1 +
                      "  2: (nil)\n"
                      "Bindings (object ID: PID):\n"
                      "  -3: 2\n"
                      "Lists (callback type: object IDs):\n"
                      "  0x15: -3 10\n"
                      "Orphaned (object ID: PID its binding named):\n"
                      "  10: 1\n");
  expectNoLog();
}

TEST_F(StateViewTest, ADumpThatCannotBeWrittenIsAStatusNeverASignal) {
  registerClient(1);
  // SIGPIPE at its default disposition would end the test binary.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, &defaultAction, &saved), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  errno = EDOM;
  EXPECT_EQ(manager.dump(pipeFds[1]), -EPIPE);
  EXPECT_EQ(errno, EDOM);
  close(pipeFds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // A caller that blocks SIGPIPE and has one pending keeps it: the dump takes
  // back only a signal that its own write raised.
  sigset_t pipeSignal, callerMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeSignal, &callerMask), 0);
  ASSERT_EQ(raise(SIGPIPE), 0);
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  EXPECT_EQ(manager.dump(pipeFds[1]), -EPIPE);
  close(pipeFds[1]);
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  const timespec now{};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  sigaction(SIGPIPE, &saved, nullptr);

  EXPECT_EQ(manager.dump(-1), -EBADF);
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(manager.dump(readOnly), -EBADF);
  close(readOnly);
  expectNoLog();
}

// SIGPIPE handled by counting, so that one delivered shows as a count
// rather than ending the test binary.
std::atomic<int> pipeSignals{0};
void countPipeSignal(int) {
  ++pipeSignals;
}

// A write cut short by the reader's close queues SIGPIPE and returns the
// bytes it wrote; when the next write then fails with another error than
// EPIPE (here the descriptor was replaced meanwhile), that signal must still
// be taken back rather than delivered as the signal mask is restored.
TEST_F(StateViewTest, ADumpCutShortAndThenFailingOtherwiseRaisesNoSignal) {
  for (int32_t pid = 1; pid <= 1000; ++pid) manager.addClient(pid, makeProbe());
  struct sigaction counting {};
  counting.sa_handler = countPipeSignal;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &saved), 0);
  pipeSignals = 0;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int capacity = fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);

  int32_t status = 0;
  sigset_t writerMask;
  sigemptyset(&writerMask);
  std::thread writer([&] {
    status = manager.dump(pipeFds[1]);
    pthread_sigmask(SIG_SETMASK, nullptr, &writerMask);
  });
  // Once the pipe is full the writer is inside its first write, which can
  // only return once the reader goes.
  for (int queued = 0; queued < capacity;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ioctl(pipeFds[0], FIONREAD, &queued), 0);
  }
  ASSERT_EQ(dup2(readOnly, pipeFds[1]), pipeFds[1]);  // the next write: EBADF
  close(pipeFds[0]);
  writer.join();
  EXPECT_EQ(status, -EBADF);
  EXPECT_EQ(pipeSignals.load(), 0);
  // The writer's mask is its own again: SIGPIPE unblocked as it found it.
  EXPECT_FALSE(sigismember(&writerMask, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &saved, nullptr);
  close(pipeFds[1]);
  close(readOnly);
  expectNoLog();
}

// The text form gives what the descriptor form writes, appended to what the
// string held, also where a non-blocking descriptor takes only part of it.
TEST_F(StateViewTest, DumpsAsTextForServicesThatSendItTheirOwnWay) {
  for (int32_t pid = 1; pid <= 4000; ++pid) manager.addClient(pid, makeProbe());
  manager.addCallbackObject(1, 10, 5);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The dump is larger than a pipe holds: drained by a reader meanwhile.
  std::string written;
  std::thread reader([&] { written = drain(pipeFds[0]); });
  EXPECT_EQ(manager.dump(pipeFds[1]), 0);
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);

  std::string text = "before\n";
  errno = EDOM;
  EXPECT_EQ(manager.dump(text), 0);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(text, "before\n" + written);

  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EXPECT_EQ(manager.dump(sockets[0]), -EAGAIN);  // far more than the buffer takes
  close(sockets[0]);
  close(sockets[1]);
  expectNoLog();
}

}  // namespace
}  // namespace testsupport
