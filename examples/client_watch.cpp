// A service whose clients are real processes, and which notices when one of
// them dies, built on CallbackManager and callbackmanager::ClientWatch.
//
// The service starts three client processes (here its own children, which
// wait for a word from it). Each connects: the service admits it, in one
// call that watches its process through a pidfd, retires whatever its PID
// had left in the registry and registers it with a listener; then it
// subscribes one of the client's objects to battery events. One client is
// then killed with SIGKILL, as a crash would end it; the service's loop,
// which polls the watch's fd(), notices and reaps it: the registry lets go
// of its listener (the one admitted, never a later registration of the PID)
// and withdraws its subscription, so a later process given the same PID
// inherits nothing.
// Events reach only the clients still alive. Another client says goodbye:
// the service retires it by its listener, which tells it that the watch is
// that connection's to drop. Finally the last one exits and is reaped.
//
// The program exits 0 only if every step went as expected.
#include <CallbackManager.h>
#include <binder/IInterface.h>
#include <callbackmanager/ClientWatch.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int32_t kBattery = 0x10;
constexpr int kHangGuardMs = 30000;  // a client that never ends is a bug here

// What the service holds for a client: its listener counts the events it is
// given, and says when the registry has let go of it.
class Listener : public android::IInterface {
 public:
  explicit Listener(pid_t pid) : pid_(pid) {}
  void onEvent(int32_t /*value*/) { ++events; }
  static std::atomic<int> released;
  int events = 0;

 protected:
  ~Listener() override {
    std::printf("   listener of client %d released\n", static_cast<int>(pid_));
    ++released;
  }

 private:
  pid_t pid_;
};
std::atomic<int> Listener::released{0};

// A client process: waits until the service writes to its pipe.
struct ClientProcess {
  pid_t pid;
  int pipe;  // the service's end
};

// Tells `client` to exit. (A byte rather than the end of the pipe: clients
// started later hold copies of this end.)
void finish(const ClientProcess& client) {
  const char byte = 0;
  if (::write(client.pipe, &byte, 1) != 1) std::perror("write");
  ::close(client.pipe);
}

ClientProcess startClient() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    char byte = 0;
    while (::read(p[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(p[0]);
  return {pid, p[1]};
}

class Service {
 public:
  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};
  callbackmanager::ClientWatch watch{registry};

  // A client connects. The service's own child cannot be waited for (and
  // its PID reused) before the service does so itself, so a pidfd opened by
  // PID now names that child; a socket service takes it from the connection
  // (SO_PEERPIDFD). admit() takes the pidfd over (closing it should it
  // refuse), watches the process, retires what an earlier connection of the
  // PID may have left, and registers the listener, which the watch keeps:
  // reap() retires the client through it, so it may run on any thread, even
  // while another client is being admitted with the same PID. Any status but
  // 0 means the client is gone or the pidfd is no good: nothing was
  // registered.
  bool connect(pid_t pid, const android::sp<Listener>& listener, int32_t objectId) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0 || watch.admit(pid, pidfd, listener) != 0) return false;
    return registry.addCallbackObject(pid, objectId, kBattery) == 0;
  }

  // A client says goodbye: its connection ends. It is retired only while it
  // is still registered with this connection's listener, and only then is
  // the watch this connection's to drop (unwatch() lets go of the listener
  // the watch kept).
  void disconnect(pid_t pid, const android::sp<Listener>& listener) {
    if (registry.retireClient(pid, listener) >= 0) watch.unwatch(pid);
  }

  int deliver(int32_t value) {
    CallbackHandlerSet handlers;
    registry.findCallbackHandlers(kBattery, handlers);
    for (const auto& [objectId, handler] : handlers) {
      static_cast<Listener*>(handler.get())->onEvent(value);
    }
    return static_cast<int>(handlers.size());
  }

  // The service loop, reduced to the watch: waits until `count` clients have
  // ended and have been reaped. Returns their PIDs.
  std::vector<pid_t> serveUntilEnded(size_t count) {
    std::vector<pid_t> ended;
    while (ended.size() < count) {
      pollfd ready{watch.fd(), POLLIN, 0};  // a real service polls its sockets too
      const int n = ::poll(&ready, 1, kHangGuardMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const int32_t pid : watch.reap()) {
        std::printf("   client %d ended: retired (unregistered, subscriptions withdrawn)\n",
                    static_cast<int>(pid));
        ended.push_back(pid);
      }
    }
    return ended;
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in step with the log's (stderr)
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      std::printf("   UNEXPECTED: %s\n", what);
    }
  };

  Service service;
  std::vector<ClientProcess> clients;
  std::vector<android::sp<Listener>> listeners;
  for (int i = 0; i < 3; ++i) {
    const ClientProcess client = startClient();
    if (client.pid < 0) return 1;
    clients.push_back(client);
    listeners.push_back(new Listener(client.pid));
    check(service.connect(client.pid, listeners.back(), 100 + i), "connecting failed");
    std::printf("client %d connected\n", static_cast<int>(client.pid));
  }
  check(service.deliver(1) == 3, "the first event should reach 3 clients");
  std::printf("-- event 1 reached every client\n");

  // One client crashes. The service keeps no listener of its own beyond
  // this point: the registry's and the watch's are the last references, and
  // reap() drops both.
  const pid_t crashed = clients[1].pid;
  listeners[1].clear();
  std::printf("-- client %d is killed with SIGKILL\n", static_cast<int>(crashed));
  ::kill(crashed, SIGKILL);
  ::close(clients[1].pipe);
  const std::vector<pid_t> first = service.serveUntilEnded(1);
  check(first == std::vector<pid_t>{crashed}, "the killed client should be reaped");
  check(Listener::released == 1, "its listener should be released");

  const int reached = service.deliver(2);
  std::printf("-- event 2 reached %d clients\n", reached);
  check(reached == 2, "the second event should reach the 2 live clients");

  // One says goodbye before it exits: the service retires it at once.
  std::printf("-- client %d says goodbye\n", static_cast<int>(clients[0].pid));
  service.disconnect(clients[0].pid, listeners[0]);
  listeners[0].clear();
  check(Listener::released == 2, "its listener should be released");
  check(service.deliver(3) == 1, "the third event should reach the last client");

  // Both exit normally; only the one still watched is reaped.
  std::printf("-- the other clients exit\n");
  for (const ClientProcess* client : {&clients[0], &clients[2]}) finish(*client);
  listeners.clear();
  const std::vector<pid_t> rest = service.serveUntilEnded(1);
  check(rest == std::vector<pid_t>{clients[2].pid}, "the last client should be reaped");
  check(Listener::released == 3, "every listener should be released");
  check(service.deliver(4) == 0, "no subscription should be left");

  // The service is the clients' parent: it waits for them.
  for (const ClientProcess& client : clients) {
    int status = 0;
    ::waitpid(client.pid, &status, 0);
    if (client.pid == crashed) {
      check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the crash should be SIGKILL");
    }
  }
  std::printf("%s\n", failures == 0 ? "all as expected" : "UNEXPECTED RESULTS");
  return failures == 0 ? 0 : 1;
}
