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
// connections, and follows one of the orders the watch's header gives:
// - the older one, all on the loop: watch(), then retireClient(), then
//   addClient() on a connection; reap() when fd() is readable;
// - admit() on a connection, reap() on the loop;
// - admit() on a connection, reap() on a thread of its own, which leaves
//   each connection to its end of file.
// In each, a connection's end is retireClient(pid, handler) and, when that
// retired something, unwatch(). The service publishes an event of every type
// to every subscriber found, and a direct call for each subscribed object,
// on every turn of its loop. Clients subscribe objects no other process ever
// uses, take events for a while and end in one of several ways: a goodbye,
// SIGKILL, a silent exit, closing the connection and living on a little, or
// connecting again first.
//
// Checked: no event or direct call reaches a process for an object it did
// not subscribe; no live client loses its connection; every subscription of
// a PID's newest connection is accepted, found by the lookup of its type
// paired with that connection (an audit on every turn), and resolves to that
// connection, as long as its client lives (once the client has ended, a
// reaper thread may have retired it before the loop sees its end of file;
// the other orders never let that happen); the registry logs nothing but
// "no list" warnings and the refusals that such a retirement explains; and
// once every client has ended, nothing is left in the registry or the watch.
//
// Size: CALLBACKMANAGER_SERVICE_LOOP_CLIENTS clients in all (300 unless
// set), CALLBACKMANAGER_SERVICE_LOOP_CONCURRENT of them at once (32), and
// with CALLBACKMANAGER_SERVICE_LOOP_SECONDS new clients keep coming until
// that many seconds have passed as well. Each case prints its figures.
#include <CallbackManager.h>
#include <callbackmanager/ClientWatch.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include <tuple>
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
constexpr int kDefaultConcurrent = 32;
constexpr int kDefaultClients = 300;
constexpr int kMaxSubscriptions = 8;  // per client process, over its connections
// How long the service may run beyond the time the clients keep coming.
constexpr auto kServiceGrace = std::chrono::seconds(45);

// The order the service follows on a connection, and where it reaps.
enum class Order { kWatchThenRegister, kAdmit, kAdmitReapingOnAThread };

int fromEnvironment(const char* name, int fallback) {
  const char* configured = std::getenv(name);
  const int value = configured == nullptr ? 0 : std::atoi(configured);
  return value > 0 ? value : fallback;
}

// The size of a run.
struct Size {
  int clients = fromEnvironment("CALLBACKMANAGER_SERVICE_LOOP_CLIENTS", kDefaultClients);
  int concurrent = fromEnvironment("CALLBACKMANAGER_SERVICE_LOOP_CONCURRENT", kDefaultConcurrent);
  std::chrono::seconds duration{fromEnvironment("CALLBACKMANAGER_SERVICE_LOOP_SECONDS", 0)};
  std::chrono::seconds serviceDeadline() const { return duration + kServiceGrace; }
};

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
  std::atomic<int64_t> reconnected{0};  // while the process's earlier connection was open
  std::atomic<int64_t> refused{0};      // no pidfd or no watch: the client was gone
  std::atomic<int64_t> reaped{0};
  std::atomic<int64_t> sent{0};
  // Of a PID's newest connection while its client lives, and once it has
  // ended (which only a reaper thread's retirement explains):
  std::atomic<int64_t> refusedSubscriptions{0}, refusedAfterEnd{0};
  std::atomic<int64_t> lostPairs{0}, lostAfterEnd{0};         // missing from its type's lookup
  std::atomic<int64_t> unresolved{0}, unresolvedAfterEnd{0};  // not resolving to it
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

// Whether the process of pidfd `fd` has ended (false when there is none).
bool hasEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// One connection, and the handler it is registered with.
class Connection : public android::IInterface {
 public:
  Connection(int socket, pid_t client, int clientPidfd)
      : fd(socket), pid(client), pidfd(clientPidfd) {}
  // Whether its client has ended. Once true, it stays true: a check made
  // after a call tells whether the client could have been retired during it.
  bool clientEnded() const { return hasEnded(pidfd); }

  int fd;  // -1 once its end has been handled
  const pid_t pid;
  int pidfd;  // the service's own, of the client; -1 once closed
  std::vector<std::pair<int32_t, int32_t>> objects;  // (ID, type) subscribed while newest
};

class Service {
 public:
  Service(Order order, std::chrono::seconds deadline, int listening, int control, Shared& shared)
      : order_(order),
        deadline_(deadline),
        listening_(listening),
        control_(control),
        shared_(shared) {}

  void run() {
    clearLines();
    const bool reaperThread = order_ == Order::kAdmitReapingOnAThread;
    int stopReaper[2] = {-1, -1};
    std::thread reaper;
    if (reaperThread) {
      if (::pipe2(stopReaper, O_CLOEXEC) != 0) return;
      reaper = std::thread([this, stop = stopReaper[0]] { reap(stop); });
    }
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    bool stopping = false;
    std::vector<pollfd> polled;
    std::vector<android::sp<Connection>> polledConnections;
    for (;;) {
      // With a reaper thread, the loop leaves fd() alone (poll() skips -1).
      polled = {{listening_, POLLIN, 0},
                {reaperThread ? -1 : watch_.fd(), POLLIN, 0},
                {control_, POLLIN, 0}};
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
    if (reaperThread) {
      const char stop = 0;
      if (::write(stopReaper[1], &stop, 1) != 1) std::abort();
      reaper.join();
      ::close(stopReaper[0]);
      ::close(stopReaper[1]);
    }
    checkNothingLeft();
  }

 private:
  // The client's pidfd from the connection and the service's own copy; the
  // status of a failure, or 1 where the kernel offers none (ENOPROTOOPT).
  static int peerPidfd(int fd, pid_t pid, int& pidfd, int& own) {
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
      own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
      return 0;
    }
    if (errno != ENOPROTOOPT) return -errno;  // the client has ended and been waited for
    // A kernel before 6.5: the watch opens one by PID, and so does the test.
    own = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    return 1;
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof peer;
      int pidfd = -1, own = -1;
      int status = -EINVAL;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        status = -errno;
      } else {
        status = peerPidfd(fd, peer.pid, pidfd, own);
      }
      const android::sp<Connection> c = new Connection(fd, peer.pid, own);
      // A live process with the PID of an open connection is its client.
      const auto earlier = newest_.find(peer.pid);
      const bool reconnection = earlier != newest_.end() && !earlier->second->clientEnded();
      if (status >= 0) status = admit(peer.pid, status == 0 ? pidfd : -1, c);
      if (status != 0) {
        ++shared_.refused;
        ::close(fd);
        if (own >= 0) ::close(own);
        continue;
      }
      if (reconnection) ++shared_.reconnected;
      connections_[fd] = c;
      newest_[peer.pid] = c;
      seen_.insert(peer.pid);
      ++shared_.accepted;
    }
  }

  // Registers connection `c` and watches its client, through `pidfd` or by
  // PID (-1), in the service's order. 0, or the status that refuses it.
  int admit(pid_t pid, int pidfd, const android::sp<Connection>& c) {
    if (order_ != Order::kWatchThenRegister) {
      return pidfd >= 0 ? watch_.admit(pid, pidfd, c) : watch_.admit(pid, c);
    }
    const int status = pidfd >= 0 ? watch_.watch(pid, pidfd) : watch_.watch(pid);
    if (status != 0 && status != -EEXIST) return status;
    registry_.retireClient(pid);
    registry_.addClient(pid, c);
    return 0;
  }

  void end(const android::sp<Connection>& c) {
    if (registry_.retireClient(c->pid, c) >= 0) watch_.unwatch(c->pid);
    const auto it = newest_.find(c->pid);
    if (it != newest_.end() && it->second == c) newest_.erase(it);
    connections_.erase(c->fd);
    ::close(c->fd);
    c->fd = -1;
    if (c->pidfd >= 0) ::close(c->pidfd);
    c->pidfd = -1;
  }

  // On the loop.
  void reap() {
    for (const int32_t pid : watch_.reap()) {
      ++shared_.reaped;
      // Retired already; what is left of its newest connection goes too.
      const auto it = newest_.find(pid);
      if (it != newest_.end()) end(android::sp<Connection>(it->second));
    }
  }

  // On the reaper thread, until `stop` is readable. Connections end at their
  // end of file, which every client's end brings.
  void reap(int stop) {
    for (;;) {
      pollfd polled[] = {{watch_.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0 && errno != EINTR) std::abort();
      if (polled[1].revents != 0) return;
      if (polled[0].revents != 0) shared_.reaped += static_cast<int64_t>(watch_.reap().size());
    }
  }

  // Counts `fault` when `c`'s client still lives after the call that failed,
  // `explained` when it has ended (a reaper thread may have retired it
  // during the call), and excuses the line `logged` that the call wrote.
  void count(const Connection& c, std::atomic<int64_t>& fault, std::atomic<int64_t>& explained,
             const std::string& logged = "") {
    if (!c.clientEnded()) {
      ++fault;
      return;
    }
    ++explained;
    if (!logged.empty()) excused_.insert(logged);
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
        count(*c, shared_.refusedSubscriptions, shared_.refusedAfterEnd,
              logtext::subscriberPidUnknown(c->pid));
      } else {
        c->objects.emplace_back(m.objectId, m.type);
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

  // Publishes, and audits what the lookups found: every subscription of a
  // newest connection, paired with that connection.
  void publish() {
    CallbackHandlerSet found[kTypes + 1];
    for (int32_t type = 1; type <= kTypes; ++type) {
      registry_.findCallbackHandlers(type, found[type]);
      for (const auto& [id, handler] : found[type]) deliver(handler, {kEvent, id, type});
    }
    for (const auto& [pid, c] : newest_) {
      const android::sp<android::IInterface> handler(c);
      for (const auto& [id, type] : c->objects) {
        if (found[type].count({id, handler}) == 0) {
          count(*c, shared_.lostPairs, shared_.lostAfterEnd);
        }
        android::sp<android::IInterface> resolved;
        const int status = registry_.getCallbackHandler(id, resolved);
        if (status != 0 || resolved != c) {
          count(*c, shared_.unresolved, shared_.unresolvedAfterEnd,
                status != 0 ? logtext::noPidForObject(id) : "");
        }
        if (resolved != nullptr) deliver(resolved, {kDirect, id, 0});
      }
    }
  }

  // Every line but a lookup's of a type without a list, and those a
  // retirement by the reaper thread explains, is a fault here.
  void checkLines() {
    for (const LogLine& line : takeLines()) {
      if (line.message.rfind(logtext::kTypeWithoutSubscriptionsLead, 0) == 0) continue;
      const auto excused = excused_.find(line.message);
      if (excused != excused_.end()) {
        excused_.erase(excused);
        continue;
      }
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

  const Order order_;
  const std::chrono::seconds deadline_;
  const int listening_, control_;
  Shared& shared_;
  CallbackManager registry_{CALLBACK_MANAGE_TYPE_SERVICE};
  ClientWatch watch_{registry_};
  std::map<int, android::sp<Connection>> connections_;  // by descriptor
  std::map<pid_t, android::sp<Connection>> newest_;     // each PID's newest connection
  std::set<pid_t> seen_;
  std::multiset<std::string> excused_;  // log lines a reaper's retirement explains
};

// ---------------------------------------------------------------- launcher

// The kernel gives PIDs from RESERVED_PIDS up again once it reaches
// pid_max, which Linux 6.14 on keeps per PID namespace. Earlier kernels have
// a single pid_max for the whole machine, which a test must not touch.
constexpr pid_t kFirstPooledPid = 300;

bool perNamespacePidMax() {
  utsname system{};
  int major = 0, minor = 0;
  return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 14));
}

// Makes this namespace's PIDs come from kFirstPooledPid to `pidMax` - 1 where
// its pid_max is its own; false where it is not.
bool poolPids(pid_t pidMax) {
  if (::getpid() != 1 || !perNamespacePidMax()) return false;
  const int fd = ::open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string value = std::to_string(pidMax);
  const bool written =
      ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return written && makeNextPid(kFirstPooledPid);
}

const char* name(Order order) {
  switch (order) {
    case Order::kWatchThenRegister: return "watch() then addClient(), reap() on the loop";
    case Order::kAdmit: return "admit(), reap() on the loop";
    case Order::kAdmitReapingOnAThread: return "admit(), reap() on a thread of its own";
  }
  return "";
}

// The namespace's first process: starts the service, then the clients, every
// other one given the PID of the client that ended last when that is free,
// the others what the kernel gives them from a small pool of PIDs (where it
// can); waits for each as soon as it ends.
void launch(Order order, const Size& size, const std::string& name, Shared& shared) {
  const Address address = abstractAddress(name);
  const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address.address), address.length),
            0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listening, 128), 0);
  int control[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  const auto began = std::chrono::steady_clock::now();
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(control[1]);
    Service(order, size.serviceDeadline(), listening, control[0], shared).run();
    ::_exit(0);
  }
  ::close(listening);
  ::close(control[0]);

  // Outside a PID namespace of its own the test leaves PIDs to the kernel.
  const bool aimed = ::getpid() == 1;
  const pid_t pidMax = kFirstPooledPid + 2 * size.concurrent;
  const bool pooled = poolPids(pidMax);
  const auto until = began + size.duration;
  int started = 0, live = 0, reused = 0;
  std::set<pid_t> used;
  pid_t lastEnded = 0;
  bool serviceEnded = false;
  const auto more = [&] {
    return started < size.clients || std::chrono::steady_clock::now() < until;
  };
  while ((more() || live > 0) && !serviceEnded) {
    while (live < size.concurrent && more()) {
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
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const std::string range =
      pooled  ? "from " + std::to_string(kFirstPooledPid) + " to " + std::to_string(pidMax - 1)
      : aimed ? "of the whole range (pid_max is not per namespace)"
              : "as the kernel gives them (no PID namespace)";
  const auto n = [](const std::atomic<int64_t>& counter) {
    return static_cast<long long>(counter.load());
  };
  std::printf(
      "%s: %.1f s, PIDs %s, clients %d (%d at once, %d given a PID an earlier one had), "
      "connections %lld (%lld of a process still connected), refused %lld, reaped %lld, "
      "messages sent %lld, received %lld; refused subscriptions %lld, lost pairs %lld, "
      "unresolved %lld, events astray %lld; retired by the reaper before their end of file: "
      "%lld refused subscriptions, %lld pairs, %lld unresolved\n",
      testsupport::name(order), seconds, range.c_str(), started, size.concurrent, reused,
      n(shared.accepted), n(shared.reconnected), n(shared.refused), n(shared.reaped),
      n(shared.sent), n(shared.received), n(shared.refusedSubscriptions), n(shared.lostPairs),
      n(shared.unresolved), n(shared.foreign), n(shared.refusedAfterEnd), n(shared.lostAfterEnd),
      n(shared.unresolvedAfterEnd));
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
  EXPECT_EQ(shared.lostPairs, 0);
  EXPECT_EQ(shared.unresolved, 0);
  if (order != Order::kAdmitReapingOnAThread) {
    // Only a reaper thread retires a client before the loop has seen it end.
    EXPECT_EQ(shared.refusedAfterEnd, 0);
    EXPECT_EQ(shared.lostAfterEnd, 0);
    EXPECT_EQ(shared.unresolvedAfterEnd, 0);
  }
  EXPECT_EQ(shared.staleHandlers, 0);
  EXPECT_EQ(shared.unexpectedLines, 0) << "first: " << shared.firstUnexpectedLine;
  EXPECT_EQ(shared.leftInRegistry, 0);
  EXPECT_EQ(shared.leftWatched, 0);
  EXPECT_FALSE(shared.timedOut);
}

class ServiceLoopTest : public ::testing::TestWithParam<Order> {};

TEST_P(ServiceLoopTest, ClientsComeAndGoWithReusedPidsAndNoEventGoesAstray) {
  const std::string name = "callbackmanager-service-loop-" + std::to_string(::getpid());
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared;
  const Size size;
  const Order order = GetParam();
  // The namespace's first process reports once the service has ended.
  const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(
      size.serviceDeadline() + std::chrono::seconds(15));
  runInNewPidNamespace([&] { launch(order, size, name, *shared); }, /*orInAChild=*/true,
                       static_cast<int>(guard.count()));
  shared->~Shared();
  ::munmap(memory, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Orders, ServiceLoopTest,
                         ::testing::Values(Order::kWatchThenRegister, Order::kAdmit,
                                           Order::kAdmitReapingOnAThread),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           switch (info.param) {
                             case Order::kWatchThenRegister: return "WatchThenRegister";
                             case Order::kAdmit: return "Admit";
                             case Order::kAdmitReapingOnAThread: return "AdmitReapingOnAThread";
                           }
                           return "";
                         });

}  // namespace
}  // namespace testsupport
