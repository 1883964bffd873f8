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
//   nothing of them any more: when the client withdraws a local number
//   from every type it subscribed it to, or when the client has been
//   retired (retireClient() or the watch's reap() withdraws every
//   subscription bound to its PID): on its goodbye or the end of its
//   connection, when its process ends, or when the same process connects
//   again (admit() retires its earlier connection first). A reused ID is
//   therefore never bound to a live client; the pool hands out the lowest
//   free one first.
//
// Clients it does not trust. Every socket is non-blocking and the service
// never waits on one client: a reply or event that does not fit in the
// socket's buffer (a client that does not read) drops that client. Each
// message is one packet of exactly sizeof(Message) bytes; a packet of any
// other length (recv() with MSG_TRUNC tells the real one) is refused by
// dropping the connection, never read in part. A connection whose process
// has ended is closed as soon as the watch reports it, even while another
// process still holds the client's end. The run's checks look only at the
// clients it started, so any other process that connects cannot fail it.
//
// The run. Six clients, each a child process, connect one at a time: A and
// B both subscribe their local number 7 (A to battery, B to network
// events); C subscribes two objects and is killed with SIGKILL; D
// subscribes, then connects again and subscribes anew, and sends one more
// subscription on its old connection, which the registry refuses; E
// subscribes nothing; F connects last, and B then withdraws its local
// number. D's new connection and F are given the IDs that C's retirement
// freed. The service publishes events; each client checks every event it
// is given against the subscriptions the service confirmed on its current
// connection, and reports what it received when asked. The program exits 0
// only if every client received exactly the events it asked for, and the
// service holds no more descriptors at its end than at its start.
//
// `socket_service --hostile` runs the same clients beside hostile ones: one
// that subscribes without ever reading a reply, one that sends a 200 KB
// message and then a 4-byte one, one whose socket outlives its process (a
// child of its own keeps it), a storm of connections closed at once while
// D connects again, and a bystander that stays connected to the end. It
// exits 0 only if, on top of the above, the service dropped the first,
// refused both messages, closed the third's socket when its process ended,
// saw every connection of the storm end, and held nothing more at its end
// than what it holds for the bystander.
//
// The service follows the connection order of ClientWatch.h: the peer's
// pidfd from ClientWatch::peerPidfd() and admit() on a connection;
// subscriptions and withdrawals named by the connection's own handler; at
// its end, retireClient(pid, connection) and, when that retired it,
// unwatch(); each connection that reap() hands back (its handler) closed.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kBattery = 0x10;
constexpr int32_t kNetwork = 0x20;
// The whole run takes well under a second; one that is still going after
// this is stuck.
constexpr std::chrono::seconds kRunLimit{20};
// A blocking call that the loop's deadline cannot interrupt is cut short by
// SIGALRM this much later.
constexpr unsigned kWatchdogSeconds = 30;
// The send buffer of each connection (the kernel doubles it, and counts
// each message's bookkeeping in it): dozens of messages a client has not
// read yet, far more than the run ever has in flight to one client.
constexpr int kSendBuffer = 32 * 1024;

const char* typeName(int32_t type) {
  return type == kBattery ? "battery" : type == kNetwork ? "network" : "?";
}

// The protocol, one message per packet (SOCK_SEQPACKET keeps their bounds).
enum Kind : int32_t {
  // From a client.
  kSubscribe = 1,  // a: local number, b: type
  kUnsubscribe,    // a: local number (from every type it was subscribed to)
  kGoodbye,
  kReport,  // a: events received, b: events received that it did not ask for
  // From the service.
  kSubscribed,    // a: local number, b: type, c: object ID (-1: refused)
  kUnsubscribed,  // a: local number, c: the object ID it had (-1: refused)
  kEvent,         // a: object ID, b: type, c: value
  kAskReport,
  // The run's script, passed on by the service.
  kReconnect,
  kWithdraw,  // a: the local number to unsubscribe
  kLeave,     // a: kSayGoodbye or kJustExit
};
enum Leaving : int32_t { kSayGoodbye, kJustExit };

struct Message {
  int32_t kind = 0, a = 0, b = 0, c = 0;
};

// A client's send: it blocks, as a client may. The service sends otherwise
// (Service::send()).
bool sendMessage(int fd, const void* data, size_t size) {
  ssize_t n;
  while ((n = ::send(fd, data, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}
bool sendMessage(int fd, const Message& m) {
  return sendMessage(fd, &m, sizeof m);
}

// A client's receive. False at the end of the connection (or on an error,
// which ends it too).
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

// How many descriptors this process has open.
size_t openDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/self/fd", error);
  if (error) return 0;
  const auto n = std::distance(fds, std::filesystem::directory_iterator());
  return static_cast<size_t>(n) - 1;  // the directory's own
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

int connectToService(const Address& service) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&service.address), service.length) != 0) {
    std::perror("client: connect");
    ::_exit(2);
  }
  return fd;
}

int connectAndSubscribe(const Address& service, const std::vector<Subscription>& subscriptions) {
  const int fd = connectToService(service);
  for (const Subscription& s : subscriptions) sendMessage(fd, {kSubscribe, s.local, s.type, 0});
  return fd;
}

// Every client waits for the word to connect on `start`, and never outlives
// the run.
void awaitStart(int start) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char byte = 0;
  if (::read(start, &byte, 1) != 1) ::_exit(2);
  ::close(start);
}

// A client process of the run's script: follows what the service tells it.
// Exits 1 if it was given an event it did not ask for.
[[noreturn]] void runClient(const ClientPlan& plan, const Address& service, int start) {
  awaitStart(start);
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
      case kUnsubscribed:
        for (auto it = confirmed.begin(); it != confirmed.end();) {
          it = it->first == m.c ? confirmed.erase(it) : std::next(it);
        }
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
      case kWithdraw: sendMessage(fd, {kUnsubscribe, m.a, 0, 0}); break;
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

// The hostile clients of `--hostile`.
enum Hostile : char {
  kNonReader = 'N',  // subscribes and subscribes, never reads a reply
  kMisframed = 'M',  // a 200 KB message, then a 4-byte one, each on a connection of its own
  kLingering = 'L',  // subscribes, leaves its socket to a child of its own, ends
  kStorm = 'S',      // connects and closes at once, over and over
  kBystander = 'X',  // subscribes, reads, and stays connected to the end: not the run's to count
  kGhost = 'G',      // connects from a child of its own, which has ended and been waited for
                     // by the time the service accepts the connection
};
constexpr int kNonReaderSubscribes = 5000;  // far more replies than a socket buffer holds
constexpr int kStormConnections = 200;
constexpr size_t kOversized = size_t{200} * 1024;

// Until the service has closed the connection, reading nothing: poll()
// reports the hang-up alone when asked for no event.
void awaitHangUp(int fd) {
  pollfd hangUp{fd, 0, 0};
  while (::poll(&hangUp, 1, -1) < 0 && errno == EINTR) {
  }
}

// A hostile client process. Exits 0 when the service treated it as it
// should have (as far as the client can tell), 1 otherwise.
[[noreturn]] void runHostile(Hostile kind, const Address& service, int start) {
  awaitStart(start);
  switch (kind) {
    case kNonReader: {
      const int fd = connectToService(service);
      for (int32_t i = 0; i < kNonReaderSubscribes; ++i) {
        if (!sendMessage(fd, {kSubscribe, i, kBattery, 0})) break;  // dropped already
      }
      awaitHangUp(fd);
      ::_exit(0);
    }
    case kMisframed: {
      // Each message starts as a well-formed subscription would.
      int accepted = 0;
      for (const size_t size : {kOversized, size_t{4}}) {
        const int fd = connectToService(service);
        const int buffer = static_cast<int>(2 * kOversized);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        std::vector<char> packet(size);
        const Message head{kSubscribe, 1, kBattery, 0};
        std::memcpy(packet.data(), &head, std::min(size, sizeof head));
        if (!sendMessage(fd, packet.data(), packet.size())) ::_exit(2);
        Message m;
        while (receiveMessage(fd, m)) accepted += m.kind == kSubscribed && m.c >= 0 ? 1 : 0;
        ::close(fd);
      }
      ::_exit(accepted == 0 ? 0 : 1);
    }
    case kLingering: {
      const int fd = connectAndSubscribe(service, {{1, kBattery}});
      Message m;
      if (!receiveMessage(fd, m) || m.kind != kSubscribed || m.c < 0) ::_exit(1);
      std::fflush(stdout);
      const pid_t keeper = ::fork();
      if (keeper == 0) {
        // Not this run's child: holds the socket only until the service
        // closes it, and keeps no copy of the run's output.
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        awaitHangUp(fd);
        ::_exit(0);
      }
      ::_exit(keeper > 0 ? 0 : 2);
    }
    case kStorm:
      for (int32_t i = 0; i < kStormConnections; ++i) {
        const int fd = connectToService(service);
        if (i % 2 == 1) sendMessage(fd, {kSubscribe, i, kNetwork, 0});
        ::close(fd);
      }
      ::_exit(0);
    case kGhost: {
      const pid_t child = ::fork();
      if (child == 0) {
        connectToService(service);  // waits in the listener's queue
        ::_exit(0);
      }
      int status = 0;
      ::_exit(child > 0 && ::waitpid(child, &status, 0) == child ? 0 : 2);
    }
    case kBystander: {
      const int fd = connectAndSubscribe(service, {{1, kBattery}});
      Message m;
      while (receiveMessage(fd, m)) {
      }
      ::_exit(0);
    }
  }
  ::_exit(2);
}

struct ClientProcess {
  pid_t pid = -1;
  int start = -1;  // the service's end of the start pipe
};

template <typename Run>
ClientProcess startProcess(Run run) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);  // the child must not print the parent's buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    run(p[0]);
  }
  ::close(p[0]);
  if (pid < 0) ::close(p[1]);
  return {pid, pid < 0 ? -1 : p[1]};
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
// It owns its socket until closed; closing it early (a dropped client) lets
// the descriptor go while the registry or the watch may still hold the
// handler.
class Connection : public android::IInterface {
 public:
  Connection(int socket, pid_t peer) : pid(peer), fd_(socket) {}
  const pid_t pid;
  std::map<int32_t, int32_t> objects;          // local number -> object ID
  std::map<int32_t, std::set<int32_t>> types;  // local number -> the types it is subscribed to
  int confirmed = 0;                           // subscriptions confirmed on it

  int fd() const { return fd_; }  // -1 once closed
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 protected:
  ~Connection() override { close(); }

 private:
  int fd_;
};

class Service {
 public:
  explicit Service(int listener) : listener_(listener) {}

  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
  callbackmanager::ClientWatch watch{registry};
  std::map<pid_t, char> names;       // for the printout
  std::set<pid_t> quiet;             // clients not to print lines about
  std::map<pid_t, Message> reports;  // each client's last report

  // What the service did with each PID's connections.
  struct Tally {
    int accepted = 0;
    int retired = 0;    // times the PID's registration was retired
    int refused = 0;    // subscriptions and withdrawals refused
    int withdrawn = 0;  // local numbers withdrawn
    int unread = 0;     // connections dropped because the client did not read
    int misframed = 0;  // connections dropped for a message of the wrong size
    int reaped = 0;     // connections closed because the process had ended
  };
  std::map<pid_t, Tally> tally;
  int turnedAway = 0;  // connections refused: the client was gone, or the watch refused it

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
  // `pid`'s connections still open.
  int open(pid_t pid) const {
    int n = 0;
    for (const auto& entry : connections_) n += entry.second->pid == pid ? 1 : 0;
    return n;
  }
  // Nothing left of `pid`: no connection, no registration.
  bool gone(pid_t pid) { return open(pid) == 0 && !registry.hasClient(pid); }
  // Descriptors the service may hold for processes other than `ours`: a
  // socket for each of their connections and a pidfd for each of them.
  size_t heldForOthers(const std::set<pid_t>& ours) const {
    std::set<pid_t> others;
    size_t sockets = 0;
    for (const auto& entry : connections_) {
      if (ours.count(entry.second->pid) != 0) continue;
      others.insert(entry.second->pid);
      ++sockets;
    }
    return sockets + others.size();
  }

  // Tells `pid`'s newest connection.
  bool tell(pid_t pid, const Message& m) {
    const auto it = newest_.find(pid);
    if (it == newest_.end()) return false;
    const android::sp<Connection> connection = it->second;
    return send(connection, m);
  }

  // Delivers an event of `type` to every subscriber; returns how many of
  // those deliveries went to `ours`.
  // The visit builds no set; a connection that send() drops meanwhile (its
  // client retired from inside the visit) stays alive until the visit ends.
  int publish(int32_t type, int32_t value, const std::set<pid_t>& ours) {
    int delivered = 0;
    registry.visitCallbackHandlers(type, [&](const CallbackTarget& target) {
      const android::sp<Connection> connection = static_cast<Connection*>(target.handler);
      if (send(connection, {kEvent, target.objectId, type, value}) &&
          ours.count(connection->pid) != 0) {
        ++delivered;
      }
    });
    return delivered;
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
    if ((ready[0].revents & POLLIN) != 0) reap();
    // Every connection waiting, before any message: a client's message on
    // an old connection, sent after it connected anew, then finds the new
    // one admitted, however many other clients connected in between.
    if ((ready[1].revents & POLLIN) != 0) acceptAll();
    for (size_t i = 2; i < ready.size(); ++i) {
      // A socket closed in this turn may have been given to a connection
      // accepted since: a read finding nothing is harmless (non-blocking).
      const auto found = connections_.find(ready[i].fd);
      if (ready[i].revents == 0 || found == connections_.end()) continue;
      const android::sp<Connection> connection = found->second;
      Message m;
      ssize_t size;
      // MSG_TRUNC: the packet's real length, however long.
      while ((size = ::recv(connection->fd(), &m, sizeof m, MSG_TRUNC | MSG_DONTWAIT)) < 0 &&
             errno == EINTR) {
      }
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (size <= 0) {
        end(connection, "ended");
      } else if (size != static_cast<ssize_t>(sizeof m)) {
        ++tally[connection->pid].misframed;
        say(connection->pid, " sent a message of %zd bytes: dropped", size);
        end(connection, "was dropped");
      } else if (m.kind == kSubscribe) {
        subscribe(connection, m.a, m.b);
      } else if (m.kind == kUnsubscribe) {
        unsubscribe(connection, m.a);
      } else if (m.kind == kReport) {
        reports[connection->pid] = m;
      } else if (m.kind == kGoodbye) {
        end(connection, "said goodbye");
      }
    }
    return true;
  }

  // A message to a client, never waited on: one that does not fit in the
  // socket's buffer now means the client is not reading, and drops it.
  // False if the message was not sent (the connection is closed then).
  bool send(const android::sp<Connection>& connection, const Message& m) {
    if (connection->fd() < 0) return false;
    ssize_t n;
    while ((n = ::send(connection->fd(), &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++tally[connection->pid].unread;
      say(connection->pid, " does not read: dropped");
      end(connection, "was dropped");
    } else {
      end(connection, "ended");  // the client has closed its end
    }
    return false;
  }

  // Ended clients, each with the handler it was admitted with: the
  // connection itself. What the watch retired gives its IDs back; the
  // connection is closed now, whether or not its socket has reached its end
  // (another process may hold the client's end still). The records hold the
  // last references to some connections: they go when the records do.
  void reap() {
    std::vector<callbackmanager::ClientWatch::Reaped> records;
    watch.reap(records);
    for (const callbackmanager::ClientWatch::Reaped& record : records) {
      const android::sp<Connection> connection = static_cast<Connection*>(record.handler.get());
      if (connection == nullptr) continue;  // every client here is admitted
      if (record.retired) released(connection, "ended");
      if (connection->fd() < 0) continue;
      connections_.erase(connection->fd());
      connection->close();
      ++tally[record.pid].reaped;
    }
  }

  void acceptAll() {
    int socket;
    while ((socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      accept(socket);
    }
  }

  void accept(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    const pid_t pid = known ? peer.pid : 0;
    const android::sp<Connection> connection = new Connection(socket, pid);  // owns the socket
    // Any status but -ENOPROTOOPT: the client is gone.
    const int pidfd = known ? callbackmanager::ClientWatch::peerPidfd(socket) : -ESRCH;
    int admitted = pidfd;
    if (pidfd >= 0) {
      admitted = watch.admit(pid, pidfd, connection);
    } else if (pidfd == -ENOPROTOOPT) {
      // A pidfd opened by PID: safe for our own children only (ClientWatch.h).
      admitted = watch.admit(pid, connection);
    }
    if (admitted != 0) {
      ++turnedAway;  // nothing was registered
      connection->close();
      return;
    }
    // How far a client may fall behind: what does not fit drops it.
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    // admit() retired what an earlier connection of this PID left.
    const auto earlier = newest_.find(pid);
    if (earlier != newest_.end()) released(earlier->second, "connected again");
    connections_[socket] = connection;
    newest_[pid] = connection;
    ++tally[pid].accepted;
    say(pid, " connected");
  }

  // The object ID for the connection's local number, from the service's own
  // pool. The registry binds it only while the connection is its PID's
  // registered one: a connection that has been replaced subscribes nothing,
  // so an ID it asks for never reaches its successor.
  void subscribe(const android::sp<Connection>& connection, int32_t local, int32_t type) {
    Message reply{kSubscribed, local, type, -1};
    auto [entry, added] = connection->objects.try_emplace(local, -1);
    if (added) entry->second = ids_.take();
    if (entry->second < 0) {
      connection->objects.erase(entry);  // the pool is exhausted
    } else if (registry.addCallbackObject(connection->pid, entry->second, type, connection) == 0) {
      reply.c = entry->second;
      connection->types[local].insert(type);
      ++connection->confirmed;
    } else if (added) {
      ids_.giveBack(entry->second);  // the registry holds nothing of it
      connection->objects.erase(entry);
    }
    if (reply.c < 0) ++tally[connection->pid].refused;
    if (reply.c < 0) {
      say(connection->pid, "'s local %d on %s refused (reply: object ID -1)", local,
          typeName(type));
    } else {
      say(connection->pid, "'s local %d on %s is object ID %d", local, typeName(type), reply.c);
    }
    send(connection, reply);
  }

  // Withdraws the connection's local number from every type it subscribed
  // it to; its ID is then free in the registry, and goes back to the pool.
  // As for a subscription, the registry acts only while the connection is
  // its PID's registered one.
  void unsubscribe(const android::sp<Connection>& connection, int32_t local) {
    Message reply{kUnsubscribed, local, 0, -1};
    const auto entry = connection->objects.find(local);
    const auto types = connection->types.find(local);
    if (entry != connection->objects.end() && types != connection->types.end()) {
      int refused = 0;
      for (const int32_t type : types->second) {
        const int32_t id = entry->second;
        refused +=
            registry.removeCallbackObject(connection->pid, id, type, connection) == 0 ? 0 : 1;
      }
      if (refused == 0) {
        reply.c = entry->second;
        ids_.giveBack(entry->second);
        connection->objects.erase(entry);
        connection->types.erase(types);
      }
    }
    Tally& counts = tally[connection->pid];
    ++(reply.c >= 0 ? counts.withdrawn : counts.refused);
    say(connection->pid, " withdrew its local %d: object ID %d", local, reply.c);
    send(connection, reply);
  }

  // At a connection's end. It retires its PID only while it is the PID's
  // newest connection, and only then is the watch its to drop.
  void end(const android::sp<Connection>& connection, const char* how) {
    if (connection->fd() < 0) return;  // closed already
    if (registry.retireClient(connection->pid, connection) >= 0) {
      watch.unwatch(connection->pid);
      released(connection, how);
    }
    connections_.erase(connection->fd());
    connection->close();
  }

  // The connection's registration has been retired: the registry holds
  // nothing of its objects, so their IDs are free again. `connection` may
  // be the table's own reference: nothing uses it after its erasure.
  void released(const android::sp<Connection>& connection, const char* how) {
    std::string ids;
    for (const auto& [local, id] : connection->objects) {
      ids_.giveBack(id);
      ids += " " + std::to_string(id);
    }
    connection->objects.clear();
    connection->types.clear();
    say(connection->pid, " %s: retired, object IDs free again:%s", how,
        ids.empty() ? " none" : ids.c_str());
    ++tally[connection->pid].retired;
    const auto newest = newest_.find(connection->pid);
    if (newest != newest_.end() && newest->second == connection) newest_.erase(newest);
  }

  // A line about client `pid`, unless it is a quiet one; `format` goes on
  // from its name.
  __attribute__((format(printf, 3, 4))) void say(pid_t pid, const char* format, ...) {
    if (quiet.count(pid) != 0) return;
    const auto name = names.find(pid);
    std::printf("   service: client %c", name == names.end() ? '?' : name->second);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
  }

  const int listener_;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + kRunLimit;
  ObjectIds ids_;
  std::map<int, android::sp<Connection>> connections_;  // every open one, by socket
  std::map<pid_t, android::sp<Connection>> newest_;     // the registered one, by PID
};

// ------------------------------------------------------------------ the run

extern "C" void stuck(int) {
  static const char line[] = "socket_service: stuck in a call past the run's limit\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line, sizeof line - 1);
  ::_exit(3);
}

int run(bool hostile) {
  const Address address = serviceAddress();
  const std::vector<ClientPlan> plans = {
      {'A', {{7, kBattery}}, {}, {}},
      {'B', {{7, kNetwork}}, {}, {}},  // the same local number as A's
      {'C', {{1, kBattery}, {2, kNetwork}}, {}, {}},
      {'D', {{7, kBattery}}, {{7, kNetwork}}, {{9, kBattery}}},
      {'E', {}, {}, {}},
      {'F', {{7, kBattery}}, {}, {}},  // connects last, given an ID freed by C
  };
  std::vector<Hostile> hostiles;
  if (hostile) hostiles = {kNonReader, kMisframed, kLingering, kStorm, kBystander, kGhost};
  // Every client is started before the service opens anything, so that no
  // client holds a copy of the service's descriptors.
  std::vector<ClientProcess> clients;
  for (const ClientPlan& plan : plans) {
    clients.push_back(startProcess([&](int start) { runClient(plan, address, start); }));
    if (clients.back().pid < 0) return 1;
  }
  std::vector<ClientProcess> hostileClients;
  for (const Hostile kind : hostiles) {
    hostileClients.push_back(startProcess([&](int start) { runHostile(kind, address, start); }));
    if (hostileClients.back().pid < 0) return 1;
  }
  const pid_t a = clients[0].pid, b = clients[1].pid, c = clients[2].pid, d = clients[3].pid,
              e = clients[4].pid, f = clients[5].pid;
  // Deliveries are counted to the scripted clients; every check of what is
  // left looks at the clients the run expects to leave, never at another
  // process (such as the bystander).
  std::set<pid_t> scripted, ours;
  for (const ClientProcess& client : clients) scripted.insert(client.pid);
  ours = scripted;
  for (size_t i = 0; i < hostiles.size(); ++i) {
    if (hostiles[i] != kBystander) ours.insert(hostileClients[i].pid);
  }
  const pid_t bystander = hostile ? hostileClients[4].pid : -1;
  const pid_t ghost = hostile ? hostileClients[5].pid : -1;

  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("socket_service");
    return 1;
  }
  Service service(listener);
  // The start pipes are closed as the clients are told to connect.
  const size_t descriptorsAtStart = openDescriptors() - clients.size() - hostileClients.size();
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      std::printf("   UNEXPECTED: %s\n", what);
    }
  };
  auto go = [&](const ClientProcess& client) {
    const char byte = 1;
    check(::write(client.start, &byte, 1) == 1, "a client should be told to connect");
    ::close(client.start);
  };

  for (size_t i = 0; i < hostiles.size(); ++i) {
    service.names[hostileClients[i].pid] = hostiles[i];
    service.quiet.insert(hostileClients[i].pid);
  }
  if (hostile) {
    // G's connection is waiting before the service looks at its listener.
    std::printf("-- hostile client G leaves a connection whose process is gone\n");
    go(hostileClients[5]);
    int status = 0;
    check(::waitpid(ghost, &status, 0) == ghost && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "G should leave a connection whose process is gone");
    check(service.serveUntil([&] { return service.turnedAway == 1; }),
          "the connection whose process is gone should be turned away");
    std::printf("   service: G's connection turned away\n");
    std::printf("-- hostile clients N, M, L and X connect beside the others\n");
    for (size_t i = 0; i < hostiles.size(); ++i) {
      if (hostiles[i] != kStorm && hostiles[i] != kGhost) go(hostileClients[i]);
    }
    check(service.serveUntil([&] { return service.confirmed(bystander) == 1; }),
          "the bystander should be subscribed");
  }

  // One client at a time, so that the IDs come out the same on every run
  // (without hostile clients, who take IDs too).
  auto connect = [&](size_t i) {
    service.names[clients[i].pid] = plans[i].name;
    go(clients[i]);
    const int want = static_cast<int>(plans[i].first.size());
    check(service.serveUntil([&] { return service.confirmed(clients[i].pid) == want; }),
          "a client's subscriptions should be confirmed");
  };
  int deliveries = 0;
  auto publish = [&](int32_t battery, int32_t network) {
    const int n =
        service.publish(kBattery, battery, scripted) + service.publish(kNetwork, network, scripted);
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
  check(service.serveUntil([&] { return service.tally[c].retired == 1 && service.gone(c); }),
        "the killed client should be retired, its socket closed");

  if (hostile) {
    // D's new connection then waits among many: the service must still see
    // it before the message D sends on its old one after it.
    std::printf("-- hostile client S starts its storm of connections\n");
    go(hostileClients[3]);
    const pid_t storm = hostileClients[3].pid;
    check(service.serveUntil([&] { return service.tally[storm].accepted != 0; }),
          "the storm should begin");
  }
  std::printf("-- client D connects again, then subscribes once more on its old connection\n");
  service.tell(d, {kReconnect, 0, 0, 0});
  // Until the new connection is D's newest, with its subscription, and its
  // old connection has ended.
  const auto reconnected = [&] {
    return service.tally[d].retired == 1 && service.confirmed(d) == 1 && service.open(d) == 1;
  };
  check(service.serveUntil(reconnected), "the reconnected client should be subscribed");
  check(service.tally[d].refused == 1, "the old connection's late subscription should be refused");
  std::printf("   service: client D's subscription on its old connection refused\n");
  connect(5);

  std::printf("-- client B withdraws its local number 7\n");
  service.tell(b, {kWithdraw, 7, 0, 0});
  check(service.serveUntil([&] { return service.tally[b].withdrawn == 1; }),
        "the client's local number should be withdrawn");

  publish(3, 4);
  askReports({{a, 2}, {b, 1}, {d, 2}, {e, 0}, {f, 1}});
  check(deliveries == 8, "8 deliveries in all");

  std::printf("-- B, D and F say goodbye, A and E just exit\n");
  for (const auto& [pid, how] :
       {std::pair{b, kSayGoodbye}, std::pair{d, kSayGoodbye}, std::pair{f, kSayGoodbye},
        std::pair{a, kJustExit}, std::pair{e, kJustExit}}) {
    const int before = service.tally[pid].retired;  // one at a time, for a steady printout
    service.tell(pid, {kLeave, how, 0, 0});
    check(service.serveUntil([&, pid = pid] { return service.tally[pid].retired > before; }),
          "a client that leaves should be retired");
  }

  if (hostile) {
    const pid_t nonReader = hostileClients[0].pid, misframed = hostileClients[1].pid,
                lingering = hostileClients[2].pid, storm = hostileClients[3].pid;
    struct Outcome {
      pid_t pid;
      int Service::Tally::*count;
      int expected;
      const char* what;
    };
    const Outcome outcomes[] = {
        {nonReader, &Service::Tally::unread, 1, "N, which does not read, is dropped"},
        {misframed, &Service::Tally::misframed, 2,
         "M's messages of 200 KB and 4 bytes are refused"},
        {lingering, &Service::Tally::reaped, 1, "L's socket is closed when its process ends"},
        {storm, &Service::Tally::accepted, kStormConnections, "S's 200 connections all end"},
    };
    for (const Outcome& o : outcomes) {
      const bool ok = service.serveUntil(
          [&] { return service.tally[o.pid].*o.count == o.expected && service.gone(o.pid); });
      std::printf("   %s%s\n", ok ? "service: " : "UNEXPECTED, not so: ", o.what);
      failures += ok ? 0 : 1;
    }
  }

  check(service.serveUntil([&] {
    for (const pid_t pid : ours) {
      if (!service.gone(pid)) return false;
    }
    return true;
  }),
        "every connection should end");
  for (const pid_t pid : ours) {
    std::vector<CallbackSubscription> left;
    check(service.registry.getSubscriptions(pid, left) == -1,
          "nothing of a client should be left in the registry");
  }
  // Every descriptor the run opened has been closed again, but those the
  // service holds for other processes still connected.
  const size_t descriptorsAtEnd = openDescriptors();
  const size_t forOthers = service.heldForOthers(ours);
  std::printf("-- descriptors open: %zu at the start, %zu at the end", descriptorsAtStart,
              descriptorsAtEnd);
  if (forOthers != 0) std::printf(" (%zu for a process still connected)", forOthers);
  std::printf("\n");
  check(descriptorsAtEnd <= descriptorsAtStart + forOthers,
        "every descriptor should be closed again");

  for (ClientProcess& client : hostileClients) clients.push_back(client);
  for (const ClientProcess& client : clients) {
    // The bystander stays until it is killed; the others may be waiting still.
    if (failures != 0 || client.pid == bystander) ::kill(client.pid, SIGKILL);
  }
  const bool failedEarlier = failures != 0;
  for (const ClientProcess& client : clients) {
    if (client.pid == ghost) continue;  // waited for already
    int status = 0;
    ::waitpid(client.pid, &status, 0);
    if (failedEarlier) continue;
    if (client.pid == c || client.pid == bystander) {
      check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "C and X should die of SIGKILL");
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
              deliveries, plans.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in step with the log's (stderr)
  const bool hostile = argc == 2 && std::strcmp(argv[1], "--hostile") == 0;
  if (argc > 2 || (argc == 2 && !hostile)) {
    std::printf("usage: %s [--hostile]\n", argv[0]);
    return 2;
  }
  std::signal(SIGALRM, stuck);
  ::alarm(kWatchdogSeconds);
  try {
    return run(hostile);
  } catch (const std::exception& failure) {  // e.g. a kernel without pidfds
    std::printf("socket_service: %s\n", failure.what());
    return 1;
  }
}
