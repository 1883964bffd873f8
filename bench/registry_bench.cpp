// Benchmarks of the registry, each beside a baseline measured in the same
// run; the summary at the end prints the ratios.
//
//   find      findCallbackHandlers into an empty set, N objects of one type
//             over P clients, objects of three other types interleaved, in
//             two layouts: each client's objects in one block (consecutive
//             pairs share a handler), or round-robin (the type's j-th object
//             belongs to client j mod P, as when clients subscribe in turn).
//             Beside three baselines built from the same N pairs:
//               floor  copy-constructing a set that holds them, the least any
//                      lookup returning that set must do;
//               limit  inserting them, already collected in order, into an
//                      empty set with an end hint, the least any lookup that
//                      builds the set pair by pair must do;
//               naive  the hand-written registry (NaiveRegistry.h).
//   serial    the share of a lookup's time spent holding the registry's lock
//             (the semaphore calls are wrapped below to time the hold), and
//             the throughput ceiling it leaves for 8 threads
//   get       getCallbackHandler beside one std::map::find plus a handle
//             assignment
//   churn     a withdrawal and a subscription with S subscriptions present,
//             per operation, and memory per subscription
//   mix       1..16 threads on the event path (lookups of types with 256
//             subscribers over 16 clients, 3% subscription changes), in both
//             layouts; throughput relative to one thread, for the registry,
//             the hand-written one and the floor of one lookup (no lock);
//             for the registry also how busy its lock is and how long a
//             hold lasts at each thread count
//
// A lookup that returns a wrong set fails its benchmark and makes the binary
// exit with status 1.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <semaphore.h>
#include <unistd.h>

#include <CallbackManager.h>
#include <android/log.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "NaiveRegistry.h"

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
struct Client : android::IInterface {};

constexpr int32_t kType = 0x10;
constexpr int kInterleave = 4;  // one object in four is of kType

enum Layout : int { kBlock, kRoundRobin };
const char* const kLayoutName[] = {"block", "roundrobin"};

bool failed = false;  // a benchmark saw a wrong result

// A registry populated for the find benchmarks: N objects of kType over P
// clients, each followed by objects of three other types of the same client.
template <typename Registry>
struct Populated {
  Registry registry;
  std::vector<Handle> clients;
  std::vector<std::pair<int32_t, Handle>> pairs;  // the expected result, in order
  CallbackHandlerSet expected;

  Populated(int n, int p, Layout layout) {
    for (int c = 0; c < p; ++c) {
      clients.push_back(new Client);
      registry.addClient(c, clients.back());
    }
    for (int j = 0; j < n; ++j) {
      const auto client = static_cast<int32_t>(layout == kBlock ? static_cast<int64_t>(j) * p / n
                                                                : static_cast<int64_t>(j % p));
      for (int k = 0; k < kInterleave; ++k) {
        const int32_t id = j * kInterleave + k;
        registry.addCallbackObject(client, id, kType + k);
      }
      pairs.emplace_back(j * kInterleave, clients[client]);
    }
    expected.insert(pairs.begin(), pairs.end());
  }
};

struct Manager : CallbackManager {
  Manager() : CallbackManager(CALLBACK_MANAGE_TYPE_SERVICE) {}
};

template <typename Registry>
Populated<Registry>& populated(int n, int p, Layout layout) {
  static std::map<std::tuple<int, int, Layout>, std::unique_ptr<Populated<Registry>>> cache;
  auto& slot = cache[{n, p, layout}];
  if (!slot) slot = std::make_unique<Populated<Registry>>(n, p, layout);
  return *slot;
}

void Floor(benchmark::State& state, Layout layout) {
  const auto& source = populated<Manager>(state.range(0), state.range(1), layout).expected;
  for (auto _ : state) {
    CallbackHandlerSet copy(source);
    benchmark::DoNotOptimize(copy);
  }
}

void Limit(benchmark::State& state, Layout layout) {
  const auto& pairs = populated<Manager>(state.range(0), state.range(1), layout).pairs;
  for (auto _ : state) {
    CallbackHandlerSet set;
    for (const auto& pair : pairs) set.emplace_hint(set.end(), pair);
    benchmark::DoNotOptimize(set);
  }
}

template <typename Registry>
void checkResult(benchmark::State& state, Populated<Registry>& p) {
  CallbackHandlerSet found;
  p.registry.findCallbackHandlers(kType, found);
  if (found != p.expected) {
    failed = true;
    state.SkipWithError("wrong result");
  }
}

// findCallbackHandlers into an empty set, with either registry.
template <typename Registry>
void Find(benchmark::State& state, Layout layout) {
  auto& p = populated<Registry>(state.range(0), state.range(1), layout);
  for (auto _ : state) {
    CallbackHandlerSet found;
    p.registry.findCallbackHandlers(kType, found);
    benchmark::DoNotOptimize(found);
  }
  checkResult(state, p);
}

// The same lookups with the lock's hold timed: reports the serial fraction,
// the share of each lookup's time spent holding the lock. The clock reads
// add a little to both parts.
void Serial(benchmark::State& state, Layout layout) {
  auto& p = populated<Manager>(state.range(0), state.range(1), layout);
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

// S subscriptions over 64 types and 64 clients; the churn withdraws and
// re-subscribes one client's 64 objects in turn (a client's objects have
// neighbouring IDs), so it measures the cost of the structure's size.
void Churn(benchmark::State& state) {
  const int s = static_cast<int>(state.range(0));
  auto manager = std::make_unique<Manager>();
  std::vector<Handle> clients;
  for (int c = 0; c < 64; ++c) {
    clients.push_back(new Client);
    manager->addClient(c, clients.back());
  }
  const size_t heapClients = mallinfo2().uordblks;
  for (int32_t id = 0; id < s; ++id) manager->addCallbackObject(id % 64, id, id / 64 % 64);
  const double bytes = static_cast<double>(mallinfo2().uordblks - heapClients) / s;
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

template <typename Registry, Layout L>
Populated<Registry>& mixRegistry() {
  // Leaked on purpose: shared by every thread count's run.
  static auto* shared = new Populated<Registry>(256, 16, L);
  return *shared;
}

// The event path from many threads.
template <typename Registry, Layout L>
void Mix(benchmark::State& state) {
  auto& registry = mixRegistry<Registry, L>().registry;
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  const int32_t churnId = 1'000'000 + static_cast<int32_t>(state.thread_index());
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
// pairs, no registry and no lock. What it loses against one thread is the
// cost of the handlers' shared reference counts, which every lookup pays too.
template <Layout L>
void MixFloor(benchmark::State& state) {
  const auto& source = mixRegistry<Manager, L>().expected;
  for (auto _ : state) {
    CallbackHandlerSet copy(source);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// The mix on one thread with the lock's hold timed: its serial fraction.
template <Layout L>
void MixSerial(benchmark::State& state) {
  auto& registry = mixRegistry<Manager, L>().registry;
  std::mt19937 rng(1);
  int32_t n = 0;
  uint64_t total = 0;
  lockclock::held = 0;
  for (auto _ : state) {
    const uint64_t start = lockclock::ticks();
    lockclock::on = true;
    mixStep(registry, rng, 1'000'000, n);
    lockclock::on = false;
    total += lockclock::ticks() - start;
  }
  state.counters["serial_fraction"] =
      total == 0 ? 0.0 : static_cast<double>(lockclock::held) / total;
}

void ignoreLog(const __android_logger_data*, const char*) {}

constexpr int kNs[] = {1, 16, 256, 4096, 65536};
constexpr int kPs[] = {1, 16, 1024};
constexpr int kThreads[] = {1, 2, 4, 8, 16};

// Console output as usual, and a record of each result for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: a log file or a pipe gets plain text.
  Summary() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.str();
      time_[name] = run.GetAdjustedRealTime();
      for (const char* counter : {"items_per_second", "bytes_per_subscription", "serial_fraction",
                                  "lock_busy", "hold_per_op"}) {
        const auto it = run.counters.find(counter);
        if (it != run.counters.end()) counters_[counter][name] = it->second;
      }
    }
  }

  void print() const {
    std::printf("\nSummary (ratios of figures measured in this run)\n");
    printFind();
    const double get1 = get(time_, "Get"), map1 = get(time_, "MapFindAssign");
    if (get1 > 0 && map1 > 0) {
      std::printf("\ngetCallbackHandler vs map find + handle assignment: %.2fx\n", get1 / map1);
    }
    printChurn();
    printMix();
  }

 private:
  static double ceiling8(double s) { return 1.0 / (s + (1.0 - s) / 8.0); }

  void printFind() const {
    std::printf("\nfindCallbackHandlers into an empty set (N objects of the type, P clients)\n");
    std::printf("  %-10s %6s %5s  %9s %9s %12s %12s %9s %8s %9s\n", "layout", "N", "P", "vs floor",
                "vs limit", "limit/floor", "naive/floor", "vs naive", "serial", "ceiling8");
    for (const Layout layout : {kBlock, kRoundRobin}) {
      const std::string l = std::string("/") + kLayoutName[layout];
      for (int n : kNs) {
        for (int p : kPs) {
          const std::string args = l + "/" + std::to_string(n) + "/" + std::to_string(p);
          const double floor = get(time_, "Floor" + args), limit = get(time_, "Limit" + args),
                       find = get(time_, "Find" + args), naive = get(time_, "NaiveFind" + args);
          if (floor <= 0 || limit <= 0 || find <= 0 || naive <= 0) continue;
          std::printf("  %-10s %6d %5d  %8.2fx %8.2fx %11.2fx %11.2fx %8.2fx", kLayoutName[layout],
                      n, p, find / floor, find / limit, limit / floor, naive / floor, find / naive);
          const double s = get(counter("serial_fraction"), "Serial" + args);
          if (s > 0) std::printf(" %8.3f %8.2fx", s, ceiling8(s));
          std::printf("\n");
        }
      }
    }
  }

  void printChurn() const {
    const double t1k = get(time_, "Churn/1000");
    if (t1k <= 0) return;
    std::printf("\nSubscription churn (per operation, relative to 1,000 present)\n");
    for (int s : {1000, 10000, 100000, 1000000}) {
      const std::string name = "Churn/" + std::to_string(s);
      if (get(time_, name) > 0) {
        std::printf("  %8d present: %6.2fx, %6.1f bytes per subscription\n", s,
                    get(time_, name) / t1k, get(counter("bytes_per_subscription"), name));
      }
    }
  }

  void printMix() const {
    const auto& rate = counter("items_per_second");
    if (get(rate, "Mix/registry/block/real_time/threads:1") <= 0) return;
    std::printf(
        "\nEvent-path mix (N = 256 per type, P = 16), aggregate throughput relative to one"
        " thread\n");
    std::printf("  %8s %17s %17s %17s %17s %17s %17s\n", "threads", "registry, block",
                "naive, block", "floor, block", "registry, rr", "naive, rr", "floor, rr");
    for (int t : kThreads) {
      std::printf("  %8d", t);
      for (const Layout layout : {kBlock, kRoundRobin}) {
        const std::string l = std::string("/") + kLayoutName[layout];
        for (const char* registry : {"Mix/registry", "Mix/naive", "MixFloor"}) {
          const double one = get(rate, registry + l + "/real_time/threads:1");
          const double many = get(rate, registry + l + "/real_time/threads:" + std::to_string(t));
          if (one > 0 && many > 0) {
            std::printf(" %16.2fx", many / one);
          } else {
            std::printf(" %17s", "-");
          }
        }
      }
      std::printf("\n");
    }
    for (const Layout layout : {kBlock, kRoundRobin}) {
      const std::string l = std::string("/") + kLayoutName[layout];
      const double s = get(counter("serial_fraction"), "MixSerial" + l);
      const double one = get(rate, "Mix/registry" + l + "/real_time/threads:1");
      const double eight = get(rate, "Mix/registry" + l + "/real_time/threads:8");
      if (s <= 0 || one <= 0 || eight <= 0) continue;
      std::printf(
          "  %-10s serial fraction %.3f, 8-thread ceiling %.2fx, 8 threads %.2fx"
          " (%.0f%% of the ceiling)\n",
          kLayoutName[layout], s, ceiling8(s), eight / one, 100.0 * eight / one / ceiling8(s));
    }
    std::printf(
        "  The registry's lock by thread count: share of the run it was held, and the\n"
        "  length of a hold relative to one thread\n");
    for (const Layout layout : {kBlock, kRoundRobin}) {
      const std::string name =
          std::string("Mix/registry/") + kLayoutName[layout] + "/real_time/threads:";
      const double hold1 = get(counter("hold_per_op"), name + "1");
      if (hold1 <= 0) continue;
      std::printf("  %-10s", kLayoutName[layout]);
      for (int t : kThreads) {
        const std::string run = name + std::to_string(t);
        std::printf("  %2d: %3.0f%% %4.2fx", t, 100.0 * get(counter("lock_busy"), run),
                    get(counter("hold_per_op"), run) / hold1);
      }
      std::printf("\n");
    }
  }

  const std::map<std::string, double>& counter(const char* name) const {
    static const std::map<std::string, double> none;
    const auto it = counters_.find(name);
    return it == counters_.end() ? none : it->second;
  }
  static double get(const std::map<std::string, double>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> time_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

template <typename Fn>
void registerFind(const char* what, Fn fn, Layout layout, int n, int p) {
  const std::string name = std::string(what) + "/" + kLayoutName[layout];
  benchmark::RegisterBenchmark(name.c_str(), fn, layout)->Args({n, p});
}

}  // namespace

int main(int argc, char** argv) {
  __android_log_set_logger(ignoreLog);  // the churn's warnings are not the point
  for (const Layout layout : {kBlock, kRoundRobin}) {
    for (int n : kNs) {
      if (n == 1 && layout == kRoundRobin) continue;  // one object has no order
      for (int p : kPs) {
        // Adjacent, so that each ratio compares figures taken moments apart.
        registerFind("Floor", Floor, layout, n, p);
        registerFind("Limit", Limit, layout, n, p);
        registerFind("Find", Find<Manager>, layout, n, p);
        registerFind("NaiveFind", Find<NaiveRegistry>, layout, n, p);
        if (p == 16 && n > 1) registerFind("Serial", Serial, layout, n, p);
      }
    }
  }
  benchmark::RegisterBenchmark("MapFindAssign", MapFindAssign);
  benchmark::RegisterBenchmark("Get", Get);
  for (int s : {1000, 10000, 100000, 1000000}) benchmark::RegisterBenchmark("Churn", Churn)->Arg(s);
  benchmark::RegisterBenchmark("MixSerial/block", MixSerial<kBlock>);
  benchmark::RegisterBenchmark("MixSerial/roundrobin", MixSerial<kRoundRobin>);
  for (int t : kThreads) {
    benchmark::RegisterBenchmark("Mix/registry/block", Mix<Manager, kBlock>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Mix/naive/block", Mix<NaiveRegistry, kBlock>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Mix/registry/roundrobin", Mix<Manager, kRoundRobin>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Mix/naive/roundrobin", Mix<NaiveRegistry, kRoundRobin>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("MixFloor/block", MixFloor<kBlock>)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark("MixFloor/roundrobin", MixFloor<kRoundRobin>)
        ->Threads(t)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  benchmark::Shutdown();
  if (failed) std::fprintf(stderr, "registry_bench: a lookup returned a wrong result\n");
  return failed ? 1 : 0;
}
