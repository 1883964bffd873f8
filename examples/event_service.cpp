// A small service with several clients, built on CallbackManager.
//
// Each client is a thread with its own PID and listener. It connects
// (addClient) and subscribes its callback objects to event types. The
// service then delivers a stream of events: for each one it asks the
// registry for the (object ID, handler) pairs of the event's type and calls
// every listener itself. It also makes one direct call through
// getCallbackHandler. Midway one client disconnects; its subscriptions stay
// but are skipped (the log says so) until it reconnects with a new listener.
//
// The program prints what each listener received and exits 0 only if every
// delivery matched what the service expected.
#include <CallbackManager.h>
#include <binder/IInterface.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

enum EventType : int32_t {
  kBattery = 0x10,
  kNetwork = 0x20,
  kDisplay = 0x30,
};

const char* eventName(int32_t type) {
  switch (type) {
    case kBattery: return "battery";
    case kNetwork: return "network";
    case kDisplay: return "display";
    default: return "?";
  }
}

// The interface a client hands to the service.
class EventListener : public android::IInterface {
 public:
  virtual void onEvent(int32_t objectId, int32_t type, int32_t value) = 0;
};

// A client's listener: records every event it receives.
class RecordingListener : public EventListener {
 public:
  explicit RecordingListener(std::string name) : name_(std::move(name)) {}

  void onEvent(int32_t objectId, int32_t type, int32_t value) override {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.push_back({objectId, type, value});
  }

  struct Event {
    int32_t objectId, type, value;
    bool operator==(const Event& o) const {
      return objectId == o.objectId && type == o.type && value == o.value;
    }
  };

  std::vector<Event> received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<Event> received_;
};

using Listener = android::sp<RecordingListener>;

struct Client {
  int32_t pid;
  std::vector<std::pair<int32_t, int32_t>> subscriptions;  // (object ID, event type)
};

const std::vector<Client> kClients = {
    {1001, {{11, kBattery}, {12, kNetwork}}},
    {1002, {{21, kBattery}, {22, kDisplay}}},
    {1003, {{31, kNetwork}, {32, kDisplay}, {33, kBattery}}},
};

class Service {
 public:
  CallbackManager registry{CALLBACK_MANAGE_TYPE_SERVICE};

  // Delivers one event to every subscriber of its type; returns how many.
  int deliver(int32_t type, int32_t value) {
    CallbackHandlerSet handlers;
    registry.findCallbackHandlers(type, handlers);
    int reached = 0;
    for (const auto& [objectId, handler] : handlers) {
      // A client may register a null handler; the registry hands it out as is.
      if (handler.get() == nullptr) continue;
      // Every non-null handler in this service is an EventListener.
      static_cast<EventListener*>(handler.get())->onEvent(objectId, type, value);
      ++reached;
    }
    return reached;
  }

  // Calls one object directly; returns false if it cannot be reached.
  bool call(int32_t objectId, int32_t type, int32_t value) {
    android::sp<android::IInterface> handler;
    if (registry.getCallbackHandler(objectId, handler) != 0) return false;
    // Status 0 means a non-null handler was delivered (a null one gives -1).
    static_cast<EventListener*>(handler.get())->onEvent(objectId, type, value);
    return true;
  }
};

// A client connects and subscribes all its objects, from its own thread.
void connect(Service& service, const Client& client, const Listener& listener) {
  service.registry.addClient(client.pid, listener);
  for (const auto& [objectId, type] : client.subscriptions) {
    service.registry.addCallbackObject(client.pid, objectId, type);
  }
}

// What a listener should have received: each event of a subscribed type,
// once per subscribed object, in delivery order.
using Expected = std::map<const RecordingListener*, std::vector<RecordingListener::Event>>;

void expectDelivery(Expected& expected, const Client& client, const Listener& listener,
                    int32_t type, int32_t value) {
  for (const auto& [objectId, subscribedType] : client.subscriptions) {
    if (subscribedType == type) expected[listener.get()].push_back({objectId, type, value});
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in step with the log's (stderr)
  Service service;
  std::map<int32_t, Listener> listeners;  // each client's current listener
  std::vector<Listener> everyListener;    // in order of creation, for the report
  for (const Client& client : kClients) {
    listeners[client.pid] = new RecordingListener("client " + std::to_string(client.pid));
    everyListener.push_back(listeners[client.pid]);
  }

  // Clients connect concurrently.
  std::vector<std::thread> threads;
  for (const Client& client : kClients) {
    threads.emplace_back(connect, std::ref(service), std::cref(client),
                         std::cref(listeners[client.pid]));
  }
  for (auto& t : threads) t.join();
  std::printf("%zu clients connected\n", kClients.size());

  Expected expected;
  auto round = [&](const char* title, int32_t value, const std::vector<int32_t>& connected) {
    std::printf("-- %s\n", title);
    for (int32_t type : {kBattery, kNetwork, kDisplay}) {
      const int reached = service.deliver(type, value);
      std::printf("   %-8s event %d reached %d object(s)\n", eventName(type), value, reached);
      for (const Client& client : kClients) {
        for (int32_t pid : connected) {
          if (pid == client.pid) expectDelivery(expected, client, listeners[pid], type, value);
        }
      }
    }
  };

  round("every client connected", 1, {1001, 1002, 1003});

  // A direct call to one object.
  const bool called = service.call(22, kDisplay, 99);
  std::printf("-- direct call to object 22: %s\n", called ? "delivered" : "failed");
  expected[listeners[1002].get()].push_back({22, kDisplay, 99});

  // Client 1003 disconnects: its objects stay subscribed but are skipped.
  std::thread([&] { service.registry.removeClient(1003); }).join();
  round("client 1003 disconnected (the log reports its skipped objects)", 2, {1001, 1002});

  // It reconnects with a new listener; the same subscriptions reach it.
  listeners[1003] = new RecordingListener("client 1003 (reconnected)");
  everyListener.push_back(listeners[1003]);
  std::thread([&] { service.registry.addClient(1003, listeners[1003]); }).join();
  round("client 1003 reconnected", 3, {1001, 1002, 1003});

  // Report.
  std::printf("-- received (event#value->object ID)\n");
  int mismatches = called ? 0 : 1;
  int total = 0;
  for (const Listener& listener : everyListener) {
    const auto got = listener->received();
    total += static_cast<int>(got.size());
    std::printf("   %-26s", listener->name().c_str());
    for (const auto& e : got) std::printf(" %s#%d->%d", eventName(e.type), e.value, e.objectId);
    const bool ok = got == expected[listener.get()];
    if (!ok) ++mismatches;
    std::printf("%s\n", ok ? "" : "   <-- MISMATCH");
  }
  std::printf("%d deliveries to %zu listeners, %s\n", total, everyListener.size(),
              mismatches == 0 ? "all as expected" : "MISMATCHES FOUND");
  return mismatches == 0 ? 0 : 1;
}
