// A socket service built on CallbackManager and callbackmanager::ClientWatch,
// run with real client processes on an abstract Unix socket address.
//
// Object IDs. The registry's object IDs are one namespace for all clients,
// and the first client to subscribe an ID binds it: should a second client
// subscribe the same ID, the ID joins that type's list still bound to the
// first client, who then receives the second one's events. So the service
// never takes an object ID from a client. A client names its objects by
// numbers of its own (local numbers, which two clients may well share); the
// service gives each (connection, local number) an object ID from its pool
// and answers with it:
// - a fresh ID comes from a counter that runs from 1 up and never wraps:
//   once it has handed out INT32_MAX, only IDs given back remain, and a
//   subscription that finds none is refused;
// - a connection's IDs go back to the pool only when the registry holds
//   nothing of them any more, that is when the client has been retired
//   (retireClient() or the watch's reap() withdraws every subscription
//   bound to its PID): on its goodbye or the end of its connection, when
//   its process ends, or when the same process connects again (its earlier
//   connection is retired first). A reused ID is therefore never bound to a
//   live client; the pool hands out the lowest free one first.
//
// The run. Six clients, each a child process, connect one at a time: A and
// B both subscribe their local number 7 (A to battery, B to network
// events); C subscribes two objects and is killed with SIGKILL; D
// subscribes, then connects again and subscribes anew, and sends one more
// subscription on its old connection, which the service refuses; E
// subscribes nothing; F connects last. D's new connection and F are given
// the IDs that C's retirement freed. The service publishes events; each
// client checks every event it is given against the subscriptions the
// service confirmed on its current connection, and reports what it
// received when asked. The program exits 0 only if every client received
// exactly the events it asked for.
//
// The service follows the connection order of ClientWatch.h: watch(), then
// retireClient(pid), then addClient() on a connection; at its end,
// retireClient(pid, connection) and, when that retired it, unwatch().
#include <CallbackManager.h>
#include <binder/IInterface.h>
#include <callbackmanager/ClientWatch.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/StrongPointer.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; Debian 12's headers predate it
#endif

namespace {

constexpr int32_t kBattery = 0x10;
constexpr int32_t kNetwork = 0x20;
// The whole run takes milliseconds; one that is still going after this is stuck.
constexpr std::chrono::seconds kRunLimit{20};

const char* typeName(int32_t type) {
  return type == kBattery ? "battery" : type == kNetwork ? "network" : "?";
}

// The protocol, one message per packet (SOCK_SEQPACKET keeps their bounds).
enum Kind : int32_t {
  // From a client.
  kSubscribe = 1,  // a: local number, b: type
  kGoodbye,
  kReport,  // a: events received, b: events received that it did not ask for
  // From the service.
  kSubscribed,  // a: local number, b: type, c: object ID (-1: refused)
  kEvent,       // a: object ID, b: type, c: value
  kAskReport,
  // The run's script, passed on by the service.
  kReconnect,
  kLeave,  // a: kSayGoodbye or kJustExit
};
enum Leaving : int32_t { kSayGoodbye, kJustExit };

struct Message {
  int32_t kind = 0, a = 0, b = 0, c = 0;
};

void sendMessage(int fd, const Message& m) {
  while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// False at the end of the connection (or on an error, which ends it too).
bool receiveMessage(int fd, Message& m) {
  ssize_t n;
  while ((n = ::recv(fd, &m, sizeof m, 0)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof m);
}

// An abstract address (no file to create or remove), unique to this run.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

Address serviceAddress() {
  Address a;
  a.address.sun_family = AF_UNIX;
  const int n = std::snprintf(a.address.sun_path + 1, sizeof a.address.sun_path - 1,
                              "callbackmanager-socket-service-%d", static_cast<int>(::getpid()));
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// ------------------------------------------------------------------ clients

struct Subscription {
  int32_t local;
  int32_t type;
};

struct ClientPlan {
  char name;
  std::vector<Subscription> first;   // on its first connection
  std::vector<Subscription> second;  // on the one it makes when told to reconnect
  std::vector<Subscription> late;    // then on the first one, just before closing it
};

int connectAndSubscribe(const Address& service, const std::vector<Subscription>& subscriptions) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&service.address), service.length) != 0) {
    std::perror("client: connect");
    ::_exit(2);
  }
  for (const Subscription& s : subscriptions) sendMessage(fd, {kSubscribe, s.local, s.type, 0});
  return fd;
}

// A client process. Waits for the word to connect on `start`, then follows
// what the service tells it. Exits 1 if it was given an event it did not
// ask for.
[[noreturn]] void runClient(const ClientPlan& plan, const Address& service, int start) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the run
  char byte = 0;
  if (::read(start, &byte, 1) != 1) ::_exit(2);
  ::close(start);

  int fd = connectAndSubscribe(service, plan.first);
  std::set<std::pair<int32_t, int32_t>> confirmed;  // (object ID, type), this connection's
  std::string received;
  int events = 0, foreign = 0;
  Message m;
  while (receiveMessage(fd, m)) {
    switch (m.kind) {
      case kSubscribed:
        if (m.c >= 0) confirmed.insert({m.c, m.b});
        break;
      case kEvent: {
        const bool asked = confirmed.count({m.a, m.b}) != 0;
        ++events;
        foreign += asked ? 0 : 1;
        char line[80];
        std::snprintf(line, sizeof line, "%s%s %d for ID %d%s", received.empty() ? "" : ", ",
                      typeName(m.b), m.c, m.a, asked ? "" : " (NOT ASKED FOR)");
        received += line;
        break;
      }
      case kAskReport:
        std::printf("   client %c received %s; %d not asked for\n", plan.name,
                    received.empty() ? "nothing" : received.c_str(), foreign);
        std::fflush(stdout);
        sendMessage(fd, {kReport, events, foreign, 0});
        break;
      case kReconnect: {
        // The new connection first: the service sees it before the old one's end.
        const int next = connectAndSubscribe(service, plan.second);
        for (const Subscription& s : plan.late) sendMessage(fd, {kSubscribe, s.local, s.type, 0});
        ::close(fd);
        fd = next;
        confirmed.clear();
        break;
      }
      case kLeave:
        if (m.a == kSayGoodbye) {
          // Lives on until the service has closed the connection, as a client
          // that stays up would: its goodbye, not its end, retires it.
          sendMessage(fd, {kGoodbye, 0, 0, 0});
          while (receiveMessage(fd, m)) {
          }
        }
        ::_exit(foreign == 0 ? 0 : 1);
      default: break;
    }
  }
  ::_exit(foreign == 0 ? 0 : 1);
}

struct ClientProcess {
  pid_t pid = -1;
  int start = -1;  // the service's end of the start pipe
};

ClientProcess startClient(const ClientPlan& plan, const Address& service) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);  // the child must not print the parent's buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    runClient(plan, service, p[0]);
  }
  ::close(p[0]);
  return {pid, p[1]};
}

// ------------------------------------------------------------------ service

// The service's object IDs: see the top of this file.
class ObjectIds {
 public:
  // The lowest ID given back, else a fresh one; -1 when none is left.
  int32_t take() {
    if (!free_.empty()) {
      const int32_t id = *free_.begin();
      free_.erase(free_.begin());
      return id;
    }
    if (next_ > std::numeric_limits<int32_t>::max()) return -1;  // never wraps to a live ID
    return static_cast<int32_t>(next_++);
  }
  // Only for an ID of which the registry holds nothing.
  void giveBack(int32_t id) { free_.insert(id); }

 private:
  int64_t next_ = 1;
  std::set<int32_t> free_;
};

// A connection: the client's handler in the registry, one per connection.
class Connection : public android::IInterface {
 public:
  Connection(int socket, pid_t peer) : fd(socket), pid(peer) {}
  const int fd;
  const pid_t pid;
  std::map<int32_t, int32_t> objects;  // local number -> object ID
  int confirmed = 0;                   // subscriptions confirmed on it

 protected:
  ~Connection() override { ::close(fd); }
};

// The client's PID and its pidfd, taken from the connection itself. Returns
// the pidfd, -ENOPROTOOPT where the kernel offers none (before Linux 6.5),
// or another -errno: the client is gone.
int peerPidfd(int socket, pid_t& pid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -errno;
  pid = peer.pid;
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return -errno;
  return pidfd;
}

class Service {
 public:
  explicit Service(int listener) : listener_(listener) {}

  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
  callbackmanager::ClientWatch watch{registry};
  std::map<pid_t, char> names;       // for the printout
  std::map<pid_t, Message> reports;  // each client's last report
  std::map<pid_t, int> retirements;
  int refused = 0;  // subscriptions from a connection that was no longer its PID's newest

  // Runs the loop until `done()` holds. False once the run has taken
  // kRunLimit.
  template <typename Done>
  bool serveUntil(Done done) {
    while (!done()) {
      if (!turn()) return false;
    }
    return true;
  }

  // Subscriptions confirmed on `pid`'s newest connection; -1 if none.
  int confirmed(pid_t pid) const {
    const auto it = newest_.find(pid);
    return it == newest_.end() ? -1 : it->second->confirmed;
  }
  size_t open() const { return connections_.size(); }
  bool idle() const { return connections_.empty() && newest_.empty(); }

  // Tells `pid`'s newest connection.
  bool tell(pid_t pid, const Message& m) {
    const auto it = newest_.find(pid);
    if (it == newest_.end()) return false;
    sendMessage(it->second->fd, m);
    return true;
  }

  // Delivers an event of `type` to every subscriber; returns how many.
  int publish(int32_t type, int32_t value) {
    CallbackHandlerSet handlers;
    registry.findCallbackHandlers(type, handlers);
    for (const auto& [objectId, handler] : handlers) {
      const int fd = static_cast<Connection*>(handler.get())->fd;
      sendMessage(fd, {kEvent, objectId, type, value});
    }
    return static_cast<int>(handlers.size());
  }

 private:
  // One turn: whatever the watch, the listener and the connections have.
  bool turn() {
    std::vector<pollfd> ready = {{watch.fd(), POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& entry : connections_) ready.push_back({entry.first, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(ready.data(), ready.size(), static_cast<int>(left.count()));
    if (n < 0) return errno == EINTR;
    if (n == 0) return false;
    if ((ready[0].revents & POLLIN) != 0) {
      for (const int32_t pid : watch.reap()) released(pid, "ended");  // retired already
    }
    if ((ready[1].revents & POLLIN) != 0) accept();
    for (size_t i = 2; i < ready.size(); ++i) {
      const auto found = connections_.find(ready[i].fd);
      if (ready[i].revents == 0 || found == connections_.end()) continue;
      const android::sp<Connection> connection = found->second;
      Message m;
      if (!receiveMessage(connection->fd, m)) {
        end(connection, "ended");
      } else if (m.kind == kSubscribe) {
        subscribe(connection, m.a, m.b);
      } else if (m.kind == kReport) {
        reports[connection->pid] = m;
      } else if (m.kind == kGoodbye) {
        end(connection, "said goodbye");
      }
    }
    return true;
  }

  void accept() {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return;
    pid_t pid = 0;
    const int pidfd = peerPidfd(socket, pid);
    int watched = pidfd;
    if (pidfd >= 0) {
      watched = watch.watch(pid, pidfd);  // the watch owns pidfd from here
    } else if (pidfd == -ENOPROTOOPT) {
      watched = watch.watch(pid);  // safe for our own children only: see ClientWatch.h
    }
    if (watched != 0 && watched != -EEXIST) {  // -EEXIST: a live client connects again
      ::close(socket);
      return;
    }
    registry.retireClient(pid);  // what an earlier connection of this PID left
    released(pid, "connected again");
    const android::sp<Connection> connection = new Connection(socket, pid);
    registry.addClient(pid, connection);
    connections_[socket] = connection;
    newest_[pid] = connection;
    std::printf("   service: client %c connected\n", names[pid]);
  }

  // The object ID for the connection's local number, from the service's own
  // pool. A connection that is no longer its PID's newest subscribes nothing:
  // its IDs have gone back to the pool, and an ID it bound now would be
  // delivered to its successor.
  void subscribe(const android::sp<Connection>& connection, int32_t local, int32_t type) {
    Message reply{kSubscribed, local, type, -1};
    const auto newest = newest_.find(connection->pid);
    if (newest == newest_.end() || newest->second != connection) {
      ++refused;
      sendMessage(connection->fd, reply);
      return;
    }
    auto [entry, added] = connection->objects.try_emplace(local, -1);
    if (added) entry->second = ids_.take();
    if (entry->second < 0) {
      connection->objects.erase(entry);  // the pool is exhausted
    } else if (registry.addCallbackObject(connection->pid, entry->second, type) == 0) {
      reply.c = entry->second;
      ++connection->confirmed;
    }
    std::printf("   service: client %c's local %d on %s is object ID %d\n", names[connection->pid],
                local, typeName(type), reply.c);
    sendMessage(connection->fd, reply);
  }

  // At a connection's end. It retires its PID only while it is the PID's
  // newest connection, and only then is the watch its to drop.
  void end(android::sp<Connection> connection, const char* how) {
    if (registry.retireClient(connection->pid, connection) >= 0) {
      watch.unwatch(connection->pid);
      released(connection->pid, how);
    }
    connections_.erase(connection->fd);  // the last reference closes the socket
  }

  // `pid` has been retired: the registry holds nothing of it, so the IDs of
  // its newest connection are free again.
  void released(pid_t pid, const char* how) {
    const auto it = newest_.find(pid);
    if (it == newest_.end()) return;
    std::string ids;
    for (const auto& [local, id] : it->second->objects) {
      ids_.giveBack(id);
      ids += " " + std::to_string(id);
    }
    std::printf("   service: client %c %s: retired, object IDs free again:%s\n", names[pid], how,
                ids.empty() ? " none" : ids.c_str());
    ++retirements[pid];
    newest_.erase(it);
  }

  const int listener_;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + kRunLimit;
  ObjectIds ids_;
  std::map<int, android::sp<Connection>> connections_;  // every open one, by socket
  std::map<pid_t, android::sp<Connection>> newest_;     // the registered one, by PID
};

// ------------------------------------------------------------------ the run

int run() {
  const Address address = serviceAddress();
  const std::vector<ClientPlan> plans = {
      {'A', {{7, kBattery}}, {}, {}},
      {'B', {{7, kNetwork}}, {}, {}},  // the same local number as A's
      {'C', {{1, kBattery}, {2, kNetwork}}, {}, {}},
      {'D', {{7, kBattery}}, {{7, kNetwork}}, {{9, kBattery}}},
      {'E', {}, {}, {}},
      {'F', {{7, kBattery}}, {}, {}},  // connects last, given an ID freed by C
  };
  // Every client is started before the service opens anything, so that no
  // client holds a copy of the service's descriptors.
  std::vector<ClientProcess> clients;
  for (const ClientPlan& plan : plans) {
    clients.push_back(startClient(plan, address));
    if (clients.back().pid < 0) return 1;
  }
  const pid_t a = clients[0].pid, b = clients[1].pid, c = clients[2].pid, d = clients[3].pid,
              e = clients[4].pid, f = clients[5].pid;

  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("socket_service");
    return 1;
  }
  Service service(listener);
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      std::printf("   UNEXPECTED: %s\n", what);
    }
  };

  // One client at a time, so that the IDs come out the same on every run.
  auto connect = [&](size_t i) {
    service.names[clients[i].pid] = plans[i].name;
    const char go = 1;
    check(::write(clients[i].start, &go, 1) == 1, "a client should be told to connect");
    ::close(clients[i].start);
    const int want = static_cast<int>(plans[i].first.size());
    check(service.serveUntil([&] { return service.confirmed(clients[i].pid) == want; }),
          "a client's subscriptions should be confirmed");
  };
  int deliveries = 0;
  auto publish = [&](int32_t battery, int32_t network) {
    const int n = service.publish(kBattery, battery) + service.publish(kNetwork, network);
    std::printf("-- events battery %d and network %d: %d deliveries\n", battery, network, n);
    deliveries += n;
  };
  // Each client in turn reports; `expected` is how many events it should
  // have received by now.
  auto askReports = [&](const std::vector<std::pair<pid_t, int>>& expected) {
    for (const auto& [pid, events] : expected) {
      service.reports.erase(pid);
      service.tell(pid, {kAskReport, 0, 0, 0});
      check(service.serveUntil([&, pid = pid] { return service.reports.count(pid) != 0; }),
            "a client should report");
      const Message& report = service.reports[pid];
      check(report.a == events, "a client should receive the events it asked for");
      check(report.b == 0, "no client should receive an event it did not ask for");
    }
  };

  for (size_t i = 0; i < 5; ++i) connect(i);
  publish(1, 2);
  askReports({{a, 1}, {b, 1}, {c, 2}, {d, 1}, {e, 0}});

  std::printf("-- client C is killed with SIGKILL\n");
  ::kill(c, SIGKILL);
  check(service.serveUntil([&] { return service.retirements[c] == 1; }),
        "the killed client should be retired");

  std::printf("-- client D connects again, then subscribes once more on its old connection\n");
  service.tell(d, {kReconnect, 0, 0, 0});
  // Until the new connection is D's newest, with its subscription, and both
  // old connections (C's and D's) have ended.
  const auto reconnected = [&] {
    return service.retirements[d] == 1 && service.confirmed(d) == 1 && service.open() == 4;
  };
  check(service.serveUntil(reconnected), "the reconnected client should be subscribed");
  check(service.refused == 1, "the old connection's late subscription should be refused");
  std::printf("   service: client D's subscription on its old connection refused\n");
  connect(5);

  publish(3, 4);
  askReports({{a, 2}, {b, 2}, {d, 2}, {e, 0}, {f, 1}});
  check(deliveries == 9, "9 deliveries in all");

  std::printf("-- B, D and F say goodbye, A and E just exit\n");
  for (const auto& [pid, how] :
       {std::pair{b, kSayGoodbye}, std::pair{d, kSayGoodbye}, std::pair{f, kSayGoodbye},
        std::pair{a, kJustExit}, std::pair{e, kJustExit}}) {
    const int before = service.retirements[pid];  // one at a time, for a steady printout
    service.tell(pid, {kLeave, how, 0, 0});
    check(service.serveUntil([&, pid = pid] { return service.retirements[pid] > before; }),
          "a client that leaves should be retired");
  }
  check(service.serveUntil([&] { return service.idle(); }), "every connection should end");
  check(service.publish(kBattery, 5) + service.publish(kNetwork, 6) == 0,
        "no subscription should be left");

  for (const ClientProcess& client : clients) {
    if (failures != 0) ::kill(client.pid, SIGKILL);  // it may be waiting still
  }
  const bool failedEarlier = failures != 0;
  for (const ClientProcess& client : clients) {
    int status = 0;
    ::waitpid(client.pid, &status, 0);
    if (failedEarlier) continue;
    if (client.pid == c) {
      check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "C should die of SIGKILL");
    } else {
      check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a client should exit cleanly");
    }
  }
  ::close(listener);
  if (failures != 0) {
    std::printf("UNEXPECTED RESULTS\n");
    return 1;
  }
  std::printf("%d deliveries to %zu clients, none they did not ask for: all as expected\n",
              deliveries, clients.size());
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in step with the log's (stderr)
  try {
    return run();
  } catch (const std::exception& failure) {  // e.g. a kernel without pidfds
    std::printf("socket_service: %s\n", failure.what());
    return 1;
  }
}
