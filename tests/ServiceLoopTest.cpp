// The whole loop of a socket service built on CallbackManager and a
// ClientWatch, with real client processes, inside a PID namespace where the
// kernel is made to give the PID of a client that has just ended to the next
// one, so that new processes keep connecting with PIDs whose previous
// owners the service may not have seen end yet. Where no PID namespace can
// be made (it takes CAP_SYS_ADMIN), the same loop runs in an ordinary child
// with the PIDs the kernel gives.
//
// The namespace's first process launches the clients, a few dozen at a time,
// from a small pool of PIDs where the kernel keeps pid_max per namespace, and
// waits for each as soon as it ends. The service, another process, runs
// a poll loop over its listening socket, the watch's fd() and its
// connections, and follows the order the watch's header gives: watch(), then
// retireClient(), then addClient() on a connection; retireClient(pid,
// handler) and, when that retired something, unwatch() at its end; reap()
// when fd() is readable. It publishes an event of every type to every
// subscriber found, and a direct call for each subscribed object, on every
// turn of its loop. Clients subscribe objects no other process ever uses,
// take events for a while and end in one of several ways: a goodbye,
// SIGKILL, a silent exit, closing the connection and living on a little, or
// connecting again first.
//
// Checked: no event or direct call reaches a process for an object it did
// not subscribe; no live client loses its connection; every subscription of a PID's newest
// connection is accepted and resolves to that connection; the registry logs nothing but "no list"
// warnings (no ID whose PID has gone); and once every client has ended,
// nothing is left in the registry or the watch.
#include <CallbackManager.h>
#include <callbackmanager/ClientWatch.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Children.h"
#include "support/LogCapture.h"
#include "support/LogTexts.h"
#include "support/PidNamespace.h"

// SO_PEERPIDFD (Linux 6.5 on), which older headers lack.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace testsupport {
namespace {

using callbackmanager::ClientWatch;

constexpr int32_t kTypes = 4;  // callback types 1 to kTypes
constexpr int kConcurrent = 32;
constexpr int kDefaultClients = 300;
constexpr int kMaxSubscriptions = 8;  // per client process, over its connections
constexpr auto kServiceDeadline = std::chrono::seconds(45);

// Messages, one per packet: SOCK_SEQPACKET keeps their bounds.
enum Kind : int32_t { kSubscribe = 1, kGoodbye = 2, kEvent = 3, kDirect = 4 };
struct Message {
  int32_t kind;
  int32_t objectId;
  int32_t type;
};

// What the processes of a run share: mapped before the first fork.
struct Shared {
  std::atomic<int32_t> nextObject{1000};
  // Counted by clients.
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> foreign{0};  // for an object the process did not subscribe
  std::atomic<int32_t> foreignPid{0}, foreignObject{0}, foreignKind{0};
  std::atomic<int32_t> connectFailures{0};
  std::atomic<int32_t> dropped{0};  // connections the service closed under a live client
  // Counted by the service.
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> alreadyWatched{0};  // -EEXIST: the same process connected again
  std::atomic<int64_t> refused{0};         // no pidfd or no watch: the client was gone
  std::atomic<int64_t> reaped{0};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> refusedSubscriptions{0};  // of a PID's newest connection
  std::atomic<int64_t> unresolved{0};     // such a subscription not resolving to its connection
  std::atomic<int64_t> staleHandlers{0};  // a lookup gave a connection already ended
  std::atomic<int64_t> unexpectedLines{0};
  char firstUnexpectedLine[256] = {};
  std::atomic<int64_t> leftInRegistry{0};  // after every client has ended
  std::atomic<int64_t> leftWatched{0};
  std::atomic<bool> timedOut{false};
};

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// An abstract Unix socket address (no file), unique to this test run.
Address abstractAddress(const std::string& name) {
  Address a;
  a.address.sun_family = AF_UNIX;
  std::memcpy(a.address.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

void sendMessage(int fd, const Message& message) {
  while (::send(fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- clients

// A client process. Subscribes 1 to 3 objects on each connection, checks
// every event and direct call it is given, and ends as `index` says.
class Client {
 public:
  Client(int index, const Address& service, Shared& shared)
      : index_(index), service_(service), shared_(shared), random_(index + 1) {}

  [[noreturn]] void run() {
    enum End { kSayGoodbye, kBeKilled, kExitSilently, kLingerAfterClosing, kReconnect };
    int fd = connectAndSubscribe();
    listen(fd, 1 + random_() % 20);
    int end = index_ % 5;
    if (end == kReconnect) {
      // At once: the service may see the new connection before the old one's end.
      ::close(fd);
      fd = connectAndSubscribe();
      listen(fd, 1 + random_() % 20);
      end = static_cast<int>(random_() % 4);
    }
    switch (end) {
      case kSayGoodbye: sendMessage(fd, {kGoodbye, 0, 0}); break;
      case kBeKilled: ::raise(SIGKILL); break;
      case kLingerAfterClosing:
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random_() % 20));
        break;
      default: break;
    }
    ::_exit(0);
  }

 private:
  int connectAndSubscribe() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&service_.address), service_.length) != 0) {
      ++shared_.connectFailures;
      ::_exit(3);
    }
    const int count = 1 + static_cast<int>(random_() % 3);
    for (int i = 0; i < count && subscribed_ < kMaxSubscriptions; ++i) {
      const int32_t id = shared_.nextObject.fetch_add(1);
      const auto type = static_cast<int32_t>(1 + random_() % kTypes);
      // Known before the service can send anything for it.
      subscriptions_[subscribed_++] = {id, type};
      sendMessage(fd, {kSubscribe, id, type});
    }
    return fd;
  }

  bool mine(const Message& m) const {
    for (int i = 0; i < subscribed_; ++i) {
      const auto& [id, type] = subscriptions_[i];
      if (id == m.objectId && (m.kind == kDirect || type == m.type)) return true;
    }
    return false;
  }

  // Takes what the service sends for `ms` milliseconds, or until it closes.
  void listen(int fd, unsigned ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      Message m{};
      const ssize_t got = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
      if (got == 0) {
        // The service closes a connection only once its client has ended.
        ++shared_.dropped;
        return;
      }
      if (got != static_cast<ssize_t>(sizeof m)) continue;
      ++shared_.received;
      if (!mine(m) && shared_.foreign.fetch_add(1) == 0) {
        shared_.foreignPid = static_cast<int32_t>(::getpid());
        shared_.foreignObject = m.objectId;
        shared_.foreignKind = m.kind;
      }
    }
  }

  const int index_;
  const Address& service_;
  Shared& shared_;
  std::minstd_rand random_;
  std::array<std::pair<int32_t, int32_t>, kMaxSubscriptions> subscriptions_{};
  int subscribed_ = 0;
};

// ---------------------------------------------------------------- service

// One connection, and the handler it is registered with.
class Connection : public android::IInterface {
 public:
  Connection(int socket, pid_t client) : fd(socket), pid(client) {}
  int fd;  // -1 once its end has been handled
  const pid_t pid;
  std::vector<int32_t> objects;  // subscribed while it was its PID's newest
};

class Service {
 public:
  Service(int listening, int control, Shared& shared)
      : listening_(listening), control_(control), shared_(shared) {}

  void run() {
    clearLines();
    const auto deadline = std::chrono::steady_clock::now() + kServiceDeadline;
    bool stopping = false;
    std::vector<pollfd> polled;
    std::vector<android::sp<Connection>> polledConnections;
    for (;;) {
      polled = {{listening_, POLLIN, 0}, {watch_.fd(), POLLIN, 0}, {control_, POLLIN, 0}};
      polledConnections.clear();
      for (const auto& [fd, c] : connections_) {
        polled.push_back({fd, POLLIN, 0});
        polledConnections.push_back(c);
      }
      if (::poll(polled.data(), polled.size(), 1) < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) accept();
      if (polled[1].revents != 0) reap();
      if (polled[2].revents != 0) stopping = true;
      for (std::size_t i = 0; i < polledConnections.size(); ++i) {
        if (polled[3 + i].revents != 0 && polledConnections[i]->fd >= 0) {
          read(polledConnections[i]);
        }
      }
      publish();
      checkLines();
      if (stopping && connections_.empty() && !readable(listening_, 0) &&
          !readable(watch_.fd(), 0)) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        shared_.timedOut = true;
        break;
      }
    }
    checkNothingLeft();
  }

 private:
  void accept() {
    for (;;) {
      const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof peer;
      int pidfd = -1;
      socklen_t pidfdLength = sizeof pidfd;
      int status = -EINVAL;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        status = -errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0) {
        status = watch_.watch(peer.pid, pidfd);
      } else if (errno == ENOPROTOOPT) {
        status = watch_.watch(peer.pid);  // a kernel before 6.5
      } else {
        status = -errno;  // the client has ended and been waited for
      }
      if (status == -EEXIST) ++shared_.alreadyWatched;
      if (status != 0 && status != -EEXIST) {
        ++shared_.refused;
        ::close(fd);
        continue;
      }
      registry_.retireClient(peer.pid);
      const android::sp<Connection> c = new Connection(fd, peer.pid);
      registry_.addClient(peer.pid, c);
      connections_[fd] = c;
      newest_[peer.pid] = c;
      seen_.insert(peer.pid);
      ++shared_.accepted;
    }
  }

  void end(const android::sp<Connection>& c) {
    if (registry_.retireClient(c->pid, c) >= 0) watch_.unwatch(c->pid);
    const auto it = newest_.find(c->pid);
    if (it != newest_.end() && it->second == c) newest_.erase(it);
    connections_.erase(c->fd);
    ::close(c->fd);
    c->fd = -1;
  }

  void reap() {
    for (const int32_t pid : watch_.reap()) {
      ++shared_.reaped;
      // Retired already; what is left of its newest connection goes too.
      const auto it = newest_.find(pid);
      if (it != newest_.end()) end(android::sp<Connection>(it->second));
    }
  }

  void read(const android::sp<Connection>& c) {
    for (;;) {
      Message m{};
      const ssize_t got = ::recv(c->fd, &m, sizeof m, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0 || m.kind == kGoodbye) {
        end(c);
        return;
      }
      if (got != static_cast<ssize_t>(sizeof m) || m.kind != kSubscribe) continue;
      // An older connection of the PID speaks for a registration that is
      // gone: a real service would drop what it says, as here.
      const auto it = newest_.find(c->pid);
      if (it == newest_.end() || it->second != c) continue;
      if (registry_.addCallbackObject(c->pid, m.objectId, m.type) != 0) {
        ++shared_.refusedSubscriptions;
      } else {
        c->objects.push_back(m.objectId);
      }
    }
  }

  void deliver(const android::sp<android::IInterface>& handler, const Message& m) {
    const auto* c = static_cast<const Connection*>(handler.get());
    if (c == nullptr || c->fd < 0) {
      ++shared_.staleHandlers;
      return;
    }
    sendMessage(c->fd, m);
    ++shared_.sent;
  }

  void publish() {
    for (int32_t type = 1; type <= kTypes; ++type) {
      CallbackHandlerSet handlers;
      registry_.findCallbackHandlers(type, handlers);
      for (const auto& [id, handler] : handlers) deliver(handler, {kEvent, id, type});
    }
    for (const auto& [pid, c] : newest_) {
      for (const int32_t id : c->objects) {
        android::sp<android::IInterface> handler;
        if (registry_.getCallbackHandler(id, handler) != 0 || handler != c) ++shared_.unresolved;
        if (handler != nullptr) deliver(handler, {kDirect, id, 0});
      }
    }
  }

  // Every line but a lookup's of a type without a list is a fault here.
  void checkLines() {
    for (const LogLine& line : takeLines()) {
      if (line.message.rfind(logtext::kTypeWithoutSubscriptionsLead, 0) == 0) continue;
      if (shared_.unexpectedLines.fetch_add(1) == 0) {
        std::snprintf(shared_.firstUnexpectedLine, sizeof shared_.firstUnexpectedLine, "[%s] %s",
                      line.method.c_str(), line.message.c_str());
      }
    }
  }

  void checkNothingLeft() {
    for (int32_t type = 1; type <= kTypes; ++type) {
      CallbackHandlerSet handlers;
      registry_.findCallbackHandlers(type, handlers);
      shared_.leftInRegistry += static_cast<int64_t>(handlers.size());
    }
    for (const pid_t pid : seen_) {
      if (registry_.retireClient(pid) != -1) ++shared_.leftInRegistry;
      if (watch_.unwatch(pid) != -ENOENT) ++shared_.leftWatched;
    }
    checkLines();
  }

  const int listening_, control_;
  Shared& shared_;
  CallbackManager registry_{CALLBACK_MANAGE_TYPE_SERVICE};
  ClientWatch watch_{registry_};
  std::map<int, android::sp<Connection>> connections_;  // by descriptor
  std::map<pid_t, android::sp<Connection>> newest_;     // each PID's newest connection
  std::set<pid_t> seen_;
};

// ---------------------------------------------------------------- launcher

int clientCount() {
  const char* configured = std::getenv("CALLBACKMANAGER_SERVICE_LOOP_CLIENTS");
  const int count = configured == nullptr ? 0 : std::atoi(configured);
  return count > 0 ? count : kDefaultClients;
}

// The kernel gives PIDs from RESERVED_PIDS up again once it reaches
// pid_max, which Linux 6.14 on keeps per PID namespace. Earlier kernels have
// a single pid_max for the whole machine, which a test must not touch.
constexpr pid_t kFirstPooledPid = 300;
constexpr pid_t kPidMax = kFirstPooledPid + 2 * kConcurrent;

bool perNamespacePidMax() {
  utsname system{};
  int major = 0, minor = 0;
  return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 14));
}

// Makes this namespace's PIDs come from kFirstPooledPid to kPidMax - 1 where
// its pid_max is its own; false where it is not.
bool poolPids() {
  if (::getpid() != 1 || !perNamespacePidMax()) return false;
  const int fd = ::open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string value = std::to_string(kPidMax);
  const bool written =
      ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return written && makeNextPid(kFirstPooledPid);
}

// The namespace's first process: starts the service, then the clients, every
// other one given the PID of the client that ended last when that is free,
// the others what the kernel gives them from a small pool of PIDs (where it
// can); waits for each as soon as it ends.
void launch(const std::string& name, Shared& shared) {
  const Address address = abstractAddress(name);
  const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address.address), address.length),
            0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listening, 128), 0);
  int control[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(control[1]);
    Service(listening, control[0], shared).run();
    ::_exit(0);
  }
  ::close(listening);
  ::close(control[0]);

  // Outside a PID namespace of its own the test leaves PIDs to the kernel.
  const bool aimed = ::getpid() == 1;
  const bool pooled = poolPids();
  const int clients = clientCount();
  int started = 0, live = 0, reused = 0;
  std::set<pid_t> used;
  pid_t lastEnded = 0;
  bool serviceEnded = false;
  while ((started < clients || live > 0) && !serviceEnded) {
    while (live < kConcurrent && started < clients) {
      if (aimed && lastEnded != 0 && (started % 2 == 0 || !pooled) && !makeNextPid(lastEnded)) {
        return;
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) Client(started, address, shared).run();
      if (!used.insert(pid).second) ++reused;
      lastEnded = 0;
      ++started;
      ++live;
    }
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    ASSERT_GT(ended, 0) << std::strerror(errno);
    if (ended == service) {
      serviceEnded = true;
    } else {
      --live;
      lastEnded = ended;
    }
  }
  EXPECT_FALSE(serviceEnded) << "the service ended before its clients";
  const char stop = 0;
  EXPECT_EQ(::write(control[1], &stop, 1), 1);
  if (!serviceEnded) {
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(control[1]);

  const std::string range =
      pooled  ? "from " + std::to_string(kFirstPooledPid) + " to " + std::to_string(kPidMax - 1)
      : aimed ? "of the whole range (pid_max is not per namespace)"
              : "as the kernel gives them (no PID namespace)";
  std::printf(
      "PIDs %s, clients %d (%d given a PID an earlier one had), connections %lld (%lld of a "
      "process already watched), refused %lld, reaped %lld, messages sent %lld, received %lld\n",
      range.c_str(), clients, reused, static_cast<long long>(shared.accepted),
      static_cast<long long>(shared.alreadyWatched), static_cast<long long>(shared.refused),
      static_cast<long long>(shared.reaped), static_cast<long long>(shared.sent),
      static_cast<long long>(shared.received));
  if (aimed) {
    EXPECT_GT(reused, 0);
  }
  EXPECT_EQ(shared.connectFailures, 0);
  EXPECT_EQ(shared.dropped, 0);
  EXPECT_GT(shared.received, 0);
  EXPECT_EQ(shared.foreign, 0) << "first: process " << shared.foreignPid << " given object "
                               << shared.foreignObject << " (message kind " << shared.foreignKind
                               << ")";
  EXPECT_EQ(shared.refusedSubscriptions, 0);
  EXPECT_EQ(shared.unresolved, 0);
  EXPECT_EQ(shared.staleHandlers, 0);
  EXPECT_EQ(shared.unexpectedLines, 0) << "first: " << shared.firstUnexpectedLine;
  EXPECT_EQ(shared.leftInRegistry, 0);
  EXPECT_EQ(shared.leftWatched, 0);
  EXPECT_FALSE(shared.timedOut);
}

TEST(ServiceLoopTest, ClientsComeAndGoWithReusedPidsAndNoEventGoesAstray) {
  const std::string name = "callbackmanager-service-loop-" + std::to_string(::getpid());
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared;
  runInNewPidNamespace([&] { launch(name, *shared); }, /*orInAChild=*/true);
  shared->~Shared();
  ::munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace testsupport
