// Benchmarks of the registry, each beside a baseline measured in the same
// run. Names carry their parameters as key:value parts (layout:block, N:16,
// P:16, threads:8, ...), so that summary.py can pair each figure with its
// baseline from the JSON output. bench/README.md says what each measures.
//
// A lookup that returns a wrong set (or a retirement that withdraws a wrong
// count) fails its benchmark and makes the binary exit with status 1; so
// does, before any benchmark, a baseline registry that answers a random run
// of calls unlike the registry.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <semaphore.h>
#include <unistd.h>

#include <CallbackManager.h>
#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "baselines/MutexIndexRegistry.h"
#include "baselines/NaiveRegistry.h"
#include "baselines/PreCacheRegistry.h"

namespace {

// Lock-hold timing. The registry's lock is a semaphore taken with
// sem_trywait()/sem_wait() and given back with sem_post(); this binary's
// definitions of those three (below) stand in for the C library's and time
// the hold on threads that switch the clock on. Only ratios of these ticks
// are reported, so their unit does not matter.
namespace lockclock {

inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

thread_local bool on = false;
thread_local uint64_t since = 0;
thread_local uint64_t held = 0;

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace lockclock

}  // namespace

extern "C" {

int sem_trywait(sem_t* sem) {
  static const auto next = lockclock::real<int (*)(sem_t*)>("sem_trywait");
  const int result = next(sem);
  if (result == 0 && lockclock::on) lockclock::since = lockclock::ticks();
  return result;
}

int sem_wait(sem_t* sem) {
  static const auto next = lockclock::real<int (*)(sem_t*)>("sem_wait");
  const int result = next(sem);
  if (result == 0 && lockclock::on) lockclock::since = lockclock::ticks();
  return result;
}

int sem_post(sem_t* sem) {
  static const auto next = lockclock::real<int (*)(sem_t*)>("sem_post");
  if (lockclock::on) lockclock::held += lockclock::ticks() - lockclock::since;
  return next(sem);
}

}  // extern "C"

namespace {

using Handle = android::sp<android::IInterface>;
using Clock = std::chrono::steady_clock;
struct Client : android::IInterface {};

// What a visit delivers: the event a service hands each subscriber. Every
// visiting thread has its own, so that a delivery writes nothing another
// thread touches (the handlers themselves are shared by every thread).
struct Event {
  int64_t delivered = 0;
};

// A client's handler as a service declares it: an interface with a virtual
// call per event.
struct Listener : android::IInterface {
  virtual void onEvent(Event& event) = 0;
};

// Two kinds of listener, the clients' handlers alternating between them, so
// that the compiler sees more than one target and cannot make the virtual
// call a direct or inlined one: each delivery is an indirect call, as in a
// service with listeners of several kinds. Each does the least a subscriber
// can do, counting the event.
struct Subscriber : Listener {
  void onEvent(Event& event) override { ++event.delivered; }
};
struct OtherSubscriber : Listener {
  void onEvent(Event& event) override { event.delivered += 1; }
};

// The handler of client `c` of a populated registry.
template <typename Handler>
Handle newHandler(int) {
  return new Handler;
}
template <>
Handle newHandler<Listener>(int c) {
  return c % 2 == 0 ? Handle(new Subscriber) : Handle(new OtherSubscriber);
}

constexpr int32_t kType = 0x10;          // the looked-up type; the others follow it
constexpr int kInterleave = 4;           // lookups: one object in four is of kType
constexpr int kThreadTypes = 8;          // thread figures: 8 types of 256 objects over 16 clients
constexpr int32_t kFreshId = 1 << 24;    // above every populated ID
constexpr int32_t kFreshPid = 1 << 20;   // never populated
constexpr int32_t kUnreadType = 0x7fff;  // a type no lookup asks for
constexpr int kRetiredSubscriptions = 64;

enum Layout : int { kBlock, kRoundRobin };
const char* const kLayoutName[] = {"layout:block", "layout:roundrobin"};

bool failed = false;  // a benchmark saw a wrong result

void fail(benchmark::State& state, const char* what) {
  failed = true;
  state.SkipWithError(what);
}

// A registry populated with N objects of each of `types` types over P
// clients: the j-th object of every type belongs to the same client, and the
// types' objects interleave (ID j * types + k is the j-th of type kType + k).
// Each client's handler is a new Handler (a Listener: see newHandler()).
template <typename Registry, typename Handler = Client>
struct Populated {
  Registry registry;
  std::vector<Handle> clients;
  std::vector<std::pair<int32_t, Handle>> pairs;  // kType's result, in order
  std::vector<CallbackHandlerSet> expected;       // each type's result, kType first

  Populated(int n, int p, Layout layout, int types) : expected(types) {
    for (int c = 0; c < p; ++c) {
      clients.push_back(newHandler<Handler>(c));
      registry.addClient(c, clients.back());
    }
    for (int j = 0; j < n; ++j) {
      const auto client = static_cast<int32_t>(layout == kBlock ? static_cast<int64_t>(j) * p / n
                                                                : static_cast<int64_t>(j % p));
      for (int k = 0; k < types; ++k) {
        const int32_t id = j * types + k;
        registry.addCallbackObject(client, id, kType + k);
        expected[k].emplace_hint(expected[k].end(), id, clients[client]);
      }
      pairs.emplace_back(j * types, clients[client]);
    }
  }

  bool lookupsRight() {
    for (size_t k = 0; k < expected.size(); ++k) {
      CallbackHandlerSet found;
      registry.findCallbackHandlers(kType + static_cast<int32_t>(k), found);
      if (found != expected[k]) return false;
    }
    return true;
  }
};

struct Manager : CallbackManager {
  Manager() : CallbackManager(CALLBACK_MANAGE_TYPE_SERVICE) {}
};

struct PreCache : PreCacheRegistry {
  PreCache() : PreCacheRegistry(CALLBACK_MANAGE_TYPE_SERVICE) {}
};

// What the heap holds: the allocator's chunks in use, and those it mapped
// on their own (large vectors), which `uordblks` leaves out.
int64_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// 1 for the full sizes; a divisor of the largest setups when the run is a
// smoke run (a tiny --benchmark_min_time), which only checks that every
// benchmark still runs.
int heavyDivisor = 1;

// Built once per shape and shared by every benchmark of that shape (leaked on
// purpose: threads of several runs use them).
template <typename Registry, typename Handler = Client>
Populated<Registry, Handler>& populated(int n, int p, Layout layout, int types = kInterleave) {
  static std::map<std::tuple<int, int, Layout, int>, Populated<Registry, Handler>*> cache;
  auto& slot = cache[{n, p, layout, types}];
  if (slot == nullptr) slot = new Populated<Registry, Handler>(n, p, layout, types);
  return *slot;
}

template <typename Registry, typename Handler = Client>
Populated<Registry, Handler>& findRegistry(benchmark::State& state, Layout layout) {
  return populated<Registry, Handler>(static_cast<int>(state.range(0)),
                                      static_cast<int>(state.range(1)), layout);
}

template <typename Registry>
void checkResult(benchmark::State& state, Populated<Registry>& p) {
  CallbackHandlerSet found;
  p.registry.findCallbackHandlers(kType, found);
  if (found != p.expected[0]) fail(state, "wrong result");
}

// The least any lookup returning the set must do: copy a set that holds it.
void Floor(benchmark::State& state, Layout layout) {
  const auto& source = findRegistry<Manager>(state, layout).expected[0];
  for (auto _ : state) {
    CallbackHandlerSet copy(source);
    benchmark::DoNotOptimize(copy);
  }
}

// The least any lookup building the set pair by pair must do: insert the
// pairs, already collected in order, with an end hint.
void Limit(benchmark::State& state, Layout layout) {
  const auto& pairs = findRegistry<Manager>(state, layout).pairs;
  for (auto _ : state) {
    CallbackHandlerSet set;
    for (const auto& pair : pairs) set.emplace_hint(set.end(), pair);
    benchmark::DoNotOptimize(set);
  }
}

// findCallbackHandlers into an empty set, with either registry.
template <typename Registry>
void Find(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Registry>(state, layout);
  for (auto _ : state) {
    CallbackHandlerSet found;
    p.registry.findCallbackHandlers(kType, found);
    benchmark::DoNotOptimize(found);
  }
  checkResult(state, p);
}

// Find and Limit in alternating batches (each first in turn), so that the
// ratio compares times taken microseconds apart, as WriteVs does for the
// writes: the two rows above are measured a second or more apart, and on a
// shared machine a core's speed can change by more than the few per cent
// the ratio is judged by in that time. Reports `ratio`, Find's time over
// Limit's.
void FindVs(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Manager>(state, layout);
  // About 50 microseconds a batch, whatever the size of the set.
  const int batch = std::max(1, 1024 / static_cast<int>(state.range(0)));
  Clock::duration findTime{}, limitTime{};
  bool findFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      if ((side == 0) == findFirst) {
        for (int i = 0; i < batch; ++i) {
          CallbackHandlerSet found;
          p.registry.findCallbackHandlers(kType, found);
          benchmark::DoNotOptimize(found);
        }
        findTime += Clock::now() - start;
      } else {
        for (int i = 0; i < batch; ++i) {
          CallbackHandlerSet set;
          for (const auto& pair : p.pairs) set.emplace_hint(set.end(), pair);
          benchmark::DoNotOptimize(set);
        }
        limitTime += Clock::now() - start;
      }
    }
    findFirst = !findFirst;
  }
  checkResult(state, p);
  if (limitTime.count() > 0) {
    state.counters["ratio"] = std::chrono::duration<double>(findTime).count() /
                              std::chrono::duration<double>(limitTime).count();
  }
}

// One lookup timed on its own (the set's destruction included, as in Find),
// after a change of the looked-up type (a subscription and its withdrawal)
// or after nothing: what a lookup costs when the type has just changed.
template <bool kAfterChange>
void TimedFind(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Manager>(state, layout);
  for (auto _ : state) {
    if (kAfterChange) {
      p.registry.addCallbackObject(0, kFreshId, kType);
      p.registry.removeCallbackObject(0, kFreshId, kType);
    }
    const auto start = Clock::now();
    {
      CallbackHandlerSet found;
      p.registry.findCallbackHandlers(kType, found);
      benchmark::DoNotOptimize(found);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  checkResult(state, p);
}

// The same lookups with the lock's hold timed: reports the serial fraction,
// the share of each lookup's time spent holding the lock. The clock reads
// add a little to both parts.
void Serial(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Manager>(state, layout);
  uint64_t total = 0;
  lockclock::held = 0;
  for (auto _ : state) {
    CallbackHandlerSet found;
    const uint64_t start = lockclock::ticks();
    lockclock::on = true;
    p.registry.findCallbackHandlers(kType, found);
    lockclock::on = false;
    total += lockclock::ticks() - start;
    benchmark::DoNotOptimize(found);
  }
  state.counters["serial_fraction"] =
      total == 0 ? 0.0 : static_cast<double>(lockclock::held) / total;
  checkResult(state, p);
}

void MapFindAssign(benchmark::State& state) {
  std::map<int32_t, Handle> map;
  for (int32_t i = 0; i < 1024; ++i) map.emplace(i, new Client);
  Handle handle;
  int32_t id = 0;
  for (auto _ : state) {
    handle = map.find(id)->second;
    id = (id + 1) & 1023;
    benchmark::DoNotOptimize(handle);
  }
}

// One empty hold of each baseline's lock: what the lock alone adds to a call.
template <typename Lock>
void LockHold(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    const auto hold = lock.hold();
    benchmark::ClobberMemory();
  }
}

void Get(benchmark::State& state) {
  Manager manager;
  Handle client = new Client;
  manager.addClient(1, client);
  for (int32_t i = 0; i < 1024; ++i) manager.addCallbackObject(1, i, kType);
  Handle handle;
  int32_t id = 0;
  for (auto _ : state) {
    manager.getCallbackHandler(id, handle);
    id = (id + 1) & 1023;
    benchmark::DoNotOptimize(handle);
  }
}

// S subscriptions over 64 types and 64 clients: ID i belongs to client
// i mod 64 and type i / 64 mod 64.
template <typename Registry>
void subscribe(Registry& manager, int32_t s) {
  for (int32_t id = 0; id < s; ++id) manager.addCallbackObject(id % 64, id, id / 64 % 64);
}

template <typename Registry>
std::vector<Handle> addClients(Registry& manager) {
  std::vector<Handle> clients;
  for (int c = 0; c < 64; ++c) {
    clients.push_back(new Client);
    manager.addClient(c, clients.back());
  }
  return clients;
}

// The churn withdraws and re-subscribes one client's 64 objects in turn (a
// client's objects have neighbouring IDs), so it measures the cost of the
// structure's size. Memory per subscription is counted once populated, and
// again once each type has been looked up (what lookups leave behind).
void Churn(benchmark::State& state) {
  const auto s = static_cast<int32_t>(state.range(0));
  auto manager = std::make_unique<Manager>();
  const std::vector<Handle> clients = addClients(*manager);
  const int64_t heapClients = heapInUse();
  subscribe(*manager, s);
  const double bytes = static_cast<double>(heapInUse() - heapClients) / s;
  for (int32_t type = 0; type < 64; ++type) {
    CallbackHandlerSet found;
    manager->findCallbackHandlers(type, found);
  }
  const double bytesLookedUp = static_cast<double>(heapInUse() - heapClients) / s;
  const int32_t base = s / 2 / 64 * 64;  // one block of 64 neighbouring IDs
  int32_t k = 0;
  for (auto _ : state) {
    const int32_t id = base + k;
    manager->removeCallbackObject(id % 64, id, id / 64 % 64);
    manager->addCallbackObject(id % 64, id, id / 64 % 64);
    k = (k + 1) & 63;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["bytes_per_subscription"] = bytes;
  state.counters["bytes_looked_up"] = bytesLookedUp;
}

// Writes. A subscription and its withdrawal on a type that is looked up, on
// one that never is, or a client's registration and its removal.
enum Change : int { kReadType, kUnreadTypeChange, kClientChange };
const char* const kChangeName[] = {"add_remove/type:read", "add_remove/type:unread", "client"};

template <typename Registry>
void change(Registry& registry, Change what, const Handle& handler) {
  switch (what) {
    case kReadType:
      registry.addCallbackObject(0, kFreshId, kType);
      registry.removeCallbackObject(0, kFreshId, kType);
      break;
    case kUnreadTypeChange:
      registry.addCallbackObject(0, kFreshId, kUnreadType);
      registry.removeCallbackObject(0, kFreshId, kUnreadType);
      break;
    case kClientChange:
      registry.addClient(kFreshPid, handler);
      registry.removeClient(kFreshPid);
      break;
  }
}

// Writes with T types of 256 objects over 16 clients populated, every type
// looked up once first, in either registry.
template <typename Registry>
void Write(benchmark::State& state, Change what) {
  auto& p = populated<Registry>(256, 16, kRoundRobin, static_cast<int>(state.range(0)));
  if (!p.lookupsRight()) fail(state, "wrong result");
  for (auto _ : state) change(p.registry, what, p.clients[0]);
}

// The same writes in the registry and in a baseline, in alternating batches
// (each side first in turn), so that the ratio compares times taken
// microseconds apart: a machine's drift over the seconds between two rows
// moves a ratio of rows more than the few per cent it is judged by.
// Reports `ratio`, the registry's time over the baseline's.
template <typename Baseline>
void WriteVs(benchmark::State& state, Change what) {
  const auto types = static_cast<int>(state.range(0));
  auto& mine = populated<Manager>(256, 16, kRoundRobin, types);
  auto& theirs = populated<Baseline>(256, 16, kRoundRobin, types);
  if (!mine.lookupsRight() || !theirs.lookupsRight()) fail(state, "wrong result");
  constexpr int kBatch = 64;
  Clock::duration mineTime{}, theirsTime{};
  bool mineFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool onMine = (side == 0) == mineFirst;
      const auto start = Clock::now();
      if (onMine) {
        for (int i = 0; i < kBatch; ++i) change(mine.registry, what, mine.clients[0]);
        mineTime += Clock::now() - start;
      } else {
        for (int i = 0; i < kBatch; ++i) change(theirs.registry, what, theirs.clients[0]);
        theirsTime += Clock::now() - start;
      }
    }
    mineFirst = !mineFirst;
  }
  if (theirsTime.count() > 0) {
    state.counters["ratio"] = std::chrono::duration<double>(mineTime).count() /
                              std::chrono::duration<double>(theirsTime).count();
  }
}

// The thread figures' registry.
template <Layout L>
Populated<Manager>& threadRegistry() {
  return populated<Manager>(256, 16, L, kThreadTypes);
}

// Lookups from one or more threads, each thread through the types in turn:
// aggregate throughput.
template <Layout L>
void Scale(benchmark::State& state) {
  auto& p = threadRegistry<L>();
  auto k = static_cast<int32_t>(state.thread_index() % kThreadTypes);
  for (auto _ : state) {
    CallbackHandlerSet found;
    p.registry.findCallbackHandlers(kType + k, found);
    benchmark::DoNotOptimize(found);
    k = (k + 1) % kThreadTypes;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && !p.lookupsRight()) fail(state, "wrong result");
}

// The same threads copying the same result sets: no registry, no lock. What
// it loses against one thread is the cost of the handlers' shared reference
// counts, which every lookup pays too.
template <Layout L>
void ScaleFloor(benchmark::State& state) {
  const auto& p = threadRegistry<L>();
  auto k = static_cast<size_t>(state.thread_index() % kThreadTypes);
  for (auto _ : state) {
    CallbackHandlerSet copy(p.expected[k]);
    benchmark::DoNotOptimize(copy);
    k = (k + 1) % kThreadTypes;
  }
  state.SetItemsProcessed(state.iterations());
}

// A writer's rate, with R other threads busy looking up the types meanwhile.
template <Layout L>
void Writer(benchmark::State& state, Change what) {
  auto& p = threadRegistry<L>();
  const auto readers = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&p, &stop, &running, r] {
      int32_t k = r % kThreadTypes;
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        CallbackHandlerSet found;
        p.registry.findCallbackHandlers(kType + k, found);
        benchmark::DoNotOptimize(found);
        k = (k + 1) % kThreadTypes;
      }
    });
  }
  while (running.load() < readers) std::this_thread::yield();
  for (auto _ : state) change(p.registry, what, p.clients[0]);
  stop.store(true);
  for (auto& thread : threads) thread.join();
  state.SetItemsProcessed(state.iterations());
  if (!p.lookupsRight()) fail(state, "wrong result");
}

// The writer of Writer in alternating windows with the readers paused and
// running (each first in turn), so that its rate alone and its rate beside
// them are taken microseconds apart on the same thread: measured as two rows,
// seconds apart, the rate alone of one run differs from the next by up to a
// factor of two on a shared machine, and the share with it. The paused
// readers sleep on a condition variable, so that their cores are as idle as
// in Writer's `readers:0`; waking them is not timed. Each reader calls
// `read(type)` for the types of `p` in turn. Reports `share`, the writer's
// rate beside the readers over its rate alone.
template <typename P, typename Read>
void shareWindows(benchmark::State& state, P& p, Change what, Read read) {
  const auto readers = static_cast<int>(state.range(0));
  const auto types = static_cast<int32_t>(p.expected.size());
  constexpr int kWindow = 256;  // changes a window
  std::mutex gate;
  std::condition_variable turn;
  bool reading = false;                 // under `gate`
  bool stop = false;                    // under `gate`
  std::atomic<bool> readingNow{false};  // `reading`, for the readers' loop
  std::atomic<int> active{0};           // readers awake and reading
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      int32_t k = r % types;
      for (;;) {
        if (!readingNow.load(std::memory_order_acquire)) {
          std::unique_lock<std::mutex> hold(gate);
          active.fetch_sub(1, std::memory_order_release);
          turn.wait(hold, [&] { return reading || stop; });
          if (stop) return;
          active.fetch_add(1, std::memory_order_release);
        }
        read(kType + k);
        k = (k + 1) % types;
      }
    });
  }
  active.fetch_add(readers, std::memory_order_release);  // each starts by pausing
  const auto setReading = [&](bool on) {
    {
      const std::lock_guard<std::mutex> hold(gate);
      reading = on;
      readingNow.store(on, std::memory_order_release);
    }
    if (on) turn.notify_all();
  };
  Clock::duration aloneTime{}, besideTime{};
  bool aloneFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool alone = (side == 0) == aloneFirst;
      setReading(!alone);
      const int want = alone ? 0 : readers;
      while (active.load(std::memory_order_acquire) != want) std::this_thread::yield();
      const auto start = Clock::now();
      for (int i = 0; i < kWindow; ++i) change(p.registry, what, p.clients[0]);
      (alone ? aloneTime : besideTime) += Clock::now() - start;
    }
    aloneFirst = !aloneFirst;
  }
  {
    const std::lock_guard<std::mutex> hold(gate);
    stop = true;
    reading = false;
    readingNow.store(false, std::memory_order_release);
  }
  turn.notify_all();
  for (auto& thread : threads) thread.join();
  if (besideTime.count() > 0) {
    state.counters["share"] = std::chrono::duration<double>(aloneTime).count() /
                              std::chrono::duration<double>(besideTime).count();
  }
}

// The readers of Writer: lookups.
template <Layout L>
void WriterShare(benchmark::State& state, Change what) {
  auto& p = threadRegistry<L>();
  shareWindows(state, p, what, [&p](int32_t type) {
    CallbackHandlerSet found;
    p.registry.findCallbackHandlers(type, found);
    benchmark::DoNotOptimize(found);
  });
  if (!p.lookupsRight()) fail(state, "wrong result");
}

// Retiring a client with 64 subscriptions (4 on each of 16 types) from a
// registry of S others, in one call or withdrawn one object at a time; only
// that is timed, not the subscribing.
Manager& retireRegistry(int32_t s) {
  static std::map<int32_t, Manager*> cache;
  auto& slot = cache[s];
  if (slot == nullptr) {
    slot = new Manager;
    static_cast<void>(addClients(*slot));  // the registry keeps the handlers
    subscribe(*slot, s);
  }
  return *slot;
}

template <bool kOneCall>
void Retire(benchmark::State& state) {
  Manager& registry = retireRegistry(static_cast<int32_t>(state.range(0)));
  const Handle handler = new Client;
  for (auto _ : state) {
    registry.addClient(kFreshPid, handler);
    for (int32_t j = 0; j < kRetiredSubscriptions; ++j) {
      registry.addCallbackObject(kFreshPid, kFreshId + j, j % 16);
    }
    int32_t withdrawn = kRetiredSubscriptions;
    const auto start = Clock::now();
    if constexpr (kOneCall) {
      withdrawn = registry.retireClient(kFreshPid);
    } else {
      for (int32_t j = 0; j < kRetiredSubscriptions; ++j) {
        registry.removeCallbackObject(kFreshPid, kFreshId + j, j % 16);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!kOneCall) registry.removeClient(kFreshPid);
    if (withdrawn != kRetiredSubscriptions) {
      fail(state, "wrong count withdrawn");
      break;
    }
  }
}

// A client without subscriptions leaving a registry of T types of which
// every one has been looked up once (type t: object t of client t mod 64,
// and for the first kPendingPool types a second object), with a change
// pending or none: one subscription added to, or withdrawn from, the
// earliest-looked-up type that no change has touched yet, made just before
// the timed call and not looked up. Only removeClient() or retireClient()
// is timed; after it the changed type is looked up, untimed, so that each
// timed call meets exactly one pending change, and each change meets a type
// cached in the order of the first lookups.
enum PendingChange : int { kPendingNone, kPendingAdd, kPendingRemove };
const char* const kPendingChangeName[] = {"change:none", "change:add", "change:remove"};
constexpr int32_t kPendingPool = 4096;       // types with a second object to withdraw
constexpr int32_t kPendingSecond = 1 << 24;  // the second object of type t: kPendingSecond + t
constexpr int32_t kPendingAdded = 1 << 25;   // the object added to type t: kPendingAdded + t
constexpr int kPendingIterations = 64;

struct PendingRegistry {
  Manager registry;
  std::vector<Handle> clients;
  int32_t next = 0;  // the earliest-looked-up type no change has touched

  explicit PendingRegistry(int32_t types) {
    clients = addClients(registry);
    for (int32_t t = 0; t < types; ++t) {
      registry.addCallbackObject(t % 64, t, t);
      if (t < kPendingPool) registry.addCallbackObject((t + 1) % 64, kPendingSecond + t, t);
    }
    for (int32_t t = 0; t < types; ++t) {
      CallbackHandlerSet found;
      registry.findCallbackHandlers(t, found);
    }
  }
};

PendingRegistry& pendingRegistry(int32_t types) {
  static std::map<int32_t, PendingRegistry*> cache;  // leaked: large, and kept for every run
  auto& slot = cache[types];
  if (slot == nullptr) slot = new PendingRegistry(types);
  return *slot;
}

template <bool kRetire>
void PendingLeave(benchmark::State& state, PendingChange change) {
  PendingRegistry& p = pendingRegistry(static_cast<int32_t>(state.range(0)));
  const Handle handler = new Client;
  for (auto _ : state) {
    p.registry.addClient(kFreshPid, handler);
    int32_t type = -1;
    if (change != kPendingNone) {
      if (p.next == std::min(kPendingPool, static_cast<int32_t>(state.range(0)))) {
        fail(state, "no unchanged type left");
        break;
      }
      type = p.next++;
      if (change == kPendingAdd) {
        p.registry.addCallbackObject(type % 64, kPendingAdded + type, type);
      } else {
        p.registry.removeCallbackObject((type + 1) % 64, kPendingSecond + type, type);
      }
    }
    const auto start = Clock::now();
    const int32_t status =
        kRetire ? p.registry.retireClient(kFreshPid) : p.registry.removeClient(kFreshPid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::size_t pairs = 0;
    if (type >= 0) {
      CallbackHandlerSet found;
      p.registry.findCallbackHandlers(type, found);
      pairs = found.size();
    }
    if (status != 0 || (type >= 0 && pairs != (change == kPendingAdd ? 3u : 1u))) {
      fail(state, "wrong status or result");
      break;
    }
  }
}

// The heap a registry keeps once every subscription is withdrawn: T types of
// 5 subscriptions each (over 64 clients), each type looked up once, then
// every subscription withdrawn with removeCallbackObject() and no other
// call; less what the registry held with its clients alone.
template <typename Registry>
void Heap(benchmark::State& state) {
  const auto types = static_cast<int32_t>(state.range(0));
  const auto perType = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    auto registry = std::make_unique<Registry>();
    const std::vector<Handle> clients = addClients(*registry);
    const int64_t empty = heapInUse();
    for (int32_t t = 0; t < types; ++t) {
      for (int32_t j = 0; j < perType; ++j) {
        const int32_t id = t * perType + j;
        registry->addCallbackObject(id % 64, id, t);
      }
    }
    for (int32_t t = 0; t < types; ++t) {
      CallbackHandlerSet found;
      registry->findCallbackHandlers(t, found);
      if (found.size() != static_cast<std::size_t>(perType)) fail(state, "wrong result");
    }
    for (int32_t t = 0; t < types; ++t) {
      for (int32_t j = 0; j < perType; ++j) {
        const int32_t id = t * perType + j;
        registry->removeCallbackObject(id % 64, id, t);
      }
    }
    state.counters["heap_mb"] = static_cast<double>(heapInUse() - empty) / 1e6;
  }
}

// Bytes per subscription with S subscriptions over 64 types and 64 clients
// (as Churn lays them out), made in ascending ID order or shuffled; once
// populated, and again once every type has been looked up.
template <typename Registry>
void Bytes(benchmark::State& state, bool shuffled) {
  const auto s = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> order(static_cast<std::size_t>(s));
  std::iota(order.begin(), order.end(), 0);
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(1));
  for (auto _ : state) {
    auto registry = std::make_unique<Registry>();
    const std::vector<Handle> clients = addClients(*registry);
    const int64_t base = heapInUse();
    for (const int32_t id : order) registry->addCallbackObject(id % 64, id, id / 64 % 64);
    state.counters["bytes_per_subscription"] = static_cast<double>(heapInUse() - base) / s;
    std::size_t found = 0;
    for (int32_t type = 0; type < 64; ++type) {
      CallbackHandlerSet set;
      registry->findCallbackHandlers(type, set);
      found += set.size();
    }
    state.counters["bytes_looked_up"] = static_cast<double>(heapInUse() - base) / s;
    if (found != static_cast<std::size_t>(s)) fail(state, "wrong result");
    if constexpr (std::is_same_v<Registry, Manager>) {
      int64_t visited = 0;
      for (int32_t type = 0; type < 64; ++type) {
        visited += registry->visitCallbackHandlers(type, [](const CallbackTarget&) {});
      }
      state.counters["bytes_visited"] = static_cast<double>(heapInUse() - base) / s;
      if (visited != s) fail(state, "wrong visit");
    }
  }
}

// One operation of the event path: a lookup of one of the four types (256
// subscribers each), or, one time in 32, a subscription and its withdrawal.
template <typename Registry>
void mixStep(Registry& registry, std::mt19937& rng, int32_t churnId, int32_t& n) {
  if ((++n & 31) == 0) {
    registry.addCallbackObject(0, churnId, kType + 1);
    registry.removeCallbackObject(0, churnId, kType + 1);
  } else {
    CallbackHandlerSet found;
    registry.findCallbackHandlers(kType + static_cast<int32_t>(rng() % kInterleave), found);
    benchmark::DoNotOptimize(found);
  }
}

// The event path from many threads.
template <typename Registry, Layout L>
void Mix(benchmark::State& state) {
  auto& registry = populated<Registry>(256, 16, L).registry;
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  const int32_t churnId = kFreshId + static_cast<int32_t>(state.thread_index());
  int32_t n = 0;
  // The lock's hold is timed here too (the registry's only; the hand-written
  // one has no semaphore): how busy the lock is, and how long each hold
  // lasts, as threads are added.
  lockclock::held = 0;
  lockclock::on = true;
  const uint64_t start = lockclock::ticks();
  for (auto _ : state) mixStep(registry, rng, churnId, n);
  const uint64_t elapsed = lockclock::ticks() - start;
  lockclock::on = false;
  state.SetItemsProcessed(state.iterations());
  if (lockclock::held > 0 && elapsed > 0 && state.iterations() > 0) {
    // Summed over the threads: the share of the run the lock was held.
    state.counters["lock_busy"] = static_cast<double>(lockclock::held) / elapsed;
    state.counters["hold_per_op"] = benchmark::Counter(
        static_cast<double>(lockclock::held) / state.iterations(), benchmark::Counter::kAvgThreads);
  }
}

// The mix's result floor from many threads: copying a set of one type's
// pairs, no registry and no lock.
template <Layout L>
void MixFloor(benchmark::State& state) {
  const auto& source = populated<Manager>(256, 16, L).expected[0];
  for (auto _ : state) {
    CallbackHandlerSet copy(source);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// The mix on one thread with the lock's hold timed: its serial fraction.
template <Layout L>
void MixSerial(benchmark::State& state) {
  auto& registry = populated<Manager>(256, 16, L).registry;
  std::mt19937 rng(1);
  int32_t n = 0;
  uint64_t total = 0;
  lockclock::held = 0;
  for (auto _ : state) {
    const uint64_t start = lockclock::ticks();
    lockclock::on = true;
    mixStep(registry, rng, kFreshId, n);
    lockclock::on = false;
    total += lockclock::ticks() - start;
  }
  state.counters["serial_fraction"] =
      total == 0 ? 0.0 : static_cast<double>(lockclock::held) / total;
}

// Visits. A service's delivery: one virtual call per target, through the
// visit's callable form.
int32_t visit(Manager& registry, int32_t type, Event& event) {
  return registry.visitCallbackHandlers(type, [&event](const CallbackTarget& target) {
    // The benchmarks' handlers are never null; a service's visitor tests it.
    static_cast<Listener*>(target.handler)->onEvent(event);
  });
}

using Visited = Populated<Manager, Listener>;

// The handlers of a result, in its order, as the listeners they are.
std::vector<Listener*> listenersOf(const CallbackHandlerSet& result) {
  std::vector<Listener*> listeners;
  for (const auto& pair : result) listeners.push_back(static_cast<Listener*>(pair.second.get()));
  return listeners;
}

// Every type's visit gives its result's pairs, in order, and says how many.
bool visitsRight(Visited& p) {
  for (size_t k = 0; k < p.expected.size(); ++k) {
    std::vector<std::pair<int32_t, android::IInterface*>> seen, want;
    const int32_t count = p.registry.visitCallbackHandlers(
        kType + static_cast<int32_t>(k), [&seen](const CallbackTarget& target) {
          seen.emplace_back(target.objectId, target.handler);
        });
    for (const auto& pair : p.expected[k]) want.emplace_back(pair.first, pair.second.get());
    if (seen != want || count != static_cast<int32_t>(want.size())) return false;
  }
  return true;
}

// One visit of the type per iteration, against the registry of Find.
void Visit(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Manager, Listener>(state, layout);
  Event event;
  int64_t visited = 0;
  for (auto _ : state) visited += visit(p.registry, kType, event);
  const int64_t want = state.iterations() * state.range(0);
  state.SetItemsProcessed(want);
  if (visited != want || event.delivered != want || !visitsRight(p)) fail(state, "wrong visit");
}

// The least any delivery must do: the same virtual calls over a plain array
// of the result's handlers, in its order, with nothing else.
void VisitFloor(benchmark::State& state, Layout layout) {
  const std::vector<Listener*> listeners =
      listenersOf(findRegistry<Manager, Listener>(state, layout).expected[0]);
  Event event;
  for (auto _ : state) {
    for (Listener* listener : listeners) listener->onEvent(event);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  benchmark::DoNotOptimize(event.delivered);
}

// Visit and VisitFloor in alternating batches of about 30 microseconds (each
// first in turn), as FindVs: a ratio of two rows taken a second apart moves
// with the core's speed. Reports `ratio`, the visit's time over the floor's,
// and each side's nanoseconds per subscriber.
void VisitVs(benchmark::State& state, Layout layout) {
  auto& p = findRegistry<Manager, Listener>(state, layout);
  const std::vector<Listener*> listeners = listenersOf(p.expected[0]);
  const auto n = static_cast<int>(state.range(0));
  const int batch = std::max(1, 32768 / n);
  Clock::duration visitTime{}, floorTime{};
  Event event;
  int64_t visited = 0;
  bool visitFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      if ((side == 0) == visitFirst) {
        for (int i = 0; i < batch; ++i) visited += visit(p.registry, kType, event);
        visitTime += Clock::now() - start;
      } else {
        for (int i = 0; i < batch; ++i) {
          for (Listener* listener : listeners) listener->onEvent(event);
        }
        floorTime += Clock::now() - start;
      }
    }
    visitFirst = !visitFirst;
  }
  const int64_t want = state.iterations() * batch * n;
  if (visited != want || event.delivered != 2 * want || !visitsRight(p)) fail(state, "wrong visit");
  if (floorTime.count() > 0 && want > 0) {
    const double visitNs = std::chrono::duration<double, std::nano>(visitTime).count() / want;
    const double floorNs = std::chrono::duration<double, std::nano>(floorTime).count() / want;
    state.counters["ratio"] = visitNs / floorNs;
    state.counters["visit_ns"] = visitNs;
    state.counters["floor_ns"] = floorNs;
  }
}

// The thread figures' registry for visits: 8 types of N objects over 16
// clients, as threadRegistry() for N = 256.
template <Layout L>
Visited& visitThreadRegistry(int n = 256) {
  return populated<Manager, Listener>(n, 16, L, kThreadTypes);
}

// Visits from one or more threads, each thread through the types in turn:
// aggregate subscribers visited per second.
template <Layout L>
void VisitScale(benchmark::State& state) {
  auto& p = visitThreadRegistry<L>();
  auto k = static_cast<int32_t>(state.thread_index() % kThreadTypes);
  Event event;
  for (auto _ : state) {
    visit(p.registry, kType + k, event);
    k = (k + 1) % kThreadTypes;
  }
  state.SetItemsProcessed(state.iterations() * 256);
  benchmark::DoNotOptimize(event.delivered);
  if (state.thread_index() == 0 && !visitsRight(p)) fail(state, "wrong visit");
}

// The same threads making the same calls over plain arrays of the handlers:
// no registry. Nothing is written that another thread reads, so it shows
// what the cores give.
template <Layout L>
void VisitScaleFloor(benchmark::State& state) {
  static const std::vector<std::vector<Listener*>> arrays = [] {
    std::vector<std::vector<Listener*>> each;
    for (const auto& result : visitThreadRegistry<L>().expected)
      each.push_back(listenersOf(result));
    return each;
  }();
  auto k = static_cast<size_t>(state.thread_index() % kThreadTypes);
  Event event;
  for (auto _ : state) {
    for (Listener* listener : arrays[k]) listener->onEvent(event);
    k = (k + 1) % kThreadTypes;
  }
  state.SetItemsProcessed(state.iterations() * 256);
  benchmark::DoNotOptimize(event.delivered);
}

// Retiring a client one of whose objects is a target of a posted type, with
// R threads visiting that type: the call waits for the visits that may read
// the client's handler. Only the retirement is timed; reports its median.
void RetireVisited(benchmark::State& state) {
  auto& p = visitThreadRegistry<kBlock>();
  const auto visitors = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < visitors; ++r) {
    threads.emplace_back([&] {
      Event event;
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) visit(p.registry, kType, event);
    });
  }
  while (running.load() < visitors) std::this_thread::yield();
  const Handle handler = new Subscriber;
  std::vector<double> times;
  Event event;
  for (auto _ : state) {
    p.registry.addClient(kFreshPid, handler);
    p.registry.addCallbackObject(kFreshPid, kFreshId, kType);
    const bool named = visit(p.registry, kType, event) == 257;  // a posted target now
    const auto start = Clock::now();
    const int32_t withdrawn = p.registry.retireClient(kFreshPid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    if (!named || withdrawn != 1) {
      fail(state, "wrong retirement");
      break;
    }
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  if (!times.empty()) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
  }
  if (!visitsRight(p)) fail(state, "wrong visit");
}

// A subscription and its withdrawal on a type of N = 256 subscribers that a
// visit reads between writes, or that nothing reads: a write to a visited
// type posts its next result. Only the writes are timed.
void WriteVisited(benchmark::State& state, bool visited) {
  auto& p = visitThreadRegistry<kBlock>();
  Event event;
  for (auto _ : state) {
    const auto start = Clock::now();
    p.registry.addCallbackObject(0, kFreshId, kType);
    p.registry.removeCallbackObject(0, kFreshId, kType);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (visited) visit(p.registry, kType, event);
  }
  if (!visitsRight(p)) fail(state, "wrong visit");
}

// The writer of WriterShare beside readers that visit, N objects per type.
template <Layout L>
void VisitWriterShare(benchmark::State& state, Change what) {
  auto& p = visitThreadRegistry<L>(static_cast<int>(state.range(1)));
  shareWindows(state, p, what, [&p](int32_t type) {
    Event event;
    visit(p.registry, type, event);
    benchmark::DoNotOptimize(event.delivered);
  });
  if (!visitsRight(p)) fail(state, "wrong visit");
}

// The baselines must answer as the registry does, or a ratio would compare
// different work: a random run of calls over a few PIDs, IDs and types, with
// every status, every handler delivered and every type's lookup compared
// after each call.
// The pre-cache registry's retireClient() leaves the Orphaned objects of a
// client it retires (they were filed under no PID then); its agreement is
// checked without retireClient().
template <typename Baseline, bool kSameRetire = true>
bool answersAsTheRegistry(unsigned seed) {
  Manager registry;
  Baseline baseline;
  std::mt19937 rng(seed);
  const auto draw = [&rng](unsigned n) { return static_cast<int32_t>(rng() % n); };
  const std::vector<Handle> handlers = {new Client, new Client, new Client, nullptr};
  constexpr int32_t kTypes = 4;
  for (int step = 0; step < 20000; ++step) {
    const int32_t pid = draw(4), id = draw(12), type = draw(kTypes);
    const Handle& handler = handlers[static_cast<std::size_t>(draw(4))];
    int32_t mine = 0, theirs = 0;
    switch (draw(8)) {
      case 0:
        mine = registry.addClient(pid, handler);
        theirs = baseline.addClient(pid, handler);
        break;
      case 1:
        mine = registry.removeClient(pid);
        theirs = baseline.removeClient(pid);
        break;
      case 2:
        if constexpr (!kSameRetire) {
          mine = registry.removeClient(pid);
          theirs = baseline.removeClient(pid);
          break;
        }
        mine = registry.retireClient(pid);
        theirs = baseline.retireClient(pid);
        break;
      case 3:
        if constexpr (!kSameRetire) break;
        mine = registry.retireClient(pid, handler);
        theirs = baseline.retireClient(pid, handler);
        break;
      case 4:
      case 5:
        mine = registry.addCallbackObject(pid, id, type);
        theirs = baseline.addCallbackObject(pid, id, type);
        break;
      case 6:
        mine = registry.removeCallbackObject(pid, id, type);
        theirs = baseline.removeCallbackObject(pid, id, type);
        break;
      default: {
        Handle a, b;
        mine = registry.getCallbackHandler(id, a);
        theirs = baseline.getCallbackHandler(id, b);
        if (a != b) return false;
      }
    }
    if (mine != theirs) return false;
    for (int32_t t = 0; t < kTypes; ++t) {
      CallbackHandlerSet a, b;
      registry.findCallbackHandlers(t, a);
      baseline.findCallbackHandlers(t, b);
      if (a != b) return false;
    }
  }
  return true;
}

void ignoreLog(const __android_logger_data*, const char*) {}

std::string named(const char* what, const char* detail) {
  return std::string(what) + "/" + detail;
}

template <typename Fn>
benchmark::internal::Benchmark* registerFind(const char* what, Fn fn, Layout layout, int n, int p) {
  return benchmark::RegisterBenchmark(named(what, kLayoutName[layout]).c_str(), fn, layout)
      ->ArgNames({"N", "P"})
      ->Args({n, p});
}

template <Layout L>
void registerThreads() {
  for (int t : {1, 8}) {
    benchmark::RegisterBenchmark(named("Scale/registry", kLayoutName[L]).c_str(), Scale<L>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("Scale/floor", kLayoutName[L]).c_str(), ScaleFloor<L>)
        ->Threads(t)
        ->UseRealTime();
  }
  for (const Change what : {kReadType, kUnreadTypeChange, kClientChange}) {
    const std::string name = named("Writer", kChangeName[what]) + "/" + kLayoutName[L];
    benchmark::RegisterBenchmark(name.c_str(), Writer<L>, what)
        ->ArgName("readers")
        ->Arg(0)
        ->Arg(7)
        ->UseRealTime();
    if (what != kClientChange) {
      const std::string share = named("WriterShare", kChangeName[what]) + "/" + kLayoutName[L];
      benchmark::RegisterBenchmark(share.c_str(), WriterShare<L>, what)
          ->ArgName("readers")
          ->Arg(7)
          ->UseRealTime();
    }
  }
}

void registerVisitWrites() {
  for (int r : {0, 7}) {
    benchmark::RegisterBenchmark("RetireVisited", RetireVisited)
        ->ArgName("visitors")
        ->Arg(r)
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark("WriteVisited/visited", WriteVisited, true)->UseManualTime();
  benchmark::RegisterBenchmark("WriteVisited/unvisited", WriteVisited, false)->UseManualTime();
}

template <Layout L>
void registerVisitThreads() {
  for (int t : {1, 8}) {
    benchmark::RegisterBenchmark(named("VisitScale/registry", kLayoutName[L]).c_str(),
                                 VisitScale<L>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("VisitScale/floor", kLayoutName[L]).c_str(),
                                 VisitScaleFloor<L>)
        ->Threads(t)
        ->UseRealTime();
  }
  for (const Change what : {kReadType, kUnreadTypeChange}) {
    const std::string name = named("VisitWriterShare", kChangeName[what]) + "/" + kLayoutName[L];
    for (int n : {16, 256, 4096}) {
      benchmark::RegisterBenchmark(name.c_str(), VisitWriterShare<L>, what)
          ->ArgNames({"readers", "N"})
          ->Args({7, n})
          ->UseRealTime();
    }
  }
}

template <typename Registry, Layout L>
void registerMix(const char* name, int threads) {
  benchmark::RegisterBenchmark(named(name, kLayoutName[L]).c_str(), Mix<Registry, L>)
      ->Threads(threads)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  __android_log_set_logger(ignoreLog);  // the churn's warnings are not the point
  for (int i = 1; i < argc; ++i) {
    static const char kMinTime[] = "--benchmark_min_time=";
    if (std::strncmp(argv[i], kMinTime, sizeof kMinTime - 1) == 0 &&
        std::strtod(argv[i] + sizeof kMinTime - 1, nullptr) < 0.01) {
      heavyDivisor = 100;  // a smoke run: the largest setups a hundredth of their size
    }
  }
  for (const Layout layout : {kBlock, kRoundRobin}) {
    for (int n : {1, 16, 256, 4096, 65536}) {
      if (n == 1 && layout == kRoundRobin) continue;  // one object has no order
      for (int p : {1, 16, 1024}) {
        // Adjacent, so that each ratio compares figures taken moments apart.
        registerFind("Floor", Floor, layout, n, p);
        registerFind("Limit", Limit, layout, n, p);
        registerFind("Find", Find<Manager>, layout, n, p);
        if ((n == 16 || n == 256) && p <= 16) registerFind("FindVs", FindVs, layout, n, p);
        registerFind("NaiveFind", Find<NaiveRegistry>, layout, n, p);
        if (p == 16 && n > 1) registerFind("Serial", Serial, layout, n, p);
        if ((n == 16 && p <= 16) || (n == 256 && p == 16)) {
          registerFind("TimedFind/alone", TimedFind<false>, layout, n, p)->UseManualTime();
          registerFind("TimedFind/after_change", TimedFind<true>, layout, n, p)->UseManualTime();
        }
        if (n >= 16 && n <= 4096 && p <= 16) {
          registerFind("VisitFloor", VisitFloor, layout, n, p);
          registerFind("Visit/registry", Visit, layout, n, p);
          registerFind("VisitVs", VisitVs, layout, n, p);
        }
      }
    }
  }
  benchmark::RegisterBenchmark("MapFindAssign", MapFindAssign);
  benchmark::RegisterBenchmark("Get", Get);
  benchmark::RegisterBenchmark("Lock/semaphore", LockHold<mutexindex::Semaphore>);
  benchmark::RegisterBenchmark("Lock/mutex", LockHold<mutexindex::StdMutex>);
  for (int s : {1000, 10000, 100000, 1000000}) {
    benchmark::RegisterBenchmark("Churn", Churn)->ArgName("subscriptions")->Arg(s);
  }
  // Memory only (counters): one run each, the figures do not vary.
  const auto once = [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Repetitions(1); };
  for (const bool shuffled : {false, true}) {
    const char* const order = shuffled ? "order:shuffled" : "order:ascending";
    for (const auto& [name, fn] : {std::make_pair("Bytes/registry", Bytes<Manager>),
                                   std::make_pair("Bytes/mutex_index", Bytes<MutexIndexRegistry>),
                                   std::make_pair("Bytes/precache", Bytes<PreCache>)}) {
      once(benchmark::RegisterBenchmark(named(name, order).c_str(), fn, shuffled)
               ->ArgName("subscriptions")
               ->Arg(1000000 / heavyDivisor));
    }
  }
  for (const auto& [name, fn] : {std::make_pair("Heap/registry", Heap<Manager>),
                                 std::make_pair("Heap/mutex_index", Heap<MutexIndexRegistry>),
                                 std::make_pair("Heap/precache", Heap<PreCache>)}) {
    once(benchmark::RegisterBenchmark(name, fn)
             ->ArgNames({"types", "per_type"})
             ->Args({200000 / heavyDivisor, 5}));
  }
  for (const Change what : {kReadType, kClientChange}) {
    for (int types : {4, 64}) {
      benchmark::RegisterBenchmark(named("Write/registry", kChangeName[what]).c_str(),
                                   Write<Manager>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark(named("Write/mutex_index", kChangeName[what]).c_str(),
                                   Write<MutexIndexRegistry>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark(named("Write/semaphore_index", kChangeName[what]).c_str(),
                                   Write<SemaphoreIndexRegistry>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark(named("Write/precache", kChangeName[what]).c_str(),
                                   Write<PreCache>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark(named("Write/naive", kChangeName[what]).c_str(),
                                   Write<NaiveRegistry>, what)
          ->ArgName("types")
          ->Arg(types);
      const std::string vs = named("WriteVs", kChangeName[what]) + "/vs:";
      benchmark::RegisterBenchmark((vs + "mutex_index").c_str(), WriteVs<MutexIndexRegistry>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark((vs + "semaphore_index").c_str(),
                                   WriteVs<SemaphoreIndexRegistry>, what)
          ->ArgName("types")
          ->Arg(types);
      benchmark::RegisterBenchmark((vs + "precache").c_str(), WriteVs<PreCache>, what)
          ->ArgName("types")
          ->Arg(types);
    }
  }
  for (int s : {1000, 1000000}) {
    benchmark::RegisterBenchmark("Retire/retireClient", Retire<true>)
        ->ArgName("subscriptions")
        ->Arg(s)
        ->UseManualTime();
    benchmark::RegisterBenchmark("Retire/removeCallbackObject", Retire<false>)
        ->ArgName("subscriptions")
        ->Arg(s)
        ->UseManualTime();
  }
  // Each call meets a registry of a million cached types (one setup for all).
  for (const bool retire : {false, true}) {
    for (const PendingChange change : {kPendingNone, kPendingAdd, kPendingRemove}) {
      const std::string name = std::string("PendingLeave/") +
                               (retire ? "retireClient/" : "removeClient/") +
                               kPendingChangeName[change];
      benchmark::RegisterBenchmark(name.c_str(), retire ? PendingLeave<true> : PendingLeave<false>,
                                   change)
          ->ArgName("types")
          ->Arg(1000000 / heavyDivisor)
          ->Iterations(kPendingIterations)
          ->UseManualTime();
    }
  }
  registerThreads<kBlock>();
  registerThreads<kRoundRobin>();
  registerVisitThreads<kBlock>();
  registerVisitThreads<kRoundRobin>();
  registerVisitWrites();
  benchmark::RegisterBenchmark("MixSerial/layout:block", MixSerial<kBlock>);
  benchmark::RegisterBenchmark("MixSerial/layout:roundrobin", MixSerial<kRoundRobin>);
  for (int t : {1, 2, 4, 8, 16}) {
    registerMix<Manager, kBlock>("Mix/registry", t);
    registerMix<NaiveRegistry, kBlock>("Mix/naive", t);
    registerMix<Manager, kRoundRobin>("Mix/registry", t);
    registerMix<NaiveRegistry, kRoundRobin>("Mix/naive", t);
    benchmark::RegisterBenchmark("MixFloor/layout:block", MixFloor<kBlock>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("MixFloor/layout:roundrobin", MixFloor<kRoundRobin>)
        ->Threads(t)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  for (const auto& [name, agrees] :
       {std::make_pair("MutexIndexRegistry", answersAsTheRegistry<MutexIndexRegistry>),
        std::make_pair("SemaphoreIndexRegistry", answersAsTheRegistry<SemaphoreIndexRegistry>),
        std::make_pair("PreCacheRegistry", answersAsTheRegistry<PreCache, false>)}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      if (!agrees(seed)) {
        std::fprintf(stderr, "registry_bench: %s answers unlike the registry (seed %u)\n", name,
                     seed);
        return 1;
      }
    }
  }
  // A service runs many threads. glibc takes a shortcut without atomic
  // instructions for a std::mutex while the process has never had a second
  // thread, which no service sees; one thread started and joined makes
  // every row, whatever the filter, measure the locks as a service has them.
  std::thread([] {}).join();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (failed) std::fprintf(stderr, "registry_bench: a benchmark saw a wrong result\n");
  return failed ? 1 : 0;
}
